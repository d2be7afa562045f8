"""The journey harness: the real zulviewer, as a person runs it, under a
private Xvfb with openbox as the window manager, driven by XTest
(xdotool), against `zul-demo-server --record FILE`. A journey judges what
the server received (the record, one JSON object a line), the viewer's exit
status and log, and the window's pixels.

  with Journey(viewer, server) as j:       # a display, openbox, the server
      j.open_viewer()                       # a connection file, signed in by token
      j.wait_log("Flow state: connected")
      j.click_view()
      j.key("a")
      j.wait_record(lambda e: e["event"] == "key" and e.get("text") == "a")

Without Xvfb, openbox, xdotool or ImageMagick a journey skips with the
reason on a developer's machine and fails under CI=true (peer_needed).
"""
import ctypes
import ctypes.util
import datetime
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "viewer", "program", "tests"))
import peer_needed  # noqa: E402
from processes import end_process  # noqa: E402
import xorg_input  # noqa: E402
import xvfb  # noqa: E402
from program_drive import Home, TITLE  # noqa: E402
from scratch import scratch_folder, remove_scratch  # noqa: E402
import math

# Each wait: generous, as CI runs the journeys beside the other tests; a
# journey that passes never waits this long.
TIMEOUT = 30
# The recording server's ports: below the kernel's local range (32768 and
# up by default), which it hands out by itself.
SERVER_PORTS = (20000, 32000)

# The demo server's pattern moves every this many milliseconds in a journey
# (the server's own default is 100, ten frames a second): the viewer decodes
# and draws the whole head with each frame, most of a journey's CPU while it
# only waits for a menu or a log line. A journey that needs the stream's pace
# or its load (frame rates, pictures judged as they move, menus and input
# under a streaming session on a busy core) asks for STREAM_PACE.
# ZUL_JOURNEY_FRAME_INTERVAL sets the default for a run (100: every journey
# at the stream's full pace).
FRAME_INTERVAL = int(os.environ.get("ZUL_JOURNEY_FRAME_INTERVAL") or 400)
STREAM_PACE = 100

# GTK's renderer in a journey that looks at no pixel (Journey(pixels=False)):
# Cairo. Under Xvfb GL is llvmpipe, which shades the whole window on the CPU
# at every frame GTK's GL renderer draws; the viewer itself chooses Cairo
# there (its windows, and its display views showing their heads from
# memory), so a journey that looks at pixels keeps the viewer's own choice
# and judges what a person on a software-rendered desktop sees, and one that
# looks at none names Cairo itself (what a person's GPU would not choose).
# screenshot() fails a journey that asked for Cairo: no pixel is judged as
# the harness, rather than the viewer, chose to draw it.
# ZUL_JOURNEY_GSK_RENDERER=gl keeps every journey on GL (GTK's GL renderer
# and the display views drawing through GL, ZUL_DISPLAY_PAINT=gl: a
# renderer fault hunted through the journeys, or the GL path's cost
# measured).
NO_PIXELS_RENDERER = "cairo"
ALL_ON_GL = os.environ.get("ZUL_JOURNEY_GSK_RENDERER") == "gl"
# Set in the viewer's environment when the harness chose Cairo.
NO_PIXELS = "ZUL_JOURNEY_NO_PIXELS"

# The window manager of a journey that names none: openbox, or the one
# ZUL_JOURNEY_WINDOW_MANAGER names (xvfb.WINDOW_MANAGERS: every journey
# run under mutter or xfwm4, as a person on GNOME or Xfce meets it).
WINDOW_MANAGER = os.environ.get("ZUL_JOURNEY_WINDOW_MANAGER") or "openbox"


def pixels_allowed(env):
    """Fails the journey when the programs of `env` draw with the renderer
    the harness chose for a journey that looks at no pixels."""
    if env.get(NO_PIXELS):
        raise Failed("this journey looks at the screen's pixels, but it runs with GSK_RENDERER="
                     f"{NO_PIXELS_RENDERER}: create its Journey with pixels=True (the default) to judge what "
                     "GTK's GL renderer draws")


class Failed(Exception):
    pass


class XTest:
    """Key presses as a keyboard makes them: one X keycode down or up
    through the XTest extension (xdotool's `key` also presses the keys of
    the modifiers a keysym needs, so Right Ctrl comes with Left Ctrl)."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeRelativeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failed(f"cannot open the display {display} for XTest")

    def key(self, keycode, down):
        self.xtst.XTestFakeKeyEvent(self.dpy, keycode, 1 if down else 0, 0)
        self.x11.XSync(self.dpy, 0)

    def focus_nothing(self):
        """No window has the keyboard (X drops its keys), as for the moment
        a window manager moves the keyboard from a closed window to the
        next."""
        self.x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.x11.XSetInputFocus(self.dpy, 0, 0, 0)
        self.x11.XSync(self.dpy, 0)

    def focus(self):
        """The window that has the keyboard's focus now and its ancestors up
        to the root (GTK gives the focus to a window inside its toplevel's):
        [] for none, [1] for the pointer's root."""
        self.x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                            ctypes.POINTER(ctypes.c_int)]
        self.x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
                                        ctypes.POINTER(ctypes.c_uint)]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x11.XGetInputFocus(self.dpy, ctypes.byref(window), ctypes.byref(revert))
        chain = [window.value] if window.value else []
        while window.value > 1:
            root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
            if not self.x11.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent),
                                       ctypes.byref(children), ctypes.byref(count)):
                break
            if children.value:
                self.x11.XFree(children)
            if not parent.value:
                break
            window = parent
            chain.append(parent.value)
        return chain

    def move_relative(self, dx, dy):
        """The core pointer moved by dx, dy in the server itself (xdotool's
        mousemove_relative reads the position and moves to it plus the step,
        which races with a program that moves the pointer too)."""
        self.xtst.XTestFakeRelativeMotionEvent(self.dpy, dx, dy, 0)
        self.x11.XSync(self.dpy, 0)

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


def xlib():
    """libX11 with the prototypes of the calls the journeys' own X clients
    share: opening the display, the root window, a window of their own and
    atoms."""
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + \
        [ctypes.c_ulong] * 2
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


class _Attributes(ctypes.Structure):
    # XWindowAttributes (the rest is room).
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p), ("pad", ctypes.c_long * 16)]


class _Image(ctypes.Structure):
    # XImage up to bits_per_pixel (the rest is Xlib's).
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Popups:
    """The pop-ups on the screen: GTK shows each menu, submenu, popover,
    drop-down list and tooltip as a window of its own over the others (an
    override-redirect child of the root window, which no window manager
    places). `shown()` lists those mapped now as (id, x, y, width, height),
    in the screen's pixels, but for the windows `ignored` (the window
    manager's own: mutter's compositing overlay covers the screen, xfwm4
    keeps one off it)."""

    def __init__(self, display, ignored=()):
        self.ignored = set(ignored)
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                        ctypes.POINTER(ctypes.c_uint)]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_Attributes)]
        self.x11.XGetImage.restype = ctypes.POINTER(_Image)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.POINTER(_Image)]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A pop-up may go between the query and the look at it: Xlib's own
        # handler ends the program on that BadWindow, this one ignores it.
        self.ignore = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda dpy, event: 0)
        self.x11.XSetErrorHandler(self.ignore)
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failed(f"cannot open the display {display}")
        self.root = self.x11.XDefaultRootWindow(self.dpy)

    def shown(self):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x11.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return []
        ids = [children[i] for i in range(count.value) if children[i] not in self.ignored]
        if children:
            self.x11.XFree(children)
        found = []
        for w in ids:
            a = _Attributes()
            # A window gone since the query has no attributes.
            if self.x11.XGetWindowAttributes(self.dpy, w, ctypes.byref(a)) and a.override_redirect \
                    and a.map_state == 2 and a.width > 1 and a.height > 1:
                found.append((w, a.x, a.y, a.width, a.height))
        return found

    def area(self, x, y, width, height):
        """The screen's pixels in that rectangle as the X server holds
        them (bytes, 32 bits a pixel, `width` a row), or None outside the
        screen."""
        image = self.x11.XGetImage(self.dpy, self.root, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        try:
            i = image.contents
            rows = ctypes.string_at(i.data, i.bytes_per_line * i.height)
            return b"".join(rows[r * i.bytes_per_line:r * i.bytes_per_line + 4 * width] for r in range(height))
        finally:
            self.x11.XDestroyImage(image)

    def screen(self):
        """The whole screen's pixels now: (bytes, bytes a row)."""
        a = _Attributes()
        self.x11.XGetWindowAttributes(self.dpy, self.root, ctypes.byref(a))
        return self.area(0, 0, a.width, a.height), a.width * 4

    def drawn(self, popup, behind):
        """The pop-up's (id, x, y, width, height) pixels once it shows its
        own: they differ from those of the screen `behind` (screen())
        there and are not all one colour; None before."""
        _, x, y, w, h = popup
        pixels, row = behind
        x, y = max(x, 0), max(y, 0)
        now = self.area(x, y, w, h)
        if not now or not pixels:
            return False
        w = len(now) // 4 // h
        before = b"".join(pixels[(y + r) * row + 4 * x:(y + r) * row + 4 * (x + w)] for r in range(h))
        if now == before or len(set(now[k:k + 4] for k in range(0, len(now), 16))) <= 1:
            return None
        return now

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


class WindowCloser:
    """A window's close button as the window manager presses it (the
    WM_DELETE_WINDOW message) and whether a window is shown."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XInternAtom.restype = ctypes.c_ulong
        self.x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.POINTER(_Event)]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_Attributes)]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failed(f"cannot open the display {display}")

    def close(self, window):
        e = _Event()
        e.xclient.type = 33  # ClientMessage
        e.xclient.window = int(window)
        e.xclient.message_type = self.x11.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        e.xclient.format = 32
        e.xclient.data[0] = self.x11.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        self.x11.XSendEvent(self.dpy, int(window), 0, 0, ctypes.byref(e))
        self.x11.XSync(self.dpy, 0)

    def shown(self, window):
        a = _Attributes()
        if not self.x11.XGetWindowAttributes(self.dpy, int(window), ctypes.byref(a)):
            return False
        return a.map_state == 2  # IsViewable


def open_storage_in_full_screen(j):
    """The full-screen toolbar's File Storage button, clicked (the pointer
    on the screen's top edge first reveals the toolbar) until the File
    Storage window shows and lists its folder; returns that window."""
    shown = j.log().count("File Storage shown")
    listed = j.log().count("Folder '' listed")
    j.wait(lambda: re.findall(r"file storage button at (\d+) (\d+)", j.log()), "showed the full-screen toolbar")
    end = time.monotonic() + TIMEOUT
    while j.log().count("File Storage shown") <= shown:
        if time.monotonic() > end:
            raise Failed("the full-screen toolbar's File Storage button never opened the panel")
        x, y = re.findall(r"file storage button at (\d+) (\d+)", j.log())[-1]
        j.xdotool("mousemove", x, "0")
        time.sleep(0.5)
        j.xdotool("mousemove", x, y, "click", "1")
        until = time.monotonic() + 2
        while j.log().count("File Storage shown") <= shown and time.monotonic() < until:
            time.sleep(0.05)
    j.wait(lambda: j.log().count("Folder '' listed") > listed, "listed the File Storage window's folder")
    return j.window("File Storage")


def close_window(j, closer, window):
    """The window's close button, pressed until the window is gone."""
    end = time.monotonic() + TIMEOUT
    while closer.shown(window):
        if time.monotonic() > end:
            raise Failed("its close button never closed the window")
        closer.close(window)
        time.sleep(0.5)


def recorded_since(j, mark, pick, want, settle=0.15, within=1.5):
    """What `pick` makes of the server's record since `mark` (a list), once
    `want` items of it came (or `within` seconds went by) and `settle` more
    seconds passed for a stray or duplicate one to show."""
    end = time.monotonic() + within
    while time.monotonic() < end and len(pick(j.since(mark))) < want:
        time.sleep(0.02)
    time.sleep(settle)
    return pick(j.since(mark))


def need_tools(*extra):
    for program, package in (("Xvfb", "xvfb"), ("openbox", "openbox"), ("xdotool", "xdotool"),
                             ("import", "imagemagick"), ("xprop", "x11-utils"), *extra):
        peer_needed.need_program(program, package)


class SoundServer:
    """A PulseAudio daemon of the journey's own (private socket, runtime and
    home folders, no configuration file) with one null sink, its default: a
    sound card for a display that has none. The viewer plays into it through
    GStreamer's pulsesink as on a desktop (PULSE_SERVER in its environment);
    `listen` records what the sink plays from its monitor with parec.
    Skips (fails under CI) without pulseaudio and pulseaudio-utils."""

    SINK = "zul_speakers"
    RATE = 16000

    def __init__(self):
        for program, package in (("pulseaudio", "pulseaudio"), ("pactl", "pulseaudio-utils"),
                                 ("parec", "pulseaudio-utils")):
            peer_needed.need_program(program, package)
        self.folder = scratch_folder("zul-sound-")
        self.socket = os.path.join(self.folder, "native")
        self.server = "unix:" + self.socket
        self.recorder = None
        self.samples = bytearray()
        self.start()

    def start(self):
        """Starts the daemon (again, after `stop`: the same socket, as a
        desktop's sound server restarted) and waits until it answers."""
        env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=self.folder, PULSE_RUNTIME_PATH=self.folder)
        env.pop("PULSE_SERVER", None)
        self.proc = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                      "--disable-shm=true", "-F", "/dev/null",
                                      f"--load=module-native-protocol-unix auth-anonymous=1 socket={self.socket}",
                                      f"--load=module-null-sink sink_name={self.SINK}"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        end = time.monotonic() + TIMEOUT
        while subprocess.run(["pactl", f"--server={self.server}", "info"], capture_output=True,
                             timeout=TIMEOUT).returncode != 0:
            if self.proc.poll() is not None:
                raise Failed(f"pulseaudio ended as it started: {self.proc.stderr.read()[-500:]}")
            if time.monotonic() > end:
                raise Failed("pulseaudio never answered on its socket")
            time.sleep(0.05)

    def stop(self):
        """Ends the daemon (and the recording of its sink), as a sound server
        that stops or crashes during a session."""
        for p in (self.recorder, self.proc):
            end_process(p, TIMEOUT)
        self.recorder = None

    def listen(self):
        """Starts recording the sink's monitor (mono, 16-bit, RATE Hz)."""
        self.recorder = subprocess.Popen(["parec", f"--server={self.server}", f"--device={self.SINK}.monitor",
                                          "--format=s16le", f"--rate={self.RATE}", "--channels=1", "--raw",
                                          "--latency-msec=20"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        samples, out = self.samples, self.recorder.stdout

        def read():
            for chunk in iter(lambda: out.read1(4096), b""):
                samples.extend(chunk)
        threading.Thread(target=read, daemon=True).start()

    def level(self, seconds=0.5, frequency=440.0):
        """Of the last `seconds` recorded: the share of the signal's power
        at `frequency` (Goertzel) and its RMS level (0 to 1)."""
        n = int(self.RATE * seconds)
        data = bytes(self.samples[-2 * n:])
        if len(data) < 2 * n:
            return 0.0, 0.0
        values = [int.from_bytes(data[i:i + 2], "little", signed=True) / 32768.0 for i in range(0, len(data), 2)]
        coefficient = 2 * math.cos(2 * math.pi * frequency / self.RATE)
        s1 = s2 = 0.0
        for v in values:
            s1, s2 = v + coefficient * s1 - s2, s1
        tone = (s1 * s1 + s2 * s2 - coefficient * s1 * s2) * 2 / len(values)
        energy = sum(v * v for v in values)
        return (tone / energy if energy > 0 else 0.0), math.sqrt(energy / len(values))

    def close(self):
        for p in (self.recorder, self.proc):
            end_process(p, TIMEOUT)
        remove_scratch(self.folder)


class CameraSource:
    """A camera for a display that has none, without a kernel module: a
    PipeWire daemon of the journey's own (with WirePlumber, which links a
    program's stream to the camera, and a D-Bus session bus for the two
    alone, all in one private runtime folder) and, once `plug`ged, a video
    source node made by GStreamer (`videotestsrc ! pipewiresink
    mode=provide`, media class Video/Source) that GStreamer's PipeWire
    device provider lists as a camera, as it lists a desktop's real one.
    The viewer finds it through PIPEWIRE_RUNTIME_DIR (`env`). `unplug` ends
    the node's program: the node goes, as a camera pulled out. Skips (fails
    under CI) without pipewire, wireplumber, gstreamer1.0-pipewire or
    dbus-daemon."""

    NAME = "Journey Camera"
    NODE = "zul-journey-camera"
    CAPS = "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1"

    def __init__(self):
        for program, package in (("pipewire", "pipewire-bin"), ("wireplumber", "wireplumber"),
                                 ("pw-cli", "pipewire-bin"), ("gst-launch-1.0", "gstreamer1.0-tools"),
                                 ("gst-inspect-1.0", "gstreamer1.0-tools"), ("dbus-daemon", "dbus-daemon")):
            peer_needed.need_program(program, package)
        if subprocess.run(["gst-inspect-1.0", "pipewiresink"], capture_output=True,
                          timeout=TIMEOUT).returncode != 0:
            peer_needed.unavailable("GStreamer has no pipewiresink (Debian package gstreamer1.0-pipewire)")
        self.folder = scratch_folder("zul-camera-")
        os.chmod(self.folder, 0o700)
        bus = os.path.join(self.folder, "bus")
        self.daemon_env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=self.folder,
                               PIPEWIRE_RUNTIME_DIR=self.folder, XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
                               XDG_STATE_HOME=os.path.join(self.folder, "state"),
                               DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus)
        for key in ("DISPLAY", "PULSE_SERVER", "PIPEWIRE_REMOTE"):
            self.daemon_env.pop(key, None)
        self.env = {"PIPEWIRE_RUNTIME_DIR": self.folder}
        self.node = None
        self.procs = []
        try:
            self.procs.append(self._daemon(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                            "--address=unix:path=" + bus], lambda: os.path.exists(bus), "dbus-daemon"))
            socket = os.path.join(self.folder, "pipewire-0")
            self.procs.append(self._daemon(["pipewire"], lambda: os.path.exists(socket), "pipewire"))
            self.procs.append(self._daemon(["wireplumber"], lambda: '"WirePlumber"' in self.nodes("Client"),
                                           "wireplumber"))
        except BaseException:
            self.close()
            raise

    def _daemon(self, argv, ready, name):
        log = os.path.join(self.folder, name + ".log")
        with open(log, "w") as out:
            proc = subprocess.Popen(argv, env=self.daemon_env, stdout=out, stderr=subprocess.STDOUT)
        end = time.monotonic() + TIMEOUT
        while not ready():
            if proc.poll() is not None:
                raise Failed(f"{name} ended as it started: {open(log).read()[-800:]}")
            if time.monotonic() > end:
                end_process(proc, TIMEOUT)
                raise Failed(f"{name} never became ready")
            time.sleep(0.05)
        return proc

    def nodes(self, kind="Node"):
        """What `pw-cli ls KIND` says (the objects' properties)."""
        done = subprocess.run(["pw-cli", "ls", kind], env=self.daemon_env, capture_output=True, text=True,
                              timeout=TIMEOUT)
        return done.stdout

    def plugged(self):
        return f'node.name = "{self.NODE}"' in self.nodes()

    def plug(self):
        """Makes the camera's node and waits until PipeWire lists it."""
        # gst-launch joins its arguments into one description: the value is
        # quoted whole, the name with a space quoted inside it. Not paused
        # while idle: paused once its reader let go, pipewiresink's node
        # never sent again to the next reader (a camera chosen again got
        # nothing), which a camera's own node does not do.
        props = (f'"props,media.class=Video/Source,node.name={self.NODE},node.pause-on-idle=false,'
                 f'node.description=\\"{self.NAME}\\""')
        log = os.path.join(self.folder, "camera.log")
        with open(log, "w") as out:
            self.node = subprocess.Popen(["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!",
                                          self.CAPS, "!", "pipewiresink", "mode=provide",
                                          f"stream-properties={props}"],
                                         env=self.daemon_env, stdout=out, stderr=subprocess.STDOUT)
        end = time.monotonic() + TIMEOUT
        while not self.plugged():
            if self.node.poll() is not None:
                raise Failed(f"the camera's node could not be made: {open(log).read()[-800:]}")
            if time.monotonic() > end:
                raise Failed("PipeWire never listed the camera's node")
            time.sleep(0.1)

    def unplug(self):
        """Ends the node's program and waits until PipeWire has dropped it."""
        end_process(self.node, TIMEOUT)
        self.node = None
        end = time.monotonic() + TIMEOUT
        while self.plugged():
            if time.monotonic() > end:
                raise Failed("PipeWire still lists the camera after its program ended")
            time.sleep(0.1)

    def close(self):
        end_process(self.node, TIMEOUT)
        for p in reversed(self.procs):
            end_process(p, TIMEOUT)
        remove_scratch(self.folder)



def complete_lines(path):
    """The lines of a file another program is still appending to, each
    decoded whole: a line still being written is read next time (cut at
    its last byte read, it may end inside a character)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return data[:data.rfind(b"\n") + 1].decode("utf-8").split("\n")[:-1]

class Journey:
    """One display, one window manager, one recording server; viewers are
    started (and may be started again) against it."""

    def __init__(self, viewer, server, server_args=(), sign_in=False, devices=False, keep_identity=False,
                 host="127.0.0.1", screen="1280x1024x24", frame_interval=FRAME_INTERVAL, monitors=None,
                 pixels=True, window_manager=None):
        """`devices`: an X.Org server with test input devices (`self.input`,
        testing/support/xorg_input.py: a mouse with smooth scrolling, a pen
        and an eraser with pressure) instead of Xvfb. `host`: the server's
        loopback address, 127.0.0.1 or ::1 (IPv6). `screen`: Xvfb's screen,
        WxHxDEPTH. `frame_interval`: the pattern's milliseconds between
        frames (not for a shared desktop, whose frames follow its changes).
        `monitors`: [(width, height), ...], an X.Org server (as `devices`)
        with these monitors side by side. `pixels`: False for a journey
        that looks at no pixel, whose viewers then draw with
        NO_PIXELS_RENDERER (see there; `looks_at_pixels` turns it back for
        the viewers started after it). `window_manager`: a name of
        xvfb.WINDOW_MANAGERS (a journey under another than openbox skips
        without it, and fails under CI=true)."""
        self.window_manager = window_manager or WINDOW_MANAGER
        self.screen = screen
        self.monitors = monitors
        self.pixels = pixels
        # As the known hosts and connection files have it (no brackets), and
        # as a URL has it.
        self.host = host
        self.url_host = f"[{host}]" if ":" in host else host
        self.devices = devices
        self.input = None
        self.viewer_bin, self.server_bin = viewer, server
        self.server_args = list(server_args)
        self.frame_interval = frame_interval
        self.sign_in = sign_in
        # The server started again presents the same certificate (its
        # identity kept in a file): a restart, not another server.
        self.keep_identity = keep_identity
        self.home = None
        self.proc = None
        self.server = None
        self.server_lines = []
        self.display = None
        self.wm = None

    # -- set-up -------------------------------------------------------------

    def __enter__(self):
        need_tools(*xvfb.WINDOW_MANAGERS[self.window_manager][1])
        os.environ.pop("DISPLAY", None)
        if self.devices or self.monitors:
            absent = xorg_input.missing()
            if absent:
                peer_needed.unavailable(f"{absent} is not installed")
            self.input_folder = scratch_folder("zul-xorg-")
            try:
                self.input = self.display = xorg_input.XorgInput.start(self.input_folder, monitors=self.monitors)
            except (RuntimeError, OSError) as e:
                raise Failed(f"the X.Org server with test devices did not start: {e}")
        else:
            self.display = xvfb.start(self.screen)
        if not os.environ.get("DISPLAY"):
            raise Failed("Xvfb did not start")
        self.home = Home()
        self.home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        self.home.env["DISPLAY"] = os.environ["DISPLAY"]
        self.looks_at_pixels(self.pixels)
        try:
            self.wm = xvfb.start_window_manager(self.home.env, TIMEOUT, self.window_manager)
        except RuntimeError as e:
            raise Failed(str(e))
        # What the window manager shows of its own before any program runs
        # is no pop-up of the viewer's.
        own = Popups(self.home.env["DISPLAY"])
        self.wm_windows = {w[0] for w in own.shown()}
        own.close()
        self.record_path = os.path.join(self.home.root, "record.jsonl")
        self.start_server()
        return self

    def __exit__(self, kind, value, tb):
        try:
            if kind is not None:
                self.dump()
            if getattr(self, "xtest", None):
                self.xtest.close()
            if getattr(self, "popup_watch", None):
                self.popup_watch.close()
            end_process(self.proc, TIMEOUT)
            self.stop_server()
        finally:
            if self.wm:
                xvfb.stop_window_manager(self.wm)
            if self.display and self.display.poll() is None:
                self.display.terminate()
                self.display.wait()
            if self.input:
                remove_scratch(self.input_folder)
            if self.home:
                self.home.close()
        return False

    def start_server(self, extra=()):
        """Starts (or starts again) the recording server; its record starts
        over. Returns its port and certificate fingerprint."""
        args = [self.server_bin, "--record", self.record_path, *self.server_args, *extra]
        if "--desktop" not in args:
            args += ["--frame-interval", str(self.frame_interval)]
        if self.host != "127.0.0.1":
            args += ["--listen", self.host]
        if self.keep_identity:
            args += ["--identity", os.path.join(self.home.root, "identity.pem")]
        if self.sign_in:
            self.sign_in_file = os.path.join(self.home.root, "sign-in")
            if os.path.exists(self.sign_in_file):
                os.unlink(self.sign_in_file)
            args += ["--sign-in", self.sign_in_file]
        # A server started again keeps its port, which nothing may take in
        # between: the kernel hands ports of its local range to every
        # outgoing connection and port-0 listener of the journeys beside
        # this one, so a new server's port is drawn below that range, where
        # only another journey's draw can meet it (then another is drawn).
        kept = getattr(self, "port", 0)
        give_up = time.monotonic() + 10
        while True:
            port = kept or random.randrange(*SERVER_PORTS)
            self.server = subprocess.Popen(args + ["--port", str(port)], stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT, text=True)
            line = self.server.stdout.readline().strip()
            # With --desktop and no display given, a line about the private X
            # server it started comes first.
            while line.startswith("desktop: "):
                line = self.server.stdout.readline().strip()
            if "Address already in use" not in line or time.monotonic() > give_up:
                break
            self.server.wait()
            if kept:
                time.sleep(0.2)  # a listener going away may hold it a moment yet
        found = re.fullmatch(r"listening on wss://" + re.escape(self.url_host) + r":(\d+)/ws fingerprint ([0-9a-f]{64})",
                             line)
        if not found:
            raise Failed(f"the recording server said {line!r}")
        self.port, self.fingerprint = int(found.group(1)), found.group(2)
        lines = self.server_lines
        threading.Thread(target=lambda s=self.server: lines.extend(iter(s.stdout.readline, "")), daemon=True).start()
        if self.sign_in:
            # A line each (a password given with --sign-in-as may hold spaces).
            with open(self.sign_in_file, encoding="utf-8") as f:
                self.credentials = dict(line.split("=", 1) for line in f.read().splitlines() if line)
        return self.port, self.fingerprint

    def stop_server(self, kill=False):
        if self.server and self.server.poll() is None:
            if kill:
                self.server.kill()
            else:
                self.server.terminate()
            self.server.wait()

    def looks_at_pixels(self, pixels=True):
        """Whether the viewers started from now on draw for a journey that
        looks at pixels (the viewer's own choice) or not (NO_PIXELS_RENDERER). A
        GSK_RENDERER of the caller's own holds either way."""
        self.pixels = pixels
        if ALL_ON_GL:
            self.home.env.setdefault("ZUL_DISPLAY_PAINT", "gl")
        if pixels or ALL_ON_GL or "GSK_RENDERER" in os.environ:
            if self.home.env.pop(NO_PIXELS, None):
                self.home.env.pop("GSK_RENDERER", None)
        else:
            self.home.env["GSK_RENDERER"] = NO_PIXELS_RENDERER
            self.home.env[NO_PIXELS] = "1"

    def pin(self):
        """The server's certificate in the viewer's known hosts."""
        data = os.path.join(self.home.env["XDG_DATA_HOME"], "com.belvar.zul")
        os.makedirs(data, mode=0o700, exist_ok=True)
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        with open(os.path.join(data, "known_hosts.json"), "w") as f:
            json.dump({self.host: {"date": now, "fingerprint": self.fingerprint}}, f)

    def connection_file(self, **connect):
        """A 0600 connection file for the server with these [connect] keys."""
        path = os.path.join(self.home.root, "journey.zul")
        keys = {"host": self.host, "port": self.port, "transport": "websocket", **connect}
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("[version]\nformat=1.0\n\n[connect]\n" + "".join(f"{k}={v}\n" for k, v in keys.items()))
        return path

    def open_viewer(self, *entries, pin=True, args=(), start_view=False, wrap=(), standalone=True, env=None):
        """Runs zulviewer --standalone on `entries` (default: a URL with a
        token for the demo session; none with `start_view`), through the
        command `wrap` when given (`taskset -c N`); without `standalone` as
        the one instance of the home's session bus, which later starts hand
        their entries to. `env`: variables for this viewer alone, over the
        home's."""
        if pin:
            self.pin()
        if not entries and not start_view:
            entries = (f"zul://{self.url_host}:{self.port}?authToken=demo-token&transport=websocket#demo",)
        # Each run logs to its own file, viewer.log linking to the newest:
        # until the link moves on, the log is the earlier run's.
        self.log_before = os.path.realpath(self.home.log) if os.path.lexists(self.home.log) else None
        alone = ["--standalone"] if standalone else []
        self.proc = subprocess.Popen([*wrap, self.viewer_bin, *alone, *args, *entries],
                                     env={**self.home.env, **(env or {})},
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.viewer_output = []
        out = self.viewer_output
        threading.Thread(target=lambda p=self.proc: out.extend(iter(p.stdout.readline, "")), daemon=True).start()
        return self.proc

    # -- what the viewer did -------------------------------------------------

    def log(self):
        """This viewer run's log (each run has its own file)."""
        before = getattr(self, "log_before", None)
        if before and os.path.lexists(self.home.log) and os.path.realpath(self.home.log) == before:
            return ""
        return self.home.log_text()

    def wait(self, done, what, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = done()
            if value:
                return value
            if self.proc and self.proc.poll() is not None and self.proc.returncode != 0:
                raise Failed(f"the viewer ended with status {self.proc.returncode} while waiting for {what}")
            time.sleep(0.05)
        raise Failed(f"never {what}")

    def wait_log(self, text, count=1, timeout=TIMEOUT):
        self.wait(lambda: self.log().count(text) >= count, f"logged {text!r}" + (f" {count} times" if count > 1 else ""),
                  timeout)

    def wait_exit(self, timeout=TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"the viewer was still running {timeout} s later")

    def alt_f4(self, window, tries=5):
        """Alt+F4 with the window focused, until the viewer says the window
        was asked to close (its log's "Window close asked"), as a person
        presses again when the window manager missed the keys: under load
        openbox now and then closes nothing, and the viewer hears of no
        close. A close the viewer heard is never asked again: what it does
        then is the viewer's (wait_exit judges it)."""
        asked = self.log().count("Window close asked")
        for n in range(tries):
            # Openbox closes the window with the keyboard's focus.
            focused = self.wait_focus(window)
            if n:
                print(f"Alt+F4 pressed again ({n + 1}): the viewer heard of no close (focused: {focused})")
            self.key("alt+F4")
            end = time.monotonic() + 4
            while time.monotonic() < end:
                if self.log().count("Window close asked") > asked or self.proc.poll() is not None:
                    return
                time.sleep(0.05)
        raise Failed(f"the window was never asked to close after {tries} presses of Alt+F4 (focused: "
                     f"{self.wait_focus(window, timeout=0)})")

    def wait_focus(self, window, timeout=5):
        """Until the window has the keyboard's focus (what the window
        manager's bindings act on); whether it has it."""
        end = time.monotonic() + timeout
        while True:
            out = subprocess.run(["xdotool", "getwindowfocus"], env=self.home.env, capture_output=True, text=True,
                                 timeout=TIMEOUT).stdout.strip()
            if out == str(window):
                return True
            if time.monotonic() > end:
                return False
            time.sleep(0.05)

    def typed_key_reaches_the_server(self, window, after):
        """"x" typed into the activated window reaches the server (the
        session goes on `after` what the journey did)."""
        mark = self.mark()
        self.activate(window)
        self.key("x")
        self.wait_record(lambda e: e["event"] == "key" and e.get("text") == "x", f"typed into the session after {after}",
                         mark)

    def closed_with_status_0(self, window, after=""):
        """Alt+F4 on the window, as a person ends the viewer: it must end with
        status 0 (`after` says what the journey did before, for the failure)."""
        self.activate(window)
        self.alt_f4(window)
        status = self.wait_exit()
        if status != 0:
            raise Failed(f"the viewer ended with status {status}" + (f" after {after}" if after else ""))

    # -- the record ------------------------------------------------------------

    def record(self):
        return [json.loads(line) for line in complete_lines(self.record_path) if line]

    def mark(self):
        """Where the record stands: later events are those after it."""
        return len(self.record())

    def since(self, mark):
        return self.record()[mark:]

    def wait_record(self, match, what="recorded the event", mark=0, timeout=TIMEOUT):
        return self.wait(lambda: [e for e in self.since(mark) if match(e)], f"{what}", timeout)

    # -- the window ----------------------------------------------------------

    def windows(self, name=TITLE):
        # A session window's title is "host - Belvar ZUL" from the sign-in on
        # ("host:port - Belvar ZUL" on a port of its own).
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "(^| - )" + name + "$"], env=self.home.env,
                             capture_output=True, text=True, timeout=TIMEOUT).stdout
        return [w for w in out.split() if w]

    def window(self, name=TITLE):
        return self.wait(lambda: (self.windows(name) or [None])[0], f"showed a window named {name!r}")

    def open_by_key(self, window, key, name, what):
        """Presses `key` in `window` until a window named `name` shows (again,
        as a person would, when the window just shown did not take the first
        press); its windows."""
        def opened():
            self.activate(window)
            self.key(key)
            end = time.monotonic() + 2
            while time.monotonic() < end and not self.windows(name):
                time.sleep(0.1)
            return self.windows(name)
        return self.wait(opened, what)

    def popups(self):
        """The pop-ups shown now (menus, popovers, drop-downs, tooltips):
        [(id, x, y, width, height)] in the screen's pixels."""
        if not getattr(self, "popup_watch", None):
            self.popup_watch = Popups(self.home.env["DISPLAY"], self.wm_windows)
        return self.popup_watch.shown()

    def popups_gone(self, timeout=3):
        """Waits until no pop-up is shown (a menu left open, closed by the
        Escape before); a tooltip that stays does no harm, so the wait ends
        either way. Whether none is shown."""
        end = time.monotonic() + timeout
        while self.popups():
            if time.monotonic() > end:
                return False
            time.sleep(0.05)
        return True

    def click_for_popup(self, window, at, over=None, timeout=5, button=1):
        """Moves to `at` in `window` (its pixels) and clicks there, then
        waits until a pop-up not shown before (the menu, submenu, popover or
        list that click opens) is shown; with `over` (a point of the window)
        one that lies over that point, where the next click goes. Returns
        that pop-up as (id, x, y, width, height) in the screen's pixels, or
        None when none showed within `timeout` seconds (the caller tries
        again, as a person clicks again)."""
        if over is not None:
            x0, y0, _, _ = self.geometry(window)
            over = (x0 + over[0], y0 + over[1])
        return self.popup_after(lambda: self.xdotool("mousemove", "--window", window, *map(str, at), "click",
                                                     str(button)), over, timeout)

    def key_for_popup(self, key, timeout=5):
        """Presses `key` (F10: the menu bar's first menu) and waits as
        click_for_popup does for the pop-up it opens; returns it or None."""
        return self.popup_after(lambda: self.key(key), None, timeout)

    def popup_after(self, act, over, timeout):
        """Does `act` and waits until a pop-up not shown before is shown,
        drawn and settled (over the screen's point `over` when given);
        returns it or None after `timeout` seconds."""
        before = {p[0] for p in self.popups()}
        # The screen as it was: a pop-up is drawn once its pixels differ.
        behind = self.popup_watch.screen()
        act()

        last = {}

        def opened():
            for p in self.popups():
                if p[0] in before:
                    continue
                if over is not None and not (p[1] <= over[0] < p[1] + p[3] and p[2] <= over[1] < p[2] + p[4]):
                    continue
                # Mapped is not yet laid out: a click before GTK drew the
                # pop-up reaches none of its rows. Drawn, it holds what stood
                # there before no more, nor one flat colour (a window's
                # background before its first frame), and it stays so from
                # one look to the next (a list fills its rows a frame after
                # its frame, a pop-up may move once its size is known).
                now = self.popup_watch.drawn(p, behind)
                if now and last.get(p[0]) == (p, now):
                    return p
                last[p[0]] = (p, now)
            return None
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = opened()
            if found:
                return found
            if self.proc and self.proc.poll() is not None:
                raise Failed(f"the viewer ended with status {self.proc.returncode} while a click opened a pop-up")
            time.sleep(0.05)
        return None

    def menu_rows(self, popup):
        """The items of an open menu or submenu (`popup`, as click_for_popup
        returns it) as the screen's rows of their labels' middles, top to
        bottom: the bands of rows holding text (pixels darker than the
        menu's background and without colour, a label's greyed or not, an
        accelerator's, a submenu's arrow), read from the pop-up's own
        pixels. A label's length moves nothing here, nor does the menu
        bar's height (the start view's is lower than a session's): a
        journey names an item by its place among them, not by a point fixed
        in the window, which a longer label or another window moved."""
        _, px, py, pw, ph = popup
        pixels = self.popup_watch.area(px, py, pw, ph) if getattr(self, "popup_watch", None) else None
        if not pixels:
            return []
        w = len(pixels) // 4 // ph

        def text(y):
            # Some of the row's pixels, not most: the frame's edge is dark
            # across the whole width.
            row = pixels[y * w * 4:(y + 1) * w * 4]
            dark = 0
            for x in range(10, w - 10):
                b, g, r = row[4 * x], row[4 * x + 1], row[4 * x + 2]
                dark += max(r, g, b) < 200 and max(r, g, b) - min(r, g, b) <= 12
            return 0 < dark < 0.8 * (w - 20)
        rows, start = [], None
        # Inside the frame (its border and rounded corners are dark).
        for y in range(6, ph - 6):
            if text(y):
                start = y if start is None else start
            elif start is not None:
                rows.append(py + (start + y - 1) // 2)
                start = None
        if start is not None:
            rows.append(py + (start + ph - 7) // 2)
        return rows

    def menu_item(self, popup, index):
        """Where a person clicks the menu's item `index` (0 the first, -1 the
        last: menu_rows): the screen's point on its label, a little right of
        the pop-up's left edge; None when it has fewer items."""
        rows = self.menu_rows(popup)
        if not -len(rows) <= index < len(rows):
            return None
        return popup[1] + 40, rows[index]

    def menu_item_on_row(self, popup, window, at):
        """The point on the item of `popup` whose label lies on the row of
        `at` (a point of `window`; its column is not looked at, as a longer
        label moves menus sideways and not their rows), in the screen's
        pixels; None when no item's label is within 10 rows of it."""
        y = self.geometry(window)[1] + at[1]
        rows = self.menu_rows(popup)
        near = min(rows, key=lambda r: abs(r - y), default=None)
        if near is None or abs(near - y) > 10:
            return None
        return popup[1] + 40, near

    def open_menu(self, window, path, timeout=5):
        """Clicks the menu bar's title at `path[0]` (a point of `window`),
        then each item of `path[1:]` on its label, found by its row in the
        pop-up the click before opened (menu_item_on_row), each once that
        pop-up is drawn; the pop-up opened last, or None when one did not
        open (the caller tries again)."""
        popup = self.click_for_popup(window, path[0], timeout=timeout)
        for at in path[1:]:
            point = popup and self.menu_item_on_row(popup, window, at)
            if not point:
                return None
            popup = self.popup_after(lambda: self.xdotool("mousemove", *map(str, point), "click", "1"), None, timeout)
        return popup

    def geometry(self, window):
        shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=self.home.env,
                               capture_output=True, text=True, timeout=TIMEOUT).stdout
        g = dict(line.split("=", 1) for line in shell.split() if "=" in line)
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.home.env, timeout=TIMEOUT, check=True, capture_output=True)

    def activate(self, window):
        subprocess.run(["xdotool", "windowactivate", "--sync", window], env=self.home.env, timeout=TIMEOUT,
                       capture_output=True)

    def click_view(self, window=None, button=1):
        window = window or self.window()
        _, _, w, h = self.geometry(window)
        self.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2), "click", str(button))

    def keycode(self, keycode, down):
        """One X keycode down or up, as the keyboard sends it."""
        if not getattr(self, "xtest", None):
            self.xtest = XTest(self.home.env["DISPLAY"])
        self.xtest.key(keycode, down)

    def focus_nothing(self):
        """No window has the keyboard for a moment (its keys go nowhere)."""
        if not getattr(self, "xtest", None):
            self.xtest = XTest(self.home.env["DISPLAY"])
        self.xtest.focus_nothing()

    def input_focus(self):
        """The X window that has the keyboard now and its ancestors ([] for
        none)."""
        if not getattr(self, "xtest", None):
            self.xtest = XTest(self.home.env["DISPLAY"])
        return self.xtest.focus()

    def move_relative(self, dx, dy):
        """The core pointer moved by dx, dy through XTest."""
        if not getattr(self, "xtest", None):
            self.xtest = XTest(self.home.env["DISPLAY"])
        self.xtest.move_relative(dx, dy)

    def tap(self, keycode, hold=0.03):
        self.keycode(keycode, True)
        time.sleep(hold)
        self.keycode(keycode, False)

    def key(self, *keys, delay=40):
        self.xdotool("key", "--delay", str(delay), *keys)

    def type(self, text, delay=40):
        self.xdotool("type", "--delay", str(delay), text)

    def screenshot(self, window=None, name="window.png"):
        pixels_allowed(self.home.env)
        path = os.path.join(self.home.root, name)
        subprocess.run(["import", "-window", window or "root", "-depth", "8", path], env=self.home.env, check=True,
                       timeout=TIMEOUT, capture_output=True)
        return path

    def shows_pattern(self, window):
        """Whether the window shows the server's JPEG pattern at whatever
        scale the window draws it: each of its eight colour bars covers a
        solid area (pixels within 12 per channel of the bar's colour in at
        least 1 % of the window) and a grey ramp runs below them."""
        shot = self.screenshot(window, "pattern.ppm")
        with open(shot, "rb") as f:
            data = f.read()
        parts = data.split(maxsplit=4)
        if parts[0] != b"P6":
            raise Failed("the screenshot is no PPM")
        w, h, pixels = int(parts[1]), int(parts[2]), parts[4]
        bars = [(235, 235, 235), (235, 235, 16), (16, 235, 235), (16, 235, 16), (235, 16, 235), (235, 16, 16),
                (16, 16, 235), (16, 16, 16)]
        counts = [0] * len(bars)
        greys = set()
        samples = 0
        for y in range(0, h, 3):
            row = y * w * 3
            for x in range(0, w, 3):
                r, g, b = pixels[row + 3 * x:row + 3 * x + 3]
                samples += 1
                for i, (br, bg, bb) in enumerate(bars):
                    if abs(r - br) <= 12 and abs(g - bg) <= 12 and abs(b - bb) <= 12:
                        counts[i] += 1
                        break
                else:
                    if abs(r - g) <= 4 and abs(g - b) <= 4:
                        greys.add(r // 8)
        return all(c >= samples // 100 for c in counts) and len(greys) >= 20

    def colours(self, window, crop="320x160+0+0"):
        shot = self.screenshot(window)
        out = subprocess.run(["convert", shot, "-gravity", "center", "-crop", crop, "-format", "%k", "info:"],
                             capture_output=True, text=True, timeout=TIMEOUT).stdout
        return int(out or 0)

    def dump(self):
        """What a failed journey shows: the server's lines, the record's tail,
        the viewer's output and log."""
        print("--- server:\n" + "".join(self.server_lines[-60:]))
        print("--- record (last 60):\n" + "\n".join(json.dumps(e) for e in self.record()[-60:]))
        if self.proc:
            print("--- viewer output:\n" + "".join(getattr(self, "viewer_output", [])[-60:]))
        if self.home:
            print("--- viewer log (last 120 lines):\n" + "\n".join(self.home.log_text().splitlines()[-120:]))


def run(journeys):
    """Runs the journey named on the command line:
    <script> <name> <zulviewer> <zul-demo-server>."""
    name, viewer, server = sys.argv[1:4]
    try:
        journeys[name](viewer, server)
    except Failed as e:
        print(f"FAIL: {name}: {e}")
        return 1
    print(f"ok: {name}")
    return 0
