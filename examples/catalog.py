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

On a terminal it shows a bar over the videos (done, failed, left, elapsed and an
estimate) and one for each running video. A call reports nothing while it runs, so a
video's bar is read from the call's staging folder beside its master playlist: the
seconds of segments its renditions' playlists list there, against the video's duration,
which this process probes (with PyAV). A video whose duration is unknown (its container
gives none, or the probe fails) gets a bar that moves by its segments' seconds with no
total. The videos' folder and the output folder must be reachable here as on the workers,
as they already are for a shared file system.

Any file name will do: one that is not valid UTF-8 goes to the call as its bytes, and is
printed with those bytes as \\x escapes.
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

import av
from distributed import Client, LocalCluster, get_worker, wait
from rich.console import Console
from rich.markup import escape
from rich.progress import BarColumn, Progress, TextColumn, TimeElapsedColumn, TimeRemainingColumn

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

# How often the caller reads the running calls' staging folders.
PROGRESS_POLL_SECONDS = 0.5

# The rungs a call makes of its resolution list: the known names, each once.
RUNGS = ("1080p", "720p", "480p", "360p")
STAGING_PREFIX = ".lumarin-staging-"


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


def module_path(path):
    """`path` as the call takes it: the str where the call's UTF-8 form of it is the
    file's own name, else the name's bytes. (Python holds the bytes of a name that are
    not valid UTF-8 as lone surrogates, which the call cannot encode.)"""
    text = str(path)
    name = os.fsencode(text)
    try:
        return text if text.encode() == name else name
    except UnicodeEncodeError:
        return name


def printable(text):
    """`text` with the bytes of a name that are not valid UTF-8 shown as \\x escapes: as
    lone surrogates they would stop a print to a terminal that encodes strictly."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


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


def probe_duration(video):
    """The video's duration in seconds, or None where it is unknown: where its container
    gives none, or where the probe fails in any way (if the video cannot be read, its
    call says why). The tags are not needed, so a title that is not valid UTF-8 (as
    Latin-1, which older tools wrote) is read with replacement characters."""
    try:
        with av.open(str(video), metadata_errors="replace") as container:
            if container.duration:
                return container.duration / av.time_base
            durations = [float(stream.duration * stream.time_base)
                         for stream in container.streams if stream.duration]
            return max(durations, default=None)
    except Exception:  # the duration only sets a bar's total: without it, the bar has none
        return None


def planned_rungs(resolution):
    if resolution is None:
        return list(RUNGS)
    return list(dict.fromkeys(name for name in resolution if name in RUNGS))


def staging_folders(ladder):
    try:
        return {p for p in Path(ladder).iterdir() if p.name.startswith(STAGING_PREFIX)}
    except OSError:
        return set()


def staged_seconds(playlist):
    """The seconds of segments that a media playlist lists, 0 where there is none. The
    muxer rewrites the playlist after every segment, so a line not yet ended with its
    newline is not counted."""
    try:
        text = Path(playlist).read_text(errors="replace")
    except OSError:
        return 0.0
    seconds, pending = 0.0, None
    for line in text.splitlines(keepends=True):
        if not line.endswith("\n"):
            break
        line = line.strip()
        if line.startswith("#EXTINF:"):
            with suppress(ValueError):
                pending = float(line.removeprefix("#EXTINF:").split(",")[0])
        elif line and not line.startswith("#") and pending is not None:
            seconds, pending = seconds + pending, None
    return seconds


def staged_share(folder, rungs, duration):
    """How far a call has come by its rungs' playlists in `folder`: (fraction, seconds),
    where seconds is the mean over the rungs of the seconds each playlist lists, and
    fraction the mean of those against the duration, from 0 to 1, or None where the
    duration is unknown. A rendition that is moved into place takes its playlist out of
    the staging folder, and the muxer rewrites it as it goes, so a reading can fall
    back: the caller keeps the highest."""
    seconds = [staged_seconds(Path(folder) / f"{rung}.m3u8") for rung in rungs] or [0.0]
    fraction = None
    if duration:
        fraction = sum(min(1.0, s / duration) for s in seconds) / len(seconds)
    return fraction, sum(seconds) / len(seconds)


def transcode_catalog(client, folder, out, key, resolution=None, bitrate=None, report=None,
                      progress=None):
    """Submits one task per video of `folder` and waits for them all. Returns
    {video: None or the exception its call raised}; `report(video, error)` is called
    as each one ends. A video whose ladder folder cannot be made fails alone, with the
    OSError, and is not submitted. `progress(video, fraction, seconds)` is called when
    a video's call starts, again each time it has come further, and with a fraction of
    1.0 when it has succeeded: seconds is the mean over its rungs of the seconds of
    segments written (0.0 at the start), fraction those against the video's duration,
    from 0.0 to 1.0, or None while the duration is unknown (then only the seconds rise)."""
    options = {"key": module_path(Path(key).resolve())}
    if resolution is not None:
        options["resolution"] = list(resolution)
    # Bitrates pair with rungs by position, so with rungs of its own and no bitrates a
    # caller gets each rung's own rate rather than the default ladder's first ones.
    options["bitrate"] = list(bitrate or [])
    # submit() keeps `key` for the task's own name, so the call's options travel bound.
    encode = partial(encode_in_child, **options)
    rungs = planned_rungs(resolution)
    outcomes = {}

    def end(video, error):
        outcomes[video] = error
        if report:
            report(video, error)

    futures = {}
    left_over = {}
    for video in videos_in(folder):
        ladder = Path(out).resolve() / video.stem
        try:
            ladder.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            end(video, error)
            continue
        # A staging folder there now is a killed call's, which the video's call removes.
        left_over[video] = staging_folders(ladder)
        # Not pure: the call's work is its files, so submitting the same video again must
        # run it again rather than hand back a result the scheduler still holds.
        future = client.submit(encode, module_path(video.resolve()),
                               module_path(ladder / "master.m3u8"), pure=False)
        futures[future] = video, ladder
    durations = {}
    reached = {}  # video: (fraction, seconds) last given, for the videos whose calls have started

    def advance(video, fraction, seconds):
        if video not in reached:
            reached[video] = (None if fraction is None else 0.0), 0.0
            progress(video, *reached[video])
        last_fraction, last_seconds = reached[video]
        if last_fraction is None:  # of unknown length: by its seconds, and to its end
            rose = fraction is not None or seconds > last_seconds
        else:
            rose = fraction > last_fraction
        if rose:
            reached[video] = fraction, seconds
            progress(video, fraction, seconds)

    pending = set(futures)
    while pending:
        with suppress(TimeoutError):
            wait(pending, timeout=PROGRESS_POLL_SECONDS if progress else None,
                 return_when="FIRST_COMPLETED")
        for future in [f for f in pending if f.done()]:
            pending.discard(future)
            video, ladder = futures[future]
            error = future.exception()
            if error is not None:
                with suppress(OSError):  # only an empty folder goes; what a call kept stays
                    ladder.rmdir()
            elif progress:
                # The renditions' own playlists, moved into place, list all their seconds.
                advance(video, 1.0, staged_share(ladder, rungs, None)[1])
            end(video, error)
        if progress:
            for future in pending:
                video, ladder = futures[future]
                for staging in staging_folders(ladder) - left_over[video]:
                    if video not in durations:
                        durations[video] = probe_duration(video)
                    advance(video, *staged_share(staging, rungs, durations[video]))
    return dict(sorted(outcomes.items()))


def print_outcome(video, error):
    if error is None:
        print(printable(f"ok      {video.name}"))
    else:
        print(printable(f"failed  {video.name}: {type(error).__name__}: {error}"))


def totals(total, done, failed):
    return f"{done} done, {failed} failed, {total - done - failed} left"


@contextmanager
def progress_display(total, console=None):
    """Yields `report` and `progress` for transcode_catalog over `total` videos: on a
    terminal, a live display of a bar over the videos (done, failed and left, elapsed
    time and an estimate) and one for each running video (with no total where its
    duration is unknown), with each outcome printed above it as print_outcome prints
    it; elsewhere only the outcomes, and no `progress` (None), which spares the
    staging folders' reading."""
    console = console or Console()
    if not console.is_terminal:
        yield print_outcome, None
        return
    columns = (TextColumn("{task.description}"), BarColumn(), TextColumn("{task.fields[status]}"),
               TimeElapsedColumn(), TimeRemainingColumn())
    with Progress(*columns, console=console) as bars:
        # The videos' bar counts the ended ones and the running ones' fractions, so
        # that its estimate moves within a long video too.
        overall = bars.add_task("videos", total=total, status=totals(total, 0, 0))
        ended = {"done": 0, "failed": 0}
        running = {}  # video: (its task, its fraction or None where its duration is unknown)

        def show_overall():
            finished = ended["done"] + ended["failed"]
            share = sum(f for _, f in running.values() if f is not None)
            bars.update(overall, completed=finished + share,
                        status=totals(total, ended["done"], ended["failed"]))

        def progress(video, fraction, seconds):
            if video in running:
                task = running[video][0]
            else:
                # A description is read as markup, which would hide the "[draft]" of
                # "take [draft].mp4".
                task = bars.add_task(f"  {escape(printable(video.name))}", status="",
                                     total=None if fraction is None else 1.0)
            running[video] = task, fraction
            if fraction is None:
                bars.update(task, completed=seconds, status=f"{seconds:.0f} s")
            else:
                bars.update(task, total=1.0, completed=fraction, status=f"{fraction:.0%}")
            show_overall()

        def report(video, error):
            print_outcome(video, error)  # above the bars: the display takes stdout over
            ended["done" if error is None else "failed"] += 1
            if video in running:
                bars.remove_task(running.pop(video)[0])
            show_overall()

        yield report, progress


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
    total = len(videos_in(args.folder))
    with connect(args.scheduler, args.workers) as client, \
            progress_display(total) as (report, progress):
        outcomes = transcode_catalog(client, args.folder, args.out, args.key,
                                     args.resolution, args.bitrate, report, progress)
    failed = sum(error is not None for error in outcomes.values())
    print(f"{len(outcomes) - failed} of {len(outcomes)} videos made into ladders")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
