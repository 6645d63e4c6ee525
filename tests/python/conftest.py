"""Fixtures shared by the Python suite: small media clips made with the ffmpeg tool,
key-info files, and the module under test."""

import json
import os
import re
import secrets
import shutil
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest

import lumarin  # noqa: F401  (imported once so a broken build fails every test early)
from fixture_cache import run_kept

FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "end_to_end: calls the module on real media; ./dev test runs these again "
                   "under AddressSanitizer and UndefinedBehaviorSanitizer")
    config.addinivalue_line(
        "markers", "timed: waits on real time against a limit (a real player playing a ladder, "
                   "a Dask cluster's heartbeats); ./dev test runs these after the others, a few "
                   "at a time at most")
    config.addinivalue_line(
        "markers", "alone: sets a process limit, times the module or needs the machine quiet; "
                   "./dev test runs these last, one at a time")


# Seconds that each test took when it last ran, which tools/test_report.py records
# after every leg of ./dev test.
DURATIONS = Path(os.environ.get("LUMARIN_TEST_DURATIONS", Path(__file__).resolve().parents[2]
                                / "build" / "test-durations.json"))


# Before pytest-xdist's own hook, which reads the groups into the tests' ids.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(items):
    """On a pytest-xdist worker, the tests that share a module-scoped fixture go to one
    worker, one group for each of the fixture's parameters, so that each ladder is made
    once a run."""
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        return
    for item in items:
        group = shared_fixture_group(item)
        if group:
            item.add_marker(pytest.mark.xdist_group(group))


# After pytest's own ordering, which keeps the tests of one fixture together, and
# before pytest-xdist sends the worker's list of tests.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_finish(session):
    """On a pytest-xdist worker, the groups that took longest last time go out first,
    so that the run does not end waiting on one of them. Every worker orders the same."""
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        return
    try:
        took = json.loads(DURATIONS.read_text())
    except (OSError, ValueError):
        took = {}
    scopes = {}
    for item in session.items:
        scopes.setdefault(shared_fixture_group(item) or item.nodeid, []).append(item)

    # A test not seen before may be the longest of all; where none has been seen, a
    # group of many tests on one ladder goes before a test alone.
    def cost(scope):
        return sum(took.get(re.sub(r"@[^\[\]@]*$", "", item.nodeid), float("inf"))
                   for item in scope), len(scope)
    session.items[:] = [item for scope in sorted(scopes.values(), key=cost, reverse=True)
                        for item in scope]


def shared_fixture_group(item):
    """The module, and the parameters of its module-scoped fixtures, of a test that uses
    one; None for a test that shares nothing costly."""
    info = getattr(item, "_fixtureinfo", None)
    shared = sorted(name for name, defs in (info.name2fixturedefs.items() if info else ())
                    if defs and defs[-1].scope == "module")
    if not shared:
        return None
    params = getattr(getattr(item, "callspec", None), "params", {})
    group = "::".join([item.module.__name__,
                       *(f"{name}={params[name]}" for name in shared if name in params)])
    # pytest-xdist appends it to the test's id after an "@".
    return re.sub(r"[\[\]@]", "_", group)


def run_ffmpeg(*args):
    """Runs the ffmpeg tool quietly, or takes what the same arguments made before from
    the fixture cache; fixtures only, never the module's own work."""
    run_kept(FFMPEG, ("-hide_banner", "-loglevel", "error", "-y"), args)


def make_clip(path, size="320x180", rate=30, seconds=2.0, audio="stereo",
              sample_rate=44100, video=True, extra=()):
    """A test picture with a tone. `audio` is a channel layout name or None."""
    inputs = []
    if video:
        inputs += ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}"]
    if audio:
        inputs += ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={sample_rate}"]
    codecs = []
    if video:
        codecs += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]
    if audio:
        codecs += ["-c:a", "aac", "-ac", str(layout_channels(audio)), "-channel_layout", audio]
    run_ffmpeg(*inputs, "-t", str(seconds), *codecs, *extra, str(path))
    return Path(path)


def layout_channels(layout):
    return {"mono": 1, "stereo": 2, "5.1": 6}[layout]


def write_key_info(folder, uri="enc.key"):
    """A fresh AES-128 key and the three-line key-info file that points at it."""
    folder = Path(folder)
    key = secrets.token_bytes(16)
    iv = secrets.token_hex(16)
    (folder / "enc.key").write_bytes(key)
    info = folder / "enc.keyinfo"
    info.write_text(f"{uri}\n{folder / 'enc.key'}\n{iv}\n")
    return info, key, bytes.fromhex(iv)


@pytest.fixture(scope="session")
def clip_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("clips")


@pytest.fixture(scope="session")
def landscape_clip(clip_dir):
    return make_clip(clip_dir / "landscape.mp4", size="320x180")


@pytest.fixture(scope="session")
def portrait_clip(clip_dir):
    return make_clip(clip_dir / "portrait.mp4", size="180x320")


@pytest.fixture
def key_info(tmp_path):
    return write_key_info(tmp_path)[0]


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Runs the test with the temporary folder as working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


# Picture rates every player must play a ladder of to its end: a timelapse, slow screen
# recordings, webcams and animations, film and TV rates, the encoder's own clock and a
# rate above it (where pictures are dropped), and a variable-rate recording; then
# recordings whose pictures come as real ones do (variable_rate_clips.py).
FRAME_RATES = (1, 5, 8, 12, 15, 24, 25, 30, 60, "vfr", "screen-capture", "screen-recording",
               "camera")
FRAME_RATE_SECONDS = 4
FRAME_RATE_RUNG = "360p"
# Pictures on a 1/30 s grid, two kept of every six ticks: some 15 a second, unevenly.
VARIABLE_RATE = ("-vf", "setpts=(N+2*floor(N/2))/30/TB", "-fps_mode", "passthrough")


@dataclass
class RecordedRate:
    """A clip made like a real recording: how it is made (into the path given), and how
    long it plays."""
    make: Callable
    seconds: float


def recorded_rates():
    import variable_rate_clips as clips
    return {
        "screen-capture": RecordedRate(
            lambda path: clips.screen_capture(path, seconds=20, size="320x180"), 20),
        "screen-recording": RecordedRate(
            lambda path: clips.screen_recording(path.with_suffix(".ogv"), seconds=10), 10),
        "camera": RecordedRate(lambda path: clips.camera(path, seconds=5, size="320x180"), 5),
    }


def frame_rate_id(rate):
    if isinstance(rate, str):
        return "variable-rate" if rate == "vfr" else rate
    return f"{rate}fps"


def frame_rate_seconds(rate):
    """How long the clip of one of FRAME_RATES plays."""
    recorded = recorded_rates().get(rate)
    return recorded.seconds if recorded else FRAME_RATE_SECONDS


@pytest.fixture(scope="session")
def frame_rate_ladder(tmp_path_factory):
    """A function from one of FRAME_RATES to the one-rung ladder of a short clip at
    that rate, with its key beside the playlists; each made once for the session."""
    from hls_checks import Ladder

    made = {}

    def ladder(rate):
        if rate not in made:
            root = tmp_path_factory.mktemp(f"rate-{rate}")
            (root / "out").mkdir()
            recorded = recorded_rates().get(rate)
            if recorded:
                clip = recorded.make(root / "clip.mp4")
            else:
                variable = rate == "vfr"
                clip = make_clip(root / "clip.mp4", size="160x90", rate=30 if variable else rate,
                                 seconds=FRAME_RATE_SECONDS,
                                 extra=VARIABLE_RATE if variable else ())
            # The players' tests run in a part of their own, which reads the same ladder.
            made[rate] = Ladder.kept(root, clip, resolution=[FRAME_RATE_RUNG], bitrate=[])
        return made[rate]

    return ladder
