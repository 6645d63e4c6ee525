/*
 * Settles what colour the input's pixels have and what colour the renditions are tagged with.
 * plan_picture_colour first has assume_input_colour fill the gaps in the stream's tags, each field
 * on its own, then either carries the result over or sets BT.709 for tone mapping.
 */
#include "rendition/picture/picture_colour.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace lumarin {

namespace {

bool is_rgb(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    // A format without a descriptor counts as not RGB.
    return descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_RGB);
}

// The "J" formats are full range by name, whatever their tag says.
bool is_full_range_format(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            return false;
    }
}

bool is_hd(const AVCodecParameters* input) {
    // Either side is enough, so a wide 1280x536 picture and an upright 720x1280 one both count as
    // HD.
    return input->width >= 1280 || input->height >= 720;
}

bool is_625_line(const AVCodecParameters* input) {
    return input->height == 576 || input->height == 288;
}

input_colour assume_input_colour(const AVCodecParameters* input, AVPixelFormat format) {
    input_colour colour;
    colour.rgb = is_rgb(format);
    // RGB is taken as full range whatever its tag says.
    colour.range = colour.rgb ? AVCOL_RANGE_JPEG : effective_range(input->color_range, format);
    // Read from the raw tag, so input without a transfer is never taken for HDR; the transfers
    // filled in below are SDR ones too.
    const bool hdr = is_hdr_transfer(input->color_trc);
    const bool hd = is_hd(input);
    colour.space = input->color_space;
    // The pixel format outranks the tag: RGB pixels get the RGB matrix, and an RGB tag on other
    // pixels is treated like a missing one.
    if (colour.rgb)
        colour.space = AVCOL_SPC_RGB;
    else if (colour.space == AVCOL_SPC_UNSPECIFIED || colour.space == AVCOL_SPC_RESERVED ||
             colour.space == AVCOL_SPC_RGB)
        colour.space = hdr ? AVCOL_SPC_BT2020_NCL : hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    colour.primaries = input->color_primaries;
    // Only the primaries tell 625-line video apart: untagged 720x576 gets BT470BG primaries but
    // the same SMPTE170M matrix and transfer as 720x480.
    if (colour.primaries == AVCOL_PRI_UNSPECIFIED || colour.primaries == AVCOL_PRI_RESERVED ||
        colour.primaries == AVCOL_PRI_RESERVED0)
        colour.primaries = hdr ? AVCOL_PRI_BT2020
                           : hd ? AVCOL_PRI_BT709
                           : is_625_line(input) ? AVCOL_PRI_BT470BG
                                                : AVCOL_PRI_SMPTE170M;
    colour.transfer = input->color_trc;
    if (colour.transfer == AVCOL_TRC_UNSPECIFIED || colour.transfer == AVCOL_TRC_RESERVED ||
        colour.transfer == AVCOL_TRC_RESERVED0)
        colour.transfer = hd ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
    return colour;
}

}  // namespace

bool is_hdr_transfer(AVColorTransferCharacteristic transfer) {
    return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

AVColorRange effective_range(AVColorRange tagged, AVPixelFormat format) {
    if (is_full_range_format(format)) return AVCOL_RANGE_JPEG;
    // An unspecified range counts as limited.
    return tagged == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

picture_colour plan_picture_colour(const AVCodecParameters* input, AVPixelFormat format,
                                   bool can_tone_map) {
    picture_colour colour;
    colour.input = assume_input_colour(input, format);
    // HDR input that cannot be tone mapped goes on below and keeps its HDR transfer, so the tags
    // still match the pixels.
    colour.tone_map = can_tone_map && is_hdr_transfer(colour.input.transfer);
    if (colour.tone_map) {
        colour.space = AVCOL_SPC_BT709;
        colour.primaries = AVCOL_PRI_BT709;
        colour.transfer = AVCOL_TRC_BT709;
        return colour;
    }
    // RGB pictures become YUV by the scaler's BT.601 coefficients.
    colour.space = colour.input.rgb ? AVCOL_SPC_SMPTE170M : colour.input.space;
    colour.primaries = colour.input.primaries;
    colour.transfer = colour.input.transfer;
    return colour;
}

}  // namespace lumarin
