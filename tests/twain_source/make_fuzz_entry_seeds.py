#!/usr/bin/env python3
"""Writes the seed files of the fuzz_entry target: the triplet sequences of a whole session for
each transfer (open, enable without a window, image information, the transfer, end of
transfer), so that fuzzing starts from scans and transfers instead of having to find them.

The target reads its input with libFuzzer's FuzzedDataProvider: containers from the front,
numbers from the back (last byte first). A seed is built as both streams and joined."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus", "fuzz_entry")

# Indices into the target's triplet table and the sizes of their containers.
OPENDS, CLOSEDS, CAP_SET, ENABLEDS = 1, 2, 6, 9
ENDXFER, SETUPMEM, SETUPFILE_SET = 14, 16, 19
IMAGEINFO, LAYOUT_GET, NATIVE, MEMORY, FILE = 24, 25, 29, 30, 31
TRIPLETS = 41
SIZES = {OPENDS: 156, CLOSEDS: 156, CAP_SET: 12, ENABLEDS: 12, ENDXFER: 6, SETUPMEM: 12,
         SETUPFILE_SET: 260, IMAGEINFO: 42, LAYOUT_GET: 28, NATIVE: 8, MEMORY: 42, FILE: 0}
TWFF_BMP = 2
TWMF_APPOWNS, TWMF_POINTER = 0x0001, 0x0008
ICAP_PIXELTYPE, TWON_ONEVALUE, TWTY_UINT16 = 0x0101, 5, 4


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the target takes them

    def number(self, value, width=1):
        """A number of `width` bytes from the back, most significant byte taken first."""
        for shift in range(width - 1, -1, -1):
            self.back.append((value >> (8 * shift)) & 0xFF)

    def call(self, index, container=b"", extra=None):
        self.number(index)        # the triplet
        self.number(1)            # not an arbitrary triplet
        self.number(1)            # a container, not null
        size = SIZES[index]
        self.front += container.ljust(size, b"\0")[:size]
        if extra is not None:
            extra(self)

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def session(mode, transfer):
    s = Seed()
    for value in (mode, 1, 0, 0, 0, 0):  # Mode, Crop, DeSkew, OutType, NumCards - 1, DuplexMode
        s.number(value)
    s.number(40)                     # shade of the card's band
    s.number(1)                      # application Id
    s.number(0)                      # protocol 1.x
    s.number(9)                      # x.9
    s.number(3, 4)                   # supported groups
    s.call(OPENDS, b"\0" * 156)
    transfer(s)
    s.call(ENDXFER)
    s.call(CLOSEDS)
    return s.data()


def enable_and_inform(s):
    s.call(ENABLEDS, struct.pack("<HHQ", 0, 0, 0))
    s.call(IMAGEINFO)
    s.call(LAYOUT_GET)


def native(s):
    enable_and_inform(s)
    s.call(NATIVE)


def memory(s):
    s.call(SETUPMEM)
    enable_and_inform(s)
    # Application-owned buffers handed by pointer: Memory.Flags at offset 26.
    container = b"\0" * 26 + struct.pack("<I", TWMF_APPOWNS | TWMF_POINTER)
    for _ in range(3):
        s.call(MEMORY, container, extra=lambda seed: seed.number(4096, 3))


def file(s):
    s.call(SETUPFILE_SET, b"card.bmp".ljust(256, b"\0") + struct.pack("<Hh", TWFF_BMP, 0))
    enable_and_inform(s)
    s.call(FILE)


def pixel_type(s):
    # ICAP_PIXELTYPE set to colour through a one-value container, then a native transfer.
    container = struct.pack("<HI", TWTY_UINT16, 2)
    s.call(CAP_SET, struct.pack("<HHQ", ICAP_PIXELTYPE, TWON_ONEVALUE, 0),
           extra=lambda seed: (seed.number(len(container)), seed.front.extend(container)))
    native(s)


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {"native_grey": session(2, native), "memory_colour": session(3, memory),
             "file_lineart": session(0, file), "native_pixeltype": session(2, pixel_type)}
    for name, data in seeds.items():
        with open(os.path.join(OUT, "seed_" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
