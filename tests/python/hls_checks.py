"""Reading back what a ladder call wrote: playlists, AES-128 segments and the media
inside them, measured with the ffmpeg, ffprobe and openssl tools."""

import json
import re
import shutil
import subprocess
from dataclasses import dataclass, field
from functools import cached_property
from pathlib import Path

FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")
OPENSSL = shutil.which("openssl")

TS_PACKET = 188
TS_SYNC = 0x47
AUDIO_FRAME = 1024          # samples in one AAC frame
TS_CLOCK = 90000            # MPEG-TS timestamps count in 1/90000 s


def _run(args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=False)


def _attributes(text):
    """The attribute list of an HLS tag, quotes removed."""
    return {k: v.strip('"') for k, v in re.findall(r'([A-Z0-9-]+)=("[^"]*"|[^,]*)', text)}


@dataclass
class MediaPlaylist:
    path: Path
    lines: list = field(repr=False)
    segments: list = field(default_factory=list)   # (duration in s, uri)
    key: dict = field(default_factory=dict)
    media_sequence: int = 0
    target_duration: int = None
    ended: bool = False


def read_media_playlist(path):
    path = Path(path)
    lines = path.read_text().splitlines()
    playlist = MediaPlaylist(path, lines)
    duration = None
    for line in lines:
        if line.startswith("#EXTINF:"):
            duration = float(line[len("#EXTINF:"):].split(",")[0])
        elif line.startswith("#EXT-X-KEY:"):
            playlist.key = _attributes(line[len("#EXT-X-KEY:"):])
        elif line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
            playlist.media_sequence = int(line.split(":", 1)[1])
        elif line.startswith("#EXT-X-TARGETDURATION:"):
            playlist.target_duration = int(line.split(":", 1)[1])
        elif line == "#EXT-X-ENDLIST":
            playlist.ended = True
        elif line and not line.startswith("#"):
            playlist.segments.append((duration, line))
            duration = None
    return playlist


def read_master_playlist(path):
    """The master's entries as (attributes, uri), in file order."""
    entries, attrs = [], None
    for line in Path(path).read_text().splitlines():
        if line.startswith("#EXT-X-STREAM-INF:"):
            attrs = _attributes(line[len("#EXT-X-STREAM-INF:"):])
        elif line and not line.startswith("#") and attrs is not None:
            entries.append((attrs, line))
            attrs = None
    return entries


def decrypt(data, key, iv):
    """AES-128-CBC with PKCS#7 padding, as HLS encrypts whole segments."""
    done = _run([OPENSSL, "aes-128-cbc", "-d", "-K", key.hex(), "-iv", iv.hex()], data)
    if done.returncode != 0:
        raise ValueError(f"segment does not decrypt: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout


def looks_like_ts(data):
    """Whole MPEG-TS packets, each opening with the sync byte."""
    return (len(data) >= TS_PACKET and len(data) % TS_PACKET == 0
            and all(b == TS_SYNC for b in data[::TS_PACKET]))


def probe(path, *args):
    """ffprobe's JSON for `path`; raises when ffprobe cannot read it."""
    done = _run([FFPROBE, "-v", "error", "-of", "json", *args, str(path)])
    if done.returncode != 0:
        raise ValueError(f"ffprobe cannot read {path}: {done.stderr.decode(errors='replace').strip()}")
    return json.loads(done.stdout or b"{}")


def streams(path):
    return probe(path, "-show_streams")["streams"]


def packets(path, selector):
    """Packets of the streams `selector` picks ("v", "a"), in file order, with
    timestamps in the stream's own ticks and the key flag."""
    found = probe(path, "-select_streams", selector,
                  "-show_entries", "packet=pts,dts,duration,flags")["packets"]
    return [{"pts": p.get("pts"), "dts": p.get("dts"), "duration": p.get("duration"),
             "key": "K" in p.get("flags", "")} for p in found]


def video_frames(path):
    """Decoded pictures in presentation order: pts, key flag and picture type."""
    found = probe(path, "-select_streams", "v",
                  "-show_entries", "frame=pts,key_frame,pict_type")["frames"]
    return [{"pts": f.get("pts"), "key": f.get("key_frame") == 1, "type": f.get("pict_type")}
            for f in found]


@dataclass
class Span:
    """Where the decoded frames of one stream lie, in seconds on the file's own clock:
    from the first frame's start to the last frame's end, and their lengths added up."""
    start: float
    end: float
    total: float

    @property
    def length(self):
        return self.end - self.start


def decoded_span(path, selector):
    """The Span of the stream that `selector` picks ("v:0", "a:0"), as decoded; None
    when it has no frames. Decoding errors raise."""
    done = _run([FFPROBE, "-v", "error", "-of", "json", "-select_streams", selector,
                 "-show_entries", "frame=best_effort_timestamp_time,duration_time",
                 str(path)])
    if done.returncode != 0 or done.stderr:
        raise ValueError(f"{path} ({selector}) does not decode cleanly: "
                         f"{done.stderr.decode(errors='replace').strip()}")
    frames = [(float(f["best_effort_timestamp_time"]), float(f.get("duration_time", 0)))
              for f in json.loads(done.stdout or b"{}").get("frames", [])
              if "best_effort_timestamp_time" in f]
    if not frames:
        return None
    return Span(min(t for t, _ in frames), max(t + d for t, d in frames),
                sum(d for _, d in frames))


# How far a segment's sound may fall short of its pictures at either end: the muxer
# starts a segment's sound with its key picture as decoded, a few pictures before it
# is shown, and the first sound packet is the encoder's priming.
SEGMENT_SOUND_SLACK = 0.15


def segments_short_of_sound(rendition):
    """(index, pictures' Span, sound's Span or None) of every segment of `rendition`
    whose sound does not span its pictures. A player buffers each segment's sound
    with its pictures and stalls where a segment lacks it, even when a later one
    holds it."""
    short = []
    for index in range(len(rendition.segment_paths)):
        segment = rendition.decrypted_segment_file(index)
        pictures, sound = decoded_span(segment, "v:0"), decoded_span(segment, "a:0")
        if (sound is None or sound.start > pictures.start + SEGMENT_SOUND_SLACK
                or sound.end < pictures.end - SEGMENT_SOUND_SLACK):
            short.append((index, pictures, sound))
    return short


def tool_complaints(playlist):
    """What the ffmpeg tool says at its error level while it reads a rendition through
    its playlist and decodes every picture and sound, as a viewer's player built on
    it would; empty when it says nothing. It takes the rate a stream declares as the
    time base of the pictures it passes on, so a declared rate that the stamps
    contradict shows up here as stamps that do not increase."""
    # The key's file name has no media extension, which the HLS reader refuses to
    # open unless told to.
    done = _run([FFMPEG, "-hide_banner", "-nostats", "-v", "error", "-allowed_extensions", "ALL",
                 "-extension_picky", "0", "-i", str(playlist), "-f", "null", "-"])
    return done.stderr.decode(errors="replace").splitlines() + (
        [f"ffmpeg ended with {done.returncode}"] if done.returncode else [])


# How far a segment's first picture may lie from where the playlist puts the segment.
# GStreamer's HLS source compares the two and, beyond half a second, fetches the
# segments again and again without end.
SEGMENT_TIME_SLACK = 0.25


def first_picture_times(segment):
    """When the first picture of a segment file is shown, and when its first picture
    is decoded, in seconds. GStreamer's HLS source places a segment by its first
    PCR, which the muxer takes from the decoding times."""
    found = probe(segment, "-select_streams", "v", "-show_entries",
                  "packet=pts_time,dts_time")["packets"]
    shown = min(float(p["pts_time"]) for p in found if "pts_time" in p)
    decoded = next(float(p["dts_time"]) for p in found if "dts_time" in p)
    return shown, decoded


def segments_off_their_playlist_time(rendition):
    """(index, time the playlist gives, time of its first picture) of every segment
    whose first picture, as shown or as decoded, lies further from the sum of the
    EXTINF before it than the slack, both counted from the first segment's."""
    off, listed, starts = [], 0.0, None
    for index, (duration, _) in enumerate(rendition.playlist.segments):
        times = first_picture_times(rendition.decrypted_segment_file(index))
        starts = starts or times
        late = [time - start for time, start in zip(times, starts)
                if abs(time - start - listed) > SEGMENT_TIME_SLACK]
        if late:
            off.append((index, listed, late[0]))
        listed += duration
    return off


def flashes_and_beeps(ts):
    """The times of the flashes (pictures much brighter than black) and of the beeps'
    starts, and of every picture, on the file's own clock: a rendition's or, as
    the ffmpeg tool reads it, an input's."""
    done = subprocess.run(
        [FFMPEG, "-hide_banner", "-nostats", "-copyts", "-i", str(ts), "-filter_complex",
         # A picture's mean luma is kept by averaging it down, which spares measuring
         # every pixel of a 1080p picture.
         "[0:v]scale=64:64:flags=area,signalstats,metadata=print:key=lavfi.signalstats.YAVG;"
         "[0:a]silencedetect=noise=-35dB:duration=0.2",
         "-f", "null", "-"], capture_output=True, text=True, check=True)
    log = done.stderr
    frames = re.findall(r"pts_time:(\S+)\s*\n.*?lavfi\.signalstats\.YAVG=([\d.]+)", log)
    flashes = [float(t) for t, luma in frames if float(luma) > 128]
    # A silence that lasts to the end of the sound ends there, with no beep.
    last = probe(ts, "-select_streams", "a", "-show_entries",
                 "packet=pts_time,duration_time")["packets"][-1]
    sound_end = float(last["pts_time"]) + float(last["duration_time"])
    beeps = [float(t) for t in re.findall(r"silence_end: (\S+)", log)
             if float(t) < sound_end - 0.05]
    return flashes, beeps, [float(t) for t, _ in frames]


def flash_starts(flashes, frames):
    """The first picture of each flash that flashes_and_beeps found: a flash shown
    again on the pictures after it counts once."""
    bright = set(flashes)
    return [t for before, t in zip([None, *frames], frames) if t in bright and before not in bright]


def segment_video_bitrates(rendition):
    """(length the playlist gives, bits a second of its pictures) of every segment of
    `rendition`: what a player that picks a level by its BANDWIDTH gets."""
    rates = []
    for index, (duration, _) in enumerate(rendition.playlist.segments):
        found = probe(rendition.decrypted_segment_file(index), "-select_streams", "v",
                      "-show_entries", "packet=size")["packets"]
        rates.append((duration, 8 * sum(int(p["size"]) for p in found) / duration))
    return rates


def integrated_loudness(path):
    """Integrated loudness (LUFS) of the first audio stream, by the EBU R128 scanner."""
    done = _run([FFMPEG, "-hide_banner", "-nostats", "-i", str(path), "-map", "0:a:0",
                 "-filter:a", "ebur128", "-f", "null", "-"])
    found = re.findall(r"^\s*I:\s+(-?[\d.]+|-inf) LUFS", done.stderr.decode(errors="replace"), re.M)
    if done.returncode != 0 or not found:
        raise ValueError(f"no loudness measured for {path}")
    return float(found[-1])


def ssim(distorted, reference, distorted_filter="null", reference_filter="null"):
    """SSIM (0..1) of two videos per plane ("Y", "U", "V") and in all ("All"), frame
    by frame after the given filters, over as many frames as the shorter one has."""
    graph = (f"[0:v]{distorted_filter},setpts=PTS-STARTPTS[a];"
             f"[1:v]{reference_filter},setpts=PTS-STARTPTS[b];[a][b]ssim")
    done = _run([FFMPEG, "-hide_banner", "-nostats", "-i", str(distorted), "-i", str(reference),
                 "-filter_complex", graph, "-f", "null", "-"])
    found = re.findall(r"SSIM (Y:.*All:\S+)", done.stderr.decode(errors="replace"))
    if done.returncode != 0 or not found:
        raise ValueError(f"no SSIM measured between {distorted} and {reference}")
    return {plane: float(value) for plane, value in re.findall(r"(\w+):([\d.]+)", found[-1])}


class Rendition:
    """One rendition on disk, read through its media playlist. The segments are
    decrypted once into a single MPEG-TS file in `work_dir`, which the media checks read."""

    def __init__(self, playlist_path, key, work_dir):
        self.playlist_path = Path(playlist_path)
        self.key = key
        self.work_dir = Path(work_dir)

    @cached_property
    def playlist(self):
        return read_media_playlist(self.playlist_path)

    @property
    def segment_paths(self):
        return [self.playlist_path.parent / uri for _, uri in self.playlist.segments]

    def iv(self, index):
        # Without an explicit IV a segment's IV is its media sequence number.
        if "IV" in self.playlist.key:
            return bytes.fromhex(self.playlist.key["IV"][2:])
        return (self.playlist.media_sequence + index).to_bytes(16, "big")

    def decrypted_segment(self, index):
        return decrypt(self.segment_paths[index].read_bytes(), self.key, self.iv(index))

    def _work_file(self, name, data):
        self.work_dir.mkdir(parents=True, exist_ok=True)
        path = self.work_dir / name
        path.write_bytes(data)
        return path

    def decrypted_segment_file(self, index):
        return self._work_file(f"{self.playlist_path.stem}_{index:03d}.decrypted.ts",
                               self.decrypted_segment(index))

    @cached_property
    def ts(self):
        """All segments decrypted and joined, in playlist order."""
        return self._work_file(
            f"{self.playlist_path.stem}.decrypted.ts",
            b"".join(self.decrypted_segment(i) for i in range(len(self.segment_paths))))

    @cached_property
    def streams(self):
        return streams(self.ts)

    def stream(self, codec_type):
        found = [s for s in self.streams if s["codec_type"] == codec_type]
        assert len(found) == 1, f"{self.playlist_path.name}: {len(found)} {codec_type} streams"
        return found[0]

    @cached_property
    def video_packets(self):
        return packets(self.ts, "v")

    @cached_property
    def audio_packets(self):
        return packets(self.ts, "a")

    @cached_property
    def video_frames(self):
        return video_frames(self.ts)

    @cached_property
    def loudness(self):
        return integrated_loudness(self.ts)


@dataclass
class Ladder:
    """One call's output: the master playlist at folder/master.m3u8 and, beside it,
    the renditions; the key-info file and its key live elsewhere."""
    master: Path
    key: bytes
    iv: bytes
    info: Path
    work_dir: Path
    _renditions: dict = field(default_factory=dict, repr=False)

    @classmethod
    def at(cls, root, key_info):
        """A ladder to be written under `root`, encrypted by the (path, key, iv)
        triple that conftest's write_key_info gives."""
        root = Path(root)
        (root / "out").mkdir(parents=True, exist_ok=True)
        info, key, iv = key_info
        return cls(root / "out" / "master.m3u8", key, iv, Path(info), root / "checks")

    @property
    def folder(self):
        return self.master.parent

    def encode(self, clip, **kwargs):
        """Calls the module; keyword arguments (resolution, bitrate) pass unchanged,
        so that the ones left out take the module's defaults."""
        import lumarin
        lumarin.hls_encoder(str(clip), str(self.master), key=str(self.info), **kwargs)
        return self

    @classmethod
    def kept(cls, root, clip, **kwargs):
        """The ladder of `clip` under `root` as `at(...).encode(clip, **kwargs)` makes it,
        made once for every part of a run, leg and worker that asks for the same: the
        same module, the same clip's bytes and the same arguments."""
        import lumarin
        from fixture_cache import kept_folder
        from conftest import write_key_info

        def make(folder):
            (folder / "out").mkdir(parents=True)
            cls.at(folder, write_key_info(folder / "out")).encode(clip, **kwargs)
        root = Path(root)
        kept_folder([lumarin.__file__, clip, json.dumps(kwargs, sort_keys=True)], root, make)
        out = root / "out"
        iv = bytes.fromhex((out / "enc.keyinfo").read_text().splitlines()[2])
        return cls(out / "master.m3u8", (out / "enc.key").read_bytes(), iv,
                   out / "enc.keyinfo", root / "checks")

    def rendition(self, rung):
        """The rendition of `rung`, read once however many tests look at it."""
        if rung not in self._renditions:
            self._renditions[rung] = Rendition(self.folder / f"{rung}.m3u8", self.key,
                                               self.work_dir / rung)
        return self._renditions[rung]
