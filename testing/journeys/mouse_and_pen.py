"""The mouse and the pen on the remote desktop: clicks, drags released outside
the window, the desktop's edges, the relative pointer, smooth-scroll
gestures and a pen's pressure and eraser, judged by what the server
recorded."""
import math
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey, TIMEOUT  # noqa: E402
from steps import _soon, connect_and_focus  # noqa: E402


def pointer_at_the_desktops_edges(viewer, server):
    """The pointer on the first and the last pixel of the drawn desktop
    along each edge, and beyond it in the window's margin (the letterbox
    of the fitted desktop, the space around one shown 1:1 in a larger
    window), fitted and 1:1 at GDK_SCALE 1 and 2 (a table of cases): the
    server gets 0 and the width or height less one at the edges (every
    pixel of the desktop can be reached, none beyond it), at 1:1 each
    pixel the one under the pointer, and the margin at the nearest edge.
    A quick move into the margin (a person flicking the pointer towards a
    taskbar or a hot corner on that edge) sent nothing, and the remote
    pointer stayed where the last move over the desktop had left it, short
    of the edge; at 1:1 many places were the pixel to their left (the
    position cut off a hair under the pixel's edge) and the last column
    could not be reached."""
    results, bad = [], []
    for gdk_scale, fit in ((1, True), (2, True), (1, False), (2, False)):
        with Journey(viewer, server, pixels=False) as j:
            if gdk_scale != 1:
                j.home.env["GDK_SCALE"] = str(gdk_scale)
            if not fit:
                config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
                os.makedirs(config, mode=0o700, exist_ok=True)
                with open(os.path.join(config, "defaults.ini"), "w") as f:
                    f.write(f"[defaults]\ndisplayScaleToFit@127.0.0.1:{j.port}=b:false\n")
            window = connect_and_focus(j)
            where = r"Remote desktop (\d+)x(\d+) shown " + ("fitted" if fit else "1:1") + \
                r" in (\d+)x(\d+): scale ([\d.]+), at (-?\d+),(-?\d+), window (-?\d+),(-?\d+)"
            j.wait(lambda: re.findall(where, j.log()), "logged where the desktop is shown")
            time.sleep(1.0)
            sw, sh, aw, ah, s, ox, oy, wx, wy = (float(v) for v in re.findall(where, j.log())[-1])
            g = gdk_scale
            # The server's desktop in its own pixels (the log's in GTK's).
            dw, dh = (int(v) for v in re.findall(r"Received server display layout: size (\d+)x(\d+)", j.log())[-1])
            # The desktop's first and last X pixel on each axis, in the
            # window's pixels (the log's numbers are GTK's, 1/g of a pixel).
            left, top = math.ceil((wx + ox) * g), math.ceil((wy + oy) * g)
            right, bottom = math.floor((wx + ox + sw * s) * g) - 1, math.floor((wy + oy + sh * s) * g) - 1
            mid_x, mid_y = (left + right) // 2, (top + bottom) // 2
            cases = [("left edge", (left, mid_y), (0, None)), ("right edge", (right, mid_y), (dw - 1, None)),
                     ("top edge", (mid_x, top), (None, 0)), ("bottom edge", (mid_x, bottom), (None, dh - 1)),
                     ("top-left corner", (left, top), (0, 0)),
                     ("bottom-right corner", (right, bottom), (dw - 1, dh - 1))]
            # At 1:1 each pixel of the window is the desktop's pixel there.
            if not fit:
                # The desktop's pixel under the window's (a point is two
                # pixels at GDK_SCALE=2, and a remote pixel one of them).
                k = dw / (right - left + 1)
                for px in (left + 1, left + 100, right - 2, right - 1):
                    cases.append((f"column {px - left}", (px, mid_y), (int((px - left) * k), int((mid_y - top) * k))))
                for py in (top + 1, bottom - 2, bottom - 1):
                    cases.append((f"row {py - top}", (mid_x, py), (int((mid_x - left) * k), int((py - top) * k))))
            # The margin, where the view's area goes past the desktop.
            if oy * g >= 8:
                cases.append(("margin above", (mid_x, top - 4 * g), (None, 0)))
            if (ah - oy - sh * s) * g >= 8:
                cases.append(("margin below", (mid_x, bottom + 4 * g), (None, dh - 1)))
            if ox * g >= 8:
                cases.append(("margin left", (left - 4 * g, mid_y), (0, None)))
            if (aw - ox - sw * s) * g >= 8:
                cases.append(("margin right", (right + 4 * g, mid_y), (dw - 1, None)))
            for label, (px, py), (ex, ey) in cases:
                # From the middle, so that each case is a move.
                mark = j.mark()
                j.xdotool("mousemove", "--window", window, str(mid_x + 7), str(mid_y + 5))
                j.wait_record(lambda e: e["event"] == "pointer_move", "recorded the move to the middle", mark)
                time.sleep(0.2)
                mark = j.mark()
                j.xdotool("mousemove", "--window", window, str(px), str(py))
                _soon(lambda: [e for e in j.since(mark) if e["event"] == "pointer_move"], timeout=2)
                time.sleep(0.3)
                moves = [(e["x"], e["y"]) for e in j.since(mark) if e["event"] == "pointer_move"]
                at = moves[-1] if moves else None
                ok = at is not None and (ex is None or at[0] == ex) and (ey is None or at[1] == ey) and \
                    0 <= at[0] < dw and 0 <= at[1] < dh
                results.append((f"GDK_SCALE={g}{'' if fit else ' 1:1'} {label} at {px},{py}", at, (ex, ey), ok))
                if not ok:
                    bad.append(results[-1])
            print(f"GDK_SCALE={g}{'' if fit else ' 1:1'}: desktop {dw}x{dh} at scale {s} from {left},{top} to {right},{bottom} "
                  f"in an area of {aw:.0f}x{ah:.0f}")
    for label, at, want, ok in results:
        print(f"{'ok  ' if ok else 'FAIL'} {label:44} got {at} want {want}")
    if bad:
        raise Failed(f"the pointer at the desktop's edges reached the server wrong: {bad}")


def mouse(viewer, server):
    """The pointer over the remote desktop: moves reach the server in its
    coordinates (further right and down when the pointer goes right and
    down), the left, middle and right buttons and the back and forward
    buttons (X's 8 and 9) down and up once each with the position and their
    own number, a double click as two clicks, the wheel's four directions
    as steps of 120 on their axis, three quick notches as three steps, and
    Shift with the wheel as the vertical wheel with Shift held (the remote
    decides what that scrolls)."""
    with Journey(viewer, server) as j:
        window = connect_and_focus(j)
        _, _, w, h = j.geometry(window)
        mark = j.mark()
        j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
        first = j.wait_record(lambda e: e["event"] == "pointer_move", "recorded the pointer's move", mark)[-1]
        mark = j.mark()
        j.xdotool("mousemove", "--window", window, str(w // 2 + 80), str(h // 2 + 40))
        moved = j.wait_record(lambda e: e["event"] == "pointer_move" and e["x"] > first["x"] and e["y"] > first["y"],
                              "recorded the move right and down", mark)[-1]
        clicks = []
        for x_button, button in (("1", 1), ("2", 2), ("3", 3), ("8", 8), ("9", 9)):
            mark = j.mark()
            j.xdotool("click", x_button)
            j.wait_record(lambda e: e["event"] == "button" and e["action"] == "up", f"recorded button {button}", mark)
            time.sleep(0.1)
            got = [(e["action"], e["button"], e.get("x"), e.get("y")) for e in j.since(mark) if e["event"] == "button"]
            clicks.append(got)
            # At the pointer (within a pixel: the view's scaling rounds).
            near = all(x is not None and abs(x - moved["x"]) <= 1 and abs(y - moved["y"]) <= 1 for _, _, x, y in got)
            if [(a, b) for a, b, _, _ in got] != [("down", button), ("up", button)] or not near:
                raise Failed(f"X button {x_button} reached the server as {got}, not button {button} down and up at "
                             f"{moved['x']},{moved['y']}")
        mark = j.mark()
        j.xdotool("click", "--repeat", "2", "--delay", "80", "1")
        j.wait(lambda: len([e for e in j.since(mark) if e["event"] == "button"]) >= 4, "recorded the double click")
        time.sleep(0.2)
        got = [(e["action"], e["button"]) for e in j.since(mark) if e["event"] == "button"]
        if got != [("down", 1), ("up", 1)] * 2:
            raise Failed(f"a double click reached the server as {got}")
        wheel = {}
        for x_button, name in (("4", "up"), ("5", "down"), ("6", "left"), ("7", "right")):
            mark = j.mark()
            j.xdotool("click", x_button)
            steps = j.wait_record(lambda e: e["event"] == "wheel", f"recorded the wheel {name}", mark)
            time.sleep(0.1)
            steps = [(e["axis"], e["value"]) for e in j.since(mark) if e["event"] == "wheel"]
            wheel[name] = steps
        # One convention end to end: the content's offset, up and left
        # negative (the shared desktop presses X button 4 for -120).
        ok = wheel == {"up": [("y", -120)], "down": [("y", 120)], "left": [("x", -120)], "right": [("x", 120)]}
        if not ok:
            raise Failed(f"the wheel reached the server as {wheel}")
        mark = j.mark()
        j.xdotool("click", "--repeat", "3", "--delay", "30", "5")
        j.wait(lambda: len([e for e in j.since(mark) if e["event"] == "wheel"]) >= 3, "recorded three notches")
        time.sleep(0.3)
        notches = [(e["axis"], e["value"]) for e in j.since(mark) if e["event"] == "wheel"]
        if notches != wheel["down"] * 3:
            raise Failed(f"three quick notches down reached the server as {notches}")
        mark = j.mark()
        j.xdotool("keydown", "shift")
        j.wait_record(lambda e: e["event"] == "key" and e["action"] == "down", "recorded Shift", mark)
        j.xdotool("click", "5")
        j.wait_record(lambda e: e["event"] == "wheel", "recorded Shift with the wheel", mark)
        j.xdotool("keyup", "shift")
        j.wait_record(lambda e: e["event"] == "key" and e["action"] == "up", "recorded Shift's release", mark)
        shifted = [("wheel", e["axis"], e["value"]) if e["event"] == "wheel" else ("key", e["action"], e.get("name"))
                   for e in j.since(mark) if e["event"] in ("wheel", "key")]
        if shifted != [("key", "down", "Shift"), ("wheel", *wheel["down"][0]), ("key", "up", "Shift")]:
            raise Failed(f"Shift with the wheel reached the server as {shifted}")
        print(f"moves to {first['x']},{first['y']} and {moved['x']},{moved['y']}; clicks {clicks}; wheel {wheel}")


def buttons_of(events):
    return [(e["action"], e["button"]) for e in events if e["event"] == "button"]


def drag_released_outside_and_clicks_in_a_row(viewer, server):
    """A drag begun on the remote desktop that leaves the view with the
    button held: released over the header bar, and released outside the
    window (over the bare screen), the server gets the button's release
    each time (a remote drag left held would go on forever), the moves
    outside clamped to the desktop's edge; the right and the middle button
    the same. A
    double and a triple click arrive as two and three clicks, no more."""
    with Journey(viewer, server, pixels=False) as j:
        window = connect_and_focus(j)
        x0, y0, w, h = j.geometry(window)
        j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
        j.wait_record(lambda e: e["event"] == "pointer_move", "recorded the pointer over the view")
        results = {}
        # The header bar (above the view) and a spot of the screen beyond
        # the window (the window is not as wide as the 1280 x 1024 screen,
        # else below it).
        beyond = (x0 + w + 40, y0 + h // 2) if x0 + w + 40 < 1280 else (x0 + w // 2, min(1020, y0 + h + 40))
        for x_button, button in (("1", 1), ("3", 3), ("2", 2)):
            for place, (px, py) in (("the header bar", (x0 + w // 2, y0 + 12)), ("outside the window", beyond)):
                j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
                time.sleep(0.2)
                mark = j.mark()
                j.xdotool("mousedown", x_button)
                j.wait_record(lambda e: e["event"] == "button" and e["action"] == "down",
                              f"recorded button {button} down", mark)
                for step in range(1, 6):
                    j.xdotool("mousemove", str(x0 + w // 2 + (px - x0 - w // 2) * step // 5),
                              str(y0 + h // 2 + (py - y0 - h // 2) * step // 5))
                    time.sleep(0.05)
                time.sleep(0.3)
                j.xdotool("mouseup", x_button)
                try:
                    j.wait_record(lambda e: e["event"] == "button" and e["action"] == "up",
                                  f"recorded button {button}'s release over {place}", mark, timeout=5)
                except Failed:
                    pass
                time.sleep(0.3)
                got = buttons_of(j.since(mark))
                moves = [(e["x"], e["y"]) for e in j.since(mark) if e["event"] == "pointer_move"]
                results[f"button {button} released over {place}"] = (got, moves[-1] if moves else None)
        bad = {k: v for k, v in results.items() if len(v[0]) != 2 or v[0][0][0] != "down" or v[0][1][0] != "up"}
        # After each, a plain click is one click again.
        j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
        time.sleep(0.2)
        mark = j.mark()
        j.xdotool("click", "1")
        j.wait(lambda: len(buttons_of(j.since(mark))) >= 2, "recorded a click after the drags")
        time.sleep(0.3)
        results["click after"] = buttons_of(j.since(mark))
        if bad or results["click after"] != [("down", 1), ("up", 1)]:
            raise Failed(f"drags left the view reached the server as {results}")
        for count in (2, 3):
            time.sleep(1.0)
            mark = j.mark()
            j.xdotool("click", "--repeat", str(count), "--delay", "90", "1")
            j.wait(lambda: len(buttons_of(j.since(mark))) >= 2 * count, f"recorded {count} clicks in a row")
            time.sleep(0.4)
            results[f"{count} clicks"] = got = buttons_of(j.since(mark))
            if got != [("down", 1), ("up", 1)] * count:
                raise Failed(f"{count} clicks in a row reached the server as {got}")
        print(f"drags and clicks: {results}")


def relative_pointer(viewer, server):
    """Relative mode (Shift+Ctrl+F8) against a server that takes relative
    moves: the mouse's moves reach the server as deltas, not positions,
    the core pointer's (XTest) and a mouse device's alike, each move
    exactly once; the cursor is parked at the window's centre again after
    each move, so it never runs off the window; Shift+Ctrl+F8 again gives
    positions back."""
    with Journey(viewer, server, ["--server-pointer"], devices=True, pixels=False) as j:
        # The session's shortcuts come with the keyboard grab.
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\nkeyboardGrabMode=s:always\n")
        window = connect_and_focus(j)
        x, y, w, h = j.geometry(window)
        j.wait_log("Keyboard grab: taken")
        j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
        j.wait_record(lambda e: e["event"] == "pointer_move", "recorded the pointer over the view")
        j.key("shift+ctrl+F8")

        def relative_seen():
            j.input.mouse.move_relative(1, 0)
            time.sleep(0.1)
            return [e for e in j.record() if e["event"] == "pointer_relative"]
        j.wait(relative_seen, "recorded a relative move after Shift+Ctrl+F8")
        time.sleep(0.3)
        mark = j.mark()
        def cursor():
            where = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=j.home.env, capture_output=True,
                                   text=True, timeout=TIMEOUT).stdout
            at = dict(line.split("=", 1) for line in where.split() if "=" in line)
            return int(at["X"]) - x, int(at["Y"]) - y

        def parked():
            cx, cy = cursor()
            return abs(cx - w // 2) <= 2 and abs(cy - h // 2) <= 2
        # Moves below the X server's acceleration threshold (4 pixels), so
        # that the cursor moved by what was asked; each once the cursor is
        # parked again (a mouse moved faster than the parking: what is left).
        for _ in range(5):
            j.wait(parked, "parked the cursor at the window's centre", timeout=5)
            j.input.mouse.move_relative(3, -2)
            time.sleep(0.05)
        for _ in range(4):
            j.wait(parked, "parked the cursor at the window's centre", timeout=5)
            j.input.mouse.move_relative(-2, 4)
            time.sleep(0.05)
        want = (5 * 3 + 4 * -2, 5 * -2 + 4 * 4)

        def summed():
            got = [e for e in j.since(mark) if e["event"] in ("pointer_relative", "pointer_move")]
            rel = [e for e in got if e["event"] == "pointer_relative"]
            return (sum(e["dx"] for e in rel), sum(e["dy"] for e in rel)), got
        try:
            j.wait(lambda: summed()[0] == want, f"recorded the moves as deltas summing to {want}", timeout=10)
        except Failed:
            raise Failed(f"the moves reached the server as {summed()[1]}, not deltas summing to {want}")
        time.sleep(0.3)
        total, got = summed()
        if total != want or any(e["event"] == "pointer_move" for e in got):
            raise Failed(f"the moves reached the server as {got}, not deltas summing to {want} alone")
        # Parked: the cursor is back at the window's centre.
        j.wait(parked, "parked the cursor at the window's centre after the last move", timeout=5)
        cx, cy = cursor()
        j.key("shift+ctrl+F8")

        def absolute_again():
            j.xdotool("mousemove", "--window", window, str(w // 3), str(h // 3))
            time.sleep(0.1)
            return [e for e in j.since(mark) if e["event"] == "pointer_move"]
        j.wait(absolute_again, "recorded positions again after the second Shift+Ctrl+F8")
        print(f"relative moves {[(e['dx'], e['dy']) for e in got]} summing to {total}; cursor parked at {cx},{cy}")


def smooth_scroll_gestures(viewer, server):
    """A mouse whose wheel reports fractions of a notch (XInput 2 scroll
    valuators: X.Org's test mouse): a whole notch reaches the server as the
    plain wheel's notch does (120 on its axis, the same sign), a quarter
    notch as a quarter of that; within one gesture moves too small to send
    add up until they make a whole unit, while the same moves with pauses
    between them (each a new gesture, as X11 reports no gesture ends)
    never add up."""
    with Journey(viewer, server, devices=True, pixels=False) as j:
        window = connect_and_focus(j)
        _, _, w, h = j.geometry(window)
        j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
        j.wait_record(lambda e: e["event"] == "pointer_move", "recorded the pointer over the view")
        wheel = lambda mark: [(e["axis"], e["value"]) for e in j.since(mark) if e["event"] == "wheel"]  # noqa: E731
        mark = j.mark()
        j.xdotool("click", "5")
        j.wait(lambda: wheel(mark), "recorded the plain wheel's notch down")
        notch = wheel(mark)
        # The device's first scroll only tells GTK where its valuators stand
        # (nothing moved: nothing reaches the server).
        mark = j.mark()
        j.input.mouse.scroll(1, 1)
        time.sleep(0.5)
        if wheel(mark):
            raise Failed(f"the device's first scroll, which moved nothing, reached the server as {wheel(mark)}")
        time.sleep(0.5)
        results = {"plain notch down": notch}
        for name, x, y, count, want in (("device notch down", 0, 1, 1, notch),
                                         ("device notch right", 1, 0, 1, None),
                                         ("device quarter notches down", 0, 0.25, 4, None)):
            mark = j.mark()
            for _ in range(count):
                j.input.mouse.scroll(x, y)
                time.sleep(0.03)
            j.wait(lambda: len(wheel(mark)) >= count, f"recorded the {name}")
            time.sleep(0.3)
            results[name] = wheel(mark)
        down = notch[0][1]
        ok = (len(notch) == 1 and notch[0][0] == "y" and abs(down) == 120 and
              results["device notch down"] == [("y", down)] and
              len(results["device notch right"]) == 1 and results["device notch right"][0][0] == "x" and
              abs(results["device notch right"][0][1]) == 120 and
              results["device quarter notches down"] == [("y", down // 4)] * 4)
        if not ok:
            raise Failed(f"the scrolls reached the server as {results}")
        # 0.48 of a unit a move (a unit: 1/120 of a notch).
        tiny = 0.48 / 120
        time.sleep(0.5)
        mark = j.mark()
        for _ in range(3):
            j.input.mouse.scroll(0, tiny)
            time.sleep(0.03)
        j.wait(lambda: wheel(mark), "recorded one unit of three tiny moves in one gesture")
        time.sleep(0.5)
        results["three tiny moves in one gesture"] = one = wheel(mark)
        mark = j.mark()
        for _ in range(4):
            j.input.mouse.scroll(0, tiny)
            time.sleep(0.45)
        time.sleep(0.3)
        results["four tiny moves with pauses"] = apart = wheel(mark)
        if one != [("y", 1 if down > 0 else -1)] or apart:
            raise Failed(f"the scrolls reached the server as {results}")
        print(f"wheel: {results}")


def pen_pressure_and_eraser(viewer, server):
    """A pen on a tablet (X.Org's test devices, with the tool properties a
    tablet driver sets): the pen's tip pressed at half pressure reaches the
    server as stylus input there with that pressure and the tip button,
    not inverted, and lifted as stylus input without a button; the eraser
    end comes as inverted stylus input."""
    with Journey(viewer, server, devices=True) as j:
        window = connect_and_focus(j)
        x, y, w, h = j.geometry(window)
        j.input.announce_tools()
        fx, fy = (x + w / 2) / 1280, (y + h / 2) / 1024
        got = {}
        for name, tool in (("pen", j.input.pen), ("eraser", j.input.eraser)):
            mark = j.mark()
            tool.proximity(True, fx, fy)
            tool.move(fx, fy, pressure=0.0)
            tool.button(1, True, fx, fy, pressure=0.5)
            tool.move(fx + 0.01, fy, pressure=0.5)
            tool.button(1, False, fx + 0.01, fy, pressure=0.0)
            tool.proximity(False, fx + 0.01, fy)
            stylus = lambda: [e for e in j.since(mark) if e["event"] == "stylus"]  # noqa: E731
            j.wait(lambda: any(1 in e.get("buttons", []) for e in stylus()) and
                   any(1 in e.get("buttons", []) for e in stylus()) and
                   any(not e.get("buttons") for e in stylus()[1:]), f"recorded the {name} pressed and lifted")
            time.sleep(0.3)
            got[name] = events = stylus()
            pressed = [e for e in events if 1 in e.get("buttons", [])]
            if not pressed or any(abs(e["pressure"] - 0.5) > 0.01 for e in pressed):
                raise Failed(f"the {name} pressed at 0.5 reached the server as {events}")
            if any(e["inverted"] != (name == "eraser") for e in events):
                raise Failed(f"the {name} reached the server {'not ' if name == 'eraser' else ''}inverted: {events}")
            if [e for e in j.since(mark) if e["event"] == "button"]:
                raise Failed(f"the {name} reached the server as mouse buttons too: {j.since(mark)}")
        print({k: [(e["x"], e["y"], e["pressure"], e["buttons"], e["inverted"]) for e in v] for k, v in got.items()})


MOUSE_AND_PEN_JOURNEYS = {
    "pointer_at_the_desktops_edges": pointer_at_the_desktops_edges,
    "mouse": mouse,
    "drag_released_outside_and_clicks_in_a_row": drag_released_outside_and_clicks_in_a_row,
    "relative_pointer": relative_pointer,
    "smooth_scroll_gestures": smooth_scroll_gestures,
    "pen_pressure_and_eraser": pen_pressure_and_eraser,
}
