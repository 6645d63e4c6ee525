#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

extern "C" {
#include <libavutil/rational.h>
}

namespace lumarin {

// One timeline for the whole input, onto which every packet of the video and the
// audio stream is placed before a decoder sees it. Time on it must be earned by the
// input: what a call does and writes grows with its packets, never with the size of
// a jump in their timestamps, since the sound path fills every hole with silence and
// the picture path holds a picture over it.
//
// MPEG-TS counts its clock in 33 bits, which run out after about 26.5 hours; a
// stream whose timestamps fall back by more than half that range has wrapped and is
// followed on past the wrap.
//
// A packet is in step when its decoding time lies within `backward_jump` behind and
// `out_of_step` ahead of where its own stream was due, or of where the other stream
// was due (a stream resuming after a hole of its own comes back to where the other
// one has got to). A packet out of step with both is one of three things, told
// apart by the packets read after it:
//  - a broken timestamp, when the next packet of its stream, or of the other one,
//    carries on from where it was due rather than from the jump, or when nothing
//    follows it at all: the packet alone goes where it was due, and nothing else
//    moves;
//  - time the input really took (a still screen, a timelapse, a slideshow, two
//    recordings minutes apart), when the input follows the jump, it is ahead by no
//    more than the format's kept gap, and the file can still afford it (below): it
//    keeps its time;
//  - a new piece (recordings joined, a wall clock stamped into a motion-triggered
//    recording, a clock set forward by a day or back, or a gap the file can no
//    longer afford): the stream moves so that the piece starts where the latest
//    presentation ended, and the other stream, once its packets jump alike, moves
//    with it.
// A stream's first packet is judged by the packets after it too: where its stream
// carries on from elsewhere (from before it, or from where the other stream is), it
// is a broken timestamp and goes just before its stream's next packet.
//
// A presentation time is judged against the pictures decoded around it. A decoder
// shows a picture after at most `reorder_depth` pictures decoded after it, and
// never before as many decoded ahead of it; so a
// presentation time beyond more of the later pictures than that, while the
// pictures before it are not, or before more of the earlier ones, while the later
// ones are not, is broken, as is one far beyond everything around it where nothing
// follows it. The picture is shown where the presentation times around it leave a
// hole, so that it lands on a tick of its own and nothing after it moves. A real
// still stretch across reordered pictures (the picture after a three-minute still,
// decoded before the two shown before it) has the pictures after it follow it, and
// keeps its time if the file can afford it; if not, the picture is shown right after
// those before it, and the gap is closed with it.
//
// Formats that allow timestamp discontinuities (the demuxer flags them with
// AVFMT_TS_DISCONT, as MPEG-TS does) restart their clock wherever recordings were
// joined or a broadcast switched, so a gap longer than `forward_jump` there is a
// new piece; elsewhere only one longer than `kept_gap` is.
inline constexpr int64_t backward_jump_us = 1'000'000;
inline constexpr int64_t out_of_step_us = 1'000'000;
inline constexpr int64_t forward_jump_us = 10'000'000;
// The longest time without packets the input may keep, and the one bound for it:
// the sound mends a step of up to this much with silence and the muxer waits as
// long for the stream that lags, so that a gap the timeline keeps is kept by both
// streams and one it closes is closed for both. Long enough for a slide, a still
// screen or a timelapse's pause that a viewer means to see for what it lasted.
//
// What a kept gap costs (held pictures, silence through the loudness filter) grows
// with its length, so a whole file keeps no more time without packets than one
// such gap beyond what its packets cover: a rendition lasts at most twice its
// packets' time and one kept gap. A gap that no longer fits is closed whole, as a
// new piece.
inline constexpr int64_t kept_gap_us = 300'000'000;
// Packets read ahead to judge one, of either stream at most.
inline constexpr size_t look_ahead_packets = 64;
// How many pictures decoded after one a decoder may show before it: H.264 and HEVC
// allow no more.
inline constexpr size_t reorder_depth = 16;

// What the timeline knows of one stream, in microseconds on the timeline.
struct timeline_stream {
    AVRational time_base{1, 1'000'000};  // the stream's, which its packets count in
    int wrap_bits = 64;                  // bits its timestamps are counted in
    int64_t wrap_ticks = 0;              // whole wraps followed so far, in the stream's ticks
    int64_t last_raw = INT64_MIN;        // the last timestamp read, in ticks, wraps followed
    int64_t next_dts = INT64_MIN;        // where the next packet's decoding time should fall
    int64_t end = INT64_MIN;             // where the latest presentation seen ends
    int64_t shift_us = 0;                // moves the stream's packets into place
    // Presentation times of the stream's latest packets, at most `reorder_depth` + 1
    // of them, the latest last: in microseconds on the stream's own clock (wraps
    // followed, not moved), as if the stream's shift had moved every one of them.
    std::deque<int64_t> recent_pts;
};

struct input_timeline {
    bool discontinuities = false;  // the input's format allows them
    timeline_stream video;
    timeline_stream audio;
    int64_t start = INT64_MIN;  // where the earliest presentation placed begins
    int64_t kept_us = 0;        // time kept without packets, all gaps together
};

// A packet's timestamps, in its stream's ticks; AV_NOPTS_VALUE where it has none.
struct packet_times {
    int64_t pts;
    int64_t dts;
    int64_t duration;
};

// A packet read after the one being placed, as the demuxer gave it.
struct later_packet {
    bool video;
    int64_t pts;
    int64_t dts;
};

// The packets of the two streams read after the one being placed, in reading order:
// the one at `index`, or nothing past the end of the input.
using packets_ahead = std::function<std::optional<later_packet>(size_t index)>;

// Rewrites `times`, of a packet of `stream` (the timeline's video or audio), onto
// the timeline, asking `ahead` for later packets where a jump or a presentation time
// needs them. Packets without any timestamp pass as they are. True where the
// packet's presentation time was broken and is now where its neighbours leave it
// room: whatever the demuxer judged by the broken one (a picture outside the edit
// list it shows) no longer holds.
bool place_on_timeline(input_timeline& timeline, timeline_stream& stream, packet_times& times,
                       const packets_ahead& ahead);

}  // namespace lumarin
