"""Reads back a ladder made by any of the benchmark's three ways and says whether it
is the ladder the module promises, and whether it matches the module's own one: a
timing is only fair between outputs that are the same work done."""

from dataclasses import dataclass

from hls_checks import Ladder, looks_like_ts, probe, read_master_playlist

FRAME_RATE = 30
GOP = 60
SEGMENT_SECONDS = 6.0
TS_CLOCK = 90000
# x264's average-bitrate mode lands near its target over a 10 or 20 s clip, not on it.
BITRATE_TOLERANCE = 0.15
LOUDNESS_TARGET, LOUDNESS_TOLERANCE = -14.0, 1.0
# The same pictures and sound, packed into MPEG-TS the same way, take the same room
# but for the rate control's small drift.
SEGMENT_BYTES_TOLERANCE = 0.01


@dataclass
class RenditionFacts:
    rung: str
    resolution: str
    size: str
    segments: list
    frames: int
    key_pictures: list      # positions of the key frames, in pictures from the first
    video_bitrate: float
    packet_sizes: list
    audio: str
    loudness: float
    key_uri: str
    ended: bool
    segment_bytes: int      # all segment files together, as written (encrypted)


def read_rendition(ladder, rung, resolution):
    rendition = ladder.rendition(rung)
    playlist = rendition.playlist
    if not looks_like_ts(rendition.decrypted_segment(0)):
        raise ValueError(f"{rendition.playlist_path}: segment 0 does not decrypt to MPEG-TS")
    video, audio = rendition.stream("video"), rendition.stream("audio")
    found = probe(rendition.ts, "-select_streams", "v",
                  "-show_entries", "packet=pts,size,flags")["packets"]
    sizes = [int(p["size"]) for p in found]
    first = min(int(p["pts"]) for p in found)
    keys = sorted((int(p["pts"]) - first) * FRAME_RATE // TS_CLOCK
                  for p in found if "K" in p.get("flags", ""))
    return RenditionFacts(
        rung=rung, resolution=resolution, size=f"{video['width']}x{video['height']}",
        segments=[duration for duration, _ in playlist.segments], frames=len(found),
        key_pictures=keys, video_bitrate=sum(sizes) * 8 * FRAME_RATE / len(found),
        packet_sizes=sizes,
        audio=f"{audio['codec_name']} {audio['sample_rate']} Hz {audio['channels']} ch",
        loudness=rendition.loudness, key_uri=playlist.key.get("URI", ""), ended=playlist.ended,
        segment_bytes=sum(path.stat().st_size for path in rendition.segment_paths))


def read_ladder(folder, key_info):
    """The facts of every rendition of the ladder whose master is folder/master.m3u8,
    decrypted with the (info, key, iv) triple of conftest's write_key_info."""
    info, key, iv = key_info
    ladder = Ladder(folder / "master.m3u8", key, iv, info, folder.parent / f"{folder.name}-checks")
    entries = read_master_playlist(ladder.master)
    return [read_rendition(ladder, uri.removesuffix(".m3u8"), attrs.get("RESOLUTION", ""))
            for attrs, uri in entries]


def ladder_problems(facts, key_uri, rungs):
    """What keeps a ladder from being the default one the module promises, whose
    rungs (portrait for a portrait clip) are `rungs`."""
    problems = []
    if [f.rung for f in facts] != [name for name, *_ in rungs]:
        problems.append(f"master lists {[f.rung for f in facts]}")
    for f, (name, width, height, bitrate) in zip(facts, rungs):
        say = lambda what: problems.append(f"{f.rung}: {what}")  # noqa: E731
        if f.resolution != f"{width}x{height}" or f.size != f.resolution:
            say(f"RESOLUTION {f.resolution}, pictures {f.size}")
        if not f.ended:
            say("playlist has no #EXT-X-ENDLIST")
        if f.key_uri != key_uri:
            say(f"key URI {f.key_uri!r}")
        if any(abs(d - SEGMENT_SECONDS) > 0.1 for d in f.segments[:-1]):
            say(f"segments of {f.segments} s")
        if f.key_pictures != list(range(0, f.frames, GOP)):
            say(f"key frames at pictures {f.key_pictures}")
        if abs(f.video_bitrate / bitrate - 1) > BITRATE_TOLERANCE:
            say(f"video at {f.video_bitrate / 1e6:.2f} Mb/s")
        if f.audio != "aac 44100 Hz 2 ch":
            say(f"audio {f.audio}")
        if abs(f.loudness - LOUDNESS_TARGET) > LOUDNESS_TOLERANCE:
            say(f"loudness {f.loudness} LUFS")
    return problems


def differences(facts, reference):
    """Where a ladder differs from the module's own beyond what the encoder's rate
    control can account for."""
    problems = []
    for f, r in zip(facts, reference):
        if len(f.segments) != len(r.segments) or any(
                abs(a - b) > 0.05 for a, b in zip(f.segments, r.segments)):
            problems.append(f"{f.rung}: segments {f.segments} s against {r.segments} s")
        if f.frames != r.frames:
            problems.append(f"{f.rung}: {f.frames} pictures against {r.frames}")
        if abs(f.video_bitrate / r.video_bitrate - 1) > 0.05:
            problems.append(f"{f.rung}: video at {f.video_bitrate / 1e6:.2f} Mb/s against "
                            f"{r.video_bitrate / 1e6:.2f}")
        if abs(f.segment_bytes / r.segment_bytes - 1) > SEGMENT_BYTES_TOLERANCE:
            problems.append(f"{f.rung}: {f.segment_bytes} bytes of segments against "
                            f"{r.segment_bytes}")
        if abs(f.loudness - r.loudness) > 0.5:
            problems.append(f"{f.rung}: loudness {f.loudness} LUFS against {r.loudness}")
    return problems


def packet_size_agreement(facts, reference):
    """How many video packets have exactly the size of the reference's, out of how
    many, and the largest difference in bytes: when the same pictures met the same
    encoder settings, the sizes agree but for the headers ahead of key frames."""
    pairs = [(a, b) for f, r in zip(facts, reference)
             for a, b in zip(f.packet_sizes, r.packet_sizes)]
    same = sum(a == b for a, b in pairs)
    return same, len(pairs), max((abs(a - b) for a, b in pairs), default=0)
