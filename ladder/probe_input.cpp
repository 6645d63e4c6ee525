#include "ladder/probe_input.h"

#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ladder/path_error.h"
#include "rendition/holders.h"
#include "rendition/picture_geometry.h"
#include "rendition/step_failure.h"
#include "rendition/video_stream.h"

namespace lumarin {
namespace {

[[noreturn]] void refuse(const std::string& input, const std::string& why) {
    throw std::invalid_argument("cannot make renditions of '" + input + "': " + why);
}

format_context_holder open_input(const std::string& input) {
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, input.c_str(), nullptr, nullptr);
    if (opened < 0) {
        if (int error = errno_of(opened)) throw path_error(error, input);
        refuse(input, error_text(opened));
    }
    return format_context_holder(raw);
}

int find_stream(AVFormatContext* context, AVMediaType type) {
    const AVCodec* decoder = nullptr;
    if (type == AVMEDIA_TYPE_VIDEO) return find_video_stream(context, &decoder);
    return av_find_best_stream(context, type, -1, -1, &decoder, 0);
}

}  // namespace

int errno_of(int av_error) {
    // AVERROR(e) is -e for an errno value; FFmpeg's own codes are large tags.
    if (av_error < 0 && av_error > -4096) return -av_error;
    return 0;
}

video_size probe_input(const std::string& input) {
    format_context_holder context = open_input(input);
    // A failed stream-info pass still leaves the streams the header declared.
    avformat_find_stream_info(context.get(), nullptr);
    const int video = find_stream(context.get(), AVMEDIA_TYPE_VIDEO);
    if (video < 0) refuse(input, "no decodable video stream (" + error_text(video) + ")");
    const int audio = find_stream(context.get(), AVMEDIA_TYPE_AUDIO);
    if (audio < 0) refuse(input, "no decodable audio stream (" + error_text(audio) + ")");
    // Planned as the viewer sees it: a phone's portrait clip is often stored on its
    // side with a display matrix that turns it upright.
    AVStream* stream = context->streams[video];
    const AVCodecParameters* parameters = stream->codecpar;
    const picture_size shown = displayed_size(
        parameters->width, parameters->height,
        av_guess_sample_aspect_ratio(context.get(), stream, nullptr), stream_turn(parameters));
    return {shown.width, shown.height};
}

}  // namespace lumarin
