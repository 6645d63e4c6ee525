/*
 * Links a filter chain given as text between two filters that already stand in a graph. Each end
 * is wrapped in a one-element endpoint list, and both lists are lent to libavfilter's parser.
 * Parsing only creates and links filters; the graph is not configured here.
 */
#include "rendition/filter_endpoints.h"

#include <memory>

#include "rendition/step_failure.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace lumarin {

namespace {

struct filter_inout_release {
    void operator()(AVFilterInOut* list) const noexcept { avfilter_inout_free(&list); }
};
using filter_inout_holder = std::unique_ptr<AVFilterInOut, filter_inout_release>;

// A one-element endpoint list naming `filter`'s first pad; empty when out of memory.
filter_inout_holder make_endpoint(const char* name, AVFilterContext* filter) {
    filter_inout_holder list(avfilter_inout_alloc());
    if (!list) return list;
    // The list frees its name along with itself, so it needs a heap copy rather than the literal.
    list->name = av_strdup(name);
    if (!list->name) return nullptr;
    list->filter_ctx = filter;
    list->pad_idx = 0;
    list->next = nullptr;
    return list;
}

}  // namespace

bool parse_between(AVFilterGraph* graph, const std::string& chain, AVFilterContext* source,
                   AVFilterContext* sink, std::string_view what, std::string& failure) {
    // The lists are named from outside the chain: the source's output feeds the chain's "in", and
    // the chain's "out" feeds the sink's input.
    filter_inout_holder outputs = make_endpoint("in", source);
    filter_inout_holder inputs = make_endpoint("out", sink);
    if (!outputs || !inputs) return out_of_memory(failure, "allocating the filter endpoints");
    // The parser consumes the lists and hands back what it left unlinked.
    AVFilterInOut* parser_inputs = inputs.release();
    AVFilterInOut* parser_outputs = outputs.release();
    const int error =
        avfilter_graph_parse_ptr(graph, chain.c_str(), &parser_inputs, &parser_outputs, nullptr);
    // Taken back before the error check, so that leftovers are freed on either path.
    inputs.reset(parser_inputs);
    outputs.reset(parser_outputs);
    if (error < 0) return step_failed(failure, "parsing the " + std::string(what), error);
    return true;
}

}  // namespace lumarin
