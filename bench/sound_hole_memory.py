"""What a hole in the sound costs in memory: the default ladder of an MPEG-TS whose
sound stops for a while as the pictures go on, through two builds in turn (X Y X Y
...), with the peak resident memory and the wall and CPU time of each call. While the
sound stops, its silence waits as far behind the pictures as a file may store its
sound late, and the muxer holds as much of each rendition's pictures meanwhile.

    python3.14 bench/sound_hole_memory.py BUILD_X BUILD_Y [--hole S] [--size WxH]
                                          [--runs N] [--work DIR]

The clip (made once with the ffmpeg tool into the work folder): testsrc2 at the given
size and 30 fps with a 1 kHz tone at 48 kHz, sound for 2 s, then none for `--hole`
seconds, then 3 s more, H.264 and AAC as the tool writes MPEG-TS.
"""

import argparse
import statistics
import sys
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tests" / "python"))
sys.path.insert(0, str(CHECKOUT / "bench"))

from build_against_build import make_ladder, summary  # noqa: E402
from conftest import run_ffmpeg, write_key_info  # noqa: E402

SOUND_BEFORE = 2
SOUND_AFTER = 3


def hole_clip(work, size, hole):
    clip = work / f"hole-{size}-{hole:g}s.ts"
    if not clip.exists():
        print(f"making {clip.name}", file=sys.stderr)
        until = SOUND_BEFORE + hole
        run_ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30",
                   "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                   "-t", str(until + SOUND_AFTER),
                   "-af", f"aselect='not(between(t\\,{SOUND_BEFORE}\\,{until}))'",
                   "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                   "-c:a", "aac", str(clip))
    return clip


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_x")
    parser.add_argument("build_y")
    parser.add_argument("--hole", type=float, default=70)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--work", type=Path, default=CHECKOUT / "build" / "bench-work")
    args = parser.parse_args()
    work = args.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    clip = hole_clip(work, args.size, args.hole)
    key_info = write_key_info(work)[0]
    builds = {"X": args.build_x, "Y": args.build_y}
    measures = {side: [] for side in builds}
    for _ in range(args.runs):
        for side, build in builds.items():
            measures[side].append(make_ladder(build, work / f"hole-ladder-{side}", clip,
                                              key_info, ""))
    print(f"{clip.name}, default ladder, {args.runs} run(s) each: median (min-max)")
    print("| build | wall s | CPU s | peak MB |\n|---|---|---|---|")
    for side, build in builds.items():
        runs = measures[side]
        print(f"| {side}: {build} | {summary([m.wall for m in runs])} | "
              f"{summary([m.cpu for m in runs])} | {summary([m.peak for m in runs])} |")
    peak = {side: statistics.median(m.peak for m in runs) for side, runs in measures.items()}
    print(f"peak Y - X: {peak['Y'] - peak['X']:.1f} MB")


if __name__ == "__main__":
    main()
