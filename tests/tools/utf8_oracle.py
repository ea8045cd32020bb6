#!/usr/bin/env python3
"""Writes UTF-8 decoding cases and CPython's decoding of each, one per line:
hex of the input bytes, a space, hex of bytes.decode('utf-8', 'replace')
re-encoded. CPython substitutes maximal subparts, the practice under test."""
import itertools
import random
import sys

INTERESTING = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
               0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF]


def cases():
    for b in range(256):
        yield bytes([b])
    for a, b in itertools.product(range(256), repeat=2):
        yield bytes([a, b])
    for lead in range(0xC0, 0x100):
        for rest in itertools.product(INTERESTING, repeat=2):
            yield bytes([lead, *rest])
    for lead in range(0xE0, 0x100):
        for rest in itertools.product(INTERESTING, repeat=3):
            yield bytes([lead, *rest])
    rng = random.Random(20261220)
    # Runs of three-byte sequences, some with the narrow E0 and ED ranges.
    tokens = [b"\xe0\xa0\x80", b"\xe0\x9f\xbf", b"\xed\x9f\xbf", b"\xed\xa0\x80",
              b"\xe1\x80\x80", b"\xe2\x82\xac", b"\xef\xbf\xbf", b"\xe4\xb8\xad",
              b"\xe2\x82", b"\xe2\xc0\x80", b"a", b"\xc3\xa9", b"\xf0\x9f\x98\x80"]
    for _ in range(20000):
        yield b"".join(rng.choice(tokens) for _ in range(rng.randint(2, 8)))
    alphabet = INTERESTING + [0x0A, 0x61, 0xA9, 0xC3, 0xE2, 0x82, 0xAC, 0x98, 0x9F]
    for _ in range(20000):
        yield bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 24)))


def main():
    out = sys.stdout
    for raw in cases():
        decoded = raw.decode("utf-8", "replace").encode("utf-8")
        out.write(f"{raw.hex()} {decoded.hex()}\n")


if __name__ == "__main__":
    main()
