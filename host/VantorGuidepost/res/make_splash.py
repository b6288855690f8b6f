"""Writes the splash bitmap: make_splash.py OUT. 474 x 299, 8 bits per pixel, a 256-entry
colour table; every entry a colour of its own, so that a wrong index shows on screen."""
import struct
import sys

WIDTH, HEIGHT = 474, 299


def colour(i):
    # Night-blue ramp with a warm band: distinct (r, g, b) for every index.
    return (i * 7 % 256, (i * 3 + 40) % 256, 255 - i)


def index(x, y):
    if x < 4 or y < 4 or x >= WIDTH - 4 or y >= HEIGHT - 4:
        return 255
    band = (x + 2 * y) // 37 % 2
    return (x * 200 // WIDTH + y * 55 // HEIGHT + band * 1) % 255


def main(out):
    stride = (WIDTH + 3) & ~3
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in map(colour, range(256)))
    rows = []
    for y in range(HEIGHT - 1, -1, -1):  # bottom-up, as a DIB stores it
        row = bytes(index(x, y) for x in range(WIDTH))
        rows.append(row + b"\0" * (stride - WIDTH))
    bits = b"".join(rows)
    offset = 14 + 40 + len(table)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 8, 0, len(bits), 2835, 2835, 256, 0)
    header = struct.pack("<2sIHHI", b"BM", offset + len(bits), 0, 0, offset)
    with open(out, "wb") as f:
        f.write(header + info + table + bits)


main(sys.argv[1])
