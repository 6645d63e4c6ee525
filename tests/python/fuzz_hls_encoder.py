"""A bounded mutation fuzzer for lumarin.hls_encoder: seeded mutants of tiny MP4,
MKV and MPEG-TS clips, each handed to one call in a child process with a time
limit (see hostile_call for what a call may and may not do). Each input that
fails is kept, named so that the regression test can replay it as found.

Seed s mutates fixture s mod 3 and asks for one rung or two, so a seed and the
fixtures (made with the ffmpeg tool to the same bytes every time) name a case."""

import argparse
import os
import shutil
import sys
import tempfile
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

from conftest import make_clip, write_key_info
from hostile_call import call_in_child, under_sanitizers
from mutations import mutate

KEPT = Path(__file__).resolve().parents[1] / "fuzz_regressions"

# Tiny, but each with its own demuxer and decoders; the same bytes every time (no
# random file identifiers), so that a seed names the same mutant again.
FIXTURES = {
    # H.264 and AAC, with the index up front, so that most mutants still open.
    "mp4": {"extra": ["-movflags", "+faststart", "-fflags", "+bitexact"]},
    "mkv": {"sample_rate": 48000,
            "extra": ["-c:v", "libvpx-vp9", "-c:a", "libopus", "-fflags", "+bitexact"]},
    "ts": {"extra": ["-c:v", "mpeg2video", "-b:v", "100k", "-c:a", "mp2", "-b:a", "64k",
                     "-fflags", "+bitexact"]},
}
# The two cheapest rungs; two at once also run two workers on one input.
RUNG_SETS = (["360p"], ["360p", "480p"])

# Under the sanitizers a call takes a few times longer.
TIME_LIMIT = 120 if under_sanitizers() else 60


@dataclass
class Case:
    seed: int
    fixture: str
    resolution: list

    @classmethod
    def of_seed(cls, seed):
        fixture = list(FIXTURES)[seed % len(FIXTURES)]
        return cls(seed, fixture, RUNG_SETS[seed // len(FIXTURES) % len(RUNG_SETS)])

    @property
    def name(self):
        return f"{self.fixture}-seed{self.seed}-{'+'.join(self.resolution)}"


def kept_case(path):
    """The rungs a kept input was found with, read back from its name."""
    return Path(path).stem.rsplit("-", 1)[1].split("+")


@dataclass
class Result:
    case: Case
    mutation: list
    verdict: object
    kept: Path = None


@dataclass
class Summary:
    results: list = field(default_factory=list)
    seconds: float = 0.0

    @property
    def failures(self):
        return [r for r in self.results if r.verdict.failed]

    def report(self):
        outcomes = Counter(r.verdict.outcome for r in self.results)
        lines = [f"{len(self.results)} mutants in {self.seconds:.1f} s; largest call "
                 f"{max((r.verdict.max_rss_kb for r in self.results), default=0) // 1024} MB"]
        lines += [f"  {count:6}  {outcome}" for outcome, count in outcomes.most_common()]
        lines.append(f"{len(self.failures)} failures")
        for r in self.failures:
            lines.append(f"  {r.case.name}: {r.verdict.failure} ({'; '.join(r.mutation)})"
                         f" kept as {r.kept}\n    {r.verdict.detail.strip()[-1500:]}")
        return "\n".join(lines)


def make_fixtures(folder):
    return {name: make_clip(folder / f"clip.{name}", size="64x36", seconds=1, **options)
            for name, options in FIXTURES.items()}


def run_case(case, original, work, key_info, time_limit):
    data, mutation = mutate(original.read_bytes(), case.seed)
    input_path = work / f"{case.name}{original.suffix}"
    input_path.write_bytes(data)
    folder = work / case.name
    folder.mkdir()
    verdict = call_in_child(input_path, folder, key_info, case.resolution, time_limit)
    shutil.rmtree(folder)
    if not verdict.failed:
        input_path.unlink()
    return Result(case, mutation, verdict)


def check_fixtures(fixtures, work, key_info, time_limit):
    """The unmutated clips must make their ladders, or the mutants test nothing."""
    for name, clip in fixtures.items():
        folder = work / f"pristine-{name}"
        folder.mkdir()
        verdict = call_in_child(clip, folder, key_info, RUNG_SETS[-1], time_limit)
        if verdict.outcome != "completed" or verdict.failed:
            raise RuntimeError(f"the unmutated {name} clip fails: {verdict}")


def fuzz(count, first_seed, jobs, work, keep, time_limit=TIME_LIMIT, on_result=None):
    work = Path(work)
    started = time.monotonic()
    fixtures = make_fixtures(work)
    key_info = write_key_info(work)[0]
    check_fixtures(fixtures, work, key_info, time_limit)
    summary = Summary()
    cases = [Case.of_seed(seed) for seed in range(first_seed, first_seed + count)]
    with ThreadPoolExecutor(jobs) as pool:
        runs = pool.map(lambda case: run_case(case, fixtures[case.fixture], work, key_info,
                                              time_limit), cases)
        for result in runs:
            if result.verdict.failed:
                keep.mkdir(parents=True, exist_ok=True)
                result.kept = keep / f"{result.case.name}{fixtures[result.case.fixture].suffix}"
                shutil.copyfile(work / result.kept.name, result.kept)
            summary.results.append(result)
            if on_result:
                on_result(result)
    summary.seconds = time.monotonic() - started
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=2000, help="mutants to try (2000)")
    parser.add_argument("--first-seed", type=int, default=None,
                        help="seed of the first mutant (default: a fresh one, printed)")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="calls at once (one per core)")
    parser.add_argument("--time-limit", type=float, default=TIME_LIMIT,
                        help=f"seconds a call may take ({TIME_LIMIT})")
    parser.add_argument("--keep", type=Path, default=KEPT,
                        help="where failing inputs go (tests/fuzz_regressions)")
    args = parser.parse_args()
    first_seed = args.first_seed
    if first_seed is None:
        first_seed = int.from_bytes(os.urandom(3), "big") * 1000
    print(f"fuzzing seeds {first_seed} to {first_seed + args.count - 1} with {args.jobs} jobs"
          f"{' under the sanitizers' if under_sanitizers() else ''}", flush=True)

    def progress(result):
        if result.verdict.failed:
            print(f"FAILED {result.case.name}: {result.verdict.failure}", flush=True)

    with tempfile.TemporaryDirectory(prefix="lumarin-fuzz-") as work:
        summary = fuzz(args.count, first_seed, args.jobs, work, args.keep, args.time_limit,
                       progress)
    print(summary.report())
    return 1 if summary.failures else 0


if __name__ == "__main__":
    sys.exit(main())
