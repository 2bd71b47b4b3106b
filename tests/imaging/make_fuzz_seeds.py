#!/usr/bin/env python3
"""Writes the seed files of the fuzz_bmp target: small valid BMP files of every depth the
file object reads, and a few near misses. Each seed ends with 54 spare bytes, which the
target uses as operation parameters (6 for its choices, 48 for the row operations)."""
import os
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus", "fuzz_bmp")


def row_bytes(bits, width):
    return ((width * bits + 7) // 8 + 3) & ~3


def bmp(bits, width, height, fill=0x80, dpi=300):
    colours = 1 << bits if bits <= 8 else 0
    offset = 54 + 4 * colours
    stride = row_bytes(bits, width)
    ppm = dpi * 10000 // 254
    head = struct.pack("<2sIHHI", b"BM", offset + stride * height, 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, stride * height, ppm, ppm,
                       colours, colours)
    palette = b"".join(struct.pack("<BBBB", i * 255 // max(colours - 1, 1), i * 255 // max(colours - 1, 1),
                                   i * 255 // max(colours - 1, 1), 0) for i in range(colours))
    pixels = bytes((fill + i * 37) & 0xFF for i in range(stride * height))
    return head + info + palette + pixels


def main():
    os.makedirs(OUT, exist_ok=True)
    spare = bytes(range(54))
    seeds = {
        "grey_5x4.bmp": bmp(8, 5, 4),
        "colour_6x3.bmp": bmp(24, 6, 3),
        "colour_card_24x20.bmp": bmp(24, 24, 20, fill=30),
        "one_bit_10x3.bmp": bmp(1, 10, 3),
        "four_bit_7x2.bmp": bmp(4, 7, 2),
        "truncated_pixels.bmp": bmp(24, 6, 3)[:-5],
        "wrong_magic.bmp": b"MB" + bmp(8, 2, 2)[2:],
        "negative_height.bmp": bmp(8, 4, 2)[:22] + struct.pack("<i", -2) + bmp(8, 4, 2)[26:],
        "sixteen_bit.bmp": bmp(8, 4, 2)[:28] + struct.pack("<H", 16) + bmp(8, 4, 2)[30:],
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data + spare)
    return 0


if __name__ == "__main__":
    sys.exit(main())
