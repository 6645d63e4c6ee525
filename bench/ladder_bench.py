"""Times the module's default ladder against the ffmpeg tool doing the same work.

    A  lumarin.hls_encoder with the default ladder, in a child process
    B  the one ffmpeg command a user would write for the same ladder
    C  four ffmpeg processes at once, one per rung

On two clips made once with the ffmpeg tool and kept in the work folder (a camera's
1920x1080 30 fps H.264, and a phone's 3840x2160 60 fps HEVC stored on its side with
a 90 degree display matrix), it first makes the ladder all three ways and checks
that they are the same ladder, then runs them interleaved (A B C A B C ...) on each
clip with 2, 4 and 8 cores and all of them, and prints one table of wall time, CPU
time (user + system) and peak memory (largest resident set; for C the sum over its
four processes): medians, min-max, the ratios A/B and A/C, and how busy A kept its
cores (CPU time over wall time times cores).

    ./dev bench [--runs N] [--clips 1080p,phone] [--cores 2,4,8,all] ...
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
from fractions import Fraction
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tests" / "python"))

import lumarin  # noqa: E402  (its folder goes on A's PYTHONPATH)
from conftest import FFMPEG, make_clip, run_ffmpeg, write_key_info  # noqa: E402
from hls_checks import probe  # noqa: E402
from ladder_check import (differences, ladder_problems, packet_size_agreement,  # noqa: E402
                          read_ladder)
from ladder_commands import (TURNS, Clip, kept_pictures, module_command,  # noqa: E402
                             rung_commands, single_command, write_rung_master)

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
        return [module_command(clip.path, folder, key_info)]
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


def make_ladder(way, clip, folder, key_info, cpus, env):
    """The ladder made one way into `folder`, on the CPUs `cpus` (all when None)."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    commands = commands_of(way, clip, folder, key_info[0])
    if cpus:
        commands = [["taskset", "-c", cpus, *command] for command in commands]
    measure = run_measured(commands, env)
    if way == "C":
        write_rung_master(folder, clip.rungs)
    return measure


def cached_clip(work, size, seconds):
    """A test picture with a tone, coded the way cameras code: High profile with
    B-frames, at a quality that makes its decoding real work."""
    clip = work / f"clip-{size}-30fps-{seconds:g}s.mp4"
    if not clip.exists():
        print(f"making {clip.name}", file=sys.stderr)
        partial = clip.with_suffix(".partial.mp4")
        # The later -preset wins over make_clip's own.
        make_clip(partial, size=size, rate=30, seconds=seconds, sample_rate=48000,
                  extra=("-preset", "medium", "-crf", "18", "-profile:v", "high", "-g", "60"))
        partial.rename(clip)
    return clip


PHONE_SECONDS = 10


def cached_phone_clip(work):
    """What phones record: 4K at 60 pictures a second in HEVC at 40 Mb/s, tagged
    hvc1, stored on its side with a display matrix that shows it upright as
    portrait, and AAC at 48 kHz in stereo."""
    clip = work / f"phone-3840x2160-60fps-hevc-{PHONE_SECONDS}s.mp4"
    if not clip.exists():
        print(f"making {clip.name}", file=sys.stderr)
        partial = clip.with_suffix(".partial.mp4")
        # Without the tool turning the pictures, the matrix goes into the file. Where
        # x265 cannot read the machine's CPU masks it would run on two threads; a
        # pool of all the cores makes the clip in minutes.
        run_ffmpeg("-noautorotate", "-display_rotation", "90",
                   "-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=60",
                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                   "-t", str(PHONE_SECONDS), "-c:v", "libx265", "-b:v", "40M",
                   "-x265-params", f"numa-pools={os.cpu_count()}:log-level=error",
                   "-tag:v", "hvc1", "-pix_fmt", "yuv420p",
                   "-c:a", "aac", "-ac", "2", "-channel_layout", "stereo", str(partial))
        partial.rename(clip)
    return clip


def described(path):
    """The clip with the orientation the commands need, read from the file."""
    stream = probe(path, "-select_streams", "v:0", "-show_entries",
                   "stream=width,height,r_frame_rate,time_base:stream_side_data=rotation"
                   )["streams"][0]
    rotation = next((int(d["rotation"]) for d in stream.get("side_data_list", [])
                     if "rotation" in d), 0)
    turn = TURNS[rotation % 360]
    width, height = stream["width"], stream["height"]
    if turn.startswith("transpose"):
        width, height = height, width
    keep = ""
    if Fraction(stream["r_frame_rate"]) > 30:
        keep = kept_pictures(Fraction(stream["time_base"]).denominator)
    return Clip(Path(path), portrait=width < height, turn=turn, keep=keep)


def check_ladders(folders, clip, key_info):
    """Reads the three ladders back; returns the lines to print and the problems."""
    uri = Path(key_info[0]).read_text().splitlines()[0]
    facts = {way: read_ladder(folders[way], key_info) for way in WAYS}
    lines, problems = [], []
    lines.append("| ladder | rung | pictures | segments (s) | key frames | video Mb/s "
                 "| audio | loudness LUFS |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for way, renditions in facts.items():
        problems += [f"{way} {p}" for p in ladder_problems(renditions, uri, clip.rungs)]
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


def medians(runs):
    return Measure(*(statistics.median(getattr(m, k) for m in runs)
                     for k in ("wall", "cpu", "peak")))


def report(measures):
    """One table: a row for each clip and core count."""
    lines = ["| clip | cores | A wall s | B wall s | C wall s | A/B | A/C | A CPU s | B CPU s "
             "| C CPU s | A CPU / (wall x cores) | A MB | B MB | C MB | A/B MB | A/C MB |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for (clip, cores), runs in measures.items():
        m = {way: medians(runs[way]) for way in WAYS}
        a = m["A"]
        walls = " | ".join(spread([r.wall for r in runs[way]], 2) for way in WAYS)
        cpus = " | ".join(spread([r.cpu for r in runs[way]], 1) for way in WAYS)
        peaks = " | ".join(f"{m[way].peak:.0f}" for way in WAYS)
        # How busy A kept the cores it had: "all 15" counts 15.
        busy = statistics.median(r.cpu / (r.wall * int(cores.split()[-1])) for r in runs["A"])
        lines.append(f"| {clip} | {cores} | {walls} | {a.wall / m['B'].wall:.2f} | "
                     f"{a.wall / m['C'].wall:.2f} | {cpus} | {busy:.2f} | {peaks} | "
                     f"{a.peak / m['B'].peak:.2f} | {a.peak / m['C'].peak:.2f} |")
    return lines


def core_settings(spec):
    """(label, CPU list for taskset or None) for each of the comma-separated core
    counts; a count is the first that many CPUs the process may use, "all" is every
    core of the machine, unpinned."""
    allowed = sorted(os.sched_getaffinity(0))
    settings = []
    for item in spec.split(","):
        if item == "all":
            settings.append((f"all {os.cpu_count()}", None))
        elif int(item) < len(allowed):
            settings.append((item, ",".join(map(str, allowed[:int(item)]))))
        else:
            print(f"only {len(allowed)} CPUs to use: no {item}-core runs", file=sys.stderr)
    return settings


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="timed rounds (3)")
    parser.add_argument("--clips", default="1080p,phone",
                        help="which clips, of 1080p and phone (both)")
    parser.add_argument("--cores", default="2,4,8,all",
                        help="core counts to time with (2,4,8,all)")
    parser.add_argument("--seconds", type=float, default=20,
                        help="length of the 1080p clip (20)")
    parser.add_argument("--size", default="1920x1080", help="picture size of the 1080p clip")
    parser.add_argument("--work", default=str(CHECKOUT / "build" / "bench-work"),
                        help="where the clips are kept and the ladders are made")
    args = parser.parse_args()

    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    makers = {"1080p": lambda: cached_clip(work, args.size, args.seconds),
              "phone": lambda: cached_phone_clip(work)}
    clips = {name: described(makers[name]()) for name in args.clips.split(",")}
    (work / "key").mkdir(exist_ok=True)
    key_info = write_key_info(work / "key")
    env = dict(os.environ)
    module_dir = str(Path(lumarin.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    settings = core_settings(args.cores)

    version = subprocess.run([FFMPEG, "-version"], capture_output=True, text=True).stdout
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start")
    print(f"ffmpeg: {version.splitlines()[0]}")
    for name, clip in clips.items():
        print(f"{name} clip: {clip.path.name} ({clip.path.stat().st_size / 1e6:.1f} MB)\n")
        folders = {way: work / name / way for way in WAYS}
        for way in WAYS:
            make_ladder(way, clip, folders[way], key_info, None, env)
        lines, problems = check_ladders(folders, clip, key_info)
        print("\n".join(lines) + "\n")
        if problems:
            print(f"the three ladders of the {name} clip differ:\n  " + "\n  ".join(problems),
                  file=sys.stderr)
            return 1

    measures = {(name, label): {way: [] for way in WAYS}
                for name in clips for label, _ in settings}
    for round_number in range(1, args.runs + 1):
        for name, clip in clips.items():
            for label, cpus in settings:
                for way in WAYS:
                    m = make_ladder(way, clip, work / name / way, key_info, cpus, env)
                    measures[name, label][way].append(m)
                    print(f"run {round_number}/{args.runs}, {name}, {label} cores, {way}: "
                          f"{m.wall:.2f} s wall, {m.cpu:.1f} s CPU, {m.peak:.0f} MB, "
                          f"load {os.getloadavg()[0]:.1f}", file=sys.stderr)
    if args.runs:
        print(f"Medians of {args.runs} interleaved rounds (min–max):\n")
        print("\n".join(report(measures)) + "\n")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
