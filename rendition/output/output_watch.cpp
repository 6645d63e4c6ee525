#include "rendition/output/output_watch.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "rendition/step_failure.h"

namespace lumarin {
namespace {

constexpr std::string_view encrypted = "crypto:";
constexpr std::string_view watched = "lumarin:";

output_watch& watch_of(AVFormatContext* context) {
    return *static_cast<output_watch*>(context->opaque);
}

void record(output_watch& watch, std::string_view action, const std::string& name, int error) {
    if (watch.failure_code != 0) return;
    watch.failure_code = error;
    step_failed(watch.failure, std::string(action) + " " + name, error);
}

// The file's own name, as its playlist lists it.
std::string_view file_name(std::string_view url) {
    if (url.starts_with(encrypted)) url.remove_prefix(encrypted.size());
    if (url.starts_with(watched)) url.remove_prefix(watched.size());
    return url;
}

// "file:" keeps the path from being read as another protocol's URL.
std::string placed(const output_watch& watch, std::string_view url) {
    const std::string prefix = url.starts_with(encrypted) ? std::string(encrypted) : "";
    return prefix + "file:" + watch.directory + std::string(file_name(url));
}

int open_and_watch(output_watch& watch, AVFormatContext* context, AVIOContext** pb,
                   std::string_view url, int flags, AVDictionary** options) {
    if (watch.failure_code != 0) return watch.failure_code;
    std::string name(file_name(url));
    const std::string path = placed(watch, url);
    // Made room for first, so that keeping the file's name cannot fail once it is open.
    watch.open_files.reserve(watch.open_files.size() + 1);
    const int error = watch.default_open(context, pb, path.c_str(), flags, options);
    if (error < 0) {
        record(watch, "opening", name, error);
        return error;
    }
    watch.open_files.emplace_back(*pb, std::move(name));
    return error;
}

int close_and_check(output_watch& watch, AVFormatContext* context, AVIOContext* pb) {
    auto found = std::ranges::find(watch.open_files, pb, &std::pair<AVIOContext*, std::string>::first);
    if (found == watch.open_files.end()) return watch.default_close(context, pb);
    const std::string name = std::move(found->second);
    watch.open_files.erase(found);
    // A write that failed before the close left its error in the context; the
    // close's own flush and the last encrypted block show in what it gives back.
    const int written = pb->error;
    const int closed = watch.default_close(context, pb);
    if (written < 0) {
        record(watch, "writing", name, written);
        return written;
    }
    if (closed < 0) record(watch, "writing", name, closed);
    return closed;
}

// The callbacks run inside the library's C code, which nothing may be thrown
// through: memory running out while the watch keeps its books fails the file, as
// the library's own allocations would.
int open_watched(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                 AVDictionary** options) noexcept {
    output_watch& watch = watch_of(context);
    // What the muxer reads (the key-info file, the key) is the caller's path as given.
    if (!(flags & AVIO_FLAG_WRITE)) return watch.default_open(context, pb, url, flags, options);
    try {
        return open_and_watch(watch, context, pb, url, flags, options);
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
}

int close_watched(AVFormatContext* context, AVIOContext* pb) noexcept {
    try {
        return close_and_check(watch_of(context), context, pb);
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
}

}  // namespace

std::string watched_playlist_url(const std::string& name) {
    return std::string(watched) + name;
}

void watch_output(AVFormatContext* context, output_watch& watch, std::string directory) {
    watch.directory = std::move(directory);
    watch.default_open = context->io_open;
    watch.default_close = context->io_close2;
    context->opaque = &watch;
    context->io_open = open_watched;
    context->io_close2 = close_watched;
}

}  // namespace lumarin
