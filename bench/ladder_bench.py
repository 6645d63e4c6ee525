"""Times the module's default ladder against the ffmpeg tool doing the same work.

    A  lumarin.hls_encoder with the default ladder, in a child process
    B  the one ffmpeg command a user would write for the same ladder
    C  four ffmpeg processes at once, one per rung

On a generated 1920x1080 30 fps clip with stereo sound (made once and kept in the
work folder), it first makes the ladder all three ways and checks that they are the
same ladder, then runs them interleaved (A B C A B C ...), with all cores and pinned
to two, and prints wall time, CPU time (user + system) and peak memory (largest
resident set; for C the sum over its four processes): medians, min-max, and the
ratios A/B and A/C.

    ./dev bench [--runs N] [--seconds S] [--only all|pinned] ...
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tests" / "python"))

import lumarin  # noqa: E402  (its folder goes on A's PYTHONPATH)
from conftest import FFMPEG, make_clip, write_key_info  # noqa: E402
from ladder_check import (differences, ladder_problems, packet_size_agreement,  # noqa: E402
                          read_ladder)
from ladder_commands import (module_command, rung_commands, single_command,  # noqa: E402
                             write_rung_master)

WAYS = {
    "A": "lumarin.hls_encoder",
    "B": "one ffmpeg command",
    "C": "four ffmpeg processes",
}


@dataclass
class Measure:
    wall: float      # s
    cpu: float       # s, user + system, summed over the processes
    peak: float      # MB, summed over the processes


def commands_of(way, clip, folder, key_info):
    if way == "A":
        return [module_command(clip, folder, key_info)]
    if way == "B":
        return [single_command(clip, folder, key_info)]
    return rung_commands(clip, folder, key_info)


def run_measured(commands, env):
    """Starts all `commands` at once and waits for the last; their own resource use,
    as the kernel counted it, is summed."""
    logs = [tempfile.TemporaryFile() for _ in commands]
    started = time.perf_counter()
    processes = [subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log)
                 for command, log in zip(commands, logs)]
    cpu = peak = 0.0
    failures = []
    for process, log, command in zip(processes, logs, commands):
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        cpu += usage.ru_utime + usage.ru_stime
        peak += usage.ru_maxrss / 1024
        if process.returncode != 0:
            log.seek(0)
            failures.append(f"{' '.join(command)}\nexited {process.returncode}: "
                            f"{log.read().decode(errors='replace').strip()}")
    wall = time.perf_counter() - started
    if failures:
        raise RuntimeError("\n".join(failures))
    return Measure(wall, cpu, peak)


def make_ladder(way, clip, work, key_info, pin, env):
    folder = work / way
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    commands = commands_of(way, clip, folder, key_info[0])
    if pin:
        commands = [["taskset", "-c", pin, *command] for command in commands]
    measure = run_measured(commands, env)
    if way == "C":
        write_rung_master(folder)
    return measure


def cached_clip(work, size, seconds):
    """A test picture with a tone, coded the way cameras and phones code: High
    profile with B-frames, at a quality that makes its decoding real work."""
    clip = work / f"clip-{size}-30fps-{seconds:g}s.mp4"
    if not clip.exists():
        print(f"making {clip.name}", file=sys.stderr)
        partial = clip.with_suffix(".partial.mp4")
        # The later -preset wins over make_clip's own.
        make_clip(partial, size=size, rate=30, seconds=seconds, sample_rate=48000,
                  extra=("-preset", "medium", "-crf", "18", "-profile:v", "high", "-g", "60"))
        partial.rename(clip)
    return clip


def check_ladders(work, key_info):
    """Reads the three ladders back; returns the lines to print and the problems."""
    uri = Path(key_info[0]).read_text().splitlines()[0]
    facts = {way: read_ladder(work / way, key_info) for way in WAYS}
    lines, problems = [], []
    lines.append("| ladder | rung | pictures | segments (s) | key frames | video Mb/s "
                 "| audio | loudness LUFS |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for way, renditions in facts.items():
        problems += [f"{way} {p}" for p in ladder_problems(renditions, uri)]
        if way != "A":
            problems += [f"{way} {p}" for p in differences(renditions, facts["A"])]
        for f in renditions:
            segments = " ".join(f"{d:g}" for d in f.segments)
            lines.append(f"| {way} | {f.size} | {f.frames} | {segments} | "
                         f"{len(f.key_pictures)} | "
                         f"{f.video_bitrate / 1e6:.2f} | {f.audio} | {f.loudness:.1f} |")
    lines.append("")
    lines.append("| rung | A segment bytes | B | C | A/B | A/C |")
    lines.append("|---|---|---|---|---|---|")
    for a, b, c in zip(facts["A"], facts["B"], facts["C"]):
        lines.append(f"| {a.rung} | {a.segment_bytes:,} | {b.segment_bytes:,} | "
                     f"{c.segment_bytes:,} | {a.segment_bytes / b.segment_bytes:.4f} | "
                     f"{a.segment_bytes / c.segment_bytes:.4f} |")
    lines.append("")
    for way in ("B", "C"):
        same, total, largest = packet_size_agreement(facts[way], facts["A"])
        lines.append(f"{way}: {same} of {total} video packets have exactly the size of A's; "
                     f"the others differ by at most {largest} bytes")
    return lines, problems


def spread(values, digits):
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}–{max(values):.{digits}f})")


def report(label, measures):
    medians = {way: Measure(*(statistics.median(getattr(m, k) for m in runs)
                              for k in ("wall", "cpu", "peak")))
               for way, runs in measures.items()}
    lines = [f"### {label}", "",
             "| | wall s | CPU s | peak memory MB |", "|---|---|---|---|"]
    for way, runs in measures.items():
        lines.append(f"| {way}: {WAYS[way]} | {spread([m.wall for m in runs], 2)} | "
                     f"{spread([m.cpu for m in runs], 1)} | "
                     f"{spread([m.peak for m in runs], 0)} |")
    a = medians["A"]
    for way in ("B", "C"):
        other = medians[way]
        lines.append(f"| A/{way} | {a.wall / other.wall:.2f} | {a.cpu / other.cpu:.2f} | "
                     f"{a.peak / other.peak:.2f} |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each way (5)")
    parser.add_argument("--seconds", type=float, default=20, help="clip length (20)")
    parser.add_argument("--size", default="1920x1080", help="clip picture size (1920x1080)")
    parser.add_argument("--only", choices=("all", "pinned"),
                        help="time with all cores or pinned only (default: both)")
    parser.add_argument("--pin", default="0,1", help="CPUs for the pinned runs (0,1)")
    parser.add_argument("--work", default=str(CHECKOUT / "build" / "bench-work"),
                        help="where the clip is kept and the ladders are made")
    args = parser.parse_args()

    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    clip = cached_clip(work, args.size, args.seconds)
    (work / "key").mkdir(exist_ok=True)
    key_info = write_key_info(work / "key")
    env = dict(os.environ)
    module_dir = str(Path(lumarin.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))

    settings = []
    if args.only != "pinned":
        settings.append((f"all {len(os.sched_getaffinity(0))} cores", None))
    if args.only != "all":
        pinned = len(os.sched_getaffinity(0) & set(map(int, args.pin.split(","))))
        settings.append((f"pinned to {pinned} cores (taskset -c {args.pin})", args.pin))

    version = subprocess.run([FFMPEG, "-version"], capture_output=True, text=True).stdout
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start")
    print(f"ffmpeg: {version.splitlines()[0]}")
    print(f"clip: {clip.name} ({clip.stat().st_size / 1e6:.1f} MB)\n")

    for way in WAYS:
        make_ladder(way, clip, work, key_info, None, env)
    lines, problems = check_ladders(work, key_info)
    print("\n".join(lines) + "\n")
    if problems:
        print("the three ladders differ:\n  " + "\n  ".join(problems), file=sys.stderr)
        return 1

    measures = {label: {way: [] for way in WAYS} for label, _ in settings}
    for round_number in range(1, args.runs + 1):
        for label, pin in settings:
            for way in WAYS:
                m = make_ladder(way, clip, work, key_info, pin, env)
                measures[label][way].append(m)
                print(f"run {round_number}/{args.runs}, {label}, {way}: {m.wall:.2f} s wall, "
                      f"{m.cpu:.1f} s CPU, {m.peak:.0f} MB", file=sys.stderr)
    for label, _ in settings:
        print("\n".join(report(label, measures[label])) + "\n")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
