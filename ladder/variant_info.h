#pragma once

#include <cstdint>
#include <string>

namespace lumarin {

// One planned rendition, as the master playlist lists it.
struct variant_info {
    std::string name;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bandwidth = 0;  // the rendition's video bitrate; audio is not added
};

}  // namespace lumarin
