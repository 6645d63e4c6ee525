/*
 * Names segments after their playlist: "360p.m3u8" gives "360p_%03d.ts", so segment 3 is
 * "360p_003.ts".
 */
#include "rendition/output/segment_pattern.h"

namespace lumarin {

std::string segment_pattern(const std::string& playlist) {
    const std::string base_name = playlist.substr(0, playlist.rfind('.'));
    return base_name + "_%03d.ts";
}

}  // namespace lumarin
