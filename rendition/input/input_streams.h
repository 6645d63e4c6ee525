#pragma once

#include <string>

#include "rendition/holders.h"

namespace lumarin {

// How far the stream info is read for a sound the usual window did not describe:
// an MPEG-TS recording whose audio starts in a silent stretch or a feed whose audio
// PID starts late. Both bounds hold, so that a file which never describes its sound
// costs at most this much reading (and, per rendition, this much buffered input).
inline constexpr int64_t late_sound_analyze_us = 30'000'000;
inline constexpr int64_t late_sound_probe_bytes = 50'000'000;

// Opens `input` into `context` and reads its streams' parameters; where an audio
// stream is declared but not described within the library's usual window, the
// input is opened again and read further. Gives the first error: with `context`
// empty the input could not be opened, with it set the stream info failed.
int open_input_streams(const std::string& input, format_context_holder& context);

// The index of the best audio stream there is a decoder for, with its decoder in
// `decoder`; one declared but not yet described still counts, since the decoder
// learns its parameters from its first packets. AVERROR_STREAM_NOT_FOUND when the
// input has no sound, AVERROR_DECODER_NOT_FOUND when it has sound that cannot be
// decoded.
int find_audio_stream(AVFormatContext* input, const AVCodec** decoder);

// Names the input's first audio stream and its codec, for saying that it cannot
// be decoded.
std::string describe_sound(const AVFormatContext* input);

}  // namespace lumarin
