#!/usr/bin/env python3
"""viewer_shot_check.py on window captures made here from the pattern's own
frame (the server's first frame through cjpeg and djpeg), a table of cases:
the head at the window's corner, letterboxed far from it in large windows
(under a header bar of the white bar's grey, which a search from the
window's corner meets first), and pictures that are not the pattern (the
bars in another order, a head cut by the window's edge), which must fail.

  viewer_shot_check_test.py <viewer_shot_check.py>

Exit 0 when every case gives the verdict it should, 1 otherwise, 77
without ImageMagick's convert or libjpeg-turbo's cjpeg and djpeg.
"""
import importlib.util
import os
import shutil
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scratch import scratch_tree  # noqa: E402

BACKGROUND = (36, 36, 36)
HEADER = (235, 235, 235)


def window(frame, width, height, left, top, header=0, swap_bars=False):
    """A width x height capture: the 1280x720 frame at (left, top) on a dark
    letterbox, the top `header` rows in the header bar's light grey."""
    row_bytes = []
    blank = bytes(BACKGROUND) * width
    head = bytes(HEADER) * width
    for y in range(height):
        if y < header:
            row_bytes.append(head)
            continue
        fy = y - top
        if not 0 <= fy < 720:
            row_bytes.append(blank)
            continue
        line = frame[fy * 1280 * 3:(fy + 1) * 1280 * 3]
        if swap_bars:
            # Yellow where cyan is and the other way round.
            line = line[:160 * 3] + line[320 * 3:480 * 3] + line[160 * 3:320 * 3] + line[480 * 3:]
        shown = line[:max(0, width - left) * 3]
        row_bytes.append(bytes(BACKGROUND) * left + shown + bytes(BACKGROUND) * (width - left - len(shown) // 3))
    return b"P6\n%d %d\n255\n" % (width, height) + b"".join(row_bytes)


def main():
    if any(shutil.which(tool) is None for tool in ("convert", "cjpeg", "djpeg")):
        print("skipped: needs ImageMagick's convert and libjpeg-turbo's cjpeg and djpeg")
        return 77
    checker = sys.argv[1]
    spec = importlib.util.spec_from_file_location("viewer_shot_check", checker)
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    _, _, frame = check.reference()
    cases = [
        # name, (width, height, left, top, header, swap), passes
        ("the head at the window's corner", (1280, 760, 0, 40, 40, False), True),
        ("letterboxed in a 1920x1080 window", (1920, 1080, 320, 200, 40, False), True),
        ("centred in a 2560x1440 window", (2560, 1440, 640, 380, 40, False), True),
        ("at an odd place past 300x300", (1800, 1200, 333, 417, 0, False), True),
        ("the bars in another order", (1920, 1080, 320, 200, 40, True), False),
        ("no head in the window", (1920, 1080, 0, 2000, 40, False), False),
    ]
    failed = []
    with scratch_tree() as folder:
        for name, (width, height, left, top, header, swap), passes in cases:
            path = os.path.join(folder, "window.ppm")
            with open(path, "wb") as f:
                f.write(window(frame, width, height, left, top, header, swap))
            run = subprocess.run([sys.executable, checker, path], capture_output=True, text=True, timeout=120)
            verdict = run.stdout.strip().splitlines()[0] if run.stdout.strip() else run.stderr.strip()
            ok = (run.returncode == 0) == passes and (not passes or f"head at {left},{top}" in run.stdout)
            print(f"{'ok' if ok else 'WRONG'}: {name}: status {run.returncode}: {verdict}")
            if not ok:
                failed.append(name)
    if failed:
        print(f"{len(failed)} cases gave the wrong verdict: {', '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
