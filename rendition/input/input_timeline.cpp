#include "rendition/input/input_timeline.h"

#include <algorithm>
#include <cstdlib>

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

void follow_wraps(timeline_stream& stream, int64_t ticks) {
    stream.last_raw = unwrapped(stream, ticks);
    stream.wrap_ticks = stream.last_raw - ticks;
}

int64_t kept_ahead_us(const input_timeline& timeline) {
    return timeline.discontinuities ? forward_jump_us : kept_gap_us;
}

// Reordering shows a picture a few pictures after it is decoded, never before it and
// never further on than a gap the input may keep; a presentation time beyond that is
// broken, and the picture is shown when it is decoded.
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

const timeline_stream& other_of(const input_timeline& timeline, const timeline_stream& stream) {
    return &stream == &timeline.video ? timeline.audio : timeline.video;
}

// A packet's times in microseconds, wraps followed, not moved yet.
struct packet_place {
    int64_t dts_us;       // its decoding time, or its presentation where it has none
    int64_t pts_us;       // its presentation, or its decoding time where it has none
    int64_t duration_us;  // 0 when unknown
};

// Where a packet is moved: by `shift_us`, and whether its stream's later packets are too.
struct move {
    int64_t shift_us;
    bool for_the_stream;
};

// Whether the input carries on from where a packet out of step was due rather than
// from where it jumped to: the next packet of its own stream, or of the other
// stream while that one runs, lies nearer the place it was due than the jump.
bool comes_back(const input_timeline& timeline, const timeline_stream& stream,
                const packet_place& packet, const packets_ahead& ahead) {
    if (!ahead) return false;
    const timeline_stream& other = other_of(timeline, stream);
    const bool video = &stream == &timeline.video;
    const int64_t at = packet.dts_us + stream.shift_us;
    bool seen_own = false;
    bool seen_other = other.next_dts == unknown;
    for (size_t i = 0; i < look_ahead_packets && !(seen_own && seen_other); ++i) {
        const std::optional<later_packet> later = ahead(i);
        if (!later) break;
        const bool own = later->video == video;
        bool& seen = own ? seen_own : seen_other;
        const int64_t ticks = later->dts != AV_NOPTS_VALUE ? later->dts : later->pts;
        if (seen || ticks == AV_NOPTS_VALUE) continue;
        seen = true;
        const timeline_stream& its = own ? stream : other;
        const int64_t later_at = to_us(its, unwrapped(its, ticks)) + its.shift_us;
        const int64_t jumped_to = own ? at + packet.duration_us : at;
        if (std::abs(later_at - its.next_dts) < std::abs(later_at - jumped_to)) return true;
    }
    return false;
}

int64_t latest_end(const input_timeline& timeline, const timeline_stream& stream) {
    const int64_t end = std::max(timeline.video.end, timeline.audio.end);
    return end != unknown ? end : stream.next_dts;
}

// A stream's first packet starts with the other stream where that one has begun,
// unless it lies further from it than any gap is kept: then it starts where the
// other stream has got to.
move first_move(const timeline_stream& stream, const timeline_stream& other,
                const packet_place& packet) {
    if (other.next_dts == unknown) return {stream.shift_us, true};
    const int64_t at = packet.dts_us + other.shift_us;
    if (std::abs(at - other.next_dts) <= kept_gap_us) return {other.shift_us, true};
    return {other.next_dts - packet.dts_us, true};
}

move choose_move(const input_timeline& timeline, const timeline_stream& stream,
                 const packet_place& packet, const packets_ahead& ahead) {
    const timeline_stream& other = other_of(timeline, stream);
    if (stream.next_dts == unknown) return first_move(stream, other, packet);
    const int64_t at = packet.dts_us + stream.shift_us;
    if (in_step(at, stream.next_dts) || in_step(at, other.next_dts))
        return {stream.shift_us, true};
    // The whole input has jumped, and the other stream got there first.
    const int64_t with_other = packet.dts_us + other.shift_us;
    if (in_step(with_other, stream.next_dts) || in_step(with_other, other.next_dts))
        return {other.shift_us, true};
    if (comes_back(timeline, stream, packet, ahead))
        return {stream.next_dts - packet.dts_us, false};
    const int64_t step = at - stream.next_dts;
    if (step > 0 && step <= kept_ahead_us(timeline)) return {stream.shift_us, true};
    // The new piece's first presentation is what lands where the last one ended.
    return {latest_end(timeline, stream) - packet.pts_us, true};
}

// A timestamp moved by `shift` ticks; one that no longer fits is lost.
int64_t moved(int64_t ticks, int64_t shift) {
    int64_t result = 0;
    if (ticks == AV_NOPTS_VALUE || __builtin_add_overflow(ticks, shift, &result))
        return AV_NOPTS_VALUE;
    return result;
}

}  // namespace

void place_on_timeline(input_timeline& timeline, timeline_stream& stream, packet_times& times,
                       const packets_ahead& ahead) {
    const int64_t reference = times.dts != AV_NOPTS_VALUE ? times.dts : times.pts;
    if (reference == AV_NOPTS_VALUE) return;
    keep_pts_beside_dts(times, stream.wrap_bits);
    mend_pts_far_from_dts(times, stream, kept_ahead_us(timeline));
    forget_duration_beyond(times, stream, kept_ahead_us(timeline));
    follow_wraps(stream, reference);
    const int64_t first = times.pts != AV_NOPTS_VALUE ? times.pts : reference;
    const packet_place packet{to_us(stream, reference + stream.wrap_ticks),
                              to_us(stream, first + stream.wrap_ticks),
                              to_us(stream, std::max<int64_t>(times.duration, 0))};
    const move chosen = choose_move(timeline, stream, packet, ahead);
    if (chosen.for_the_stream) stream.shift_us = chosen.shift_us;
    const int64_t shift =
        moved(stream.wrap_ticks, av_rescale_q(chosen.shift_us, microseconds, stream.time_base));
    times.pts = moved(times.pts, shift);
    times.dts = moved(times.dts, shift);
    const int64_t placed = times.dts != AV_NOPTS_VALUE ? times.dts : times.pts;
    if (placed == AV_NOPTS_VALUE) return;
    stream.next_dts = clamped(to_us(stream, placed) + packet.duration_us);
    if (times.pts != AV_NOPTS_VALUE)
        stream.end = std::max(stream.end, clamped(to_us(stream, times.pts) + packet.duration_us));
}

}  // namespace lumarin
