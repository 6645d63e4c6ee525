"""A call in a cgroup with a CPU quota sizes its threads for the CPUs the quota
gives, not for the cores of the affinity mask, as in a container limited to a few
CPUs on a large host: it starts the threads, and makes the bytes, of a call pinned
to that many cores. The threads are counted as the kernel lists them, the decoder's
by the names libavcodec gives them."""

import hashlib
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import run_ffmpeg
from cpu_cgroup import cpu_quota, most_threads

THREADS = {
    "all": lambda name: True,
    # A decoder's frame threads, "av:hevc:df0" and on; with one thread it makes none
    # and decodes on the thread that calls it.
    "decoder": lambda name: name.startswith("av:hevc:df"),
}

# Where the quota is not below the machine's cores the test shows nothing.
pytestmark = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 8, reason="needs 8 cores or more")


@pytest.fixture(scope="module")
def hevc_clip(tmp_path_factory):
    path = tmp_path_factory.mktemp("quota") / "hevc_1080p60.mp4"
    run_ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-t", "3",
               "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
               "-pix_fmt", "yuv420p", str(path))
    return path


@pytest.fixture(scope="module")
def fixed_key_info(tmp_path_factory):
    """A key and IV that all calls share, so that their segments can agree to the byte."""
    folder = tmp_path_factory.mktemp("key")
    (folder / "enc.key").write_bytes(bytes(range(16)))
    info = folder / "enc.keyinfo"
    info.write_text(f"enc.key\n{folder / 'enc.key'}\n{'0f' * 16}\n")
    return info


def one_rung_call(clip, folder, key_info, preexec_fn=None):
    """The 360p rendition of `clip` made in a child process started through
    `preexec_fn`: the most threads of each kind it had at once, and one digest of
    its segments."""
    folder.mkdir()
    script = textwrap.dedent(f"""
        import lumarin
        lumarin.hls_encoder({str(clip)!r}, {str(folder / 'master.m3u8')!r},
                            ["360p"], [], {str(key_info)!r})
    """)
    process = subprocess.Popen([sys.executable, "-c", script], preexec_fn=preexec_fn,
                               stderr=subprocess.PIPE, text=True)
    try:
        most = most_threads(process, THREADS)
        _, errors = process.communicate(timeout=120)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, errors
    assert (folder / "360p.m3u8").exists()
    digest = hashlib.sha256()
    for segment in sorted(folder.glob("*.ts")):
        digest.update(segment.read_bytes())
    return most, digest.hexdigest()


@pytest.fixture(scope="module")
def unlimited(hevc_clip, fixed_key_info, tmp_path_factory):
    return one_rung_call(hevc_clip, tmp_path_factory.mktemp("unlimited") / "out", fixed_key_info)


# x264 counts the CPUs of the affinity mask for itself, and so did the decoder rule
# once; under a quota the call must count the CPUs the quota gives.
@pytest.mark.parametrize("cpus", [2, 4])
def test_a_cpu_quota_gives_the_threads_and_bytes_of_as_many_cores(
        hevc_clip, fixed_key_info, request, tmp_path, cpus):
    with cpu_quota("lumarin-quota", cpus) as into_quota:
        if into_quota is None:
            pytest.skip("no writable cgroup with the cpu controller")
        under_quota = one_rung_call(hevc_clip, tmp_path / "quota", fixed_key_info, into_quota)
    first_cpus = sorted(os.sched_getaffinity(0))[:cpus]
    pinned = one_rung_call(hevc_clip, tmp_path / "pinned", fixed_key_info,
                           lambda: os.sched_setaffinity(0, first_cpus))
    assert under_quota == pinned
    # What the quota keeps out: the decoder's and x264's threads for all the cores.
    unlimited = request.getfixturevalue("unlimited")
    assert unlimited[0]["decoder"] > pinned[0]["decoder"]
    assert unlimited[0]["all"] - unlimited[0]["decoder"] > pinned[0]["all"] - pinned[0]["decoder"]
