/*
 * Turns away inputs whose file type rules out separate reading by several renditions, with a
 * message that names the type.
 */
#include "ladder/input_file.h"

#include <sys/stat.h>

#include <stdexcept>

namespace lumarin {
namespace {

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

}  // namespace

void check_input_file(const std::string& input) {
    struct stat status {};
    // A failed stat is no refusal: a URL has no file to look at, and a missing path is left for
    // the later probe to report.
    if (::stat(input.c_str(), &status) != 0) return;
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) return;
    throw std::invalid_argument("cannot make renditions of '" + input + "': it is " +
                                kind_of(status.st_mode) +
                                ", and the input must be a regular file: every rendition "
                                "reads it on its own");
}

}  // namespace lumarin
