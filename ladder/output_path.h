#pragma once

#include <string>
#include <vector>

#include "ladder/variant_info.h"

namespace lumarin {

// The directory part of `output`, with its trailing '/', or "" when it has none.
// Rendition playlists are written there, beside the master playlist that names them.
std::string output_directory(const std::string& output);

// Raises path_error unless `output` can be a file: its directory must exist and be
// a directory, and `output` itself must not be a directory. Checked before any
// work starts, so that renditions are never made for a master that cannot exist.
void check_output_path(const std::string& output);

// Raises std::invalid_argument when `output` is one of the files a planned
// rendition writes beside it (its playlist, or a segment by the segment pattern),
// which the master would overwrite or list as itself. Names are compared without
// regard to ASCII case, as file systems that ignore case would see them.
void check_output_names(const std::string& output, const std::vector<variant_info>& variants);

// True when `file` is a name the segment pattern gives `rung`: the rung, '_', at
// least three digits, ".ts".
bool is_segment_of(const std::string& file, const std::string& rung);

}  // namespace lumarin
