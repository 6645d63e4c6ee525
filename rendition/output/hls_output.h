#pragma once

#include <string>

#include "rendition/holders.h"
#include "rendition/output/output_watch.h"

namespace lumarin {

// How long the muxer's segments are: it cuts at the first key picture from each
// multiple of this on.
inline constexpr int segment_seconds = 6;

// The rendition's "hls" output, in the order it is made.
struct hls_output {
    // Outlives `muxer`, whose callbacks point at it until the context is freed.
    output_watch files;
    format_context_holder muxer;
    AVStream* video = nullptr;  // owned by `muxer`, index 0
    AVStream* audio = nullptr;  // owned by `muxer`, index 1
    packet_holder packet;       // filled by both encoders in turn
};

// Creates the "hls" output of `playlist` with the two encoders' streams, video
// first, and the muxer's options, and writes its header. False, with the reason in
// `failure`, when any of it fails.
bool create_hls_output(hls_output& output, const std::string& playlist,
                       const std::string& key_info, const AVCodecContext* video_encoder,
                       const AVCodecContext* audio_encoder, std::string& failure);

}  // namespace lumarin
