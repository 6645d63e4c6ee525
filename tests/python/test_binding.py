"""The Python face of the module: its attributes, the function's signature and
defaults, which arguments convert, and how failures surface."""

import decimal
import fractions
import importlib
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import lumarin
from hls_checks import read_master_playlist

SIGNATURE = (
    "hls_encoder(input: str, output: str, "
    "resolution: collections.abc.Sequence[str] = ['1080p', '720p', '480p', '360p'], "
    "bitrate: collections.abc.Sequence[typing.SupportsIndex] = "
    "[5000000, 2500000, 1000000, 400000], key: str = 'enc.keyinfo') -> None"
)


def test_module_has_its_docstring_and_one_function():
    assert lumarin.__doc__ == (
        "HLS Video Transcoding C++ Engine Binding that gave the real power of c++ in python")
    own = set(vars(lumarin)) - {"__name__", "__loader__", "__package__", "__spec__", "__file__"}
    assert own == {"__doc__", "hls_encoder"}


def test_function_docstring_opens_with_the_full_signature():
    assert lumarin.hls_encoder.__doc__ == (
        SIGNATURE + "\n\nTranscode video to HLS with dynamic ABR\n")


def test_reimport_gives_the_same_module_without_running_its_body_again():
    function = lumarin.hls_encoder
    del sys.modules["lumarin"]
    try:
        again = importlib.import_module("lumarin")
        assert again is lumarin
        assert again.hls_encoder is function
    finally:
        sys.modules["lumarin"] = lumarin


def test_other_interpreter_versions_are_refused():
    # The very same file, loaded by another interpreter, must refuse to initialise.
    script = textwrap.dedent(f"""
        import importlib.util, sys
        spec = importlib.util.spec_from_file_location("lumarin", {lumarin.__file__!r})
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as error:
            print(error)
        print("lumarin" in sys.modules)
    """)
    result = subprocess.run(["python3.13", "-c", script], capture_output=True, text=True,
                            check=True)
    message, created = result.stdout.splitlines()
    version = subprocess.run(["python3.13", "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True, check=True).stdout.strip()
    assert message == ("Python version mismatch: module was compiled for Python 3.14, "
                       f"but the interpreter version is incompatible: {version}.")
    assert created == "False"


def missing(tmp_path):
    return str(tmp_path / "no-such-input.mp4")


class Index:
    """A number that is an integer by __index__, as numpy's integers are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Truncating:
    """A number that gives an int only by __int__, which truncates."""

    def __int__(self):
        return 300000


# Each value here converts; the missing input then stops the call at the probe.
CONVERTS = [
    pytest.param({}, id="defaults"),
    pytest.param({"resolution": ("720p",)}, id="tuple"),
    pytest.param({"resolution": []}, id="empty list"),
    pytest.param({"resolution": (r for r in ["720p", "360p"])}, id="generator"),
    pytest.param({"resolution": {"720p", "360p"}}, id="set"),
    pytest.param({"resolution": frozenset({"720p"})}, id="frozenset"),
    pytest.param({"resolution": {"720p": 1}.keys()}, id="dict keys"),
    pytest.param({"resolution": {1: "720p"}.values()}, id="dict values"),
    pytest.param({"resolution": map(str.strip, [" 720p"])}, id="map"),
    pytest.param({"resolution": [b"720p", bytearray(b"360p")]}, id="bytes elements"),
    pytest.param({"bitrate": range(3)}, id="range"),
    pytest.param({"bitrate": bytearray(b"\x01\x02")}, id="bytearray of ints"),
    pytest.param({"bitrate": [True, False]}, id="bools"),
    pytest.param({"bitrate": [2147483647, -2147483648]}, id="32-bit limits"),
    pytest.param({"bitrate": [Index(2500000), 1000000]}, id="__index__"),
    pytest.param({"key": ""}, id="empty key"),
    pytest.param({"key": b"enc.keyinfo"}, id="bytes key"),
]


@pytest.mark.parametrize("kwargs", CONVERTS)
def test_arguments_that_convert_reach_the_driver(tmp_path, kwargs):
    with pytest.raises(FileNotFoundError):
        lumarin.hls_encoder(missing(tmp_path), str(tmp_path / "master.m3u8"), **kwargs)


REFUSED = [
    pytest.param({"resolution": "720p"}, id="a str is not a list of names"),
    pytest.param({"resolution": b"720p"}, id="nor are bytes"),
    pytest.param({"resolution": {"720p": 1}}, id="dict"),
    pytest.param({"resolution": iter(["720p"])}, id="plain iterator"),
    pytest.param({"resolution": [720]}, id="int element"),
    pytest.param({"resolution": None}, id="None"),
    pytest.param({"resolution": ["\udcff"]}, id="lone surrogate element"),
    pytest.param({"bitrate": [2500000.0]}, id="float"),
    pytest.param({"bitrate": [decimal.Decimal("300000.9")]}, id="decimal"),
    pytest.param({"bitrate": [decimal.Decimal(300000)]}, id="whole decimal"),
    pytest.param({"bitrate": [fractions.Fraction(600001, 2)]}, id="fraction"),
    pytest.param({"bitrate": [Truncating()]}, id="__int__ only"),
    pytest.param({"bitrate": [Index(2147483648)]}, id="__index__ above 32 bits"),
    pytest.param({"bitrate": [2147483648]}, id="above 32 bits"),
    pytest.param({"bitrate": [-2147483649]}, id="below 32 bits"),
    pytest.param({"bitrate": ["5000000"]}, id="str element"),
    pytest.param({"bitrate": [None]}, id="None element"),
    pytest.param({"key": None}, id="None key"),
    pytest.param({"key": pathlib.Path("enc.keyinfo")}, id="path key"),
]


@pytest.mark.parametrize("kwargs", REFUSED)
def test_arguments_that_do_not_convert_raise_type_error(tmp_path, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments") as caught:
        lumarin.hls_encoder(missing(tmp_path), str(tmp_path / "master.m3u8"), **kwargs)
    assert SIGNATURE.removeprefix("hls_encoder") in str(caught.value)


@pytest.mark.parametrize("call", [
    pytest.param(lambda f: f("a", "b", [], [], "k", "extra"), id="sixth positional"),
    pytest.param(lambda f: f("a", "b", speed=1), id="unknown keyword"),
    pytest.param(lambda f: f("a", "b", input="a"), id="input twice"),
    pytest.param(lambda f: f("a"), id="no output"),
    pytest.param(lambda f: f(None, "b"), id="None input"),
    pytest.param(lambda f: f(pathlib.Path("a"), "b"), id="path input"),
    pytest.param(lambda f: f("\udcff", "b"), id="lone surrogate input"),
])
def test_calls_that_do_not_bind_raise_type_error(call):
    with pytest.raises(TypeError):
        call(lumarin.hls_encoder)


def test_keywords_bind_in_any_order(tmp_path):
    with pytest.raises(FileNotFoundError):
        lumarin.hls_encoder(key="k", bitrate=[], resolution=[],
                            output=str(tmp_path / "m.m3u8"), input=missing(tmp_path))


def test_an_exception_from_the_callers_iterable_passes_through(tmp_path):
    class Boom(Exception):
        pass

    def names():
        yield "720p"
        raise Boom("from the generator")

    with pytest.raises(Boom, match="from the generator"):
        lumarin.hls_encoder(missing(tmp_path), str(tmp_path / "m.m3u8"), names())


def test_conversion_stops_at_the_first_bad_argument(tmp_path):
    started = []

    def bitrates():
        started.append(True)
        yield 1

    with pytest.raises(TypeError):
        lumarin.hls_encoder(missing(tmp_path), str(tmp_path / "m.m3u8"), "720p", bitrates())
    assert started == []


@pytest.mark.parametrize("argument", ["input", "output", "key"])
def test_paths_with_a_nul_are_refused_like_open_refuses_them(tmp_path, argument):
    args = {"input": missing(tmp_path), "output": str(tmp_path / "m.m3u8"), "key": "k"}
    args[argument] = "a\0b"
    with pytest.raises(ValueError, match="^embedded null byte$"):
        lumarin.hls_encoder(**args)
    assert os.listdir(tmp_path) == []


def test_bytes_input_is_used_byte_for_byte(tmp_path):
    name = tmp_path / "caf\udce9.mp4"   # not valid UTF-8 on disk
    with pytest.raises(FileNotFoundError) as caught:
        lumarin.hls_encoder(os.fsencode(name), str(tmp_path / "m.m3u8"))
    assert caught.value.filename == str(name)

    # A message names the path as os.fsdecode() gives it, as the filename above does.
    name.write_bytes(b"\0" * 4096)
    with pytest.raises(ValueError) as caught:
        lumarin.hls_encoder(os.fsencode(name), str(tmp_path / "m.m3u8"))
    assert str(caught.value) == (f"cannot make renditions of '{name}': "
                                 "Invalid data found when processing input")


def test_an_index_bitrate_is_taken_at_its_value(tmp_path, landscape_clip, key_info):
    lumarin.hls_encoder(str(landscape_clip), str(tmp_path / "m.m3u8"), ["360p"],
                        [Index(654321)], str(key_info))
    assert [attrs["BANDWIDTH"] for attrs, _ in read_master_playlist(tmp_path / "m.m3u8")] \
        == ["654321"]


def test_the_call_holds_the_interpreter_lock(tmp_path, landscape_clip, key_info):
    # Another Python thread gets no turn while a transcode runs.
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        while not ticks:
            pass
        start = time.monotonic()
        lumarin.hls_encoder(str(landscape_clip), str(tmp_path / "m.m3u8"), ["360p"],
                            key=str(key_info))
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    # The ticker may finish one switch interval after the call starts and start
    # again as it ends, never in between.
    margin = 0.05
    assert end - start > 4 * margin
    assert not [t for t in ticks if start + margin < t < end - margin]
