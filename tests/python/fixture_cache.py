"""Media fixtures made once and kept for every later run, leg and pytest worker: the
ffmpeg tool's output is filed under a hash of its recipe (the tool's version, its
arguments, and the bytes of every input file they name), so that a recipe changed in
any way is made again, and an unchanged one is copied out of the cache. A ladder the
module makes for a table that both the parallel and the timed part of a run read
is kept the same way, under the bytes of the module that made it."""

import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import time
from contextlib import suppress
from functools import cache
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# In the checkout's build tree, which every leg's build sits in too; the test script
# names it, so that one run's legs share it whatever their build folders are called.
CACHE = Path(os.environ.get("LUMARIN_FIXTURE_CACHE") or REPO / "build" / "fixtures")

# Formats whose output is not one file: run every time, never kept.
MANY_FILES = {"hls", "segment", "dash", "tee", "null", "image2"}


@cache
def tool_version(tool):
    done = subprocess.run([tool, "-version"], capture_output=True, text=True, check=True)
    return done.stdout.splitlines()[0]


@cache
def file_digest(path, size, mtime_ns):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _word(arg):
    """An argument as the recipe knows it: an existing file by its bytes, since its
    path changes from run to run while what it holds need not."""
    text = os.fspath(arg)
    if os.path.isfile(text):
        stat = os.stat(text)
        return "file:" + file_digest(os.path.realpath(text), stat.st_size, stat.st_mtime_ns)
    return text


def keepable(args):
    """Whether the command writes exactly one file, its last argument."""
    output = os.fspath(args[-1])
    formats = {os.fspath(args[i + 1]) for i, arg in enumerate(args[:-1]) if arg == "-f"}
    return (output != "-" and not output.startswith("-") and "%" not in output
            and not formats & MANY_FILES)


def _locked(path):
    lock = open(path, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def _made_once(key, suffix, make, discard):
    """The cache's entry `key`, made by `make(part)` into a part of its own and put in
    place whole unless it is there already: one maker per recipe, the others wait and
    then find it made. `discard(part)` removes a part that was not put in place."""
    CACHE.mkdir(parents=True, exist_ok=True)
    kept = CACHE / f"{key}{suffix}"
    if kept.exists():
        return kept
    with _locked(CACHE / f"{key}.lock"):
        if not kept.exists():
            part = CACHE / f".{key}.{os.getpid()}{suffix}"
            discard(part)
            try:
                make(part)
                os.replace(part, kept)
            finally:
                discard(part)
    return kept


def run_kept(tool, fixed, args):
    """Runs `tool` with the `fixed` leading options and `args`, or copies the file
    that the same recipe made before to where the last argument says."""
    if not keepable(args):
        subprocess.run([tool, *fixed, *args], check=True)
        return
    output = Path(args[-1])
    recipe = [tool_version(tool), *fixed, *map(_word, args[:-1]), output.suffix]
    key = hashlib.sha256(json.dumps(recipe).encode()).hexdigest()[:32]
    kept = _made_once(key, output.suffix,
                      lambda part: subprocess.run([tool, *fixed, *args[:-1], str(part)], check=True),
                      lambda part: part.unlink(missing_ok=True))
    # A copy, not a link: a test that spoils its clip must not spoil the cache.
    shutil.copyfile(kept, output)


def kept_folder(recipe, folder, make):
    """Fills `folder` as `make(folder)` does, or with a copy of what the same recipe
    made before. The recipe's files count by their bytes, as a tool's inputs do."""
    key = hashlib.sha256(json.dumps(["folder", *map(_word, recipe)]).encode()).hexdigest()[:32]

    def make_and_forget(part):
        make(part)
        forget_old_folders()

    kept = _made_once(key, ".d", make_and_forget, lambda part: shutil.rmtree(part, ignore_errors=True))
    shutil.copytree(kept, folder, dirs_exist_ok=True)


# Every build of the module makes its ladders anew, so the ones kept for an older
# build go once they have not been made for a while.
FOLDER_DAYS = 2


def forget_old_folders():
    now = time.time()
    for old in CACHE.glob("*.d"):
        with suppress(OSError):
            if now - old.stat().st_mtime > FOLDER_DAYS * 86400:
                shutil.rmtree(old)
