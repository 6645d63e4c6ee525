/*
 * Builds one audio frame from a format, rate, layout and sample count, stopping at the first step
 * that fails.
 */
#include "rendition/sound/audio_frames.h"

#include "rendition/step_failure.h"

namespace lumarin {

bool make_audio_frame(int format, int sample_rate, const AVChannelLayout& layout, int samples,
                      frame_holder& frame, std::string& failure) {
    frame.reset(av_frame_alloc());
    if (!frame) return out_of_memory(failure, "allocating an audio frame");
    frame->nb_samples = samples;
    int error = av_channel_layout_copy(&frame->ch_layout, &layout);
    if (error < 0) return step_failed(failure, "setting an audio frame's channel layout", error);
    frame->format = format;
    frame->sample_rate = sample_rate;
    if (samples == 0) return true;
    // The sample count, layout and format set above decide how much is allocated here, so they
    // must come first; alignment 0 lets FFmpeg choose.
    error = av_frame_get_buffer(frame.get(), 0);
    if (error < 0) return step_failed(failure, "allocating an audio frame's samples", error);
    return true;
}

}  // namespace lumarin
