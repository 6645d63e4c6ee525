#pragma once

#include <string>

#include "ladder/rung_tables.h"

namespace lumarin {

// Opens the input once and reads the displayed size of its best decodable video
// stream (cover art is never it): stored size stretched by its sample aspect
// ratio and turned by its display matrix. Raises path_error when the library's
// failure carries an operating system error (a missing file, a directory, no
// permission), and std::invalid_argument for any other unreadable input, one that
// lacks a decodable video stream or one whose sound cannot be decoded, since no
// rendition could be made from it. An input without any sound is fine: its
// renditions get a silent track.
video_size probe_input(const std::string& input);

// The operating system error inside an FFmpeg error code, or 0 when it holds none.
int errno_of(int av_error);

}  // namespace lumarin
