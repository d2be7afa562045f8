"""Journeys of the screen's scale changed while the viewer runs, as a
desktop's display settings change it: an XSETTINGS manager of the journey's
own (`XSettings`) tells GTK the screen's scale ("Gdk/WindowScalingFactor"),
the way a desktop's settings daemon does, and changes it on request."""
import ctypes
import re
import struct
import time

from journey import Failed, Journey, _Event, xlib


class XSettings:
    """The display's XSETTINGS manager: it owns the screen's _XSETTINGS_S0
    selection and keeps the settings, integers by name, in its window's
    _XSETTINGS_SETTINGS property, which GTK reads at its start and again at
    each change. `set` changes settings (the serial counts the changes)."""

    def __init__(self, display, **settings):
        x = self.x11 = xlib()
        x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        x.XGetSelectionOwner.restype = ctypes.c_ulong
        x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failed(f"cannot open the display {display} for the XSETTINGS manager")
        root = x.XDefaultRootWindow(self.dpy)
        self.window = x.XCreateSimpleWindow(self.dpy, root, 0, 0, 1, 1, 0, 0, 0)
        self.property = x.XInternAtom(self.dpy, b"_XSETTINGS_SETTINGS", 0)
        selection = x.XInternAtom(self.dpy, b"_XSETTINGS_S0", 0)
        self.values, self.serial = {}, 0
        self.set(**settings)
        x.XSetSelectionOwner(self.dpy, selection, self.window, 0)
        x.XSync(self.dpy, 0)
        if x.XGetSelectionOwner(self.dpy, selection) != self.window:
            raise Failed("another XSETTINGS manager runs on the display")
        # A new manager is announced on the root window (ICCCM's MANAGER).
        event = _Event()
        m = event.xclient
        m.type, m.window, m.format = 33, root, 32  # ClientMessage
        m.message_type = x.XInternAtom(self.dpy, b"MANAGER", 0)
        m.data[0], m.data[1], m.data[2] = 0, selection, self.window
        x.XSendEvent(self.dpy, root, 0, 1 << 17, ctypes.byref(event))  # StructureNotifyMask
        x.XSync(self.dpy, 0)

    def set(self, **settings):
        """Sets integer settings, named as the property has them with "/"
        as "__" ("Gdk__WindowScalingFactor")."""
        self.serial += 1
        for name, value in settings.items():
            self.values[name.replace("__", "/")] = (int(value), self.serial)
        data = struct.pack("<B3xII", 0, self.serial, len(self.values))  # LSBFirst
        for name, (value, changed) in sorted(self.values.items()):
            raw = name.encode()
            data += struct.pack("<BxH", 0, len(raw)) + raw + b"\0" * (-len(raw) % 4) + struct.pack("<Ii", changed, value)
        self.x11.XChangeProperty(self.dpy, self.window, self.property, self.property, 8, 0, data, len(data))
        self.x11.XSync(self.dpy, 0)

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


def display_popover_follows_the_screen_scale(viewer, server):
    """The Display popover open while the screen's scale changes (the
    desktop's settings: "Gdk/WindowScalingFactor" 1, then 2, then 1 again,
    as a person sets the display's scale), against a pattern that takes the
    window's size: its "High Pixel Density" row follows at once, without the
    popover closed and opened again, offered at scale 2 (the log's "High
    Pixel Density offered" saying what it does, its switch drawn as the
    usable "Accurate Audio/Video Synchronization" one) and greyed at scale 1
    again with its reason ("scale 1"; the switch drawn unlike the other, the
    reason's text under its title). The popover kept what it showed as it
    opened, greyed at scale 2 or offered at scale 1, until opened again."""
    import display_sizes
    import journeys
    hpd, avsync = "High Pixel Density", "Accurate Audio/Video Synchronization"
    said = r"High Pixel Density (offered|greyed out): (.*)"
    placed = 'Popover "Display" switches:'
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        settings = XSettings(j.home.env["DISPLAY"], Gdk__WindowScalingFactor=1)
        try:
            j.home.env.pop("GDK_SCALE", None)
            window = journeys.connect_and_focus(j)
            j.wait(lambda: display_sizes.streaming(j), "streamed")
            popup, _ = display_sizes.popover_rows(j, window, 1, (hpd, avsync))
            results = []
            for scale, usable, words in ((2, True, "(scale 2)"), (1, False, "scale 1")):
                told, rows = len(re.findall(said, j.log())), j.log().count(placed)
                settings.set(Gdk__WindowScalingFactor=scale)
                what = f"scale {scale}"
                if not journeys._soon(lambda: len(re.findall(said, j.log())) > told, timeout=10):
                    results.append((f"{what}: the popover's row was not told", False))
                    continue
                logged = re.findall(said, j.log())[-1]
                results.append((f"{what}: the log says {logged}", logged[0] == ("offered" if usable else "greyed out")
                                and words in logged[1]))
                # Still open, drawn at the new scale: its switches placed
                # again, judged by the screen's pixels.
                shown = [p for p in j.popups() if p[0] == popup[0]]
                if not shown or not journeys._soon(lambda: j.log().count(placed) > rows, timeout=5):
                    results.append((f"{what}: the popover closed or its rows were not placed again", False))
                    break
                popup = shown[0]
                at = {t: journeys.popover_switch_at(j, window, popup, "Display", t, rows, scale=scale)
                      for t in (hpd, avsync)}
                x0, y0, _, _ = j.geometry(window)
                on_screen = {t: (x + x0, y + y0) for t, (x, y) in at.items()}
                end = time.monotonic() + 5
                while True:
                    pic = journeys.picture(j.home.env)
                    same = (display_sizes.switch_look(pic, on_screen[hpd], scale)
                            == display_sizes.switch_look(pic, on_screen[avsync], scale))
                    text = display_sizes.subtitle_pixels(pic, popup[1], on_screen[hpd], scale)
                    ok = same == usable and text > 20 * scale
                    if ok or time.monotonic() > end:
                        break
                    time.sleep(0.3)
                results.append((f"{what}: the switch drawn {'usable' if same else 'greyed out'}, {text} text pixels "
                                "under its title", ok))
            print("\n".join(f"{'ok  ' if ok else 'FAIL'} {line}" for line, ok in results))
            if not all(ok for _, ok in results):
                raise Failed("the Display popover did not follow the screen's scale: "
                             + "; ".join(line for line, ok in results if not ok))
        finally:
            settings.close()


SCREEN_SCALE_JOURNEYS = {
    "display_popover_follows_the_screen_scale": display_popover_follows_the_screen_scale,
}
