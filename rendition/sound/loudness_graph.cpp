#include "rendition/sound/loudness_graph.h"

#include <memory>

#include "rendition/filter_endpoints.h"
#include "rendition/sound/audio_frames.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace lumarin {

namespace {

struct source_parameters_release {
    void operator()(AVBufferSrcParameters* parameters) const noexcept {
        av_channel_layout_uninit(&parameters->ch_layout);
        av_free(parameters);
    }
};
using source_parameters_holder = std::unique_ptr<AVBufferSrcParameters, source_parameters_release>;

// The downmix to stereo has to know which channel is which: channels that come
// without names are given the usual layout for their number, where there is one.
int source_layout(AVChannelLayout* layout, const AVChannelLayout& decoded) {
    if (decoded.order != AV_CHANNEL_ORDER_UNSPEC) return av_channel_layout_copy(layout, &decoded);
    av_channel_layout_default(layout, decoded.nb_channels);
    return 0;
}

// The source is told the layout itself rather than its name, which has no length
// limit and may not even be parsable back.
// `parameters` keeps what the source was told, for the rest of the graph to go by.
bool create_source(loudness_graph& g, const AVFrame* format, source_parameters_holder& parameters,
                   std::string& failure) {
    const AVFilter* abuffer = avfilter_get_by_name("abuffer");
    if (!abuffer)
        return step_failed(failure, "finding the abuffer filter", AVERROR_FILTER_NOT_FOUND);
    if (!av_get_sample_fmt_name(static_cast<AVSampleFormat>(format->format)))
        return step_failed(failure, "describing the decoded audio",
                           "the audio decoder reports no sample format");
    if (format->sample_rate <= 0)
        return step_failed(failure, "describing the decoded audio",
                           "the audio decoder reports no sample rate");
    g.source = avfilter_graph_alloc_filter(g.graph.get(), abuffer, "in");
    parameters.reset(av_buffersrc_parameters_alloc());
    if (!g.source || !parameters) return out_of_memory(failure, "allocating the audio source");
    parameters->format = format->format;
    parameters->sample_rate = format->sample_rate;
    // Fed frames are stamped by the samples fed, so the sound reaches the graph as
    // one even stream whatever its timestamps did.
    parameters->time_base = AVRational{1, format->sample_rate};
    int error = source_layout(&parameters->ch_layout, format->ch_layout);
    if (error >= 0) error = av_buffersrc_parameters_set(g.source, parameters.get());
    if (error >= 0) error = avfilter_init_str(g.source, nullptr);
    if (error < 0) return step_failed(failure, "creating the audio source", error);
    return true;
}

bool create_sink(loudness_graph& g, std::string& failure) {
    const AVFilter* abuffersink = avfilter_get_by_name("abuffersink");
    if (!abuffersink)
        return step_failed(failure, "finding the abuffersink filter", AVERROR_FILTER_NOT_FOUND);
    const int error = avfilter_graph_create_filter(&g.sink, abuffersink, "out", nullptr, nullptr,
                                                   g.graph.get());
    if (error < 0) return step_failed(failure, "creating the audio sink", error);
    return true;
}

// Channels the downmix cannot go by, having no names (or not all of them): the even
// ones go to the left, the odd ones to the right, each side at the level of one.
bool needs_plain_downmix(const AVChannelLayout& layout) {
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || layout.order == AV_CHANNEL_ORDER_AMBISONIC)
        return true;
    return av_popcount64(av_channel_layout_subset(&layout, ~uint64_t{0})) < layout.nb_channels;
}

std::string plain_downmix(int channels) {
    std::string left = "FL<c0", right = "FR<c1";
    for (int channel = 2; channel < channels; ++channel)
        (channel % 2 ? right : left) += "+c" + std::to_string(channel);
    return "pan=stereo|" + left + "|" + (channels > 1 ? right : "FR<c0") + ",";
}

bool link_loudness_chain(loudness_graph& g, const AVChannelLayout& layout, std::string& failure) {
    const std::string chain =
        (needs_plain_downmix(layout) ? plain_downmix(layout.nb_channels) : "") + loudness_chain;
    return parse_between(g.graph.get(), chain, g.source, g.sink, "loudness filter chain", failure);
}

}  // namespace

bool build_loudness_graph(loudness_graph& g, const AVFrame* format, std::string& failure) {
    g.graph.reset(avfilter_graph_alloc());
    if (!g.graph) return out_of_memory(failure, "allocating the loudness filter graph");
    // None of its filters works in slices: a pool of threads would only wait.
    g.graph->nb_threads = 1;
    g.fed = 0;
    if (!make_audio_frame(format->format, format->sample_rate, format->ch_layout, 0, g.format,
                          failure))
        return false;
    source_parameters_holder source;
    if (!create_source(g, format, source, failure) || !create_sink(g, failure) ||
        !link_loudness_chain(g, source->ch_layout, failure))
        return false;
    const int error = avfilter_graph_config(g.graph.get(), nullptr);
    if (error < 0) return step_failed(failure, "configuring the loudness filter graph", error);
    return true;
}

bool fits_loudness_graph(const loudness_graph& g, const AVFrame* decoded) {
    const AVFrame* made_for = g.format.get();
    return decoded->format == made_for->format && decoded->sample_rate == made_for->sample_rate &&
           av_channel_layout_compare(&decoded->ch_layout, &made_for->ch_layout) == 0;
}

bool end_loudness_input(loudness_graph& g, std::string& failure) {
    const int error = av_buffersrc_add_frame_flags(g.source, nullptr, 0);
    if (error < 0) return step_failed(failure, "ending the loudness filter graph's input", error);
    return true;
}

}  // namespace lumarin
