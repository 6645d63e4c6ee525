#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "rendition/holders.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace lumarin {

// An empty frame of `samples` samples in the given format; with no samples, one
// that only describes the format. False, with the reason in `failure`.
bool make_audio_frame(int format, int sample_rate, const AVChannelLayout& layout, int samples,
                      frame_holder& frame, std::string& failure);

// Silence of `samples` samples in the given format, handed to `take` a second at
// a time, so that a long one needs no more memory.
template <typename piece_taker>
bool in_silent_pieces(int format, int sample_rate, const AVChannelLayout& layout,
                      int64_t samples, std::string& failure, piece_taker take) {
    while (samples > 0) {
        const int length = static_cast<int>(std::min<int64_t>(samples, sample_rate));
        frame_holder silence;
        if (!make_audio_frame(format, sample_rate, layout, length, silence, failure)) return false;
        av_samples_set_silence(silence->extended_data, 0, length, layout.nb_channels,
                               static_cast<AVSampleFormat>(format));
        if (!take(silence.get())) return false;
        samples -= length;
    }
    return true;
}

}  // namespace lumarin
