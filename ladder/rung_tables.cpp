/*
 * Holds the known rungs and turns a requested name, a bitrate and the probed size into a rendition
 * plan. Bitrates are filled first, so that every requested position has one when the rungs are
 * planned.
 */
#include "ladder/rung_tables.h"

#include <array>
#include <string_view>

namespace lumarin {
namespace {

struct rung {
    std::string_view name;
    video_size landscape;
    int32_t default_bitrate;
};

constexpr std::array<rung, 4> rungs{{
    {"1080p", {1920, 1080}, 5000000},
    {"720p", {1280, 720}, 2500000},
    {"480p", {854, 480}, 1000000},
    {"360p", {640, 360}, 400000},
}};

constexpr int32_t fallback_bitrate = 1000000;

const rung* find_rung(const std::string& name) {
    for (const rung& r : rungs) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

}  // namespace

std::optional<video_size> rung_table(const std::string& name) {
    if (const rung* r = find_rung(name)) return r->landscape;
    return std::nullopt;
}

std::optional<int32_t> default_bitrates(const std::string& name) {
    if (const rung* r = find_rung(name)) return r->default_bitrate;
    return std::nullopt;
}

void fill_bitrates(const std::vector<std::string>& resolution, std::vector<int32_t>& bitrate) {
    // The size is both the count and the next position to fill: for 720p, an unknown name and 360p
    // with only 3000000 given, it appends 1000000 and then 400000. A list that is already long
    // enough stays as it is.
    while (bitrate.size() < resolution.size()) {
        bitrate.push_back(default_bitrates(resolution[bitrate.size()]).value_or(fallback_bitrate));
    }
}

std::optional<variant_info> plan_rung(const std::string& name, int32_t bitrate, video_size probed) {
    std::optional<video_size> size = rung_table(name);
    if (!size) return std::nullopt;
    // A square input counts as landscape. For 720p, a 1080x1920 input gives 720x1280.
    const bool portrait = probed.width < probed.height;
    if (portrait) return variant_info{name, size->height, size->width, bitrate};
    return variant_info{name, size->width, size->height, bitrate};
}

}  // namespace lumarin
