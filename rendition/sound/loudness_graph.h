#pragma once

#include <cstdint>
#include <string>

#include "rendition/holders.h"

namespace lumarin {

// The filter chain between the audio source and sink. The sound is made stereo
// before loudnorm measures it, so that inputs with more channels reach the target
// too; the final aformat pins the output to what the AAC encoder takes.
inline constexpr const char* loudness_chain =
    "aformat=channel_layouts=stereo,"
    "loudnorm=I=-14:LRA=11:TP=-1.5,"
    "aformat=sample_fmts=fltp:sample_rates=44100:channel_layouts=stereo";

// The loudness filter graph, made for the first decoded sound in its format; a
// change of format makes a new one.
struct loudness_graph {
    filter_graph_holder graph;
    AVFilterContext* source = nullptr;  // "in", owned by `graph`
    AVFilterContext* sink = nullptr;    // "out", owned by `graph`
    // The sound it was made for (format, rate, layout; no samples).
    frame_holder format;
    // The samples fed to it so far, which stamp what is fed next.
    int64_t fed = 0;
};

// Makes a new graph for sound like `format`, in place of any graph before it.
// False, with the reason in `failure`.
bool build_loudness_graph(loudness_graph& graph, const AVFrame* format, std::string& failure);

// Whether the decoded sound is in the format the graph was made for.
bool fits_loudness_graph(const loudness_graph& graph, const AVFrame* decoded);

// Tells the graph its input has ended, so that it lets out what it holds.
bool end_loudness_input(loudness_graph& graph, std::string& failure);

}  // namespace lumarin
