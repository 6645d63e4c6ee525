#pragma once

#include "rendition/rendition.h"

namespace lumarin {

// The filter chain between the audio source and sink. The sound is made stereo
// before loudnorm measures it, so that inputs with more channels reach the target
// too; the final aformat pins the output to what the AAC encoder takes.
inline constexpr const char* loudness_chain =
    "aformat=channel_layouts=stereo,"
    "loudnorm=I=-14:LRA=11:TP=-1.5,"
    "aformat=sample_fmts=fltp:sample_rates=44100:channel_layouts=stereo";

// Makes the loudness filter graph, with its source "in" fed in the audio decoder's
// format and its sink "out", and the empty audio FIFO.
bool build_loudness_graph(rendition& r);

// The audio branch of the run loop, for the packet in `r.input_packet`: decodes it,
// places the sound on the input's clock (filling holes with silence, dropping
// overlaps), filters it, and encodes every whole encoder frame that has gathered in
// the FIFO once the first picture is known, without the sound ahead of it. A change
// of the sound's format makes a new graph. A packet the decoder refuses is skipped.
// False, with the reason in `r.failure`, ends the rendition.
bool process_audio_packet(rendition& r);

// At the end of the input: the decoder's remaining sound and the end of the stream
// through the filter graph, then everything in the FIFO into the encoder (the last
// frame may be short), then the encoder flushed. True when the trailer may be
// written.
bool drain_audio(rendition& r);

}  // namespace lumarin
