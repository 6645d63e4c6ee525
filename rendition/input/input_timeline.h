#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

namespace lumarin {

// One timeline for the whole input, onto which every packet of the video and the
// audio stream is placed before a decoder sees it.
//
// MPEG-TS counts its clock in 33 bits, which run out after about 26.5 hours; a
// stream whose timestamps fall back by more than half that range has wrapped and is
// followed on past the wrap. Formats that allow timestamp discontinuities (the
// demuxer flags them with AVFMT_TS_DISCONT) restart their clock wherever recordings
// were joined or a broadcast switched: a packet that lies back by more than
// `backward_jump` or ahead by more than `forward_jump` from where both streams were
// due starts a new piece, and both streams of that piece are moved together so that
// it starts where the previous one ended. Smaller steps, and a stream resuming after
// a hole of its own, are left to the paths (the audio fills or drops them).
inline constexpr int64_t backward_jump_us = 1'000'000;
inline constexpr int64_t forward_jump_us = 10'000'000;

// What the timeline knows of one stream, in microseconds on the timeline.
struct timeline_stream {
    int64_t wrap_ticks = 0;          // whole wraps followed so far, in the stream's ticks
    int64_t last_raw = INT64_MIN;    // the last timestamp read, in ticks, wraps followed
    int64_t next_dts = INT64_MIN;    // where the next packet's decoding time should fall
    int64_t end = INT64_MIN;         // where the latest presentation seen ends
};

struct input_timeline {
    bool discontinuities = false;    // the input's format allows them
    int64_t offset_us = 0;           // moves every piece after the first into place
    timeline_stream video;
    timeline_stream audio;
};

// A packet's timestamps, in its stream's ticks; AV_NOPTS_VALUE where it has none.
struct packet_times {
    int64_t pts;
    int64_t dts;
    int64_t duration;
};

// Rewrites `times` (of a packet of `stream`, counted in `time_base` with
// `wrap_bits` bits) onto the timeline. Packets without any timestamp pass as they are.
void place_on_timeline(input_timeline& timeline, timeline_stream& stream, packet_times& times,
                       AVRational time_base, int wrap_bits);

}  // namespace lumarin
