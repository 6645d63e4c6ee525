#pragma once

extern "C" {
#include <libavutil/rational.h>
}

namespace lumarin {

// The picture rate the H.264 stream declares: the rate at which its pictures really
// come, which players take from the stream's timing information to size how far
// ahead of the pictures they let the sound run. `nominal` is the input's rate as
// the ffmpeg tool reads it (av_guess_frame_rate), `average` its pictures per second
// over the whole stream; either may be 0/0 when unknown.
//
// The average stands for a variable-rate recording, whose nominal rate is only the
// finest spacing of its stamps. Pictures closer than one tick of `time_base` are
// dropped, so no rate is above the clock's; with no rate known it is the clock's.
// A stream may claim any rate at all (a damaged header claims one picture in
// days): none below `slowest_declared_rate` is declared, which no player needs to
// plan further ahead with.
inline constexpr AVRational slowest_declared_rate{1, 60};
AVRational video_frame_rate(AVRational nominal, AVRational average, AVRational time_base);

}  // namespace lumarin
