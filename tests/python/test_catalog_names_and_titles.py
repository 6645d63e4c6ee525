"""examples/catalog.py on files as they come: a title tag written in Latin-1, a file name
that is not valid UTF-8 and one that reads as rich's markup, among ordinary videos, on a
terminal (a pseudo-terminal, where the catalog probes each running video for its bar)
and off it. Every video gets its line and the run its end; the exit status is 1 only
where a video failed, and a video that fails fails alone."""

import os
import re
import select
import shutil
import subprocess
import sys
import termios
import time

import av
import pytest

from conftest import make_clip, write_key_info
from hls_checks import probe
from read_shim import release_all_after, shim_environment
from test_catalog_example import CATALOG, catalog  # noqa: F401  (catalog: the example)

TITLE = "Crème brûlée".encode("latin-1")
# What the ffmpeg tool writes in its place: ASCII of the same length.
STAND_IN = bytes(c if c < 0x80 else ord("x") for c in TITLE)
# Each name's bar and line show a name that is not valid UTF-8 with its bytes escaped.
GOOD = {"talk.mp4": "talk.mp4", "recital.mp4": "recital.mp4",
        "caf\udce9.mp4": "caf\\xe9.mp4", "take [draft].mp4": "take [draft].mp4"}
LATIN1_TITLED = "recital.mp4"
BROKEN = "d\udce9fect.mp4"
BROKEN_SHOWN = "d\\xe9fect.mp4"
# A video whose ladder folder cannot be made, for a file is in its place.
BLOCKED = "talk.mp4"
SECONDS = 4
# The clips are made with their index first and read front to back, so that a call
# held here has made its staging folder and read only the start.
HOLD_FROM = 0.6
RELEASE_ALL_AFTER_SECONDS = 120
RUN_TIMEOUT_SECONDS = 300


def latin1_titled(path, clean):
    """`clean`, a clip titled STAND_IN, with TITLE's bytes in its place: a title tag in
    Latin-1, as older tools wrote them."""
    data = clean.read_bytes()
    assert data.count(STAND_IN) == 1
    path.write_bytes(data.replace(STAND_IN, TITLE))
    return path


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """A plain clip and its Latin-1-titled twin, to copy under any name."""
    folder = tmp_path_factory.mktemp("clips")
    plain = make_clip(folder / "plain.mp4", size="160x90", seconds=SECONDS,
                      extra=("-movflags", "+faststart"))
    titled = make_clip(folder / "titled.mp4", size="160x90", seconds=SECONDS,
                       extra=("-metadata", f"title={STAND_IN.decode()}", "-movflags", "+faststart"))
    return plain, latin1_titled(folder / "latin1.mp4", titled)


def test_probe_gives_a_duration_or_none_and_never_raises(catalog, clips, monkeypatch):
    plain, titled = clips
    # The fixture carries the fault: PyAV decodes tags strictly by default.
    with pytest.raises(UnicodeDecodeError):
        av.open(str(titled))
    length = float(probe(plain, "-show_format")["format"]["duration"])
    assert catalog.probe_duration(titled) == pytest.approx(length, abs=0.05)

    def failing_open(*args, **kwargs):
        raise UnicodeDecodeError("utf-8", b"\xe9", 0, 1, "invalid continuation byte")

    monkeypatch.setattr(catalog.av, "open", failing_open)
    assert catalog.probe_duration(plain) is None


def screen_pieces(output):
    """What a terminal showed of `output`, as the pieces of text between its line ends
    and carriage returns, with the control sequences gone: each line that the display
    drew is one of them, though a later one may have drawn over it."""
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", output.decode(errors="replace"))
    return [piece.rstrip() for piece in re.split(r"[\r\n]", text)]


def run_on_terminal(command, env, release, held, stderr):
    """Runs `command` with a pseudo-terminal of 400 columns for its output, and releases
    each held video as its bar shows. Returns the exit status and the screen's pieces."""
    main, side = os.openpty()
    termios.tcsetwinsize(side, (50, 400))
    output, shown = b"", set()
    try:
        with release_all_after(RELEASE_ALL_AFTER_SECONDS, release, held) as released_late:
            child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=side,
                                     stderr=stderr, env=env)
            os.close(side)
            side = None
            deadline = time.monotonic() + RUN_TIMEOUT_SECONDS
            while time.monotonic() < deadline:
                if not select.select([main], [], [], 1)[0]:
                    continue
                try:
                    chunk = os.read(main, 1 << 16)
                except OSError:  # EIO: the terminal's other side has closed
                    break
                if not chunk:
                    break
                output += chunk
                for piece in screen_pieces(output):
                    for name in set(held) - shown:
                        if piece.startswith(f"  {GOOD[name]} "):
                            shown.add(name)
                            (release / name).touch()
            else:
                child.kill()
            status = child.wait()
    finally:
        os.close(main)
        if side is not None:
            os.close(side)
    assert not released_late.is_set(), f"bars never shown: {set(held) - shown}"
    return status, screen_pieces(output)


@pytest.mark.timed
@pytest.mark.parametrize("failures", [False, True], ids=["all good", "with failures"])
@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
def test_every_video_gets_its_line_and_only_failures_fail_the_run(clips, tmp_path,
                                                                   terminal, failures):
    plain, titled = clips
    folder, out, release = tmp_path / "videos", tmp_path / "out", tmp_path / "release"
    for place in (folder, out, release):
        place.mkdir()
    for name in GOOD:
        shutil.copy(titled if name == LATIN1_TITLED else plain, folder / name)
    info, _, _ = write_key_info(tmp_path)
    expected = [f"ok      {shown}" for shown in GOOD.values()]
    if failures:
        (folder / BROKEN).write_bytes(b"\0" * 4096)
        (out / "talk").write_bytes(b"")
        expected = [line for line in expected if line != f"ok      {BLOCKED}"] + [
            f"failed  {BROKEN_SHOWN}: ValueError: cannot make renditions of "
            f"'{folder}/{BROKEN_SHOWN}': Invalid data found when processing input",
            f"failed  {BLOCKED}: FileExistsError: [Errno 17] File exists: '{out / 'talk'}'"]
    end = f"{len(GOOD) - failures} of {len(GOOD) + failures} videos made into ladders"
    command = [sys.executable, str(CATALOG), str(folder), str(out), "--key", str(info),
               "--resolution", "360p"]
    held = [name for name in GOOD if not (failures and name == BLOCKED)]
    env = shim_environment([folder / name for name in held], hold_from=HOLD_FROM,
                           release=release) if terminal else dict(os.environ)
    # As a terminal that encodes strictly, where printing a stray surrogate fails; the
    # terminal says its own size.
    env["PYTHONIOENCODING"] = "utf-8:strict"
    for name in ("COLUMNS", "LINES"):
        env.pop(name, None)

    with open(tmp_path / "stderr", "w+b") as stderr:
        if terminal:
            status, lines = run_on_terminal(command, {**env, "TERM": "xterm"}, release, held,
                                            stderr)
        else:
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=stderr, env=env,
                                  timeout=RUN_TIMEOUT_SECONDS)
            status, lines = done.returncode, done.stdout.decode().splitlines()
        stderr.seek(0)
        errors = stderr.read().decode(errors="replace")

    shown = [line for line in lines if line]
    assert shown and shown[-1] == end, (lines, errors)
    assert sorted(line for line in shown if line.startswith(("ok ", "failed "))) == \
        sorted(expected), (lines, errors)
    assert status == (1 if failures else 0), errors
    if terminal:
        # Every video that ran had a bar with a total, the Latin-1-titled one among them.
        for name in held:
            assert any(line.startswith(f"  {GOOD[name]} ") and re.search(r" \d+% ", line)
                       for line in shown), (name, lines)
