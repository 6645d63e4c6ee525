"""A call into a folder that holds a ladder never breaks it: renditions are made in a
hidden staging folder and moved into place whole, a failed one leaves the old files as
they were, and what a killed call left is removed by the next call into that folder,
never what a running call is using."""

import fcntl
import os
from pathlib import Path

import pytest

from child_call import call_in_child
from conftest import make_clip, run_ffmpeg, write_key_info
from hls_checks import Ladder, read_master_playlist
from read_shim import shim_environment

STAGING_PREFIX = ".lumarin-staging-"


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rerun-clips")
    long = folder / "long.ts"
    run_ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-f", "lavfi", "-i",
               "sine=frequency=440", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", "-c:a", "aac", str(long))
    return {"long": long, "short": make_clip(folder / "short.mp4", size="160x90", seconds=1)}


def snapshot(folder):
    return {p.name: p.read_bytes() for p in Path(folder).iterdir() if p.is_file()}


def test_a_failed_rerun_leaves_every_old_file_as_it_was(tmp_path, clips):
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))
    ladder.encode(clips["short"], resolution=["480p", "360p"])
    before = snapshot(ladder.folder)
    # Reading fails near the end, after the first segments of the new renditions exist.
    env = shim_environment(clips["long"], fail_at=clips["long"].stat().st_size * 9 // 10)
    outcome = call_in_child(clips["long"], ladder.master, ladder.info, ["480p", "360p"], env=env)
    assert outcome is not None and outcome[0] == "RuntimeError"
    assert outcome[1].startswith("2 of 2 renditions failed"), outcome
    assert snapshot(ladder.folder) == before
    assert sorted(p.name for p in ladder.folder.iterdir()) == sorted(before)


def test_a_rerun_replaces_a_rendition_whole_and_drops_its_unlisted_segments(tmp_path, clips):
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))
    ladder.encode(clips["long"], resolution=["360p"])
    assert len(ladder.rendition("360p").playlist.segments) == 2
    (ladder.folder / "360p_notes.ts").write_text("not a segment name")
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))
    ladder.encode(clips["short"], resolution=["360p"])
    assert [uri for _, uri in ladder.rendition("360p").playlist.segments] == ["360p_000.ts"]
    assert sorted(p.name for p in ladder.folder.iterdir()) == [
        "360p.m3u8", "360p_000.ts", "360p_notes.ts", "master.m3u8"]


def test_staging_left_by_a_killed_call_goes_and_a_running_calls_stays(tmp_path, clips):
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))
    abandoned = ladder.folder / f"{STAGING_PREFIX}abc123"
    abandoned.mkdir()
    (abandoned / "360p_000.ts").write_bytes(b"half a segment")
    in_use = ladder.folder / f"{STAGING_PREFIX}def456"
    in_use.mkdir()
    (in_use / "360p_000.ts").write_bytes(b"another call's segment")
    lock = os.open(in_use, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ladder.encode(clips["short"], resolution=["360p"])
        assert not abandoned.exists()
        assert (in_use / "360p_000.ts").read_bytes() == b"another call's segment"
    finally:
        os.close(lock)
    assert sorted(p.name for p in ladder.folder.iterdir()) == [
        f"{STAGING_PREFIX}def456", "360p.m3u8", "360p_000.ts", "master.m3u8"]
    assert [uri for _, uri in read_master_playlist(ladder.master)] == ["360p.m3u8"]
