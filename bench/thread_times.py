"""Where one call's cores go: the default ladder of a clip in a child process, its
threads sampled every 20 ms from /proc, and for each group of threads of the same
name (a rendition's own thread and the x264 threads it started, "lumarin:1080p";
a decoder's frame threads, "av:h264:df0" ...) the CPU time they took and when the
last of them ended. The first thread of a rendition's group is its own loop: the
decode where it has no threads of its own, the scaling, the sound and x264's work
on the picture it is given.

    python3.14 bench/thread_times.py CLIP [--cores N] [--rungs 1080p,...] [--build DIR]

--cores N pins the call to the first N CPUs this process may use; --rungs makes those
rungs in place of the default ladder.
"""

import argparse
import os
import re
import subprocess
import sys
import time
from collections import defaultdict
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tools"))

from compare_builds import write_key_info  # noqa: E402
from ladder_commands import module_command  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
STAT = re.compile(rb"\((.*)\) (.*)", re.S)


def sample(pid):
    """{tid: (name, CPU s)} of the process's threads now."""
    threads = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name, rest = STAT.search((task / "stat").read_bytes()).groups()
        except (OSError, AttributeError):
            continue  # the thread ended
        fields = rest.split()
        threads[int(task.name)] = (name.decode(errors="replace"),
                                   (int(fields[11]) + int(fields[12])) / TICK)
    return threads


def group_of(name):
    """Frame threads numbered within one decoder ("av:h264:df3") share their group."""
    return re.sub(r"\d+$", "", name) if name.startswith("av:") else name


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("clip", type=Path)
    parser.add_argument("--cores", type=int, help="pin to the first N CPUs")
    parser.add_argument("--rungs", help="the rungs to make (the default ladder)")
    parser.add_argument("--each", action="store_true", help="also every thread on its own")
    parser.add_argument("--build", type=Path, default=CHECKOUT / "build" / "release")
    parser.add_argument("--work", type=Path, default=CHECKOUT / "build" / "thread-times")
    args = parser.parse_args()
    work = args.work.resolve()
    (work / "out").mkdir(parents=True, exist_ok=True)
    key_info = write_key_info(work)
    env = dict(os.environ, PYTHONPATH=str(args.build.resolve()))
    cpus = sorted(os.sched_getaffinity(0))[:args.cores] if args.cores else None
    started = time.perf_counter()
    command = module_command(args.clip.resolve(), work / "out", key_info)
    if args.rungs:
        command[2] = ("import sys, lumarin; lumarin.hls_encoder(sys.argv[1], sys.argv[2], "
                      f"{args.rungs.split(',')!r}, [], sys.argv[3])")
    process = subprocess.Popen(command,
                               env=env, preexec_fn=cpus and (lambda: os.sched_setaffinity(0, cpus)))
    seen = {}  # tid: (name, CPU s, first and last seen s)
    while process.poll() is None:
        now = time.perf_counter() - started
        for tid, (name, cpu) in sample(process.pid).items():
            seen[tid] = (name, cpu, seen.get(tid, (0, 0, now))[2], now)
        time.sleep(0.02)
    wall = time.perf_counter() - started
    if process.returncode:
        sys.exit(f"the call failed: exit status {process.returncode}")

    groups = defaultdict(lambda: {"threads": 0, "cpu": 0.0, "first": None, "end": 0.0})
    for tid in sorted(seen):
        name, cpu, start, last = seen[tid]
        g = groups[group_of(name)]
        g["threads"] += 1
        g["cpu"] += cpu
        g["end"] = max(g["end"], last)
        if g["first"] is None:
            g["first"] = (cpu, cpu / max(last - start, 1e-3))
    total = sum(g["cpu"] for g in groups.values())
    cores = len(cpus or os.sched_getaffinity(0))
    print(f"{args.clip.name}: {wall:.2f} s wall on {cores} cores, {total:.1f} CPU s seen, "
          f"CPU / (wall x cores) {total / (wall * cores):.2f}\n")
    print("| threads named | threads | CPU s | first thread's CPU s (busy) | last seen at s |")
    print("|---|---|---|---|---|")
    for name, g in sorted(groups.items(), key=lambda item: -item[1]["cpu"]):
        first, busy = g["first"]
        print(f"| {name} | {g['threads']} | {g['cpu']:.1f} | {first:.1f} ({busy:.0%}) | "
              f"{g['end']:.2f} |")

    if args.each:
        print("\n| thread | name | CPU s | busy | seen from s | to s |\n|---|---|---|---|---|---|")
        for tid in sorted(seen):
            name, cpu, start, last = seen[tid]
            print(f"| {tid} | {name} | {cpu:.2f} | {cpu / max(last - start, 1e-3):.0%} | "
                  f"{start:.2f} | {last:.2f} |")


if __name__ == "__main__":
    main()
