#pragma once

#include <cstdint>

#include "rendition/machine_share.h"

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
    AVPixelFormat format = AV_PIX_FMT_NONE;  // as the stream info found it
};

video_input video_input_of(AVFormatContext* input, AVStream* stream);

// How many threads each rendition's video decoder runs on, when the call may keep
// `share.cores` cores busy and each of its `share.renditions` renditions decodes the
// input for itself.
int video_decoder_threads(const video_input& input, const machine_share& share);

}  // namespace lumarin
