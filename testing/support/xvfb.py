"""A private Xvfb for a test, started one way by every caller: the C++
fixture (support/xvfb.hpp) and run-demo run this file as a program, the
drive scripts import start().

  python3 xvfb.py -displayfd FD [Xvfb options...]

becomes Xvfb (the same process: stopping it stops the server) with the
options every test server takes, and writes its display number to FD once
it accepts clients.

The options:
- -displayfd: the server picks a display number no live server holds. It
  replaces a socket left by a killed server, passes over one it may not
  remove (another user's), takes no lock file, and two servers starting at
  once get different numbers (tried with twelve at a time, as root and as
  nobody).
- -noreset: without it the server starts over each time its last client
  disconnects, and a client connecting meanwhile fails with "Can't open
  display" (4 in 300 back-to-back xrandr calls here); starting over also
  drops the monitors that xrandr --setmonitor made.
- -nolisten tcp: local clients only.
"""
import os
import subprocess
import sys

OPTIONS = ["-noreset", "-nolisten", "tcp"]


def start(screen="1280x1024x24"):
    """Starts a server with one screen of that size, sets DISPLAY to it and
    returns its process; DISPLAY is left unset when it did not start."""
    r, w = os.pipe()
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "-displayfd", str(w), "-screen", "0", screen],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = read_display_number(r)
    if number:
        os.environ["DISPLAY"] = ":" + number
    return proc


def read_display_number(r):
    """The display number an X server started with -displayfd writes to the
    pipe's read end `r` (closed here), or "" when it ended first."""
    number = b""
    while not number.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            break
        number += c
    os.close(r)
    return number.decode().strip()


if __name__ == "__main__":
    try:
        os.execvp("Xvfb", ["Xvfb"] + OPTIONS + sys.argv[1:])
    except OSError as e:
        print(f"xvfb.py: cannot run Xvfb: {e}", file=sys.stderr)
        sys.exit(127)
