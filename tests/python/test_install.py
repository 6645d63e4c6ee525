"""`pip install .` into a fresh virtual environment gives a module that imports and works,
and the types that mypy reads for it, which agree with what the binding takes."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# Runs each call and prints the line of every one that the binding refuses for the
# kinds of its arguments; the input is missing, so a call it takes ends at once.
HARNESS = """\
import sys
from collections.abc import Callable
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import lumarin


class Rate:
    def __index__(self) -> int:
        return 3_000_000


class Truncating:
    def __int__(self) -> int:
        return 3_000_000


def check(call: Callable[[], None]) -> None:
    try:
        call()
    except TypeError:
        print(sys._getframe(1).f_lineno)
    except FileNotFoundError:
        pass


rungs = {"720p": 3_000_000, "360p": 500_000}
"""

TAKEN = """\
check(lambda: lumarin.hls_encoder("missing.mp4", "public/master.m3u8"))
check(lambda: lumarin.hls_encoder(b"missing.mp4", bytearray(b"master.m3u8"), key=b"enc.keyinfo"))
check(lambda: lumarin.hls_encoder(input="missing.mp4", output="master.m3u8",
                                  resolution=("720p", b"360p"), bitrate=[Rate(), 1_000_000]))
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", {"720p"}, (r for r in [1])))
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", rungs.keys(), rungs.values()))
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", map(str.lower, ["720P"]), range(0)))
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", frozenset(), [], "enc.keyinfo"))
"""

REFUSED = """\
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", bitrate=["3000000"]))
check(lambda: lumarin.hls_encoder("missing.mp4"))
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", bitrate=[2.5e6]))
check(lambda: lumarin.hls_encoder(Path("missing.mp4"), "master.m3u8"))
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", resolution=iter(["720p"])))
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", resolution=None))
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", quality="high"))
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", bitrate=[Decimal("3000000.9")]))
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", bitrate=[Fraction(6000001, 2)]))
check(lambda: lumarin.hls_encoder("missing.mp4", "master.m3u8", bitrate=[Truncating()]))
"""


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The virtual environment's python, with the project installed, and the
    environment to run it in."""
    venv = tmp_path_factory.mktemp("install") / "venv"
    # Debian's scikit-build-core and pybind11 serve as the build backend: no network here.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-build-isolation",
                    "--no-deps", "--no-index", str(REPO)], check=True, env=env, cwd=venv.parent)
    return python, env


def test_pip_install_gives_a_working_module(installed, tmp_path, landscape_clip):
    python, env = installed
    script = textwrap.dedent(f"""
        import lumarin, pathlib, sys
        assert pathlib.Path(lumarin.__file__).is_relative_to({str(python.parents[1])!r}), lumarin.__file__
        lumarin.hls_encoder({str(landscape_clip)!r}, "master.m3u8", resolution=["4k"])
        print(pathlib.Path("master.m3u8").read_text(), end="")
    """)
    result = subprocess.run([python, "-c", script], check=True, env=env, cwd=tmp_path,
                            capture_output=True, text=True)
    assert result.stdout == "#EXTM3U\n#EXT-X-VERSION:3\n"


def check_lines(script):
    return {number for number, line in enumerate(script.splitlines(), 1)
            if line.startswith("check(")}


@pytest.mark.parametrize("calls", [TAKEN, REFUSED], ids=["taken", "refused"])
def test_mypy_finds_the_installed_types_and_they_agree_with_the_binding(installed, tmp_path,
                                                                         calls):
    """mypy --strict takes the calls the binding takes and flags each one it refuses,
    on the line where the binding raises TypeError."""
    python, env = installed
    script = tmp_path / "use_lumarin.py"
    script.write_text(HARNESS + calls)
    refused = check_lines(script.read_text()) if calls is REFUSED else set()

    run = subprocess.run([python, str(script)], env=env, cwd=tmp_path, capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    assert {int(line) for line in run.stdout.split()} == refused

    typed = subprocess.run([python, "-m", "mypy", "--strict", "--no-incremental",
                            "--cache-dir", str(tmp_path / "mypy-cache"), script.name],
                           env=env, cwd=tmp_path, capture_output=True, text=True)
    errors = dict(re.findall(rf"^{script.name}:(\d+): error: (.*)$", typed.stdout, re.MULTILINE))
    assert {int(line) for line in errors} == refused, typed.stdout
    assert typed.returncode == (1 if refused else 0), typed.stdout + typed.stderr
    if refused:
        first = min(refused)
        assert 'List item 0 has incompatible type "str"; expected "SupportsIndex"' \
            in errors[str(first)]
        assert 'Missing positional argument "output"' in errors[str(first + 1)]
