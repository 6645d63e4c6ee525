#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "rendition/audio_clock.h"
#include "rendition/holders.h"
#include "rendition/input_timeline.h"
#include "rendition/output_watch.h"
#include "rendition/picture_colour.h"
#include "rendition/video_filter_graph.h"
#include "rendition/video_timestamps.h"

namespace lumarin {

// Everything one rendition acquires, in the order it is acquired. Members are
// destroyed in reverse order of declaration, so keeping this order is what makes
// every exit release in reverse order of acquisition.
struct rendition {
    // Why the rendition ended early; set by the step that failed.
    std::string failure;

    format_context_holder input;
    int video_index = -1;
    int audio_index = -1;             // -1, and no audio decoder, for an input without sound
    AVStream* input_video = nullptr;  // owned by `input`
    AVStream* input_audio = nullptr;  // owned by `input`; null without sound
    // Every video and audio packet is placed on it as it is read.
    input_timeline timeline;

    codec_context_holder video_decoder;
    codec_context_holder audio_decoder;
    codec_context_holder video_encoder;
    // The colour the video encoder tags its pictures with, and the way there.
    picture_colour colour;
    codec_context_holder audio_encoder;

    // Outlives `output`, whose callbacks point at it until the context is freed.
    output_watch output_files;
    format_context_holder output;
    AVStream* output_video = nullptr;  // owned by `output`, index 0
    AVStream* output_audio = nullptr;  // owned by `output`, index 1

    // Replaced whenever a picture arrives in a size or format the current one was
    // not made for.
    scaler_holder scaler;
    // For pictures that need more than scaling.
    video_filter video_graph;

    filter_graph_holder filter_graph;
    AVFilterContext* audio_source = nullptr;  // "in", owned by `filter_graph`
    AVFilterContext* audio_sink = nullptr;    // "out", owned by `filter_graph`
    // Made for the first decoded sound. The sound it was made for (format, rate,
    // layout; no samples), and the samples fed to it so far; a change of format
    // makes a new graph.
    frame_holder audio_graph_format;
    int64_t audio_graph_samples = 0;
    audio_fifo_holder audio_fifo;

    packet_holder input_packet;
    packet_holder output_packet;   // shared by both encoders
    frame_holder decoded_frame;    // shared by both decoders
    frame_holder scaled_frame;     // one picture buffer for the whole run

    // Tick of the last picture sent to the H.264 encoder.
    std::optional<int64_t> previous_video_pts;
    video_ticks_in_flight video_ticks;
    // The last picture sent, where it came out of the video graph; the plain
    // scaler's is in `scaled_frame`. Shown again while the sound outlasts it.
    frame_holder last_filtered_picture;
    // Pictures the decoder was given, and those it was spared since the rule would
    // drop them, whose drops are counted where the decoder would have shown them.
    pictures_read video_read;
    std::deque<picture_time> undecoded_pictures;
    // Timestamp of the next audio encoder frame, in samples; set where the first
    // picture is, by the first silence or the first sound that is encoded.
    std::optional<int64_t> next_audio_pts;
    // Where the first sample in the FIFO lies on the same clock, while the sound has
    // not yet joined the encoder's line: set by the first decoded sound, so that the
    // sound keeps its place against the picture.
    std::optional<int64_t> sound_head;
    // The FIFO's sound follows on from `next_audio_pts`.
    bool sound_joined = false;
    // Where the decoded sound goes on the input's clock, holes and overlaps mended.
    audio_clock audio_timing;
    // Where the pictures ended when the last audio packet was read, in the video
    // encoder's ticks: a hole in the sound shows as pictures running on without one.
    int64_t pictures_at_sound_packet = 0;
};

}  // namespace lumarin
