#include "rendition/picture/video_frame_rate.h"

namespace lumarin {

namespace {

bool known(AVRational rate) {
    return rate.num > 0 && rate.den > 0;
}

}  // namespace

AVRational video_frame_rate(AVRational nominal, AVRational average, AVRational time_base) {
    const AVRational clock = av_inv_q(time_base);
    AVRational rate = known(nominal) ? nominal : average;
    // A tenth below: a few pictures lost from a steady stream leave its rate alone.
    if (known(average) && av_cmp_q(average, av_mul_q(rate, AVRational{9, 10})) < 0)
        rate = average;
    if (!known(rate) || av_cmp_q(rate, clock) > 0) return clock;
    if (av_cmp_q(rate, slowest_declared_rate) < 0) return slowest_declared_rate;
    // Keeps the stream's timing fields small for an average of odd terms.
    AVRational reduced;
    av_reduce(&reduced.num, &reduced.den, rate.num, rate.den, 1 << 16);
    return known(reduced) ? reduced : rate;
}

}  // namespace lumarin
