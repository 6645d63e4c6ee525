"""Planning the rungs and writing the master playlist: what the master lists, where
the renditions land, and how unusable output paths are refused."""

import errno
import os
from pathlib import Path

import pytest

import lumarin
from conftest import make_clip, write_key_info

DEFAULT_MASTER = (
    "#EXTM3U\n"
    "#EXT-X-VERSION:3\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\n1080p.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\n720p.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=854x480\n480p.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=640x360\n360p.m3u8\n"
)
HEADER = "#EXTM3U\n#EXT-X-VERSION:3\n"


@pytest.fixture(scope="module")
def blink(clip_dir):
    """Half a second: enough for every rung to complete cheaply."""
    return make_clip(clip_dir / "blink.mp4", size="192x108", seconds=0.5)


@pytest.fixture(scope="module")
def portrait_blink(clip_dir):
    return make_clip(clip_dir / "portrait-blink.mp4", size="108x192", seconds=0.5)


def test_defaults_make_the_four_rung_ladder(in_tmp, blink):
    write_key_info(in_tmp)   # as enc.keyinfo, the default key-info path
    assert lumarin.hls_encoder(str(blink), "master.m3u8") is None
    assert Path("master.m3u8").read_bytes() == DEFAULT_MASTER.encode()
    for rung in ("1080p", "720p", "480p", "360p"):
        assert "#EXT-X-ENDLIST" in Path(f"{rung}.m3u8").read_text()


def test_portrait_input_gets_portrait_sizes(tmp_path, portrait_blink, key_info):
    lumarin.hls_encoder(str(portrait_blink), str(tmp_path / "master.m3u8"), key=str(key_info))
    text = (tmp_path / "master.m3u8").read_text()
    assert [line.split("RESOLUTION=")[1] for line in text.splitlines() if "RESOLUTION" in line] \
        == ["1080x1920", "720x1280", "480x854", "360x640"]


def test_renditions_land_beside_the_master(in_tmp, blink, key_info):
    Path("public", "talk").mkdir(parents=True)
    lumarin.hls_encoder(str(blink), "public/talk/master.m3u8", ["360p"], [], str(key_info))
    folder = in_tmp / "public" / "talk"
    assert (folder / "master.m3u8").read_text() == \
        HEADER + "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=640x360\n360p.m3u8\n"
    assert "#EXT-X-ENDLIST" in (folder / "360p.m3u8").read_text()
    assert (folder / "360p_000.ts").is_file()
    assert sorted(p.name for p in in_tmp.iterdir()) == sorted(["public", "enc.key", "enc.keyinfo"])


def test_unknown_and_repeated_names_are_passed_over_keeping_positions(tmp_path, blink, key_info):
    lumarin.hls_encoder(str(blink), str(tmp_path / "master.m3u8"),
                        ["360p", "4k", "360p", "480p", "720P"], [400001, 1, 2, 900000, 3],
                        key=str(key_info))
    assert (tmp_path / "master.m3u8").read_text() == HEADER + (
        "#EXT-X-STREAM-INF:BANDWIDTH=400001,RESOLUTION=640x360\n360p.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=854x480\n480p.m3u8\n")


class Rate:
    """An integer of another type, as numpy's and other libraries' are: it has __index__."""
    def __index__(self):
        return 400000


def test_converted_values_reach_the_driver(tmp_path, blink, key_info):
    lumarin.hls_encoder(str(blink), str(tmp_path / "master.m3u8"), [b"360p"],
                        [Rate()], key=os.fsencode(key_info))
    assert (tmp_path / "master.m3u8").read_text() == \
        HEADER + "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=640x360\n360p.m3u8\n"


@pytest.mark.parametrize("resolution", [[], ["4k", "720P"]], ids=["empty", "all unknown"])
def test_no_rung_writes_only_the_header_over_an_older_file(tmp_path, blink, resolution):
    master = tmp_path / "master.m3u8"
    master.write_text("#EXTM3U\n" + "stale line\n" * 100)
    lumarin.hls_encoder(str(blink), str(master), resolution)
    assert master.read_bytes() == HEADER.encode()
    assert len(master.read_bytes()) == 25
    assert sorted(p.name for p in tmp_path.iterdir()) == ["master.m3u8"]


@pytest.mark.parametrize("mask", [0o022, 0o027])
def test_a_new_master_gets_the_permissions_of_any_new_file(tmp_path, blink, mask):
    old = os.umask(mask)
    try:
        lumarin.hls_encoder(str(blink), str(tmp_path / "master.m3u8"), [])
    finally:
        os.umask(old)
    assert (tmp_path / "master.m3u8").stat().st_mode & 0o777 == 0o666 & ~mask


def test_a_master_that_cannot_be_written_raises_and_leaves_nothing(tmp_path, blink):
    output = tmp_path / ("m" * 260)   # a name too long for the file system
    with pytest.raises(OSError) as caught:
        lumarin.hls_encoder(str(blink), str(output), [])
    assert caught.value.errno == errno.ENAMETOOLONG
    assert caught.value.filename == str(output)
    assert list(tmp_path.iterdir()) == []


def unusable_outputs(tmp_path):
    (tmp_path / "file").write_text("")
    (tmp_path / "folder").mkdir()
    return [
        (tmp_path / "missing" / "master.m3u8", FileNotFoundError),
        (tmp_path / "file" / "master.m3u8", NotADirectoryError),
        (tmp_path / "folder", IsADirectoryError),
    ]


def test_an_output_that_cannot_be_a_file_is_refused_before_any_work(tmp_path, blink, key_info):
    for output, error in unusable_outputs(tmp_path):
        before = sorted(tmp_path.rglob("*"))
        with pytest.raises(error) as caught:
            lumarin.hls_encoder(str(blink), str(output), ["360p"], key=str(key_info))
        assert caught.value.filename == str(output)
        assert sorted(tmp_path.rglob("*")) == before
