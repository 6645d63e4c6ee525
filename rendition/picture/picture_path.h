#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "rendition/holders.h"
#include "rendition/picture/picture_colour.h"
#include "rendition/picture/picture_clock.h"
#include "rendition/picture/picture_order.h"
#include "rendition/picture/video_filter_graph.h"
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
    // scaler's is in `scaled`. Shown again where the next comes later, and while
    // the sound outlasts it.
    frame_holder last_filtered;
    // For pictures that need more than scaling.
    video_filter graph;
    picture_clock clock;
    // The decoder's pictures, put back in the order they are shown.
    picture_order order;
    // Pictures the decoder was spared since the rule would drop them, whose drops
    // are counted where the decoder would have shown them.
    std::deque<picture_time> undecoded;
    // Packets of the stream read so far, and whether the decoder and the video graph
    // have given out everything they were given.
    int64_t packets_read = 0;
    bool drained = false;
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

// How far behind the sound given to its encoder the last picture is shown again
// while the sound runs on past the pictures. That sound lags the sound read by
// loudnorm's 3 s look-ahead, so a picture still to be read may lie 5 s behind the
// sound read, as far as the sound may lag the pictures before silence stands in.
inline constexpr int held_behind_sound_seconds = 2;

// At the end of the input, or once the stream's last packet is read where its
// container counts them: the decoder's remaining pictures, and those the video
// graph still holds, through to the encoder.
bool drain_video_input(picture_path& p, shared_parts& s);

// After each audio packet, the sound given to its encoder reaching `sound_end` (a
// tick of the clock): where the pictures end further behind it than they may, the
// last picture is shown again at its pace up to that far behind it, never up to a
// picture the decoder, the order or the video graph still holds. So sound that outlasts the pictures, or
// runs on while they come seconds apart, reaches the muxer with pictures of its own,
// segment by segment, as a hole in the sound is filled while it lasts.
bool keep_pictures_with_sound(picture_path& p, int64_t sound_end, shared_parts& s);

// At the end of the input: shows the last picture sent again, from where the
// pictures end until `until` (a tick of the clock), so that the pictures last as
// long as the last one does and as the sound.
bool hold_last_picture(picture_path& p, int64_t until, shared_parts& s);

// The encoder's remaining packets to the muxer.
bool finish_video(picture_path& p, shared_parts& s);

}  // namespace lumarin
