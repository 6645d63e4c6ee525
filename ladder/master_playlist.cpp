/*
 * Builds the master playlist's text and puts it in place by way of a temporary file. That file is
 * created, written, synced, closed and renamed over the output, in that order; the first error
 * stops the rename and is thrown once the temporary is unlinked. Errors name the output, the path
 * the caller gave, not the temporary.
 */
#include "ladder/master_playlist.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "ladder/path_error.h"

namespace lumarin {
namespace {

struct temporary_file {
    int fd = -1;
    std::string path;
};

// A new file in `scratch`, created with the permissions any new file gets under
// the umask; failures are reported against `output`.
temporary_file create_in(const std::string& scratch, const std::string& output) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = scratch + "master.tmp" + std::to_string(random() % 1000000000);
        // O_EXCL makes a name already in use fail with EEXIST instead of opening it, and only that
        // error leads to another random name.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return {fd, std::move(path)};
        if (errno != EEXIST) throw path_error(errno, output);
    }
    throw path_error(EEXIST, output);
}

bool write_all(int fd, const std::string& text) {
    const char* next = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        // The caller takes the reason from errno, which a write of zero bytes does not set; going
        // round again could loop for ever.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

std::string master_playlist_text(const std::vector<variant_info>& variants) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
    for (const variant_info& v : variants) {
        // A 720p variant at 2500000 gives BANDWIDTH=2500000,RESOLUTION=1280x720 and then
        // 720p.m3u8, a name relative to the master.
        text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(v.bandwidth) +
                ",RESOLUTION=" + std::to_string(v.width) + "x" + std::to_string(v.height) + "\n";
        text += v.name + ".m3u8\n";
    }
    return text;
}

void write_master_playlist(const std::string& output, const std::vector<variant_info>& variants,
                           const std::string& scratch) {
    temporary_file file = create_in(scratch, output);
    int error = 0;
    // Synced before the rename, so that a crash does not leave the output's name on data that
    // never reached the disk.
    if (!write_all(file.fd, master_playlist_text(variants)) || ::fsync(file.fd) != 0) error = errno;
    if (::close(file.fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(file.path.c_str(), output.c_str()) != 0) error = errno;
    if (error == 0) return;
    ::unlink(file.path.c_str());
    throw path_error(error, output);
}

}  // namespace lumarin
