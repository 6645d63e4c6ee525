"""Child cgroups with a CPU quota, for calls that must run as in a container limited
to a few CPUs with all the host's cores in view, and the counting of a running
process's threads. Used by the suite and the benchmarks alike."""

import os
import time
from contextlib import contextmanager
from pathlib import Path

PERIOD = 100000  # microseconds


def own_cpu_cgroup():
    """This process's cgroup in the hierarchy that holds the cpu controller, where the
    whole hierarchy is mounted writable, and whether it is the unified one; None
    elsewhere."""
    own = {}
    for line in Path("/proc/self/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        own[controllers] = path
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        kind, options = fields[fields.index("-") + 1], fields[-1].split(",")
        if fields[3] != "/" or "rw" not in fields[5].split(","):
            continue
        if kind == "cgroup2" and "" in own:
            return Path(fields[4] + own[""]), True
        if kind == "cgroup" and "cpu" in options:
            path = next((p for c, p in own.items() if "cpu" in c.split(",")), None)
            if path is not None:
                return Path(fields[4] + path), False
    return None


def quota_cgroup(name, cpus):
    """A new cgroup below this process's own that allows `cpus` CPUs, or None where
    none can be made (no cgroup file system, not root, the cpu controller not
    enabled for new cgroups)."""
    found = own_cpu_cgroup()
    if found is None or os.geteuid() != 0:
        return None
    parent, unified = found
    folder = parent / name
    try:
        folder.mkdir()
    except OSError:
        return None
    try:
        if unified:
            (folder / "cpu.max").write_text(f"{cpus * PERIOD} {PERIOD}")
        else:
            (folder / "cpu.cfs_period_us").write_text(str(PERIOD))
            (folder / "cpu.cfs_quota_us").write_text(str(cpus * PERIOD))
    except OSError:
        folder.rmdir()
        return None
    return folder


def remove_cgroup(folder):
    # The cgroup can be busy for a moment after its last process ended.
    for _ in range(50):
        try:
            folder.rmdir()
            return
        except OSError:
            time.sleep(0.1)
    folder.rmdir()


@contextmanager
def cpu_quota(name, cpus):
    """A cgroup allowing `cpus` CPUs for the length of the block (None where none
    can be made), and a function that moves the calling process into it, for a
    child's preexec_fn."""
    folder = quota_cgroup(f"{name}-{os.getpid()}-{cpus}", cpus)
    if folder is None:
        yield None
        return
    try:
        yield lambda: (folder / "cgroup.procs").write_text(str(os.getpid()))
    finally:
        remove_cgroup(folder)


def thread_names(pid):
    names = []
    for task in Path(f"/proc/{pid}/task").glob("*/comm"):
        try:
            names.append(task.read_text())
        except OSError:
            pass  # the thread ended
    return names


def most_threads(process, kinds):
    """For each of `kinds` (a name and a test of a thread's name), the most threads of
    that kind the running process had at any one time, sampled until it ends."""
    most = dict.fromkeys(kinds, 0)
    while process.poll() is None:
        names = thread_names(process.pid)
        for kind, counted in kinds.items():
            most[kind] = max(most[kind], sum(map(counted, names)))
        time.sleep(0.02)
    return most
