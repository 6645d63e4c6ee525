#include "ladder/output_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "ladder/path_error.h"

namespace lumarin {

std::string output_directory(const std::string& output) {
    const size_t slash = output.rfind('/');
    if (slash == std::string::npos) return "";
    return output.substr(0, slash + 1);
}

void check_output_path(const std::string& output) {
    const std::string directory = output_directory(output);
    struct stat status {};
    if (::stat(directory.empty() ? "." : directory.c_str(), &status) != 0) {
        throw path_error(errno, output);
    }
    if (!S_ISDIR(status.st_mode)) throw path_error(ENOTDIR, output);
    if (::stat(output.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        throw path_error(EISDIR, output);
    }
}

}  // namespace lumarin
