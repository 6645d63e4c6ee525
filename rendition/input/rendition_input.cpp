#include "rendition/input/rendition_input.h"

#include <algorithm>
#include <deque>

#include "rendition/input/input_streams.h"
#include "rendition/input/video_stream.h"
#include "rendition/step_failure.h"

namespace lumarin {

namespace {

bool open_input(rendition_input& input, const std::string& path, std::string& failure) {
    const int error = open_input_streams(path, input.context);
    // A null context counts as a failed open; an error with a context present, as a failure to
    // read the stream info.
    if (!input.context) return step_failed(failure, "opening the input", error);
    if (error < 0) return step_failed(failure, "reading the input's stream info", error);
    return true;
}

bool select_streams(rendition_input& input, input_decoders& decoders, std::string& failure) {
    // The audio choice does not depend on the video choice, so both are asked for
    // independently and judged together.
    const int video = find_video_stream(input.context.get(), &decoders.video);
    const int audio = find_audio_stream(input.context.get(), &decoders.audio);
    if (video < 0) return step_failed(failure, "finding a video stream", video);
    // Only a missing audio stream is let through, and `input.audio` then stays null.
    if (audio < 0 && audio != AVERROR_STREAM_NOT_FOUND)
        return step_failed(failure, "finding an audio stream", audio);
    input.video = input.context->streams[video];
    if (audio >= 0) input.audio = input.context->streams[audio];
    return true;
}

void start_clock(timeline_stream& clock, const AVStream* stream) {
    clock.time_base = stream->time_base;
    // How many bits the stream's stamps have before they wrap round, 33 in MPEG-TS.
    clock.wrap_bits = stream->pts_wrap_bits;
}

void start_timeline(rendition_input& input) {
    input_timeline& timeline = input.timeline;
    timeline.discontinuities = input.context->iformat->flags & AVFMT_TS_DISCONT;
    start_clock(timeline.video, input.video);
    if (input.audio) start_clock(timeline.audio, input.audio);
}

// Reads on until `input.ahead` holds the packet at `index`, passing over packets
// of other streams; false once the input has nothing more to give.
bool read_ahead_to(rendition_input& input, size_t index) {
    // With two packets queued and `index` 3, this reads until four are held.
    while (input.ahead.size() <= index) {
        if (input.read_error < 0) return false;
        packet_holder packet(av_packet_alloc());
        // Without memory to look further the jump is judged on what was read.
        if (!packet) return false;
        input.read_error = av_read_frame(input.context.get(), packet.get());
        // The error stays in `read_error`, so the demuxer is not asked again and the reader gets
        // it once the queue is empty.
        if (input.read_error < 0) return false;
        if (stream_of(input, packet.get())) input.ahead.push_back(std::move(packet));
    }
    return true;
}

// Reads on until `input.ahead` holds `pictures` packets of the video stream, or
// `most` packets in all, or the input ends.
void read_pictures_ahead(rendition_input& input, size_t pictures, size_t most) {
    const auto video_packets = [&input] {
        return static_cast<size_t>(std::ranges::count_if(input.ahead, [&](const packet_holder& p) {
            return p->stream_index == input.video->index;
        }));
    };
    while (video_packets() < pictures && input.ahead.size() < most &&
           read_ahead_to(input, input.ahead.size())) {
    }
}

void place_packet_on_timeline(rendition_input& input, AVPacket* packet) {
    const AVStream* stream = stream_of(input, packet);
    if (!stream) return;
    input_timeline& timeline = input.timeline;
    packet_times times{packet->pts, packet->dts, packet->duration};
    const packets_ahead ahead = [&input](size_t index) -> std::optional<later_packet> {
        if (!read_ahead_to(input, index)) return std::nullopt;
        const AVPacket* later = input.ahead[index].get();
        return later_packet{later->stream_index == input.video->index, later->pts, later->dts};
    };
    // An MP4 demuxer marks a picture whose broken presentation time lies beyond the
    // end of the edit list to be decoded and not shown; in its hole it is shown.
    if (place_on_timeline(timeline, stream == input.video ? timeline.video : timeline.audio,
                          times, ahead))
        packet->flags &= ~AV_PKT_FLAG_DISCARD;
    packet->pts = times.pts;
    packet->dts = times.dts;
    packet->duration = times.duration;
}

}  // namespace

bool open_rendition_input(rendition_input& input, const std::string& path,
                          input_decoders& decoders, std::string& failure) {
    if (!open_input(input, path, failure) || !select_streams(input, decoders, failure))
        return false;
    start_timeline(input);
    return true;
}

int reordering_ahead(rendition_input& input) {
    // Sound packets between them, for a file whose streams are stored far apart,
    // are read only so far.
    read_pictures_ahead(input, reorder_probe_pictures, 8 * reorder_probe_pictures);
    std::deque<int64_t> before;
    size_t deepest = 0;
    for (const packet_holder& packet : input.ahead) {
        if (packet->stream_index != input.video->index || packet->pts == AV_NOPTS_VALUE) continue;
        const auto later = static_cast<size_t>(
            std::ranges::count_if(before, [&](int64_t pts) { return pts > packet->pts; }));
        // Shown after more pictures decoded later than any decoder reorders by, the
        // stream jumped back, or the picture's time is broken: neither is reordering.
        if (later <= reorder_depth) deepest = std::max(deepest, later);
        before.push_back(packet->pts);
        if (before.size() > reorder_depth + 1) before.pop_front();
    }
    return static_cast<int>(deepest);
}

const AVStream* stream_of(const rendition_input& input, const AVPacket* packet) {
    if (packet->stream_index == input.video->index) return input.video;
    if (input.audio && packet->stream_index == input.audio->index) return input.audio;
    return nullptr;
}

int read_placed_packet(rendition_input& input, AVPacket* packet) {
    if (!input.ahead.empty()) {
        // The move overwrites `packet` without releasing what it held, so it must come in empty.
        av_packet_move_ref(packet, input.ahead.front().get());
        input.ahead.pop_front();
    } else if (input.read_error < 0) {
        return input.read_error;
    } else if (const int error = av_read_frame(input.context.get(), packet); error < 0) {
        return error;
    }
    place_packet_on_timeline(input, packet);
    return 0;
}

}  // namespace lumarin
