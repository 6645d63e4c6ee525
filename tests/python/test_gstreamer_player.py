"""Ladders played by GStreamer's playbin3, whose HLS demuxer (hlsdemux2) is the one
playbin3 and decodebin3 use, fetching the master playlist from a local HTTP server.
A ladder counts as played when the pipeline reaches the end of the stream with no
error within a time limit. (What the sinks were given is not judged: gst-launch-1.0
reports it only loosely, and hls.js's test counts the pictures shown.)"""

import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path

import pytest

from conftest import FRAME_RATES, frame_rate_id, make_clip, run_ffmpeg, write_key_info
from hls_checks import Ladder, read_master_playlist

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
from ladder_server import serving  # noqa: E402

pytestmark = pytest.mark.timed

# The sinks take buffers as fast as they come, so a ladder plays in well under a
# second; a player that waits for ever is stopped here.
TIME_LIMIT_SECONDS = 30

DOWNLOAD_FAILED = "Couldn't download fragments"
DOWNLOAD_PLAYS = 3
# What the demuxer says of each download, on the plays after one that failed.
DOWNLOAD_DEBUG = "adaptivedemux2*:5,hlsdemux2:5"
DOWNLOAD_ERROR = re.compile(r"error|fail", re.IGNORECASE)

# The H.264 stream as the demuxer hands it to the decoder, before anything can play:
# its picture size and the picture rate its timing information declares.
VIDEO_CAPS = re.compile(r"GstHLSDemux2:[^/]*/GstBin:track-[^.]*\.GstPad:sink: caps = video/x-h264,.*?"
                        r"width=\(int\)(\d+), height=\(int\)(\d+), framerate=\(fraction\)(\d+/\d+)")


def gst_launch():
    """The gst-launch-1.0 tool; a test without it is skipped, except under CI, where
    its absence is a broken set-up."""
    tool = shutil.which("gst-launch-1.0")
    if not tool:
        message = ("no gst-launch-1.0 for the GStreamer player test (Debian: gstreamer1.0-tools "
                   "with gstreamer1.0-plugins-base, -good, -bad and gstreamer1.0-libav)")
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return tool


@dataclass
class Playback:
    returncode: int
    output: str
    timed_out: bool = False
    # (width, height) of each H.264 stream the demuxer gave the decoder, and the
    # picture rates their timing information declared
    picture_sizes: set = field(default_factory=set)
    declared_rates: set = field(default_factory=set)
    # what the server answered, a line a request
    answers: list = field(default_factory=list)

    @property
    def download_failed(self):
        return DOWNLOAD_FAILED in self.output

    @property
    def ended(self):
        return "Got EOS from element" in self.output

    def faults(self):
        """What stops the playback from counting as played to the end; empty when it did."""
        if self.timed_out:
            return [f"no end of stream within {TIME_LIMIT_SECONDS} s"]
        lines = self.output.splitlines()
        # An error line is followed by the element's own debug text.
        faults = [" ".join(lines[i:i + 3]) for i, line in enumerate(lines)
                  if line.startswith("ERROR")]
        if self.returncode != 0 or not self.ended:
            faults.append(f"gst-launch-1.0 ended with {self.returncode}, "
                          f"{'after' if self.ended else 'without'} the end of stream")
        if not self.picture_sizes:
            faults.append("no H.264 stream reached the video decoder")
        if self.download_failed:
            faults.append(f"the server answered: {self.answers}")
            faults.extend([line for line in lines if DOWNLOAD_ERROR.search(line)][-20:])
        return faults


def play(folder):
    """playbin3 on the master playlist of `folder`, served over HTTP, to its end."""
    playback = play_once(folder)
    # Now and then (about one play in a hundred here, with other suites running, and
    # twice in a row once under CI) hlsdemux2 gives up on its first downloads from the
    # loopback server within milliseconds. A ladder that cannot be fetched fails the
    # same way every time; the later plays say why the demuxer gave up.
    for _ in range(DOWNLOAD_PLAYS - 1):
        if not playback.download_failed:
            break
        time.sleep(1)
        playback = play_once(folder, debug=DOWNLOAD_DEBUG)
    return playback


def play_once(folder, debug=None):
    tool = gst_launch()
    # The player is not under test: a sanitizer runtime preloaded for the module
    # stays out of it.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    if debug:
        env.update(GST_DEBUG=debug, GST_DEBUG_NO_COLOR="1")
    answers = []
    with serving(folder, answers=answers) as base:
        command = [tool, "-v", "playbin3", f"uri={base}/master.m3u8",
                   "video-sink=fakesink name=pictures sync=false",
                   "audio-sink=fakesink name=sound sync=false"]
        try:
            done = subprocess.run(command, capture_output=True, text=True, env=env,
                                  timeout=TIME_LIMIT_SECONDS, check=False)
        except subprocess.TimeoutExpired as expired:
            return Playback(-1, str(expired.stdout or ""), timed_out=True, answers=answers)
    streams = VIDEO_CAPS.findall(done.stdout)
    return Playback(done.returncode, done.stdout + done.stderr,
                    picture_sizes={(int(w), int(h)) for w, h, _ in streams},
                    declared_rates={Fraction(rate) for _, _, rate in streams},
                    answers=answers)


def test_playbin3_plays_the_default_ladder(tmp_path):
    gst_launch()
    clip = make_clip(tmp_path / "clip.mp4", size="320x180", seconds=3)
    (tmp_path / "out").mkdir()
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path / "out")).encode(clip)
    playback = play(ladder.folder)
    assert playback.faults() == []
    sizes = {tuple(map(int, attrs["RESOLUTION"].split("x")))
             for attrs, _ in read_master_playlist(ladder.master)}
    assert playback.picture_sizes and playback.picture_sizes <= sizes, playback.picture_sizes


@pytest.mark.parametrize("rate", FRAME_RATES, ids=frame_rate_id)
def test_playbin3_plays_every_frame_rate_to_its_end(frame_rate_ladder, rate):
    gst_launch()
    playback = play(frame_rate_ladder(rate).folder)
    assert playback.faults() == []
    # Whatever rate the input's pictures come at, the stream carries them at the
    # clock's pace and says so.
    assert playback.declared_rates == {30}


def test_playbin3_plays_a_clip_shorter_than_a_second(tmp_path):
    gst_launch()
    clip = make_clip(tmp_path / "clip.mp4", size="160x90", seconds=0.3)
    (tmp_path / "out").mkdir()
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path / "out")).encode(
        clip, resolution=["360p"])
    playback = play(ladder.folder)
    assert playback.faults() == []
    assert playback.picture_sizes == {(640, 360)}


def test_playbin3_plays_a_rotated_phone_clip_upright(tmp_path):
    gst_launch()
    stored = make_clip(tmp_path / "stored.mp4", size="320x180", seconds=3)
    clip = tmp_path / "phone.mp4"
    run_ffmpeg("-display_rotation", "90", "-i", str(stored), "-c", "copy", str(clip))
    (tmp_path / "out").mkdir()
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path / "out")).encode(
        clip, resolution=["480p", "360p"])
    playback = play(ladder.folder)
    assert playback.faults() == []
    assert playback.picture_sizes and playback.picture_sizes <= {(480, 854), (360, 640)}, (
        playback.picture_sizes)


@pytest.mark.parametrize("name", ["one-picture-120s-sound", "screen-capture"])
def test_playbin3_plays_pictures_held_while_the_sound_goes_on(tmp_path, name):
    """A single picture under two minutes of sound, and a screen recording whose
    pictures come 5 s apart: hlsdemux2 checks each segment's first timestamps against
    the playlist, and would fetch the segments again without end where they part."""
    from test_sound_spans_picture import CASES
    gst_launch()
    make, rungs = CASES[name][:2]
    (tmp_path / "out").mkdir()
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path / "out")).encode(
        make(tmp_path), resolution=rungs)
    playback = play(ladder.folder)
    assert playback.faults() == []
