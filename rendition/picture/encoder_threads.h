#pragma once

#include "rendition/machine_share.h"

namespace lumarin {

// The `thread_count` of a rendition's H.264 encoder, `height` pictures high: 0, x264's
// own choice, where x264 sees the cores the call may use; under a CPU quota that
// allows fewer, the threads x264 would choose by itself on a machine of that many
// cores, so that the call makes what it would make pinned to that many.
int video_encoder_threads(const machine_share& share, int height);

}  // namespace lumarin
