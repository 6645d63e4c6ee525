/*
 * Settles which picture rate to declare, first from what the input claims and then from the
 * spacing of the first pictures, holding computed rates between the slowest declared rate and the
 * clock's.
 */
#include "rendition/picture/video_frame_rate.h"

#include <climits>

namespace lumarin {

namespace {

bool known(AVRational rate) {
    return rate.num > 0 && rate.den > 0;
}

AVRational within_bounds(AVRational rate, AVRational clock) {
    if (av_cmp_q(rate, clock) > 0) return clock;
    if (av_cmp_q(rate, slowest_declared_rate) < 0) return slowest_declared_rate;
    // Keeps the stream's timing fields small for an average of odd terms.
    AVRational reduced;
    // 30000/1001 fits under 65536 and stays exact; a reduction that ends with a zero term is
    // discarded for the unreduced rate.
    av_reduce(&reduced.num, &reduced.den, rate.num, rate.den, 1 << 16);
    return known(reduced) ? reduced : rate;
}

}  // namespace

AVRational video_frame_rate(AVRational nominal, AVRational average, AVRational time_base) {
    const AVRational clock = av_inv_q(time_base);
    const AVRational rate = known(nominal) ? nominal : average;
    if (!known(rate)) return clock;
    return within_bounds(rate, clock);
}

AVRational declared_frame_rate(AVRational stream_rate, const first_pictures& seen,
                               AVRational time_base) {
    // Too few pictures to measure; this also keeps the divisions below from dividing by zero.
    if (seen.intervals < 1 || seen.span < 1 || seen.shortest < 1) return stream_rate;
    // In seconds a picture: on average, and as far apart as the closest two.
    const double tick = av_q2d(time_base);
    const double average = static_cast<double>(seen.span) * tick / static_cast<double>(seen.intervals);
    const double closest = static_cast<double>(seen.shortest) * tick;
    // Intervals of 2 and 3 ticks of 1/30 s average 2.5: the closest is exactly 1/60 s shorter, so
    // 15 is declared. The millionth of a tick absorbs rounding in such ties.
    const bool near = average <= closest * closest_above_average ||
                      average - closest <= closest_sooner_by + tick / 1e6;
    const double rate = 1.0 / (near ? closest : average);
    const double ratio = rate / av_q2d(stream_rate);
    if (ratio >= 0.9 && ratio <= 1.1) return stream_rate;
    return within_bounds(av_d2q(rate, 1 << 16), av_inv_q(time_base));
}

}  // namespace lumarin
