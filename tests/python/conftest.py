"""Fixtures shared by the Python suite: small media clips made with the ffmpeg tool,
key-info files, and the module under test."""

import os
import secrets
import shutil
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
# rate above it (where pictures are dropped), and a variable-rate recording.
FRAME_RATES = (1, 5, 8, 12, 15, 24, 25, 30, 60, "vfr")
FRAME_RATE_SECONDS = 4
FRAME_RATE_RUNG = "360p"
# Pictures on a 1/30 s grid, two kept of every six ticks: some 15 a second, unevenly.
VARIABLE_RATE = ("-vf", "setpts=(N+2*floor(N/2))/30/TB", "-fps_mode", "passthrough")


def frame_rate_id(rate):
    return "variable-rate" if rate == "vfr" else f"{rate}fps"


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
            variable = rate == "vfr"
            clip = make_clip(root / "clip.mp4", size="160x90", rate=30 if variable else rate,
                             seconds=FRAME_RATE_SECONDS, extra=VARIABLE_RATE if variable else ())
            made[rate] = Ladder.at(root, write_key_info(root / "out")).encode(
                clip, resolution=[FRAME_RATE_RUNG], bitrate=[])
        return made[rate]

    return ladder
