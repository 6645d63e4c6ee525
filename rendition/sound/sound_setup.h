#pragma once

#include <string>

#include "rendition/sound/sound_path.h"

namespace lumarin {

// Opens the audio decoder of `stream` (none without sound), the AAC encoder (stereo,
// 44100 Hz, 128 kb/s) and the empty FIFO that cuts the sound into the encoder's
// frames. The loudness graph is made for the first decoded sound, in its format.
// False, with the reason in `failure`, when any of it fails.
bool set_up_sound_path(sound_path& a, AVStream* stream, const AVCodec* decoder,
                       std::string& failure);

}  // namespace lumarin
