#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace lumarin {

// The input's video as far as the cost of decoding it goes.
struct video_input {
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    double pictures_per_second = 0;  // 0 when the input does not say
};

video_input video_input_of(AVFormatContext* input, AVStream* stream);

// How many threads each rendition's video decoder runs on, when the process may
// use `cores` cores and every rendition of the default ladder decodes the input
// for itself.
int video_decoder_threads(const video_input& input, int cores);

}  // namespace lumarin
