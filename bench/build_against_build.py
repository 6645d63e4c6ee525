"""Times the module's default ladder as built from two checkouts, to see what a change
costs: the bench clip (ladder_bench.py's, 1920x1080 16:9 progressive, square pixels,
limited range, unrotated; with --phone its 4K60 HEVC phone clip) through each build
in turn (X Y X Y ...), pinned to two cores and, on request, with all cores. Prints
medians (min-max) of wall and CPU time and the ratios Y/X.

    python3.14 bench/build_against_build.py BUILD_X BUILD_Y [--runs N] [--seconds S]
                                            [--phone] [--pin CPUS] [--all-cores] [--work DIR]

BUILD_X and BUILD_Y are folders holding a built lumarin module (for instance
build/release of two worktrees, or an old commit built with tools/build.sh).
"""

import argparse
import os
import shutil
import statistics
import sys
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tests" / "python"))
sys.path.insert(0, str(CHECKOUT / "bench"))

from conftest import write_key_info  # noqa: E402
from ladder_bench import cached_clip, cached_phone_clip, run_measured  # noqa: E402
from ladder_commands import module_command  # noqa: E402


def environment(build):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(Path(build).resolve())
    return env


def make_ladder(build, folder, clip, key_info, pin):
    """The default ladder through the module of `build`, in a child process."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    command = module_command(clip, folder, key_info)
    if pin:
        command = ["taskset", "-c", pin, *command]
    return run_measured([command], environment(build))


def summary(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_x")
    parser.add_argument("build_y")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--phone", action="store_true", help="the phone clip instead")
    parser.add_argument("--pin", default="0,1", help="CPUs to pin to; empty: no pinned runs")
    parser.add_argument("--all-cores", action="store_true")
    parser.add_argument("--work", type=Path, default=CHECKOUT / "build" / "bench-work")
    args = parser.parse_args()

    args.work.mkdir(parents=True, exist_ok=True)
    clip = (cached_phone_clip(args.work) if args.phone
            else cached_clip(args.work, args.size, args.seconds))
    key_info = write_key_info(args.work)
    builds = {"X": args.build_x, "Y": args.build_y}
    pins = ([args.pin] if args.pin else []) + ([None] if args.all_cores else [])
    for pin in pins:
        measured = {name: [] for name in builds}
        for _ in range(args.runs):
            for name, build in builds.items():
                measured[name].append(make_ladder(build, args.work / f"build-{name}", clip,
                                                  key_info[0], pin))
        print(f"\n{'pinned to ' + pin if pin else 'all cores'}, {args.runs} runs each")
        print("| build | wall s | CPU s |\n|---|---|---|")
        for name, build in builds.items():
            print(f"| {name}: {build} | {summary([m.wall for m in measured[name]])} "
                  f"| {summary([m.cpu for m in measured[name]])} |")
        for what in ("wall", "cpu"):
            x = statistics.median(getattr(m, what) for m in measured["X"])
            y = statistics.median(getattr(m, what) for m in measured["Y"])
            print(f"Y/X {what}: {y / x:.3f}")


if __name__ == "__main__":
    main()
