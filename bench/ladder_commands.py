"""The three ways of making the default ladder that the benchmark sets side by side,
as argument lists: the module's call (A), the one ffmpeg command a user would write
for the same ladder (B), and one ffmpeg command per rung, run in parallel (C).

B and C use the module's own settings, so that the outputs can be held against each
other: same sizes, bitrates, key-frame interval, loudness chain, audio format and
HLS options."""

import shutil
import sys
from dataclasses import dataclass
from pathlib import Path

FFMPEG = shutil.which("ffmpeg")

# name, width, height, video bitrate: the module's default ladder
RUNGS = (
    ("1080p", 1920, 1080, 5_000_000),
    ("720p", 1280, 720, 2_500_000),
    ("480p", 854, 480, 1_000_000),
    ("360p", 640, 360, 400_000),
)


@dataclass(frozen=True)
class Clip:
    """An input as the commands need to know it: where it is, whether it is shown
    upright as portrait, and the ffmpeg tool's filter that turns its stored picture
    as its display matrix says ("" when it is stored upright)."""
    path: Path
    portrait: bool = False
    turn: str = ""
    # For a clip of more than 30 pictures a second: the filters that keep the
    # pictures the module keeps and put them on its 1/30 s ticks ("" otherwise).
    keep: str = ""

    @property
    def rungs(self):
        """The default ladder for this clip: portrait sizes for a portrait clip."""
        if not self.portrait:
            return RUNGS
        return tuple((name, height, width, bitrate) for name, width, height, bitrate in RUNGS)

    def picture_chain(self, width, height):
        """Scaling into a width x height frame, then the turn, as the module does it:
        the turn works on the rung's fewer pixels."""
        if self.turn.startswith("transpose"):
            width, height = height, width
        chain = [self.keep, f"scale={width}:{height}:flags=bicubic", self.turn]
        return ",".join(filter(None, chain))

    def input(self):
        """The input arguments; a turned clip is not turned by the tool ahead of the
        chain."""
        return [*(["-noautorotate"] if self.turn else []), "-i", str(self.path)]


def kept_pictures(time_base):
    """The module's rule for input faster than its 1/30 s clock, for a stream whose
    time base is 1/`time_base`, a whole number of units per tick: of the pictures
    that land on one tick (rounded to the nearest, halves up), the first is kept, at
    the tick. Of a 60 fps clip that is pictures 0, 1, 3, 5, ...; the tool's own -r 30
    keeps 0, 1, 2, 3, 5, ..., each from the fourth on a tick later than the module."""
    if time_base % 30:
        raise ValueError(f"a time base of 1/{time_base} has no whole units per 1/30 s")
    tick = f"floor(pts*30/{time_base}+0.5)"
    previous = tick.replace("pts", "prev_selected_pts")
    return (f"select=isnan(prev_selected_pts)+gt({tick}\\,{previous}),"
            f"setpts={tick.replace('pts', 'PTS')}*{time_base // 30}")


# The filter the ffmpeg tool's autorotation puts in for a display matrix of this
# many degrees counter-clockwise (ffprobe's "rotation").
TURNS = {0: "", 90: "transpose=cclock", 180: "hflip,vflip", 270: "transpose=clock"}


LOUDNESS_CHAIN = ("aformat=channel_layouts=stereo,loudnorm=I=-14:LRA=11:TP=-1.5,"
                  "aformat=sample_fmts=fltp:sample_rates=44100:channel_layouts=stereo")

# -r 30 gives the encoder the 1/30 s time base the module uses; on a 30 fps input it
# neither drops nor repeats a picture.
VIDEO_SETTINGS = ["-c:v", "libx264", "-preset", "fast", "-g", "60", "-keyint_min", "60",
                  "-sc_threshold", "0", "-r", "30", "-pix_fmt", "yuv420p"]
AUDIO_SETTINGS = ["-c:a", "aac", "-b:a", "128k"]

# The module's own entry point, run in a child process so that it is measured the
# same way as the ffmpeg commands.
MODULE_CALL = "import sys, lumarin; lumarin.hls_encoder(sys.argv[1], sys.argv[2], key=sys.argv[3])"


def _ffmpeg(*args):
    return [FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args]


def _hls(key_info, segments, playlist):
    return ["-f", "hls", "-hls_time", "6", "-hls_list_size", "0",
            "-hls_key_info_file", str(key_info), "-hls_segment_filename", str(segments),
            str(playlist)]


def module_command(clip, folder, key_info):
    """A: the default ladder through lumarin.hls_encoder."""
    return [sys.executable, "-c", MODULE_CALL, str(clip), str(Path(folder) / "master.m3u8"),
            str(key_info)]


def single_command(clip, folder, key_info):
    """B: decode once, split the pictures into the four sizes, normalise the sound
    once and hand a copy of it to each rung's AAC encoder."""
    rungs = clip.rungs
    count = len(rungs)
    pictures = "".join(f"[s{i}]" for i in range(count))
    sounds = "".join(f"[a{i}]" for i in range(count))
    graph = [f"[0:v]split={count}{pictures}"]
    graph += [f"[s{i}]{clip.picture_chain(width, height)}[v{i}]"
              for i, (_, width, height, _) in enumerate(rungs)]
    graph += [f"[0:a]{LOUDNESS_CHAIN},asplit={count}{sounds}"]
    maps, bitrates, variants = [], [], []
    for i, (name, _, _, bitrate) in enumerate(rungs):
        maps += ["-map", f"[v{i}]", "-map", f"[a{i}]"]
        bitrates += [f"-b:v:{i}", str(bitrate)]
        variants.append(f"v:{i},a:{i},name:{name}")
    folder = Path(folder)
    return _ffmpeg(*clip.input(), "-filter_complex", ";".join(graph), *maps,
                   *VIDEO_SETTINGS, *bitrates, *AUDIO_SETTINGS,
                   "-master_pl_name", "master.m3u8", "-var_stream_map", " ".join(variants),
                   *_hls(key_info, folder / "%v_%03d.ts", folder / "%v.m3u8"))


def rung_commands(clip, folder, key_info):
    """C: one complete transcode per rung, each decoding the input itself."""
    folder = Path(folder)
    return [_ffmpeg(*clip.input(), "-vf", clip.picture_chain(width, height),
                    "-af", LOUDNESS_CHAIN, *VIDEO_SETTINGS, "-b:v", str(bitrate),
                    *AUDIO_SETTINGS,
                    *_hls(key_info, folder / f"{name}_%03d.ts", folder / f"{name}.m3u8"))
            for name, width, height, bitrate in clip.rungs]


def write_rung_master(folder, rungs):
    """C's master playlist, as its user would write it by hand once."""
    lines = ["#EXTM3U", "#EXT-X-VERSION:3"]
    for name, width, height, bitrate in rungs:
        lines += [f"#EXT-X-STREAM-INF:BANDWIDTH={bitrate},RESOLUTION={width}x{height}",
                  f"{name}.m3u8"]
    (Path(folder) / "master.m3u8").write_text("\n".join(lines) + "\n")
