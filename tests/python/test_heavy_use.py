"""Heavy use of one process: many calls in a row, calls from several Python
threads at once, and a long list of rungs full of repeats and unknown names."""

import json
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import lumarin
from conftest import make_clip, write_key_info
from hls_checks import Ladder, read_master_playlist
from hostile_call import under_sanitizers

pytestmark = pytest.mark.end_to_end

RUNGS = {"1080p": (1920, 1080), "720p": (1280, 720), "480p": (854, 480), "360p": (640, 360)}
DEFAULT_BITRATES = {"1080p": 5000000, "720p": 2500000, "480p": 1000000, "360p": 400000}

CALLS_IN_A_ROW = 30
# A rendition that leaked its encoders, frames or buffers would add tens of
# megabytes a call; allocator noise between calls is well under one.
PEAK_GROWTH_LIMIT_KB = 32 * 1024


@pytest.fixture(scope="module")
def blip(clip_dir):
    """Half a second of a tiny picture: cheap enough for many calls and for the
    1080p rung."""
    return make_clip(clip_dir / "blip.mp4", size="64x36", seconds=0.5)


@pytest.mark.skipif(under_sanitizers(), reason="AddressSanitizer holds freed memory back, "
                    "so resident size says nothing of leaks; its leak checker judges the native tests")
def test_calls_in_a_row_keep_peak_memory_flat(tmp_path, blip, key_info):
    # A fresh interpreter, so that only these calls count.
    script = textwrap.dedent(f"""
        import json, resource, lumarin
        peaks = []
        for i in range({CALLS_IN_A_ROW}):
            lumarin.hls_encoder({str(blip)!r}, {str(tmp_path)!r} + f"/call{{i}}.m3u8", ["360p"],
                                key={str(key_info)!r})
            peaks.append(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        print(json.dumps(peaks))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True)
    peaks = json.loads(done.stdout)
    assert peaks[-1] - peaks[0] <= PEAK_GROWTH_LIMIT_KB, (
        f"peak after the first call {peaks[0]} kB, after the last {peaks[-1]} kB: {peaks}")


def rendition_bytes(ladder, rung):
    """The media playlist and the decrypted segments: what a player gets."""
    rendition = ladder.rendition(rung)
    segments = [rendition.decrypted_segment(i) for i in range(len(rendition.segment_paths))]
    return rendition.playlist_path.read_text(), segments


@pytest.mark.alone
def test_calls_from_four_threads_run_one_after_another_and_each_is_whole(tmp_path, blip):
    keys = write_key_info(tmp_path)
    alone = Ladder.at(tmp_path / "alone", keys)
    started = time.monotonic()
    alone.encode(blip, resolution=["360p"])
    one_call = time.monotonic() - started

    ladders = [Ladder.at(tmp_path / f"thread{i}", keys) for i in range(4)]
    errors = []
    barrier = threading.Barrier(len(ladders))

    def call(ladder):
        barrier.wait()
        try:
            ladder.encode(blip, resolution=["360p"])
        except Exception as error:
            errors.append(error)

    threads = [threading.Thread(target=call, args=(ladder,)) for ladder in ladders]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    # A call holds the interpreter lock throughout, so each starts after the one
    # before has ended, and the masters, each written as its call ends, are a call
    # apart; calls side by side would write them together. (The threads themselves
    # cannot tell when their call ended: the next call may take the lock first.)
    ends = sorted(ladder.master.stat().st_mtime for ladder in ladders)
    gaps = [later - earlier for earlier, later in zip(ends, ends[1:])]
    assert min(gaps) > one_call / 3, (one_call, gaps)
    expected = rendition_bytes(alone, "360p")
    for ladder in ladders:
        assert [uri for _, uri in read_master_playlist(ladder.master)] == ["360p.m3u8"]
        assert rendition_bytes(ladder, "360p") == expected


def test_repeated_and_unknown_names_plan_each_rung_once(tmp_path, blip):
    names = []
    for unknown in ("4k", "720P", "", "1080i"):
        names += ["1080p", unknown, "720p", "480p", unknown, "360p"]
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path)).encode(blip, resolution=names,
                                                                   bitrate=[])
    entries = read_master_playlist(ladder.master)
    assert [(uri, attrs["RESOLUTION"], int(attrs["BANDWIDTH"])) for attrs, uri in entries] == [
        (f"{rung}.m3u8", f"{w}x{h}", DEFAULT_BITRATES[rung]) for rung, (w, h) in RUNGS.items()]
    playlists = sorted(path.name for path in ladder.folder.glob("*.m3u8"))
    assert playlists == sorted(["master.m3u8"] + [f"{rung}.m3u8" for rung in RUNGS])
    for rung, (width, height) in RUNGS.items():
        rendition = ladder.rendition(rung)
        assert rendition.playlist.ended
        video = rendition.stream("video")
        assert (video["width"], video["height"]) == (width, height)
        segments = sorted(path.name for path in ladder.folder.glob(f"{rung}_*.ts"))
        assert segments == [uri for _, uri in rendition.playlist.segments]
