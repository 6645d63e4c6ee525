/*
 * Sets each block's timestamp against the end of the sound fed so far, and answers with silence to
 * put first, a drop, or neither.
 */
#include "rendition/audio_clock.h"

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

audio_placement place_audio_block(audio_clock& clock, int64_t start_us, int samples, int rate) {
    if (!clock.started) {
        clock.started = true;
        clock.base_us = start_us == AV_NOPTS_VALUE ? 0 : start_us;
        clock.fed = samples;
        clock.rate = rate;
        return {};
    }
    if (rate != clock.rate) {
        // Needs the old rate and count, so it comes before both are overwritten.
        clock.base_us = fed_end_us(clock);
        clock.fed = 0;
        clock.rate = rate;
    }
    audio_placement placement;
    if (start_us != AV_NOPTS_VALUE) {
        const int64_t step = start_us - fed_end_us(clock);
        const int64_t length = std::abs(step);
        // A step shorter than the block changes nothing: 1024 samples at 48000 last 21333 us, so a
        // 20000 us gap adds no silence.
        if (length >= av_rescale(samples, AV_TIME_BASE, rate) && length <= largest_mended_step_us) {
            if (step > 0)
                placement.silence = av_rescale(length, rate, AV_TIME_BASE);
            else
                placement.drop = true;
        }
    }
    // A dropped block leaves the end where it was for the next one.
    if (!placement.drop) clock.fed += placement.silence + samples;
    return placement;
}

}  // namespace lumarin
