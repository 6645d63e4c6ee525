#pragma once

extern "C" {
#include <libavutil/frame.h>
}

namespace lumarin {

// Puts silence in place of every sample of a planar float frame that is not a
// finite number, making the frame writable first where it has any. The loudness
// filter gives NaN for short digital silence (it cannot measure a loudness
// there), and the AAC encoder refuses such a frame whole. Gives 0, or the error
// of making the frame writable.
int silence_non_finite(AVFrame* frame);

}  // namespace lumarin
