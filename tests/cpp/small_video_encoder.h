#pragma once

#include "rendition/holders.h"

namespace lumarin::testing {

// A 64x64 4:2:0 video encoder context on the renditions' 1/30 s clock, not yet open.
inline codec_context_holder small_video_encoder(const AVCodec* codec) {
    codec_context_holder encoder(avcodec_alloc_context3(codec));
    if (!encoder) return encoder;
    encoder->width = 64;
    encoder->height = 64;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = AVRational{1, 30};
    encoder->framerate = AVRational{30, 1};
    return encoder;
}

}  // namespace lumarin::testing
