"""examples/catalog.py's progress: each video's fraction, read from its call's staging
folder against the duration the caller probes, rises from 0 to 1 through the seconds of
segments written, and the display's totals count a video that fails. Every call is held
part-way through its input (the read shim) until the caller has seen it part done, so
what is seen does not hang on timing."""

import io
import re
import threading
from pathlib import Path

import pytest
from rich.console import Console

from conftest import make_clip, write_key_info
from hls_checks import probe
from read_shim import shim_environment
from test_catalog_example import BROKEN, broken_message, catalog  # noqa: F401  (catalog: the example)

# A local cluster's processes must answer each other within its timeouts.
pytestmark = pytest.mark.timed

# Read front to back, with the index first, so that a held call has read only the
# start. (An MPEG-TS would not do: a call reads far into one looking for late sound.)
CLIPS = ["talk.mp4", "film.mov", "news.m4v"]
SECONDS = 18
HOLD_FROM = 0.6
# Long enough for any call to be seen part done; a call that never is gets released
# then, and the checks below say so.
RELEASE_ALL_AFTER_SECONDS = 120


@pytest.fixture
def held_videos(tmp_path, monkeypatch):
    """The clips and a broken file, with every process started from now on holding its
    reads of a clip past HOLD_FROM of it until the returned folder holds a file of the
    clip's name."""
    folder = tmp_path / "videos"
    folder.mkdir()
    clips = [make_clip(folder / name, size="160x90", seconds=SECONDS,
                       extra=("-movflags", "+faststart")) for name in CLIPS]
    (folder / BROKEN).write_bytes(b"\0" * 4096)
    release = tmp_path / "release"
    release.mkdir()
    for name, value in shim_environment(clips, hold_from=HOLD_FROM, release=release).items():
        monkeypatch.setenv(name, value)
    return folder, release


def segment_ends(playlist):
    """The seconds from the start at which each segment the playlist lists ends."""
    ends, total = [], 0.0
    for seconds in re.findall(r"^#EXTINF:([0-9.]+),", playlist.read_text(), re.MULTILINE):
        total += float(seconds)
        ends.append(total)
    return ends


def duration(video):
    return float(probe(video, "-show_format")["format"]["duration"])


def test_fractions_rise_by_segments_to_one_and_the_totals_count_a_failure(
        catalog, held_videos, tmp_path):
    folder, release = held_videos
    info, _, _ = write_key_info(tmp_path)
    out = tmp_path / "out"
    seen = {}
    console = Console(file=io.StringIO(), force_terminal=True, width=500)
    released_late = threading.Event()

    def release_all():
        released_late.set()
        for name in CLIPS:
            (release / name).touch()

    safety = threading.Timer(RELEASE_ALL_AFTER_SECONDS, release_all)
    safety.start()
    try:
        with catalog.connect(n_workers=2) as client, \
                catalog.progress_display(len(CLIPS) + 1, console) as (report, show):
            def progress(video, fraction):
                seen.setdefault(video.name, []).append(fraction)
                show(video, fraction)
                if 0 < fraction < 1:
                    (release / video.name).touch()

            outcomes = catalog.transcode_catalog(client, folder, out, info,
                                                 resolution=["360p"], report=report,
                                                 progress=progress)
    finally:
        safety.cancel()
    assert not released_late.is_set(), f"a call was never seen part done: {seen}"

    assert {video.name: type(error) for video, error in outcomes.items()} == \
        {**{name: type(None) for name in CLIPS}, BROKEN: ValueError}
    # The broken file's call ends at its probe, before it has a staging folder.
    assert sorted(seen) == sorted(CLIPS)
    for name, fractions in seen.items():
        assert fractions[0] == 0 and fractions[-1] == 1, (name, fractions)
        assert fractions == sorted(set(fractions)), (name, fractions)
        between = fractions[1:-1]
        assert between, f"{name}: never seen part done: {fractions}"
        # Each is a whole number of the segments the finished rendition lists.
        length = duration(folder / name)
        ends = [end / length for end in segment_ends(out / Path(name).stem / "360p.m3u8")]
        for fraction in between:
            assert min(abs(fraction - end) for end in ends[:-1]) < 1e-3, (name, fraction, ends)

    screen = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", console.file.getvalue())
    shown = [tuple(map(int, counts))
             for counts in re.findall(r"(\d+) done, (\d+) failed, (\d+) left", screen)]
    assert shown[0] == (0, 0, 4) and shown[-1] == (3, 1, 0)
    assert all(sum(counts) == 4 for counts in shown)
    assert shown == sorted(shown, key=lambda counts: counts[2], reverse=True)
    assert sorted(line.rstrip() for line in screen.splitlines()
                  if line.startswith(("ok ", "failed "))) == \
        sorted([f"ok      {name}" for name in CLIPS]
               + [f"failed  {BROKEN}: ValueError: {broken_message(folder)}"])
