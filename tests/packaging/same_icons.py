#!/usr/bin/env python3
"""Tells whether two sets of icon files show the same pictures.

    same_icons.py COMMITTED_DIR RENDERED_DIR FILE...

Each FILE (a .png, an .ico of PNG frames, or an .icns) is decoded in both
directories and compared frame by frame, size for size. The bytes are not
compared: encoders of other versions write the same picture differently.
The tolerance lets a renderer of another version round a gradient or an
edge differently; the smallest change to the drawing tried, the play
mark's colour moved by 16 levels of 255, differs by twice as much.
Prints each difference and exits 1 if there is one.
"""
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Root mean square of the channel differences, in levels of 255.
TOLERANCE = 1.5


def decode_png(data):
    """Width, height and the RGBA bytes of an 8-bit, non-interlaced PNG."""
    if data[:8] != PNG_SIGNATURE:
        raise ValueError("not a PNG image")
    pos, idat, palette, transparency = 8, b"", None, None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = body
        elif kind == b"tRNS":
            transparency = body
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    if depth != 8 or interlace:
        raise ValueError(f"depth {depth}, interlace {interlace}: only 8-bit non-interlaced is read")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(bytes(row))
        previous = row
    pixels = bytearray()
    for row in rows:
        for x in range(width):
            px = row[x * channels:(x + 1) * channels]
            if colour == 0:
                pixels += bytes((px[0], px[0], px[0], 255))
            elif colour == 2:
                pixels += px + b"\xff"
            elif colour == 3:
                alpha = transparency[px[0]] if transparency and px[0] < len(transparency) else 255
                pixels += palette[3 * px[0]:3 * px[0] + 3] + bytes((alpha,))
            elif colour == 4:
                pixels += bytes((px[0], px[0], px[0], px[1]))
            else:
                pixels += px
    return width, height, bytes(pixels)


def png_frames(path):
    with open(path, "rb") as f:
        width, height, pixels = decode_png(f.read())
    return {(width, height): pixels}


def ico_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    _, kind, count = struct.unpack("<HHH", data[:6])
    if kind != 1:
        raise ValueError("not an icon file")
    frames = {}
    for i in range(count):
        _, _, _, _, _, _, size, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
        width, height, pixels = decode_png(data[offset:offset + size])
        frames[(width, height)] = pixels
    return frames


def icns_frames(path):
    # icns2png (icnsutils, as setup installs) decodes every element to a PNG.
    frames = {}
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["icns2png", "-x", "-o", out, path], check=True, stdout=subprocess.DEVNULL)
        for name in sorted(os.listdir(out)):
            frames.update(png_frames(os.path.join(out, name)))
    return frames


def frames_of(path):
    if path.endswith(".ico"):
        return ico_frames(path)
    if path.endswith(".icns"):
        return icns_frames(path)
    return png_frames(path)


def distance(a, b):
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)) / len(a))


def main():
    committed, rendered, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    differences = 0
    for name in names:
        try:
            have = frames_of(os.path.join(committed, name))
            want = frames_of(os.path.join(rendered, name))
        except (OSError, ValueError, KeyError, zlib.error, subprocess.CalledProcessError) as error:
            print(f"{name}: cannot be read: {error}")
            differences += 1
            continue
        if sorted(have) != sorted(want):
            print(f"{name}: holds sizes {sorted(have)}, the rendering {sorted(want)}")
            differences += 1
            continue
        for size in sorted(want):
            d = distance(have[size], want[size])
            if d > TOLERANCE:
                print(f"{name}: the {size[0]}x{size[1]} picture differs from the rendering by {d:.1f} levels")
                differences += 1
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
