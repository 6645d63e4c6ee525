"""What the module's default ladder costs under the limits a service puts on it:
unlimited, pinned to N cores (`taskset`), and in a cgroup with a CPU quota of N CPUs
with all cores in view (as `docker run --cpus N` or a Kubernetes CPU limit gives).

For each clip, limit and build it prints the most threads the call had at once,
its peak memory (largest resident set), wall and CPU time (user + system), and one
sha256 over the segments, made under a fixed key and IV so that a quota of N and a
pin to N cores can be seen to make the same bytes. With --tool it adds the one
ffmpeg command that makes the same ladder from one decode (the benchmark's B), for
the memory beside it.

    python3.14 bench/core_limits.py [--builds DIR,...] [--clips 1080p,phone]
        [--limits none,taskset2,taskset4,quota2,quota4] [--runs N] [--tool] [FILE ...]

The core counts of taskset and of "none" are those this process may use: run it
under `taskset -c ...` to keep its calls on some cores. A quota needs root and a
writable cgroup with the cpu controller.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tests" / "python"))
sys.path.insert(0, str(CHECKOUT / "tools"))

from compare_builds import write_key_info  # noqa: E402
from cpu_cgroup import cpu_quota, thread_names  # noqa: E402
from ladder_bench import cached_clip, cached_phone_clip, described  # noqa: E402
from ladder_commands import module_command, single_command  # noqa: E402


def measured(command, env, preexec_fn):
    """Runs `command` to its end: wall s, CPU s, peak MB and the most threads it had
    at once (sampled every 10 ms)."""
    started = time.perf_counter()
    process = subprocess.Popen(command, env=env, preexec_fn=preexec_fn,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    threads = 0
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        threads = max(threads, len(thread_names(process.pid)))
        time.sleep(0.01)
    wall = time.perf_counter() - started
    errors = process.stderr.read().decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(map(str, command))} failed: {errors.strip()}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, threads


def segments_digest(folder):
    digest = hashlib.sha256()
    for segment in sorted(folder.glob("*.ts")):
        digest.update(segment.read_bytes())
    return digest.hexdigest()


def run_limited(command, env, limit):
    """`command` under `limit` ("none", "tasksetN" or "quotaN")."""
    allowed = sorted(os.sched_getaffinity(0))
    if limit == "none":
        return measured(command, env, None)
    if limit.startswith("taskset"):
        cpus = allowed[:int(limit.removeprefix("taskset"))]
        return measured(command, env, lambda: os.sched_setaffinity(0, cpus))
    with cpu_quota("lumarin-bench", int(limit.removeprefix("quota"))) as into_quota:
        if into_quota is None:
            raise RuntimeError("no writable cgroup with the cpu controller for a quota")
        return measured(command, env, into_quota)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="*", type=Path, help="further input files")
    parser.add_argument("--builds", default=str(CHECKOUT / "build" / "release"),
                        help="comma-separated folders holding a built module")
    parser.add_argument("--clips", default="1080p,phone",
                        help="the benchmark's clips, of 1080p and phone ('' for none)")
    parser.add_argument("--limits", default="none,taskset2,taskset4,quota2,quota4")
    parser.add_argument("--runs", type=int, default=1, help="rounds, interleaved (1)")
    parser.add_argument("--tool", action="store_true",
                        help="also the one ffmpeg command's ladder, for its memory")
    parser.add_argument("--work", type=Path, default=CHECKOUT / "build" / "bench-work")
    args = parser.parse_args()

    work = args.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    makers = {"1080p": lambda: cached_clip(work, "1920x1080", 20),
              "phone": lambda: cached_phone_clip(work)}
    clips = {name: makers[name]() for name in filter(None, args.clips.split(","))}
    clips |= {path.stem: path.resolve() for path in args.inputs}
    key_folder = work / "fixed-key"
    key_folder.mkdir(exist_ok=True)
    key_info = write_key_info(key_folder)
    ways = {f"A {build}": (Path(build).resolve(), None) for build in args.builds.split(",")}
    if args.tool:
        ways["B ffmpeg"] = (None, "B")

    results = {}
    for round_number in range(args.runs):
        for name, clip in clips.items():
            for way, (build, tool) in ways.items():
                for limit in args.limits.split(","):
                    folder = work / "limits" / name
                    shutil.rmtree(folder, ignore_errors=True)
                    folder.mkdir(parents=True)
                    env = dict(os.environ)
                    if tool:
                        command = single_command(described(clip), folder, key_info)
                    else:
                        env["PYTHONPATH"] = str(build)
                        command = module_command(clip, folder, key_info)
                    wall, cpu, peak, threads = run_limited(command, env, limit)
                    digest = segments_digest(folder)
                    results.setdefault((name, way, limit), []).append(
                        (threads, peak, wall, cpu, digest))
                    print(f"round {round_number + 1}, {name}, {way}, {limit}: {threads} threads, "
                          f"{peak:.0f} MB, {wall:.2f} s, {cpu:.1f} CPU s, {digest[:12]}",
                          file=sys.stderr)

    print(f"{len(os.sched_getaffinity(0))} CPUs to use; medians of {args.runs} (min–max)\n")
    print("| clip | way | limit | peak threads | peak MB | wall s | CPU s | segments sha256 |")
    print("|---|---|---|---|---|---|---|---|")
    for (name, way, limit), runs in results.items():
        cells = []
        for i, digits in ((0, 0), (1, 0), (2, 2), (3, 1)):
            values = [run[i] for run in runs]
            cell = f"{statistics.median(values):.{digits}f}"
            if len(values) > 1:
                cell += f" ({min(values):.{digits}f}–{max(values):.{digits}f})"
            cells.append(cell)
        digests = sorted({run[4][:16] for run in runs})
        print(f"| {name} | {way} | {limit} | {' | '.join(cells)} | {', '.join(digests)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
