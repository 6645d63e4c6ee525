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

// How often the last picture is shown again while the sound outlasts the pictures.
inline constexpr int held_picture_seconds = 1;

// At the end of the input: the decoder's remaining pictures, and those the video
// graph still holds, through to the encoder.
bool drain_video_input(rendition& r);

// Shows the last picture sent again, from where the pictures end until `until` (a
// tick of the encoder's), so that the pictures last as long as the sound.
bool hold_last_picture(rendition& r, int64_t until);

// The encoder's remaining packets to the muxer.
bool finish_video(rendition& r);

}  // namespace lumarin
