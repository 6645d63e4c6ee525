"""Sound and picture kept in step when the input's clock does not simply run on from
one start: audio that drops out, audio that starts before the picture, recordings
joined byte for byte, the MPEG-TS clock wrapping, the sound's format changing part-way,
many channels, and a TS cut in the middle of a GOP.

Every fixture flashes a white picture and starts a beep at the same instant once a
second; on the decrypted rendition the flash is found by its luma and the beep by the
end of the silence before it."""

import pytest

from conftest import run_ffmpeg, write_key_info
from hls_checks import (AUDIO_FRAME, TS_CLOCK, Ladder, flashes_and_beeps,
                        segments_off_their_playlist_time, segments_short_of_sound)

RUNG = "360p"
RATE = 30
SIZE = "160x90"
# The beat falls half a second into every second, so that every beep has silence
# before it in which silencedetect can see it start, the first one included.
BEAT = 0.4
BEEP_SECONDS = 0.6
IN_STEP_SECONDS = 0.040
TARGET_LUFS = -14
EARLY_SECONDS = 0.4
PRIMING = AUDIO_FRAME * TS_CLOCK / 44100  # in TS clock units
TS_WRAP_SECONDS = 2 ** 33 / 90000


def flashing_picture(beat=BEAT):
    """Black, with one white picture once a second, `beat` seconds into it."""
    return ("-f", "lavfi", "-i",
            f"color=c=black:size={SIZE}:rate={RATE},"
            f"drawbox=color=white:t=fill:enable='eq(mod(n\\,{RATE})\\,{round(beat * RATE)})'")


def beeping_sound(sample_rate=48000, layout="stereo", channels=2, shift=0.0):
    """A beep from every beat to the end of its second, on every channel; `shift` moves
    the beats later. `layout` None leaves the channels without names."""
    tone = f"0.5*sin(2*PI*1000*t)*gte(mod(t+{1 - shift}\\,1)\\,{BEAT})"
    named = f":channel_layout={layout}" if layout else ""
    return ("-f", "lavfi", "-i",
            f"aevalsrc={'|'.join([tone] * channels)}:sample_rate={sample_rate}{named}")


H264 = ("-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p")


def make_part(path, seconds, *, audio=(), audio_codec=("-c:a", "aac"), extra=()):
    """The flashing picture with `audio` (the beeps unless given; None for none)."""
    sound, codec = ((), ()) if audio is None else (audio or beeping_sound(), audio_codec)
    run_ffmpeg(*flashing_picture(), *sound, "-t", str(seconds), *H264, *codec, *extra, str(path))
    return path


def joined(path, *parts):
    path.write_bytes(b"".join(p.read_bytes() for p in parts))
    return path


def dropout(root):
    # The audio packets of seconds 2 to 4 are gone, the others keep their timestamps.
    # Eight seconds, so that loudnorm has settled again after the hole.
    return make_part(root / "dropout.mkv", 8,
                     extra=("-af", "aselect='not(between(t\\,2\\,4))'"))


def long_hole(root):
    # No audio packets from 3 s to 23 s (a feed whose audio PID drops out): the
    # pictures run on past a segment's end, and the muxer's 10 s wait for sound, before
    # the sound resumes. Five seconds after it for loudnorm to settle.
    return make_part(root / "long_hole.mkv", 28,
                     extra=("-af", "aselect='not(between(t\\,3\\,23))'"))


def early_audio(root):
    # The sound starts 0.4 s before the first picture, at a negative time, with the
    # beeps still on the flashes.
    picture = make_part(root / "picture.mkv", 4, audio=None)
    sound = root / "sound.mkv"
    run_ffmpeg(*beeping_sound(shift=EARLY_SECONDS), "-t", "4", "-c:a", "aac", str(sound))
    clip = root / "early.mkv"
    run_ffmpeg("-i", str(picture), "-itsoffset", str(-EARLY_SECONDS), "-i", str(sound),
               "-map", "0", "-map", "1", "-c", "copy", "-avoid_negative_ts", "disabled",
               str(clip))
    return clip


def late_sound(root):
    # The sound begins 2 s after the first picture, its beeps still on the flashes.
    return make_part(root / "late_sound.mkv", 6, extra=("-af", "aselect='gte(t\\,2)'"))


def two_ts_joined(root):
    return joined(root / "joined.ts", make_part(root / "a.ts", 3), make_part(root / "b.ts", 3))


def ts_wrap(root):
    return make_part(root / "wrap.ts", 4,
                     extra=("-output_ts_offset", f"{TS_WRAP_SECONDS - 1.5:.3f}"))


def format_switch(root):
    # The clock runs on across the join, the second part's first picture right after
    # the first part's last; only the sound's format changes. Left to itself the tool
    # would move each part by its own AAC priming.
    exact = ("-avoid_negative_ts", "disabled")
    first = make_part(root / "stereo.ts", 3, extra=exact)
    second = make_part(root / "mono.ts", 3, audio=beeping_sound(44100, "mono", 1),
                       extra=(*exact, "-output_ts_offset", "3"))
    return joined(root / "switch.ts", first, second)


def sixteen_channels(root):
    # Named channels whose layout has no short name; QuickTime keeps the layout.
    layout = "FL+FR+FC+LFE+BL+BR+FLC+FRC+BC+SL+SR+TC+TFL+TFC+TFR+TBL"
    return make_part(root / "sixteen.mov", 4, audio=beeping_sound(48000, layout, 16),
                     audio_codec=("-c:a", "pcm_s16le"))


def thirteen_unnamed_channels(root):
    # Matroska keeps no layout for PCM, and thirteen channels have no usual one.
    return make_part(root / "thirteen.mkv", 4, audio=beeping_sound(48000, None, 13),
                     audio_codec=("-c:a", "pcm_s16le"))


def ts_cut_mid_gop(root):
    whole = make_part(root / "whole.ts", 8, extra=("-g", "90"))
    data = whole.read_bytes()
    cut = (len(data) * 2 // 5) // 188 * 188
    (root / "cut.ts").write_bytes(data[cut:])
    return root / "cut.ts"


# Name: (fixture maker, what the rendition must hold: its number of flashes, its
# seconds of pictures and the flashes whose beeps the input lacks; None where the cut
# decides).
CASES = {
    "audio-dropout": (dropout, (8, 8, {2, 3})),
    "long-hole": (long_hole, (28, 28, set(range(3, 23)))),
    "early-audio": (early_audio, (4, 4, set())),
    "late-sound": (late_sound, (6, 6, {0, 1})),
    "two-ts-joined": (two_ts_joined, (6, 6, set())),
    "ts-wrap": (ts_wrap, (4, 4, set())),
    "format-switch": (format_switch, (6, 6, set())),
    "16-channels": (sixteen_channels, (4, 4, set())),
    "13-unnamed-channels": (thirteen_unnamed_channels, (4, 4, set())),
    "ts-cut-mid-gop": (ts_cut_mid_gop, None),
}


@pytest.fixture(scope="session", params=CASES, ids=str)
def case(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(request.param)
    make, beats = CASES[request.param]
    clip = make(root)
    ladder = Ladder.at(root, write_key_info(root)).encode(clip, resolution=[RUNG])
    return request.param, beats, ladder.rendition(RUNG)


# The new audio paths (silence, graph rebuilds, the plain downmix) under the sanitizers.
@pytest.mark.end_to_end
def test_every_beep_lands_on_its_flash(case):
    _, expected, rendition = case
    assert rendition.playlist.ended
    flashes, beeps, _ = flashes_and_beeps(rendition.ts)
    silent = set()
    if expected is not None:
        assert len(flashes) == expected[0], flashes
        silent = expected[2]
    # Matched one to one, so that sound shifted by whole seconds cannot pass.
    heard = [[b for b in beeps if abs(b - flash) <= IN_STEP_SECONDS] for flash in flashes]
    assert [len(h) for h in heard] == [0 if i in silent else 1 for i in range(len(flashes))], (
        flashes, beeps)
    assert len(beeps) == len(flashes) - len(silent), (flashes, beeps)


def test_every_segment_carries_its_sound_where_the_playlist_says(case):
    assert segments_short_of_sound(case[2]) == []
    assert segments_off_their_playlist_time(case[2]) == []


def test_playlist_time_is_the_media_time(case):
    _, expected, rendition = case
    pictures = sorted(p["pts"] for p in rendition.video_packets)
    first, end = pictures[0] / TS_CLOCK, pictures[-1] / TS_CLOCK + 1 / RATE
    listed = sum(d for d, _ in rendition.playlist.segments)
    assert listed == pytest.approx(end - first, abs=1 / RATE + 0.002)
    if expected is not None:
        assert end - first == pytest.approx(expected[1], abs=1 / RATE + 0.002)
    # The playlist lists the pictures' time; the sound must span it, and go beyond it
    # only by the AAC frames that pad each recording's end (the first packet is the
    # encoder's priming, one frame ahead of the sound).
    sound = rendition.audio_packets
    assert (sound[0]["pts"] + PRIMING) / TS_CLOCK >= first - 1 / RATE
    sound_end = (sound[-1]["pts"] + sound[-1]["duration"]) / TS_CLOCK
    assert end - 1 / RATE <= sound_end <= end + 2 * PRIMING / TS_CLOCK


def test_sound_starts_with_the_first_picture(case):
    # A player starts where the first segment's sound and picture both are; sound
    # ahead of the picture would open the playback with a hole in the pictures, and
    # sound behind it would make players skip the pictures without sound.
    rendition = case[2]
    first_picture = min(p["pts"] for p in rendition.video_packets)
    first_sound = rendition.audio_packets[0]["pts"] + PRIMING
    assert first_sound == pytest.approx(first_picture, abs=TS_CLOCK / RATE), (
        first_sound, first_picture)


def test_loudness_is_normalised(case):
    assert case[2].loudness == pytest.approx(TARGET_LUFS, abs=1)
