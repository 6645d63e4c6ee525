#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

namespace lumarin {

// The picture rate the input says its pictures come at: `nominal`, the input's rate
// as the ffmpeg tool reads it (av_guess_frame_rate), else `average`, its pictures
// per second over the whole stream; either may be 0/0 when unknown. Pictures closer
// than one tick of `time_base` are dropped, so no rate is above the clock's; with no
// rate known it is the clock's. A stream may claim any rate at all (a damaged header
// claims one picture in days): none below `slowest_declared_rate` is given, which no
// player needs to plan further ahead with.
inline constexpr AVRational slowest_declared_rate{1, 60};
AVRational video_frame_rate(AVRational nominal, AVRational average, AVRational time_base);

// The first pictures sent to the encoder, in its ticks: how many intervals lie
// between them, over how many ticks, and the shortest interval but for the odd one.
struct first_pictures {
    int64_t intervals = 0;
    int64_t span = 0;
    int64_t shortest = 0;
};

// How much faster than their average the first pictures may be declared, at the
// rate of the closest two of them: by an eighth, or by as much as makes each declared
// picture 1/60 s shorter than they really last. GStreamer lets the sound run ahead of
// the pictures by as many pictures as its decoder holds back (some twenty, with frame
// threads), reckoned at the declared rate, and a little more; declared much faster
// than they really come, that falls short of the time they take and it waits for
// ever (pictures in pairs 15 a second on average hang declared 21 a second, play
// declared 20; 8 a second hang declared 10). The ffmpeg tool takes a declared rate
// below 21 a second as the time base of the pictures, so two pictures closer than a
// declared picture collide on one of its ticks.
inline constexpr double closest_above_average = 1.125;
inline constexpr double closest_sooner_by = 1.0 / 60;

// The picture rate the H.264 stream declares, which players plan with: the rate of
// the first pictures, as often as the closest of them come where that is near
// enough their average (so that no two collide in the ffmpeg tool: 12 a second on
// the 1/30 s clock come 2 and 3 ticks apart, so 15 is declared), else their average
// (so that GStreamer does not wait for ever on pictures that come in bunches). `stream_rate` (video_frame_rate's) stands where that is within a tenth of
// it, since the ticks round each stamp; where not, the input's rate is no rate its
// pictures come at (a screen recording that says 15 a second and changes twice a
// second, a variable-rate recording whose nominal rate is the finest spacing of its
// stamps). Within the same bounds as video_frame_rate; `stream_rate` with fewer
// than two pictures seen.
AVRational declared_frame_rate(AVRational stream_rate, const first_pictures& seen,
                               AVRational time_base);

}  // namespace lumarin
