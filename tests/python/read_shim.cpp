// Preloaded into a child process by the tests, to give one input file the reads of
// a failing or a slow disk. Other files are read as usual.
//   LUMARIN_SHIM_FILE             the file
//   LUMARIN_SHIM_FAIL_AT          every read that starts at or past this offset fails with EIO
//   LUMARIN_SHIM_BYTES_PER_SECOND reads of the file sleep as long as this rate needs
//   LUMARIN_SHIM_MARK             made at the first read of the file, holding the reader's pid
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool is_the_file(int fd) {
    const char* path = std::getenv("LUMARIN_SHIM_FILE");
    struct stat file {}, opened {};
    return path && ::stat(path, &file) == 0 && ::fstat(fd, &opened) == 0 &&
           file.st_dev == opened.st_dev && file.st_ino == opened.st_ino;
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
    if (!is_the_file(fd)) return real(fd, buffer, size);
    mark_first_read();
    const long long fail_at = setting("LUMARIN_SHIM_FAIL_AT");
    if (fail_at >= 0 && ::lseek(fd, 0, SEEK_CUR) >= fail_at) {
        errno = EIO;
        return -1;
    }
    const ssize_t got = real(fd, buffer, size);
    sleep_for(got);
    return got;
}
