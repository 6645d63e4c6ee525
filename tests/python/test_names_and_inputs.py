"""Paths reach the file system as the caller wrote them, a master that would be one of
its own renditions' files is refused, and an input that is not a regular file is
refused before any work, without being opened."""

import os
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import make_clip, write_key_info
from hls_checks import Ladder, looks_like_ts, read_master_playlist


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    return make_clip(tmp_path_factory.mktemp("clip") / "clip.mp4", size="160x90", seconds=1)


@pytest.mark.end_to_end
@pytest.mark.parametrize("folder", ["run%d", "run%v", "run%03d%%", "100%", "a:b", "%s%n"])
def test_a_folder_name_reaches_the_files_as_it_stands(tmp_path, clip, folder):
    ladder = Ladder.at(tmp_path / folder, write_key_info(tmp_path))
    ladder.encode(clip, resolution=["360p"])
    assert sorted(p.name for p in ladder.folder.iterdir()) == [
        "360p.m3u8", "360p_000.ts", "master.m3u8"]
    assert [uri for _, uri in read_master_playlist(ladder.master)] == ["360p.m3u8"]
    rendition = ladder.rendition("360p")
    assert rendition.playlist.ended
    assert looks_like_ts(rendition.decrypted_segment(0))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["enc.key", "enc.keyinfo", folder])


@pytest.mark.parametrize("name, rung", [
    ("360p.m3u8", "360p"),
    ("360p_000.ts", "360p"),
    ("360p_1234.ts", "360p"),
    ("720P.M3U8", "720p"),
])
def test_an_output_that_names_a_planned_renditions_file_is_refused(tmp_path, clip, name, rung):
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))
    ladder.master = ladder.folder / name
    with pytest.raises(ValueError) as caught:
        ladder.encode(clip, resolution=["720p", "360p"])
    assert str(caught.value) == (f"output '{ladder.master}' is a file of the {rung} rendition: "
                                 "the master playlist needs a name of its own")
    assert list(ladder.folder.iterdir()) == []


@pytest.mark.parametrize("name", ["360p.m3u8.bak", "360p_00.ts", "360p_000.mp4", "index.m3u8"])
def test_an_output_beside_the_renditions_files_is_not_one_of_them(tmp_path, clip, name):
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))
    ladder.master = ladder.folder / name
    ladder.encode(clip, resolution=["360p"])
    assert [uri for _, uri in read_master_playlist(ladder.master)] == ["360p.m3u8"]


def fifo(folder):
    path = folder / "camera.fifo"
    os.mkfifo(path)
    return path, "a FIFO"


def unix_socket(folder):
    path = folder / "camera.sock"
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return path, "a socket"


def null_device(folder):
    return "/dev/null", "a character device"


@pytest.mark.parametrize("make_input", [fifo, unix_socket, null_device],
                         ids=lambda value: value.__name__)
def test_an_input_that_is_not_a_regular_file_is_refused_at_once(tmp_path, make_input):
    # In a child with a time limit: opening a FIFO that nobody writes would block,
    # with the interpreter lock held, for ever.
    source, kind = make_input(tmp_path)
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))
    script = textwrap.dedent(f"""
        import lumarin
        try:
            lumarin.hls_encoder({str(source)!r}, {str(ladder.master)!r}, ["360p"], [],
                                {str(ladder.info)!r})
        except ValueError as error:
            print(error)
    """)
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=30)
    assert time.monotonic() - started < 10
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"cannot make renditions of '{source}': it is {kind}, and the input "
                           "must be a regular file: every rendition reads it on its own\n")
    assert list(ladder.folder.iterdir()) == []


def test_the_refusal_takes_no_time(tmp_path):
    # The time limit above covers the interpreter's start; this is the call itself.
    import lumarin
    path, _ = fifo(tmp_path)
    started = time.monotonic()
    with pytest.raises(ValueError):
        lumarin.hls_encoder(str(path), str(tmp_path / "master.m3u8"), ["360p"])
    assert time.monotonic() - started < 1
