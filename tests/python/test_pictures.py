"""Pictures as the viewer sees them: inputs turned by a display matrix, of another
shape than 16:9 or with non-square pixels, full range, colour-tagged, HDR,
interlaced, or carrying cover art. Each rendition is judged against the ffmpeg
tool's own transform of the same input."""

import subprocess
from dataclasses import dataclass

import pytest

import lumarin
from conftest import FFMPEG, run_ffmpeg, write_key_info
from hls_checks import Ladder, read_master_playlist, ssim, streams

SECONDS = 2
SIZES = {"360p": (640, 360), "480p": (854, 480)}


def has_filter(name):
    done = subprocess.run([FFMPEG, "-hide_banner", "-filters"], capture_output=True, text=True,
                          check=True)
    return any(line.split()[1:2] == [name] for line in done.stdout.splitlines())


DEINTERLACER = next((f for f in ("bwdif", "yadif") if has_filter(f)), None)
TONE_MAP = has_filter("zscale") and has_filter("tonemap")
TONE_MAP_CHAIN = ("zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
                  "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv")


def source(size, rate=30, pattern="testsrc2"):
    return ["-f", "lavfi", "-i", f"{pattern}=size={size}:rate={rate}",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"]


def h264(*video_args, pix_fmt="yuv420p"):
    return ["-t", str(SECONDS), *video_args, "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", pix_fmt, "-c:a", "aac"]


# Black and white squares on the test picture: in full range they are 0 and 255,
# and must land near 16 and 235 in the rendition.
BLACK_AND_WHITE = ("drawbox=x=0:y=0:w=80:h=80:color=black:t=fill,"
                   "drawbox=x=240:y=0:w=80:h=80:color=white:t=fill")


def make_plain(path, size="320x180", extra=()):
    run_ffmpeg(*source(size), *h264(*extra), str(path))


def make_rotated(degrees):
    def make(path):
        plain = path.with_name(path.stem + "-stored.mp4")
        make_plain(plain)
        run_ffmpeg("-display_rotation", str(degrees), "-i", str(plain), "-c", "copy", str(path))
    return make


def make_full_range(path):
    run_ffmpeg(*source("320x180"), *h264("-vf", BLACK_AND_WHITE + ",scale=out_range=pc"),
               str(path))


BT709 = "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709"


def make_pq(path):
    run_ffmpeg(*source("320x180"),
               *h264("-vf", "setparams=color_primaries=bt2020:color_trc=smpte2084:"
                     "colorspace=bt2020nc", pix_fmt="yuv420p10le"), str(path))


def make_interlaced(path):
    # Two fields a frame, top first, from 60 pictures a second of a picture moving
    # fast enough sideways that woven fields comb visibly.
    run_ffmpeg(*source("320x180", rate=60),
               *h264("-vf", "scroll=horizontal=0.01,tinterlace=mode=interleave_top,setfield=tff",
                     "-flags", "+ildct+ilme", "-x264opts", "tff=1"), str(path))


def make_with_cover_art(path):
    plain = path.with_name(path.stem + "-plain.mp4")
    cover = path.with_name(path.stem + "-cover.png")
    make_plain(plain)
    run_ffmpeg("-f", "lavfi", "-i", "color=red:size=300x300", "-frames:v", "1", str(cover))
    run_ffmpeg("-i", str(cover), "-i", str(plain), "-map", "0", "-map", "1", "-c", "copy",
               "-disposition:v:0", "attached_pic", str(path))


def fit_and_pad(width, height):
    return (f"scale={width}:{height}:force_original_aspect_ratio=decrease:force_divisible_by=2"
            f":flags=bicubic:out_range=tv,pad={width}:{height}:-1:-1:black,setsar=1,format=yuv420p")


@dataclass
class Case:
    make: object
    size: tuple                    # the rendition's frame
    before: str = ""               # the ffmpeg tool's transform ahead of fit and pad
    tags: tuple = ("smpte170m", "smpte170m", "smpte170m")   # matrix, primaries, transfer
    rung: str = "360p"


# The ffmpeg tool turns pictures by their display matrix itself (autorotate), so
# the rotated cases' reference needs only the fit.
CASES = {
    "rotated-90": Case(make_rotated(90), (360, 640)),
    "rotated-180": Case(make_rotated(180), (640, 360)),
    "rotated-270": Case(make_rotated(270), (360, 640)),
    "4:3": Case(lambda p: make_plain(p, "320x240"), (640, 360)),
    "1:1": Case(lambda p: make_plain(p, "240x240"), (640, 360)),
    "2.40:1": Case(lambda p: make_plain(p, "480x200"), (640, 360)),
    "anamorphic-pal": Case(lambda p: make_plain(p, "720x576", ("-vf", "setsar=16/15")),
                           (854, 480), before="scale=iw*sar:ih,setsar=1,",
                           tags=("smpte170m", "bt470bg", "smpte170m"), rung="480p"),
    "16:9-in-854x480": Case(lambda p: make_plain(p), (854, 480), rung="480p"),
    "full-range": Case(make_full_range, (640, 360)),
    "bt709-tagged": Case(lambda p: make_plain(p, extra=("-vf", BT709)),
                         (640, 360), tags=("bt709", "bt709", "bt709")),
    "pq-10-bit": Case(make_pq, (640, 360),
                      before=TONE_MAP_CHAIN + "," if TONE_MAP else "",
                      tags=("bt709", "bt709", "bt709") if TONE_MAP
                      else ("bt2020nc", "bt2020", "smpte2084")),
    "interlaced-tff": Case(make_interlaced, (640, 360),
                           before=f"{DEINTERLACER}=mode=send_frame:deint=interlaced,"),
    "cover-art-beside-video": Case(make_with_cover_art, (640, 360)),
}

# The sanitizer pass runs a few that take each part of the new video path.
SANITIZED = {"rotated-90", "anamorphic-pal", "pq-10-bit", "interlaced-tff"}


@pytest.fixture(scope="session")
def made(tmp_path_factory):
    """Each case's input and rendition, made once however many tests look at it."""
    done = {}

    def make(name):
        if name not in done:
            case = CASES[name]
            root = tmp_path_factory.mktemp(name.replace(":", "-"))
            clip = root / "input.mp4"
            case.make(clip)
            ladder = Ladder.at(root, write_key_info(root)).encode(clip, resolution=[case.rung])
            done[name] = clip, ladder
        return done[name]
    return make


def case_params():
    return [pytest.param(name, marks=[pytest.mark.end_to_end] if name in SANITIZED else [],
                         id=name) for name in CASES]


@pytest.mark.parametrize("name", case_params())
def test_rendition_is_the_picture_as_seen(made, name):
    case = CASES[name]
    clip, ladder = made(name)
    rendition = ladder.rendition(case.rung)
    width, height = case.size
    video = rendition.stream("video")
    assert (video["width"], video["height"]) == case.size
    assert video.get("sample_aspect_ratio", "1:1") == "1:1"
    assert video["pix_fmt"] == "yuv420p"
    assert video.get("field_order", "progressive") == "progressive"
    (attrs, _), = read_master_playlist(ladder.master)
    assert attrs["RESOLUTION"] == f"{width}x{height}"
    assert (video.get("color_range"), video.get("color_space"), video.get("color_primaries"),
            video.get("color_transfer")) == ("tv", *case.tags)
    planes = ssim(rendition.ts, clip, "null", case.before + fit_and_pad(width, height))
    assert planes["All"] >= 0.9, planes
    # One picture out for every frame in, none lost at the graph's end, and the
    # playlist as long as the media.
    assert len(rendition.video_frames) == SECONDS * 30
    assert sum(d for d, _ in rendition.playlist.segments) == pytest.approx(SECONDS, abs=1.5 / 30)


def gray_mean(path, frame, crop):
    """Mean luma of a region of one picture, as stored (no range conversion)."""
    done = subprocess.run(
        [FFMPEG, "-hide_banner", "-loglevel", "error", "-i", str(path), "-vf",
         f"select=eq(n\\,{frame}),crop={crop},extractplanes=y", "-frames:v", "1",
         "-f", "rawvideo", "-"], capture_output=True, check=True)
    return sum(done.stdout) / len(done.stdout)


def test_full_range_black_and_white_land_at_16_and_235(made):
    _, ladder = made("full-range")
    ts = ladder.rendition("360p").ts
    # The squares, scaled twice, well inside their edges.
    assert gray_mean(ts, 10, "100:100:30:30") == pytest.approx(16, abs=3)
    assert gray_mean(ts, 10, "100:100:510:30") == pytest.approx(235, abs=3)


def test_rotated_phone_clip_gets_the_portrait_ladder(made, tmp_path):
    clip, _ = made("rotated-90")
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path)).encode(
        clip, resolution=["480p", "360p"])
    assert [(uri, attrs["RESOLUTION"]) for attrs, uri in read_master_playlist(ladder.master)] == [
        ("480p.m3u8", "480x854"), ("360p.m3u8", "360x640")]
    video = ladder.rendition("480p").stream("video")
    assert (video["width"], video["height"]) == (480, 854)
    # Nothing tells a player to turn the picture again.
    assert not video.get("side_data_list")


def make_song_with_cover_art(path):
    cover = path.with_name("cover.png")
    run_ffmpeg("-f", "lavfi", "-i", "color=blue:size=300x300", "-frames:v", "1", str(cover))
    run_ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-i", str(cover),
               "-t", "3", "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "png",
               "-disposition:v:0", "attached_pic", str(path))


@pytest.mark.end_to_end
def test_song_with_cover_art_is_an_input_without_video(tmp_path):
    song = tmp_path / "song.mp3"
    make_song_with_cover_art(song)
    assert [s["disposition"]["attached_pic"] for s in streams(song)
            if s["codec_type"] == "video"] == [1]
    out = tmp_path / "out"
    out.mkdir()
    info, _, _ = write_key_info(tmp_path)
    with pytest.raises(ValueError, match="no decodable video stream"):
        lumarin.hls_encoder(str(song), str(out / "master.m3u8"), resolution=["360p"],
                            key=str(info))
    assert list(out.iterdir()) == []
