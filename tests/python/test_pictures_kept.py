"""Every picture of the input that has a 1/30 s tick of its own is in every rung, in
order and at its time, however the decoder is led to give them out: an H.264 stream
whose SPS says it reorders fewer pictures than it does, and MPEG-4 Part 2 in AVI with
its B-pictures packed two to a chunk, as DivX and Xvid wrote them. And the last
picture of a stream that gives its pictures no durations lasts as those before it
did, as every reader takes it."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import FFMPEG, run_ffmpeg, write_key_info
from hls_checks import Ladder, decoded_span, probe
from sps_rewrite import understate_reorder

pytestmark = pytest.mark.end_to_end

TICK = 1 / 30
PICTURES = 60
# Each picture carries its number as the brightness of a box in its corner, over a
# moving picture that an encoder codes with B-pictures.
NUMBERED = ("testsrc2=size=320x180:rate={rate},"
            "geq=lum='if(lt(X,64)*lt(Y,60),20+3*N,lum(X,Y))':cb='cb(X,Y)':cr='cr(X,Y)'")
# Inside the box at every size it is scaled to, clear of its blurred edges.
NUMBER_BOX = "crop=iw/10:ih/6:iw/40:ih/24"
CLEAR_RATE = 8_000_000
# x264 with a B-pyramid: the middle one of three B-pictures is a reference, so that
# pictures are given out two behind.
PYRAMID = ("-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
           "-x264-params", "bframes=3:b-pyramid=normal:b-adapt=0:scenecut=0")


def numbered(rate, path, *codec):
    run_ffmpeg("-f", "lavfi", "-i", NUMBERED.format(rate=rate), "-frames:v", str(PICTURES),
               *codec, str(path))
    return path


def understated_h264(root):
    """A camera-like recording in Matroska, whose SPS says one picture is reordered
    where two are; Matroska, unlike MP4, gives the demuxer no reordering of its own
    to go by. The reference is the same stream with its true SPS."""
    true = numbered(30, root / "true.mp4", *PYRAMID)
    understated = root / "understated.mp4"
    shutil.copyfile(true, understated)
    assert understate_reorder(understated, 1, 1) == (2, 4)
    clip, reference = root / "understated.mkv", root / "true.mkv"
    run_ffmpeg("-i", str(understated), "-c", "copy", str(clip))
    run_ffmpeg("-i", str(true), "-c", "copy", str(reference))
    # What the understated SPS does to a decoder that believes it: the ffmpeg tool's
    # own drops the pictures it finds too late for the order it was promised.
    assert len(numbers_shown(clip)) < len(numbers_shown(reference)) == PICTURES
    return clip, reference


def packed_mpeg4(root):
    """Xvid in AVI with two B-pictures between references: the ffmpeg tool's libxvid
    packs each B-picture into the chunk of the reference before it and leaves a
    placeholder picture in its place. The reference is the tool's own reading."""
    clip = numbered(25, root / "packed.avi", "-c:v", "libxvid", "-bf", "2", "-q:v", "2")
    done = subprocess.run([FFMPEG, "-hide_banner", "-i", str(clip), "-frames:v", "5", "-f", "null",
                           "-"], capture_output=True, text=True, check=True)
    assert "packed B-frames" in done.stderr, "the B-pictures are not packed"
    return clip, clip


def numbers_shown(path):
    """(time, number) of every picture, in the order the ffmpeg tool's decoder gives
    them out, one thread at a time (frame threads cannot take packed B-pictures). The
    measures go to a file of their own: on the tool's log the decoder's warnings can
    come between a picture's time and its measure."""
    measures = Path(path).with_suffix(".numbers.txt")
    subprocess.run(
        [FFMPEG, "-hide_banner", "-nostats", "-v", "error", "-threads", "1", "-i", str(path),
         "-map", "0:v", "-fps_mode", "passthrough", "-vf",
         f"{NUMBER_BOX},signalstats,metadata=print:key=lavfi.signalstats.YAVG:file={measures}",
         "-f", "null", "-"], check=True)
    return [(float(t), round((float(luma) - 20) / 3))
            for t, luma in re.findall(r"pts_time:(\S+)\s*\n.*?YAVG=([\d.]+)", measures.read_text())]


def with_ticks_of_their_own(pictures):
    """The pictures, by presentation time, each 1/30 s or more after the last kept,
    with times counted from the first."""
    kept = []
    for time, number in sorted(pictures):
        if not kept or time - kept[-1][0] >= TICK - 0.001:
            kept.append((time, number))
    return [(time - kept[0][0], number) for time, number in kept]


def first_showings(pictures):
    """Each picture once, where it is first shown, with times counted from the first:
    a picture shown again on the ticks after it is still one picture."""
    once = [p for before, p in zip([None, *pictures], pictures)
            if before is None or before[1] != p[1]]
    return [(time - once[0][0], number) for time, number in once]


CASES = {"h264-understated-reorder-mkv": understated_h264, "mpeg4-packed-b-avi": packed_mpeg4}


@pytest.fixture(scope="module", params=CASES, ids=str)
def kept(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(request.param)
    clip, reference = CASES[request.param](root)
    # At a bitrate that keeps each number's box within a level of its brightness in
    # every rung (at 400 kb/s the 360p rung's box drifts by two, more than half a
    # number's step).
    return reference, Ladder.at(root, write_key_info(root)).encode(clip, bitrate=[CLEAR_RATE] * 4)


@pytest.mark.parametrize("rung", ["1080p", "720p", "480p", "360p"])
def test_every_picture_with_a_tick_of_its_own_is_in_every_rung(kept, rung):
    reference, ladder = kept
    wanted = with_ticks_of_their_own(numbers_shown(reference))
    assert len(wanted) >= PICTURES - 2, wanted
    shown = first_showings(numbers_shown(ladder.rendition(rung).ts))
    assert [n for _, n in shown] == [n for _, n in wanted], shown
    assert [t for t, _ in shown] == pytest.approx([t for t, _ in wanted], abs=TICK + 0.002), shown


def two_pictures(container, codec):
    def make(root):
        path = root / f"two.{container}"
        run_ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=1", "-frames:v", "2",
                   "-c:v", codec, str(path))
        return path
    return make


@pytest.mark.parametrize("make", [pytest.param(two_pictures("flv", "flv"), id="flv"),
                                  pytest.param(two_pictures("asf", "wmv2"), id="asf")])
def test_a_last_picture_without_a_duration_lasts_as_the_one_before(tmp_path, make):
    clip = make(tmp_path)
    stored = probe(clip, "-show_entries", "packet=duration:format=duration")
    assert all(p.get("duration", 0) in (0, None) for p in stored["packets"]), stored
    # The tool and the players take the stream's own spacing for the last picture.
    readers = float(stored["format"]["duration"])
    assert readers == pytest.approx(2)
    rendition = Ladder.at(tmp_path, write_key_info(tmp_path)).encode(
        clip, resolution=["360p"]).rendition("360p")
    listed = sum(d for d, _ in rendition.playlist.segments)
    assert listed == pytest.approx(readers, abs=TICK + 0.002)
    assert decoded_span(rendition.ts, "v:0").length == pytest.approx(readers, abs=TICK + 0.002)
