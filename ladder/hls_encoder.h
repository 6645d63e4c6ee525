#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumarin {

// Makes the HLS ladder of `input`: one rendition per known rung of `resolution`,
// each on its own thread, written beside the master playlist at `output`, which
// lists the renditions that completed. Each rendition is made in a staging folder
// beside the master and replaces the old one only once complete. Raises path_error
// or std::invalid_argument before any work when the input or `output` cannot be
// used, std::runtime_error naming each rendition that failed, and std::system_error
// when a worker thread cannot be started.
void hls_encoder(std::string input, std::string output, std::vector<std::string> resolution,
                 std::vector<int32_t> bitrate, std::string key);

}  // namespace lumarin
