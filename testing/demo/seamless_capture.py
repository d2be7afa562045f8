#!/usr/bin/env python3
"""demo.seamless_windows_show_their_parts: zul-demo-view --seamless against
zul-demo-server --seamless under a private Xvfb (no window manager). The
server streams its 256 x 128 test pattern and describes two windows,
(16,16 96x48) and (144,64 96x48); the single local screen (1280 x 1024) is
paired with the head, so each mirrored window shows its part of the head
stretched five times across and eight times down. Each window's pixels, taken at texel centres, must
match (+-2 per channel) the same head pixels in the head's own view at the
origin (or, where a window covers that view, the pixels one pattern period
away). Skips (exit 77) without Xvfb or import, fails so under CI=true.

Usage: seamless_capture.py <zul-demo-server> <zul-demo-view>"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from view_capture import start_display, stop_client  # noqa: E402
from peer_needed import need_program  # noqa: E402
from scratch import scratch_tree  # noqa: E402

SCALE_X, SCALE_Y = 1280 // 256, 1024 // 128
# (window origin on the head, head point inside it, reference head point
# outside every window: the same point, or one 32 x 16 period away). The
# points lie inside the pattern's tiles: at their edges the enlarged
# picture's filtering blends neighbouring pixels.
SAMPLES = [
    ((16, 16), (20, 24), (20, 24)),
    ((16, 16), (52, 40), (52 - 32, 40)),
    ((144, 64), (150, 80), (150 - 128, 80 - 64)),
    ((144, 64), (200, 100), (200 - 192, 100 - 64)),
]


def main():
    server_bin, view_bin = sys.argv[1:3]
    need_program("import", "imagemagick")
    xvfb = start_display()
    server = subprocess.Popen([server_bin, "--seamless"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    client = None
    try:
        first = server.stdout.readline()
        m = re.match(r"^listening on (wss://\S+) fingerprint ([0-9a-f]{64})$", first.strip())
        if not m:
            print(first)
            print("FAIL: the server did not say where it listens")
            return 1
        client = subprocess.Popen([view_bin, m.group(1), "--fingerprint", m.group(2), "--seconds", "6", "--seamless"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        deadline = time.monotonic() + 30
        for line in client.stdout:
            lines.append(line)
            if "view: head-0 256x128" in line:
                break
            if time.monotonic() > deadline:
                break
        else:
            print("".join(lines))
            print("FAIL: the client opened no view")
            return 1
        width = 1280

        def compared():
            """The windows' samples that differ from the head's view."""
            with scratch_tree() as tmp:
                shot = os.path.join(tmp, "root.rgb")
                subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:" + shot], check=True)
                with open(shot, "rb") as f:
                    px = f.read()

            def at(x, y):
                o = (y * width + x) * 3
                return tuple(px[o:o + 3])

            failures = []
            for (ox, oy), (hx, hy), (rx, ry) in SAMPLES:
                got = at(hx * SCALE_X + SCALE_X // 2, hy * SCALE_Y + SCALE_Y // 2)
                want = at(rx, ry)
                if want == (0, 0, 0) or any(abs(a - b) > 2 for a, b in zip(got, want)):
                    failures.append(f"head ({hx},{hy}): window shows {got}, the head's view {want}")
            return failures

        # Captured until the windows' records, their reveal and the frames
        # drawn into them are in (about 3 s on a quiet machine), while the
        # client runs.
        end = time.monotonic() + 20
        while True:
            failures = compared()
            if not failures or client.poll() is not None or time.monotonic() > end:
                break
            time.sleep(0.2)
        if failures:
            print(subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout)
            stop_client(client)
            print("".join(lines) + client.communicate()[0])
            print("FAIL:\n  " + "\n  ".join(failures))
            return 1
        print("ok: both windows show their parts of the head")
        return 0
    finally:
        if client:
            stop_client(client)
        server.terminate()
        server.wait()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
