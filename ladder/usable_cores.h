#pragma once

#include <optional>
#include <string>

namespace lumarin {

// Where the process's cgroup files are read from: its own /proc entry, and the
// folder the mount points it lists are under ("" for the real root, a test's
// folder standing in for it otherwise).
struct cgroup_files {
    std::string proc_self = "/proc/self";
    std::string root;
};

// The CPUs the process's cgroups give it time for, rounded up: the tightest of the
// quotas (cgroup v2 `cpu.max`, v1 `cpu.cfs_quota_us` over `cpu.cfs_period_us`) on
// its own cgroup and those above it, as far as they are mounted. Nothing when no
// quota is set or none can be read.
std::optional<int> cgroup_cpu_quota(const cgroup_files& where = {});

// The cores the process may keep busy: those of its affinity mask, or fewer where
// a CPU quota lets it run on fewer at a time.
int usable_cores(int affinity_cores, std::optional<int> quota);

}  // namespace lumarin
