"""Time the input must earn: a timestamp far from its neighbours, the whole input's
clock jumping a day or an hour at a time, and pictures minutes apart that really are.
A call's work and output grow with the input's packets, never with the size of a
jump: each broken clip's rendition holds what the clean clip's does, no more, and
every beep still lands on its flash."""

import pytest

from conftest import run_ffmpeg, write_key_info
from hls_checks import TS_CLOCK, Ladder, flashes_and_beeps
from test_sound_in_step import IN_STEP_SECONDS, RATE, RUNG, SIZE, make_part

pytestmark = pytest.mark.end_to_end

SECONDS = 6
PICTURES = SECONDS * RATE
BROKEN = 40     # the picture whose timestamp breaks
YEAR = 365 * 86400


def remuxed(name, clean, *bsf):
    def make(root):
        path = root / name
        run_ffmpeg("-i", str(clean(root)), "-c", "copy", *bsf, str(path))
        return path
    return make


def clean_mkv(root):
    return make_part(root / "clean.mkv", SECONDS)


def clean_ts(root):
    return make_part(root / "clean.ts", SECONDS)


def one_picture(by):
    # Matroska stores presentation times only; the demuxer gives this picture's
    # decoding time as the same.
    return remuxed(f"picture{by:+}.mkv", clean_mkv,
                   "-bsf:v", f"setts=pts=if(eq(N\\,{BROKEN})\\,PTS+{by}/TB\\,PTS)")


def one_ts_picture(by):
    # A TS keeps the decoding time apart; only the presentation time breaks. The tool
    # writes no time that goes back, but the 33-bit clock takes 2^33 ticks ahead
    # for the same.
    return remuxed(f"picture{by:+}.ts", clean_ts,
                   "-bsf:v", f"setts=pts=if(eq(N\\,{BROKEN})\\,PTS+{by % 2 ** 33}\\,PTS)")


def whole_input(expression, name):
    # Every packet of both streams from the same instant on, as a recorder whose
    # clock is set, or which stamps the wall clock on each clip it records.
    return remuxed(name, clean_mkv, "-bsf", f"setts=ts={expression}")


# Name: (fixture maker, what is broken).
CASES = {
    "picture+600s": one_picture(600),
    "picture+1year": one_picture(YEAR),
    "ts-picture+600s": one_ts_picture(600 * TS_CLOCK),
    "ts-picture-600s": one_ts_picture(-600 * TS_CLOCK),
    "input+1day": whole_input("PTS+gte(PTS*TB\\,3)*86400/TB", "day.mkv"),
    # Three clips of two seconds, an hour apart.
    "motion-recording": whole_input("PTS+floor(PTS*TB/2)*3600/TB", "motion.mkv"),
}


def encode(root, clip):
    return Ladder.at(root, write_key_info(root)).encode(clip, resolution=[RUNG]).rendition(RUNG)


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    root = tmp_path_factory.mktemp("clean")
    return encode(root, clean_mkv(root))


@pytest.fixture(scope="module", params=CASES, ids=str)
def broken(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(request.param)
    return encode(root, CASES[request.param](root))


def segment_bytes(rendition):
    return sum(path.stat().st_size for path in rendition.segment_paths)


def test_a_broken_timestamp_costs_nothing_but_its_packet(broken, clean):
    # What the rendition lists and holds bounds what the call did: every picture,
    # once, in the clean clip's time and about its bytes.
    assert broken.playlist.ended
    listed = sum(d for d, _ in broken.playlist.segments)
    assert listed == pytest.approx(SECONDS, abs=2 / RATE)
    assert len(broken.video_packets) == PICTURES
    pictures = sorted(p["pts"] for p in broken.video_packets)
    assert max(b - a for a, b in zip(pictures, pictures[1:])) < 2 * TS_CLOCK / RATE
    assert segment_bytes(broken) == pytest.approx(segment_bytes(clean), rel=0.15)


def test_every_beep_stays_on_its_flash(broken):
    flashes, beeps, _ = flashes_and_beeps(broken.ts)
    assert len(flashes) == SECONDS, flashes
    heard = [[b for b in beeps if abs(b - flash) <= IN_STEP_SECONDS] for flash in flashes]
    assert [len(h) for h in heard] == [1] * SECONDS, (flashes, beeps)


STILL_SECONDS = 180


def still_screen(root):
    # A screen recorder writes a picture only when the screen changes: two seconds
    # of change, three minutes of a still screen, two seconds of change; no sound.
    path = root / "still.mkv"
    run_ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate={RATE}", "-t", "4",
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
               "-bsf:v", f"setts=ts=PTS+gte(N\\,{2 * RATE})*{STILL_SECONDS}/TB", str(path))
    return path


def test_a_still_screen_keeps_its_time(tmp_path):
    rendition = encode(tmp_path, still_screen(tmp_path))
    assert rendition.playlist.ended
    pictures = sorted(p["pts"] for p in rendition.video_packets)
    steps = [(b - a) / TS_CLOCK for a, b in zip(pictures, pictures[1:])]
    # Every picture, the first after the still screen where the recording put it.
    assert len(pictures) == 4 * RATE
    assert max(steps) == pytest.approx(STILL_SECONDS + 1 / RATE, abs=0.002)
    assert sum(d for d, _ in rendition.playlist.segments) == pytest.approx(
        STILL_SECONDS + 4, abs=2 / RATE)
    sound = rendition.audio_packets
    assert (sound[-1]["pts"] - sound[0]["pts"]) / TS_CLOCK == pytest.approx(
        STILL_SECONDS + 4, abs=0.1)
