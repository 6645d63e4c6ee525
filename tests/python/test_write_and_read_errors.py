"""A file the muxer cannot write, or an input that cannot be read to its end, fails
its rendition with the file and the system's words; the other renditions and the
master go on, and the master never lists a rendition that was not written whole."""

import ctypes
import os
import resource
import signal
import tempfile
from pathlib import Path

import pytest

from child_call import call_in_child
from conftest import run_ffmpeg, write_key_info
from hls_checks import Ladder, looks_like_ts, read_master_playlist
from read_shim import shim_environment

RUNGS = ["1080p", "360p"]
BITRATES = [5000000, 100000]
# Far above a 360p segment of NOISY_SECONDS at 100 kb/s and its sound, far below a
# 1080p one at 5 Mb/s.
FILE_SIZE_LIMIT = 600 * 1024
NOISY_SECONDS = 3


@pytest.fixture(scope="module")
def noisy_clip(tmp_path_factory):
    """Noise, which the encoder cannot squeeze below its target bitrate."""
    path = tmp_path_factory.mktemp("noisy") / "noisy.mp4"
    run_ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30,noise=alls=80:allf=t+u",
               "-f", "lavfi", "-i", "sine=frequency=440", "-t", str(NOISY_SECONDS),
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
               str(path))
    return path


@pytest.fixture(scope="module")
def long_ts_clip(tmp_path_factory):
    """Ten seconds of MPEG-TS: its header is at its start, so the probe reads little of it."""
    path = tmp_path_factory.mktemp("long") / "long.ts"
    run_ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-f", "lavfi", "-i",
               "sine=frequency=440", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", "-c:a", "aac", str(path))
    return path


def failures(message):
    """{rung: reason} from "N of M renditions failed" and its lines."""
    lines = message.splitlines()
    assert lines[0].endswith("renditions failed"), message
    return dict(line.strip().split(": ", 1) for line in lines[1:])


def assert_whole(ladder, rung):
    rendition = ladder.rendition(rung)
    assert rendition.playlist.ended and rendition.playlist.segments
    for index in range(len(rendition.segment_paths)):
        assert looks_like_ts(rendition.decrypted_segment(index)), f"{rung} segment {index}"


def visible(folder):
    return sorted(p.name for p in Path(folder).iterdir() if not p.name.startswith("."))


@pytest.mark.alone
def test_a_file_size_limit_fails_the_rendition_whose_segment_exceeds_it(tmp_path, noisy_clip):
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))

    outcome = call_in_child(noisy_clip, ladder.master, ladder.info, RUNGS, BITRATES,
                            preexec_fn=limit_file_size)
    assert outcome is not None and outcome[0] == "RuntimeError", outcome
    assert failures(outcome[1]) == {"1080p": "writing 1080p_000.ts: File too large"}
    assert read_master_playlist(ladder.master) == [
        ({"BANDWIDTH": "100000", "RESOLUTION": "640x360"}, "360p.m3u8")]
    assert_whole(ladder, "360p")
    assert visible(ladder.folder) == ["360p.m3u8", "360p_000.ts", "master.m3u8"]


@pytest.fixture
def small_tmpfs():
    """A tmpfs too small for a 1080p segment of the noisy clip; the suite runs as root
    in the dev root's own mount namespace, where mounting one touches nothing else."""
    folder = Path(tempfile.mkdtemp(prefix="small-tmpfs-"))
    libc = ctypes.CDLL(None, use_errno=True)
    size = f"size={FILE_SIZE_LIMIT // 1024}k".encode()
    mounted = os.geteuid() == 0 and libc.mount(b"tmpfs", bytes(folder), b"tmpfs", 0, size) == 0
    if not mounted:
        folder.rmdir()
        if os.environ.get("CI") == "true":
            pytest.fail("cannot mount a tmpfs (the suite runs as root in its own mount namespace)")
        pytest.skip("mounting a tmpfs needs root in a mount namespace of its own")
    try:
        yield folder
    finally:
        assert libc.umount2(bytes(folder), 0) == 0, os.strerror(ctypes.get_errno())
        folder.rmdir()


def test_a_full_file_system_fails_every_rendition_it_stopped(tmp_path, noisy_clip, small_tmpfs):
    (small_tmpfs / "out").mkdir()
    info, key, iv = write_key_info(tmp_path)
    ladder = Ladder(small_tmpfs / "out" / "master.m3u8", key, iv, info, tmp_path / "checks")
    with pytest.raises(RuntimeError) as caught:
        ladder.encode(noisy_clip, resolution=RUNGS, bitrate=BITRATES)
    failed = failures(str(caught.value))
    assert "1080p" in failed
    assert all(reason.endswith(": No space left on device") and "_0" in reason
               for reason in failed.values()), failed
    listed = [uri.removesuffix(".m3u8") for _, uri in read_master_playlist(ladder.master)] \
        if ladder.master.exists() else []
    assert sorted(listed + list(failed)) == sorted(RUNGS)
    for rung in listed:
        assert_whole(ladder, rung)
    for rung in failed:
        assert not (ladder.folder / f"{rung}.m3u8").exists()
    assert [p.name for p in ladder.folder.iterdir() if p.name.startswith(".")] == []


def test_a_segment_path_taken_by_a_directory_fails_that_rendition(tmp_path, noisy_clip):
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))
    (ladder.folder / "360p_000.ts").mkdir()
    with pytest.raises(RuntimeError) as caught:
        ladder.encode(noisy_clip, resolution=["480p", "360p"], bitrate=[500000, 100000])
    assert failures(str(caught.value)) == {
        "360p": "moving 360p_000.ts into place: Is a directory"}
    assert [uri for _, uri in read_master_playlist(ladder.master)] == ["480p.m3u8"]
    assert_whole(ladder, "480p")
    assert visible(ladder.folder) == ["360p_000.ts", "480p.m3u8", "480p_000.ts", "master.m3u8"]
    assert (ladder.folder / "360p_000.ts").is_dir()


def test_a_read_error_in_the_middle_of_the_input_fails_the_rendition(tmp_path, long_ts_clip):
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))
    env = shim_environment(long_ts_clip, fail_at=long_ts_clip.stat().st_size * 8 // 10)
    outcome = call_in_child(long_ts_clip, ladder.master, ladder.info, ["360p"], env=env)
    assert outcome == ("RuntimeError",
                       "1 of 1 renditions failed\n  360p: reading the input: Input/output error")
    assert visible(ladder.folder) == []
