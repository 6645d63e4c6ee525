#pragma once

#include <string>

#include "rendition/output/hls_output.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

namespace lumarin {

// What the picture and the sound path share while the input is read, and nothing
// of either path: the packet just read, the frame both decoders receive into, the
// output both encoders write to, and the failure that ends the rendition. A path's
// functions take their own state and this, so their signatures say what they touch.
struct shared_parts {
    const AVPacket* packet;
    AVFrame* decoded;
    hls_output& output;
    std::string& failure;
};

}  // namespace lumarin
