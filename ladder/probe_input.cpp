#include "ladder/probe_input.h"

#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ladder/path_error.h"
#include "rendition/holders.h"
#include "rendition/input/input_streams.h"
#include "rendition/picture/picture_geometry.h"
#include "rendition/step_failure.h"
#include "rendition/input/video_stream.h"

namespace lumarin {
namespace {

[[noreturn]] void refuse(const std::string& input, const std::string& why) {
    throw std::invalid_argument("cannot make renditions of '" + input + "': " + why);
}

format_context_holder open_input(const std::string& input) {
    format_context_holder context;
    // A failed stream-info pass still leaves the streams the header declared.
    const int opened = open_input_streams(input, context);
    if (!context) {
        if (int error = errno_of(opened)) throw path_error(error, input);
        refuse(input, error_text(opened));
    }
    return context;
}

}  // namespace

int errno_of(int av_error) {
    // AVERROR(e) is -e for an errno value; FFmpeg's own codes are large tags.
    if (av_error < 0 && av_error > -4096) return -av_error;
    return 0;
}

video_size probe_input(const std::string& input) {
    format_context_holder context = open_input(input);
    const AVCodec* decoder = nullptr;
    const int video = find_video_stream(context.get(), &decoder);
    if (video < 0) refuse(input, "no decodable video stream (" + error_text(video) + ")");
    // No sound at all makes renditions with a silent track; sound that cannot be
    // decoded is not silence, and leaving it out would lose it unsaid.
    if (find_audio_stream(context.get(), &decoder) == AVERROR_DECODER_NOT_FOUND)
        refuse(input, describe_sound(context.get()) + " cannot be decoded");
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
