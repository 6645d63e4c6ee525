"""Time the input must earn: a timestamp far from its neighbours, from a stream's
first packet to its last, the whole input's clock jumping a day or an hour at a time,
and time without packets that really passed. A call's work and output grow with the
input's packets, never with the size of a jump: each broken clip's rendition holds
what the clean clip's does, no more, with every beep still on its flash. A gap the
input really took is kept by both streams, but a file keeps no more such time than
one kept gap beyond what its packets cover."""

import re
import subprocess

import pytest

from conftest import FFMPEG, run_ffmpeg, write_key_info
from hls_checks import TS_CLOCK, Ladder, flashes_and_beeps, probe, segments_short_of_sound
from test_sound_in_step import H264, IN_STEP_SECONDS, RATE, RUNG, SIZE, make_part

pytestmark = pytest.mark.end_to_end

YEAR = 365 * 86400


def remuxed(name, source, *options):
    def make(root):
        path = root / name
        run_ffmpeg("-i", str(source(root)), "-c", "copy", *options, str(path))
        return path
    return make


def clean_mkv(root):
    return make_part(root / "clean.mkv", 6)


def clean_ts(root):
    return make_part(root / "clean.ts", 6)


def reordered_mp4(root):
    # Two B-pictures between references, each decoded after the picture shown after it.
    return make_part(root / "reordered.mp4", 10, extra=("-bf", "2"))


reordered_mkv = remuxed("reordered.mkv", reordered_mp4)
# One AAC frame to a PES packet, so that one audio packet carries a broken stamp.
ts_frame_per_pes = remuxed("frames.ts", clean_ts, "-muxdelay", "0")

# Name: (how it is made, how long it plays).
CLEAN = {
    "mkv": (clean_mkv, 6),
    "ts": (clean_ts, 6),
    "reordered-mp4": (reordered_mp4, 10),
    "reordered-mkv": (reordered_mkv, 10),
    "ts-frame-per-pes": (ts_frame_per_pes, 6),
}
BROKEN = 40     # the picture of the 6 s clips whose timestamp breaks
# Of the reordered clips: a P-picture, decoded before the two B-pictures shown
# before it, and the last one.
REORDERED_PICTURE = 100
LAST_PICTURE = 10 * RATE - 1


def presentation(name, clean, picture, by):
    # Matroska stores presentation times only; the demuxer derives decoding times.
    return remuxed(name, clean, "-bsf:v",
                   f"setts=pts=if(eq(N\\,{picture})\\,PTS+{by}/TB\\,PTS)")


def one_picture(by):
    return presentation(f"picture{by:+}.mkv", clean_mkv, BROKEN, by)


def one_ts_picture(by):
    # A TS keeps the decoding time apart; only the presentation time breaks. The tool
    # writes no time that goes back, but the 33-bit clock takes 2^33 ticks ahead
    # for the same.
    return remuxed(f"picture{by:+}.ts", clean_ts,
                   "-bsf:v", f"setts=pts=if(eq(N\\,{BROKEN})\\,PTS+{by % 2 ** 33}\\,PTS)")


def damaged_ctts(sample, by):
    """The reordered MP4 with the composition offset of one picture, in a ctts entry
    of its own, `by` seconds more: its presentation time alone is late."""
    def make(root):
        data = bytearray(reordered_mp4(root).read_bytes())
        # The video track's boxes come first; its ctts holds (count, offset) entries.
        header = data.find(b"mdhd")
        scale = int.from_bytes(data[header + 16:header + 20], "big")
        table = data.find(b"ctts")
        first = 0
        for entry in range(table + 12, table + 12 + 8 * int.from_bytes(data[table + 8:table + 12],
                                                                        "big"), 8):
            count = int.from_bytes(data[entry:entry + 4], "big")
            if first + count > sample:
                break
            first += count
        assert (first, count) == (sample, 1), "the picture shares its ctts entry"
        offset = int.from_bytes(data[entry + 4:entry + 8], "big") + by * scale
        data[entry + 4:entry + 8] = offset.to_bytes(4, "big")
        path = root / f"ctts-{sample}{by:+}.mp4"
        path.write_bytes(data)
        return path
    return make


def first_sound_stamped(by):
    """The TS whose first audio PES packet says it comes `by` seconds late. The
    ffmpeg tool stamps sound by its decoding time, and writes none that goes back, so
    the PES header itself is changed."""
    def make(root):
        source = ts_frame_per_pes(root)
        pid = int(probe(source, "-select_streams", "a", "-show_entries",
                        "stream=id")["streams"][0]["id"], 16)
        data = bytearray(source.read_bytes())
        at = next(at for at in range(0, len(data), 188)
                  if (data[at + 1] & 0x1F) << 8 | data[at + 2] == pid and data[at + 1] & 0x40)
        pes = at + 4 + (1 + data[at + 4] if data[at + 3] & 0x20 else 0)
        assert data[pes:pes + 3] == b"\0\0\1" and data[pes + 7] & 0x80, "no PTS to change"
        field = data[pes + 9:pes + 14]
        pts = ((field[0] >> 1 & 7) << 30 | field[1] << 22 | (field[2] >> 1) << 15
               | field[3] << 7 | field[4] >> 1)
        pts = (pts + by * TS_CLOCK) % 2 ** 33
        data[pes + 9:pes + 14] = bytes([field[0] & 0xF1 | pts >> 29 & 0x0E, pts >> 22 & 0xFF,
                                        pts >> 14 & 0xFE | 1, pts >> 7 & 0xFF, pts << 1 & 0xFE | 1])
        path = root / f"first-sound{by:+}.ts"
        path.write_bytes(data)
        return path
    return make


def whole_input(expression, name):
    # Every packet of both streams from the same instant on, as a recorder whose
    # clock is set, or which stamps the wall clock on each clip it records.
    return remuxed(name, clean_mkv, "-bsf", f"setts=ts={expression}")


def seconds_name(by):
    return f"+{by // 60}min" if by % 60 == 0 else f"+{by}s"


# Name: (the clean clip it breaks, the fixture maker[, pictures shown again beyond the
# clean clip's]).
CASES = {
    "picture+1s": ("mkv", one_picture(1)),
    "picture+600s": ("mkv", one_picture(600)),
    "picture+1year": ("mkv", one_picture(YEAR)),
    "ts-picture+600s": ("ts", one_ts_picture(600 * TS_CLOCK)),
    "ts-picture-600s": ("ts", one_ts_picture(-600 * TS_CLOCK)),
    **{f"mp4-picture{seconds_name(by)}": ("reordered-mp4", damaged_ctts(REORDERED_PICTURE, by))
       for by in (1, 5, 60, 240)},
    **{f"mkv-picture{seconds_name(by)}": (
        "reordered-mkv", presentation(f"picture{by:+}.mkv", reordered_mkv, REORDERED_PICTURE, by))
       for by in (1, 5, 60, 240)},
    # The demuxer starts the edit list a picture earlier once the first picture's
    # offset changes: the pictures end a picture before the sound, and the last one
    # is shown again.
    **{f"mp4-first-picture{seconds_name(by)}": ("reordered-mp4", damaged_ctts(0, by), 1)
       for by in (20, 240)},
    **{f"mkv-first-picture{seconds_name(by)}": (
        "reordered-mkv", presentation(f"first{by:+}.mkv", reordered_mkv, 0, by))
       for by in (20, 240)},
    **{f"ts-first-sound{seconds_name(by)}": ("ts-frame-per-pes", first_sound_stamped(by))
       for by in (20, 100, 240)},
    "mp4-last-picture+100s": ("reordered-mp4", damaged_ctts(LAST_PICTURE, 100)),
    "mkv-last-picture+100s": (
        "reordered-mkv", presentation("last+100.mkv", reordered_mkv, LAST_PICTURE, 100)),
    "input+1day": ("mkv", whole_input("PTS+gte(PTS*TB\\,3)*86400/TB", "day.mkv")),
    # Three clips of two seconds, an hour apart.
    "motion-recording": ("mkv", whole_input("PTS+floor(PTS*TB/2)*3600/TB", "motion.mkv")),
}


def encode(root, clip):
    return Ladder.at(root, write_key_info(root)).encode(clip, resolution=[RUNG]).rendition(RUNG)


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    """The rendition of a clean clip by its name, made once."""
    made = {}

    def rendition(name):
        if name not in made:
            root = tmp_path_factory.mktemp(f"clean-{name}")
            made[name] = encode(root, CLEAN[name][0](root))
        return made[name]
    return rendition


@pytest.fixture(scope="module", params=CASES, ids=str)
def broken(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(request.param)
    source, make, *shown_again = CASES[request.param]
    return source, sum(shown_again), encode(root, make(root))


def segment_bytes(rendition):
    return sum(path.stat().st_size for path in rendition.segment_paths)


def sound_seconds(rendition):
    sound = rendition.audio_packets
    return (sound[-1]["pts"] + sound[-1]["duration"] - sound[0]["pts"]) / TS_CLOCK


def assert_every_beep_on_its_flash(rendition, seconds):
    flashes, beeps, _ = flashes_and_beeps(rendition.ts)
    assert len(flashes) == seconds, flashes
    heard = [[b for b in beeps if abs(b - flash) <= IN_STEP_SECONDS] for flash in flashes]
    assert [len(h) for h in heard] == [1] * seconds, (flashes, beeps)


def test_a_broken_timestamp_costs_nothing_but_its_packet(broken, clean):
    # What the rendition lists and holds bounds what the call did: every picture,
    # once, and the sound, in the clean clip's segments and about its bytes.
    source, shown_again, rendition = broken
    expected = clean(source)
    assert rendition.playlist.ended
    assert len(rendition.video_packets) == len(expected.video_packets) + shown_again
    pictures = sorted(p["pts"] for p in rendition.video_packets)
    assert max(b - a for a, b in zip(pictures, pictures[1:])) < 2 * TS_CLOCK / RATE
    assert [d for d, _ in rendition.playlist.segments] == pytest.approx(
        [d for d, _ in expected.playlist.segments], abs=0.1)
    assert sound_seconds(rendition) == pytest.approx(sound_seconds(expected), abs=0.1)
    assert segment_bytes(rendition) == pytest.approx(segment_bytes(expected), rel=0.15)


def test_every_beep_stays_on_its_flash(broken):
    source, _, rendition = broken
    assert_every_beep_on_its_flash(rendition, CLEAN[source][1])


STILL_SECONDS = 180


def still_screen(root):
    # A screen recorder writes a picture only when the screen changes: two seconds
    # of change, three minutes of a still screen, two seconds of change; no sound.
    path = root / "still.mkv"
    run_ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate={RATE}", "-t", "4",
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
               "-bsf:v", f"setts=ts=PTS+gte(N\\,{2 * RATE})*{STILL_SECONDS}/TB", str(path))
    return path


def test_a_still_screen_keeps_its_time(tmp_path):
    rendition = encode(tmp_path, still_screen(tmp_path))
    assert rendition.playlist.ended
    shown = sorted(p["pts"] / TS_CLOCK for p in rendition.video_packets)
    ticks = {round((t - shown[0]) * RATE) for t in shown}
    # Every picture of both stretches of change, the second where the recording put
    # it; the still screen shown again at least once a second in between, and the
    # segments on their grid through it.
    changing = set(range(2 * RATE)) | set(range((STILL_SECONDS + 2) * RATE,
                                                 (STILL_SECONDS + 4) * RATE))
    assert changing <= ticks
    assert max(b - a for a, b in zip(shown, shown[1:])) <= 1 + 0.002
    durations = [d for d, _ in rendition.playlist.segments]
    assert sum(durations) == pytest.approx(STILL_SECONDS + 4, abs=2 / RATE)
    assert durations[:-1] == pytest.approx([6] * (len(durations) - 1), abs=0.01)
    # A key picture costs what one of motion does: in the still screen one comes only
    # where a segment starts, and on the 2 s grid once early in the still, where the
    # encoder's count of 60 pictures since the last would make one anyway.
    keys = sorted(p["pts"] / TS_CLOCK - shown[0] for p in rendition.video_packets if p["key"])
    cuts = [6 * n for n in range(1, STILL_SECONDS // 6 + 1)]
    assert [k for k in keys if 6 - 0.01 <= k <= STILL_SECONDS] == pytest.approx(cuts, abs=0.01)
    assert len([k for k in keys if 4 <= k < 6 - 0.01]) <= 1
    sound = rendition.audio_packets
    assert (sound[-1]["pts"] - sound[0]["pts"]) / TS_CLOCK == pytest.approx(
        STILL_SECONDS + 4, abs=0.1)


def both_streams_jump(gap, at=3.02):
    # Both streams from `at` on: two recordings minutes apart in one file. At 3.02 s a
    # sound packet is the first after the gap, at 3 s a picture.
    return remuxed(f"gap{gap}-{at}.mkv", clean_mkv, "-bsf",
                   f"setts=ts=TS+gte(TS*TB\\,{at})*{gap}/TB")


def ten_jumps(root):
    # Eleven seconds, each a second on from the one before after 290 s without packets:
    # a few hundred kB that would buy 48 minutes.
    eleven = make_part(root / "eleven.mkv", 11)
    return remuxed("ten-jumps.mkv", lambda _: eleven, "-bsf",
                   "setts=ts=TS+floor(TS*TB)*290/TB")(root)


# Name: (fixture maker, seconds of packets, time without packets the rendition keeps).
KEPT = {
    "gap-100s": (both_streams_jump(100), 6, 100),
    "gap-200s": (both_streams_jump(200), 6, 200),
    "gap-290s": (both_streams_jump(290), 6, 290),
    "gap-290s-picture-first": (both_streams_jump(290, at=3), 6, 290),
    # The first jump is kept; the other nine no longer fit and are closed as joins.
    "ten-jumps": (ten_jumps, 11, 290),
}


@pytest.fixture(scope="module", params=KEPT, ids=str)
def kept(request, tmp_path_factory):
    root = tmp_path_factory.mktemp(request.param)
    make, seconds, gap = KEPT[request.param]
    return seconds, gap, encode(root, make(root))


def test_a_kept_gap_is_kept_by_both_streams(kept):
    seconds, gap, rendition = kept
    assert rendition.playlist.ended
    assert sum(d for d, _ in rendition.playlist.segments) == pytest.approx(seconds + gap, abs=0.1)
    assert sound_seconds(rendition) == pytest.approx(seconds + gap, abs=0.1)
    assert len({p["pts"] for p in rendition.video_packets}) >= seconds * RATE
    assert_every_beep_on_its_flash(rendition, seconds)
    assert segments_short_of_sound(rendition) == []


def test_a_kept_gap_goes_on_in_segments_of_6s(kept):
    # Through the gap the last picture before it is shown again, a key picture at
    # least every two seconds, and the segments keep their length.
    _, _, rendition = kept
    durations = [d for d, _ in rendition.playlist.segments]
    assert all(abs(d - 6) <= 0.1 for d in durations[:-1]), durations
    pictures = sorted(p["pts"] for p in rendition.video_packets)
    assert max(b - a for a, b in zip(pictures, pictures[1:])) <= 2 * TS_CLOCK, "a gap without pictures"


SLIDES = 10
SLIDE_SECONDS = 60


def slideshow(root):
    # Ten pictures a minute apart, each brighter than the one before, with sound
    # throughout: a photo slideshow over music, each picture stored among the sound
    # of its time (the tool would otherwise write the last ones after minutes of it).
    path = root / "slideshow.mkv"
    run_ffmpeg("-f", "lavfi", "-i",
               f"color=c=black:size={SIZE}:rate=1/{SLIDE_SECONDS},geq=lum=20+20*N:cb=128:cr=128",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
               "-frames:v", str(SLIDES), "-t", str(SLIDES * SLIDE_SECONDS), *H264, "-c:a", "aac",
               "-max_interleave_delta", "0", str(path))
    return path


def picture_lumas(ts):
    """(time, average luma) of every decoded picture, on the rendition's clock."""
    done = subprocess.run(
        [FFMPEG, "-hide_banner", "-nostats", "-copyts", "-i", str(ts), "-map", "0:v",
         "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG", "-f", "null", "-"],
        capture_output=True, text=True, check=True)
    return [(float(t), float(luma)) for t, luma in re.findall(
        r"pts_time:(\S+)\s*\n.*?lavfi\.signalstats\.YAVG=([\d.]+)", done.stderr)]


def test_a_slideshow_keeps_every_picture_at_its_time(tmp_path):
    rendition = encode(tmp_path, slideshow(tmp_path))
    assert rendition.playlist.ended
    assert sum(d for d, _ in rendition.playlist.segments) == pytest.approx(
        SLIDES * SLIDE_SECONDS, abs=0.1)
    assert sound_seconds(rendition) == pytest.approx(SLIDES * SLIDE_SECONDS, abs=0.1)
    lumas = picture_lumas(rendition.ts)
    start = lumas[0][0]
    changes = [t - start for (_, a), (t, b) in zip(lumas, lumas[1:]) if b - a > 10]
    assert changes == pytest.approx([SLIDE_SECONDS * k for k in range(1, SLIDES)],
                                    abs=1.5 / RATE)
