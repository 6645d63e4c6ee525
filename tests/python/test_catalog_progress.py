"""examples/catalog.py's progress: each video's fraction, read from its call's staging
folder against the duration the caller probes, rises from 0 to 1 through the seconds of
segments written; a video whose container gives no duration rises by those seconds
alone, with no total; and the display's totals count a video that fails. Every call is
held part-way through its input (the read shim) until the caller has seen it part done,
so what is seen does not hang on timing."""

import io
import re
from pathlib import Path

import pytest
from rich.console import Console

from conftest import make_clip, write_key_info
from hls_checks import probe
from read_shim import release_all_after, shim_environment
from test_catalog_example import BROKEN, broken_message, catalog  # noqa: F401  (catalog: the example)

# A local cluster's processes must answer each other within its timeouts.
pytestmark = pytest.mark.timed

# Read front to back, with the index first, so that a held call has read only the
# start. (An MPEG-TS would not do: a call reads far into one looking for late sound.)
# The Matroska file is written as a live recording is, with no duration in its header.
CLIPS = {"talk.mp4": ("-movflags", "+faststart"), "film.mov": ("-movflags", "+faststart"),
         "news.m4v": ("-movflags", "+faststart"), "live.mkv": ("-live", "1")}
UNKNOWN_LENGTH = "live.mkv"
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
    clips = [make_clip(folder / name, size="160x90", seconds=SECONDS, extra=extra)
             for name, extra in CLIPS.items()]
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
    with release_all_after(RELEASE_ALL_AFTER_SECONDS, release, CLIPS) as released_late:
        with catalog.connect(n_workers=2) as client, \
                catalog.progress_display(len(CLIPS) + 1, console) as (report, show):
            def progress(video, fraction, seconds):
                seen.setdefault(video.name, []).append((fraction, seconds))
                show(video, fraction, seconds)
                if seconds > 0 and fraction != 1:
                    (release / video.name).touch()

            outcomes = catalog.transcode_catalog(client, folder, out, info,
                                                 resolution=["360p"], report=report,
                                                 progress=progress)
    assert not released_late.is_set(), f"a call was never seen part done: {seen}"

    assert {video.name: type(error) for video, error in outcomes.items()} == \
        {**{name: type(None) for name in CLIPS}, BROKEN: ValueError}
    # The broken file's call ends at its probe, before it has a staging folder.
    assert sorted(seen) == sorted(CLIPS)
    for name, calls in seen.items():
        unknown = name == UNKNOWN_LENGTH
        assert calls[0] == (None if unknown else 0.0, 0.0) and calls[-1][0] == 1, (name, calls)
        # Each call comes further: by its seconds where the length is unknown (the last,
        # at the end, may list no more), by its fraction elsewhere.
        rising = [s for _, s in calls[:-1]] if unknown else [f for f, _ in calls]
        assert rising == sorted(set(rising)), (name, calls)
        assert [s for _, s in calls] == sorted(s for _, s in calls), (name, calls)
        between = calls[1:-1]
        assert between, f"{name}: never seen part done: {calls}"
        # Each is a whole number of the segments the finished rendition lists, and the
        # end all of them.
        ends = segment_ends(out / Path(name).stem / "360p.m3u8")
        assert calls[-1][1] == pytest.approx(ends[-1], abs=1e-3), (name, calls, ends)
        length = None if unknown else duration(folder / name)
        for fraction, seconds in between:
            assert min(abs(seconds - end) for end in ends) < 1e-3, (name, seconds, ends)
            if unknown:
                assert fraction is None, (name, calls)
            else:
                assert fraction == pytest.approx(seconds / length, abs=1e-3), (name, calls)

    screen = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", console.file.getvalue())
    shown = [tuple(map(int, counts))
             for counts in re.findall(r"(\d+) done, (\d+) failed, (\d+) left", screen)]
    videos = len(CLIPS) + 1
    assert shown[0] == (0, 0, videos) and shown[-1] == (videos - 1, 1, 0)
    assert all(sum(counts) == videos for counts in shown)
    assert shown == sorted(shown, key=lambda counts: counts[2], reverse=True)
    # The bar of unknown length counts its seconds.
    assert re.search(rf"^  {re.escape(UNKNOWN_LENGTH)} .* [1-9]\d* s ", screen, re.MULTILINE)
    assert sorted(line.rstrip() for line in screen.splitlines()
                  if line.startswith(("ok ", "failed "))) == \
        sorted([f"ok      {name}" for name in CLIPS]
               + [f"failed  {BROKEN}: ValueError: {broken_message(folder)}"])
