"""A call in a cgroup with a CPU quota sizes its decoders for the CPUs the quota
gives, not for the cores of the affinity mask, as in a container limited to a few
CPUs on a large host. The threads are counted where the library names them."""

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import run_ffmpeg

# A decoder's frame threads, "av:hevc:df0" and on; with one thread it makes none and
# decodes on the thread that calls it.
DECODER_THREAD = "av:hevc:df"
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


def most_decoder_threads(process):
    """The most decoder threads the running process had at any one time."""
    most = 0
    while process.poll() is None:
        names = []
        for task in Path(f"/proc/{process.pid}/task").glob("*/comm"):
            try:
                names.append(task.read_text())
            except OSError:
                pass  # the thread ended
        most = max(most, sum(name.startswith(DECODER_THREAD) for name in names))
        time.sleep(0.02)
    return most


@pytest.fixture(scope="module")
def hevc_clip(tmp_path_factory):
    path = tmp_path_factory.mktemp("quota") / "hevc_1080p60.mp4"
    run_ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-t", "3",
               "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
               "-pix_fmt", "yuv420p", str(path))
    return path


# Where the quota is not below the machine's cores the test shows nothing.
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 8, reason="needs 8 cores or more")
@pytest.mark.parametrize("cpus, threads", [(2, 1), (4, 2)])
def test_a_cpu_quota_sizes_the_decoder_as_that_many_cores(hevc_clip, key_info, tmp_path, cpus,
                                                          threads):
    folder = quota_cgroup(f"lumarin-quota-{os.getpid()}-{cpus}", cpus)
    if folder is None:
        pytest.skip("no writable cgroup with the cpu controller")
    try:
        script = textwrap.dedent(f"""
            import lumarin
            lumarin.hls_encoder({str(hevc_clip)!r}, {str(tmp_path / 'master.m3u8')!r},
                                ["360p"], [], {str(key_info)!r})
        """)

        def in_the_cgroup():
            (folder / "cgroup.procs").write_text(str(os.getpid()))

        process = subprocess.Popen([sys.executable, "-c", script], preexec_fn=in_the_cgroup,
                                   stderr=subprocess.PIPE, text=True)
        try:
            most = most_decoder_threads(process)
            _, errors = process.communicate(timeout=120)
        finally:
            process.kill()
            process.wait()
        assert process.returncode == 0, errors
        assert (tmp_path / "360p.m3u8").exists()
        # One thread is the decode in line, without threads of its own.
        assert max(most, 1) == threads
    finally:
        remove_cgroup(folder)
