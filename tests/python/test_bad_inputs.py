"""What a caller sees besides the files: a clear exception, before anything is
written, for an input that cannot make a ladder; a RuntimeError naming each rung that
failed and why; and not a byte on the terminal otherwise."""

import ctypes
import ctypes.util
import random

import pytest

import lumarin
from conftest import make_clip, write_key_info
from hls_checks import Ladder, read_master_playlist

pytestmark = pytest.mark.end_to_end


def missing(folder):
    return folder / "nowhere.mp4"


def directory(folder):
    (folder / "clips.mp4").mkdir()
    return folder / "clips.mp4"


def empty(folder):
    (folder / "empty.mp4").write_bytes(b"")
    return folder / "empty.mp4"


def noise(folder):
    (folder / "noise.mp4").write_bytes(random.Random(3).randbytes(64 * 1024))
    return folder / "noise.mp4"


def cut_before_index(folder):
    # The MP4 muxer writes its index (moov) last, so the first half has none.
    clip = make_clip(folder / "whole.mp4", seconds=1)
    data = clip.read_bytes()
    (folder / "cut.mp4").write_bytes(data[: len(data) // 2])
    return folder / "cut.mp4"


def audio_only(folder):
    return make_clip(folder / "audio.m4a", seconds=1, video=False)


@pytest.mark.parametrize("make_input, error", [
    (missing, FileNotFoundError),
    (directory, IsADirectoryError),
    (empty, ValueError),
    (noise, ValueError),
    (cut_before_index, ValueError),
    (audio_only, ValueError),
], ids=lambda value: getattr(value, "__name__", ""))
def test_unusable_input_raises_before_anything_is_written(in_tmp, make_input, error):
    inputs = in_tmp / "inputs"
    inputs.mkdir()
    source = make_input(inputs)
    ladder = Ladder.at(in_tmp / "ladder", write_key_info(inputs))
    before = sorted(in_tmp.iterdir())
    with pytest.raises(error) as caught:
        ladder.encode(source, resolution=["360p"])
    assert type(caught.value) is error
    if issubclass(error, OSError):
        assert caught.value.filename == str(source)
    else:
        assert str(source) in str(caught.value)
    assert list(ladder.folder.iterdir()) == []
    assert sorted(in_tmp.iterdir()) == before


@pytest.fixture
def clip(tmp_path):
    return make_clip(tmp_path / "clip.mp4", size="160x90", seconds=1)


def test_refused_bitrate_fails_that_rung_only(tmp_path, clip, capfd):
    # libx264 will not open for a target under 1000 b/s.
    ladder = Ladder.at(tmp_path, write_key_info(tmp_path))
    with pytest.raises(RuntimeError) as caught:
        ladder.encode(clip, resolution=["480p", "360p"], bitrate=[1000000, 500])
    message = str(caught.value)
    assert "360p" in message and "480p" not in message
    assert any(word in message.lower() for word in ("encoder", "bitrate", "bit rate")), message
    assert [uri for _, uri in read_master_playlist(ladder.master)] == ["480p.m3u8"]
    assert ladder.rendition("480p").playlist.ended
    assert not any(path.name.startswith("360p") and path.suffix == ".m3u8"
                   and "#EXT-X-ENDLIST" in path.read_text() for path in ladder.folder.iterdir())
    assert capfd.readouterr() == ("", "")


def missing_info(folder):
    return folder / "absent.keyinfo"


def info_naming_missing_key(folder):
    info = folder / "lost.keyinfo"
    info.write_text(f"enc.key\n{folder / 'absent.key'}\n")
    return info


@pytest.mark.parametrize("make_info", [missing_info, info_naming_missing_key],
                         ids=lambda value: value.__name__)
def test_unusable_key_info_fails_every_rung_and_keeps_the_old_master(tmp_path, clip, make_info):
    keys = tmp_path / "keys"
    keys.mkdir()
    info, key, iv = write_key_info(keys)
    ladder = Ladder.at(tmp_path, (make_info(keys), key, iv))
    ladder.master.write_text("an older master\n")
    with pytest.raises(RuntimeError) as caught:
        ladder.encode(clip, resolution=["480p", "360p"])
    message = str(caught.value)
    assert "480p" in message and "360p" in message
    assert "No such file or directory" in message or "key" in message.lower(), message
    assert ladder.master.read_text() == "an older master\n"


def test_a_successful_call_prints_nothing(tmp_path, clip, capfd):
    avutil = ctypes.CDLL(ctypes.util.find_library("avutil"))
    # The library's own printing to standard error, whatever a test before this one in
    # the same process set up (PyAV, once imported, sends the library's lines to
    # Python's logging).
    avutil.av_log_set_callback(ctypes.cast(avutil.av_log_default_callback, ctypes.c_void_p))
    info_level = 32
    avutil.av_log_set_level(info_level)
    Ladder.at(tmp_path, write_key_info(tmp_path)).encode(clip, resolution=["360p"])
    assert capfd.readouterr() == ("", "")
    # The process's own logging works again once the call is over.
    assert avutil.av_log_get_level() == info_level
    avutil.av_log(None, 16, b"%s\n", b"after the call")
    assert "after the call" in capfd.readouterr().err
