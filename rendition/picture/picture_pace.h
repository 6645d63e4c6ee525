#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace lumarin {

// The pace of a rendition's pictures, which every reader times alike whatever rate
// the input's pictures come at: a picture on every tick of the encoder's clock from
// the first picture on, the picture before shown again on each tick where the
// input's next one comes later. The stream then is what it declares, the encoder's
// own rate, which the ffmpeg tool takes as its time base and GStreamer plans its
// decoder's latency with, and the encoder's key interval (60 pictures) is 2 s at
// every input rate, so the muxer cuts every segment at its 6 s.
//
// A picture that stands still for longer than `still_after_ticks` is a still screen
// (a slide, a paused screen recording, a picture under sound that outlasts the
// video), which showing it again 30 times a second would make cost as much to
// encode as motion, minutes of it. From there it is shown again once a second, on
// the second grid from the first picture. A key picture costs what a picture of
// motion does, so a still one comes only where the muxer cuts a segment, every
// `cut_interval` ticks of the key grid; elsewhere on the grid a picture of a still is
// shown again as it is, unless the encoder's own count of pictures would make a key
// before the cut anyway (early in a still, after 2 s of every tick). Wherever a key
// picture comes the encoder is told to make one if its own count would not. A key
// picture where the muxer cuts comes with the pictures just before and after it a
// tick apart, as at the clock's rate: the muxer cuts the sound where the key picture
// is decoded, which the encoder's reordering puts `lead_in` pictures earlier, and it
// measures the last segment from its first picture's end. Readers do well with a
// picture a second in the middle of a stream (GStreamer plans its latency from the
// first pictures only, which come at the clock's rate), and no picture ever stands
// for 2 s unrepeated, which decoders would take for a hole in the video.
inline constexpr int64_t still_after_ticks = 60;
inline constexpr int64_t still_spacing_ticks = 30;

struct picture_pace {
    int64_t key_interval = 60;  // the encoder's, in pictures
    int64_t cut_interval = 180; // the muxer's segments, in ticks: a multiple of the key interval
    int64_t lead_in = 0;        // pictures the encoder reorders by
    std::optional<int64_t> first;  // the first picture's tick, where the key grid starts
    int64_t still_from = 0;     // the tick of the input's picture that is shown now
    std::deque<int64_t> recent;  // the ticks of the input's last few pictures, the latest last
    // Pictures given to the encoder since its last key picture.
    int64_t since_key = 0;
};

// The next tick after `after` where the picture that came from the input at
// `pace.still_from` is shown again. `after` lies on or after that tick.
int64_t next_shown_again(const picture_pace& pace, int64_t after);

// Whether `tick` lies on the key grid: every key interval from the first picture.
bool on_key_grid(const picture_pace& pace, int64_t tick);

// Whether a picture given to the encoder on `tick` (`from_input`: the input gave it,
// rather than it being one shown again) is a key picture, by the encoder's own count
// of pictures or by the grid.
bool key_picture(const picture_pace& pace, int64_t tick, bool from_input);

// Whether the encoder must be told to make that key picture: its own count of
// pictures would not make one there.
bool forced_key(const picture_pace& pace, int64_t tick, bool from_input);

// How far apart the input's last few pictures came, on average; 0 before two came.
int64_t input_spacing(const picture_pace& pace);

// A picture was given to the encoder on `tick`; `from_input` when the input gave
// it, not when it is one shown again.
void picture_given(picture_pace& pace, int64_t tick, bool from_input);

}  // namespace lumarin
