#!/usr/bin/env python3
"""Packs PNG images into one Windows icon file, each stored as it is.

    write_ico.py OUT.ico FRAME.png...

Every frame keeps the PNG bytes it was given, so the icon changes only when
a frame does, whatever image tools are installed.
"""
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data, name):
    # The first chunk of a PNG is IHDR: width and height lead its data.
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        sys.exit(f"write_ico.py: {name} is not a PNG image")
    width, height = struct.unpack(">II", data[16:24])
    if not (1 <= width <= 256 and 1 <= height <= 256):
        sys.exit(f"write_ico.py: {name} is {width}x{height}; an icon frame is at most 256x256")
    return width, height


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: write_ico.py OUT.ico FRAME.png...")
    frames = []
    for name in sys.argv[2:]:
        with open(name, "rb") as f:
            data = f.read()
        frames.append((png_size(data, name), data))

    header = struct.pack("<HHH", 0, 1, len(frames))
    entries = b""
    offset = len(header) + 16 * len(frames)
    for (width, height), data in frames:
        # A size of 256 is written as 0; the format has one byte for it.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(header + entries + b"".join(data for _, data in frames))


if __name__ == "__main__":
    main()
