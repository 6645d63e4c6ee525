#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

namespace lumarin {

// The index of the best decodable video stream that is moving pictures, with its
// decoder in `decoder`, or a negative error. A stream marked as an attached picture
// (the cover art of a song or an album) holds one still image and is never it.
int find_video_stream(AVFormatContext* input, const AVCodec** decoder);

}  // namespace lumarin
