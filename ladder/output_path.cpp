/*
 * Splits the output path and decides whether it can serve as the master playlist, before any
 * rendition is made. One check asks the file system about the directory and the path; the other
 * compares the file name with those the planned renditions will use. The segment pattern is
 * written once and used with two comparisons: ignoring case to refuse an output name, exact to
 * pick out a rung's files.
 */
#include "ladder/output_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "ladder/path_error.h"

namespace lumarin {
namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
    // The parameters are unsigned because std::tolower is undefined for a negative char.
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

bool digits_only(std::string_view text) {
    return std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The segment test, with the case of the fixed parts left to `same`.
template <typename same_text>
bool segment_name(std::string_view file, std::string_view rung, same_text same) {
    const std::string_view suffix = ".ts";
    // The shortest match is the rung, '_', three digits and ".ts": 4 + 1 + 3 + 3 = 11 for
    // 720p_000.ts. Returning here also keeps the subtraction below from wrapping.
    if (file.size() < rung.size() + 1 + 3 + suffix.size()) return false;
    const std::string_view number =
        file.substr(rung.size() + 1, file.size() - rung.size() - 1 - suffix.size());
    return same(file.substr(0, rung.size()), rung) && file[rung.size()] == '_' &&
           digits_only(number) && same(file.substr(file.size() - suffix.size()), suffix);
}

}  // namespace


// "out/master.m3u8" gives "out/" and "master.m3u8" gives "", so a file name can be appended to
// either result as it is.
std::string output_directory(const std::string& output) {
    const size_t slash = output.rfind('/');
    if (slash == std::string::npos) return "";
    return output.substr(0, slash + 1);
}

void check_output_path(const std::string& output) {
    const std::string directory = output_directory(output);
    struct stat status {};
    // An empty path would fail with ENOENT, so the working directory is named outright.
    if (::stat(directory.empty() ? "." : directory.c_str(), &status) != 0) {
        throw path_error(errno, output);
    }
    if (!S_ISDIR(status.st_mode)) throw path_error(ENOTDIR, output);
    // A failed stat is fine here, since the master need not exist yet.
    if (::stat(output.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        throw path_error(EISDIR, output);
    }
}

bool is_segment_of(const std::string& file, const std::string& rung) {
    return segment_name(file, rung, [](std::string_view a, std::string_view b) { return a == b; });
}

void check_output_names(const std::string& output, const std::vector<variant_info>& variants) {
    const std::string file = output.substr(output_directory(output).size());
    for (const variant_info& v : variants) {
        if (same_ignoring_case(file, v.name + ".m3u8") || segment_name(file, v.name, same_ignoring_case))
            throw std::invalid_argument("output '" + output + "' is a file of the " + v.name +
                                        " rendition: the master playlist needs a name of its own");
    }
}

}  // namespace lumarin
