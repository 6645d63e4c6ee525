"""Every input with pictures gets its ladder, and in every rendition the sound and
the picture span each other: an input without sound gets a silent track as long as
its pictures, digital silence stays silent, sound that starts late starts with the
first picture in silence, sound that ends early runs on in silence to the last
picture, and sound that outlasts the pictures keeps the last picture on screen
until it ends. Sound that cannot be decoded is refused."""

import re
import subprocess

import pytest

from conftest import FFMPEG, run_ffmpeg, write_key_info
from hls_checks import (AUDIO_FRAME, FFPROBE, TS_CLOCK, Ladder, flashes_and_beeps,
                        segments_off_their_playlist_time, segments_short_of_sound)
from test_sound_in_step import BEAT, H264, IN_STEP_SECONDS, RATE, SIZE, beeping_sound
from test_sound_in_step import flashing_picture

pytestmark = pytest.mark.end_to_end

SAMPLE_RATE = 44100
FRAME_SECONDS = AUDIO_FRAME / SAMPLE_RATE
PICTURE = ("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate={RATE}")
TONE = ("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000")
SILENCE = ("-f", "lavfi", "-i", "anullsrc=sample_rate=48000:channel_layout=stereo")
# volumedetect's floor: what digital silence measures.
SILENT_DB = -91
HEARD_DB = -30


def clip(path, *inputs, extra=()):
    run_ffmpeg(*inputs, *H264, "-c:a", "aac", *extra, str(path))
    return path


def no_sound(root):
    return clip(root / "no_sound.mp4", "-t", "8", *PICTURE)


def silence(seconds):
    def make(root):
        return clip(root / f"silence_{seconds}.mp4", "-t", str(seconds), *PICTURE,
                    "-t", str(seconds), *SILENCE)
    return make


def ts_sound_at_13(root):
    # The audio PID carries nothing before 13 s, past the library's usual probe window.
    return clip(root / "late.ts", "-t", "20", *PICTURE, "-t", "20", *TONE,
                extra=("-af", "aselect='gte(t\\,13)'", "-fps_mode", "passthrough"))


def sound_ends_early(root):
    # 24 s of picture, 2 s of tone: longer without sound than the muxer waits for it.
    return clip(root / "short_sound.mp4", "-t", "24", *PICTURE, "-t", "2", *TONE)


def sound_past_the_picture(root):
    # 6 s of the flashing picture, 21 s of beeps.
    path = root / "long.mkv"
    run_ffmpeg("-t", "6", *flashing_picture(), "-t", "21", *beeping_sound(), *H264,
               "-c:a", "aac", str(path))
    return path


# x264 as the ffmpeg tool runs it by default, with B-frames: a decoder gives the last
# pictures of such a stream out only once it knows no more come.
REORDERED_H264 = ("-c:v", "libx264", "-pix_fmt", "yuv420p")


def held_picture(picture_seconds, sound_seconds, video=H264):
    """The flashing picture for `picture_seconds` (a single picture for 0: a cover),
    beeps for `sound_seconds`, in an MP4 as an upload of a song or a talk comes."""
    def make(root):
        path = root / f"held_{picture_seconds}_{sound_seconds}.mp4"
        run_ffmpeg(*flashing_picture(), "-t", str(sound_seconds), *beeping_sound(),
                   "-vf", f"trim=end_frame={picture_seconds * RATE or 1}", *video,
                   "-c:a", "aac", str(path))
        return path
    return make


def screen_capture(root):
    # A screen recording: 10 s of pictures at 30 a second, then one every 5 s while the
    # screen stands still, with sound all through.
    path = root / "screen.mp4"
    run_ffmpeg("-t", "20", *flashing_picture(), "-t", "20", *beeping_sound(),
               "-vf", "select='lt(t\\,10)+not(mod(n\\,150))'", "-fps_mode", "passthrough",
               *H264, "-c:a", "aac", str(path))
    return path


# Name: (maker, rungs, media seconds, [(start, end) seconds that must be silent],
# [(start, end) seconds that must be heard]), times counted from the first picture.
CASES = {
    "no-sound": (no_sound, ["480p", "360p"], 8, [(0, 8)], []),
    "silence-0.3s": (silence(0.3), ["360p"], 0.3, [(0, 0.3)], []),
    "silence-1s": (silence(1), ["360p"], 1, [(0, 1)], []),
    "ts-sound-at-13s": (ts_sound_at_13, ["360p"], 20, [(0, 12.9)], [(13.5, 20)]),
    "sound-ends-22s-early": (sound_ends_early, ["360p"], 24, [(2.1, 24)], [(0, 1.9)]),
    "sound-past-the-picture": (sound_past_the_picture, ["360p"], 21, [], []),
    "one-picture-120s-sound": (held_picture(0, 120), ["360p"], 120, [], []),
    "10s-picture-130s-sound": (held_picture(10, 130), ["360p"], 130, [], []),
    # Longer after the pictures than the muxer waits for them.
    "10s-reordered-picture-200s-sound": (held_picture(10, 200, REORDERED_H264), ["360p"], 200,
                                         [], []),
    "screen-capture": (screen_capture, ["360p"], 20, [], []),
}
# Name: (flashes, seconds of real pictures) of the cases whose sound outlasts the pictures.
HELD = {"sound-past-the-picture": (6, 6), "one-picture-120s-sound": (0, 1 / RATE),
        "10s-picture-130s-sound": (10, 10), "10s-reordered-picture-200s-sound": (10, 10),
        "screen-capture": (10, 10)}


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    """The renditions of a case, made once however many tests look at them."""
    made = {}

    def renditions(name):
        if name not in made:
            root = tmp_path_factory.mktemp(name)
            make, rungs = CASES[name][:2]
            ladder = Ladder.at(root, write_key_info(root)).encode(make(root), resolution=rungs)
            made[name] = [ladder.rendition(rung) for rung in rungs]
        return made[name]
    return renditions


@pytest.fixture(params=CASES, ids=str)
def case(request, encoded):
    return (*CASES[request.param][2:], encoded(request.param))


def decoded_frames(ts, selector):
    """(start, end) of every decoded frame of the stream, in seconds."""
    done = subprocess.run([FFPROBE, "-v", "error", "-select_streams", selector, "-show_entries",
                           "frame=pts_time,duration_time", "-of", "csv=p=0", str(ts)],
                          capture_output=True, text=True, check=True)
    frames = [line.split(",")[:2] for line in done.stdout.split()]
    return sorted((float(start), float(start) + float(length)) for start, length in frames)


def loudest_db(ts, start, end):
    """The loudest sample of the sound between two times on the rendition's clock."""
    done = subprocess.run(
        [FFMPEG, "-hide_banner", "-nostats", "-copyts", "-i", str(ts), "-map", "0:a", "-af",
         f"atrim=start={start}:end={end},volumedetect", "-f", "null", "-"],
        capture_output=True, text=True, check=True)
    found = re.search(r"max_volume: (\S+) dB", done.stderr)
    assert found, f"no sound between {start} and {end}"
    return float(found.group(1))


def test_every_rendition_has_one_picture_and_one_stereo_sound(case):
    for rendition in case[3]:
        assert rendition.playlist.ended
        video, audio = rendition.stream("video"), rendition.stream("audio")
        assert video["codec_name"] == "h264"
        assert (audio["codec_name"], int(audio["sample_rate"]), audio["channels"]) == (
            "aac", SAMPLE_RATE, 2)


def test_sound_and_picture_span_the_media(case):
    media, _, _, renditions = case
    for rendition in renditions:
        listed = sum(d for d, _ in rendition.playlist.segments)
        # The muxer leaves the first picture of the last segment out of its length.
        assert listed == pytest.approx(media, abs=1 / RATE + 0.002)
        pictures = decoded_frames(rendition.ts, "v")
        first = pictures[0][0]
        assert pictures[-1][0] < first + media <= pictures[-1][0] + 1 + 0.002
        sound = decoded_frames(rendition.ts, "a")
        # The first frame is the encoder's priming, one frame ahead of the sound; the
        # last one ends the sound, padded to a whole frame.
        assert sound[0][0] + FRAME_SECONDS == pytest.approx(first, abs=1 / RATE)
        assert first + media <= sound[-1][1] <= first + media + 2 * FRAME_SECONDS
        # No frame missing in between.
        assert all(b[0] - a[1] < 0.001 for a, b in zip(sound, sound[1:]))


@pytest.mark.parametrize("name", CASES)
def test_every_segment_carries_its_sound_where_the_playlist_says(encoded, name):
    for rendition in encoded(name):
        assert segments_short_of_sound(rendition) == []
        assert segments_off_their_playlist_time(rendition) == []


def test_silent_where_the_input_is_and_heard_where_it_is_not(case):
    _, silent, heard, renditions = case
    for rendition in renditions:
        first = decoded_frames(rendition.ts, "v")[0][0]
        for start, end in silent:
            assert loudest_db(rendition.ts, first + start, first + end) <= SILENT_DB, (start, end)
        for start, end in heard:
            assert loudest_db(rendition.ts, first + start, first + end) > HEARD_DB, (start, end)


@pytest.mark.parametrize("name", HELD)
def test_every_beep_past_the_picture_is_heard_on_the_held_picture(encoded, name):
    rendition = encoded(name)[0]
    flashes, beeps, frames = flashes_and_beeps(rendition.ts)
    first = frames[0]
    media = CASES[name][2]
    assert len(flashes) == HELD[name][0]
    assert [b - first for b in beeps] == pytest.approx([BEAT + k for k in range(media)],
                                                       abs=IN_STEP_SECONDS)
    # Held at 15 pictures a second, not repeated at the picture's own 30, but for the
    # two that lead up to each key picture, one every two seconds.
    held = media - HELD[name][1]
    assert len(frames) <= HELD[name][1] * RATE + 16 * held + 2, len(frames)


def test_held_pictures_keep_segments_at_their_length(encoded):
    rendition = encoded("one-picture-120s-sound")[0]
    lengths = [d for d, _ in rendition.playlist.segments]
    assert all(6 <= d <= 6.5 for d in lengths[:-1]) and lengths[-1] <= 6.5, lengths


def test_held_pictures_go_at_the_clocks_pace(tmp_path):
    # 12 pictures a second for 2 s under 8 s of sound: the ticks between them filled,
    # the last one shown again on every tick for 2 s more, then at least once a
    # second to the sound's last second, and a key picture only on the 2 s grid of
    # the clock (here on each of its ticks: the still is too short to leave one out).
    clip = tmp_path / "12fps.mp4"
    run_ffmpeg("-t", "2", "-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate=12",
               "-t", "8", *beeping_sound(), *H264, "-c:a", "aac", str(clip))
    rendition = Ladder.at(tmp_path, write_key_info(tmp_path)).encode(
        clip, resolution=["360p"]).rendition("360p")
    frames = sorted(rendition.video_frames, key=lambda f: f["pts"])
    ticks = [round((f["pts"] - frames[0]["pts"]) * RATE / TS_CLOCK) for f in frames]
    last_picture = round(23 * RATE / 12)
    assert set(range(last_picture + 2 * RATE)) <= set(ticks)
    assert max(b - a for a, b in zip(ticks, ticks[1:])) <= RATE
    assert ticks[-1] >= 8 * RATE - RATE
    assert [t for t, f in zip(ticks, frames) if f["key"]] == list(range(0, ticks[-1] + 1, 2 * RATE))


def unknown_audio_codec(root):
    # An AVI whose audio has a format tag that no codec is known by.
    path = root / "unknown.avi"
    run_ffmpeg("-t", "2", *PICTURE, "-t", "2", *TONE, *H264, "-c:a", "pcm_s16le",
               "-tag:a", "0x7777", "-strict", "-1", str(path))
    return path


def test_sound_that_cannot_be_decoded_is_refused_naming_it(tmp_path):
    source = unknown_audio_codec(tmp_path)
    ladder = Ladder.at(tmp_path / "ladder", write_key_info(tmp_path))
    with pytest.raises(ValueError, match=r"the audio stream 1 \(codec unknown, tag ww\[0\]\[0\]\) "
                                         r"cannot be decoded"):
        ladder.encode(source, resolution=["360p"])
    assert list(ladder.folder.iterdir()) == []
