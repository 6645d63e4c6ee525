"""The files a ladder call leaves: media playlists and encrypted segments beside the
master playlist, H.264 at each rung's size with a key frame every 60 pictures,
segments of about 6 s, and portrait renditions for a portrait input."""

import pytest

from conftest import make_clip, run_ffmpeg, write_key_info
from hls_checks import (Ladder, looks_like_ts, probe, read_master_playlist,
                        segments_off_their_playlist_time)

pytestmark = pytest.mark.end_to_end

RUNGS = {"1080p": (1920, 1080), "720p": (1280, 720), "480p": (854, 480), "360p": (640, 360)}
GOP = 60

# 90 pictures: the second key frame (picture 60) is inside the clip.
SHORT_SECONDS = 3
# Longer than two segments, so that whole segments and a short last one are seen.
LONG_SECONDS = 13
# A hard picture change that is not on a key-frame boundary: the encoder must not
# start a group of pictures there.
SCENE_CUT_SECONDS = 3.5


@pytest.fixture(scope="module")
def default_ladder(tmp_path_factory):
    """The whole default ladder from a landscape clip, made once, with the working
    directory elsewhere so that stray files would show."""
    root = tmp_path_factory.mktemp("default_ladder")
    clip = make_clip(root / "clip.mp4", size="320x180", seconds=SHORT_SECONDS)
    cwd = root / "cwd"
    cwd.mkdir()
    keys = root / "keys"
    keys.mkdir()
    ladder = Ladder.at(root, write_key_info(keys))
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(cwd)
        ladder.encode(clip)
    ladder.cwd = cwd
    return ladder


@pytest.fixture(scope="module")
def long_rendition(tmp_path_factory):
    root = tmp_path_factory.mktemp("long")
    clip = root / "scene_cut.mp4"
    run_ffmpeg("-f", "lavfi", "-i",
               f"testsrc2=size=160x90:rate=30:d={SCENE_CUT_SECONDS}[a];"
               f"smptebars=size=160x90:rate=30:d={LONG_SECONDS - SCENE_CUT_SECONDS}[b];"
               "[a][b]concat",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
               "-t", str(LONG_SECONDS), "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", "-c:a", "aac", str(clip))
    keys = root / "keys"
    keys.mkdir()
    return Ladder.at(root, write_key_info(keys)).encode(clip, resolution=["360p"]).rendition("360p")


def test_master_lists_the_four_rungs_beside_it(default_ladder):
    entries = read_master_playlist(default_ladder.master)
    assert [uri for _, uri in entries] == [f"{rung}.m3u8" for rung in RUNGS]
    for attrs, uri in entries:
        rendition = default_ladder.rendition(uri.removesuffix(".m3u8"))
        video = rendition.stream("video")
        assert attrs["RESOLUTION"] == f"{video['width']}x{video['height']}"


def test_nothing_lands_outside_the_master_folder(default_ladder):
    assert list(default_ladder.cwd.iterdir()) == []
    expected = {"master.m3u8"}
    for rung in RUNGS:
        rendition = default_ladder.rendition(rung)
        expected.add(rendition.playlist_path.name)
        expected.update(path.name for path in rendition.segment_paths)
    assert {path.name for path in default_ladder.folder.iterdir()} == expected


@pytest.mark.parametrize("rung", RUNGS)
def test_playlist_is_complete_with_numbered_segments(default_ladder, rung):
    playlist = default_ladder.rendition(rung).playlist
    assert playlist.ended
    assert [uri for _, uri in playlist.segments] == [
        f"{rung}_{i:03d}.ts" for i in range(len(playlist.segments))]
    assert sum(d for d, _ in playlist.segments) == pytest.approx(SHORT_SECONDS, abs=0.1)


@pytest.mark.parametrize("rung", RUNGS)
def test_segments_are_encrypted_as_the_key_info_says(default_ladder, rung):
    rendition = default_ladder.rendition(rung)
    uri_line = default_ladder.info.read_text().splitlines()[0]
    assert rendition.playlist.key == {
        "METHOD": "AES-128", "URI": uri_line, "IV": "0x" + default_ladder.iv.hex()}
    for index, path in enumerate(rendition.segment_paths):
        assert not looks_like_ts(path.read_bytes())
        try:
            found = probe(path, "-f", "mpegts", "-show_streams")["streams"]
        except ValueError:
            found = []
        assert found == [], f"{path.name} is readable without its key"
        assert looks_like_ts(rendition.decrypted_segment(index))


@pytest.mark.parametrize("rung", RUNGS)
def test_video_is_h264_at_the_rung_size(default_ladder, rung):
    rendition = default_ladder.rendition(rung)
    video = rendition.stream("video")
    assert (video["codec_name"], video["pix_fmt"]) == ("h264", "yuv420p")
    assert (video["width"], video["height"]) == RUNGS[rung]
    frames = rendition.video_frames
    # Every source picture is encoded once: none lost in the drain, none repeated.
    assert len(frames) == SHORT_SECONDS * 30
    assert [i for i, f in enumerate(frames) if f["key"]] == [0, GOP]


@pytest.mark.parametrize("rung", RUNGS)
def test_audio_is_one_stereo_aac_stream_as_long_as_the_clip(default_ladder, rung):
    rendition = default_ladder.rendition(rung)
    audio = rendition.stream("audio")
    assert (audio["codec_name"], int(audio["sample_rate"]), audio["channels"],
            audio["channel_layout"], audio["sample_fmt"]) == ("aac", 44100, 2, "stereo", "fltp")
    first, last = rendition.audio_packets[0], rendition.audio_packets[-1]
    seconds = (last["pts"] + last["duration"] - first["pts"]) / 90000
    assert seconds == pytest.approx(SHORT_SECONDS, abs=0.1)


def test_segments_last_about_six_seconds(long_rendition):
    playlist = long_rendition.playlist
    assert playlist.ended
    assert playlist.target_duration == 6
    durations = [d for d, _ in playlist.segments]
    assert durations[:-1] == pytest.approx([6.0] * (len(durations) - 1), abs=0.05)
    assert 0 < durations[-1] <= 6.05
    assert sum(durations) == pytest.approx(LONG_SECONDS, abs=0.1)
    assert segments_off_their_playlist_time(long_rendition) == []


def test_each_segment_opens_with_a_key_frame(long_rendition):
    for index in range(len(long_rendition.segment_paths)):
        first = probe(long_rendition.decrypted_segment_file(index), "-select_streams", "v", "-show_entries", "packet=flags",
                      "-read_intervals", "%+#1")["packets"][0]
        assert "K" in first["flags"], f"segment {index}"


def test_key_frames_every_60_pictures_also_across_a_scene_cut(long_rendition):
    frames = long_rendition.video_frames
    assert len(frames) == LONG_SECONDS * 30
    every_gop = list(range(0, len(frames), GOP))
    assert [i for i, f in enumerate(frames) if f["key"]] == every_gop
    assert [i for i, f in enumerate(frames) if f["type"] == "I"] == every_gop


def test_portrait_input_gives_portrait_renditions(tmp_path, portrait_clip):
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path)).encode(
        portrait_clip, resolution=["480p", "360p"])
    for rung in ("480p", "360p"):
        video = ladder.rendition(rung).stream("video")
        width, height = RUNGS[rung]
        assert (video["width"], video["height"]) == (height, width)
        assert ladder.rendition(rung).playlist.ended
