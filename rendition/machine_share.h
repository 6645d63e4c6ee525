#pragma once

namespace lumarin {

// What one call may keep busy, read once for the whole call so that every thread
// any of its renditions starts is sized for the same machine.
struct machine_share {
    // The cores the call may keep busy: its affinity mask's, or fewer where a CPU
    // quota gives it time for fewer.
    int cores = 1;
    // The cores of the affinity mask, all that a library counting CPUs for itself
    // sees; more than `cores` only under a quota.
    int affinity_cores = 1;
    // The renditions the call makes at once, each decoding the input for itself.
    int renditions = 1;
};

}  // namespace lumarin
