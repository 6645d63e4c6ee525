/*
 * Reads through a frame's samples first and writes only if one of them is out of bound, so a frame
 * that needs no change costs one pass and no copy. The frame's format picks the sample type and
 * the planar or interleaved form once, and one template does the work for all four float formats.
 */
#include "rendition/sound/finite_samples.h"

#include <algorithm>
#include <cmath>
#include <span>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace lumarin {

namespace {

template <typename sample>
bool in_bound(sample value) {
    // False for NaN, which every comparison fails.
    return std::abs(value) <= static_cast<sample>(sample_bound);
}

template <typename sample>
sample bounded(sample value) {
    // Has to come before the clamp, which would let NaN through and turn infinity into a
    // full-level sample. So 3.5 becomes 2, but infinity becomes 0.
    if (!std::isfinite(value)) return 0;
    const auto bound = static_cast<sample>(sample_bound);
    return std::clamp(value, -bound, bound);
}

// The frame's samples as runs of one type: a run per channel where the format is
// planar, one run of all channels where it is interleaved.
template <typename sample>
std::span<sample> run_of(AVFrame* frame, int plane, bool planar) {
    const int channels = frame->ch_layout.nb_channels;
    // nb_samples counts per channel: 1024 samples of stereo make two planar runs of 1024 or one
    // interleaved run of 2048.
    return {reinterpret_cast<sample*>(frame->extended_data[plane]),
            static_cast<size_t>(frame->nb_samples) * (planar ? 1 : channels)};
}

template <typename sample>
int bound_runs(AVFrame* frame, bool planar) {
    const int runs = planar ? frame->ch_layout.nb_channels : 1;
    const auto all_in_bound = [&] {
        for (int plane = 0; plane < runs; ++plane)
            if (!std::ranges::all_of(run_of<sample>(frame, plane, planar), in_bound<sample>))
                return false;
        return true;
    };
    if (all_in_bound()) return 0;
    const int error = av_frame_make_writable(frame);
    if (error < 0) return error;
    // The runs are taken again from the frame, as making it writable may have moved its samples to
    // new buffers.
    for (int plane = 0; plane < runs; ++plane)
        std::ranges::transform(run_of<sample>(frame, plane, planar),
                               run_of<sample>(frame, plane, planar).begin(), bounded<sample>);
    return 0;
}

}  // namespace

int bound_samples(AVFrame* frame) {
    switch (frame->format) {
        case AV_SAMPLE_FMT_FLT: return bound_runs<float>(frame, false);
        case AV_SAMPLE_FMT_FLTP: return bound_runs<float>(frame, true);
        case AV_SAMPLE_FMT_DBL: return bound_runs<double>(frame, false);
        case AV_SAMPLE_FMT_DBLP: return bound_runs<double>(frame, true);
        default: return 0;
    }
}

}  // namespace lumarin
