/*
 * Checks how many CPUs a cgroup quota leaves a process, against a made-up filesystem instead of
 * the host's own. A table pairs the text of the two process files with quota files and the answer
 * expected from them. For each row the loop writes those files under a temporary root, then passes
 * that root to cgroup_cpu_quota, so mount folders such as /sys/fs/cgroup are looked up below it.
 * The files have to be in place before the call. A second test leaves the root empty.
 */
#include "ladder/usable_cores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/cpp/temporary_directory.h"

namespace lumarin {
namespace {

using testing::temporary_directory;

// The mount lines as the kernel writes them, with the mount's cgroup and folder
// filled in.
std::string unified_mount(const std::string& root, const std::string& point) {
    // The root comes fourth and the mount folder fifth. Optional fields such as shared:9 may
    // follow in any number, so the filesystem type is found after the lone dash, not at a fixed
    // column.
    return "42 32 0:39 " + root + " " + point +
           " rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
}
// Nothing here escapes `point`: a folder with a space has to be passed as the kernel writes it,
// with \040 for the space.
std::string controller_mount(const std::string& root, const std::string& point,
                             const std::string& controllers) {
    // The type cgroup marks a v1 hierarchy, and its controllers are named among the last options,
    // after rw.
    return "33 32 0:30 " + root + " " + point + " rw,relatime shared:10 - cgroup cgroup rw," +
           controllers + "\n";
}

// A v1 hierarchy with a name but no controller. It has no shared field, so its dash comes one
// field sooner than in the other lines.
const std::string systemd_mount = "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup "
                                  "cgroup rw,xattr,name=systemd\n";
// An ordinary disk mount. Where it is the only mount, a cpu.max file in the usual place must not
// count.
const std::string root_mount = "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

// The answer is quota over period in whole CPUs, rounded up: 20000/100000 is 0.2 and gives 1,
// 250000/100000 is 2.5 and gives 3. With 8 CPUs on the task and 2.5 on its grandparent, the
// smaller binds.
TEST(cgroup_cpu_quota, is_the_tightest_quota_on_the_process_cgroup_and_above) {
    // The files are found by taking the mount's root off the cgroup's path and adding the rest to
    // the mount folder. /docker/4f2a mounted as its own root leaves nothing, so the files lie in
    // the folder itself; /user.slice/job is not below /system.slice, so that mount says nothing
    // about it.
    const struct {
        const char* what;
        // A v2 line starts with 0:: and names no controllers; a v1 line lists them between the
        // colons.
        std::string cgroup;     // the process's /proc/self/cgroup
        std::string mountinfo;  // and its /proc/self/mountinfo
        // Keys have no leading slash, as joining an absolute path to the root would replace the
        // root. They hold names as on disk, with a real space where the mount line has \040.
        std::map<std::string, std::string> files;  // under the stand-in root
        // Empty when no limit is found: max in v2, -1 in v1, or a quota that is blank or lacks its
        // period file.
        std::optional<int> cpus;
    } cases[] = {
        {"v2, nested", "0::/kubepods/pod1/container\n",
         root_mount + unified_mount("/", "/sys/fs/cgroup"),
         {{"sys/fs/cgroup/kubepods/pod1/container/cpu.max", "200000 100000\n"}}, 2},
        {"v2, no quota", "0::/user.slice/session-1.scope\n",
         unified_mount("/", "/sys/fs/cgroup"),
         {{"sys/fs/cgroup/user.slice/session-1.scope/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2, below one CPU", "0::/job\n", unified_mount("/", "/sys/fs/cgroup"),
         {{"sys/fs/cgroup/job/cpu.max", "20000 100000\n"}}, 1},
        {"v2, a parent's quota binds, rounded up", "0::/batch.slice/worker/task\n",
         unified_mount("/", "/sys/fs/cgroup"),
         {{"sys/fs/cgroup/batch.slice/cpu.max", "250000 100000\n"},
          {"sys/fs/cgroup/batch.slice/worker/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/batch.slice/worker/task/cpu.max", "800000 100000\n"}},
         3},
        // A container with its own cgroup namespace sees its cgroup as the root.
        {"v2, a container's namespace", "0::/\n", unified_mount("/", "/sys/fs/cgroup"),
         {{"sys/fs/cgroup/cpu.max", "150000 50000\n"}}, 3},
        // Without its own namespace it sees the host's path, and the mount's root is
        // that same cgroup.
        {"v1, a container's cgroup mounted as its root",
         "12:pids:/docker/4f2a\n4:cpu,cpuacct:/docker/4f2a\n1:name=systemd:/docker/4f2a\n",
         systemd_mount +
             controller_mount("/docker/4f2a", "/sys/fs/cgroup/cpu,cpuacct", "cpu,cpuacct"),
         {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1, nested, a parent's quota binds", "3:cpu:/lumarin/worker\n",
         controller_mount("/", "/sys/fs/cgroup/cpu", "cpu"),
         {{"sys/fs/cgroup/cpu/lumarin/worker/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu/lumarin/worker/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu/lumarin/cpu.cfs_quota_us", "50000\n"},
          {"sys/fs/cgroup/cpu/lumarin/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1, no quota", "3:cpu:/\n", controller_mount("/", "/sys/fs/cgroup/cpu", "cpu"),
         {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        // The unified hierarchy of a hybrid host has no cpu controller.
        {"hybrid, the quota in v1", "0::/\n3:cpu:/job\n",
         controller_mount("/", "/sys/fs/cgroup/cpu", "cpu") +
             unified_mount("/", "/sys/fs/cgroup/unified"),
         {{"sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "400000\n"},
          {"sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/unified/cgroup.procs", "1\n"}},
         4},
        {"v1, a mount folder with a space", "3:cpu:/job\n",
         controller_mount("/", "/cgroups/cpu\\040quota", "cpu"),
         {{"cgroups/cpu quota/job/cpu.cfs_quota_us", "200000\n"},
          {"cgroups/cpu quota/job/cpu.cfs_period_us", "100000\n"}},
         2},
        // Only the cpu controller's hierarchy holds the quota.
        {"v1, the quota files of another hierarchy", "3:cpu:/\n5:memory:/job\n",
         controller_mount("/", "/sys/fs/cgroup/memory", "memory"),
         {{"sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/memory/job/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"a mount of another cgroup", "0::/user.slice/job\n",
         unified_mount("/system.slice", "/sys/fs/cgroup"),
         {{"sys/fs/cgroup/cpu.max", "100000 100000\n"},
          {"sys/fs/cgroup/job/cpu.max", "100000 100000\n"}},
         std::nullopt},
        {"missing quota files", "0::/job\n3:cpu:/job\n",
         unified_mount("/", "/sys/fs/cgroup/unified") +
             controller_mount("/", "/sys/fs/cgroup/cpu", "cpu"),
         {{"sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "100000\n"}}, std::nullopt},
        {"unreadable quota files", "0::/job\n", unified_mount("/", "/sys/fs/cgroup"),
         {{"sys/fs/cgroup/job/cpu.max", "\n"}}, std::nullopt},
        {"no cgroup mounted", "0::/job\n", root_mount,
         {{"sys/fs/cgroup/job/cpu.max", "100000 100000\n"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so that quota files of an earlier one, often at the same path,
        // can't answer for it.
        temporary_directory root;
        std::filesystem::create_directories(root.path / "proc/self");
        // The unnamed stream closes at the end of the statement, so the text is on disk before it
        // is read.
        std::ofstream(root.file("proc/self/cgroup")) << c.cgroup;
        std::ofstream(root.file("proc/self/mountinfo")) << c.mountinfo;
        for (const auto& [path, text] : c.files) {
            // A stream doesn't create folders and would fail silently, which a case expecting no
            // quota could not tell from success.
            std::filesystem::create_directories((root.path / path).parent_path());
            std::ofstream(root.file(path)) << text;
        }
        // Compared as optionals, so no quota differs from any number. A mismatch is reported with
        // the case's name and the remaining cases still run.
        EXPECT_EQ(cgroup_cpu_quota({root.file("proc/self"), root.path.string()}), c.cpus)
            << c.what;
    }
}

// Not even the proc/self folder exists here; the call has to return empty, and an exception would
// fail the test.
TEST(cgroup_cpu_quota, is_nothing_without_the_process_files) {
    temporary_directory root;
    EXPECT_EQ(cgroup_cpu_quota({root.file("proc/self"), root.path.string()}), std::nullopt);
}

}  // namespace
}  // namespace lumarin
