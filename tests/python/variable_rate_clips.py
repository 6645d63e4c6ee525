"""Clips whose pictures come at the rates real recordings have, made with the ffmpeg
tool: pictures only where the screen changed or stands still, a phone in low light
halving its rate, a camera whose clock steps 33 and 34 ms, Theora that stops, stamps
that repeat, a stream that claims five times its real rate, one picture under long
sound; and steady rates that flash and beep once a second. Shared by the player
tests, the tables of rates and recordings, and the bitrate benchmark."""

from fractions import Fraction

from conftest import run_ffmpeg

TONE = ("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100")
# Noise from picture to picture, so that the encoder's budget, not the picture,
# sets the bitrate.
BUSY = "noise=alls=5:allf=t"
# Where in each second the flash comes: the first picture from then on. Never a
# whole number of pictures of a usual rate in, so that no picture's time, worked
# out in floating point, falls either side of it.
FLASH_AT = 0.43


def flash_and_beep(rate):
    """The filters that darken testsrc2 at `rate` pictures a second and flash it
    white once a second, and the input of a beep that starts with each flash, on the
    time of the flash's picture, and lasts to the end of the second. At one picture a
    second, where each picture lasts the whole second, every other second."""
    rate = Fraction(rate)
    period = 2 if rate < 2 else 1
    # A flash lasts a picture, or a tick of 1/30 s where pictures come faster, so
    # that one of its pictures is the first of a tick.
    lasts = max(1 / rate, Fraction(1, 30))
    within = f"mod(t\\,{period})"
    picture = (f"lutyuv=y=val/2,drawbox=color=white:t=fill:"
               f"enable='gte({within}\\,{FLASH_AT})*lt({within}\\,{FLASH_AT + float(lasts):.6f})'")
    # The beep goes by the time of the picture that the sample falls in.
    shown = f"floor(t*{rate.numerator}/{rate.denominator})*{rate.denominator}/{rate.numerator}"
    tone = f"0.5*sin(2*PI*1000*t)*gte(mod({shown}\\,{period})\\,{FLASH_AT})"
    sound = ("-f", "lavfi", "-i",
             f"aevalsrc={tone}|{tone}:sample_rate=48000:channel_layout=stereo")
    return picture, sound


# The codecs a recording comes in, by its container; H.264 with AAC elsewhere.
CODECS = {
    ".webm": (("-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M"),
              ("-c:a", "libopus")),
    ".ogv": (("-c:v", "libtheora", "-q:v", "6"), ("-c:a", "libvorbis")),
}
H264_AAC = (("-c:v", "libx264", "-preset", "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p"),
            ("-c:a", "aac"))


def _encode(path, source, select, seconds, sound=True, extra=(), flashes=None):
    """testsrc2 `source` (size and rate), the pictures `select` keeps at their own
    times, in the codecs of the path's container (CODECS); with `flashes` (the rate),
    the flash and the beep of flash_and_beep in place of the tone."""
    picture, beep = flash_and_beep(flashes) if flashes else ("", ())
    inputs = ["-f", "lavfi", "-i", f"testsrc2={source},{BUSY}"]
    if sound:
        inputs += beep or TONE
    chosen = f"select='{select}'" + (f",{picture}" if picture else "")
    video, audio = CODECS.get(path.suffix, H264_AAC)
    run_ffmpeg(*inputs, "-t", str(seconds), "-vf", chosen, "-fps_mode", "passthrough",
               *video, *(audio if sound else ()), *extra, str(path))
    return path


def screen_capture(path, seconds=60, size="1920x1080", sound=True, flashes=False):
    """10 s of motion at 30 a second, then one picture every 5 s."""
    return _encode(path, f"size={size}:rate=30", "lt(n,300)+not(mod(n-300,150))", seconds, sound,
                   flashes=30 if flashes else None)


def phone_dip(path, seconds=10, size="1920x1080"):
    """30 a second, 15 a second from 4 s to 7 s as the light fades, then 30 again."""
    return _encode(path, f"size={size}:rate=30", "not(between(t,4,7)*mod(n,2))", seconds)


def steady(path, rate, seconds=10, size="1920x1080", flashes=False):
    """`rate` a number or a fraction's text ("30000/1001")."""
    return _encode(path, f"size={size}:rate={rate}", "1", seconds, flashes=rate if flashes else None)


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


def still_stretch(path, still, rate=30, size="320x180", before=2, after=4):
    """A screen recording without sound in the container of the path's suffix:
    `before` s of motion, the screen still for `still` s, in which the recorder
    writes no picture, and `after` s of motion again."""
    return _encode(path, f"size={size}:rate={rate}", f"lt(t,{before})+gte(t,{before + still})",
                   before + still + after, sound=False)


def long_first_picture(path, lasting, size="320x180", after=6):
    """A recording whose first picture stays `lasting` s, as a title or a paused
    screen does, before `after` s of motion at 30 a second, with sound all through."""
    return _encode(path, f"size={size}:rate=30", f"eq(n,0)+gte(t,{lasting})", lasting + after)


def theora_with_gaps(path, seconds=10, size="320x180"):
    """A Theora demo in Ogg with Vorbis sound: 50 pictures a second, but for its
    opening picture held 1.3 s and stops of 0.4 and 0.8 s later on."""
    gaps = "not(between(t,0.1,1.39))*not(between(t,4,4.39))*not(between(t,6,6.79))"
    return _encode(path.with_suffix(".ogv"), f"size={size}:rate=50", gaps, seconds)


def duplicate_stamps(path, seconds=10, size="320x180"):
    """An animation in WebM (VP9, no sound) that holds each of its pictures for three
    of its 30 a second for 2 s, then moves on every one, and stamps every fifteenth
    picture with the time of the one before it."""
    stamps = "setts=ts=if(eq(mod(N\\,15)\\,7)\\,PREV_OUTPTS\\,PTS)"
    return _encode(path.with_suffix(".webm"), f"size={size}:rate=30",
                   "lt(t,2)*not(mod(n,3))+gte(t,2)", seconds, sound=False,
                   extra=("-bsf:v", stamps))


def overstated_rate(path, seconds=12, size="320x180"):
    """A phone's screen recording in MP4 whose stream says 59.94 pictures a second
    while they come 11 a second on average: a burst while the screen moves, then two
    a second while it barely does, each second."""
    return _encode(path, f"size={size}:rate=60000/1001", "lt(mod(n,60),9)+not(mod(n,20))",
                   seconds)


def one_picture(path, seconds=30, size="320x180"):
    """An Ogg video of one picture (Theora) over `seconds` of Vorbis sound."""
    # The picture's input ends with the sound's, where no later picture would come
    # to stop it at the output's time.
    path = path.with_suffix(".ogv")
    video, audio = CODECS[".ogv"]
    run_ffmpeg("-t", str(seconds), "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30,{BUSY}",
               *TONE, "-t", str(seconds), "-vf", "select='eq(n,0)'", "-fps_mode", "passthrough",
               *video, *audio, str(path))
    return path
