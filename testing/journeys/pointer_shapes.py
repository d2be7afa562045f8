"""Journeys of the pointer as a person sees it over the remote desktop: the
shape the server gives it (`zul-demo-server --cursor KIND`), read from the
X server's own cursor image (XFixes), which a screenshot does not hold."""
import ctypes
import ctypes.util
import time

from journey import TIMEOUT, Failed, Journey
from processes import end_process
import re
import steps  # noqa: E402
import subprocess
from display_sizes import connected_on_its_size, remote_display  # noqa: E402


class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


class ShownCursor:
    """The cursor the X server shows where the pointer is (XFixes'
    GetCursorImage): what a person sees, whichever window set it."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.fixes = ctypes.CDLL(ctypes.util.find_library("Xfixes"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.fixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
        self.fixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failed(f"cannot open the display {display} to read its cursor")

    def read(self):
        """(width, height, hot x, hot y, pixels as 0xAARRGGBB, row by row)."""
        image = self.fixes.XFixesGetCursorImage(self.dpy)
        if not image:
            raise Failed("the X server gave no cursor image")
        c = image.contents
        shown = (c.width, c.height, c.xhot, c.yhot, [c.pixels[i] & 0xFFFFFFFF for i in range(c.width * c.height)])
        self.x11.XFree(image)
        return shown

    def settled(self, still=1.0, timeout=10):
        """The cursor once it has stayed the same for `still` seconds: GTK
        sets a widget's cursor when the pointer's motion reaches it, a
        moment after the move, and the window's cursor shows until then."""
        end = time.monotonic() + timeout
        shown, since = self.read(), time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.1)
            now = self.read()
            if now != shown:
                shown, since = now, time.monotonic()
            elif time.monotonic() - since >= still:
                break
        return shown

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def judged(results, what):
    """Prints the table of (line, ok) results and fails with the failed ones."""
    print("\n".join(f"{'ok  ' if ok else 'FAIL'} {line}" for line, ok in results))
    if not all(ok for _, ok in results):
        raise Failed(f"{what}: " + "; ".join(line for line, ok in results if not ok))


# The demo's cursor (testing/demo/demo_session.hpp): 32 pixels square, its
# hot spot at (3, 5), opaque magenta on and below the diagonal.
DEMO_SIZE, DEMO_HOT = 32, (3, 5)
MAGENTA = 0xFFFF00FF


def the_demo_cursor(shown):
    width, height, hx, hy, pixels = shown
    if (width, height, hx, hy) != (DEMO_SIZE, DEMO_SIZE, *DEMO_HOT):
        return False
    return all(pixels[y * width + x] == (MAGENTA if x <= y else 0) for y in range(height) for x in range(width))


def invisible(shown):
    return not any(p >> 24 for p in shown[4])


def an_arrow(shown):
    """The desktop's own pointer: a visible shape that is not the demo's."""
    return not invisible(shown) and not the_demo_cursor(shown)


def describe(shown):
    width, height, hx, hy, pixels = shown
    return f"{width}x{height} hot spot {hx},{hy}, {sum(1 for p in pixels if p >> 24)} opaque pixels"


# What the server gives (--cursor KIND), the viewer's GDK_SCALE, what the
# pointer must look like over the desktop, and the server's line that says
# the cursor went out (None: it sends no cursor message).
CURSOR_CASES = [
    ("none", "1", "the desktop's arrow", an_arrow, None),
    ("image", "1", "the server's image", the_demo_cursor, "input channel: cursor 7 sent with its image"),
    ("image", "2", "the server's image", the_demo_cursor, "input channel: cursor 7 sent with its image"),
    ("named", "1", "the server's image", the_demo_cursor, "input channel: cursor 7 sent with its image"),
    ("hidden", "1", "nothing", invisible, "input channel: the cursor hidden"),
]


def remote_cursor_shapes_over_the_desktop(viewer, server):
    """The pointer over the remote desktop, as each kind of server gives it
    (a table of cases, a fresh server and viewer each): a server that sends
    no cursor leaves the desktop's arrow there (the pointer was invisible
    over the whole desktop, a person could not see where it was); the
    server's image shows at its size with its hot spot, at GDK_SCALE 1 and
    2, also when the server names it first and sends it once asked (the
    record's `cursor_request`); a hidden cursor shows nothing; over the
    header bar the arrow shows whatever the desktop's cursor is."""
    results = []
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        shown_cursor = ShownCursor(j.home.env["DISPLAY"])
        try:
            for kind, scale, want, judge, sent in CURSOR_CASES:
                what = f"--cursor {kind} at GDK_SCALE {scale}"
                end_process(j.proc, TIMEOUT)
                j.stop_server()
                j.server_lines.clear()
                j.start_server(["--cursor", kind])
                window = steps.connect_and_focus(j, env={"GDK_SCALE": scale})
                if sent:
                    j.wait(lambda: any(sent in line for line in j.server_lines), f"{what}: sent the cursor")
                _, _, width, height = j.geometry(window)
                j.xdotool("mousemove", "--window", window, str(width // 2), str(height // 2))
                seen = shown_cursor.settled()
                results.append((f"{what}: over the desktop {want} ({describe(seen)})", judge(seen)))
                if kind == "named":
                    asked = [e["ids"] for e in j.record() if e["event"] == "cursor_request"]
                    results.append((f"{what}: the image asked for once ({asked})", asked == [[7]]))
                # The header bar is the viewer's own: its arrow, whatever the
                # desktop's cursor.
                j.xdotool("mousemove", "--window", window, str(width // 2), "12")
                seen = shown_cursor.settled()
                results.append((f"{what}: over the header bar the arrow ({describe(seen)})", an_arrow(seen)))
        finally:
            shown_cursor.close()
    judged(results, "the pointer's shape")


def same_shape(local, remote):
    """The viewer's cursor is the remote's: its size, hot spot and opaque
    pixels, the colours within the rounding of premultiplying twice."""
    (lw, lh, lx, ly, lp), (rw, rh, rx, ry, rp) = local, remote
    if (lw, lh, lx, ly) != (rw, rh, rx, ry):
        return False
    for a, b in zip(lp, rp):
        if (a >> 24) != (b >> 24):
            return False
        if any(abs(((a >> s) & 0xFF) - ((b >> s) & 0xFF)) > 2 for s in (0, 8, 16)):
            return False
    return True


# Where the pointer goes on the shared desktop (remote pixels), over what.
# The terminal and the clock are the desktop's own (testing/demo); the
# small terminal is started by the journey with a pointer shape of its own.
DESKTOP_PLACES = [
    ("the terminal (its I-beam)", (200, 150)),
    ("the clock (the root window's arrow)", (880, 124)),
    ("a terminal whose pointer is a hand", (60, 600)),
    ("the terminal again", (200, 150)),
]


def desktop_cursor_follows_the_remote(viewer, server):
    """On the shared desktop (zul-demo-server --desktop, its own Xvfb), the
    pointer moved over the remote's windows (a table of places) takes the
    shape the remote X server shows there: the viewer's cursor is the
    remote's, size, hot spot and pixels (the shared desktop sent no cursor
    and kept the pointer service unreported: the pointer was invisible over
    it, then the desktop's arrow, whatever the remote showed)."""
    results = []
    with Journey(viewer, server, ["--desktop"]) as j:
        remote = remote_display(j)
        hand = subprocess.Popen(["xterm", "-display", remote, "-geometry", "20x3+24+580", "-title", "hand",
                                 "-xrm", "XTerm*pointerShape: hand2"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        local, far = ShownCursor(j.home.env["DISPLAY"]), ShownCursor(remote)
        try:
            window, _ = connected_on_its_size(j)
            j.wait(lambda: subprocess.run(["xdotool", "search", "--name", "^hand$"], env={"DISPLAY": remote},
                                          capture_output=True, timeout=TIMEOUT).returncode == 0,
                   "mapped the terminal with the hand")
            shown = j.wait(lambda: re.findall(r"Remote desktop (\d+)x(\d+) shown \S+ in \d+x\d+: scale ([\d.]+), "
                                              r"at (-?\d+),(-?\d+), window (-?\d+),(-?\d+)", j.log()),
                           "placed the desktop in the window")[-1]
            _, _, scale, xo, yo, wx, wy = (float(v) for v in shown)
            for what, (rx, ry) in DESKTOP_PLACES:
                j.xdotool("mousemove", "--window", window, str(round(wx + xo + rx * scale)),
                          str(round(wy + yo + ry * scale)))
                wanted = far.settled()
                end_at = time.monotonic() + 10
                seen = local.settled()
                while not same_shape(seen, wanted) and time.monotonic() < end_at:
                    seen = local.settled()
                    wanted = far.settled(still=0.3)
                results.append((f"over {what}: the viewer shows the remote's {describe(wanted)} ({describe(seen)})",
                                same_shape(seen, wanted)))
        finally:
            local.close()
            far.close()
            end_process(hand, TIMEOUT)
    judged(results, "the shared desktop's cursor")


POINTER_SHAPE_JOURNEYS = {
    "desktop_cursor_follows_the_remote": desktop_cursor_follows_the_remote,
    "remote_cursor_shapes_over_the_desktop": remote_cursor_shapes_over_the_desktop,
}
