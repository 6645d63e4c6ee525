#pragma once

#include <cstdint>
#include <optional>

#include "rendition/rendition.h"

namespace lumarin {

// The filter chain between the audio source and sink. The sound is made stereo
// before loudnorm measures it, so that inputs with more channels reach the target
// too; the final aformat pins the output to what the AAC encoder takes.
inline constexpr const char* loudness_chain =
    "aformat=channel_layouts=stereo,"
    "loudnorm=I=-14:LRA=11:TP=-1.5,"
    "aformat=sample_fmts=fltp:sample_rates=44100:channel_layouts=stereo";

// How far behind the pictures the sound of an input's audio stream may still come:
// demuxers give the streams of a file close to, not exactly in, step. Until the
// first sound comes, and while it stops (a hole), the sound runs on this far behind
// the pictures in silence, so that the muxer never holds more than this (and
// loudnorm's look-ahead) of pictures waiting for sound.
inline constexpr int sound_wait_seconds = 5;

// Makes the empty audio FIFO. The loudness graph is made for the first decoded
// sound, in its format.
bool make_audio_fifo(rendition& r);

// The audio branch of the run loop, for the packet in `r.input_packet`: decodes it,
// places the sound on the input's clock (filling holes with silence, dropping
// overlaps), filters it, and encodes every whole encoder frame that has gathered in
// the FIFO once the first picture is known: the sound ahead of it dropped, a hole
// between it and the first sound filled with silence. A change of the sound's
// format makes a new graph. A packet the decoder refuses is skipped. False, with
// the reason in `r.failure`, ends the rendition.
bool process_audio_packet(rendition& r);

// After each video packet: while no sound has come, silence keeps up with the
// pictures, right up to them for an input without sound; and where the sound stops
// for longer than its first sound may wait, silence runs on through the loudness
// filter as far behind the pictures, until the sound resumes.
bool keep_silence_with_pictures(rendition& r);

// At the end of the input: the decoder's remaining sound and the end of the stream
// through the filter graph, everything it gives gathered in the FIFO.
bool drain_audio_input(rendition& r);

// Where the sound ends, in the video encoder's ticks rounded down, so that the
// padding of the input's last sound frame holds no picture; nothing when none of
// it lies within the pictures' time. After drain_audio_input.
std::optional<int64_t> sound_end_ticks(const rendition& r);

// Silence from where the sound ends to where the pictures end, everything in the
// FIFO into the encoder (the last frame may be short), then the encoder flushed.
// True when the trailer may be written.
bool finish_audio(rendition& r);

}  // namespace lumarin
