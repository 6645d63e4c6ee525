#include "rendition/input/rendition_input.h"

#include "rendition/input/input_streams.h"
#include "rendition/input/video_stream.h"
#include "rendition/step_failure.h"

namespace lumarin {

namespace {

bool open_input(rendition_input& input, const std::string& path, std::string& failure) {
    const int error = open_input_streams(path, input.context);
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
    if (audio < 0 && audio != AVERROR_STREAM_NOT_FOUND)
        return step_failed(failure, "finding an audio stream", audio);
    input.video = input.context->streams[video];
    if (audio >= 0) input.audio = input.context->streams[audio];
    return true;
}

}  // namespace

bool open_rendition_input(rendition_input& input, const std::string& path,
                          input_decoders& decoders, std::string& failure) {
    return open_input(input, path, failure) && select_streams(input, decoders, failure);
}

const AVStream* stream_of(const rendition_input& input, const AVPacket* packet) {
    if (packet->stream_index == input.video->index) return input.video;
    if (input.audio && packet->stream_index == input.audio->index) return input.audio;
    return nullptr;
}

void place_packet_on_timeline(rendition_input& input, AVPacket* packet) {
    const AVStream* stream = stream_of(input, packet);
    if (!stream) return;
    const bool video = stream == input.video;
    input_timeline& timeline = input.timeline;
    packet_times times{packet->pts, packet->dts, packet->duration};
    place_on_timeline(timeline, video ? timeline.video : timeline.audio, times,
                      stream->time_base, stream->pts_wrap_bits);
    packet->pts = times.pts;
    packet->dts = times.dts;
}

}  // namespace lumarin
