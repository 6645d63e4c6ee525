/*
 * Turns the input's picture times into ticks of the encoder's clock, and the ticks sent into
 * packet durations. count_picture asks tick_of whether a picture is sent or dropped, then brings
 * the previous tick, the pace and the pictures in flight up to date together; count_shown_again
 * does so for repeats. packet_duration later finds a packet's tick among the pictures in flight,
 * so a picture must be counted before its packet is timed.
 */
#include "rendition/picture/picture_clock.h"

#include <algorithm>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace lumarin {

std::optional<int64_t> video_picture_pts(int64_t pts, int64_t best_effort_timestamp,
                                         AVRational stream_time_base,
                                         AVRational encoder_time_base,
                                         std::optional<int64_t> previous) {
    const int64_t source = pts != AV_NOPTS_VALUE ? pts : best_effort_timestamp;
    if (source == AV_NOPTS_VALUE) return previous ? *previous + 1 : 0;
    // Rounds to the nearest tick: 60 fps stamps 0, 1500, 3000, 4500 in 1/90000 s become 0, 1, 1, 2
    // at 1/30 s, and the third is dropped below.
    const int64_t tick = av_rescale_q(source, stream_time_base, encoder_time_base);
    if (previous && tick <= *previous) return std::nullopt;
    return tick;
}

bool dropped_however_decoded(const std::deque<int64_t>& read, int64_t pts,
                             AVRational stream_time_base, AVRational encoder_time_base,
                             std::optional<int64_t> previous) {
    // Without a pts the tick rests on the decoder's guess, not known before decoding, so no drop
    // is foretold.
    if (pts == AV_NOPTS_VALUE) return false;
    const int64_t tick = av_rescale_q(pts, stream_time_base, encoder_time_base);
    if (previous && tick <= *previous) return true;
    // The rule keeps the first picture shown on a tick; an earlier one read before
    // this picture takes the tick first.
    return std::ranges::any_of(read, [&](int64_t earlier) {
        return earlier < pts &&
               av_rescale_q(earlier, stream_time_base, encoder_time_base) == tick;
    });
}

void picture_sent(video_ticks_in_flight& flight, int64_t tick, int64_t end) {
    flight.pictures.push_back({tick, false});
    // Replaces the old end even if that was later, since this picture takes over from its tick on;
    // a duration that rounds to nothing still covers one tick.
    flight.end = std::max(end, tick + 1);
}

void picture_dropped(video_ticks_in_flight& flight, int64_t end) {
    flight.end = std::max(flight.end, end);
}

int64_t picture_start(const picture_time& picture) {
    return picture.pts != AV_NOPTS_VALUE ? picture.pts : picture.best_effort_timestamp;
}

namespace {

// Where a picture's time ends on the encoder's clock: after its own duration when
// the decoder knows it, one tick after `tick` otherwise.
int64_t picture_end(const picture_time& picture, int64_t tick, AVRational stream_time_base,
                    AVRational encoder_time_base) {
    const int64_t start = picture_start(picture);
    if (start == AV_NOPTS_VALUE || picture.duration <= 0) return tick + 1;
    // Start and duration are rescaled as one sum, so this end rounds to the same tick as a picture
    // starting right there.
    return av_rescale_q(start + picture.duration, stream_time_base, encoder_time_base);
}

}  // namespace

std::optional<int64_t> count_picture(picture_clock& clock, const picture_time& picture,
                                     AVRational time_base) {
    const auto tick = tick_of(clock, picture, time_base);
    if (!tick) {
        // The rule drops only against a previous tick, so `previous` holds a value here.
        picture_dropped(clock.flight,
                        picture_end(picture, *clock.previous, time_base, clock.time_base));
        return tick;
    }
    clock.previous = tick;
    picture_given(clock.pace, *tick, true);
    clock.last_duration_known = picture_start(picture) != AV_NOPTS_VALUE && picture.duration > 0;
    picture_sent(clock.flight, *tick, picture_end(picture, *tick, time_base, clock.time_base));
    return tick;
}

std::optional<int64_t> tick_of(const picture_clock& clock, const picture_time& picture,
                               AVRational time_base) {
    return video_picture_pts(picture.pts, picture.best_effort_timestamp, time_base,
                             clock.time_base, clock.previous);
}

bool would_drop(const picture_clock& clock, const picture_time& picture, AVRational time_base) {
    return !tick_of(clock, picture, time_base);
}

void lasts_until(picture_clock& clock, int64_t end) { picture_dropped(clock.flight, end); }

// Moving `previous` means an input picture landing on this tick is dropped; the pace's
// `still_from` and spacing stay those of the input's own pictures.
void count_shown_again(picture_clock& clock, int64_t tick) {
    clock.previous = tick;
    picture_given(clock.pace, tick, false);
    picture_sent(clock.flight, tick, tick + 1);
}

std::optional<int64_t> first_picture(const picture_clock& clock) { return clock.pace.first; }

int64_t input_end(const picture_clock& clock) {
    if (clock.last_duration_known) return clock.flight.end;
    // Input pictures on ticks 0, 2, 4, 6 are 2 apart, so the input ends at 8.
    return std::max(clock.flight.end, clock.pace.still_from + input_spacing(clock.pace));
}

// Packets may come out in another order than the ticks. With 0, 2, 4 sent and an end of 6, packets
// 0, 4, 2 each last 2; picture 4 stays listed until 2 is written, which needs its tick. An unknown
// tick gets 1.
int64_t packet_duration(video_ticks_in_flight& flight, int64_t tick) {
    auto& pictures = flight.pictures;
    auto it = std::ranges::lower_bound(pictures, tick, {}, &video_ticks_in_flight::picture::tick);
    if (it == pictures.end() || it->tick != tick) return 1;
    it->written = true;
    const auto next = std::next(it);
    const int64_t duration = (next == pictures.end() ? flight.end : next->tick) - tick;
    // A written picture is still the "next" of any earlier one not yet written, so
    // only a written front can go.
    while (!pictures.empty() && pictures.front().written) pictures.pop_front();
    return std::max<int64_t>(duration, 1);
}

}  // namespace lumarin
