"""Journeys of the pointer as a person sees it over the remote desktop: the
shape the server gives it (`zul-demo-server --cursor KIND`), read from the
X server's own cursor image (XFixes), which a screenshot does not hold."""
import ctypes
import ctypes.util
import time

from journey import TIMEOUT, Failed, Journey
from processes import end_process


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
    import journeys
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
                window = journeys.connect_and_focus(j, env={"GDK_SCALE": scale})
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
    print("\n".join(f"{'ok  ' if ok else 'FAIL'} {line}" for line, ok in results))
    if not all(ok for _, ok in results):
        raise Failed("the pointer's shape: " + "; ".join(line for line, ok in results if not ok))


POINTER_SHAPE_JOURNEYS = {
    "remote_cursor_shapes_over_the_desktop": remote_cursor_shapes_over_the_desktop,
}
