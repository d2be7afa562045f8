#!/usr/bin/env python3
"""demo.view_shows_the_desktop: zul-demo-view against zul-demo-server under a
private Xvfb (or the display in DISPLAY); once the client says it opened the
head's view, the screen is captured with ImageMagick's `import -window root`
and the head's 256 x 128 pixels (the window sits at the origin: no window
manager) must show the server's desktop: the background tile repeated every
32 x 16 pixels away from the moving row, not black, with the moving tiles in
their strip. Skips (exit 77) without Xvfb or import, fails so under CI=true.

Usage: view_capture.py <run-demo> <zul-demo-server> <zul-demo-view>"""
import os
import shutil
import signal
import subprocess
import sys
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xvfb  # noqa: E402
from peer_needed import need_program, unavailable  # noqa: E402
from scratch import scratch_tree  # noqa: E402


def start_display():
    if os.environ.get("DISPLAY"):
        return None
    if not shutil.which("Xvfb"):
        unavailable("no display and no Xvfb (Debian package xvfb)")
    proc = xvfb.start()
    return proc


def stop_client(client):
    """Ends a demo client still running as its user would, by SIGINT: it
    disconnects and removes its temporary folder (a killed one leaves it).
    Killed only when it does not end in time."""
    if client.poll() is not None:
        return
    client.send_signal(signal.SIGINT)
    try:
        client.wait(timeout=20)
    except subprocess.TimeoutExpired:
        client.kill()
        client.wait()


def main():
    run_demo, server, view = sys.argv[1:4]
    need_program("import", "imagemagick")
    xvfb = start_display()
    try:
        client = subprocess.Popen(["bash", run_demo, server, view, "--seconds", "4"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        opened = False
        lines = []
        deadline = time.monotonic() + 30
        for line in client.stdout:
            lines.append(line)
            if "client: view: head-0 256x128" in line:
                opened = True
                break
            if time.monotonic() > deadline:
                break
        if not opened:
            client.kill()
            print("".join(lines))
            print("FAIL: the client opened no view")
            return 1
        def capture():
            with scratch_tree() as tmp:
                shot = os.path.join(tmp, "root.rgb")
                subprocess.run(["import", "-window", "root", "-crop", "256x128+0+0", "-depth", "8", "rgb:" + shot],
                               check=True)
                with open(shot, "rb") as f:
                    return f.read()

        def judged(px):
            """What the capture shows: None when it is the server's desktop,
            else why not."""
            if len(px) != 256 * 128 * 3:
                return f"capture of {len(px)} bytes"

            def at(x, y):
                i = (y * 256 + x) * 3
                return px[i:i + 3]

            # Rows 0..47 and 64..127: the background tile's 32 x 16 period.
            rows = [y for y in range(128) if y < 48 or y >= 64]
            mismatched = sum(1 for y in rows for x in range(256) if at(x, y) != at(x % 32, y % 16))
            black = sum(1 for y in rows for x in range(256) if at(x, y) == b"\0\0\0")
            colours = len({at(x, y) for y in rows for x in range(32)})
            said = f"period mismatches {mismatched}, black pixels {black}, colours in one tile {colours}"
            if mismatched or black == len(rows) * 256 or colours < 2:
                return "the window does not show the server's desktop: " + said
            print(said)
            return None

        # Captured until the pattern's frames have reached the window (a
        # moment on a quiet machine, longer on a loaded one), while the
        # client shows it.
        end = time.monotonic() + 20
        while True:
            failure = judged(capture())
            if failure is None or client.poll() is not None or time.monotonic() > end:
                break
            time.sleep(0.1)
        rest = client.communicate(timeout=30)[0]
        if client.returncode != 0:
            print("".join(lines) + rest)
            print("FAIL: the client exited with", client.returncode)
            return 1
        if failure:
            print("FAIL: " + failure)
            return 1
        print("1 passed, 0 failed")
        return 0
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
