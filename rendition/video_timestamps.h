#pragma once

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/rational.h>
}

namespace lumarin {

// The timestamp, in the encoder's time base, that a decoded picture goes to the
// H.264 encoder with; nothing when the picture is to be dropped.
//
// The muxer refuses a timestamp that does not increase, and one refusal loses the
// whole rendition. Input faster than the encoder's 1/30 s clock (60 fps) or with
// jittery stamps maps two pictures onto one tick, so a picture whose tick is not
// past the previous picture's is dropped rather than sent. A picture without `pts`
// falls back to its `best_effort_timestamp`; one with neither follows the previous
// picture by one tick (the first such picture starts at 0).
//
// `previous` is the tick of the last picture sent, nothing before the first.
std::optional<int64_t> video_picture_pts(int64_t pts, int64_t best_effort_timestamp,
                                         AVRational stream_time_base,
                                         AVRational encoder_time_base,
                                         std::optional<int64_t> previous);

}  // namespace lumarin
