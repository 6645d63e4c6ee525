// Preloaded into a child process by the tests, to give input files the reads of a
// failing, a slow or a stalled disk. Other files are read as usual.
//   LUMARIN_SHIM_FILE             the file, or several separated by ':'
//   LUMARIN_SHIM_FAIL_AT          every read that starts at or past this offset fails with EIO
//   LUMARIN_SHIM_BYTES_PER_SECOND reads of the file sleep as long as this rate needs
//   LUMARIN_SHIM_MARK             made at the first read of the file, holding the reader's pid
//   LUMARIN_SHIM_HOLD_FROM        a share of the file's size (0.5 for half): a read that
//   LUMARIN_SHIM_RELEASE          starts at or past it waits until the folder
//                                 LUMARIN_SHIM_RELEASE holds a file of the file's name
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using read_call = ssize_t (*)(int, void*, size_t);

long long setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::atoll(value) : -1;
}

// The one of the files that `fd` reads, or "" for any other.
std::string shimmed_file(int fd) {
    const char* paths = std::getenv("LUMARIN_SHIM_FILE");
    struct stat opened {};
    if (!paths || ::fstat(fd, &opened) != 0) return "";
    const std::string list = paths;
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(':', start), list.size());
        const std::string path = list.substr(start, end - start);
        struct stat file {};
        if (::stat(path.c_str(), &file) == 0 && file.st_dev == opened.st_dev &&
            file.st_ino == opened.st_ino)
            return path;
        start = end + 1;
    }
    return "";
}

void hold(int fd, const std::string& path) {
    const char* share = std::getenv("LUMARIN_SHIM_HOLD_FROM");
    const char* release = std::getenv("LUMARIN_SHIM_RELEASE");
    struct stat file {};
    if (!share || !release || ::fstat(fd, &file) != 0) return;
    if (::lseek(fd, 0, SEEK_CUR) < static_cast<off_t>(std::atof(share) * static_cast<double>(file.st_size)))
        return;
    const std::string mark = std::string(release) + "/" + path.substr(path.rfind('/') + 1);
    struct stat released {};
    timespec pause{0, 10'000'000};
    while (::stat(mark.c_str(), &released) != 0) ::nanosleep(&pause, nullptr);
}

void sleep_for(ssize_t bytes) {
    const long long rate = setting("LUMARIN_SHIM_BYTES_PER_SECOND");
    if (rate <= 0 || bytes <= 0) return;
    const double seconds = static_cast<double>(bytes) / static_cast<double>(rate);
    timespec pause{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void mark_first_read() {
    static std::atomic<bool> marked{false};
    const char* mark = std::getenv("LUMARIN_SHIM_MARK");
    if (!mark || marked.exchange(true)) return;
    const std::string pid = std::to_string(::getpid());
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, pid.data(), pid.size()) < 0) {
    }
    ::close(fd);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const read_call real = reinterpret_cast<read_call>(dlsym(RTLD_NEXT, "read"));
    const std::string path = shimmed_file(fd);
    if (path.empty()) return real(fd, buffer, size);
    mark_first_read();
    hold(fd, path);
    const long long fail_at = setting("LUMARIN_SHIM_FAIL_AT");
    if (fail_at >= 0 && ::lseek(fd, 0, SEEK_CUR) >= fail_at) {
        errno = EIO;
        return -1;
    }
    const ssize_t got = real(fd, buffer, size);
    sleep_for(got);
    return got;
}
