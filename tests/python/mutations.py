"""Seeded byte-level mutations of a media file, the fuzzer's raw material: the same
seed and the same bytes always give the same mutant, so a seed names a case."""

import random

# Values that tend to break length fields, counters and flags.
INTERESTING_BYTES = (0x00, 0x01, 0x7F, 0x80, 0xFF)


def flip_bits(data, rng):
    count = rng.randint(1, 8)
    for _ in range(count):
        data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    return f"flipped {count} bits"


def set_bytes(data, rng):
    count = rng.randint(1, 8)
    for _ in range(count):
        data[rng.randrange(len(data))] = rng.choice(INTERESTING_BYTES + (rng.randrange(256),))
    return f"set {count} bytes"


def _chunk(data, rng):
    size = rng.randint(1, max(1, len(data) // 8))
    start = rng.randrange(len(data) - size + 1)
    return start, size


def delete_chunk(data, rng):
    start, size = _chunk(data, rng)
    del data[start:start + size]
    return f"deleted {size} bytes at {start}"


def duplicate_chunk(data, rng):
    start, size = _chunk(data, rng)
    at = rng.randrange(len(data) + 1)
    data[at:at] = data[start:start + size]
    return f"copied {size} bytes from {start} to {at}"


def truncate(data, rng):
    at = rng.randrange(len(data))
    del data[at:]
    return f"cut at {at}"


OPERATORS = (flip_bits, set_bytes, delete_chunk, duplicate_chunk, truncate)


def mutate(original, seed):
    """One to three operators applied to a copy of `original`; returns the mutant
    and what was done to it."""
    rng = random.Random(seed)
    data = bytearray(original)
    done = []
    for _ in range(rng.randint(1, 3)):
        if not data:
            break
        done.append(rng.choice(OPERATORS)(data, rng))
    return bytes(data), done
