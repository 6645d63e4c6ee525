#pragma once

extern "C" {
#include <libavutil/log.h>
}

namespace lumarin {

// Keeps FFmpeg's own log lines (encoder statistics, a line per segment opened)
// off the caller's terminal while it lives, and gives back the level the process
// had, whatever way the call ends.
struct quiet_library_log {
    quiet_library_log() : saved_level(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
    ~quiet_library_log() { av_log_set_level(saved_level); }
    quiet_library_log(const quiet_library_log&) = delete;
    quiet_library_log& operator=(const quiet_library_log&) = delete;

    int saved_level;
};

}  // namespace lumarin
