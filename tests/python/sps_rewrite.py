"""Rewrites how many pictures an MP4's H.264 stream says it reorders, as some cameras'
encoders understate it: the bitstream restriction fields at the end of the SPS's
timing information, max_num_reorder_frames and max_dec_frame_buffering. The ffmpeg
tool has no bitstream filter that sets them, so the SPS in the avcC box is parsed and
written again here, bit for bit but for those two numbers."""

from pathlib import Path

# The profiles whose SPS carries the chroma format and bit depths (7.3.2.1.1).
HIGH_PROFILES = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}
# The boxes from the file's top down to the one that holds the SPS.
AVCC_PATH = (b"moov", b"trak", b"mdia", b"minf", b"stbl", b"stsd", b"avc1", b"avcC")
# Bytes before the first child box: stsd's version, flags and entry count; the
# visual sample entry's fields before its own boxes.
BOX_HEADERS = {b"stsd": 8, b"avc1": 78}


class Bits:
    """An RBSP read bit by bit, as the SPS syntax's u(n) and ue(v)."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def u(self, count):
        value = 0
        for _ in range(count):
            value = value << 1 | (self.data[self.at >> 3] >> (7 - (self.at & 7))) & 1
            self.at += 1
        return value

    def ue(self):
        zeros = 0
        while not self.u(1):
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)

    def se(self):
        code = self.ue()
        return (code + 1) // 2 if code & 1 else -(code // 2)


def _unescape(nal):
    """The RBSP of a NAL unit: its emulation prevention bytes taken out."""
    out, zeros = bytearray(), 0
    for byte in nal:
        if zeros >= 2 and byte == 3:
            zeros = 0
            continue
        out.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return bytes(out)


def _escape(rbsp):
    out, zeros = bytearray(), 0
    for byte in rbsp:
        if zeros >= 2 and byte <= 3:
            out.append(3)
            zeros = 0
        out.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return bytes(out)


def _skip_hrd(bits):
    count = bits.ue() + 1
    bits.u(8)
    for _ in range(count):
        bits.ue(), bits.ue(), bits.u(1)
    bits.u(20)
    return True


def _reorder_fields_at(bits):
    """Reads an SPS up to its max_num_reorder_frames; the bit it starts at, or None
    where the SPS has no bitstream restriction."""
    profile = bits.u(8)
    bits.u(16)
    bits.ue()
    if profile in HIGH_PROFILES:
        if bits.ue() == 3:
            bits.u(1)
        bits.ue(), bits.ue(), bits.u(1)
        assert not bits.u(1), "scaling matrices are not parsed here"
    bits.ue()
    order = bits.ue()
    if order == 0:
        bits.ue()
    elif order == 1:
        bits.u(1), bits.se(), bits.se()
        for _ in range(bits.ue()):
            bits.se()
    bits.ue(), bits.u(1), bits.ue(), bits.ue()
    if not bits.u(1):
        bits.u(1)
    bits.u(1)
    if bits.u(1):
        bits.ue(), bits.ue(), bits.ue(), bits.ue()
    if not bits.u(1):
        return None
    if bits.u(1) and bits.u(8) == 255:
        bits.u(32)
    if bits.u(1):
        bits.u(1)
    if bits.u(1):
        bits.u(4)
        if bits.u(1):
            bits.u(24)
    if bits.u(1):
        bits.ue(), bits.ue()
    if bits.u(1):
        bits.u(65)
    hrd = bits.u(1) and _skip_hrd(bits)
    hrd = (bits.u(1) and _skip_hrd(bits)) or hrd
    if hrd:
        bits.u(1)
    bits.u(1)
    if not bits.u(1):
        return None
    bits.u(1)
    for _ in range(4):
        bits.ue()
    return bits.at


def _ue_bits(value):
    code = value + 1
    return "0" * (code.bit_length() - 1) + format(code, "b")


def reorder_fields(sps):
    """(max_num_reorder_frames, max_dec_frame_buffering) of an SPS NAL unit."""
    bits = Bits(_unescape(sps)[1:])
    assert _reorder_fields_at(bits) is not None, "the SPS has no bitstream restriction"
    return bits.ue(), bits.ue()


def with_reorder_fields(sps, reorder, buffering):
    """The SPS NAL unit with its two reorder fields set to these values."""
    rbsp = _unescape(sps)
    bits = Bits(rbsp[1:])
    at = _reorder_fields_at(bits)
    assert at is not None, "the SPS has no bitstream restriction"
    head = "".join(format(byte, "08b") for byte in rbsp[1:])[:at]
    tail = head + _ue_bits(reorder) + _ue_bits(buffering) + "1"
    tail += "0" * (-len(tail) % 8)
    body = bytes(int(tail[i:i + 8], 2) for i in range(0, len(tail), 8))
    return rbsp[:1] + _escape(body)


def _boxes(data, start, end):
    while start < end:
        size = int.from_bytes(data[start:start + 4], "big")
        yield bytes(data[start + 4:start + 8]), start, size
        start += size


def _path_to_avcc(data, start=0, end=None, names=AVCC_PATH):
    """(start, size) of every box from moov down to avcC, in whichever track holds it."""
    end = len(data) if end is None else end
    for kind, box_start, box_size in _boxes(data, start, end):
        if kind != names[0]:
            continue
        if len(names) == 1:
            return [(box_start, box_size)]
        inner = box_start + 8 + BOX_HEADERS.get(kind, 0)
        below = _path_to_avcc(data, inner, box_start + box_size, names[1:])
        if below:
            return [(box_start, box_size), *below]
    return None


def understate_reorder(path, reorder, buffering):
    """Sets the reorder fields of every SPS in the MP4 at `path`'s avcC box, in place,
    and gives the fields as they were. The MP4 must keep its index after the media,
    as the ffmpeg tool writes it by default, so that no sample moves."""
    data = bytearray(Path(path).read_bytes())
    boxes = _path_to_avcc(data)
    assert boxes, "no H.264 track"
    mdat = next(s for kind, s, _ in _boxes(data, 0, len(data)) if kind == b"mdat")
    assert mdat < boxes[0][0], "the index comes before the media"
    start, size = boxes[-1]
    avcc = data[start + 8:start + size]
    count = avcc[5] & 0x1F
    at, kept, was = 6, bytearray(avcc[:6]), None
    for _ in range(count):
        length = int.from_bytes(avcc[at:at + 2], "big")
        sps = bytes(avcc[at + 2:at + 2 + length])
        was = was or reorder_fields(sps)
        new = with_reorder_fields(sps, reorder, buffering)
        kept += len(new).to_bytes(2, "big") + new
        at += 2 + length
    kept += avcc[at:]
    grown = len(kept) - len(avcc)
    for box_start, box_size in boxes:
        data[box_start:box_start + 4] = (box_size + grown).to_bytes(4, "big")
    data[start + 8:start + size] = kept
    Path(path).write_bytes(data)
    return was
