#pragma once

#include <string>
#include <vector>

#include "ladder/variant_info.h"

namespace lumarin {

// The master playlist's text: the two header lines, then two lines per variant.
std::string master_playlist_text(const std::vector<variant_info>& variants);

// Writes the master playlist at `output` as a whole: the text goes to a fresh
// file in `scratch` (a directory, with its trailing '/', on the same file system:
// the call's staging folder, which takes away what a killed call left), which then
// replaces `output` in one rename, so a reader never sees half a playlist and a
// failed write leaves the old one in place. Raises path_error when it cannot be
// written.
void write_master_playlist(const std::string& output, const std::vector<variant_info>& variants,
                           const std::string& scratch);

}  // namespace lumarin
