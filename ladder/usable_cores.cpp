#include "ladder/usable_cores.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

namespace lumarin {
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

bool holds(const std::vector<std::string>& words, const std::string& word) {
    return std::ranges::find(words, word) != words.end();
}

// The kernel writes a space, tab, newline or backslash in a mountinfo path as a
// backslash and three octal digits.
std::string unescaped(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                           std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                                       [](char c) { return c >= '0' && c <= '7'; });
        if (!octal) {
            text += field[i];
            continue;
        }
        text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
        i += 3;
    }
    return text;
}

// A mounted cgroup hierarchy: the cgroup its folder shows, where it is, and
// which controllers it holds (none listed for the unified one).
struct cgroup_mount {
    std::string root;
    std::string point;
    bool unified = false;
    std::vector<std::string> controllers;
};

// From lines such as "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu":
// the optional fields before the "-" vary in number.
std::vector<cgroup_mount> cgroup_mounts(const std::string& mountinfo) {
    std::vector<cgroup_mount> mounts;
    std::ifstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = split(line, ' ');
        const auto dash = std::ranges::find(fields, "-");
        if (fields.size() < 5 || fields.end() - dash < 4) continue;
        const std::string& type = dash[1];
        if (type != "cgroup" && type != "cgroup2") continue;
        mounts.push_back({unescaped(fields[3]), unescaped(fields[4]), type == "cgroup2",
                          split(dash[3], ',')});
    }
    return mounts;
}

// A line of /proc/self/cgroup, "hierarchy:controllers:path", with "0::path" for
// the unified hierarchy.
struct cgroup_membership {
    bool unified = false;
    std::vector<std::string> controllers;
    std::string path;
};

std::vector<cgroup_membership> cgroup_memberships(const std::string& cgroup) {
    std::vector<cgroup_membership> memberships;
    std::ifstream in(cgroup);
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        memberships.push_back({line.substr(0, first) == "0" && controllers.empty(),
                               split(controllers, ','), line.substr(second + 1)});
    }
    return memberships;
}

bool controls_cpu(const cgroup_mount& mount, const cgroup_membership& membership) {
    if (mount.unified || membership.unified) return mount.unified && membership.unified;
    return holds(mount.controllers, "cpu") && holds(membership.controllers, "cpu");
}

// The process's cgroup below the cgroup the mount shows, "" for that one itself;
// nothing when the mount shows only another part of the hierarchy (a container's
// mount of its own cgroup, seen from outside it), or when the process's cgroup is
// above the root of its cgroup namespace.
std::optional<std::string> path_below(const std::string& mount_root, const std::string& path) {
    if (path.find("/..") != std::string::npos) return std::nullopt;
    if (mount_root == "/") return path == "/" ? "" : path;
    if (path == mount_root) return "";
    if (path.starts_with(mount_root + "/")) return path.substr(mount_root.size());
    return std::nullopt;
}

std::optional<int> cpus_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>((quota + period - 1) / period, INT_MAX));
}

// "max 100000" where no quota is set.
std::optional<int> unified_quota(const std::string& folder) {
    std::ifstream in(folder + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") return std::nullopt;
    try {
        return cpus_of(std::stoll(quota), period);
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
}

// -1 where no quota is set.
std::optional<int> cpu_controller_quota(const std::string& folder) {
    long long quota = 0;
    long long period = 0;
    std::ifstream quota_file(folder + "/cpu.cfs_quota_us");
    std::ifstream period_file(folder + "/cpu.cfs_period_us");
    if (!(quota_file >> quota) || !(period_file >> period)) return std::nullopt;
    return cpus_of(quota, period);
}

std::optional<int> tighter(std::optional<int> a, std::optional<int> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// A quota on a cgroup binds all below it, so each cgroup from the process's own up
// to the one the mount shows counts.
std::optional<int> tightest_quota(const std::string& folder, std::string below, bool unified) {
    std::optional<int> tightest;
    while (true) {
        const std::string at = folder + below;
        tightest = tighter(tightest, unified ? unified_quota(at) : cpu_controller_quota(at));
        if (below.empty()) return tightest;
        below.erase(below.rfind('/'));
    }
}

}  // namespace

std::optional<int> cgroup_cpu_quota(const cgroup_files& where) {
    const std::vector<cgroup_mount> mounts = cgroup_mounts(where.proc_self + "/mountinfo");
    std::optional<int> tightest;
    for (const cgroup_membership& membership : cgroup_memberships(where.proc_self + "/cgroup")) {
        for (const cgroup_mount& mount : mounts) {
            if (!controls_cpu(mount, membership)) continue;
            const std::optional<std::string> below = path_below(mount.root, membership.path);
            if (!below) continue;
            tightest = tighter(tightest, tightest_quota(where.root + mount.point, *below,
                                                        mount.unified));
        }
    }
    return tightest;
}

int usable_cores(int affinity_cores, std::optional<int> quota) {
    return quota ? std::min(affinity_cores, *quota) : affinity_cores;
}

}  // namespace lumarin
