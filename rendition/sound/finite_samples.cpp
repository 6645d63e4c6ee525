#include "rendition/sound/finite_samples.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace lumarin {

namespace {

std::span<float> channel_samples(AVFrame* frame, int channel) {
    return {reinterpret_cast<float*>(frame->extended_data[channel]),
            static_cast<size_t>(frame->nb_samples)};
}

bool all_finite(AVFrame* frame) {
    for (int channel = 0; channel < frame->ch_layout.nb_channels; ++channel) {
        if (!std::ranges::all_of(channel_samples(frame, channel),
                                 [](float sample) { return std::isfinite(sample); }))
            return false;
    }
    return true;
}

}  // namespace

int silence_non_finite(AVFrame* frame) {
    if (all_finite(frame)) return 0;
    const int error = av_frame_make_writable(frame);
    if (error < 0) return error;
    for (int channel = 0; channel < frame->ch_layout.nb_channels; ++channel) {
        for (float& sample : channel_samples(frame, channel)) {
            if (!std::isfinite(sample)) sample = 0.0f;
        }
    }
    return 0;
}

}  // namespace lumarin
