#pragma once

#include <cstdint>
#include <string>
#include <string_view>

extern "C" {
#include <libavfilter/avfilter.h>
}

namespace lumarin {

// Parses `chain` into `graph` between the buffer source `source` (its "in") and the
// buffer sink `sink` (its "out"), as both filter graphs of a rendition are made.
// False, with "parsing the `what`: reason" (or the endpoints' allocation) in
// `failure`, when the chain does not parse.
bool parse_between(AVFilterGraph* graph, const std::string& chain, AVFilterContext* source,
                   AVFilterContext* sink, std::string_view what, std::string& failure);

}  // namespace lumarin
