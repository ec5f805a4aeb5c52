#!/usr/bin/env python3
"""Writes the sample firmware image that the loader is built with when no real image is given.

The sample is no firmware: it is a deterministic test pattern of 16384 bytes in which every
256-byte block is a permutation of all byte values, so each value (the dialogue's ESC 0x1B,
ACK 0x06 and NAK 0x15, and 0xFF, among them) travels in every block, and no two blocks are
alike. Run it from anywhere; it rewrites sample-firmware-1.09.bin next to itself.
"""
import pathlib

IMAGE_SIZE = 16384
BLOCK_SIZE = 256
STEP = 167          # odd, so k * STEP runs through every byte value within a block
BLOCK_OFFSET = 13   # shifts the permutation from block to block
BASE = 0x5A


def sample_byte(k: int) -> int:
    return (STEP * k + BLOCK_OFFSET * (k // BLOCK_SIZE) + BASE) & 0xFF


def main() -> None:
    image = bytes(sample_byte(k) for k in range(IMAGE_SIZE))
    for start in range(0, IMAGE_SIZE, BLOCK_SIZE):
        assert len(set(image[start:start + BLOCK_SIZE])) == BLOCK_SIZE
    target = pathlib.Path(__file__).resolve().parent / "sample-firmware-1.09.bin"
    target.write_bytes(image)


if __name__ == "__main__":
    main()
