#pragma once

#include <string>

namespace lumarin {

// The "hls_segment_filename" pattern for a rendition playlist: the playlist path cut
// at its last '.' (wherever it stands, directory names included; the whole path when
// there is none), followed by "_%03d.ts".
std::string segment_pattern(const std::string& playlist);

}  // namespace lumarin
