#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rendition/holders.h"
#include "rendition/picture/picture_clock.h"
#include "rendition/shared_parts.h"
#include "rendition/sound/audio_clock.h"
#include "rendition/sound/loudness_graph.h"

namespace lumarin {

// How far behind the pictures the sound of an input's audio stream may still come:
// demuxers give the streams of a file close to, not exactly in, step. Until the
// first sound comes, the sound runs on this far behind the pictures in silence, so
// that the muxer never holds more than this (and loudnorm's look-ahead) of pictures
// waiting for sound. Where the sound stops (a hole), the silence waits longer, as
// far as the last sound before the hole may be stored late (`late_sound_us`).
inline constexpr int sound_wait_seconds = 5;

// Everything the way of the sound from the input's audio stream (or none) to the
// AAC encoder holds, in the order it is acquired.
//
// Where the sound stands is counted in one unit, the encoder's samples, on the
// encoder's line of samples that starts with the first picture: the line itself,
// where the waiting sound starts, where the pictures are and how far silence may
// go. Only the audio clock, which places the decoded sound on the input's timeline,
// counts in that timeline's microseconds, and one conversion each way joins the two.
struct sound_path {
    AVStream* input_stream = nullptr;  // owned by the rendition's input; null without sound
    codec_context_holder decoder;      // none without sound
    codec_context_holder encoder;
    audio_fifo_holder fifo;
    loudness_graph graph;
    // Where the decoded sound goes on the input's clock, holes and overlaps mended.
    audio_clock timing;
    // Timestamp of the next encoder frame; set where the first picture is, by the
    // first silence or the first sound that is encoded.
    std::optional<int64_t> next_pts;
    // Where the first sample in the FIFO lies on the line, while the sound has not
    // yet joined it: set by the first decoded sound, so that the sound keeps its
    // place against the picture.
    std::optional<int64_t> head;
    // The FIFO's sound follows on from `next_pts`.
    bool joined = false;
    // Where the pictures ended when the last audio packet was read: a hole in the
    // sound shows as pictures running on without one.
    int64_t pictures_at_packet = 0;
};

// The audio branch of the run loop, for the packet in `s.packet`: decodes it,
// places the sound on the input's clock (filling holes with silence, dropping
// overlaps), filters it, and encodes every whole encoder frame that has gathered in
// the FIFO once the first picture is known: the sound ahead of it dropped, a hole
// between it and the first sound filled with silence. A change of the sound's
// format makes a new graph. A packet the decoder refuses is skipped. False, with
// the reason in `s.failure`, ends the rendition.
bool process_audio_packet(sound_path& a, const picture_clock& pictures, shared_parts& s);

// After each video packet: while no sound has come, silence keeps up with the
// pictures, right up to them for an input without sound; and where the sound stops
// for longer than the file may store its sound late, silence runs on through the
// loudness filter as far behind the pictures, until the sound resumes.
bool keep_silence_with_pictures(sound_path& a, const picture_clock& pictures, shared_parts& s);

// At the end of the input: the decoder's remaining sound and the end of the stream
// through the filter graph, everything it gives gathered in the FIFO.
bool drain_audio_input(sound_path& a, const picture_clock& pictures, shared_parts& s);

// Where the sound ends, in the pictures' ticks rounded down, so that the padding of
// the input's last sound frame holds no picture; nothing when none of it lies
// within the pictures' time. After drain_audio_input.
std::optional<int64_t> sound_end_ticks(const sound_path& a, const picture_clock& pictures);

// Silence from where the sound ends to where the pictures end, everything in the
// FIFO into the encoder (the last frame may be short), then the encoder flushed.
// True when the trailer may be written.
bool finish_audio(sound_path& a, const picture_clock& pictures, shared_parts& s);

}  // namespace lumarin
