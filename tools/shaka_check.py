"""Plays ladders in Shaka Player in headless Chromium, level by level, and says for each
whether it buffered from its start and played to its end: a third player beside the
suite's hls.js and playbin3, tried by hand rather than on every run.

    ./dev run python3.14 tools/shaka_check.py FOLDER...
    ./dev run env PYTHONPATH=build/release python3.14 tools/shaka_check.py --tables DIR

FOLDER holds a ladder (master.m3u8, its renditions, the key where its URI points).
With --tables, the ladders of the suite's table of rates and recordings (a clip at
each picture rate, the clips made like real files, the stills and long first
pictures) are made under DIR with the module on the path first, and those are
played.

Shaka Player comes from npm into build/shaka; the dev root has no npm, so the first
run on the host installs it (python3 tools/shaka_check.py --install). playwright-core
and Chromium are the player test's (./dev test installs the former into build/js).
Exits 0 when every level of every ladder buffered from its start and ended."""

import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(CHECKOUT / "tools"))
from ladder_server import serving  # noqa: E402

SHAKA_VERSION = "5.3.8"
SHAKA_DIR = CHECKOUT / "build" / "shaka"
SHAKA = SHAKA_DIR / "node_modules" / "shaka-player" / "dist" / "shaka-player.compiled.js"
JS_PACKAGES = CHECKOUT / "build" / "js" / "node_modules"
DRIVER = CHECKOUT / "tools" / "shaka_check.js"
CHROMIUM = "/usr/lib/chromium/chromium"
PAGE = '<!doctype html>\n<meta charset="utf-8">\n<script src="/shaka-player.js"></script>\n<body></body>\n'
# How late the first buffered picture may start; hls.js's check allows the same.
START_SLACK = 0.3
TIMEOUT_SECONDS, RATE = 60, 4


def install():
    npm = shutil.which("npm")
    if not npm:
        sys.exit("no npm here: run `python3 tools/shaka_check.py --install` on the host first")
    SHAKA_DIR.mkdir(parents=True, exist_ok=True)
    subprocess.run([npm, "install", "--no-audit", "--no-fund", "--ignore-scripts",
                    "--loglevel=error", f"shaka-player@{SHAKA_VERSION}"], cwd=SHAKA_DIR, check=True)


def play(folder):
    """The driver's report on the ladder in `folder`."""
    page = SHAKA_DIR / "shaka.html"
    page.write_text(PAGE)
    env = {**{k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
           "NODE_PATH": str(JS_PACKAGES)}
    with serving(folder, {"/shaka.html": page, "/shaka-player.js": SHAKA}) as base:
        done = subprocess.run(["node", str(DRIVER), base + "/", CHROMIUM, str(TIMEOUT_SECONDS),
                               str(RATE)], capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0:
        return {"failed": done.stderr.strip()}
    return json.loads(done.stdout)


def level_faults(level):
    faults = [f"error {e['code']}: {e['message']}" for e in level["errors"]]
    if level["bufferedFrom"] is None:
        faults.append("buffered nothing")
    elif level["bufferedFrom"] > START_SLACK:
        faults.append(f"buffered from {level['bufferedFrom']:.2f} s")
    if not level["ended"]:
        faults.append(f"stopped at {level['reached']:.2f} s of {level['duration']:.2f} s"
                      + (" (timed out)" if level["timedOut"] else ""))
    return faults


def make_tables(work):
    """The ladders of the suite's rates and recordings, made under `work`; their
    folders by name."""
    sys.path.insert(0, str(CHECKOUT / "tests" / "python"))
    from conftest import write_key_info
    from hls_checks import Ladder
    from test_every_rate_and_recording import CASES, DEFAULT_RUNGS

    folders = {}
    for name, case in CASES.items():
        root = work / name
        shutil.rmtree(root, ignore_errors=True)
        (root / "out").mkdir(parents=True)
        rungs = {} if case.rungs == DEFAULT_RUNGS else {"resolution": list(case.rungs)}
        Ladder.at(root, write_key_info(root / "out")).encode(case.make(root / "clip.mp4"), **rungs)
        folders[name] = root / "out"
    return folders


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folders", nargs="*", type=Path)
    parser.add_argument("--tables", type=Path, metavar="DIR")
    parser.add_argument("--install", action="store_true")
    args = parser.parse_args()
    if args.install or not SHAKA.is_file():
        install()
        if args.install:
            return 0
    folders = {str(folder): folder for folder in args.folders}
    if args.tables:
        folders |= make_tables(args.tables.resolve())
    played, version = True, SHAKA_VERSION
    for name, folder in folders.items():
        report = play(folder)
        if "failed" in report:
            print(f"{name:34} the driver failed: {report['failed']}")
            played = False
            continue
        version = report["shakaVersion"]
        for level in report["levels"]:
            faults = level_faults(level)
            played &= not faults
            start = "-" if level["bufferedFrom"] is None else f"{level['bufferedFrom']:.2f}"
            print(f"{name:34} {level['height']:5}p  buffered from {start:>5} s  "
                  f"{'ended' if level['ended'] else 'did not end'} at {level['reached']:6.2f} s "
                  f"of {level['duration']:6.2f} s  "
                  f"{'; '.join(faults) or 'ok'}")
    print(f"Shaka Player {version}: "
          + ("every level buffered from its start and ended" if played else "NOT every level played"))
    return 0 if played else 1


if __name__ == "__main__":
    sys.exit(main())
