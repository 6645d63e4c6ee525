#pragma once

#include <string>
#include <string_view>

#include "rendition/holders.h"

namespace lumarin {

// Opens `codec` as the decoder of `stream` on `thread_count` threads, holding back
// at least `reordering` pictures to give them out in order; `what` names it in the
// failure.
bool open_decoder(codec_context_holder& decoder, const AVCodec* codec, const AVStream* stream,
                  int thread_count, std::string_view what, std::string& failure,
                  int reordering = 0);

// Finds the build's encoder for `id` and allocates its context into `encoder`, to be
// set up and then opened with open_encoder; `kind` ("H.264", "AAC") names it in the
// failure.
bool allocate_encoder(codec_context_holder& encoder, AVCodecID id, std::string_view kind,
                      std::string& failure);
bool open_encoder(codec_context_holder& encoder, std::string_view kind, std::string& failure);

}  // namespace lumarin
