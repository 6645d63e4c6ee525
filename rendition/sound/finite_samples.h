#pragma once

extern "C" {
#include <libavutil/frame.h>
}

namespace lumarin {

// How far from silence a sample may lie: twice full scale. Float sound may go past
// full scale for real (a mix summed hot, a filter's overshoot), and loudnorm brings
// such overs down, so they are kept; a value beyond this is broken data, which in
// one sample would outweigh seconds of sound in loudnorm's measure and set the
// level of everything after it.
inline constexpr double sample_bound = 2.0;

// Makes every sample of a frame of float sound (flt, fltp, dbl, dblp) a number
// within `sample_bound`: one that is not a number or is infinite carries no level
// at all and becomes silence, one beyond the bound is held at it. The frame is made
// writable first only where a sample has to change, since decoded frames may share
// their samples. Integer formats are left alone, as they cannot hold such values.
// Gives 0, or the error of making the frame writable.
int bound_samples(AVFrame* frame);

}  // namespace lumarin
