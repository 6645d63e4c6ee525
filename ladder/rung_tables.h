#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ladder/variant_info.h"

namespace lumarin {

struct video_size {
    int32_t width = 0;
    int32_t height = 0;
};

// Landscape output size of a known rung name ("1080p", "720p", "480p", "360p"),
// matched exactly: same length, same bytes.
std::optional<video_size> rung_table(const std::string& name);

// Video bitrate a rung gets when the caller gives none for it.
std::optional<int32_t> default_bitrates(const std::string& name);

// Extends `bitrate` until it is as long as `resolution`, from `default_bitrates`
// (1000000 for an unknown name, which keeps later bitrates at their positions).
void fill_bitrates(const std::vector<std::string>& resolution, std::vector<int32_t>& bitrate);

// The rendition of one rung for an input of the probed size, or nothing for a
// name the table does not know. A portrait input swaps the table's width and height.
std::optional<variant_info> plan_rung(const std::string& name, int32_t bitrate, video_size probed);

}  // namespace lumarin
