#pragma once

#include <string>

namespace lumarin {

// The directory part of `output`, with its trailing '/', or "" when it has none.
// Rendition playlists are written there, beside the master playlist that names them.
std::string output_directory(const std::string& output);

// Raises path_error unless `output` can be a file: its directory must exist and be
// a directory, and `output` itself must not be a directory. Checked before any
// work starts, so that renditions are never made for a master that cannot exist.
void check_output_path(const std::string& output);

}  // namespace lumarin
