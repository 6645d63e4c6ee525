"""Turns every video of a folder into its own HLS ladder, one Dask task per video.

    python3.14 examples/catalog.py videos/ public/ --key enc.keyinfo
    python3.14 examples/catalog.py videos/ public/ --key enc.keyinfo --scheduler tcp://host:8786

Each video videos/<name>.<ext> becomes public/<name>/master.m3u8 beside its renditions.
Without --scheduler the tasks run on a cluster of local worker processes; with it, on the
workers of that scheduler. Each worker runs one task at a time: hls_encoder holds the
interpreter lock for the whole call, so a second thread in the same worker would only wait.

The workers open the files themselves, so the videos, the output folder and the key-info
file (with the key it names) must be at the same paths on every worker machine, as on a
shared file system. Every ladder is encrypted with the one key-info file given here: one
key to keep and serve. Its first line, the key URI, is written into every playlist, so make
it absolute (https://keys.example/catalog.key); a relative one would be looked up in each
ladder's own folder. Per-title keys, which limit what one leaked key opens, only need a
key-info file per video passed to its task instead.
"""

import argparse
import logging
import sys
from contextlib import contextmanager, suppress
from functools import partial
from pathlib import Path

import lumarin
from distributed import Client, LocalCluster, as_completed

VIDEO_SUFFIXES = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".ts", ".mpg", ".mpeg"}

# Each call already keeps several cores busy (a thread per rung, and the H.264 encoder
# threads itself), so a couple of calls at a time fill one machine.
LOCAL_WORKERS = 2


def videos_in(folder):
    found = sorted(p for p in Path(folder).iterdir()
                   if p.is_file() and p.suffix.lower() in VIDEO_SUFFIXES)
    names = [p.stem for p in found]
    clashes = sorted({name for name in names if names.count(name) > 1})
    if clashes:
        raise ValueError(f"videos would share a ladder folder: {', '.join(clashes)}")
    return found


@contextmanager
def connect(scheduler=None, n_workers=LOCAL_WORKERS):
    """A client of the scheduler at `scheduler`, or of a local cluster made for it."""
    if scheduler:
        with Client(scheduler) as client:
            yield client
        return
    # Loopback only and no dashboard. The futures bring back every task's exception,
    # which the workers would otherwise log again as it happens.
    with LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None,
                      silence_logs=logging.CRITICAL) as cluster, Client(cluster) as client:
        yield client


def transcode_catalog(client, folder, out, key, resolution=None, bitrate=None, report=None):
    """Submits one task per video of `folder` and waits for them all. Returns
    {video: None or the exception its call raised}; `report(video, error)` is called
    as each one ends."""
    options = {"key": str(Path(key).resolve())}
    if resolution is not None:
        options["resolution"] = list(resolution)
    # Bitrates pair with rungs by position, so with rungs of its own and no bitrates a
    # caller gets each rung's own rate rather than the default ladder's first ones.
    options["bitrate"] = list(bitrate or [])
    # submit() keeps `key` for the task's own name, so the call's options travel bound.
    encode = partial(lumarin.hls_encoder, **options)
    futures = {}
    for video in videos_in(folder):
        ladder = Path(out).resolve() / video.stem
        ladder.mkdir(parents=True, exist_ok=True)
        # Not pure: the call's work is its files, so submitting the same video again must
        # run it again rather than hand back a result the scheduler still holds.
        future = client.submit(encode, str(video.resolve()), str(ladder / "master.m3u8"),
                               pure=False)
        futures[future] = video, ladder
    outcomes = {}
    for future in as_completed(futures):
        video, ladder = futures[future]
        outcomes[video] = future.exception()
        if outcomes[video] is not None:
            with suppress(OSError):  # only an empty folder goes; what a call kept stays
                ladder.rmdir()
        if report:
            report(video, outcomes[video])
    return dict(sorted(outcomes.items()))


def print_outcome(video, error):
    if error is None:
        print(f"ok      {video.name}")
    else:
        print(f"failed  {video.name}: {type(error).__name__}: {error}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", help="the folder of videos")
    parser.add_argument("out", help="where each video's ladder folder is made")
    parser.add_argument("--key", default="enc.keyinfo", help="the HLS key-info file for every ladder")
    parser.add_argument("--resolution", nargs="+", help="rungs, e.g. 720p 360p (default: all four)")
    parser.add_argument("--bitrate", nargs="+", type=int, help="video bits per second, by rung")
    parser.add_argument("--scheduler", help="address of a running scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=LOCAL_WORKERS,
                        help=f"local worker processes without --scheduler (default {LOCAL_WORKERS})")
    args = parser.parse_args(argv)
    with connect(args.scheduler, args.workers) as client:
        outcomes = transcode_catalog(client, args.folder, args.out, args.key,
                                     args.resolution, args.bitrate, report=print_outcome)
    failed = sum(error is not None for error in outcomes.values())
    print(f"{len(outcomes) - failed} of {len(outcomes)} videos made into ladders")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
