#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace lumarin {

// A file the call needs cannot be used. Carries the operating system's error
// and the path, so that Python raises the matching OSError subclass
// (FileNotFoundError, IsADirectoryError, ...) with `filename` set.
struct path_error : std::system_error {
    path_error(int error, std::string path)
        : std::system_error(error, std::generic_category(), path), filename(std::move(path)) {}

    std::string filename;
};

}  // namespace lumarin
