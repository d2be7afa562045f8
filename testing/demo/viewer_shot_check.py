#!/usr/bin/env python3
"""Checks a capture of the viewer's window against the demo server's JPEG
pattern (zul-demo-server --pattern jpeg).

  viewer_shot_check.py <window.png>

Finds the head's top-left corner wherever the window shows it (the yellow
bar between the white and the cyan one; its top-left edge less one bar's
width starts an 8x8 block of the white bar), then samples the middle of every bar that is visible above the moving box
and the grey ramp below it: each within 3 per channel of the same frame
encoded as the server does (quality 85, 4:2:0, with cjpeg) and decoded with
djpeg; the samples stay clear of the box, so any frame of the pass will do.
Exit 0 when all match, 1 with the differences otherwise. Needs ImageMagick's
convert and libjpeg-turbo's cjpeg and djpeg.
"""
import os
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scratch import scratch_tree  # noqa: E402

# The viewer decodes JPEG to YUV planes and converts them on the GPU, which
# lands up to 3 away from libjpeg's own conversion on saturated colours
# (cyan's blue: 233 against 236); anything that is not the pattern is far off.
TOLERANCE = 3
# The pattern's eight bars (160 pixels wide each over the top 480 rows) and
# the ramp below (grey x * 255 / 1279).
BARS = [(235, 235, 235), (235, 235, 16), (16, 235, 235), (16, 235, 16), (235, 16, 235), (235, 16, 16),
        (16, 16, 235), (16, 16, 16)]


def parse_ppm(data):
    # P6 <w> <h> <max> then the pixels (no comments from convert).
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos + 1:]


def read_ppm(path):
    return parse_ppm(subprocess.run(["convert", path, "-depth", "8", "ppm:-"], capture_output=True, check=True,
                                    timeout=20).stdout)


def reference():
    """The server's first frame (box at 0), through the JPEG codec."""
    rows = []
    bar_row = b"".join(bytes(c) * 160 for c in BARS)
    ramp_row = b"".join(bytes([x * 255 // 1279] * 3) for x in range(1280))
    for y in range(720):
        row = bar_row if y < 480 else ramp_row
        if 240 <= y < 400:
            box = b"".join(bytes([250 if (x // 20 + (y - 240) // 20) % 2 == 0 else 5] * 3) for x in range(160))
            row = box + row[160 * 3:]
        rows.append(row)
    with scratch_tree() as folder:
        ppm = os.path.join(folder, "frame.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n1280 720\n255\n" + b"".join(rows))
        jpeg = subprocess.run(["cjpeg", "-quality", "85", "-sample", "2x2", ppm], capture_output=True, check=True,
                              timeout=20).stdout
    return parse_ppm(subprocess.run(["djpeg", "-pnm"], input=jpeg, capture_output=True, check=True,
                                    timeout=20).stdout)


def find_origin(width, height, at, expected, step=4):
    """The head's top-left corner wherever it is in the window (a large
    window letterboxes or centres it far from the window's corner): a point
    of the yellow bar with the white bar left of it and the cyan one right of
    it, found on a coarse grid; the yellow bar's top and left edges then give
    the corner, which must start an 8x8 block of the white bar. None when
    no part of the window shows the bars so."""

    def like(p, colour, tolerance=24):
        return all(abs(a - b) <= tolerance for a, b in zip(p, colour))

    # The edges by the middle of each channel's step: the codec blurs an
    # edge evenly across it.
    def yellowish(p):
        return p[0] > 125 and p[1] > 125 and p[2] < 125

    white, yellow, cyan = BARS[0], BARS[1], BARS[2]
    for y in range(0, height, step):
        for x in range(120, width - 160, step):
            if not (like(at(x, y), yellow) and like(at(x - 120, y), white) and like(at(x + 160, y), cyan)):
                continue
            top = y
            while top > 0 and yellowish(at(x, top - 1)):
                top -= 1
            row = min(top + 4, height - 1)
            left = x
            while left > 0 and yellowish(at(left - 1, row)):
                left -= 1
            ox, oy = left - 160, top
            if ox < 0 or ox + 8 > width or oy + 8 > height:
                continue
            block = expected(40, 40)
            if all(abs(p - q) <= TOLERANCE for dx in range(8) for dy in range(8)
                   for p, q in zip(at(ox + dx, oy + dy), block)):
                return ox, oy
    return None


def main():
    width, height, pixels = read_ppm(sys.argv[1])
    _, _, frame = reference()

    def expected(x, y):
        i = (y * 1280 + x) * 3
        return tuple(frame[i:i + 3])

    def at(x, y):
        i = (y * width + x) * 3
        return tuple(pixels[i:i + 3])

    def near(a, b):
        return all(abs(p - q) <= TOLERANCE for p, q in zip(a, b))

    origin = find_origin(width, height, at, expected)
    if origin is None:
        print("no part of the window shows the pattern's white bar beside its yellow one")
        return 1
    ox, oy = origin
    samples = []
    for i in range(len(BARS)):
        for row in (60, 180):
            column = 160 * i + 80
            x, y = ox + column, oy + row
            if x < width and y < height:
                samples.append((f"bar {i + 1} at row {row}", x, y, expected(column, row)))
    for column in (160, 480, 800):
        x, y = ox + column, oy + 600
        if x < width and y < height:
            samples.append((f"ramp at column {column}", x, y, expected(column, 600)))
    wrong = [f"{what}: {at(x, y)} instead of {colour}" for what, x, y, colour in samples if not near(at(x, y), colour)]
    if len(samples) < 8:
        wrong.append(f"only {len(samples)} samples fit the window")
    if wrong:
        print(f"the window (head at {ox},{oy}) does not show the pattern within {TOLERANCE}:")
        for line in wrong:
            print("  " + line)
        return 1
    print(f"the pattern within {TOLERANCE} per channel at {len(samples)} points (head at {ox},{oy})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
