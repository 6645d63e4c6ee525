"""What the pace costs: the module's default ladder of inputs whose pictures come
slower than the clock's 30 a second, through two builds in turn (X Y X Y ...), as CPU
and wall time. The inputs: a minute of a moving test picture with a tone at each of
the rates given (1280x720, made the way cameras code), and a screen recording with
a still screen of three minutes between two seconds of change, without sound and
with the wait in both streams (still_screen_bench.py's).

    ./dev run python3.14 bench/pace_cost.py BUILD_X BUILD_Y [--rates 24,25,12,5,1]
                                            [--runs 3] [--pin CPUS] [--work DIR]

BUILD_X and BUILD_Y are folders holding a built lumarin module, both inside this
checkout. Prints medians (min-max) and the ratio Y/X of the CPU time.
"""

import argparse
import statistics
import sys
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tests" / "python"))
sys.path.insert(0, str(CHECKOUT / "bench"))

from build_against_build import make_ladder, summary  # noqa: E402
from conftest import make_clip, write_key_info  # noqa: E402
from still_screen_bench import still_screen  # noqa: E402

SECONDS = 60
SIZE = "1280x720"
STILL_MINUTES = 3


def rate_clip(work, rate):
    clip = work / f"pace-{SIZE}-{rate}fps-{SECONDS}s.mp4"
    if not clip.exists():
        make_clip(clip, size=SIZE, rate=rate, seconds=SECONDS, sample_rate=48000,
                  extra=("-preset", "medium", "-crf", "18", "-profile:v", "high"))
    return clip


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_x")
    parser.add_argument("build_y")
    parser.add_argument("--rates", default="24,25,12,5,1")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pin", default=None, help="CPUs to pin to (taskset -c); all by default")
    parser.add_argument("--work", type=Path, default=CHECKOUT / "build" / "bench-work")
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    key_info = write_key_info(args.work)
    clips = {f"{rate} fps, {SECONDS} s": rate_clip(args.work, rate)
             for rate in args.rates.split(",")}
    clips[f"{STILL_MINUTES} min still screen"] = still_screen(args.work, STILL_MINUTES, False, 1)
    clips[f"{STILL_MINUTES} min still screen, with sound"] = still_screen(
        args.work, STILL_MINUTES, True, 1)
    builds = {"X": args.build_x, "Y": args.build_y}
    measured = {(name, clip): [] for name in builds for clip in clips}
    for _ in range(args.runs):
        for label, clip in clips.items():
            for name, build in builds.items():
                measured[name, label].append(make_ladder(build, args.work / f"pace-{name}", clip,
                                                         key_info[0], args.pin))
    where = f"pinned to {args.pin}" if args.pin else "all cores"
    print(f"\n{where}, {args.runs} runs each; X = {args.build_x}, Y = {args.build_y}")
    print("| input | X wall s | X CPU s | Y wall s | Y CPU s | Y/X CPU |")
    print("|---|---|---|---|---|---|")
    for label in clips:
        x, y = measured["X", label], measured["Y", label]
        ratio = statistics.median(m.cpu for m in y) / statistics.median(m.cpu for m in x)
        print(f"| {label} | {summary([m.wall for m in x])} | {summary([m.cpu for m in x])} "
              f"| {summary([m.wall for m in y])} | {summary([m.cpu for m in y])} | {ratio:.2f} |")


if __name__ == "__main__":
    main()
