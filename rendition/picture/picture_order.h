#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "rendition/holders.h"

namespace lumarin {

// Decoded pictures put back in the order they are shown before the clock sees them.
// A decoder reorders as far as its stream says it must; a stream that says less
// than it does (a camera's H.264 whose timing fields understate its reordering,
// MPEG-4 Part 2 with packed B-frames) comes out with a picture ahead of one still
// inside the decoder, and the clock, which keeps time moving forward, would drop
// every picture that came out after a later one. So a picture goes on only once no
// picture given to the decoder before it is shown earlier. A decoder that gives its
// pictures out in order has none waiting, and none is held back.
//
// A packet that never comes out as a picture (a damaged one) would hold back every
// later picture; none waits behind more than `most_waiting` pictures, and what the
// decoder was given before the picture that goes on then is given up.
inline constexpr size_t most_waiting = 16;
// Beyond the deepest reordering and a decoder's frame threads.
inline constexpr size_t most_in_decoder = 48;

struct picture_order {
    // Where the pictures given to the decoder and not out of it yet start, in the
    // stream's time base, in the order they were given.
    std::deque<int64_t> in_decoder;
    // Decoded pictures waiting for an earlier one, in the order they are shown.
    std::vector<frame_holder> waiting;
};

// A packet whose picture starts at `start` (AV_NOPTS_VALUE: unknown, nothing kept)
// went to the decoder.
void given_to_decoder(picture_order& order, int64_t start);

// A picture starting at `start` came out of the decoder: true when it can go on at
// once, no picture waiting or inside the decoder showing before it.
bool came_out_in_order(picture_order& order, int64_t start);

// Keeps the decoded picture, its reference moved out of `decoded`, until the
// pictures before it have come. False, with the reason in `failure`, without memory.
bool wait_for_earlier(picture_order& order, AVFrame* decoded, std::string& failure);

// The next picture to go on, moved into `decoded`: the earliest waiting one once
// nothing inside the decoder shows before it, or once too many wait; with
// `everything`, at the end of the stream, each in turn. False when none is ready.
bool next_in_order(picture_order& order, AVFrame* decoded, bool everything);

// Where the earliest picture read but not out of the order yet starts, in the
// stream's time base; INT64_MAX when there is none.
int64_t earliest_in_order(const picture_order& order);

// Forgets every picture, as when the decoder is flushed.
void clear_order(picture_order& order);

}  // namespace lumarin
