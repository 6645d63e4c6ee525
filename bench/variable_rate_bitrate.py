"""The video bitrate of every segment, and of each whole rendition, against its rung's,
for inputs whose pictures come at a variable rate beside steady ones; and a digest of
the steady 30-a-second clip's segments under a fixed key, which a change that leaves
steady input alone must leave as it was.

    PYTHONPATH=build/release python3.14 bench/variable_rate_bitrate.py [--work DIR]
"""

import argparse
import hashlib
import sys
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(CHECKOUT / "tests" / "python"))

import lumarin  # noqa: E402
import variable_rate_clips as clips  # noqa: E402
from hls_checks import Ladder, segment_video_bitrates  # noqa: E402

RUNGS = {"360p": 400_000, "1080p": 5_000_000}
# The goals: a player picks a level by its BANDWIDTH, which is the rung's rate.
SEGMENT_LIMIT, RENDITION_LIMIT = 1.5, 1.1
KEY, IV = bytes(range(16)), bytes(range(16, 32))

CLIPS = {
    "screen-capture": lambda path: clips.screen_capture(path),
    "phone-dip": lambda path: clips.phone_dip(path),
    "12fps": lambda path: clips.steady(path, 12),
    "30fps": lambda path: clips.steady(path, 30),
}


def fixed_key_info(folder):
    (folder / "enc.key").write_bytes(KEY)
    info = folder / "enc.keyinfo"
    info.write_text(f"enc.key\n{folder / 'enc.key'}\n{IV.hex()}\n")
    return info, KEY, IV


def measure(name, work):
    root = work / name
    root.mkdir(parents=True, exist_ok=True)
    clip = CLIPS[name](root / "clip.mp4")
    (root / "out").mkdir(exist_ok=True)
    ladder = Ladder.at(root, fixed_key_info(root / "out")).encode(
        clip, resolution=list(RUNGS), bitrate=list(RUNGS.values()))
    rows, digest = [], hashlib.sha256()
    for rung, rate in RUNGS.items():
        rendition = ladder.rendition(rung)
        for path in rendition.segment_paths:
            digest.update(path.read_bytes())
        segments = segment_video_bitrates(rendition)
        per_segment = [bits / rate for _, bits in segments]
        whole = sum(d * bits for d, bits in segments) / sum(d for d, _ in segments) / rate
        rows.append((rung, rate, per_segment, whole))
    return rows, digest.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", type=Path, default=CHECKOUT / "build" / "bench-work" / "bitrate")
    parser.add_argument("--clips", default=",".join(CLIPS))
    args = parser.parse_args()
    met = True
    for name in args.clips.split(","):
        rows, digest = measure(name, args.work)
        for rung, rate, per_segment, whole in rows:
            worst = max(per_segment)
            ok = worst <= SEGMENT_LIMIT and whole <= RENDITION_LIMIT
            met &= ok
            segments = " ".join(f"{x:.2f}" for x in per_segment)
            print(f"{name:15} {rung:5} {rate // 1000:5} kb/s  rendition {whole:.2f}x  "
                  f"worst segment {worst:.2f}x  {'ok' if ok else 'OVER'}  segments: {segments}")
        print(f"{name:15} segments' sha256 under the fixed key: {digest}")
    print("goals met" if met else "goals NOT met")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
