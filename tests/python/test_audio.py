"""The sound of a rendition: one stereo 44100 Hz AAC stream at -14 LUFS whatever the
input's level, layout and rate, cut into whole encoder frames stamped from a running
sample count, and kept in place against the picture."""

import pytest

from conftest import make_clip, write_key_info
from hls_checks import AUDIO_FRAME, TS_CLOCK, Ladder, streams

pytestmark = pytest.mark.end_to_end

RUNG = "360p"
TARGET_LUFS = -14
SAMPLE_RATE = 44100
FRAME_SECONDS = AUDIO_FRAME / SAMPLE_RATE

# Every channel carries the tone: a 5.1 mix whose loudness, measured before the
# downmix to stereo, is 3 LU below what the stereo mix then sounds like.
ALL_SIX = ("-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0")

# Loudnorm needs a few seconds of sound to settle on its gain.
LOUDNESS_CASES = {
    "quiet": dict(audio="stereo", sample_rate=44100, extra=("-af", "volume=-30dB")),
    "loud": dict(audio="stereo", sample_rate=44100, extra=("-af", "volume=12dB")),
    "mono-48k": dict(audio="mono", sample_rate=48000),
    "5.1-48k": dict(audio="5.1", sample_rate=48000, extra=ALL_SIX),
}


def encode(root, clip):
    return Ladder.at(root, write_key_info(root)).encode(clip, resolution=[RUNG]).rendition(RUNG)


@pytest.fixture(scope="module", params=LOUDNESS_CASES, ids=str)
def sound(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(request.param)
    clip = make_clip(root / "clip.mp4", size="160x90", seconds=5, **LOUDNESS_CASES[request.param])
    return encode(root, clip)


def test_one_stereo_aac_stream_at_44100(sound):
    audio = sound.stream("audio")
    assert (audio["codec_name"], int(audio["sample_rate"]), audio["channels"],
            audio["channel_layout"], audio["sample_fmt"]) == ("aac", SAMPLE_RATE, 2, "stereo", "fltp")


def test_loudness_is_normalised(sound):
    assert sound.loudness == pytest.approx(TARGET_LUFS, abs=1)


@pytest.fixture(scope="module")
def late_start(tmp_path_factory):
    """An MPEG-TS input, whose streams start 1.4 s in as the format usually has them."""
    root = tmp_path_factory.mktemp("late_start")
    clip = make_clip(root / "clip.ts", size="160x90", seconds=2)
    return clip, encode(root, clip)


def start_times(found):
    return {s["codec_type"]: float(s["start_time"]) for s in found}


def test_audio_keeps_its_place_against_the_picture(late_start):
    clip, rendition = late_start
    source, output = start_times(streams(clip)), start_times(rendition.streams)
    assert source["video"] > 1
    # The AAC encoder's priming frame comes ahead of the first sound, and the first
    # picture's stamp lands on the 1/30 s grid.
    slack = FRAME_SECONDS + 1 / 60 + 0.001
    assert (output["audio"] - output["video"]) == pytest.approx(
        source["audio"] - source["video"], abs=slack)


def test_audio_packets_advance_by_one_frame(late_start):
    _, rendition = late_start
    pts = [p["pts"] for p in rendition.audio_packets]
    assert len(pts) > 80
    # Counted from the first packet, so that no drift can hide between neighbours;
    # the TS clock rounds each stamp to within a tick or two.
    expected = [pts[0] + round(k * AUDIO_FRAME * TS_CLOCK / SAMPLE_RATE) for k in range(len(pts))]
    assert max(abs(a - b) for a, b in zip(pts, expected)) <= 2
