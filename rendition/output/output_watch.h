#pragma once

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace lumarin {

// Sees every file the "hls" muxer writes, which it opens and closes through its
// context's io_open and io_close2 and whose write errors it never looks at itself.
// The muxer is given bare file names; the watch places them in `directory`, which
// reaches the file system as it stands ('%' and ':' included). The first failure
// of an open, a write or a close is kept as "writing 360p_003.ts: File too large",
// and from then on the muxer can open nothing more, so the rendition ends at its
// next file. Lives as long as the output context that points at it.
struct output_watch {
    std::string directory;  // with its trailing '/', or "" for the working directory
    std::string failure;    // the first one, empty while every file went well

    int (*default_open)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
    int (*default_close)(AVFormatContext*, AVIOContext*) = nullptr;
    int failure_code = 0;
    std::vector<std::pair<AVIOContext*, std::string>> open_files;  // and the name each was opened as
};

// The url to give the muxer for the playlist `name`. A plain file name would make
// the muxer write the playlist under a temporary name and rename it itself, in the
// working directory and past the watch; a scheme no protocol claims keeps every
// write of it on the watch.
std::string watched_playlist_url(const std::string& name);

// Points `context` (and the muxers it nests, which inherit its opaque and
// callbacks) at `watch`.
void watch_output(AVFormatContext* context, output_watch& watch, std::string directory);

}  // namespace lumarin
