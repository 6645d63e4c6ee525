#pragma once

#include <cstdint>

namespace lumarin {

// How the sound waiting in the audio FIFO joins the encoder's line of samples,
// which starts with the first picture and may already have run on in silence
// while no sound had come. Sound ahead of the line is dropped, a hole between
// the line and the sound is silence, so the rendition's sound always starts with
// its first picture and keeps its place against it.
struct sound_join {
    int64_t drop = 0;     // samples to drop from the front of the FIFO
    int64_t silence = 0;  // samples of silence to put in front of what is left
    bool joined = false;  // false: all that is held lies ahead of the line, wait for more
};

// For the line at `line`, the FIFO's first sample at `head` and `held` samples
// in the FIFO, all counted in samples on one clock.
sound_join join_sound(int64_t line, int64_t head, int64_t held);

}  // namespace lumarin
