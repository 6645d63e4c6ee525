"""examples/catalog.py on a Dask cluster of two local worker processes: a folder of three
short clips and one broken file becomes three ladders, and the broken file's exception
comes back to the caller with its type and message."""

import importlib.util
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import lumarin
from conftest import make_clip, write_key_info
from hls_checks import Rendition, looks_like_ts, read_master_playlist

# A local cluster's processes must answer each other within its timeouts, as they
# start and as they stop.
pytestmark = pytest.mark.timed

CATALOG = Path(__file__).resolve().parents[2] / "examples" / "catalog.py"
CLIPS = ["talk.mp4", "film.mkv", "news.ts"]
BROKEN = "broken.mp4"


@pytest.fixture(scope="module")
def catalog():
    spec = importlib.util.spec_from_file_location("catalog", CATALOG)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    """The clips, the broken file and, among them, the key-info file and its key,
    which the example must pass over as not videos."""
    folder = tmp_path_factory.mktemp("videos")
    for name in CLIPS:
        make_clip(folder / name, seconds=1)
    (folder / BROKEN).write_bytes(random.Random(4).randbytes(16 * 1024))
    info, key, _ = write_key_info(folder)
    return folder, info, key


@pytest.fixture(scope="module")
def client(catalog):
    with catalog.connect(n_workers=2) as client:
        yield client


def broken_message(folder):
    return (f"cannot make renditions of '{folder / BROKEN}': "
            "Invalid data found when processing input")


def check_ladder(folder, key, work_dir):
    assert read_master_playlist(folder / "master.m3u8") == [
        ({"BANDWIDTH": "400000", "RESOLUTION": "640x360"}, "360p.m3u8")]
    rendition = Rendition(folder / "360p.m3u8", key, work_dir)
    assert rendition.playlist.ended and rendition.playlist.segments
    assert looks_like_ts(rendition.decrypted_segment(0))


def test_workers_are_two_processes_running_the_build_under_test(client):
    files = client.run(lambda: lumarin.__file__)
    pids = client.run(os.getpid)
    assert list(files.values()) == [lumarin.__file__] * 2
    assert len(set(pids.values()) | {os.getpid()}) == 3


def test_every_clip_becomes_a_ladder_and_the_broken_files_error_comes_back(
        catalog, client, videos, tmp_path):
    folder, info, key = videos
    ended = []
    outcomes = catalog.transcode_catalog(client, folder, tmp_path / "out", info,
                                         resolution=["360p"],
                                         report=lambda video, error: ended.append(video.name))

    assert sorted(ended) == sorted(video.name for video in outcomes) == sorted(CLIPS + [BROKEN])
    for video, error in outcomes.items():
        ladder = tmp_path / "out" / video.stem
        if video.name == BROKEN:
            assert type(error) is ValueError
            assert str(error) == broken_message(folder)
            assert not ladder.exists()
        else:
            assert error is None
            check_ladder(ladder, key, tmp_path / "checks" / video.stem)


def test_command_line_on_a_running_scheduler(client, videos, tmp_path):
    folder, info, key = videos
    done = subprocess.run(
        [sys.executable, str(CATALOG), str(folder), str(tmp_path / "out"), "--key", str(info),
         "--resolution", "360p", "--scheduler", client.scheduler.address],
        capture_output=True, text=True, timeout=120)

    assert done.returncode == 1, done.stderr
    assert sorted(done.stdout.splitlines()) == sorted(
        [f"ok      {name}" for name in CLIPS]
        + [f"failed  {BROKEN}: ValueError: {broken_message(folder)}",
           "3 of 4 videos made into ladders"])
    for name in CLIPS:
        stem = Path(name).stem
        check_ladder(tmp_path / "out" / stem, key, tmp_path / "checks" / stem)


def test_videos_that_would_share_a_ladder_folder_are_refused(catalog, tmp_path):
    for name in ["talk.mp4", "talk.mkv", "film.mp4"]:
        (tmp_path / name).write_bytes(b"")
    with pytest.raises(ValueError, match="share a ladder folder: talk$"):
        catalog.videos_in(tmp_path)
