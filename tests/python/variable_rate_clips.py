"""Clips whose pictures come at the rates real recordings have, made with the ffmpeg
tool: pictures only where the screen changed, a phone in low light halving its rate,
a camera whose clock steps 33 and 34 ms. Shared by the player tests and the bitrate
benchmark."""

from conftest import run_ffmpeg

TONE = ("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100")
# Noise from picture to picture, so that the encoder's budget, not the picture,
# sets the bitrate.
BUSY = "noise=alls=5:allf=t"


def _encode(path, source, select, seconds, sound=True, extra=()):
    """testsrc2 `source` (size and rate), the pictures `select` keeps at their own
    times, H.264 with AAC in MP4."""
    inputs = ["-f", "lavfi", "-i", f"testsrc2={source},{BUSY}"]
    if sound:
        inputs += TONE
    run_ffmpeg(*inputs, "-t", str(seconds), "-vf", f"select='{select}'", "-fps_mode", "passthrough",
               "-c:v", "libx264", "-preset", "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p",
               *(("-c:a", "aac") if sound else ()), *extra, str(path))
    return path


def screen_capture(path, seconds=60, size="1920x1080", sound=True):
    """10 s of motion at 30 a second, then one picture every 5 s."""
    return _encode(path, f"size={size}:rate=30", "lt(n,300)+not(mod(n-300,150))", seconds, sound)


def phone_dip(path, seconds=10, size="1920x1080"):
    """30 a second, 15 a second from 4 s to 7 s as the light fades, then 30 again."""
    return _encode(path, f"size={size}:rate=30", "not(between(t,4,7)*mod(n,2))", seconds)


def steady(path, rate, seconds=10, size="1920x1080"):
    return _encode(path, f"size={size}:rate={rate}", "1", seconds)


def screen_recording(path, rate=15, seconds=20, size="640x360"):
    """What screen recorders write: Theora in Ogg at a nominal rate, with a picture
    only when the screen changed, 0.4 to 0.5 s apart while it changes and no sound."""
    # Every 6th and 7th picture of the nominal rate in turn: 0.4 and 0.47 s at 15.
    keep = "not(mod(n,13))+eq(mod(n,13),6)"
    inputs = ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}"]
    run_ffmpeg(*inputs, "-t", str(seconds), "-vf", f"select='{keep}'", "-fps_mode", "passthrough",
               "-c:v", "libtheora", "-q:v", "6", str(path))
    return path


def camera(path, seconds=10, size="1280x720"):
    """A camera's MP4: H.264 stamped in milliseconds, 33 and 34 ms apart, 29.97 a
    second on average, with mono MP3 sound."""
    inputs = ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30000/1001",
              "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"]
    run_ffmpeg(*inputs, "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", "-video_track_timescale", "1000",
               "-c:a", "libmp3lame", "-ac", "1", str(path))
    return path
