#include "rendition/filter_endpoints.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace lumarin {

filter_inout_holder make_endpoint(const char* name, AVFilterContext* filter) {
    filter_inout_holder list(avfilter_inout_alloc());
    if (!list) return list;
    list->name = av_strdup(name);
    if (!list->name) return nullptr;
    list->filter_ctx = filter;
    list->pad_idx = 0;
    list->next = nullptr;
    return list;
}

}  // namespace lumarin
