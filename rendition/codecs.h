#pragma once

#include <string>
#include <string_view>

#include "rendition/holders.h"

namespace lumarin {

// Opens `codec` as the decoder of `stream` on `thread_count` threads; `what` names
// it in the failure.
bool open_decoder(codec_context_holder& decoder, const AVCodec* codec, const AVStream* stream,
                  int thread_count, std::string_view what, std::string& failure);

// "H.264 encoder (libx264)": which encoder of its kind the build chose.
std::string encoder_name(std::string_view kind, const AVCodec* codec);

}  // namespace lumarin
