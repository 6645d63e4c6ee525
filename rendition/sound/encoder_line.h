#pragma once

#include <cstdint>
#include <string>

#include "rendition/picture/picture_clock.h"
#include "rendition/shared_parts.h"
#include "rendition/sound/sound_path.h"

namespace lumarin {

// The encoder's line of samples: the FIFO that cuts the filtered sound into the AAC
// encoder's frames, the running count that stamps them, and the sound that waits in
// the FIFO until it joins the line where the first picture is. The line's samples
// are the sound path's one unit; these give the pictures' ticks and the input's
// timeline in it.

// A tick of the pictures' clock on the line.
int64_t samples_at(const sound_path& a, const picture_clock& pictures, int64_t tick);

// A stretch of seconds on the line.
int64_t seconds_of_samples(const sound_path& a, int seconds);

// The one conversion each way between the line and the input's timeline.
int64_t timeline_us(const sound_path& a, int64_t samples);
int64_t line_samples(const sound_path& a, int64_t timeline_us);

// Where the line stands: the first picture, until anything has been encoded.
int64_t sound_line(const sound_path& a, const picture_clock& pictures);

// Filtered sound into the FIFO. False, with the reason in `failure`, when it does
// not all go in.
bool write_to_fifo(sound_path& a, const AVFrame* frame, std::string& failure);

// The same at the end of the input, where sound the FIFO cannot make room for is
// lost rather than ending the rendition.
void keep_in_fifo(sound_path& a, const AVFrame* frame);

// Silence after what the FIFO holds, encoded in whole frames as it gathers.
bool fill_silence(sound_path& a, int64_t samples, shared_parts& s);

// Until the first picture is known, the FIFO's sound waits; then it joins the
// line (sound_join.h). False only when that fails.
bool join_waiting_sound(sound_path& a, const picture_clock& pictures, shared_parts& s);

// Every whole encoder frame the FIFO holds into the encoder, once its sound has
// joined the line.
bool encode_whole_frames(sound_path& a, const picture_clock& pictures, shared_parts& s);

// Everything left in the FIFO into the encoder (the last frame may be short), then
// the encoder flushed.
bool encode_rest_and_flush(sound_path& a, shared_parts& s);

}  // namespace lumarin
