#include "rendition/picture/decoder_threads.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace lumarin {

namespace {

// CPU time per second of input for one rendition, measured on one thread each on
// the default ladder: 1080p30 H.264 at 10 Mb/s decodes at 3 ns a pixel, 4K60 HEVC
// at 40 Mb/s at 6 ns (with the pictures the 1/30 s clock drops and nothing refers
// to left undecoded); the other codecs of phones and cameras cost about as HEVC,
// those of older files about as H.264. A rung's encoders and sound take 0.45 s on
// average over the four rungs, and the scaler 3.7 ns per input pixel it is given.
double decode_seconds_per_pixel(AVCodecID codec) {
    switch (codec) {
        case AV_CODEC_ID_HEVC:
        case AV_CODEC_ID_VP9:
        case AV_CODEC_ID_AV1:
            return 6e-9;
        default:
            return 3e-9;
    }
}
constexpr double encode_seconds = 0.45;
constexpr double scale_seconds_per_pixel = 3.7e-9;
constexpr double encoder_pictures_per_second = 30;
constexpr double assumed_pictures_per_second = 30;
// Where FFmpeg's own automatic choice stops.
constexpr int most_threads = 16;

// Each frame thread past the first holds pictures of the input's size of its own:
// about three pictures' bytes, measured on 4K HEVC (30 to 47 MB a thread) and on
// 8192x8192 H.264 (190 to 280 MB). The decoders of one call keep at most this much
// in them, less than one 4K decoder on FFmpeg's automatic 16 threads holds over one
// thread (470 MB); beyond it a file of huge pictures, however small, would make the
// call hold gigabytes.
constexpr double pictures_per_extra_thread = 3;
constexpr double extra_thread_bytes = 384.0 * 1024 * 1024;

// Bytes of one decoded picture: 8-bit 4:2:0 where the stream info did not say.
double picture_bytes(const video_input& input) {
    if (input.format != AV_PIX_FMT_NONE) {
        const int bytes = av_image_get_buffer_size(input.format, input.width, input.height, 1);
        if (bytes > 0) return bytes;
    }
    return 1.5 * input.width * input.height;
}

// The threads the decoders' pictures leave room for, one at least.
int threads_in_memory(const video_input& input, int renditions) {
    const double picture = picture_bytes(input);
    if (picture <= 0) return most_threads;
    const double extra =
        std::floor(extra_thread_bytes / (renditions * pictures_per_extra_thread * picture));
    return 1 + static_cast<int>(std::min(extra, static_cast<double>(most_threads)));
}

}  // namespace

video_input video_input_of(AVFormatContext* input, AVStream* stream) {
    const AVCodecParameters* parameters = stream->codecpar;
    const AVRational rate = av_guess_frame_rate(input, stream, nullptr);
    return {parameters->codec_id, parameters->width, parameters->height,
            rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0,
            static_cast<AVPixelFormat>(parameters->format)};
}

// A rendition thread decodes, scales and feeds its encoder. With one decoding
// thread the decode runs on it, in line with the rest, and where cores are idle
// that thread is what the whole call waits for; a second decoding thread takes
// the decode off it. More threads shorten the decode further but each holds
// pictures of its own (about 30 MB for a 4K decoder), and where the cores
// are busy anyway they gain nothing. Measured on 4K60 HEVC and 1080p30 H.264 with
// 2 to 15 cores, the call was shortest with the decoder at twice its share of the
// cores (the part of the rendition's work its decode is, times the cores one
// rendition has), rounded up, and never more than one rendition's cores and one, nor
// than the pictures the threads hold leave room for.
int video_decoder_threads(const video_input& input, const machine_share& share) {
    const int cores = std::max(share.cores, 1);
    const int renditions = std::max(share.renditions, 1);
    const double rate =
        input.pictures_per_second > 0 ? input.pictures_per_second : assumed_pictures_per_second;
    const double pixels = static_cast<double>(input.width) * input.height;
    const double decode = pixels * rate * decode_seconds_per_pixel(input.codec);
    const double rest = encode_seconds + pixels * std::min(rate, encoder_pictures_per_second) *
                                             scale_seconds_per_pixel;
    const double decode_share = cores * decode / (renditions * (decode + rest));
    const int most = std::min({cores / renditions + 1, most_threads,
                               threads_in_memory(input, renditions)});
    return std::clamp(static_cast<int>(std::ceil(2 * decode_share)), 1, most);
}

}  // namespace lumarin
