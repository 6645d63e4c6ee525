#include "rendition/input/input_timeline.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace lumarin {

namespace {

constexpr AVRational microseconds{1, AV_TIME_BASE};
constexpr int64_t unknown = INT64_MIN;
// Beyond any real recording (some 36,000 years), and far enough inside int64_t that
// sums and differences of such times cannot overflow, whatever a damaged file holds.
constexpr int64_t farthest_us = int64_t{1} << 60;

int64_t clamped(int64_t us) { return std::clamp(us, -farthest_us, farthest_us); }

int64_t to_us(const timeline_stream& stream, int64_t ticks) {
    return clamped(av_rescale_q(ticks, stream.time_base, microseconds));
}

bool wraps(int wrap_bits) { return wrap_bits > 0 && wrap_bits < 63; }

// Next to a wrap a packet's pts may have wrapped while its dts has not yet.
void keep_pts_beside_dts(packet_times& times, int wrap_bits) {
    if (!wraps(wrap_bits) || times.pts == AV_NOPTS_VALUE || times.dts == AV_NOPTS_VALUE) return;
    const int64_t period = int64_t{1} << wrap_bits;
    if (times.pts - times.dts < -period / 2)
        times.pts += period;
    else if (times.pts - times.dts > period / 2)
        times.pts -= period;
}

// A step of more than half the counter's range can only be the counter running out
// (or a reset the size of a day, which the jump rules then place as any other).
int64_t unwrapped(const timeline_stream& stream, int64_t ticks) {
    int64_t wrap = stream.wrap_ticks;
    if (wraps(stream.wrap_bits) && stream.last_raw != unknown) {
        const int64_t period = int64_t{1} << stream.wrap_bits;
        const int64_t step = ticks + wrap - stream.last_raw;
        if (step < -period / 2)
            wrap += period;
        else if (step > period / 2)
            wrap -= period;
    }
    return ticks + wrap;
}

// A timestamp of the stream in microseconds on its own clock, wraps followed.
int64_t own_us(const timeline_stream& stream, int64_t ticks) {
    return to_us(stream, unwrapped(stream, ticks));
}

void follow_wraps(timeline_stream& stream, int64_t ticks) {
    stream.last_raw = unwrapped(stream, ticks);
    stream.wrap_ticks = stream.last_raw - ticks;
}

int64_t kept_ahead_us(const input_timeline& timeline) {
    return timeline.discontinuities ? forward_jump_us : kept_gap_us;
}

bool is_video(const input_timeline& timeline, const timeline_stream& stream) {
    return &stream == &timeline.video;
}

const timeline_stream& other_of(const input_timeline& timeline, const timeline_stream& stream) {
    return is_video(timeline, stream) ? timeline.audio : timeline.video;
}

// A stream's first packet starts its count of wraps: from where the other stream's
// clock has got to where both count in the same ticks (a program's one clock, which
// libavformat may have moved by a whole wrap after a first timestamp far off), else
// from itself, so that the packets read after it are followed from there.
void start_wraps(const input_timeline& timeline, timeline_stream& stream, int64_t ticks) {
    const timeline_stream& other = other_of(timeline, stream);
    if (wraps(stream.wrap_bits) && other.last_raw != unknown &&
        other.wrap_bits == stream.wrap_bits && av_cmp_q(other.time_base, stream.time_base) == 0)
        stream.last_raw = other.last_raw;
    follow_wraps(stream, ticks);
}

int64_t latest_end(const input_timeline& timeline) {
    return std::max(timeline.video.end, timeline.audio.end);
}

// Whether the file can still keep `gap_us` more without packets: one kept gap's worth
// beyond the time its packets cover, all its gaps together.
bool affords(const input_timeline& timeline, int64_t gap_us) {
    if (gap_us <= out_of_step_us) return true;
    const int64_t end = latest_end(timeline);
    const int64_t covered =
        timeline.start == unknown || end == unknown ? 0 : end - timeline.start - timeline.kept_us;
    return timeline.kept_us + gap_us <= kept_gap_us + std::max<int64_t>(covered, 0);
}

// Where a packet placed at `begin_us` starts further beyond everything placed before
// than a step in step, the time between is time kept without packets.
void count_time_kept(input_timeline& timeline, int64_t begin_us) {
    const int64_t end = latest_end(timeline);
    if (end != unknown && begin_us - end > out_of_step_us) timeline.kept_us += begin_us - end;
    timeline.start = timeline.start == unknown ? begin_us : std::min(timeline.start, begin_us);
}

// How a walk over the packets read ahead ended.
enum class walk_end { stopped, input_ended, window_full };

// Gives `visit` the packets read after the one being placed, in reading order, with
// whether each is of the stream being judged, until it returns false or the
// look-ahead holds `look_ahead_packets` of either stream.
template <typename Visit>
walk_end walk_ahead(const packets_ahead& ahead, bool video, Visit visit) {
    if (!ahead) return walk_end::window_full;
    size_t own = 0;
    size_t other = 0;
    for (size_t i = 0; own < look_ahead_packets && other < look_ahead_packets; ++i) {
        const std::optional<later_packet> later = ahead(i);
        if (!later) return walk_end::input_ended;
        const bool is_own = later->video == video;
        ++(is_own ? own : other);
        if (!visit(*later, is_own)) return walk_end::stopped;
    }
    return walk_end::window_full;
}

int64_t order_ticks(int64_t pts, int64_t dts) { return dts != AV_NOPTS_VALUE ? dts : pts; }

// What the packets after one say of its presentation time, on its stream's own
// clock in microseconds.
struct neighbours {
    // Presentation times of its stream's later packets, in decoding order.
    std::vector<int64_t> after;
    bool nothing_beyond = false;      // its stream's piece, or the input, ends within them
    int64_t other_reaches = unknown;  // how far the other stream has got, on the timeline
};

// The stream's later packets of the piece of one decoding time at `dts_us` (until
// their decoding times step back or ahead out of step; from the first of them for a
// packet without one), `reorder_depth` + 1 of them at most; `enough`, given the
// presentation time of each, may end the walk sooner.
template <typename Enough>
neighbours read_neighbours(const input_timeline& timeline, const timeline_stream& stream,
                           int64_t dts_us, const packets_ahead& ahead, Enough enough) {
    const timeline_stream& other = other_of(timeline, stream);
    neighbours found;
    found.other_reaches = other.next_dts;
    int64_t last = dts_us;
    const auto visit = [&](const later_packet& later, bool own) {
        const int64_t ticks = order_ticks(later.pts, later.dts);
        if (ticks == AV_NOPTS_VALUE) return true;
        if (!own) {
            found.other_reaches =
                std::max(found.other_reaches, own_us(other, ticks) + other.shift_us);
            return true;
        }
        const int64_t at = own_us(stream, ticks);
        if (last != unknown && (at - last < -backward_jump_us || at - last > out_of_step_us)) {
            found.nothing_beyond = true;
            return false;
        }
        last = at;
        if (later.pts == AV_NOPTS_VALUE) return true;
        found.after.push_back(own_us(stream, later.pts));
        return found.after.size() <= reorder_depth && !enough(found.after.back());
    };
    if (walk_ahead(ahead, is_video(timeline, stream), visit) == walk_end::input_ended)
        found.nothing_beyond = true;
    return found;
}

size_t count_below(const std::vector<int64_t>& times, int64_t limit) {
    return std::ranges::count_if(times, [limit](int64_t t) { return t < limit; });
}

size_t count_above(const std::deque<int64_t>& times, int64_t limit) {
    return std::ranges::count_if(times, [limit](int64_t t) { return t > limit; });
}

// The usual step between sorted presentation times: the middle one of those that
// are not zero, or `fallback` where there are none.
int64_t pace_of(const std::vector<int64_t>& sorted, int64_t fallback) {
    std::vector<int64_t> steps;
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i] > sorted[i - 1]) steps.push_back(sorted[i] - sorted[i - 1]);
    if (steps.empty()) return fallback;
    std::ranges::nth_element(steps, steps.begin() + steps.size() / 2);
    return steps[steps.size() / 2];
}

// Where the sorted presentation times around a broken one at `pts_us` leave it room:
// a hole between two of them where a picture fits (one wider than a step in step is
// time without pictures, not a picture's room), before all of them for a stream's
// first packet, or, where nothing follows or the file cannot afford its lead, after
// the latest of them shown before it; of those, the one nearest `frontier`, the
// latest presentation before it (the edges of the pictures around it can show holes
// that reordering made, not the broken picture).
std::optional<int64_t> hole_among(const std::vector<int64_t>& around, int64_t pts_us,
                                  int64_t pace, int64_t frontier, bool first, bool after_all) {
    if (around.empty() || pace <= 0) return std::nullopt;
    std::optional<int64_t> best;
    const auto consider = [&](int64_t at) {
        if (!best || std::abs(at - frontier) < std::abs(*best - frontier)) best = at;
    };
    for (size_t i = 1; i < around.size(); ++i) {
        const int64_t width = around[i] - around[i - 1];
        if (2 * width >= 3 * pace && width <= pace + out_of_step_us)
            consider(around[i - 1] + width / 2);
    }
    if (first) consider(around.front() - pace);
    const auto shown_before = std::ranges::lower_bound(around, pts_us);
    if (after_all && shown_before != around.begin()) consider(*std::prev(shown_before) + pace);
    return best;
}

// A presentation time judged against the pictures decoded around it (see the
// header): where it is broken, or lies further ahead of its decoding time than the
// file can still afford to keep, the time it is shown at instead, on the stream's
// own clock in microseconds.
std::optional<int64_t> mended_presentation(const input_timeline& timeline,
                                           const timeline_stream& stream, int64_t pts_us,
                                           int64_t dts_us, int64_t duration_us,
                                           const packets_ahead& ahead) {
    const std::deque<int64_t>& before = stream.recent_pts;
    const int64_t most_before = before.empty() ? unknown : *std::ranges::max_element(before);
    const bool too_early_maybe = count_above(before, pts_us) > reorder_depth;
    const bool too_late_maybe = pts_us > most_before;
    if (!too_early_maybe && !too_late_maybe) return std::nullopt;
    const int64_t placed = pts_us + stream.shift_us;
    const int64_t end = latest_end(timeline);
    const bool unaffordable = too_late_maybe && dts_us != unknown &&
                              pts_us - dts_us > out_of_step_us && end != unknown &&
                              !affords(timeline, placed - end);
    // In the usual case one later picture shown after it settles it.
    const bool settled_by_one = !too_early_maybe && !unaffordable;
    const neighbours around = read_neighbours(timeline, stream, dts_us, ahead, [&](int64_t later) {
        return settled_by_one && later >= pts_us;
    });
    const std::vector<int64_t>& after = around.after;
    const size_t below = count_below(after, pts_us);
    const bool nothing_follows = around.nothing_beyond && below == after.size();
    if (settled_by_one && below < after.size()) return std::nullopt;
    std::vector<int64_t> all(before.begin(), before.end());
    all.insert(all.end(), after.begin(), after.end());
    std::ranges::sort(all);
    const int64_t pace = pace_of(all, duration_us);
    bool broken = unaffordable;
    if (too_late_maybe && below > reorder_depth)
        broken = broken || before.empty() || count_below(after, most_before) <= reorder_depth;
    if (too_late_maybe && nothing_follows && !all.empty()) {
        const bool other_there =
            around.other_reaches != unknown && around.other_reaches >= placed - out_of_step_us;
        broken = broken || (pts_us - all.back() > std::max<int64_t>(pace, 0) + out_of_step_us &&
                            !other_there);
    }
    if (too_early_maybe) {
        const bool stream_steps_back =
            !after.empty() &&
            count_above(before, *std::ranges::min_element(after)) > reorder_depth;
        broken = broken || !stream_steps_back;
    }
    if (!broken) return std::nullopt;
    const int64_t frontier = before.empty() ? all.front() : most_before;
    return hole_among(all, pts_us, pace, frontier, before.empty(), nothing_follows || unaffordable);
}

// Puts a broken presentation time where its neighbours leave it room, in the
// stream's ticks; a decoding time left after it goes with it. Whether it did.
bool mend_presentation(const input_timeline& timeline, const timeline_stream& stream,
                       packet_times& times, const packets_ahead& ahead) {
    if (times.pts == AV_NOPTS_VALUE) return false;
    const int64_t dts_us = times.dts != AV_NOPTS_VALUE ? own_us(stream, times.dts) : unknown;
    const std::optional<int64_t> slot =
        mended_presentation(timeline, stream, own_us(stream, times.pts), dts_us,
                            to_us(stream, std::max<int64_t>(times.duration, 0)), ahead);
    if (!slot) return false;
    const int64_t wrap = unwrapped(stream, times.pts) - times.pts;
    times.pts = av_rescale_q(*slot, microseconds, stream.time_base) - wrap;
    if (times.dts != AV_NOPTS_VALUE && times.dts > times.pts) times.dts = times.pts;
    return true;
}

// Reordering shows a picture a few pictures after it is decoded, never before it and
// never further on than a gap the input may keep; a presentation time beyond that,
// which the pictures around it share (a whole stream stamped so), is shown when it is
// decoded.
void mend_pts_far_from_dts(packet_times& times, const timeline_stream& stream, int64_t ahead_us) {
    if (times.pts == AV_NOPTS_VALUE || times.dts == AV_NOPTS_VALUE) return;
    const int64_t lead = to_us(stream, times.pts) - to_us(stream, times.dts);
    if (lead < -backward_jump_us || lead > ahead_us) times.pts = times.dts;
}

// A packet that says it lasts longer than any wait the input may take is broken: a
// damaged header can stamp one picture to last days, and the silence and held
// pictures that keep up with it would cost that much. It lasts as long as a packet
// without a duration.
void forget_duration_beyond(packet_times& times, const timeline_stream& stream,
                            int64_t longest_us) {
    if (times.duration > 0 && to_us(stream, times.duration) > longest_us) times.duration = 0;
}

bool in_step(int64_t at, int64_t due) {
    return due != unknown && at - due >= -backward_jump_us && at - due <= out_of_step_us;
}

// A packet's times in microseconds, wraps followed, not moved yet.
struct packet_place {
    int64_t dts_us;       // its decoding time, or its presentation where it has none
    int64_t pts_us;       // its presentation, or its decoding time where it has none
    int64_t duration_us;  // 0 when unknown
};

// Where a packet is moved, and where its stream's later packets are.
struct move {
    int64_t packet_shift_us;
    int64_t stream_shift_us;
};

move along(int64_t shift_us) { return {shift_us, shift_us}; }

// Where the input goes after a packet out of step: on from where the packet was due,
// on from where it jumped to, or nowhere, for nothing follows it.
enum class course { comes_back, follows, nothing_after };

// The next packet of its own stream, and of the other stream while that one runs,
// decide: whichever of them is seen lies nearer the place the packet was due than
// the jump, or the jump.
course where_the_input_goes(const input_timeline& timeline, const timeline_stream& stream,
                            const packet_place& packet, const packets_ahead& ahead) {
    const timeline_stream& other = other_of(timeline, stream);
    const int64_t at = packet.dts_us + stream.shift_us;
    bool seen_own = false;
    bool seen_other = other.next_dts == unknown;
    bool seen_any = false;
    bool back = false;
    const auto visit = [&](const later_packet& later, bool own) {
        bool& seen = own ? seen_own : seen_other;
        const int64_t ticks = order_ticks(later.pts, later.dts);
        if (seen || ticks == AV_NOPTS_VALUE) return true;
        seen = seen_any = true;
        const timeline_stream& its = own ? stream : other;
        const int64_t later_at = own_us(its, ticks) + its.shift_us;
        const int64_t jumped_to = own ? at + packet.duration_us : at;
        back = std::abs(later_at - its.next_dts) < std::abs(later_at - jumped_to);
        return !back && !(seen_own && seen_other);
    };
    const walk_end end = walk_ahead(ahead, is_video(timeline, stream), visit);
    if (back) return course::comes_back;
    return seen_any || end != walk_end::input_ended ? course::follows : course::nothing_after;
}

// Where the other stream is, on the timeline: where it was due, or before it starts
// where its first packet read ahead lies; unknown without either.
int64_t other_at(const input_timeline& timeline, const timeline_stream& stream,
                 const packets_ahead& ahead) {
    const timeline_stream& other = other_of(timeline, stream);
    if (other.next_dts != unknown) return other.next_dts;
    int64_t found = unknown;
    walk_ahead(ahead, is_video(timeline, stream), [&](const later_packet& later, bool own) {
        const int64_t ticks = order_ticks(later.pts, later.dts);
        if (own || ticks == AV_NOPTS_VALUE) return true;
        found = own_us(other, ticks) + other.shift_us;
        return false;
    });
    return found;
}

// How a stream's first packet at `dts_us` is moved: with the other stream where that
// one has begun, unless it lies further from it than any gap is kept, or than the
// file can afford: then it starts where the other stream has got to.
int64_t start_shift(const input_timeline& timeline, const timeline_stream& stream,
                    int64_t dts_us) {
    const timeline_stream& other = other_of(timeline, stream);
    if (other.next_dts == unknown) return stream.shift_us;
    const int64_t at = dts_us + other.shift_us;
    const int64_t end = latest_end(timeline);
    if (std::abs(at - other.next_dts) <= kept_gap_us &&
        (end == unknown || affords(timeline, at - end)))
        return other.shift_us;
    return other.next_dts - dts_us;
}

// A stream's first packet, judged by the packets after it: where its stream carries
// on from before it, or from further ahead where the other stream is too, it is
// broken, and goes just before its stream's next packet (by its own duration, or the
// step between the next two).
move first_move(const input_timeline& timeline, const timeline_stream& stream,
                const packet_place& packet, const packets_ahead& ahead) {
    std::vector<int64_t> next;
    walk_ahead(ahead, is_video(timeline, stream), [&](const later_packet& later, bool own) {
        const int64_t ticks = order_ticks(later.pts, later.dts);
        if (own && ticks != AV_NOPTS_VALUE) next.push_back(own_us(stream, ticks));
        return next.size() < 2;
    });
    const int64_t shift = start_shift(timeline, stream, packet.dts_us);
    if (next.empty()) return along(shift);
    const int64_t step = next.front() - packet.dts_us;
    bool broken = step < -backward_jump_us;
    if (step > out_of_step_us) {
        const int64_t other = other_at(timeline, stream, ahead);
        broken = other != unknown && std::abs(other - (next.front() + shift)) <
                                         std::abs(other - (packet.dts_us + shift));
    }
    if (!broken) return along(shift);
    const int64_t stream_shift = start_shift(timeline, stream, next.front());
    const int64_t pace = packet.duration_us > 0                ? packet.duration_us
                         : next.size() > 1 && next[1] > next[0] ? next[1] - next[0]
                                                                 : 0;
    return {next.front() - pace + stream_shift - packet.dts_us, stream_shift};
}

move choose_move(const input_timeline& timeline, const timeline_stream& stream,
                 const packet_place& packet, const packets_ahead& ahead) {
    const timeline_stream& other = other_of(timeline, stream);
    if (stream.next_dts == unknown) return first_move(timeline, stream, packet, ahead);
    const int64_t at = packet.dts_us + stream.shift_us;
    if (in_step(at, stream.next_dts) || in_step(at, other.next_dts)) return along(stream.shift_us);
    // The whole input has jumped, and the other stream got there first.
    const int64_t with_other = packet.dts_us + other.shift_us;
    if (in_step(with_other, stream.next_dts) || in_step(with_other, other.next_dts))
        return along(other.shift_us);
    if (where_the_input_goes(timeline, stream, packet, ahead) != course::follows)
        return {stream.next_dts - packet.dts_us, stream.shift_us};
    const int64_t step = at - stream.next_dts;
    const int64_t end = latest_end(timeline);
    if (step > 0 && step <= kept_ahead_us(timeline) &&
        affords(timeline, packet.pts_us + stream.shift_us - end))
        return along(stream.shift_us);
    // The new piece's first presentation is what lands where the last one ended.
    return along((end != unknown ? end : stream.next_dts) - packet.pts_us);
}

// A timestamp moved by `shift` ticks; one that no longer fits is lost.
int64_t moved(int64_t ticks, int64_t shift) {
    int64_t result = 0;
    if (ticks == AV_NOPTS_VALUE || __builtin_add_overflow(ticks, shift, &result))
        return AV_NOPTS_VALUE;
    return result;
}

// Remembers a packet's presentation time, as the stream's shift would have put it.
void remember_presentation(timeline_stream& stream, int64_t placed_us) {
    stream.recent_pts.push_back(placed_us - stream.shift_us);
    if (stream.recent_pts.size() > reorder_depth + 1) stream.recent_pts.pop_front();
}

}  // namespace

bool place_on_timeline(input_timeline& timeline, timeline_stream& stream, packet_times& times,
                       const packets_ahead& ahead) {
    if (order_ticks(times.pts, times.dts) == AV_NOPTS_VALUE) return false;
    keep_pts_beside_dts(times, stream.wrap_bits);
    if (stream.last_raw == unknown)
        start_wraps(timeline, stream, order_ticks(times.pts, times.dts));
    const bool shown_by_neighbours = mend_presentation(timeline, stream, times, ahead);
    if (!shown_by_neighbours) mend_pts_far_from_dts(times, stream, kept_ahead_us(timeline));
    forget_duration_beyond(times, stream, kept_ahead_us(timeline));
    const int64_t reference = order_ticks(times.pts, times.dts);
    follow_wraps(stream, reference);
    const int64_t first = times.pts != AV_NOPTS_VALUE ? times.pts : reference;
    const packet_place packet{to_us(stream, reference + stream.wrap_ticks),
                              to_us(stream, first + stream.wrap_ticks),
                              to_us(stream, std::max<int64_t>(times.duration, 0))};
    const move chosen = choose_move(timeline, stream, packet, ahead);
    // A new piece is judged by its own pictures, not by the last one's.
    if (chosen.stream_shift_us != stream.shift_us) stream.recent_pts.clear();
    stream.shift_us = chosen.stream_shift_us;
    const auto shift_of = [&](int64_t us) {
        return moved(stream.wrap_ticks, av_rescale_q(us, microseconds, stream.time_base));
    };
    // A presentation time its neighbours placed is on its stream's clock already; only
    // a decoding time can be what is broken beside it.
    times.pts = moved(times.pts, shift_of(shown_by_neighbours ? chosen.stream_shift_us
                                                               : chosen.packet_shift_us));
    times.dts = moved(times.dts, shift_of(chosen.packet_shift_us));
    const int64_t placed = order_ticks(times.pts, times.dts);
    if (placed == AV_NOPTS_VALUE) return shown_by_neighbours;
    stream.next_dts = clamped(to_us(stream, placed) + packet.duration_us);
    if (times.pts == AV_NOPTS_VALUE) return shown_by_neighbours;
    const int64_t shown = clamped(to_us(stream, times.pts));
    count_time_kept(timeline, shown);
    remember_presentation(stream, shown);
    stream.end = std::max(stream.end, clamped(shown + packet.duration_us));
    return shown_by_neighbours;
}

}  // namespace lumarin
