#pragma once

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/pixfmt.h>
}

namespace lumarin {

// What the input's pixels are, with what players assume filled in where the input
// says nothing.
struct input_colour {
    AVColorRange range = AVCOL_RANGE_MPEG;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    bool rgb = false;
};

// The colour of every rendition's pixels, which its tags say: always limited range;
// the input's matrix, primaries and transfer, or BT.709 throughout when an HDR
// input is mapped down to SDR.
struct picture_colour {
    input_colour input;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    bool tone_map = false;
};

// PQ or HLG: pictures made for HDR displays.
bool is_hdr_transfer(AVColorTransferCharacteristic transfer);

// The colour plan for an input stream decoded as `format`. Untagged input is taken
// as players take it: BT.709 from 1280x720 up, BT.601 below (625-line primaries for
// 576 and 288 lines), BT.2020 for an HDR transfer. `can_tone_map` says whether the
// build has the filters that map HDR to SDR.
picture_colour plan_picture_colour(const AVCodecParameters* input, AVPixelFormat format,
                                   bool can_tone_map);

// Whether a decoded picture's range, as it reaches the encoder unchanged, is full.
AVColorRange effective_range(AVColorRange tagged, AVPixelFormat format);

}  // namespace lumarin
