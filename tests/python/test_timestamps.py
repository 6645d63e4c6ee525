"""Pictures whose timing or shape the 1/30 s H.264 stream does not match at once:
inputs faster than 30 pictures a second, uneven phone-like timestamps, and streams
whose picture size or pixel format changes part-way."""

import math
from fractions import Fraction
import re
import subprocess

import pytest

from child_call import call_in_child
from conftest import (FFMPEG, FRAME_RATE_RUNG, FRAME_RATES, frame_rate_id, make_clip, run_ffmpeg,
                      write_key_info)
from hls_checks import Ladder, probe, ssim, tool_complaints

pytestmark = pytest.mark.end_to_end

RUNG, RUNG_SIZE = "360p", (640, 360)
TICK = 90000 // 30          # one video tick in MPEG-TS clock units

# Pictures 30 a second, except that every seventh arrives 18 ms late: stamped in
# 1/30 s it lands on the same tick as the picture after it.
JITTER = ("-vf", r"settb=1/90000,setpts=(N/30+0.018*eq(mod(N\,7)\,3))/TB",
          "-fps_mode", "passthrough", "-enc_time_base:v", "1/90000",
          "-video_track_timescale", "90000")


def encode(tmp_path, clip):
    return Ladder.at(tmp_path, write_key_info(tmp_path)).encode(
        clip, resolution=[RUNG]).rendition(RUNG)


UNEVEN_SECONDS = 2
UNEVEN = {"60fps": (60, ()), "jitter": (30, JITTER), "25fps": (25, ())}


@pytest.fixture(scope="module", params=UNEVEN, ids=str)
def uneven(request, tmp_path_factory):
    """A rendition of pictures that do not fall one to a 1/30 s tick."""
    root = tmp_path_factory.mktemp(request.param)
    rate, extra = UNEVEN[request.param]
    clip = make_clip(root / "clip.mp4", size="160x90", rate=rate, seconds=UNEVEN_SECONDS,
                     extra=extra)
    return encode(root, clip)


def test_pictures_closer_than_a_tick_still_make_the_rendition(uneven):
    assert uneven.playlist.ended
    pts = [f["pts"] for f in uneven.video_frames]
    # At most one picture per 1/30 s tick survives, and no more than that are lost.
    assert min(b - a for a, b in zip(pts, pts[1:])) >= TICK - 1
    assert len(pts) >= 50
    assert (pts[-1] - pts[0]) / 90000 == pytest.approx(UNEVEN_SECONDS, abs=0.1)


def test_playlist_time_is_the_media_time(uneven):
    # Players lay out and seek by the segment lengths the playlist gives.
    total = sum(d for d, _ in uneven.playlist.segments)
    assert total == pytest.approx(UNEVEN_SECONDS, abs=1.5 / 30)


# A 60 fps phone-style clip: HEVC with B-pictures that nothing refers to, which the
# mp4 marks as such, and each picture as bright as its number says, so that every
# picture of the rendition names the input picture it came from.
NUMBERED_PICTURES = 60


@pytest.fixture(scope="module", params=[0, 90], ids=["upright", "turned"])
def numbered(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(f"numbered-{request.param}")
    clip = root / "clip.mp4"
    run_ffmpeg("-display_rotation", str(request.param), "-noautorotate", "-f", "lavfi", "-i",
               "color=size=160x90:rate=60,geq=lum=20+3*N:cb=128:cr=128",
               "-f", "lavfi", "-i", "sine=sample_rate=44100", "-frames:v", str(NUMBERED_PICTURES),
               "-t", "1", "-c:v", "libx265", "-preset", "ultrafast",
               "-x265-params", "pools=none:log-level=none", "-pix_fmt", "yuv420p", "-c:a", "aac",
               str(clip))
    assert b"sdtp" in clip.read_bytes(), "the clip marks no pictures as unreferenced"
    return clip, encode(root, clip)


def brightness(path):
    done = subprocess.run(
        [FFMPEG, "-hide_banner", "-nostats", "-i", str(path), "-map", "0:v",
         "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG", "-f", "null", "-"],
        capture_output=True, text=True, check=True)
    return [float(v) for v in re.findall(r"lavfi\.signalstats\.YAVG=([\d.]+)", done.stderr)]


def test_the_pictures_kept_are_the_first_of_each_tick(numbered):
    # Whatever the module leaves undecoded or unscaled, the rendition must show the
    # very pictures the 1/30 s clock keeps: the first shown on each tick.
    clip, rendition = numbered
    found = probe(clip, "-select_streams", "v", "-show_entries", "stream=time_base:frame=pts")
    time_base = Fraction(found["streams"][0]["time_base"])
    kept = {}
    for number, pts in enumerate(sorted(int(f["pts"]) for f in found["frames"])):
        kept.setdefault(math.floor(pts * time_base * 30 + Fraction(1, 2)), number)
    lumas = brightness(clip)
    shown = [min(range(len(lumas)), key=lambda n: abs(lumas[n] - luma))
             for luma in brightness(rendition.ts)]
    assert shown == [number for _, number in sorted(kept.items())]


def ts_part(path, size, pix_fmt, source, offset):
    run_ffmpeg("-f", "lavfi", "-i", f"{source}=size={size}:rate=30",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1",
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", pix_fmt, "-c:a", "aac",
               "-output_ts_offset", str(offset), str(path))
    return path


@pytest.mark.parametrize("size, pix_fmt", [("240x320", "yuv420p"), ("320x180", "yuv444p")],
                         ids=["size", "pixel-format"])
def test_pictures_after_a_mid_stream_change_are_scaled_right(tmp_path, size, pix_fmt):
    # One second of a moving landscape picture, then one second of still colour bars
    # in another shape or pixel format, joined as broadcast TS streams are.
    first = ts_part(tmp_path / "first.ts", "320x180", "yuv420p", "testsrc2", 0)
    second = ts_part(tmp_path / "second.ts", size, pix_fmt, "smptebars", 1)
    clip = tmp_path / "joined.ts"
    clip.write_bytes(first.read_bytes() + second.read_bytes())
    rendition = encode(tmp_path, clip)
    assert rendition.playlist.ended
    assert (rendition.stream("video")["width"], rendition.stream("video")["height"]) == RUNG_SIZE
    # The bars stand still, so every picture well after the change must match them
    # fitted into the rung with their shape kept; a frozen or mis-scaled picture does not.
    width, height = RUNG_SIZE
    fit = (f"scale={width}:{height}:force_original_aspect_ratio=decrease:force_divisible_by=2"
           f":flags=bicubic,pad={width}:{height}:-1:-1,setsar=1")
    planes = ssim(rendition.ts, second, "trim=start_frame=35",
                  f"{fit},format=yuv420p,trim=start_frame=5")
    assert min(planes.values()) > 0.95, planes


@pytest.mark.parametrize("rate", FRAME_RATES, ids=frame_rate_id)
def test_the_ffmpeg_tool_reads_every_frame_rate_without_a_complaint(frame_rate_ladder, rate):
    playlist = frame_rate_ladder(rate).folder / f"{FRAME_RATE_RUNG}.m3u8"
    assert tool_complaints(playlist) == []


# Claims a damaged header makes about the picture rate, the pictures where they were:
# an MKV's DefaultDuration of one nanosecond (a billion a second) and of 4.3 s, as a
# byte of it mutated would say; and the fuzzing run's MP4 whose stts entry claims
# 30/8355841 pictures a second, which also stamps its one picture to last 3.2 days.
CLAIMED_PICTURES = 60


def claimed_in_mkv(nanoseconds):
    def make(tmp_path):
        clip = tmp_path / "claim.mkv"
        run_ffmpeg("-i", str(make_clip(tmp_path / "clean.mp4", size="160x90")), "-c", "copy",
                   str(clip))
        data = bytearray(clip.read_bytes())
        at = data.find(b"\x23\xe3\x83")          # DefaultDuration, then its size
        length = data[at + 3] & 0x7F
        assert at > 0 and data[at + 3] & 0x80 and length <= 8
        data[at + 4:at + 4 + length] = min(nanoseconds, 256 ** length - 1).to_bytes(length, "big")
        clip.write_bytes(data)
        return clip
    return make


def claimed_in_stts(tmp_path):
    clip = make_clip(tmp_path / "claim.mp4", size="160x90")
    data = bytearray(clip.read_bytes())
    stts = data.find(b"stts")                      # the video track's comes first
    # After the name: version and flags, the entry count, the first entry's count and
    # its delta, whose top byte the mutation set.
    assert stts > 0 and int.from_bytes(data[stts + 16:stts + 20], "big") == 512
    data[stts + 16] = 0xFF
    clip.write_bytes(data)
    return clip


@pytest.mark.parametrize("make", [
    pytest.param(claimed_in_mkv(1), id="a-billion-a-second"),
    pytest.param(claimed_in_mkv(0xFFFFFFFF), id="one-in-4.3s"),
    pytest.param(claimed_in_stts, id="one-in-3.2-days"),
])
def test_a_claimed_rate_beyond_reason_ends_in_about_a_clean_clips_time(tmp_path, make):
    clip = make(tmp_path)
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))
    # A clean clip's ladder takes well under a second; a minute is a call that hangs.
    assert call_in_child(clip, ladder.master, ladder.info, [RUNG], timeout=60) is None
    rendition = ladder.rendition(RUNG)
    assert rendition.playlist.ended
    assert len(rendition.video_frames) >= (1 if make is claimed_in_stts else CLAIMED_PICTURES)
