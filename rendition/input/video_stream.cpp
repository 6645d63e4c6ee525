#include "rendition/input/video_stream.h"

namespace lumarin {

namespace {

bool is_attached_picture(const AVStream* stream) {
    return stream->disposition & AV_DISPOSITION_ATTACHED_PIC;
}

}  // namespace

int find_video_stream(AVFormatContext* input, const AVCodec** decoder) {
    const int best = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, decoder, 0);
    if (best < 0 || !is_attached_picture(input->streams[best])) return best;
    // The library's choice was the cover art; any other decodable video stream,
    // first by index, is the video.
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (is_attached_picture(input->streams[i])) continue;
        const int found =
            av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, static_cast<int>(i), -1, decoder, 0);
        if (found >= 0) return found;
    }
    *decoder = nullptr;
    return AVERROR_STREAM_NOT_FOUND;
}

}  // namespace lumarin
