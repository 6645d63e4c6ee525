"""The ladders of clips at every usual picture rate, and of recordings whose pictures
come as real ones do, read alike by every reader. A clip at each rate from a
timelapse's one a second to a phone's 60, and a screen capture whose pictures stop
coming, flash and beep once a second: their default ladders are cut on one 6 s grid
in every rung, keep every beep on its flash and every segment near its rung's
bitrate. Recordings made like real files (a screen that stands still with no
picture written, Theora that stops, duplicate stamps, a stream that claims five
times its real rate, one picture over half a minute of sound, a camera's uneven
clock) and the two shapes of a still inside a recording and of a long first picture
join them: for all, the ffmpeg tool reads every rung without a complaint, each
segment starts where its playlist says, the playlist lasts as long as the media,
and playbin3 and hls.js play the ladder to its end."""

from collections.abc import Callable
from dataclasses import dataclass
from fractions import Fraction

import pytest

import variable_rate_clips as clips
from hls_checks import (Ladder, flash_starts, flashes_and_beeps, read_master_playlist,
                        segment_video_bitrates, segments_off_their_playlist_time, tool_complaints)
from test_gstreamer_player import gst_launch, play
from test_player import assert_ladder_plays_to_its_end

DEFAULT_RUNGS = ("1080p", "720p", "480p", "360p")
SIZE = "320x180"
# Two whole segments and a last one.
SECONDS = 14
SEGMENT_SECONDS, SEGMENT_SLACK = 6, 0.25
# A player picks a level by its BANDWIDTH, the rung's video bitrate, and fetches a
# whole segment before it can switch; segments too short for x264's rate control
# to settle are left out.
SEGMENT_BITRATE, RENDITION_BITRATE, BITRATE_SECONDS = 1.5, 1.1, 2
IN_STEP_SECONDS = 0.040
PLAYLIST_SLACK = 0.1


@dataclass
class Case:
    make: Callable
    seconds: float               # the media's length, from the first picture
    rungs: tuple = DEFAULT_RUNGS


def at_rate(rate):
    """A clip at `rate` pictures a second that flashes and beeps once a second."""
    return Case(lambda path: clips.steady(path, rate, SECONDS, SIZE, flashes=True), SECONDS)


def rate_id(rate):
    return f"{float(Fraction(rate)):g}fps"


RATES = (1, 2, 5, 8, 12, 15, 24, 25, "30000/1001", 30, 50, 60)
RATE_CASES = {rate_id(rate): at_rate(rate) for rate in RATES} | {
    # 10 s at 30 a second, then a picture every 5 s.
    "screen-capture": Case(lambda path: clips.screen_capture(path, 16, SIZE, flashes=True), 16),
}
RECORDINGS = {
    # 2 s of motion, 8 s still, 4 s of motion.
    "still-screen-mp4": Case(lambda path: clips.still_stretch(path, 8), 14),
    "theora-50fps-gaps": Case(clips.theora_with_gaps, 10),
    "webm-duplicate-stamps": Case(clips.duplicate_stamps, 10),
    "mp4-claims-59.94": Case(clips.overstated_rate, 12),
    "ogg-one-picture-30s-sound": Case(clips.one_picture, 30),
    "camera-mp4-mono-mp3": Case(lambda path: clips.camera(path, SECONDS, SIZE), SECONDS),
}
# The two shapes that part a segment's media from its place in the playlist: a still
# inside a recording, at 30 and at 60 pictures a second in the containers phones
# and screen recorders write, and a first picture that lasts before the motion.
# One rung each: the shape, not the size, is what they try. Before each still, 120
# pictures on the 1/30 s clock (at 60 a second the clock keeps the first picture and
# every other one after it), so that where a key picture comes every 60 pictures,
# one comes first after the still, and a segment is cut there.
STILLS = {
    f"still-{still}s": Case(lambda path, still=still: clips.still_stretch(path, still, before=4),
                            4 + still + 4, ("360p",))
    for still in (3, 9, 40)
} | {
    f"still-{still}s-60fps-{suffix}": Case(
        lambda path, still=still, suffix=suffix: clips.still_stretch(
            path.with_suffix(f".{suffix}"), still, rate=60, before=3.98), 3.98 + still + 4,
        ("360p",))
    for suffix, still in (("mp4", 3), ("mov", 8.5), ("webm", 5))
} | {
    f"first-picture-{lasting}s": Case(
        lambda path, lasting=lasting: clips.long_first_picture(path, lasting), lasting + 6,
        ("360p",))
    for lasting in (0.4, 3, 8, 20)
}
CASES = RATE_CASES | RECORDINGS | STILLS


@pytest.fixture(scope="module", params=CASES, ids=str)
def encoded(request, tmp_path_factory):
    """The clip and its ladder, with the key beside the playlists where a player
    finds it; made once however many tests look at them."""
    case = CASES[request.param]
    root = tmp_path_factory.mktemp(request.param)
    clip = case.make(root / "clip.mp4")
    rungs = {} if case.rungs == DEFAULT_RUNGS else {"resolution": list(case.rungs)}
    # The players' tests run in a part of their own, which reads the same ladder.
    return case, clip, Ladder.kept(root, clip, **rungs)


def renditions(encoded):
    case, _, ladder = encoded
    return {rung: ladder.rendition(rung) for rung in case.rungs}


def test_the_ffmpeg_tool_reads_every_rung_without_a_complaint(encoded):
    assert {rung: tool_complaints(r.playlist_path) for rung, r in renditions(encoded).items()} == {
        rung: [] for rung in encoded[0].rungs}


def test_every_segment_starts_where_its_playlist_says(encoded):
    case = encoded[0]
    for rung, rendition in renditions(encoded).items():
        assert rendition.playlist.ended, rung
        assert segments_off_their_playlist_time(rendition) == [], rung
        listed = sum(d for d, _ in rendition.playlist.segments)
        assert listed == pytest.approx(case.seconds, abs=PLAYLIST_SLACK), rung


rate_table = pytest.mark.parametrize("encoded", RATE_CASES, indirect=True)


@rate_table
def test_every_rung_is_cut_on_one_6s_grid(encoded):
    cuts = {}
    for rung, rendition in renditions(encoded).items():
        playlist = rendition.playlist
        lengths = [d for d, _ in playlist.segments]
        assert playlist.target_duration == SEGMENT_SECONDS, (rung, lengths)
        assert all(abs(d - SEGMENT_SECONDS) <= SEGMENT_SLACK for d in lengths[:-1]), (rung, lengths)
        assert lengths[-1] <= SEGMENT_SECONDS + SEGMENT_SLACK, (rung, lengths)
        cuts[rung] = lengths
    first = next(iter(cuts.values()))
    assert all(lengths == pytest.approx(first, abs=0.002) for lengths in cuts.values()), cuts


@rate_table
def test_every_beep_lands_on_its_flash(encoded):
    _, clip, _ = encoded
    flashes, beeps, frames = flashes_and_beeps(clip)
    wanted, heard = [t - frames[0] for t in flash_starts(flashes, frames)], len(beeps)
    assert wanted and heard >= len(wanted), (flashes, beeps)
    for rung, rendition in renditions(encoded).items():
        flashes, beeps, frames = flashes_and_beeps(rendition.ts)
        shown = flash_starts(flashes, frames)
        # Every flash of the input at its time from the first picture, on the 1/30 s
        # clock, each with one beep on it; and no beep lost where no flash is shown.
        assert [t - frames[0] for t in shown] == pytest.approx(wanted, abs=1 / 30 + 0.002), (
            rung, shown)
        on_flash = [[b for b in beeps if abs(b - flash) <= IN_STEP_SECONDS] for flash in shown]
        assert [len(b) for b in on_flash] == [1] * len(shown), (rung, shown, beeps)
        assert len(beeps) == heard, (rung, beeps)


@rate_table
def test_every_segment_keeps_near_its_rungs_bitrate(encoded):
    _, _, ladder = encoded
    for attrs, uri in read_master_playlist(ladder.master):
        rung, rate = uri.removesuffix(".m3u8"), int(attrs["BANDWIDTH"])
        segments = segment_video_bitrates(ladder.rendition(rung))
        over = [(d, round(bits / rate, 2)) for d, bits in segments
                if d >= BITRATE_SECONDS and bits > SEGMENT_BITRATE * rate]
        assert over == [], (rung, segments)
        whole = sum(d * bits for d, bits in segments) / sum(d for d, _ in segments)
        assert whole <= RENDITION_BITRATE * rate, (rung, whole / rate)


@pytest.mark.timed
def test_playbin3_plays_the_ladder_to_its_end(encoded):
    gst_launch()
    assert play(encoded[2].folder).faults() == []


@pytest.mark.timed
def test_hls_js_plays_the_ladder_to_its_end(encoded):
    case, _, ladder = encoded
    assert_ladder_plays_to_its_end(ladder.folder, case.seconds)
