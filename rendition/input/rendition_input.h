#pragma once

#include <deque>
#include <string>

#include "rendition/holders.h"
#include "rendition/input/input_timeline.h"

namespace lumarin {

// The rendition's input: the demuxer, the two streams it reads, and the one
// timeline their packets are placed on.
struct rendition_input {
    format_context_holder context;
    AVStream* video = nullptr;  // owned by `context`
    AVStream* audio = nullptr;  // owned by `context`; null for an input without sound
    input_timeline timeline;
    // Packets of the two streams read to judge a packet's timestamps, not given out
    // yet, and what the demuxer said after the last of them (0 while it has said
    // nothing else).
    std::deque<packet_holder> ahead;
    int read_error = 0;
};

// The decoders of the streams chosen; no audio decoder without sound.
struct input_decoders {
    const AVCodec* video = nullptr;
    const AVCodec* audio = nullptr;
};

// Opens `path`, chooses its video stream and its sound, if any, and starts the
// timeline on their clocks. An input without sound is fine (the rendition gets a
// silent track); sound that cannot be decoded fails. False, with the reason in
// `failure`, when it fails.
bool open_rendition_input(rendition_input& input, const std::string& path,
                          input_decoders& decoders, std::string& failure);

// The chosen stream a packet is of, video or audio; null for any other stream.
const AVStream* stream_of(const rendition_input& input, const AVPacket* packet);

// How far the video stream's first pictures are reordered, as their packets show:
// the most pictures decoded before one and shown after it, among the first
// `reorder_probe_pictures` (read ahead, and given out in turn as ever), at most
// `reorder_depth`. A stream may say less than it does, and a decoder that believes
// it drops the pictures it finds too late for the order it was promised.
inline constexpr size_t reorder_probe_pictures = 64;
int reordering_ahead(rendition_input& input);

// Reads the next packet into `packet` as av_read_frame does, a packet of either
// chosen stream placed on the timeline, before any decoder sees it, so that both
// paths work on one clock; other packets pass as they are.
int read_placed_packet(rendition_input& input, AVPacket* packet);

}  // namespace lumarin
