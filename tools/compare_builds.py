"""Shows that a change of the code's shape changes no output: the module's default
ladder of the same inputs through two builds, every playlist and segment compared
byte for byte. The key and IV are fixed so that two calls can agree at all.

    ./dev run python3.14 tools/compare_builds.py BUILD_X BUILD_Y [--work DIR]

BUILD_X and BUILD_Y are folders holding a built lumarin module (build/release of two
checkouts, say). Under ./dev run only this checkout is seen, so both must lie inside
it. The inputs are made once into the work folder and reused; --real-files adds the
real sample videos of the suite's table where they are installed. Prints one row per
input and the files that differ; exits 1 on any difference or failed call.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tests" / "python"))
sys.path.insert(0, str(CHECKOUT / "bench"))

KEY = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
IV = "f0e0d0c0b0a090807060504030201000"
# Each call already spreads over the cores; a few at once fill the gaps between them.
WORKERS = 4


def inputs(work):
    """Name: maker of the input into a scratch folder."""
    from conftest import make_clip, run_ffmpeg
    from ladder_bench import cached_clip, cached_phone_clip
    import test_sound_in_step as in_step
    import test_sound_spans_picture as spans

    def phone_4s(root):
        run_ffmpeg("-i", str(cached_phone_clip(work)), "-t", "4", "-c", "copy",
                   str(root / "phone-4s.mp4"))
        return root / "phone-4s.mp4"

    return {
        "1080p": lambda root: cached_clip(work, "1920x1080", 20),
        "phone-4s": phone_4s,
        "no-sound": spans.no_sound,
        "12fps": lambda root: make_clip(root / "12fps.mp4", rate=12, seconds=4),
        "two-ts-joined": in_step.two_ts_joined,
        "early-audio": in_step.early_audio,
        "audio-dropout": in_step.dropout,
        "long-hole": in_step.long_hole,
        "sound-past-the-picture": spans.sound_past_the_picture,
    }


def made(work, name, make):
    """The input `name`, made once as work/inputs/NAME.EXT (or where the bench keeps it)."""
    folder = work / "inputs"
    found = sorted(folder.glob(f"{name}.*"))
    if found:
        return found[0]
    scratch = folder / f"{name}-making"
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    clip = Path(make(scratch))
    # The bench's clips stay where the bench's makers cache them.
    if scratch in clip.parents:
        clip = clip.rename(folder / f"{name}{clip.suffix}")
    shutil.rmtree(scratch)
    return clip


def write_key_info(work):
    (work / "enc.key").write_bytes(KEY)
    info = work / "enc.keyinfo"
    info.write_text(f"enc.key\n{work / 'enc.key'}\n{IV}\n")
    return info


def ladder(build, clip, folder, key_info):
    """The default ladder through the module of `build`, in a child process; the last
    line of what it printed if the call failed, else None."""
    from ladder_commands import module_command
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    env = dict(os.environ, PYTHONPATH=str(build))
    done = subprocess.run(module_command(clip, folder, key_info), env=env,
                          capture_output=True, text=True)
    if done.returncode == 0:
        return None
    lines = done.stderr.strip().splitlines()
    return lines[-1] if lines else f"exit status {done.returncode}"


def files(folder):
    return {str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file()}


def differing(x, y):
    """All names in either folder, and those not in both with the same bytes."""
    names = files(x) | files(y)
    return names, sorted(n for n in names if not ((x / n).is_file() and (y / n).is_file()
                                                  and (x / n).read_bytes() == (y / n).read_bytes()))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_x", type=Path)
    parser.add_argument("build_y", type=Path)
    parser.add_argument("--work", type=Path, default=CHECKOUT / "build" / "compare-work")
    parser.add_argument("--real-files", action="store_true",
                        help="also the real sample videos of the build root that the suite's "
                             "table uses")
    args = parser.parse_args()
    builds = {"X": args.build_x.resolve(), "Y": args.build_y.resolve()}
    for build in builds.values():
        if not list(build.glob("lumarin*.so")):
            sys.exit(f"no lumarin module in {build}")
    # The test and bench makers import the module themselves.
    sys.path.insert(0, str(builds["X"]))
    work = args.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    start = time.monotonic()
    clips = {name: made(work, name, make) for name, make in inputs(work).items()}
    if args.real_files:
        from test_real_files import SAMPLES
        clips |= {f"real-{name}": path for name, path in SAMPLES.items() if path.is_file()}
    key_info = write_key_info(work)

    out = work / "out"
    with ThreadPoolExecutor(WORKERS) as pool:
        errors = {(name, side): pool.submit(ladder, build, clip, out / name / side, key_info)
                  for name, clip in clips.items() for side, build in builds.items()}
        errors = {key: future.result() for key, future in errors.items()}

    print("| input | files | identical |\n|---|---|---|")
    notes = []
    for name in clips:
        failed = [f"{side}: {errors[name, side]}" for side in builds if errors[name, side]]
        names, different = differing(out / name / "X", out / name / "Y")
        same = not failed and not different
        print(f"| {name} | {len(names)} | {'yes' if same else 'no'} |")
        notes += [f"{name}: call failed in {line}" for line in failed]
        notes += [f"{name}: {n} differs" for n in different]
    print()
    for note in notes:
        print(note)
    print(f"{time.monotonic() - start:.0f} s; X = {builds['X']}, Y = {builds['Y']}")
    sys.exit(1 if notes else 0)


if __name__ == "__main__":
    main()
