#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavfilter/avfilter.h>
}

namespace lumarin {

struct filter_inout_release {
    void operator()(AVFilterInOut* list) const noexcept { avfilter_inout_free(&list); }
};
using filter_inout_holder = std::unique_ptr<AVFilterInOut, filter_inout_release>;

// A one-element endpoint list naming `filter`'s first pad, for the graph parser;
// empty when out of memory.
filter_inout_holder make_endpoint(const char* name, AVFilterContext* filter);

}  // namespace lumarin
