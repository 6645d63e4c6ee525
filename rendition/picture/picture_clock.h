#pragma once

#include <cstdint>
#include <deque>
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

// When a picture is to be shown, in its stream's time base: its own `pts`, else the
// decoder's best guess, and how long it lasts (0 when unknown).
struct picture_time {
    int64_t pts;
    int64_t best_effort_timestamp;
    int64_t duration;
};

// Where the picture starts: `pts`, else the decoder's guess; AV_NOPTS_VALUE for neither.
int64_t picture_start(const picture_time& picture);

// The pictures of the packets read lately, for knowing before decoding which ones
// the rule above will drop. Reordering keeps a picture within the decoder's 16
// pictures of the packets read around it.
struct pictures_read {
    std::deque<int64_t> pts;  // in reading order, the most recent last
};

// A picture of a packet read now, stamped `pts`, as shown to the rule above: it is
// dropped whatever is decoded when a picture read before it shows earlier on the
// same tick, or when the last picture sent already has that tick or a later one.
// Only pictures the decoder gives out may be remembered.
bool dropped_however_decoded(const pictures_read& read, int64_t pts,
                             AVRational stream_time_base, AVRational encoder_time_base,
                             std::optional<int64_t> previous);
void remember_picture_read(pictures_read& read, int64_t pts);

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
    std::optional<int64_t> first;  // the tick of the first picture sent; the sound starts there
};

// A picture was sent with `tick`; its own time runs to `end`.
void picture_sent(video_ticks_in_flight& flight, int64_t tick, int64_t end);

// A picture was dropped; the picture sent before it lasts until `end` instead.
void picture_dropped(video_ticks_in_flight& flight, int64_t end);

// The duration of the packet of the picture sent with `tick`, at least one tick.
int64_t packet_duration(video_ticks_in_flight& flight, int64_t tick);

// The video encoder's clock. Every picture that counts on it goes through
// count_picture, and only there: those decoded and sent, those the rule above drops
// (ahead of the filter graph or after it), those the decoder was spared, and the
// last picture shown again while the sound outlasts the pictures. So the ticks sent
// and the time the pictures cover can never disagree.
struct picture_clock {
    AVRational time_base{1, 30};       // the encoder's
    std::optional<int64_t> previous;   // the tick of the last picture sent
    video_ticks_in_flight flight;
};

// Counts a picture shown at `picture`, its time counted in `time_base`: gives the
// tick to send it with, or nothing when the rule drops it, whose time then goes to
// the picture sent before it.
std::optional<int64_t> count_picture(picture_clock& clock, const picture_time& picture,
                                     AVRational time_base);

// Whether count_picture would drop the picture; counts nothing.
bool would_drop(const picture_clock& clock, const picture_time& picture, AVRational time_base);

}  // namespace lumarin
