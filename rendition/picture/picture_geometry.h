#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/rational.h>
}

namespace lumarin {

// How a picture must be turned to be seen upright, read from its stream's display
// matrix the way the ffmpeg tool reads it: a quarter turn (with the mirror the
// matrix may carry), a half turn, or flips alone.
struct picture_turn {
    const char* transpose = nullptr;  // transpose filter direction, or none
    bool hflip = false;
    bool vflip = false;
    // Whether the displayed picture is the stored one on its side.
    bool quarter() const { return transpose != nullptr; }
    bool none() const { return !transpose && !hflip && !vflip; }
};

// `matrix` is the 3x3 display matrix of AV_PKT_DATA_DISPLAYMATRIX, or null for a
// stream without one. Angles that are not a multiple of 90 degrees are left alone:
// turning them would need a border the rung's frame has no room for.
picture_turn turn_from_display_matrix(const int32_t* matrix);

// The turn that the display matrix of a stream's parameters asks for.
picture_turn stream_turn(const AVCodecParameters* parameters);

struct picture_size {
    int width = 0;
    int height = 0;
    friend bool operator==(const picture_size&, const picture_size&) = default;
};

// The size the picture is seen at: stored size stretched by its sample aspect ratio
// (none, or a nonsensical one, counts as square pixels), then on its side when the
// turn is a quarter turn.
picture_size displayed_size(int stored_width, int stored_height, AVRational sample_aspect,
                            const picture_turn& turn);

// Where a displayed picture lands in a frame: scaled to `size`, placed at x, y.
struct picture_fit {
    picture_size size;
    int x = 0;
    int y = 0;
    // Whether the picture fills the frame, so that no bars are needed.
    bool fills(picture_size frame) const { return size == frame; }
};

// The largest picture of the displayed aspect that fits the frame, centred, with
// even sizes and offsets so that the 4:2:0 chroma of bars and picture does not
// share samples. A picture whose aspect is within 1 % of the frame's fills it.
picture_fit fit_into_frame(picture_size displayed, picture_size frame);

}  // namespace lumarin
