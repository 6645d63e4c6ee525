"""Turns every video of a folder into its own HLS ladder, one Dask task per video.

    python3.14 examples/catalog.py videos/ public/ --key enc.keyinfo
    python3.14 examples/catalog.py videos/ public/ --key enc.keyinfo --scheduler tcp://host:8786

Each video videos/<name>.<ext> becomes public/<name>/master.m3u8 beside its renditions.
Without --scheduler the tasks run on a cluster of local worker processes; with it, on the
workers of that scheduler. Each worker runs one task at a time: hls_encoder holds the
interpreter lock for the whole call, so a second thread in the same worker would only wait.

A call holds the interpreter lock until it returns, so a worker that made the call itself
could not answer the scheduler's heartbeats, and a video longer than the scheduler's
worker-ttl would get its worker declared dead. Each task therefore makes its call in a child
process and waits for it without the lock; the call's exception comes back with its type
and message, and cancelling a task's future ends its child.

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
import os
import pickle
import subprocess
import sys
from contextlib import contextmanager, suppress
from functools import partial
from pathlib import Path

from distributed import Client, LocalCluster, as_completed, get_worker

VIDEO_SUFFIXES = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".ts", ".mpg", ".mpeg"}

# Each call already keeps several cores busy (a thread per rung, and the H.264 encoder
# threads itself), so a couple of calls at a time fill one machine.
LOCAL_WORKERS = 2


# The child: reads the call's arguments from standard input, makes the call and
# writes back what it raised (None when nothing). An exception that cannot be
# pickled comes back as a RuntimeError naming its type.
CHILD = """
import os, pickle, sys
parent, sys.path[:], args, options = pickle.load(sys.stdin.buffer)
try:
    import ctypes, signal
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: end with the worker
except (OSError, AttributeError):
    pass
if os.getppid() != parent:
    sys.exit(1)
try:
    import lumarin
    lumarin.hls_encoder(*args, **options)
    outcome = None
except Exception as error:
    outcome = error
try:
    data = pickle.dumps(outcome)
except Exception:
    data = pickle.dumps(RuntimeError(f"{type(outcome).__name__}: {outcome}"))
sys.stdout.buffer.write(data)
"""

# How often a waiting task looks whether its future was cancelled.
CANCEL_POLL_SECONDS = 0.5


def cancelled():
    """Whether the task running on this thread was cancelled; False outside a worker."""
    try:
        worker = get_worker()
    except ValueError:
        return False
    task = worker.state.tasks.get(worker.get_current_task())
    return task is None or task.state in ("cancelled", "released", "forgotten")


def encode_in_child(*args, **options):
    """lumarin.hls_encoder(*args, **options) in a child process. Raises what the call
    raised; a child that dies without an answer raises RuntimeError."""
    request = pickle.dumps((os.getpid(), sys.path, args, options))
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
    try:
        while True:
            try:
                # Waits without the interpreter lock; a retry loses no output, and
                # takes no input, which the first attempt is already sending.
                answer, _ = child.communicate(request, timeout=CANCEL_POLL_SECONDS)
                break
            except subprocess.TimeoutExpired:
                request = None
                if cancelled():
                    raise RuntimeError("cancelled") from None
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if not answer:
        raise RuntimeError(f"the call's process ended with status {child.returncode}")
    outcome = pickle.loads(answer)
    if outcome is not None:
        raise outcome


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
    encode = partial(encode_in_child, **options)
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
