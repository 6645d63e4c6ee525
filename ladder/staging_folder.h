#pragma once

#include <string>

namespace lumarin {

// A hidden folder beside the master playlist where a call writes its renditions,
// so that the ladder it replaces stays whole until each rendition is complete: the
// relative segment names and the key URI in the playlists hold there as they do
// in place. It is locked while the call uses it; a call killed part-way leaves it
// unlocked, and the next call into the same folder removes it. Removed, with what
// is left in it, when the call ends.
struct staging_folder {
    std::string path;  // with its trailing '/'
    int lock = -1;     // an open descriptor of the folder, flock()ed

    staging_folder() = default;
    staging_folder(const staging_folder&) = delete;
    staging_folder& operator=(const staging_folder&) = delete;
    staging_folder(staging_folder&& other) noexcept;
    staging_folder& operator=(staging_folder&&) = delete;
    ~staging_folder();
};

// Removes the staging folders that no running call holds in `directory` (the
// output's directory, "" for the working one), then makes and locks a new one.
// Raises path_error naming `directory` when it cannot.
staging_folder open_staging(const std::string& directory);

// Moves the staged files of the rendition `rung` into `directory`: every segment
// first, then the playlist that lists them, so that a player never finds a
// playlist whose segments are not there yet; then removes the rendition's old
// segments that the new playlist no longer lists. Gives "" when done, otherwise
// why it could not be done; a target that is a directory is found before anything moves.
std::string move_into_place(const staging_folder& staging, const std::string& directory,
                            const std::string& rung);

// Removes what a failed rendition left in the staging folder, making room for the
// others and the master.
void discard_staged(const staging_folder& staging, const std::string& rung);

}  // namespace lumarin
