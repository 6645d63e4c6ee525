"""examples/catalog.py makes each call in a child process, so that its Dask worker goes
on answering the scheduler through a call longer than the scheduler's worker-ttl, and
a cancelled task's call ends with it. The calls are made long by reading their input
slowly (the read shim), not by making them work long."""

import os
import time
from pathlib import Path

import dask
import pytest

from conftest import make_clip, write_key_info
from hls_checks import read_master_playlist
from read_shim import shim_environment
from test_catalog_example import catalog  # noqa: F401  (the example, loaded as a module)

# A worker that a busy machine keeps from answering within the short worker-ttl is
# taken for dead.
pytestmark = pytest.mark.alone

LONG_CALL_SECONDS = 16
WORKER_TTL = "3s"


def slow_video(tmp_path, monkeypatch, seconds_per_pass):
    """A folder with one short video that every process started from now on reads at a
    rate that makes one pass over it last `seconds_per_pass`; the first process to
    read it leaves its pid in the returned mark file."""
    folder = tmp_path / "videos"
    folder.mkdir()
    video = make_clip(folder / "slow.mp4", size="160x90", seconds=1)
    mark = tmp_path / "reader.pid"
    rate = max(1, int(video.stat().st_size / seconds_per_pass))
    for name, value in shim_environment(video, bytes_per_second=rate, mark=mark).items():
        if os.environ.get(name) != value:
            monkeypatch.setenv(name, value)
    return folder, video, mark


def test_a_call_longer_than_the_worker_ttl_completes(catalog, tmp_path, monkeypatch):
    # The probe and the rendition read the whole clip more than three times between them.
    folder, video, _ = slow_video(tmp_path, monkeypatch, LONG_CALL_SECONDS / 3)
    info, _, _ = write_key_info(tmp_path)
    with dask.config.set({"distributed.scheduler.worker-ttl": WORKER_TTL}):
        with catalog.connect(n_workers=1) as client:
            started = time.monotonic()
            outcomes = catalog.transcode_catalog(client, folder, tmp_path / "out", info,
                                                 resolution=["360p"])
            took = time.monotonic() - started
    assert outcomes == {video: None}
    assert took >= LONG_CALL_SECONDS - 1
    assert [uri for _, uri in read_master_playlist(tmp_path / "out" / "slow" / "master.m3u8")] \
        == ["360p.m3u8"]


def test_cancelling_a_future_ends_its_call(catalog, tmp_path, monkeypatch):
    _, video, mark = slow_video(tmp_path, monkeypatch, 600)
    info, _, _ = write_key_info(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    with catalog.connect(n_workers=1) as client:
        future = client.submit(catalog.encode_in_child, str(video), str(out / "master.m3u8"),
                               resolution=["360p"], bitrate=[], key=str(info), pure=False)
        deadline = time.monotonic() + 60
        while not mark.exists() or not mark.read_text():
            assert time.monotonic() < deadline, "the call did not start"
            time.sleep(0.05)
        child = int(mark.read_text())
        future.cancel()
        deadline = time.monotonic() + 10
        while Path(f"/proc/{child}").exists():
            assert time.monotonic() < deadline, "the call went on after the cancel"
            time.sleep(0.1)
    assert not (out / "master.m3u8").exists()
