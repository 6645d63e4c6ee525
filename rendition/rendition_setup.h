#pragma once

#include <string>

#include "rendition/rendition.h"

namespace lumarin {

// Opens the input and both decoders, opens the H.264 and AAC encoders, creates the
// "hls" output with its two streams and options, writes its header and makes the
// first scaler. False, with the reason in `r.failure`, when any of it fails.
bool set_up_rendition(rendition& r, const std::string& input, const std::string& playlist,
                      int width, int height, int video_bit_rate, const std::string& key_info);

// The packets and frames the run loop works with, made once for the whole run.
bool allocate_run_buffers(rendition& r);

}  // namespace lumarin
