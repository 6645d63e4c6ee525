"""What a still screen costs: the module's default ladder of a sound-less screen
recording (two seconds of change, a still screen of M minutes, two seconds of change;
the recorder writes no picture while the screen is still) for each M, in child
processes, interleaved over the rounds. The rendition holds the wait as the input
does, a held picture and a silent track as long as it, so what the wait costs is the
CPU time and the bytes written over the clip without one, per minute of still screen.
With --sound the clip has a tone and the wait is in both streams, as two recordings M
minutes apart joined into one file: the silence then goes through the loudness
filter. With --jumps J the recording has J such waits, two seconds of change after
each: a file keeps no more time without packets than one kept gap beyond what its
packets cover, so the waits past that are closed and cost nothing.

    ./dev run env PYTHONPATH=build/release python3.14 bench/still_screen_bench.py \
        [--minutes 0,1,3] [--runs 5] [--sound] [--jumps 1] [--work DIR]
"""

import argparse
import shutil
import statistics
import sys
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tests" / "python"))

from conftest import run_ffmpeg, write_key_info  # noqa: E402
from ladder_bench import run_measured  # noqa: E402
from ladder_commands import module_command  # noqa: E402

RATE = 30
SIZE = "1280x720"
CHANGE_SECONDS = 2


def still_screen(work, minutes, sound, jumps):
    clip = work / f"still-{minutes:g}min{'-sound' if sound else ''}-{jumps}.mkv"
    if clip.exists():
        return clip
    tone = ("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000") if sound else ()
    sound_codec = ("-c:a", "aac") if sound else ()
    # Never less than none: the AAC priming packet lies before 0.
    waits = f"clip(floor(PTS*TB/{CHANGE_SECONDS})\\,0\\,{jumps})"
    run_ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate={RATE}", *tone,
               "-t", str((jumps + 1) * CHANGE_SECONDS), "-c:v", "libx264", "-preset", "veryfast",
               "-pix_fmt", "yuv420p", *sound_codec,
               "-bsf", f"setts=ts=PTS+{waits}*{minutes * 60}/TB", str(clip))
    return clip


def written_bytes(folder):
    return sum(path.stat().st_size for path in folder.rglob("*.ts"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", default="0,1,3")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sound", action="store_true")
    parser.add_argument("--jumps", type=int, default=1)
    parser.add_argument("--work", type=Path, default=CHECKOUT / "build" / "bench-work")
    args = parser.parse_args()
    minutes = [float(m) for m in args.minutes.split(",")]
    args.work.mkdir(parents=True, exist_ok=True)
    key_info = write_key_info(args.work)
    clips = {m: still_screen(args.work, m, args.sound, args.jumps) for m in minutes}
    cpu = {m: [] for m in minutes}
    wall = {m: [] for m in minutes}
    written = {}
    folder = args.work / "still-ladder"
    for _ in range(args.runs):
        for m, clip in clips.items():
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            measure = run_measured([module_command(clip, folder, key_info[0])], None)
            cpu[m].append(measure.cpu)
            wall[m].append(measure.wall)
            written[m] = written_bytes(folder)
    base = statistics.median(cpu[minutes[0]])
    waits = "still screen" if args.jumps == 1 else f"{args.jumps} waits of"
    print(f"| {waits} | wall s | CPU s | CPU s over {minutes[0]:g} min, per minute "
          f"| MB written | MB over {minutes[0]:g} min, per minute |")
    print("|---|---|---|---|---|---|")
    for m in minutes:
        over = statistics.median(cpu[m]) - base
        more = (written[m] - written[minutes[0]]) / 1e6
        per_minute = f"{over / (m - minutes[0]):.2f}" if m != minutes[0] else "-"
        bytes_per_minute = f"{more / (m - minutes[0]):.2f}" if m != minutes[0] else "-"
        print(f"| {m:g} min | {statistics.median(wall[m]):.2f} "
              f"({min(wall[m]):.2f}–{max(wall[m]):.2f}) | {statistics.median(cpu[m]):.2f} "
              f"({min(cpu[m]):.2f}–{max(cpu[m]):.2f}) | {per_minute} | {written[m] / 1e6:.2f} "
              f"| {bytes_per_minute} |")


if __name__ == "__main__":
    main()
