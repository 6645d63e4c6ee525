#pragma once

#include <string>

#include "rendition/machine_share.h"

namespace lumarin {

// How one rendition ended. `failure` is empty when the trailer was written,
// otherwise it says which step failed and why, in FFmpeg's words where the
// library gave an error code (for instance "opening the H.264 encoder: Invalid argument").
struct rendition_outcome {
    bool completed = false;
    std::string failure;
};

// Makes one rendition of the ladder: H.264 at width x height and video_bit_rate,
// loudness-normalised stereo AAC, muxed by the "hls" muxer into `playlist` and its
// encrypted segments, its decoder's and encoder's threads sized for its part of
// what the call may keep busy. Runs on the caller's thread; only memory exhaustion escapes as an exception.
rendition_outcome transcode_rendition(std::string input, std::string playlist, int width,
                                      int height, int video_bit_rate, std::string key_info,
                                      const machine_share& share);

}  // namespace lumarin
