#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "rendition/holders.h"
#include "rendition/picture/picture_colour.h"
#include "rendition/picture/video_filter_graph.h"
#include "rendition/picture/picture_clock.h"
#include "rendition/shared_parts.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace lumarin {

// Everything the way of the pictures from the input's video stream to the H.264
// encoder holds, in the order it is acquired.
struct picture_path {
    AVStream* input_stream = nullptr;  // owned by the rendition's input
    codec_context_holder decoder;
    codec_context_holder encoder;
    // The colour the encoder tags its pictures with, and the way there.
    picture_colour colour;
    // Replaced whenever a picture arrives in a size or format the current one was
    // not made for.
    scaler_holder scaler;
    frame_holder scaled;  // the plain scaler's one picture buffer for the whole run
    // The last picture sent, where it came out of the video graph; the plain
    // scaler's is in `scaled`. Shown again while the sound outlasts it.
    frame_holder last_filtered;
    // For pictures that need more than scaling.
    video_filter graph;
    picture_clock clock;
    // Pictures the decoder was given, and those it was spared since the rule would
    // drop them, whose drops are counted where the decoder would have shown them.
    pictures_read read;
    std::deque<picture_time> undecoded;
};

// Makes sure `p.scaler` turns pictures of this size and pixel format into the
// encoder's, replacing it when it was made for others. False, with the reason in
// `failure`, when no such scaler can be made.
bool fit_scaler(picture_path& p, int width, int height, AVPixelFormat format,
                std::string& failure);

// The video branch of the run loop, for the packet in `s.packet`: decodes it,
// scales and stamps every picture and encodes it. A packet the decoder refuses is
// dropped. False, with the reason in `s.failure`, ends the rendition.
bool process_video_packet(picture_path& p, shared_parts& s);

// How often the last picture is shown again while the sound outlasts the pictures.
inline constexpr int held_picture_seconds = 1;

// At the end of the input: the decoder's remaining pictures, and those the video
// graph still holds, through to the encoder.
bool drain_video_input(picture_path& p, shared_parts& s);

// Shows the last picture sent again, from where the pictures end until `until` (a
// tick of the clock), so that the pictures last as long as the sound.
bool hold_last_picture(picture_path& p, int64_t until, shared_parts& s);

// The encoder's remaining packets to the muxer.
bool finish_video(picture_path& p, shared_parts& s);

}  // namespace lumarin
