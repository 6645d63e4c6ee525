"""The read shim (read_shim.cpp), compiled once per session with the compiler that built
the module ($CXX with $CXXFLAGS and $LDFLAGS, as a build through pip takes them, or g++),
and the environment that preloads it into a child process. A preloaded shim on another
C++ runtime than the module's would take over the module's exception handling."""

import os
import shlex
import shutil
import subprocess
import tempfile
import threading
from contextlib import contextmanager
from functools import cache
from pathlib import Path

import pytest

SOURCE = Path(__file__).with_name("read_shim.cpp")


@cache
def shim_library():
    name = os.environ.get("CXX", "g++")
    compiler = shutil.which(name)
    if not compiler:
        if os.environ.get("CI") == "true":
            pytest.fail(f"no {name} to build the read shim")
        pytest.skip(f"no {name} to build the read shim")
    flags = shlex.split(os.environ.get("CXXFLAGS", "")) + shlex.split(os.environ.get("LDFLAGS", ""))
    library = Path(tempfile.mkdtemp(prefix="read-shim-")) / "read_shim.so"
    subprocess.run([compiler, *flags, "-shared", "-fPIC", "-O1", "-o", str(library), str(SOURCE),
                    "-ldl"], check=True)
    return library


def shim_environment(path, fail_at=None, bytes_per_second=None, mark=None, hold_from=None,
                     release=None):
    """os.environ with the shim preloaded (after any sanitizer runtime already there)
    for reads of `path` (or of each of a list of paths)."""
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(shim_library())]))
    paths = [path] if isinstance(path, (str, os.PathLike)) else path
    env["LUMARIN_SHIM_FILE"] = ":".join(str(p) for p in paths)
    if fail_at is not None:
        env["LUMARIN_SHIM_FAIL_AT"] = str(fail_at)
    if bytes_per_second is not None:
        env["LUMARIN_SHIM_BYTES_PER_SECOND"] = str(bytes_per_second)
    if mark is not None:
        env["LUMARIN_SHIM_MARK"] = str(mark)
    if hold_from is not None:
        env["LUMARIN_SHIM_HOLD_FROM"] = str(hold_from)
        env["LUMARIN_SHIM_RELEASE"] = str(release)
    return env


@contextmanager
def release_all_after(seconds, release, names):
    """For a test that releases each held file of `names` itself: releases them all
    after `seconds`, so that a release it never makes cannot hang it. Yields an Event
    that is set if that had to happen."""
    late = threading.Event()

    def release_all():
        late.set()
        for name in names:
            (Path(release) / name).touch()

    timer = threading.Timer(seconds, release_all)
    timer.start()
    try:
        yield late
    finally:
        timer.cancel()
