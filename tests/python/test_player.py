"""The default ladder played by a real HLS player: hls.js in headless Chromium, driven
through playwright-core, fetching the ladder from a local HTTP server. Every level is
played on its own; a ladder whose key is wrong must fail the same check."""

import atexit
import contextlib
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path
from urllib.parse import urljoin

import pytest

from conftest import (FRAME_RATE_RUNG, FRAME_RATES, frame_rate_id, frame_rate_seconds, make_clip,
                      run_ffmpeg, write_key_info)
from hls_checks import Ladder, looks_like_ts, read_master_playlist, read_media_playlist
from test_broken_timestamps import CASES as BROKEN_TIMESTAMPS

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
from ladder_server import serving  # noqa: E402

pytestmark = pytest.mark.timed

# The dev script installs the JavaScript packages here, by env/js/package-lock.json.
JS_PACKAGES = REPO / "build" / "js" / "node_modules"
HLS_JS = JS_PACKAGES / "hls.js" / "dist" / "hls.min.js"
PLAYWRIGHT = JS_PACKAGES / "playwright-core"
DRIVER = REPO / "tests" / "player" / "play_ladder.js"
PAGE = REPO / "tests" / "player" / "page.html"

# Debian's /usr/bin/chromium is a launcher script that adds flags of its own
# (extensions, GPU rasterisation) and misreads /dev/shm inside the root; this is the
# browser it starts.
CHROMIUM_CANDIDATES = ("/usr/lib/chromium/chromium", shutil.which("chromium"))

RUNGS = ("1080p", "720p", "480p", "360p")
CLIP_SECONDS = 3
PLAYED_SECONDS = 2
LEVEL_TIMEOUT_SECONDS = 30
# The gap at the start of every rendition (pictures start two frames after the
# sound, as the ffmpeg tool's ladders do too) plus hls.js's 0.1 s of padding, and a
# margin; a skip that lands later than this jumped over something that was missing.
START_GAP_SECONDS = 0.3
# The media a stall may have buffered ahead of it and still count as the player's
# having none.
STALL_AHEAD_SECONDS = 0.5


def player_tools():
    """node, the browser, and the JS packages; a test without them is skipped, except
    under CI, where their absence is a broken set-up."""
    node = shutil.which("node")
    chromium = next((c for c in CHROMIUM_CANDIDATES if c and os.access(c, os.X_OK)), None)
    missing = [name for name, found in (("node", node), ("chromium", chromium),
                                        ("hls.js", HLS_JS.is_file()),
                                        ("playwright-core", PLAYWRIGHT.is_dir())) if not found]
    if missing:
        message = (f"no {', '.join(missing)} for the player test "
                   f"(./dev test installs the JS packages into {JS_PACKAGES.parent})")
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return node, chromium


class PlayerDriver:
    """The driver and its browser, one for every play of this process: started by the
    first play, and again by the play after one that it failed."""

    def __init__(self):
        self.process = None
        self.log = None

    def start(self, node, chromium):
        # The player is not under test: a sanitizer runtime preloaded for the module
        # stays out of node and the browser.
        env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        env["NODE_PATH"] = str(JS_PACKAGES)
        self.log = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            [node, str(DRIVER), "--serve", chromium], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self.log, text=True, env=env, start_new_session=True)

    def play(self, node, chromium, request, within):
        if self.process is None or self.process.poll() is not None:
            self.start(node, chromium)
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        answered = select.select([self.process.stdout], [], [], within)[0]
        line = self.process.stdout.readline() if answered else ""
        report = json.loads(line) if line else {"driverError": f"no report within {within} s"}
        if "driverError" in report:
            self.stop()
            self.log.seek(0)
            raise AssertionError(f"the player driver failed: {report['driverError']}\n"
                                 f"{self.log.read()}")
        return report

    def stop(self):
        if self.process is None:
            return
        with contextlib.suppress(OSError):
            self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # The browser's own processes go with the driver's.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.process = None


PLAYER = PlayerDriver()
atexit.register(PLAYER.stop)


def play(folder, seconds=PLAYED_SECONDS, rate=1, timeout=LEVEL_TIMEOUT_SECONDS):
    """Serves `folder` and plays its master.m3u8 level by level, each for `seconds` of
    media or to its end, `rate` times as fast as real time, within `timeout` seconds
    a level; the driver's report."""
    node, chromium = player_tools()
    routes = {"/page.html": PAGE, "/hls.js": HLS_JS}
    with serving(folder, routes) as base:
        report = PLAYER.play(node, chromium, {"base": base + "/", "seconds": seconds,
                                              "timeout": timeout, "rate": rate},
                             within=len(RUNGS) * timeout + 60)
    assert report["hlsSupported"] and report["muxedTypeSupported"], (
        f"Chromium {report['browser']} cannot play H.264 with AAC through Media Source "
        f"Extensions: {report}")
    return report


def levels_by_rung(report):
    """hls.js orders levels by bandwidth; the rung is read from each level's playlist."""
    return {level["level"]["url"].rsplit("/", 1)[-1].removesuffix(".m3u8"): level
            for level in report["levels"]}


def level_faults(level, attrs, folder, start_gap=START_GAP_SECONDS, played=PLAYED_SECONDS):
    """What stops one level from counting as played `played` seconds; empty when it did."""
    faults = []
    if level["errors"]:
        faults.append(f"hls.js reported errors: {level['errors']}")
    if any(skip["at"] > start_gap for skip in level["holeSkips"]):
        faults.append(f"hls.js skipped holes in the buffer: {level['holeSkips']}")
    # Played faster than real time on a busy machine, the browser's decoder falls
    # behind now and then and the clock stops with seconds of media buffered ahead
    # until it catches up; whether it did is judged by the level's end. Where the
    # buffer had run dry the ladder left the player without media.
    dry = [stall for stall in level["stalls"]
           if stall["at"] > start_gap and stall["ahead"] < STALL_AHEAD_SECONDS]
    if dry:
        faults.append(f"hls.js stalled with the buffer run dry: {dry}")
    if level["timedOut"]:
        faults.append(f"no end, nor {played} s in, within the level's time")
    playlist_url = level["level"]["url"]
    key_uri = read_media_playlist(folder / playlist_url.rsplit("/", 1)[-1]).key.get("URI")
    key_url = urljoin(playlist_url, key_uri or "")
    if not key_uri or not any(r["url"] == key_url and r["status"] == 200
                              for r in level["responses"]):
        faults.append(f"the key {key_url} was not fetched")
    buffered = level["buffered"]
    if not buffered or any(b != {"level": level["index"], "method": "AES-128"} for b in buffered):
        faults.append(f"buffered segments are not all of this level and AES-128: {buffered}")
    if level["advanced"] < played:
        faults.append(f"playback advanced only {level['advanced']:.2f} s")
    width, height = map(int, attrs["RESOLUTION"].split("x"))
    if (level["level"]["width"], level["level"]["height"]) != (width, height):
        faults.append(f"hls.js read the level as {level['level']}")
    if (level["videoWidth"], level["videoHeight"]) != (width, height):
        faults.append(f"decoded pictures are {level['videoWidth']}x{level['videoHeight']}")
    if not level["codecs"].get("video", "").startswith("avc1."):
        faults.append(f"video codec {level['codecs'].get('video')}")
    if not level["codecs"].get("audio", "").startswith("mp4a.40.") or not level["audioDecodedBytes"]:
        faults.append(f"no audio decoded (codec {level['codecs'].get('audio')}, "
                      f"{level['audioDecodedBytes']} bytes)")
    return faults


def faults_by_rung(report, folder, start_gap=START_GAP_SECONDS, played=PLAYED_SECONDS):
    entries = read_master_playlist(folder / "master.m3u8")
    levels = levels_by_rung(report)
    assert len(report["levels"]) == len(entries), f"hls.js found {len(report['levels'])} levels"
    rungs = [(uri.removesuffix(".m3u8"), attrs) for attrs, uri in entries]
    return {rung: level_faults(levels[rung], attrs, folder, start_gap, played)
            for rung, attrs in rungs}


@pytest.fixture(scope="module")
def ladder(tmp_path_factory):
    """The default ladder of a short clip, with its key beside the playlists, where the
    key URI "enc.key" sends the player."""
    player_tools()
    root = tmp_path_factory.mktemp("player")
    clip = make_clip(root / "clip.mp4", size="320x180", seconds=CLIP_SECONDS)
    (root / "out").mkdir()
    return Ladder.at(root, write_key_info(root / "out")).encode(clip)


@pytest.fixture(scope="module")
def played(ladder):
    return faults_by_rung(play(ladder.folder), ladder.folder)


@pytest.mark.parametrize("rung", RUNGS)
def test_hls_js_plays_the_level(played, ladder, rung):
    assert played[rung] == []
    # hls.js plays through a wrong IV (only the first block of a segment suffers), so
    # the segments are decrypted here too, with the IV the playlist gives.
    rendition = ladder.rendition(rung)
    for index in range(len(rendition.segment_paths)):
        assert looks_like_ts(rendition.decrypted_segment(index)), f"{rung} segment {index}"


def test_a_wrong_key_fails_every_level(ladder, tmp_path):
    folder = tmp_path / "wrong_key"
    shutil.copytree(ladder.folder, folder)
    (folder / "enc.key").write_bytes(bytes(b ^ 0x5A for b in ladder.key))
    faults = faults_by_rung(play(folder), folder)
    assert all(faults[rung] for rung in RUNGS), faults


def test_a_call_killed_part_way_leaves_the_old_ladder_playable(ladder, tmp_path):
    # The killed call re-makes the whole ladder from a longer clip, so that it is
    # killed with new segments already written; the next call removes what it left.
    import time

    folder = tmp_path / "rerun"
    shutil.copytree(ladder.folder, folder)
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    longer = make_clip(tmp_path / "longer.mp4", size="320x180", seconds=20)
    script = (f"import lumarin; lumarin.hls_encoder({str(longer)!r}, "
              f"{str(folder / 'master.m3u8')!r}, key={str(ladder.info)!r})")
    child = subprocess.Popen([sys.executable, "-c", script])
    try:
        deadline = time.monotonic() + 120
        while not list(folder.glob(".lumarin-staging-*/*.ts")) and child.poll() is None:
            assert time.monotonic() < deadline, "the call wrote no segment in two minutes"
            time.sleep(0.05)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert child.returncode == -signal.SIGKILL, "the call ended before it could be killed"

    assert {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()} == before
    leftovers = set(p.name for p in folder.iterdir()) - set(before)
    assert leftovers and all(name.startswith(".") for name in leftovers), leftovers
    assert all(faults == [] for faults in faults_by_rung(play(folder), folder).values())

    short = make_clip(tmp_path / "short.mp4", size="160x90", seconds=1)
    lumarin_call = (f"import lumarin; lumarin.hls_encoder({str(short)!r}, "
                    f"{str(folder / 'master.m3u8')!r}, ['360p'], key={str(ladder.info)!r})")
    subprocess.run([sys.executable, "-c", lumarin_call], check=True, timeout=120)
    assert not [p.name for p in folder.iterdir() if p.name.startswith(".")]


def assert_ladder_plays_to_its_end(folder, media, rate=4):
    """Every level of the ladder in `folder`, `media` seconds long, played `rate` times
    as fast as real time once it plays, without a stall or a skip, to its end."""
    player_tools()
    report = play(folder, seconds=media + 10, rate=rate,
                  timeout=max(LEVEL_TIMEOUT_SECONDS, media / rate + 15))
    faults = faults_by_rung(report, folder, played=min(PLAYED_SECONDS, media - START_GAP_SECONDS))
    assert all(f == [] for f in faults.values()), faults
    for level in report["levels"]:
        assert level["ended"], level
        assert level["advanced"] >= media - START_GAP_SECONDS, level


def assert_plays_every_picture_to_the_end(root, clip, media):
    """The one-rung ladder of `clip`, `media` seconds long, played through without a
    stall or a skip, every picture shown and on to its end."""
    from test_sound_in_step import RUNG
    player_tools()
    (root / "out").mkdir()
    ladder = Ladder.at(root, write_key_info(root / "out")).encode(clip, resolution=[RUNG])
    report = play(ladder.folder, seconds=media + 10)
    assert faults_by_rung(report, ladder.folder) == {RUNG: []}
    level = report["levels"][0]
    assert level["ended"], level
    assert level["advanced"] >= media - START_GAP_SECONDS, level
    # Sound alone would play on to the end too; the pictures must all have been shown.
    assert level["videoFrames"] >= (media - START_GAP_SECONDS) * 30, level


def test_hls_js_plays_joined_recordings_to_their_end(tmp_path):
    # Two TS recordings joined byte for byte, their clock restarting half-way.
    from test_sound_in_step import CASES
    make, (_, media, _) = CASES["two-ts-joined"]
    assert_plays_every_picture_to_the_end(tmp_path, make(tmp_path), media)


@pytest.mark.parametrize("name", BROKEN_TIMESTAMPS)
def test_hls_js_plays_past_broken_timestamps_to_the_end(tmp_path, name):
    # A picture stamped far from its neighbours, or the whole input's clock jumping.
    from test_broken_timestamps import CLEAN
    source, make = BROKEN_TIMESTAMPS[name][:2]
    assert_plays_every_picture_to_the_end(tmp_path, make(tmp_path), CLEAN[source][1])


@pytest.mark.parametrize("rate", FRAME_RATES, ids=frame_rate_id)
def test_hls_js_plays_every_frame_rate_to_its_end(frame_rate_ladder, rate):
    player_tools()
    ladder = frame_rate_ladder(rate)
    seconds = frame_rate_seconds(rate)
    report = play(ladder.folder, seconds=seconds + 10)
    # Pictures come at the clock's pace from the first, whatever the input's rate.
    assert faults_by_rung(report, ladder.folder) == {FRAME_RATE_RUNG: []}
    level = report["levels"][0]
    assert level["ended"], level
    assert level["advanced"] >= seconds - START_GAP_SECONDS, level


def test_hls_js_plays_a_rotated_phone_clip_upright(tmp_path):
    """A phone's portrait clip, stored on its side with a display matrix of 90
    degrees: its ladder is portrait and every level decodes at its RESOLUTION."""
    player_tools()
    stored = make_clip(tmp_path / "stored.mp4", size="320x180", seconds=CLIP_SECONDS)
    clip = tmp_path / "phone.mp4"
    run_ffmpeg("-display_rotation", "90", "-i", str(stored), "-c", "copy", str(clip))
    (tmp_path / "out").mkdir()
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path / "out")).encode(
        clip, resolution=["480p", "360p"])
    assert [attrs["RESOLUTION"] for attrs, _ in read_master_playlist(ladder.master)] == [
        "480x854", "360x640"]
    assert faults_by_rung(play(ladder.folder), ladder.folder) == {"480p": [], "360p": []}


# Name, rungs (None: the default ladder) and how many times as fast as real time it
# is played: at 8 times, headless Chromium now and then stalls for good a tenth of a
# second in, where the first picture is shown again on every tick.
@pytest.mark.parametrize("name, rungs, rate", [("no-sound", None, 1),
                                               ("sound-past-the-picture", ["360p"], 1),
                                               ("sound-ends-22s-early", ["360p"], 1),
                                               ("one-picture-120s-sound", ["360p"], 4)])
def test_hls_js_plays_to_the_end_without_sound_and_past_the_pictures(tmp_path, name, rungs, rate):
    """Every level of the default ladder of a video without sound, with its silent
    track, renditions whose sound outlasts the pictures by 15 s and by two minutes
    (a single picture), on the held last picture, and one whose pictures outlast the
    sound by 22 s, in silence: each plays to its end, without a stall or a skip."""
    from test_sound_spans_picture import CASES
    player_tools()
    make, _, media = CASES[name][:3]
    (tmp_path / "out").mkdir()
    chosen = {} if rungs is None else {"resolution": rungs}
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path / "out")).encode(make(tmp_path), **chosen)
    report = play(ladder.folder, seconds=media + 10, rate=rate,
                  timeout=max(LEVEL_TIMEOUT_SECONDS, media / rate + 15))
    faults = faults_by_rung(report, ladder.folder)
    assert all(f == [] for f in faults.values()), faults
    for level in report["levels"]:
        assert level["ended"] and level["advanced"] >= media - START_GAP_SECONDS, level
