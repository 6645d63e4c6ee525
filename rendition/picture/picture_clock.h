#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "rendition/picture/picture_pace.h"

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

// When a picture is to be shown, in its stream's time base: its own `pts`, else the
// decoder's best guess, and how long it lasts (0 when unknown).
struct picture_time {
    int64_t pts;
    int64_t best_effort_timestamp;
    int64_t duration;
};

// Where the picture starts: `pts`, else the decoder's guess; AV_NOPTS_VALUE for neither.
int64_t picture_start(const picture_time& picture);

// A picture of a packet read now, stamped `pts`, as shown to the rule above: it is
// dropped whatever is decoded when a picture read before it and not shown yet
// (`read`, in the stream's time base) shows earlier on the same tick, or when the
// last picture sent already has that tick or a later one.
bool dropped_however_decoded(const std::deque<int64_t>& read, int64_t pts,
                             AVRational stream_time_base, AVRational encoder_time_base,
                             std::optional<int64_t> previous);

// Pictures given to the H.264 encoder whose packets may not all have come out yet.
// The muxer measures segments by adding up packet durations, and libx264 hands out
// packets without any, so each packet is given the time until the next picture
// sent: the durations then add up to the media's own time whatever the input's
// frame rate, dropped pictures included.
struct video_ticks_in_flight {
    struct picture {
        int64_t tick;
        bool written;
    };
    std::deque<picture> pictures;  // in tick order, which is the order they were sent
    int64_t end = 0;               // where the last picture seen ends, sent or dropped
};

// A picture was sent with `tick`; its own time runs to `end`.
void picture_sent(video_ticks_in_flight& flight, int64_t tick, int64_t end);

// A picture was dropped; the picture sent before it lasts until `end` instead.
void picture_dropped(video_ticks_in_flight& flight, int64_t end);

// The duration of the packet of the picture sent with `tick`, at least one tick.
int64_t packet_duration(video_ticks_in_flight& flight, int64_t tick);

// The video encoder's clock. Every picture that counts on it goes through
// count_picture or count_shown_again, and only there: those decoded and sent, those
// the rule above drops (ahead of the filter graph or after it), those the decoder
// was spared, and every picture shown again on the way to the next. So the ticks
// sent, the pace and the time the pictures cover can never disagree.
struct picture_clock {
    AVRational time_base{1, 30};       // the encoder's
    std::optional<int64_t> previous;   // the tick of the last picture sent
    video_ticks_in_flight flight;
    picture_pace pace;
    // Whether the input's last picture said how long it lasts.
    bool last_duration_known = true;
};

// Counts a picture of the input shown at `picture`, its time counted in `time_base`:
// gives the tick to send it with, or nothing when the rule drops it, whose time then
// goes to the picture sent before it.
std::optional<int64_t> count_picture(picture_clock& clock, const picture_time& picture,
                                     AVRational time_base);

// The tick count_picture would send the picture with, nothing where it would drop
// it; counts nothing.
std::optional<int64_t> tick_of(const picture_clock& clock, const picture_time& picture,
                               AVRational time_base);
bool would_drop(const picture_clock& clock, const picture_time& picture, AVRational time_base);

// Counts the last picture sent, shown again on `tick`.
void count_shown_again(picture_clock& clock, int64_t tick);

// The last picture sent lasts until `end` at least.
void lasts_until(picture_clock& clock, int64_t end);

// Where the input's pictures end, on the clock: where the last one's own time ends,
// or, where it does not say how long it lasts, as long after it as the pictures
// before it came apart, as players take it; one tick after it for a single picture.
int64_t input_end(const picture_clock& clock);

// The tick of the first picture sent, nothing before it: the key grid starts there,
// and so does the sound. The pace holds it, for its grid.
std::optional<int64_t> first_picture(const picture_clock& clock);

}  // namespace lumarin
