"""A private X.Org server whose input devices a test drives: the dummy video
driver and Xorg's own test input driver (inputtest), which turns what a
program writes to a socket into the events of a real X input device. XTest
(xdotool) makes only the core pointer's moves, buttons and wheel notches;
these devices give what XTest cannot: a mouse with scroll valuators
(smooth scrolling, fractions of a notch) and pens with pressure and
proximity, an eraser among them.

  x = XorgInput.start(tmpdir)     # sets DISPLAY; x.mouse, x.pen, x.eraser
  x.mouse.scroll(0, 0.25)         # a quarter notch down
  x.pen.proximity(True, 0.5, 0.5)
  x.pen.move(0.5, 0.5, pressure=0.5)
  x.stop()

Needs Xorg with the dummy driver and the inputtest driver
(xserver-xorg-core, xserver-xorg-video-dummy); `missing()` says what is
not there.
"""
import ctypes
import ctypes.util
import os
import shutil
import socket
import struct
import subprocess
import time

import xvfb  # testing/support, beside this file
from processes import end_process  # the same

INPUTTEST = "/usr/lib/xorg/modules/input/inputtest_drv.so"
DUMMY = "/usr/lib/xorg/modules/drivers/dummy_drv.so"

# The driver's protocol (xf86-input-inputtest-protocol.h, version 1.1).
EVENT_CLIENT_VERSION, EVENT_WAIT_FOR_SYNC, EVENT_MOTION, EVENT_PROXIMITY, EVENT_BUTTON = range(5)
RESPONSE_SERVER_VERSION, RESPONSE_SYNC_FINISHED = range(2)
MAX_VALUATORS = 64


class _Valuators(ctypes.Structure):
    _fields_ = [("has_unaccelerated", ctypes.c_uint32), ("mask", ctypes.c_uint8 * ((MAX_VALUATORS + 7) // 8)),
                ("valuators", ctypes.c_double * MAX_VALUATORS), ("unaccelerated", ctypes.c_double * MAX_VALUATORS)]


class _Header(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint32), ("type", ctypes.c_int)]


class _Motion(ctypes.Structure):
    _fields_ = [("header", _Header), ("is_absolute", ctypes.c_uint32), ("valuators", _Valuators)]


class _Proximity(ctypes.Structure):
    _fields_ = [("header", _Header), ("is_prox_in", ctypes.c_uint32), ("valuators", _Valuators)]


class _Button(ctypes.Structure):
    _fields_ = [("header", _Header), ("is_absolute", ctypes.c_int32), ("button", ctypes.c_int32),
                ("is_press", ctypes.c_uint32), ("valuators", _Valuators)]


class _Version(ctypes.Structure):
    _fields_ = [("header", _Header), ("major", ctypes.c_uint16), ("minor", ctypes.c_uint16)]


def _valuators(values):
    v = _Valuators()
    for axis, value in values.items():
        v.mask[axis // 8] |= 1 << (axis % 8)
        v.valuators[axis] = value
    return v


class Device:
    """One test device: its socket, and its axes as the server reports them
    (number -> (label, min, max)) and its scroll increments."""

    def __init__(self, name, path):
        self.name, self.path = name, path
        self.sock = None
        self.axes, self.increments = {}, {}

    def connect(self, timeout=10):
        end = time.monotonic() + timeout
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
                break
            except OSError:
                s.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        self.sock = s
        self._send(_Version(_Header(ctypes.sizeof(_Version), EVENT_CLIENT_VERSION), 1, 1))
        answer = self._read()
        kind = struct.unpack_from("<Ii", answer)[1]
        if kind != RESPONSE_SERVER_VERSION:
            raise RuntimeError(f"{self.name}: the input driver answered {kind}, not its version")

    def _send(self, event):
        self.sock.sendall(bytes(event))

    def _read(self):
        head = self.sock.recv(8, socket.MSG_WAITALL)
        length = struct.unpack_from("<I", head)[0]
        return head + (self.sock.recv(length - 8, socket.MSG_WAITALL) if length > 8 else b"")

    def sync(self):
        """Returns once the server has handled every event sent so far."""
        self._send(_Header(ctypes.sizeof(_Header), EVENT_WAIT_FOR_SYNC))
        answer = self._read()
        if struct.unpack_from("<Ii", answer)[1] != RESPONSE_SYNC_FINISHED:
            raise RuntimeError(f"{self.name}: no sync answer")

    def _scaled(self, axis, fraction):
        _, lo, hi = self.axes[axis]
        return lo + (hi - lo) * fraction

    # -- relative devices (the mouse) -----------------------------------------

    def move_relative(self, dx, dy):
        self._send(_Motion(_Header(ctypes.sizeof(_Motion), EVENT_MOTION), 0, _valuators({0: dx, 1: dy})))
        self.sync()

    def scroll(self, notches_x, notches_y):
        """Scrolls by these fractions of a notch (positive: right, down)."""
        values = {}
        if notches_x:
            values[2] = notches_x * self.increments[2]
        if notches_y:
            values[3] = notches_y * self.increments[3]
        self._send(_Motion(_Header(ctypes.sizeof(_Motion), EVENT_MOTION), 0, _valuators(values)))
        self.sync()

    # -- absolute devices (the pens): positions as fractions of the screen ----

    def _pen_values(self, fx, fy, pressure):
        values = {0: self._scaled(0, fx), 1: self._scaled(1, fy)}
        if pressure is not None and 4 in self.axes:
            values[4] = self._scaled(4, pressure)
        return values

    def proximity(self, entering, fx, fy):
        self._send(_Proximity(_Header(ctypes.sizeof(_Proximity), EVENT_PROXIMITY), 1 if entering else 0,
                              _valuators(self._pen_values(fx, fy, 0.0))))
        self.sync()

    def move(self, fx, fy, pressure=None):
        self._send(_Motion(_Header(ctypes.sizeof(_Motion), EVENT_MOTION), 1,
                           _valuators(self._pen_values(fx, fy, pressure))))
        self.sync()

    def button(self, button, press, fx, fy, pressure=None):
        self._send(_Button(_Header(ctypes.sizeof(_Button), EVENT_BUTTON), 1, button, 1 if press else 0,
                           _valuators(self._pen_values(fx, fy, pressure))))
        self.sync()

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None


# -- XInput 2 through ctypes: the devices' axes, and the tablet tool properties

class _XIAnyClassInfo(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("sourceid", ctypes.c_int)]


class _XIValuatorClassInfo(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("sourceid", ctypes.c_int), ("number", ctypes.c_int),
                ("label", ctypes.c_ulong), ("min", ctypes.c_double), ("max", ctypes.c_double),
                ("value", ctypes.c_double), ("resolution", ctypes.c_int), ("mode", ctypes.c_int)]


class _XIScrollClassInfo(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("sourceid", ctypes.c_int), ("number", ctypes.c_int),
                ("scroll_type", ctypes.c_int), ("increment", ctypes.c_double), ("flags", ctypes.c_int)]


class _XIDeviceInfo(ctypes.Structure):
    _fields_ = [("deviceid", ctypes.c_int), ("name", ctypes.c_char_p), ("use", ctypes.c_int),
                ("attachment", ctypes.c_int), ("enabled", ctypes.c_int), ("num_classes", ctypes.c_int),
                ("classes", ctypes.POINTER(ctypes.POINTER(_XIAnyClassInfo)))]


XI_VALUATOR_CLASS, XI_SCROLL_CLASS = 2, 3
XI_SCROLL_TYPE_VERTICAL, XI_SCROLL_TYPE_HORIZONTAL = 1, 2


class _X:
    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xi = ctypes.CDLL(ctypes.util.find_library("Xi"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XInternAtom.restype = ctypes.c_ulong
        self.x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x11.XGetAtomName.restype = ctypes.c_char_p
        self.x11.XGetAtomName.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xi.XIQueryDevice.restype = ctypes.POINTER(_XIDeviceInfo)
        self.xi.XIQueryDevice.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        self.xi.XIFreeDeviceInfo.argtypes = [ctypes.POINTER(_XIDeviceInfo)]
        self.xi.XIChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                             ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open the display {display}")

    def devices(self):
        """name -> (id, axes {number: (label, min, max)}, scroll {number: increment})"""
        n = ctypes.c_int()
        info = self.xi.XIQueryDevice(self.dpy, 0, ctypes.byref(n))  # XIAllDevices
        out = {}
        for i in range(n.value):
            d = info[i]
            axes, scroll = {}, {}
            for k in range(d.num_classes):
                c = d.classes[k].contents
                if c.type == XI_VALUATOR_CLASS:
                    v = ctypes.cast(d.classes[k], ctypes.POINTER(_XIValuatorClassInfo)).contents
                    label = self.x11.XGetAtomName(self.dpy, v.label).decode() if v.label else ""
                    axes[v.number] = (label, v.min, v.max)
                elif c.type == XI_SCROLL_CLASS:
                    s = ctypes.cast(d.classes[k], ctypes.POINTER(_XIScrollClassInfo)).contents
                    scroll[s.number] = s.increment
            out[d.name.decode()] = (d.deviceid, axes, scroll)
        self.xi.XIFreeDeviceInfo(info)
        return out

    def set_tool(self, device_id, tool_type, serial):
        """The properties a tablet driver sets for the tool in proximity:
        its type (an atom: STYLUS, ERASER) and its serial number."""
        atom = self.x11.XInternAtom(self.dpy, b"ATOM", 0)
        integer = self.x11.XInternAtom(self.dpy, b"INTEGER", 0)
        # XInput's 32-bit property items travel as 32-bit words (not longs).
        kind = (ctypes.c_uint32 * 1)(self.x11.XInternAtom(self.dpy, tool_type.encode(), 0))
        self.xi.XIChangeProperty(self.dpy, device_id, self.x11.XInternAtom(self.dpy, b"Wacom Tool Type", 0), atom, 32,
                                 0, kind, 1)  # PropModeReplace
        ids = (ctypes.c_uint32 * 5)(0, 0, 0, serial, serial)
        self.xi.XIChangeProperty(self.dpy, device_id, self.x11.XInternAtom(self.dpy, b"Wacom Serial IDs", 0), integer,
                                 32, 0, ids, 5)
        self.x11.XSync(self.dpy, 0)

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


CONFIG = """Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam {video_ram}
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1280x1024" 109.00 1280 1368 1496 1712 1024 1027 1034 1063
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
{display}
  EndSubSection
EndSection
{devices}
Section "ServerLayout"
  Identifier "layout"
  Screen "screen"
{layout}
EndSection
"""

DEVICES = (
    ("zul test mouse", "Pointer", "mouse"),
    ("zul test pen", "PointerAbsoluteProximity", "pen"),
    ("zul test eraser", "PointerAbsoluteProximity", "eraser"),
)


def missing():
    """What is not there to run the server (None: all is)."""
    if not shutil.which("Xorg"):
        return "Xorg (xserver-xorg-core)"
    if not os.path.exists(INPUTTEST):
        return "Xorg's inputtest driver (xserver-xorg-core)"
    if not os.path.exists(DUMMY):
        return "Xorg's dummy driver (xserver-xorg-video-dummy)"
    return None


class XorgInput:
    def __init__(self, folder):
        self.folder = folder
        self.proc = None
        self.devices = {}
        self.x = None

    @classmethod
    def start(cls, folder, timeout=20, monitors=None):
        """`monitors`: [(width, height), ...] side by side from the left, one
        of the dummy driver's outputs each (the first primary), so that the
        desktop has several monitors as a program sees them through RandR
        (Xvfb has one output; its RandR monitors without one are not
        monitors to GTK); default one 1280x1024 monitor."""
        self = cls(folder)
        devices, layout = [], []
        for name, kind, short in DEVICES:
            path = os.path.join(folder, short + ".socket")
            options = f'  Option "DeviceType" "{kind}"\n  Option "SocketPath" "{path}"\n'
            if kind == "PointerAbsoluteProximity":
                options += '  Option "PointerHasPressure" "on"\n'
            devices.append(f'Section "InputDevice"\n  Identifier "{name}"\n  Driver "inputtest"\n{options}EndSection')
            layout.append(f'  InputDevice "{name}"' + (' "CorePointer"' if short == "mouse" else ' "SendCoreEvents"'))
            self.devices[short] = Device(name, path)
        config = os.path.join(folder, "xorg.conf")
        if monitors:
            width, height = sum(w for w, _ in monitors), max(h for _, h in monitors)
            display, video_ram = f'    Virtual {width} {height}', max(65536, width * height * 4 // 1024 * 2)
        else:
            display, video_ram = '    Modes "1280x1024"', 65536
        with open(config, "w") as f:
            f.write(CONFIG.replace("{devices}", "\n".join(devices)).replace("{layout}", "\n".join(layout))
                    .replace("{display}", display).replace("{video_ram}", str(video_ram)))
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xorg", "-displayfd", str(w), "-config", config, "-configdir", os.path.join(folder, "none"), "-logfile",
             os.path.join(folder, "xorg.log"), "-noreset", "-nolisten", "tcp", "-keeptty", "-novtswitch"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = xvfb.read_display_number(r)
        if not number:
            self.stop()
            raise RuntimeError("Xorg did not start: " + self.log_tail())
        self.display = ":" + number
        os.environ["DISPLAY"] = self.display
        if monitors:
            self.arrange(monitors)
        self.x = _X(self.display)
        found = self.x.devices()
        for short, device in self.devices.items():
            if device.name not in found:
                raise RuntimeError(f"Xorg has no device {device.name!r}: " + self.log_tail())
            device.id, device.axes, device.increments = found[device.name]
            device.connect(timeout)
        return self

    def arrange(self, monitors):
        """One dummy output per monitor, left to right, each in the driver's
        mode of its size (1920x1080, 1280x1024, 1024x768, ...)."""
        command, x = ["xrandr"], 0
        for i, (w, h) in enumerate(monitors):
            output = f"DUMMY{i}"
            mode = f"{w}x{h}"
            added = subprocess.run(["xrandr", "--addmode", output, mode], capture_output=True, text=True, timeout=20)
            if added.returncode:
                raise RuntimeError(f"the dummy driver has no mode {mode} for {output}: {added.stderr.strip()}")
            command += ["--output", output, "--mode", mode, "--pos", f"{x}x0"] + (["--primary"] if i == 0 else [])
            x += w
        subprocess.run(command, check=True, capture_output=True, timeout=20)
        listed = subprocess.run(["xrandr", "--listmonitors"], capture_output=True, text=True, timeout=20).stdout
        if not listed.startswith(f"Monitors: {len(monitors)}"):
            raise RuntimeError(f"Xorg did not take {len(monitors)} monitors: {listed}")

    @property
    def mouse(self):
        return self.devices["mouse"]

    @property
    def pen(self):
        return self.devices["pen"]

    @property
    def eraser(self):
        return self.devices["eraser"]

    def announce_tools(self):
        """The pen's tip and the eraser as a tablet driver announces them."""
        self.x.set_tool(self.pen.id, "STYLUS", 0x101)
        self.x.set_tool(self.eraser.id, "ERASER", 0x102)

    def log_tail(self, lines=30):
        try:
            with open(os.path.join(self.folder, "xorg.log")) as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return "(no log)"

    def stop(self):
        for d in self.devices.values():
            d.close()
        if self.x:
            self.x.close()
            self.x = None
        end_process(self.proc)

    # Journey's display interface: poll() and terminate()/wait() as a Popen.
    def poll(self):
        return self.proc.poll() if self.proc else 0

    def terminate(self):
        self.stop()

    def wait(self):
        return 0
