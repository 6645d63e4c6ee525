"""Real media files that nobody here made: sample and test videos that Debian packages
ship (a phone clip, screen and camera recordings, other projects' test clips), in the
containers and codecs that such files come in. Each gets the default ladder, and every
rendition must decode cleanly, hold all of the input's picture and sound, and sound as
loud as the ladder promises; playbin3 and hls.js play each ladder to its end."""

import os
from pathlib import Path

import pytest

from conftest import run_ffmpeg
from hls_checks import (Ladder, decoded_span, integrated_loudness, segments_off_their_playlist_time,
                        tool_complaints)
from test_player import assert_ladder_plays_to_its_end

RUNGS = ("1080p", "720p", "480p", "360p")
TARGET_LUFS = -14
# One picture of the rendition's 1/30 s clock, and one AAC frame with a little to spare.
PICTURE_SLACK = 1 / 30 + 0.002
SOUND_SLACK = 1024 / 44100 + 0.002
# Below this, loudnorm has too little sound to settle on its gain, and the EBU R128
# measure too little to gate.
LOUDNESS_SECONDS = 3
# The EBU R128 measure's floor: silence, which must stay so.
SILENT_LUFS = -70
# The ffmpeg tool's own loudness chain on the same input is the reference: its
# true-peak limit keeps speech with sharp peaks below the target.
LOUDNESS_CHAIN = ("aformat=channel_layouts=stereo,loudnorm=I=-14:LRA=11:TP=-1.5,"
                  "aformat=sample_fmts=fltp:sample_rates=44100:channel_layouts=stereo")
LOUDNESS_SLACK = 2

FORENSICS = Path("/usr/share/forensics-samples/original-files")
# Unpacked into the dev root by env/sample-files.sh.
MIMETYPE = Path("/opt/samples/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata")
IMAGEIO = Path("/opt/samples/usr/lib/python3/dist-packages/imageio/resources/images")

SAMPLES = {
    "phone-clip": FORENSICS / "movie1" / "VID_20191220_170832.mp4",
    "hello-avi": FORENSICS / "movie2" / "movie-hello.avi",
    "hello-mp4": FORENSICS / "movie2" / "movie-hello.mp4",
    "3gp": MIMETYPE / "3gp.3gp",
    "flv": MIMETYPE / "flv.flv",
    "mkv": MIMETYPE / "mkv.mkv",
    "mov": MIMETYPE / "mov.mov",
    "mp4": MIMETYPE / "mp4.mp4",
    "ogv": MIMETYPE / "ogg.ogv",
    "webm": MIMETYPE / "webm.webm",
    "cockatoo": IMAGEIO / "cockatoo.mp4",
    "realshort": IMAGEIO / "realshort.mp4",
}


def sample_path(name):
    """The file, or a skip where it is not installed (a failure under CI, whose build
    root always has it)."""
    path = SAMPLES[name]
    if not path.is_file():
        message = f"{path} is not installed (./dev makes a build root that has it)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return path


@pytest.fixture(scope="module", params=SAMPLES, ids=str)
def sample(request, tmp_path_factory):
    path = sample_path(request.param)
    root = tmp_path_factory.mktemp(request.param)
    # The key beside the playlists, where its URI sends a player; the players'
    # tests run in a part of their own, which reads the same ladder.
    return path, Ladder.kept(root, path)


def test_every_rendition_holds_all_of_the_input(sample):
    path, ladder = sample
    picture, sound = decoded_span(path, "v:0"), decoded_span(path, "a:0")
    # Sound ahead of the first picture is left out, so it counts from there.
    sound_after_picture = sound.end - max(sound.start, picture.start)
    for rung in RUNGS:
        rendition = ladder.rendition(rung)
        assert rendition.playlist.ended, rung
        their_picture = decoded_span(rendition.ts, "v:0")
        their_sound = decoded_span(rendition.ts, "a:0")
        assert their_picture.length >= picture.length - PICTURE_SLACK, (rung, their_picture, picture)
        assert their_sound.end - their_picture.start >= sound_after_picture - SOUND_SLACK, (
            rung, their_sound, their_picture, sound)
        # Sound and picture span each other, so that every player plays both to the end.
        assert their_sound.start <= their_picture.start + SOUND_SLACK, (rung, their_sound, their_picture)
        assert their_sound.end >= their_picture.end - SOUND_SLACK, (rung, their_sound, their_picture)
        assert their_picture.end >= their_sound.end - PICTURE_SLACK - SOUND_SLACK, (
            rung, their_picture, their_sound)
        # The decoded sound ends with the AAC encoder's padding of its last frame.
        listed = sum(duration for duration, _ in rendition.playlist.segments)
        assert listed >= (max(their_picture.end, their_sound.end) - their_picture.start
                          - PICTURE_SLACK - SOUND_SLACK), (rung, listed, their_picture, their_sound)
        assert segments_off_their_playlist_time(rendition) == [], rung


def test_the_ffmpeg_tool_reads_every_rendition_without_a_complaint(sample):
    _, ladder = sample
    assert {rung: tool_complaints(ladder.rendition(rung).playlist_path) for rung in RUNGS} == {
        rung: [] for rung in RUNGS}


def tool_loudness(path, work_dir):
    """The loudness that the ffmpeg tool's own run of the chain gives the input."""
    normalised = Path(work_dir) / "tool-normalised.wav"
    run_ffmpeg("-i", str(path), "-vn", "-af", LOUDNESS_CHAIN, "-c:a", "pcm_f32le", str(normalised))
    return integrated_loudness(normalised)


def test_every_rendition_is_as_loud_as_promised(sample, tmp_path):
    path, ladder = sample
    if integrated_loudness(path) <= SILENT_LUFS:
        for rung in RUNGS:
            assert ladder.rendition(rung).loudness <= SILENT_LUFS, rung
        return
    sound = decoded_span(path, "a:0")
    if sound.length < LOUDNESS_SECONDS:
        pytest.skip(f"{sound.length:.1f} s of sound is too short to measure its loudness")
    reference = tool_loudness(path, tmp_path)
    for rung in RUNGS:
        assert ladder.rendition(rung).loudness == pytest.approx(reference, abs=LOUDNESS_SLACK), rung


@pytest.mark.timed
def test_playbin3_plays_every_real_file_to_its_end(sample):
    from test_gstreamer_player import gst_launch, play
    gst_launch()
    assert play(sample[1].folder).faults() == []


@pytest.mark.timed
def test_hls_js_plays_every_real_file_to_its_end(sample):
    path, ladder = sample
    assert_ladder_plays_to_its_end(ladder.folder, decoded_span(path, "v:0").length)
