"""HLS Video Transcoding C++ Engine Binding that gave the real power of c++ in python"""

from _collections_abc import dict_keys, dict_values
from collections.abc import Generator, Sequence
from typing import Any, SupportsIndex

# The binding's conversions, as they are: text is str (encoded as UTF-8), bytes or
# bytearray (taken as they are), never a path object; a list is a sequence (but a str or
# bytes itself), a set, a generator, a dict's keys or values, or a map object, never
# another iterator; a bitrate is an int or an object with __index__, never a float, a
# Decimal, a Fraction or another number with only __int__.
type _Text = str | bytes | bytearray
type _Items[T] = (
    Sequence[T] | set[T] | frozenset[T] | Generator[T, Any, Any]
    | dict_keys[T, Any] | dict_values[Any, T] | map[T]
)

def hls_encoder(
    input: _Text,
    output: _Text,
    resolution: _Items[_Text] = ["1080p", "720p", "480p", "360p"],
    bitrate: _Items[SupportsIndex] = [5000000, 2500000, 1000000, 400000],
    key: _Text = "enc.keyinfo",
) -> None:
    """Transcode video to HLS with dynamic ABR.

    Turns `input` into one H.264 + AAC rendition per known rung of `resolution`
    ("1080p", "720p", "480p", "360p"; unknown and repeated names are passed over),
    each cut into AES-128-encrypted MPEG-TS segments with the HLS key-info file `key`,
    and writes the master playlist `output` beside them. Bitrates (video bits per
    second) pair with the names by position; a missing one takes its rung's default.
    Returns None once every rendition has ended and the master playlist is written;
    holds the interpreter lock throughout.

    Raises:
        OSError: (FileNotFoundError, IsADirectoryError, PermissionError, ...) when the
            input or the master playlist's place cannot be used, before any work.
        ValueError: for an input FFmpeg cannot read, without a decodable video stream
            or with sound that cannot be decoded; an input that is a FIFO, socket or
            device; an output that names one of the renditions' own files; a path
            holding a NUL character.
        RuntimeError: naming every rendition that failed and why; the completed ones
            are kept and the master playlist lists only those.
        TypeError: for arguments of the wrong kind (a bitrate out of the 32-bit range
            among them).
    """
