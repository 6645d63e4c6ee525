"""Sound that comes with faults of its own keeps every beep in its place and at its
level: a broken sample in float sound costs only itself, and the sound at the edges
of a hole in the sound keeps its place in every container, however late the file
stores it.

Every fixture flashes a white picture and starts a beep at the same instant once a
second; the beep lasts to the end of the second. On the decrypted rendition each beep
is measured, its start, end and level, against the flash it belongs to."""

import subprocess

import numpy
import pytest

from conftest import FFMPEG, write_key_info
from hls_checks import TS_CLOCK, Ladder, flashes_and_beeps, packets, segments_short_of_sound
from test_sound_in_step import BEAT, RUNG, make_part

SAMPLE_RATE = 44100
BEEP_SECONDS = 1 - BEAT
IN_PLACE_SECONDS = 0.040
# Where a beep is heard: anything this loud in a hole is heard there too.
HEARD_DB = -40
# Loudnorm's gain still moves with what it has heard for some seconds; beeps keep
# their level against each other well within this once it has settled.
LEVEL_DB = 3
SETTLED_SECONDS = 3


def beeps_heard(ts):
    """(start, end, level in dBFS) of every stretch of sound louder than HEARD_DB, in
    10 ms steps, on the rendition's clock."""
    done = subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-i", str(ts),
                           "-map", "0:a", "-ac", "1", "-f", "f32le", "-"],
                          capture_output=True, check=True)
    sound = numpy.frombuffer(done.stdout, dtype="<f4")
    start = packets(ts, "a")[0]["pts"] / TS_CLOCK
    step = SAMPLE_RATE // 100
    windows = len(sound) // step
    rms = numpy.sqrt(numpy.mean(sound[:windows * step].reshape(windows, step) ** 2, axis=1))
    heard = numpy.concatenate(([False], rms > 10 ** (HEARD_DB / 20), [False]))
    edges = numpy.flatnonzero(numpy.diff(heard.astype(int)))
    return [(start + on * step / SAMPLE_RATE, start + off * step / SAMPLE_RATE,
             20 * numpy.log10(numpy.mean(rms[on:off] ** 2)) / 2)
            for on, off in zip(edges[::2], edges[1::2])]


def flashes(ts):
    return flashes_and_beeps(ts)[0]


def encode(root, clip):
    return Ladder.at(root, write_key_info(root)).encode(clip, resolution=[RUNG]).rendition(RUNG)


def assert_beeps_in_place(rendition, seconds, silent=(), click=None, cut_short=()):
    """One beep on each flash but those of the `silent` seconds, each starting on its
    flash and lasting to the end of its second; gives them, in order. `click` (a
    second and how far into it) is where a click of one sample may be heard too; the
    beeps of the `cut_short` seconds may end up to CUT_SECONDS early."""
    found = flashes(rendition.ts)
    assert len(found) == seconds, found
    heard = beeps_heard(rendition.ts)
    if click is not None:
        at = found[click[0]] - BEAT + click[1]
        heard = [b for b in heard if not (b[0] > at - 0.02 and b[1] < at + 0.02)]
    expected = [flash for second, flash in enumerate(found) if second not in silent]
    on_flash = [[b for b in heard if abs(b[0] - flash) <= IN_PLACE_SECONDS] for flash in expected]
    assert [len(b) for b in on_flash] == [1] * len(expected), (expected, heard)
    assert len(heard) == len(expected), (expected, heard)
    for second, flash, (beep,) in zip(sorted(set(range(seconds)) - set(silent)), expected,
                                      on_flash):
        end = flash + BEEP_SECONDS
        early = CUT_SECONDS if second in cut_short else 0
        assert end - early - IN_PLACE_SECONDS <= beep[1] <= end + IN_PLACE_SECONDS, (flash, beep)
    return heard


# One broken sample 5.08 s into 20 s of float sound, in the silence before a beep.
BAD_SAMPLE_SECONDS = 20
BAD_SAMPLE_AT = 5.08


def bad_sample(value, codec, container):
    def make(root):
        tone = f"0.5*sin(2*PI*1000*t)*gte(mod(t\\,1)\\,{BEAT})"
        broken = f"if(eq(n\\,{round(BAD_SAMPLE_AT * 48000)})\\,{value}\\,{tone})"
        sound = ("-f", "lavfi", "-i",
                 f"aevalsrc={broken}|{broken}:sample_rate=48000:channel_layout=stereo")
        return make_part(root / f"bad.{container}", BAD_SAMPLE_SECONDS, audio=sound,
                         audio_codec=("-c:a", codec))
    return make


BAD_SAMPLES = {
    "nan-f32-mkv": bad_sample("0/0", "pcm_f32le", "mkv"),
    "inf-f32-mov": bad_sample("1/0", "pcm_f32le", "mov"),
    "huge-f32-mkv": bad_sample("3e38", "pcm_f32le", "mkv"),
    "nan-f64-mov": bad_sample("0/0", "pcm_f64le", "mov"),
}


@pytest.fixture(scope="module", params=BAD_SAMPLES, ids=str)
def with_bad_sample(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(request.param)
    return encode(root, BAD_SAMPLES[request.param](root))


@pytest.mark.end_to_end
def test_a_bad_sample_costs_only_itself(with_bad_sample):
    rendition = with_bad_sample
    assert rendition.playlist.ended
    # The sample itself, held at the bound where it is a number, may click.
    heard = assert_beeps_in_place(rendition, BAD_SAMPLE_SECONDS,
                                  click=(int(BAD_SAMPLE_AT), BAD_SAMPLE_AT % 1))
    levels = [level for _, _, level in heard[SETTLED_SECONDS:]]
    assert max(levels) - min(levels) <= LEVEL_DB, levels


# The sound stops HOLE_FROM seconds in, where a beep ends, and comes back a hole's
# length later while the pictures go on; five seconds after it for loudnorm to settle.
HOLE_FROM = 4
AFTER_HOLE_SECONDS = 5


def hole(seconds, container):
    def make(root):
        until = HOLE_FROM + seconds
        return make_part(root / f"hole.{container}", until + AFTER_HOLE_SECONDS,
                         extra=("-af", f"aselect='not(between(t\\,{HOLE_FROM}\\,{until}))'"))
    return make


# The ffmpeg tool's MPEG-TS muxer holds the sound until a PES packet is full, so the
# last one before the hole is stored only where the sound comes back, a hole's length
# late; Matroska stores it in time. Sound stored later than a minute finds its place
# gone to the hole's silence: it may be lost, but never heard in the hole, even where
# it lies further back than any step in the sound is mended.
# Name: (maker, seconds of the hole, whether the last sound before it may be lost).
HOLES = {
    "ts-29s": (hole(29, "ts"), 29, False),
    "ts-40s": (hole(40, "ts"), 40, False),
    "mkv-29s": (hole(29, "mkv"), 29, False),
    "mkv-40s": (hole(40, "mkv"), 40, False),
    "ts-160s": (hole(160, "ts"), 160, True),
}
# The sound of one PES packet, as the tool's MPEG-TS muxer fills it.
CUT_SECONDS = 0.25


@pytest.fixture(scope="module", params=HOLES, ids=str)
def with_hole(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(request.param)
    make, seconds, tail_lost = HOLES[request.param]
    return encode(root, make(root)), seconds, tail_lost


@pytest.mark.end_to_end
def test_the_sound_at_the_edges_of_a_hole_keeps_its_place(with_hole):
    rendition, seconds, tail_lost = with_hole
    assert rendition.playlist.ended
    # The beep of the second before the hole ends where the hole begins, and nothing
    # is heard until the first beep after it.
    assert_beeps_in_place(rendition, HOLE_FROM + seconds + AFTER_HOLE_SECONDS,
                          silent=set(range(HOLE_FROM, HOLE_FROM + seconds)),
                          cut_short={HOLE_FROM - 1} if tail_lost else ())


def test_every_segment_of_a_hole_carries_its_sound(with_hole):
    assert segments_short_of_sound(with_hole[0]) == []
