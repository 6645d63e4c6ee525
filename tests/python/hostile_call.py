"""One call of the module on an input that may be hostile, made in a child process
with a time limit, and the verdict on what came of it.

A call may complete (every planned playlist listed in the master and ended) or
raise a documented exception; it may never crash, hang, trip a sanitizer, raise
anything else, print, or leave a master that lists an unfinished or empty
rendition.

Run as a script, this file is the child: it makes the call and writes a report."""

import json
import os
import resource
import signal
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from hls_checks import read_master_playlist, read_media_playlist

# What each documented exception says about the call: refused before any work,
# failed in some renditions, or out of memory.
KINDS = ((OSError, "refused"), (ValueError, "refused"), (RuntimeError, "failed"),
         (MemoryError, "out of memory"))

# Only a safety net for the machine, far above the few hundred megabytes a call on
# a tiny clip takes. The sanitizers reserve terabytes up front, so they go without.
DATA_LIMIT = 4 << 30

SANITIZER_SIGNS = ("Sanitizer", "runtime error:")


@dataclass
class Verdict:
    outcome: str          # "completed", the exception's type name, or what went wrong
    failure: str = ""     # empty when the outcome is allowed
    detail: str = ""
    max_rss_kb: int = 0

    @property
    def failed(self):
        return bool(self.failure)


def under_sanitizers():
    preload = os.environ.get("LD_PRELOAD", "")
    return "libasan" in preload or "libtsan" in preload


def call_in_child(input_path, folder, key_info, resolution, time_limit):
    """Calls lumarin.hls_encoder(input_path, folder/master.m3u8, resolution, [],
    key_info) in a fresh interpreter and judges it. `folder` must be empty."""
    folder = Path(folder)
    report = folder.parent / (folder.name + ".report.json")
    report.unlink(missing_ok=True)
    args = [sys.executable, __file__, str(report), str(input_path),
            str(folder / "master.m3u8"), str(key_info), *resolution]
    try:
        done = subprocess.run(args, capture_output=True, timeout=time_limit, check=False)
    except subprocess.TimeoutExpired:
        return Verdict("hang", "hang", f"no result within {time_limit} s")
    output = (done.stdout + done.stderr).decode(errors="replace")
    if any(sign in output for sign in SANITIZER_SIGNS):
        return Verdict("sanitizer report", "sanitizer report", output[-4000:])
    if done.returncode < 0:
        name = signal.Signals(-done.returncode).name
        return Verdict(f"killed by {name}", "crash", output[-4000:])
    if done.returncode != 0 or not report.exists():
        return Verdict(f"exit status {done.returncode}", "crash", output[-4000:])
    result = json.loads(report.read_text())
    verdict = judge(result, folder, resolution)
    verdict.max_rss_kb = result["max_rss_kb"]
    if output and not verdict.failed:
        verdict.failure, verdict.detail = "printed", output[-4000:]
    return verdict


def judge(result, folder, resolution):
    raised, kind, message = result["raised"], result["kind"], result["message"]
    if raised is None:
        return Verdict("completed", _incomplete_ladder(folder, len(set(resolution))))
    if kind is None:
        return Verdict(raised, "undocumented exception", message)
    if kind == "refused" and any(folder.iterdir()):
        return Verdict(raised, "wrote files before refusing the input", message)
    if kind == "failed":
        return Verdict(raised, _incomplete_ladder(folder, None), message)
    return Verdict(raised, "", message)


def _incomplete_ladder(folder, expected):
    """Why the master at folder/master.m3u8 is wrong: it must list `expected`
    renditions (None: any number, or be absent) and each must be complete."""
    master = folder / "master.m3u8"
    if not master.exists():
        return "" if expected is None else "no master playlist"
    listed = [uri for _, uri in read_master_playlist(master)]
    if expected is not None and len(listed) != expected:
        return f"master lists {len(listed)} renditions, not {expected}"
    for uri in listed:
        playlist = folder / uri
        if not playlist.exists():
            return f"master lists the missing {uri}"
        media = read_media_playlist(playlist)
        if not media.ended:
            return f"{uri} has no #EXT-X-ENDLIST"
        missing = [s for _, s in media.segments if not (folder / s).exists()]
        if missing:
            return f"{uri} lists missing segments {missing}"
        # The muxer times segments by their pictures: no time, no picture.
        if sum(duration for duration, _ in media.segments) <= 0:
            return f"{uri} lasts no time"
    return ""


def _child(report, input_path, master, key_info, *resolution):
    if not under_sanitizers():
        resource.setrlimit(resource.RLIMIT_DATA, (DATA_LIMIT, DATA_LIMIT))
    import lumarin
    result = {"raised": None, "kind": None, "message": ""}
    try:
        lumarin.hls_encoder(input_path, master, list(resolution), [], key_info)
    except BaseException as error:  # judged by the parent, which may refuse the type
        kinds = [kind for type_, kind in KINDS if isinstance(error, type_)]
        result = {"raised": type(error).__name__, "kind": kinds[0] if kinds else None,
                  "message": str(error)}
    result["max_rss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    Path(report).write_text(json.dumps(result))


if __name__ == "__main__":
    _child(*sys.argv[1:])
