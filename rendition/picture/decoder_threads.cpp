#include "rendition/picture/decoder_threads.h"

#include <algorithm>
#include <cmath>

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

}  // namespace

video_input video_input_of(AVFormatContext* input, AVStream* stream) {
    const AVCodecParameters* parameters = stream->codecpar;
    const AVRational rate = av_guess_frame_rate(input, stream, nullptr);
    return {parameters->codec_id, parameters->width, parameters->height,
            rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0};
}

// A rendition thread decodes, scales and feeds its encoder. With one decoding
// thread the decode runs on it, in line with the rest, and where cores are idle
// that thread is what the whole call waits for; a second decoding thread takes
// the decode off it. More threads shorten the decode further but each holds
// pictures of its own (about 30 MB for a 4K decoder), and where the cores
// are busy anyway they gain nothing. Measured on 4K60 HEVC and 1080p30 H.264 with
// 2 to 15 cores, the call was shortest with the decoder at twice its share of the
// cores (the part of the rendition's work its decode is, times the cores one
// rendition has), rounded up, and never more than one rendition's cores and one.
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
    const int most = std::min(cores / renditions + 1, most_threads);
    return std::clamp(static_cast<int>(std::ceil(2 * decode_share)), 1, most);
}

}  // namespace lumarin
