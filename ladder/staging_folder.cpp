/*
 * Gives each call a locked folder of its own beside the master, where renditions are made and from
 * which finished ones are renamed into place. Opening one first sweeps away folders left by ended
 * calls, then makes and locks a new one. The lock, held until the destructor has removed the
 * folder, is what tells a folder in use from an abandoned one. Being inside the output directory
 * normally keeps the renames on one file system, as rename requires.
 */
#include "ladder/staging_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "ladder/output_path.h"
#include "ladder/path_error.h"

namespace lumarin {
namespace {

namespace fs = std::filesystem;

// The sweep finds folders by this same prefix, so one made under another name would never be
// cleaned up.
constexpr std::string_view staging_prefix = ".lumarin-staging-";

std::string folder_or_working(const std::string& directory) {
    return directory.empty() ? "." : directory;
}

int open_folder(const std::string& path) {
    // O_NOFOLLOW refuses a link put in the folder's place, and O_CLOEXEC keeps a program started
    // meanwhile from inheriting the descriptor and with it the lock.
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A staging folder whose lock nobody holds belongs to a call that has ended.
void remove_if_abandoned(const fs::path& folder) {
    const int fd = open_folder(folder.string());
    if (fd < 0) return;
    // LOCK_NB passes over a folder in use instead of waiting for its call to end. The lock is kept
    // during the removal, so no other call can claim the folder halfway.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    ::close(fd);
}

void remove_abandoned_staging(const std::string& directory) {
    std::error_code error;
    // Collected first and removed afterwards, so that the directory does not change under the
    // iterator. A scan error just ends the search, as the sweep is not needed for the call to
    // work.
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder_or_working(directory), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(staging_prefix) && it->is_directory(error) && !it->is_symlink(error))
            found.push_back(it->path());
    }
    for (const fs::path& folder : found) remove_if_abandoned(folder);
}

// Another call's clean-up may remove a folder between its making and its locking;
// the lock counts only on a folder that is still there.
bool still_there(int fd, const std::string& path) {
    struct stat held {}, named {};
    // The path may by now name a different folder, so device and inode must match those of the
    // locked descriptor.
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::vector<std::string> staged_segments(const staging_folder& staging, const std::string& rung) {
    std::vector<std::string> segments;
    std::error_code error;
    for (fs::directory_iterator it(staging.path, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (is_segment_of(name, rung)) segments.push_back(name);
    }
    return segments;
}

bool is_directory(const std::string& path) {
    struct stat status {};
    // lstat does not follow links, so a link to a directory is not counted as one; a rename
    // replaces the link itself.
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string moving_failed(const std::string& name, int error) {
    return "moving " + name + " into place: " + std::generic_category().message(error);
}

void remove_unlisted_segments(const std::string& directory, const std::string& rung,
                              const std::vector<std::string>& listed) {
    const std::set<std::string> kept(listed.begin(), listed.end());
    std::error_code error;
    std::vector<std::string> old;
    for (fs::directory_iterator it(folder_or_working(directory), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // If the old rendition had segments 000 to 009 and the new one has 000 to 004, this picks
        // 005 to 009.
        if (is_segment_of(name, rung) && !kept.contains(name) && !is_directory(directory + name))
            old.push_back(name);
    }
    for (const std::string& name : old) ::unlink((directory + name).c_str());
}

}  // namespace

staging_folder::staging_folder(staging_folder&& other) noexcept
    : path(std::move(other.path)), lock(other.lock) {
    // The source must give up the lock, or its destructor would remove the folder the new holder
    // is using.
    other.lock = -1;
    other.path.clear();
}

staging_folder::~staging_folder() {
    if (lock < 0) return;
    std::error_code ignored;
    // Removed while still locked, so that another call's sweep leaves it alone until it is gone.
    fs::remove_all(path, ignored);
    ::close(lock);
}

staging_folder open_staging(const std::string& directory) {
    remove_abandoned_staging(directory);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = directory + std::string(staging_prefix) + "XXXXXX";
        // mkdtemp writes the chosen name over the X's in this string, so it must have writable
        // storage of its own.
        if (!::mkdtemp(name.data())) throw path_error(errno, folder_or_working(directory));
        const int fd = open_folder(name);
        // Another call's sweep may have removed the folder already; a new one is tried, up to 100
        // times in all.
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_there(fd, name)) {
            staging_folder staging;
            staging.path = name + "/";
            staging.lock = fd;
            return staging;
        }
        ::close(fd);
    }
    throw path_error(EAGAIN, folder_or_working(directory));
}

std::string move_into_place(const staging_folder& staging, const std::string& directory,
                            const std::string& rung) {
    const std::vector<std::string> segments = staged_segments(staging, rung);
    const std::string playlist = rung + ".m3u8";
    // Checked first, so that the common way of failing leaves the old rendition whole.
    for (const std::string& name : segments) {
        if (is_directory(directory + name)) return moving_failed(name, EISDIR);
    }
    if (is_directory(directory + playlist)) return moving_failed(playlist, EISDIR);
    // Segments go before the playlist, so that the new playlist never appears ahead of the files
    // it lists.
    for (const std::string& name : segments) {
        if (::rename((staging.path + name).c_str(), (directory + name).c_str()) != 0)
            return moving_failed(name, errno);
    }
    if (::rename((staging.path + playlist).c_str(), (directory + playlist).c_str()) != 0)
        return moving_failed(playlist, errno);
    // Old segments go last, since until the playlist was replaced the old one could still refer to
    // them.
    remove_unlisted_segments(directory, rung, segments);
    // An empty text means success; the caller takes anything else as the reason for the failure.
    return "";
}

// Clears what a failed rendition left in staging. The playlist may never have been written, so the
// result of its unlink is ignored.
void discard_staged(const staging_folder& staging, const std::string& rung) {
    for (const std::string& name : staged_segments(staging, rung))
        ::unlink((staging.path + name).c_str());
    ::unlink((staging.path + rung + ".m3u8").c_str());
}

}  // namespace lumarin
