"""Journeys of the screen's scale changed while the viewer runs, as a
desktop's display settings change it: an XSETTINGS manager of the journey's
own (`XSettings`) tells GTK the screen's scale ("Gdk/WindowScalingFactor"),
the way a desktop's settings daemon does, and changes it on request."""
import ctypes
import re
import struct
import time

from journey import Failed, Journey, _Event, xlib
import display_sizes  # noqa: E402
import steps  # noqa: E402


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
    hpd, avsync = "High Pixel Density", "Accurate Audio/Video Synchronization"
    said = r"High Pixel Density (offered|greyed out): (.*)"
    placed = 'Popover "Display" switches:'
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        settings = XSettings(j.home.env["DISPLAY"], Gdk__WindowScalingFactor=1)
        try:
            j.home.env.pop("GDK_SCALE", None)
            window = steps.connect_and_focus(j)
            j.wait(lambda: display_sizes.streaming(j), "streamed")
            popup, _ = display_sizes.popover_rows(j, window, 1, (hpd, avsync))
            results = []
            for scale, usable, words in ((2, True, "(scale 2)"), (1, False, "scale 1")):
                told, rows = len(re.findall(said, j.log())), j.log().count(placed)
                settings.set(Gdk__WindowScalingFactor=scale)
                what = f"scale {scale}"
                if not steps._soon(lambda: len(re.findall(said, j.log())) > told, timeout=10):
                    results.append((f"{what}: the popover's row was not told", False))
                    continue
                logged = re.findall(said, j.log())[-1]
                results.append((f"{what}: the log says {logged}", logged[0] == ("offered" if usable else "greyed out")
                                and words in logged[1]))
                # Still open, drawn at the new scale: its switches placed
                # again, judged by the screen's pixels.
                shown = [p for p in j.popups() if p[0] == popup[0]]
                if not shown or not steps._soon(lambda: j.log().count(placed) > rows, timeout=5):
                    results.append((f"{what}: the popover closed or its rows were not placed again", False))
                    break
                popup = shown[0]
                at = {t: steps.popover_switch_at(j, window, popup, "Display", t, rows, scale=scale)
                      for t in (hpd, avsync)}
                x0, y0, _, _ = j.geometry(window)
                on_screen = {t: (x + x0, y + y0) for t, (x, y) in at.items()}
                end = time.monotonic() + 5
                while True:
                    pic = steps.picture(j.home.env)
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


# The brand image's colours (the program's icon: a blue screen, its frame
# #3584e4, with a darker Z and stand, #1a5fb4) and the part of the icon's
# 128-unit canvas they cover: x 8 to 120, y 20 to 114.
BRAND_COLOURS = ((0x35, 0x84, 0xe4), (0x1a, 0x5f, 0xb4))
BRAND_INK = (112 / 128, 94 / 128)


def brand_ink(pic, bottom=None, near=10, gap=8):
    """The brand image's inked box in a picture (x, y, width, height): the
    first band of rows from the top (above row `bottom`) with its colours in
    them, gaps of up to `gap` rows allowed (the stand stands apart from the
    screen); None when none shows."""
    w, h, rgb = pic
    hits = lambda r, g, b: any(abs(r - c[0]) <= near and abs(g - c[1]) <= near and abs(b - c[2]) <= near  # noqa: E731
                               for c in BRAND_COLOURS)
    top = last = left = right = None
    for y in range(min(h, h if bottom is None else bottom)):
        row = rgb[y * w * 3:(y + 1) * w * 3]
        xs = [x for x in range(0, w) if hits(row[3 * x], row[3 * x + 1], row[3 * x + 2])]
        if xs:
            if top is None:
                top = y
            last = y
            left = min(xs) if left is None else min(left, min(xs))
            right = max(xs) if right is None else max(right, max(xs))
        elif top is not None and y - last > gap:
            break
    return None if top is None else (left, top, right - left + 1, last - top + 1)


def start_screen_shows_the_brand_at_the_screens_scale(viewer, server):
    """The start screen as a person first sees it, judged by the window's
    pixels (a table of cases, a fresh viewer each): at GDK_SCALE 1 on a
    1280x1024 screen and at 2 on a 2560x2048 one (the same room in logical
    pixels), the program's icon stands above the address field, 120 logical
    pixels high (twice the screen pixels at 2), centred over the field and
    40 pixels and the column's spacing above the panel that holds it; once
    connected the window shows the desktop and none of the icon. At 2 on the
    1280x1024 screen (a window of some 400 logical lines) the start view
    does not fit under the icon: it shows without it, the log saying so, and
    the field in sight."""
    results = []
    for scale, screen, shown in ((1, "1280x1024x24", True), (2, "2560x2048x24", True), (2, "1280x1024x24", False)):
        case = f"GDK_SCALE={scale} on {screen.rsplit('x', 1)[0]}"
        with Journey(viewer, server, ["--pattern", "jpeg"], screen=screen) as j:
            j.home.env["GDK_SCALE"] = str(scale)
            j.open_viewer(start_view=True)
            window = j.window()
            j.activate(window)
            fx, fy = steps.address_field_at(j)
            # Logical pixels in the log, screen pixels in the picture.
            fx, fy = fx * scale, fy * scale
            _, _, ww, wh = j.geometry(window)
            above = fy - 30 * scale  # the field's own blue ring below
            if not shown:
                j.wait_log("Connection screen shown without the brand image")
                time.sleep(0.5)
                box = brand_ink(steps.picture(j.home.env, window), bottom=above)
                results.append((f"{case}: no icon above the field at {fx},{fy} ({box}), the field in the "
                                f"{ww}x{wh} window", box is None and 0 < fy < wh))
                continue
            box = j.wait(lambda: brand_ink(steps.picture(j.home.env, window), bottom=above), "drew the brand image")
            x, y, w, h = box
            want_w, want_h = 120 * scale * BRAND_INK[0], 120 * scale * BRAND_INK[1]
            # The image's own frame: its top 20 units above the ink.
            frame_bottom = y - 120 * scale * 20 / 128 + 120 * scale
            gap = fy - frame_bottom
            checks = [
                (f"inked {w}x{h} (want {want_w:.0f}x{want_h:.0f})",
                 abs(w - want_w) <= 3 * scale and abs(h - want_h) <= 3 * scale),
                (f"centred at x={x + w / 2:.0f}, the field at {fx}", abs(x + w / 2 - fx) <= 3 * scale),
                # 8 + 40 + 8 above the panel, whose first row is the field.
                (f"the field's centre {gap:.0f} below the image", 56 * scale <= gap <= 90 * scale),
            ]
            results += [(f"{case}: {what}", ok) for what, ok in checks]
            if scale == 1:
                j.activate(window)
                j.xdotool("mousemove", "--window", window, str(fx), str(fy), "click", "1")
                j.type(f"127.0.0.1:{j.port}?authToken=demo-token&transport=websocket#demo")
                j.key("Return")
                j.wait_log("Flow state: connected")
                j.wait(lambda: j.shows_pattern(window), "showed the desktop")
                left = brand_ink(steps.picture(j.home.env, window), bottom=above)
                results.append((f"connected: the brand's colours at {left}", left is None))
    print("\n".join(f"{'ok  ' if ok else 'FAIL'} {line}" for line, ok in results))
    if not all(ok for _, ok in results):
        raise Failed("the start screen's brand image: " + "; ".join(line for line, ok in results if not ok))


SCREEN_SCALE_JOURNEYS = {
    "display_popover_follows_the_screen_scale": display_popover_follows_the_screen_scale,
    "start_screen_shows_the_brand_at_the_screens_scale": start_screen_shows_the_brand_at_the_screens_scale,
}
