#include "rendition/input/input_timeline.h"

#include <algorithm>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace lumarin {

namespace {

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

// Follows a stream's clock past its wraps: a step of more than half the counter's
// range can only be the counter running out (or a reset the size of a day, which
// the discontinuity rule then places as it would any other).
void follow_wraps(timeline_stream& stream, int64_t ticks, int wrap_bits) {
    if (wraps(wrap_bits)) {
        const int64_t period = int64_t{1} << wrap_bits;
        if (stream.last_raw != INT64_MIN) {
            const int64_t step = ticks + stream.wrap_ticks - stream.last_raw;
            if (step < -period / 2)
                stream.wrap_ticks += period;
            else if (step > period / 2)
                stream.wrap_ticks -= period;
        }
    }
    stream.last_raw = ticks + stream.wrap_ticks;
}

bool jumps_from(const timeline_stream& stream, int64_t dts_us) {
    const int64_t step = dts_us - stream.next_dts;
    return step < -backward_jump_us || step > forward_jump_us;
}

// A packet far from where its own stream was due is a new piece only when it is far
// from where the other stream is too: a stream that resumes after a hole of its own
// (a sound dropout in a broadcast) comes back to where the other one has got to.
bool starts_a_new_piece(const timeline_stream& stream, const timeline_stream& other,
                        int64_t dts_us) {
    if (stream.next_dts == INT64_MIN || !jumps_from(stream, dts_us)) return false;
    return other.next_dts == INT64_MIN || jumps_from(other, dts_us);
}

int64_t latest_end(const input_timeline& timeline, const timeline_stream& stream) {
    const int64_t end = std::max(timeline.video.end, timeline.audio.end);
    return end != INT64_MIN ? end : stream.next_dts;
}

int64_t shift_of(const input_timeline& timeline, const timeline_stream& stream,
                 AVRational time_base) {
    return stream.wrap_ticks + av_rescale_q(timeline.offset_us, {1, AV_TIME_BASE}, time_base);
}

}  // namespace

void place_on_timeline(input_timeline& timeline, timeline_stream& stream, packet_times& times,
                       AVRational time_base, int wrap_bits) {
    const int64_t reference = times.dts != AV_NOPTS_VALUE ? times.dts : times.pts;
    if (reference == AV_NOPTS_VALUE) return;
    const AVRational microseconds{1, AV_TIME_BASE};
    keep_pts_beside_dts(times, wrap_bits);
    follow_wraps(stream, reference, wrap_bits);
    int64_t shift = shift_of(timeline, stream, time_base);
    const int64_t dts_us = av_rescale_q(reference + shift, time_base, microseconds);
    const timeline_stream& other = &stream == &timeline.video ? timeline.audio : timeline.video;
    if (timeline.discontinuities && starts_a_new_piece(stream, other, dts_us)) {
        // The new piece begins where the latest presentation of the last one ended;
        // its own first presentation is what lands there.
        const int64_t first = times.pts != AV_NOPTS_VALUE ? times.pts : reference;
        const int64_t first_us = av_rescale_q(first + shift, time_base, microseconds);
        timeline.offset_us += latest_end(timeline, stream) - first_us;
        shift = shift_of(timeline, stream, time_base);
    }
    if (times.pts != AV_NOPTS_VALUE) times.pts += shift;
    if (times.dts != AV_NOPTS_VALUE) times.dts += shift;
    const int64_t duration = std::max<int64_t>(times.duration, 0);
    const int64_t placed = times.dts != AV_NOPTS_VALUE ? times.dts : times.pts;
    stream.next_dts = av_rescale_q(placed + duration, time_base, microseconds);
    if (times.pts != AV_NOPTS_VALUE)
        stream.end =
            std::max(stream.end, av_rescale_q(times.pts + duration, time_base, microseconds));
}

}  // namespace lumarin
