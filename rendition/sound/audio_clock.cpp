#include "rendition/sound/audio_clock.h"

#include <cstdlib>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace lumarin {

int64_t fed_end_us(const audio_clock& clock) {
    // Counted from the last change of rate, so that rounding never adds up.
    return clock.base_us + av_rescale(clock.fed, AV_TIME_BASE, clock.rate);
}

int64_t fill_hole_until(audio_clock& clock, int64_t until_us) {
    if (!clock.started || until_us <= clock.base_us) return 0;
    // Counted in samples from `base_us`, as the clock counts, so that a hole fed a
    // piece at a time comes to its length.
    const int64_t samples =
        av_rescale_rnd(until_us - clock.base_us, clock.rate, AV_TIME_BASE, AV_ROUND_DOWN) - clock.fed;
    if (samples <= 0) return 0;
    if (clock.hole_from_us == AV_NOPTS_VALUE) clock.hole_from_us = fed_end_us(clock);
    clock.fed += samples;
    return samples;
}

namespace {

// Whether a step of `step` from where the sound fed so far ends is mended, for a
// block `length` long whose timestamps moved by `own_step` from where the input's
// last block said it would start.
bool mended(int64_t step, int64_t own_step, int64_t length) {
    const int64_t size = std::abs(step);
    if (size < length || size > largest_mended_step_us) return false;
    const bool own_jump = step > 0 ? own_step >= length : own_step <= -length;
    return own_jump || size >= 2 * length;
}

// Whether a block lies wholly, but for jitter, in the silence fed into the hole
// behind it.
bool in_hole_silence(const audio_clock& clock, int64_t start_us, int64_t length) {
    return clock.hole_from_us != AV_NOPTS_VALUE && start_us != AV_NOPTS_VALUE &&
           start_us >= clock.hole_from_us - length && start_us + length <= fed_end_us(clock);
}

}  // namespace

audio_placement place_audio_block(audio_clock& clock, int64_t start_us, int samples, int rate) {
    const int64_t length = av_rescale(samples, AV_TIME_BASE, rate);
    if (!clock.started) {
        clock.started = true;
        clock.base_us = start_us == AV_NOPTS_VALUE ? 0 : start_us;
        clock.fed = samples;
        clock.rate = rate;
        clock.expected_us = start_us == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : start_us + length;
        return {};
    }
    if (rate != clock.rate) {
        clock.base_us = fed_end_us(clock);
        clock.fed = 0;
        clock.rate = rate;
    }
    audio_placement placement;
    if (in_hole_silence(clock, start_us, length)) {
        clock.expected_us = start_us + length;
        placement.drop = true;
        return placement;
    }
    if (start_us == AV_NOPTS_VALUE) {
        if (clock.expected_us != AV_NOPTS_VALUE) clock.expected_us += length;
    } else {
        const int64_t step = start_us - fed_end_us(clock);
        const int64_t own_step =
            clock.expected_us == AV_NOPTS_VALUE ? step : start_us - clock.expected_us;
        clock.expected_us = start_us + length;
        if (mended(step, own_step, length)) {
            if (step > 0)
                placement.silence = av_rescale(step, rate, AV_TIME_BASE);
            else
                placement.drop = true;
        }
    }
    if (placement.drop) return placement;
    clock.fed += placement.silence + samples;
    // Sound fed after the silence ends the hole: a block that lands behind it now
    // overlaps sound, not the silence alone.
    clock.hole_from_us = AV_NOPTS_VALUE;
    return placement;
}

}  // namespace lumarin
