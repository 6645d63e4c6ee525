#pragma once

#include <string>

#include "rendition/rendition.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace lumarin {

// Makes sure `r.scaler` turns pictures of this size and pixel format into the
// encoder's, replacing it when it was made for others. False, with the reason in
// `failure`, when no such scaler can be made.
bool fit_scaler(rendition& r, int width, int height, AVPixelFormat format, std::string& failure);

// The video branch of the run loop, for the packet in `r.input_packet`: decodes
// it, scales and stamps every picture and encodes it. A packet the decoder refuses
// is dropped. False, with the reason in `r.failure`, ends the rendition.
bool process_video_packet(rendition& r);

// At the end of the input: the decoder's remaining pictures, then the encoder's
// remaining packets. The rendition goes on whatever fails here.
void drain_video(rendition& r);

}  // namespace lumarin
