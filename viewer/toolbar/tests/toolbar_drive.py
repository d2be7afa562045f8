#!/usr/bin/env python3
"""The session toolbars under a private Xvfb whose one 3840x1080 screen
the viewer is told is two 1920x1080 monitors, driven through the toolbar
gallery with xdotool.

  toolbar_drive.py toolbar <gallery> <dir>      peeking, revealed, drags past 4 points, a 4-point click
  toolbar_drive.py hover <gallery> <dir>        a row's buttons only under the pointer
  toolbar_drive.py picker <gallery> <dir>       picker sheet, Apply over both monitors
  toolbar_drive.py picker-escape <gallery> <dir> the sheet keeps input; Escape cancels
  toolbar_drive.py seamless <gallery> <dir>     placed top centre; its child panel follows a drag
  toolbar_drive.py screenshots <gallery> <dir>  the toolbar, its popovers, the picker

Skips (exit 77) when a tool it needs is missing, naming its Debian package;
under CI=true the same fails (peer_needed)."""
import os
import queue
import re
import subprocess
import sys
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "support"))
import xvfb  # noqa: E402
from peer_needed import need_program, unavailable  # noqa: E402

TIMEOUT = 15


def start_display():
    need_program("Xvfb", "xvfb")
    need_program("xdotool", "xdotool")
    proc = xvfb.start("3840x1080x24")
    # The viewer is told the two monitors through its test hook. Xvfb has
    # one output, and GDK shows only monitors that have one, so a split made
    # with xrandr --setmonitor never reached the viewer (it did not even
    # outlast the xrandr call while the server reset after each client).
    os.environ["ZUL_TEST_MONITORS"] = "0,0,1920,1080;1920,0,1920,1080"
    os.environ["ZUL_TEST_MONITOR_NAMES"] = "LEFT,RIGHT"
    return proc


class Scene:
    def __init__(self, gallery, scene):
        env = dict(os.environ, GDK_BACKEND="x11")
        self.proc = subprocess.Popen([gallery, scene], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, pattern, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            self.seen.append(line)
            m = re.match(pattern, line)
            if m:
                return m
        raise AssertionError(f"no line like {pattern!r}; saw {self.seen[-12:]}")

    def saw_or_wait(self, pattern, since=0):
        """A line like the pattern among those seen after line `since`, or
        the next one: for events whose order among others is not fixed."""
        for line in self.seen[since:]:
            m = re.match(pattern, line)
            if m:
                return m
        return self.wait_for(pattern)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def xdo(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True, timeout=TIMEOUT)


def drive_toolbar(gallery, _folder):
    s = Scene(gallery, "toolbar")
    try:
        s.wait_for(r"ready 1920 1080")
        bx, by = map(int, s.wait_for(r"display-button (\d+) (\d+)").groups())
        s.wait_for(r"reveal revealed (\d+) 0 ")
        xdo("mousemove", 960, 700)
        s.wait_for(r"reveal hidden")
        xdo("mousemove", 30, 0)  # the top edge beside the toolbar
        s.wait_for(r"reveal peeking")
        xdo("mousemove", 960, 0)  # the top edge above it
        # Revealed and slid all the way in: a press while it still slides
        # (slower on a loaded machine) misses the button, above the pointer.
        m = s.wait_for(r"reveal revealed (-?\d+) 0 (\d+) (\d+)")
        left = int(m.group(1))
        # A drag of 60 points, starting on the display button: the toolbar
        # follows horizontally and the button is not clicked.
        xdo("mousemove", bx, by)
        xdo("mousedown", 1)
        for step in range(1, 7):
            xdo("mousemove", bx + 10 * step, by + 3)
            time.sleep(0.03)
        xdo("mouseup", 1)
        m = s.wait_for(rf"reveal revealed {left + 60} ")
        time.sleep(0.3)
        if any(l.startswith("popover display open") for l in s.seen):
            raise AssertionError("the drag clicked the button beneath")
        # Just past the 4 points: a press that travels 6 is a drag too.
        nx = bx + 60
        xdo("mousemove", nx, by)
        xdo("mousedown", 1)
        xdo("mousemove", nx + 3, by)
        xdo("mousemove", nx + 6, by)
        xdo("mouseup", 1)
        s.wait_for(rf"reveal revealed {left + 66} ")
        time.sleep(0.3)
        if any(l.startswith("popover display open") for l in s.seen):
            raise AssertionError("the 6-point drag clicked the button beneath")
        # A press whose path is 4 points (not longer) is a click: the
        # popover opens and the toolbar stays.
        nx += 6
        xdo("mousemove", nx, by)
        xdo("mousedown", 1)
        xdo("mousemove", nx + 2, by)
        xdo("mousemove", nx + 4, by)
        xdo("mouseup", 1)
        s.wait_for(r"popover display open")
        time.sleep(0.2)
        while not s.lines.empty():
            s.seen.append(s.lines.get())
        last = [l for l in s.seen if l.startswith("reveal revealed")][-1]
        if last.split()[2] != str(left + 66):
            raise AssertionError(f"the click moved the toolbar: {last}")
        print("toolbar: peeking, revealed, dragged 60 and 6 points, a 4-point press clicked")
    finally:
        s.stop()


def drive_picker(gallery, _folder):
    s = Scene(gallery, "picker")
    try:
        s.wait_for(r"ready")
        t1 = tuple(map(int, s.wait_for(r"tile 1 (\d+) (\d+)").groups()))
        t2 = tuple(map(int, s.wait_for(r"tile 2 (\d+) (\d+)").groups()))
        apply = tuple(map(int, s.wait_for(r"apply (\d+) (\d+)").groups()))
        # The session window is the only window: no window manager moves
        # it from 0, 0; the picker is a sheet inside it.
        xdo("mousemove", *t1, "click", 1)
        s.wait_for(r"highlights 1")
        xdo("mousemove", *t2, "click", 1)
        s.wait_for(r"highlights 2")
        xdo("mousemove", *apply, "click", 1)
        s.wait_for(r"picker answer 2")
        answered = len(s.seen)
        s.wait_for(r"layout request 2 heads: 0,0,1920x1080 1920,0,1920x1080")
        s.wait_for(r"head 0 in the session window on LEFT")
        s.wait_for(r"head 1 in its own window on RIGHT")
        s.wait_for(r"multi-monitor active, windows 2")
        s.saw_or_wait(r"sheet dismissed", answered)
        s.saw_or_wait(r"highlights 0", answered)  # the picker has gone, and its highlight
        time.sleep(0.5)
        requests = [l for l in s.seen if l.startswith("layout request")]
        if len(requests) != 1:
            raise AssertionError(f"layout requests: {requests}")
        print("picker: two monitors chosen, one layout request, one window per monitor")
    finally:
        s.stop()


def drive_picker_escape(gallery, _folder):
    s = Scene(gallery, "picker")
    try:
        s.wait_for(r"ready")
        t1 = tuple(map(int, s.wait_for(r"tile 1 (\d+) (\d+)").groups()))
        xdo("mousemove", *t1, "click", 1)
        s.wait_for(r"highlights 1")
        # The backdrop takes the pointer: a click beside the sheet reaches
        # nothing beneath, and keys go to the sheet, not the remote display.
        xdo("mousemove", 60, 600, "click", 1)
        # No window manager gives the window the keyboard: the drive does.
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^zul session$"],
                                capture_output=True, text=True, timeout=TIMEOUT).stdout.split()[-1]
        xdo("windowfocus", "--sync", window)
        xdo("key", "a")
        xdo("key", "Escape")
        s.wait_for(r"picker cancelled")
        answered = len(s.seen)
        s.saw_or_wait(r"sheet dismissed", answered)
        s.saw_or_wait(r"highlights 0", answered)
        if any(l.startswith("remote key") for l in s.seen):
            raise AssertionError(f"a key reached the content under the sheet: {s.seen}")
        # Once it has gone, the keyboard is the remote display's again.
        xdo("key", "b")
        s.wait_for(r"remote key b")
        if any(l.startswith("picker answer") for l in s.seen):
            raise AssertionError("Escape applied")
        print("picker: the sheet kept the keyboard, Escape cancelled once, the focus came back")
    finally:
        s.stop()


def fade_judged(lines, row, way):
    """A row's hover button faded `way` (in or out) through values in
    between, over about 0.15 s (0.1 to 0.4 s from its first step to its
    last: the frame clock's steps, a loaded machine's late frames)."""
    steps = [(float(m.group(1)), int(m.group(2))) for m in
             (re.match(rf"hover opacity {row} ([0-9.]+) (\d+)$", line) for line in lines) if m]
    between = [v for v, _ in steps if 0.02 < v < 0.98]
    if not between:
        raise AssertionError(f"row {row}'s button faded {way} at once: {steps}")
    took = (steps[-1][1] - steps[0][1]) / 1000
    if not 0.1 <= took <= 0.4:
        raise AssertionError(f"row {row}'s button faded {way} in {took:.2f} s, not about 0.15 s: {steps}")


def drive_hover(gallery, _folder):
    s = Scene(gallery, "session-popover")
    try:
        s.wait_for(r"popover session open")
        n = int(s.wait_for(r"hover-rows (\d+)").group(1))
        rows = {}
        for line in s.seen:
            m = re.match(r"hover-row (\d+) (-?\d+) (-?\d+) button (-?\d+) (-?\d+)", line)
            if m:
                rows[int(m.group(1))] = tuple(map(int, m.groups()[1:]))
        if len(rows) != n or n < 2:
            raise AssertionError(f"rows with hover buttons: {rows}")
        xdo("mousemove", 1500, 900)  # away from the popover
        s.wait_for(r"hover visible -$")
        for i, (x, y, _bx, _by) in sorted(rows.items()):
            seen = len(s.seen)
            xdo("mousemove", x, y)
            s.wait_for(rf"hover visible {i}$")
            s.saw_or_wait(rf"hover opacity {i} 1\.0+ \d+$", seen)
            fade_judged(s.seen[seen:], i, "in")
        seen = len(s.seen)
        xdo("mousemove", 1500, 900)
        s.wait_for(r"hover visible -$")
        s.saw_or_wait(rf"hover opacity {n - 1} 0\.0+ \d+$", seen)
        fade_judged(s.seen[seen:], n - 1, "out")
        # Shown, a row's button takes its click: the last row is bob's
        # disconnect (collaborators come after the notifications).
        x, y, bx, by = rows[n - 1]
        xdo("mousemove", x, y)
        s.wait_for(rf"hover visible {n - 1}$")
        xdo("mousemove", bx, by, "click", 1)
        s.wait_for(r"action disconnect-collaborator bob")
        print(f"hover: {n} rows show their buttons only under the pointer, fading in and out over 0.15 s; "
              "a shown one clicks")
    finally:
        s.stop()


def window_geometry(name):
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", name], capture_output=True,
                           text=True, timeout=TIMEOUT).stdout.split()
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[-1]], capture_output=True, text=True,
                              timeout=TIMEOUT).stdout
    g = dict(line.split("=", 1) for line in geometry.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def wait_geometry(name, x, y):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        g = window_geometry(name)
        if g[:2] == (x, y):
            return g
        time.sleep(0.05)
    raise AssertionError(f"{name} at {g[:2]}, not {(x, y)}")


def drive_seamless(gallery, _folder):
    s = Scene(gallery, "seamless")
    try:
        x, y = map(int, s.wait_for(r"ready (-?\d+) (-?\d+)").groups())
        gx, gy, width, height = window_geometry("^Toolbar$")
        # Top centre of the first monitor; the row 38 points high plus 12 of
        # padding above and below.
        if gy != 0 or abs(gx + width / 2 - 960) > 1 or y != 0:
            raise AssertionError(f"the seamless toolbar sits at {gx},{gy} ({width}x{height})")
        if height != 38 + 24:
            raise AssertionError(f"the seamless toolbar is {height} high")
        s.wait_for(r"children 1")
        wait_geometry("zul child panel", 900, 300)
        # A drag on the toolbar's background (its padding, off the buttons)
        # moves it, and the child panel by the same offset.
        tx, ty, _, _ = window_geometry("^Toolbar$")
        xdo("mousemove", tx + 5, ty + 30)
        xdo("mousedown", 1)
        for step in range(1, 11):
            xdo("mousemove", tx + 5 + 10 * step, ty + 30 + 5 * step)
            time.sleep(0.03)
        xdo("mouseup", 1)
        wait_geometry("^Toolbar$", tx + 100, ty + 50)
        wait_geometry("zul child panel", 1000, 350)
        print("seamless: top centre of the first monitor, 62 high; dragged with its child panel")
    finally:
        s.stop()


def screenshots(gallery, folder):
    need_program("import", "imagemagick")
    os.makedirs(folder, exist_ok=True)
    for scene, ready in (("toolbar", r"reveal revealed"), ("display-popover", r"popover display open"),
                         ("session-popover", r"popover session open"), ("input-popover", r"popover input open"),
                         ("picker", r"apply")):
        s = Scene(gallery, scene)
        try:
            s.wait_for(ready)
            time.sleep(0.6)
            path = os.path.join(folder, f"{scene}.png")
            subprocess.run(["import", "-window", "root", "-crop", "1920x1080+0+0", path], check=True,
                           timeout=TIMEOUT)
            print("wrote", path)
        finally:
            s.stop()


def main():
    part, gallery, folder = sys.argv[1], sys.argv[2], sys.argv[3]
    server = start_display()
    try:
        {"toolbar": drive_toolbar, "hover": drive_hover, "picker": drive_picker,
         "picker-escape": drive_picker_escape, "seamless": drive_seamless,
         "screenshots": screenshots}[part](gallery, folder)
    finally:
        server.terminate()
        server.wait(timeout=5)


if __name__ == "__main__":
    main()
