#pragma once

#include <string>

#include "rendition/machine_share.h"
#include "rendition/picture/picture_path.h"

namespace lumarin {

// Opens the video decoder of `stream` (of `input`) with as many threads as its share
// of the work on the call's cores earns, holding back at least `reordering`
// pictures (as far as the stream's packets show it reorders), the H.264 encoder at
// width x height and video_bit_rate with the colour the input gives, on threads
// sized for those cores too, the first scaler where the decoder already knows its
// pixel format, and the picture buffers of the run. False, with the reason in
// `failure`, when any of it fails.
bool set_up_picture_path(picture_path& p, AVFormatContext* input, AVStream* stream,
                         const AVCodec* decoder, int reordering, int width, int height,
                         int video_bit_rate, const machine_share& share, std::string& failure);

}  // namespace lumarin
