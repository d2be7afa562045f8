"""Seamless-window journeys: the remote application's windows shown as
windows of their own (`zul-demo-server --seamless`, Native Application Mode
from the Display menu), used as a person uses windows: typed into, left for
another program, minimised by the window manager, the keyboard moved from
one to the other; judged by the keys the server records."""
import os
import re
import subprocess
import sys
import time

from journey import STREAM_PACE, TIMEOUT, Failed, Journey, need_tools
from steps import connect_and_focus, let_speakers_banner_go, switch_to_native_mode  # noqa: E402
import steps  # noqa: E402
# The demo server's own pieces the journeys judge by.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo"))
from seamless_capture import SAMPLES  # noqa: E402
from screen_positions import SEAMLESS_WINDOWS  # noqa: E402

# X keycodes of the keys pressed (evdev + 8).
KC_A, KC_B, KC_SHIFT, KC_ALT, KC_TAB = 38, 56, 50, 64, 23


def open_seamless(j):
    """The demo session in Native Application Mode: the server's windows
    as windows of their own, by the server's window id; the first one has
    been clicked into (the server recorded the click)."""
    window = steps.connect_and_focus(j, args=["--enable-seamless-windows-ui"])
    steps.let_speakers_banner_go(j)
    shown = steps.switch_to_native_mode(j, window)
    j.activate(shown[1])
    _, _, w, h = j.geometry(shown[1])
    mark = j.mark()
    j.xdotool("mousemove", "--window", shown[1], str(w // 2), str(h // 2), "click", "1")
    j.wait_record(lambda e: e["event"] == "button" and e["action"] == "up", "recorded the click into the first window",
                  mark)
    return shown


def key_events(j, mark):
    return [(e["action"], e.get("text", e.get("name"))) for e in j.since(mark) if e["event"] == "key"]


def left_down(events):
    """The keys whose last event on the server is a press: held there."""
    last = {}
    for action, key in events:
        last[key.lower() if len(key) == 1 else key] = action
    return sorted(k for k, a in last.items() if a == "down")


def start_xterm(j):
    xterm = subprocess.Popen(["xterm", "-title", "local-terminal", "-geometry", "40x8+700+700"], env=j.home.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return xterm, j.window("local-terminal")


def seamless_keys_released_when_the_keyboard_leaves(viewer, server):
    """Keys held in a seamless window while the keyboard goes elsewhere (a
    table of cases, one after the other in one session, each judged by the
    exact keys the server recorded, waited for at most 5 s): to
    the first window minimised by the window manager with Shift+a held, the
    keyboard goes to the other window and the keys come up there (it went
    to a resize band, which dropped every key: the releases and what was
    typed next were lost); to a local xterm, the held key goes up on the
    server at once, while it is still held (a key left down on the remote
    types on, or holds its modifier, for good: the seamless windows
    released nothing); Alt held in the xterm and let go in a seamless
    window sends nothing (an Alt up the server never saw go down); moved to
    the other seamless window, a held Shift stays held and the next letter
    is the chord."""
    need_tools(("xterm", "xterm"))
    rows = []
    with Journey(viewer, server, ["--seamless"], pixels=False) as j:
        xterm, term = start_xterm(j)
        try:
            shown = open_seamless(j)
            first, second = shown[1], shown[2]

            # Shift+a held, the first window minimised by the window manager
            # (first, while the second window has not had the keyboard yet:
            # the window manager then gives it to a resize band).
            mark = j.mark()
            j.keycode(KC_SHIFT, True)
            j.keycode(KC_A, True)
            _soon(lambda: ("down", "A") in key_events(j, mark), 5)
            j.xdotool("windowminimize", "--sync", first)
            time.sleep(0.5)
            j.keycode(KC_A, False)
            j.keycode(KC_SHIFT, False)
            j.tap(KC_B)
            came = _soon(lambda: ("up", "b") in key_events(j, mark), 5)
            got = key_events(j, mark)
            rows.append(("Shift+a held, the window minimised", got,
                         came and not left_down(got) and got[-2:] == [("down", "b"), ("up", "b")]))

            # A key held, an xterm activated: up on the server while held.
            mark = j.mark()
            j.keycode(KC_A, True)
            _soon(lambda: ("down", "a") in key_events(j, mark), 5)
            j.activate(term)
            released = _soon(lambda: ("up", "a") in key_events(j, mark), 5)
            j.keycode(KC_A, False)
            got = key_events(j, mark)
            rows.append(("a held, an xterm activated", got,
                         released and not left_down(got) and got[-1] == ("up", "a")))

            # Alt held in the xterm, let go in a seamless window: nothing.
            j.keycode(KC_ALT, True)
            time.sleep(0.1)
            j.activate(second)
            j.wait_focus(second)
            mark = j.mark()
            j.keycode(KC_ALT, False)
            j.tap(KC_B)
            _soon(lambda: ("up", "b") in key_events(j, mark), 5)
            time.sleep(0.3)
            got = key_events(j, mark)
            rows.append(("Alt let go in the window", got, got == [("down", "b"), ("up", "b")]))

            # Shift held from the second window to the first, minimised
            # before (activated, the window manager shows it again): still
            # held.
            mark = j.mark()
            j.keycode(KC_SHIFT, True)
            _soon(lambda: key_events(j, mark), 5)
            j.activate(first)
            j.wait_focus(first)
            time.sleep(0.3)  # past the viewer's look at where the keyboard went
            j.tap(KC_A)
            j.keycode(KC_SHIFT, False)
            _soon(lambda: ("up", "Shift") in key_events(j, mark), 5)
            got = key_events(j, mark)
            rows.append(("Shift held across the windows", got,
                         got == [("down", "Shift"), ("down", "A"), ("up", "A"), ("up", "Shift")]))
        finally:
            xterm.terminate()
            xterm.wait()
    _report(rows, lambda got: ", ".join(f"{a} {k!r}" for a, k in _squeeze(got)) or "nothing",
            "cases left the server's keys wrong")


def seamless_window_every_key_down_and_up_once(viewer, server):
    """Every key class of `journey.every_key_down_and_up_once` (F11 aside,
    the session window's full-screen key) typed into a seamless window
    reaches the server down and up exactly once with its name and location,
    as in the session window: Caps Lock went down and up twice for one
    press (the lock's change, then its release taken as a second change),
    so the remote's lock did not change; the keypad's End with Num Lock off
    sent nothing."""
    table = [row for row in steps.KEY_TABLE if row[1] != ["F11"]]
    with Journey(viewer, server, ["--seamless"], pixels=False) as j:
        open_seamless(j)
        rows = steps.run_key_table(j, table)
    steps.print_key_rows(rows)
    wrong = [label for label, _, _, ok in rows if not ok]
    if wrong:
        raise Failed(f"{len(wrong)} of {len(rows)} keys typed into a seamless window did not reach the server down "
                     f"and up once: {wrong}")


def seamless_window_opened_by_the_server_takes_the_keys(viewer, server):
    """The remote application opens a window as a key typed into it asks
    (`zul-demo-server --seamless-dialog`: "dialog", in front of the two):
    the new window shows with the keyboard (the window manager's focus), and
    what the person types next reaches the server, down and up, a held key
    released (the window manager gave the keyboard to the new window's
    resize band, mapped after it, and every key typed was lost until the
    person clicked a window)."""
    with Journey(viewer, server, ["--seamless-dialog"], pixels=False) as j:
        open_seamless(j)
        mark = j.mark()
        j.tap(KC_A)
        j.wait(lambda: "seamless: the application opened its window \"dialog\"" in "".join(j.server_lines),
               "opened the application's third window at the key")
        dialog = j.wait(lambda: (j.windows(r"dialog .*\[wid:3\]") or [None])[0], "showed the window \"dialog\"")
        focused = j.wait_focus(dialog, timeout=10)
        before = j.mark()
        j.keycode(KC_SHIFT, True)
        j.tap(KC_B)
        j.keycode(KC_SHIFT, False)
        _soon(lambda: ("up", "Shift") in key_events(j, before), 5)
        time.sleep(0.3)
        got = key_events(j, before)
        print(f"typed at the application: {key_events(j, mark)[:2]}; the keyboard on \"dialog\": {focused}; "
              f"Shift+b typed then: {got}")
        if got != [("down", "Shift"), ("down", "B"), ("up", "B"), ("up", "Shift")]:
            raise Failed(f"Shift+b typed once the application opened its window reached the server as {got}")
        if not focused:
            raise Failed(f"the window the application opened did not get the keyboard: {j.input_focus()}")


def seamless_window_minimised_and_restored_tells_the_server(viewer, server):
    """A seamless window minimised by the window manager (xdotool's
    windowminimize, as its keys or the task bar do) and restored by
    activating it again: the server is told each, one `minimize` and then
    one `restore` for that window and no other window's (the server heard
    nothing and kept the application's window open and in front); the
    other window is left as it was (shown, no command for it)."""
    with Journey(viewer, server, ["--seamless"], pixels=False) as j:
        shown = open_seamless(j)
        first, second = shown[1], shown[2]

        def commands(mark):
            return [(e["command"], e["window"]) for e in j.since(mark) if e["event"] == "seamless_command"
                    and e["command"] in ("minimize", "restore", "close", "maximize")]
        mark = j.mark()
        j.xdotool("windowminimize", "--sync", first)
        _soon(lambda: commands(mark), 5)
        time.sleep(0.5)
        minimised = commands(mark)
        still = bool(j.windows(r"right .*\[wid:2\]"))
        mark = j.mark()
        j.activate(first)
        _soon(lambda: commands(mark), 5)
        time.sleep(0.5)
        restored = commands(mark)
        shown_again = bool(j.windows(r"left .*\[wid:1\]"))
    print(f"minimised: {minimised}; restored: {restored}; the other window shown: {still}; "
          f"the first shown again: {shown_again}")
    if minimised != [("minimize", 1)] or restored != [("restore", 1)] or not still or not shown_again:
        raise Failed(f"minimising and restoring a seamless window told the server {minimised} and {restored}")


KC_SUPER, KC_H = 133, 43


def seamless_super_h_hides_the_application_and_releases_super(viewer, server):
    """Super+H in a seamless window hides that application's windows (the
    server told to minimise each of them, the H never sent) and Super,
    whose press reached the server before the H, goes up there as a chord
    with Control that the remote takes for no shortcut (a table of cases
    in one session, judged by the keys and commands the server recorded):
    Super let go half a second after the H, where the keyboard went, or at
    once; then Super tapped in a seamless window goes down and up as the
    tap it is. Before, the release that follows Super+H was swallowed,
    also when it came to the window the keyboard went back to, and Super
    stayed down on the remote: every key and click after it a Super chord;
    and a swallowing left waiting took the next Super let go in a window
    in its place."""
    rows = []
    with Journey(viewer, server, ["--seamless"], pixels=False) as j:
        shown = open_seamless(j)
        first = shown[1]

        def commands(mark):
            return [(e["command"], e["window"]) for e in j.since(mark) if e["event"] == "seamless_command"
                    and e["command"] == "minimize"]

        def super_h(label, held_after):
            j.activate(first)
            j.wait_focus(first)
            time.sleep(0.3)  # past the viewer's look at where the keyboard went
            mark = j.mark()
            j.keycode(KC_SUPER, True)
            _soon(lambda: key_events(j, mark), 5)
            j.tap(KC_H)
            time.sleep(held_after)
            j.keycode(KC_SUPER, False)
            _soon(lambda: [k for k in key_events(j, mark) if k[0] == "up"], 3)
            time.sleep(0.5)
            got = key_events(j, mark)
            name = got[0][1] if got else "OS"
            chord = [("down", name), ("down", "Control"), ("up", "Control"), ("up", name)]
            hidden = commands(mark)
            rows.append((label, (got, hidden),
                         name in ("OS", "Meta") and got == chord and sorted(hidden) == [("minimize", 1), ("minimize", 2)]))

        super_h("Super+H, Super let go 0.5 s later", 0.5)
        super_h("Super+H, Super let go at once", 0.03)

        # Super tapped in the window afterwards: a tap, down and up.
        j.activate(first)
        j.wait_focus(first)
        time.sleep(0.3)
        mark = j.mark()
        j.tap(KC_SUPER, hold=0.1)
        _soon(lambda: [k for k in key_events(j, mark) if k[0] == "up"], 3)
        time.sleep(0.5)
        got = key_events(j, mark)
        rows.append(("Super tapped in the window afterwards", (got, []),
                     len(got) == 2 and got[0][0] == "down" and got[1] == ("up", got[0][1])
                     and got[0][1] in ("OS", "Meta")))
    _report(rows, lambda got: (", ".join(f"{a} {k!r}" for a, k in got[0]) or "no key") +
            (f"; {got[1]}" if got[1] else ""), "cases of Super+H left the server's keys or windows wrong")


# The demo server's first window on its head: x, y, width, height.
FIRST_WINDOW = (16, 16, 96, 48)


def seamless_window_corners_click_and_its_border_resizes(viewer, server):
    """Clicks at a seamless window's four corner pixels and its middle (a
    table of cases) reach the server at the remote window's corners and
    middle (the window's local pixels scaled onto the remote window's, the
    local window being the remote one as the head is shown on the screen):
    a click there went to the window's resize band, which lay 7 pixels
    into the window on every side, and reached nothing; a drag from just
    outside the window's bottom-right corner still resizes it: one
    rectangle sent, its top left kept, larger."""
    rows = []
    with Journey(viewer, server, ["--seamless"], pixels=False) as j:
        shown = open_seamless(j)
        window = shown[1]
        x0, y0, w, h = j.geometry(window)
        rx, ry, rw, rh = FIRST_WINDOW
        for label, (px, py) in (("top left", (0, 0)), ("top right", (w - 1, 0)), ("bottom left", (0, h - 1)),
                                ("bottom right", (w - 1, h - 1)), ("middle", (w // 2, h // 2))):
            want = (rx + px * rw // w, ry + py * rh // h)
            mark = j.mark()
            j.xdotool("mousemove", "--window", window, str(px), str(py), "click", "1")
            _soon(lambda: any(e["event"] == "button" and e["action"] == "up" for e in j.since(mark)), 3)
            got = [(e["action"], e.get("x"), e.get("y")) for e in j.since(mark) if e["event"] == "button"]
            rows.append((f"click at the {label} pixel", got, got == [("down", *want), ("up", *want)]))
        # The border just outside the bottom-right corner, dragged.
        mark = j.mark()
        j.xdotool("mousemove", str(x0 + w + 2), str(y0 + h + 2))
        j.xdotool("mousedown", "1")
        for _ in range(10):
            j.move_relative(6, 4)
            time.sleep(0.05)
        j.xdotool("mouseup", "1")
        _soon(lambda: [e for e in j.since(mark) if e["event"] == "seamless_command" and e["command"] == "rect"], 5)
        rects = [e["rect"] for e in j.since(mark) if e["event"] == "seamless_command" and e["command"] == "rect"]
        clicks = [e for e in j.since(mark) if e["event"] == "button"]
        grown = (len(rects) == 1 and (rects[0]["x"], rects[0]["y"]) == (rx, ry) and rects[0]["width"] > rw
                 and rects[0]["height"] > rh)
        rows.append(("the bottom-right border dragged", rects, grown and not clicks))
    _report(rows, str, "clicks and drags at the seamless window's edges went wrong")


def seamless_asks_for_the_monitors_left_when_it_starts(viewer, server):
    """Two monitors (1280x1024 and 1920x1080, X.Org's dummy outputs); the
    second is turned off with xrandr during a classic session, then Native
    Application Mode is switched on from the Display menu: the layout the
    viewer asks the server for has one head, the monitor left at 0,0 of
    1280x1024. It asked for both monitors, as the viewer had seen them
    when it started: nothing read the screens again until seamless mode
    watched them."""
    need_tools(("xrandr", "x11-xserver-utils"))
    left, right = (1280, 1024), (1920, 1080)
    with Journey(viewer, server, ["--seamless"], monitors=[left, right], pixels=False) as j:
        window = steps.connect_and_focus(j, args=["--enable-seamless-windows-ui"])
        steps.let_speakers_banner_go(j)

        def xrandr(*args):
            return subprocess.run(["xrandr", *args], env=j.home.env, capture_output=True, text=True,
                                  timeout=TIMEOUT, check=True).stdout
        outputs = re.findall(r"^(\S+) connected", xrandr("--current"), re.M)
        if len(outputs) != 2:
            raise Failed(f"xrandr shows the outputs {outputs}, not two")
        xrandr("--output", outputs[1], "--off")
        j.wait(lambda: f"{left[0] + right[0]} x" not in xrandr("--current"), "shrunk the screen to the first monitor")
        time.sleep(1)  # the classic view's own layout requests for its window settle
        mark = j.mark()
        steps.switch_to_native_mode(j, window)

        def local(e):
            heads = e.get("heads", [])
            return e["event"] == "layout_request" and (len(heads) > 1 or (heads and (
                heads[0]["width"], heads[0]["height"]) == left))
        asked = j.wait_record(local, "asked for the local screens' layout", mark)[0]["heads"]
        want = [{"x": 0, "y": 0, "width": left[0], "height": left[1]}]
        if [{k: h[k] for k in ("x", "y", "width", "height")} for h in asked] != want:
            raise Failed(f"seamless mode asked for the heads {asked}, not the one monitor left {want}")
        print(f"ok   seamless mode asked for {asked}")


def _soon(check, timeout):
    return steps._soon(check, timeout)


def _report(rows, shown, what):
    """Prints the table of (label, recorded, ok) rows, what was recorded
    as `shown` gives it, and fails with the labels that went wrong."""
    for label, got, ok in rows:
        print(f"{'ok  ' if ok else 'FAIL'} {label:36} {shown(got)}")
    wrong = [label for label, _, ok in rows if not ok]
    if wrong:
        raise Failed(f"{len(wrong)} of {len(rows)} {what}: {wrong}")


def _squeeze(events):
    """A held key's repeated presses shown once, with their count."""
    out = []
    for e in events:
        if out and out[-1][0] == e:
            out[-1][1] += 1
        else:
            out.append([e, 1])
    return [(a, k if n == 1 else f"{k} x{n}") for (a, k), n in out]


def stacking(j):
    """The window manager's stacking order of the managed windows, bottom
    first (their X ids as numbers)."""
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], env=j.home.env, capture_output=True,
                         text=True, timeout=10).stdout
    return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]


def seamless_toolbar_stays_above_the_remote_windows(viewer, server):
    """In Native Application Mode the session's toolbar floats at the top
    of the screen over the remote application's windows: the window
    manager keeps it above (its _NET_WM_STATE holds _NET_WM_STATE_ABOVE),
    and clicking into or raising either remote window leaves the toolbar on
    top of the stack, where a person still reaches it (it went under the
    window clicked into, out of sight behind a maximised remote window)."""
    with Journey(viewer, server, ["--seamless"], pixels=False) as j:
        shown = open_seamless(j)
        found = j.wait(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Toolbar$"],
                                              env=j.home.env, capture_output=True, text=True,
                                              timeout=10).stdout.split(), "showed the seamless toolbar")
        toolbar = int(found[0])

        def kept_above():
            state = subprocess.run(["xprop", "-id", str(toolbar), "_NET_WM_STATE"], env=j.home.env,
                                   capture_output=True, text=True, timeout=10).stdout
            return "_NET_WM_STATE_ABOVE" in state
        if not _soon(kept_above, 5):
            raise Failed("the window manager does not keep the seamless toolbar above other windows "
                         "(no _NET_WM_STATE_ABOVE)")
        table = []
        for wid in (1, 2, 1):
            window = shown[wid]
            j.activate(window)
            _, _, w, h = j.geometry(window)
            j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2), "click", "1")
            j.xdotool("windowraise", window)

            def toolbar_on_top():
                order = stacking(j)
                return toolbar in order and int(window) in order and order.index(toolbar) > order.index(int(window))
            on_top = _soon(toolbar_on_top, 3)
            table.append((wid, on_top))
            if not on_top:
                raise Failed(f"remote window {wid} clicked into and raised stands over the seamless toolbar: "
                             f"stacking {stacking(j)}, toolbar {toolbar}, window {int(window)}")
        print("  the toolbar kept above; over each remote window clicked into and raised: "
              + ", ".join(f"window {wid} {'under' if ok else 'OVER'}" for wid, ok in table))


def seamless_toolbar_button(j, name):
    """Where the seamless toolbar's button `name` stands, in the toolbar's
    window (the log's "Seamless toolbar buttons", once it held for half a
    second), and the toolbar's X id."""
    def line():
        found = re.findall(r'Seamless toolbar buttons: (.*"' + re.escape(name) + r'".*)', j.log())
        return found[-1] if found else None
    placed = j.wait(line, f"laid out the seamless toolbar's {name} button", timeout=15)
    for _ in range(10):
        time.sleep(0.5)
        if line() == placed:
            break
        placed = line()
    x, y = map(int, re.search(r'"' + re.escape(name) + r'" (\d+),(\d+)', placed).groups())
    found = j.wait(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Toolbar$"],
                                          env=j.home.env, capture_output=True, text=True, timeout=10).stdout.split(),
                   "showed the seamless toolbar")
    return found[0], x, y


def seamless_toolbar_opens_the_dashboard(viewer, server):
    """In Native Application Mode the Dashboard button of the toolbar at
    the top of the screen opens the dashboard as a panel of its own (the
    session window it would stand beside is put away): a window "host -
    Dashboard" shows, and a second press leaves it shown. The button
    toggled the sidebar of the hidden session window, and nothing showed."""
    with Journey(viewer, server, ["--seamless"], pixels=False) as j:
        open_seamless(j)
        toolbar, x, y = seamless_toolbar_button(j, "Dashboard")
        for press in (1, 2):
            j.xdotool("mousemove", "--window", toolbar, str(x), str(y), "click", "1")
            j.wait(lambda: j.windows("Dashboard"), f"showed the dashboard's panel after press {press} of the "
                   "seamless toolbar's Dashboard button", timeout=10)
            time.sleep(0.5)
        if not j.windows("Dashboard"):
            raise Failed("the second press of the seamless toolbar's Dashboard button closed its panel")
        print("  the seamless toolbar's Dashboard button opened the dashboard's panel; pressed again it stayed")
def rgb_shot(j, window):
    """The window's pixels (import), as (width, height, bytes)."""
    shot = j.screenshot(window, "shot.ppm")
    with open(shot, "rb") as f:
        parts = f.read().split(maxsplit=4)
    return int(parts[1]), int(parts[2]), parts[4]


def seamless_windows_shown(viewer, server):
    """Native Application Mode from the Display menu during a session with a
    server that describes two windows: each shows on the display as a window
    of its own, placed and sized as the server's head maps to the screen, and
    its pixels are those the server drew there (the same pixels as the
    classic view showed them, 1:1, before the switch)."""
    # The native windows judged by the frames drawn into them in 2 s.
    with Journey(viewer, server, ["--seamless"], frame_interval=STREAM_PACE) as j:
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write(f"[defaults]\ndisplayScaleToFit@127.0.0.1:{j.port}=b:false\n")
        window = connect_and_focus(j, args=["--enable-seamless-windows-ui"])
        time.sleep(1)
        let_speakers_banner_go(j)
        w, h, classic = rgb_shot(j, window)
        shown_ids = switch_to_native_mode(j, window)
        time.sleep(2)  # frames drawn into them

        def classic_at(x, y):
            o = (y * w + x) * 3
            return tuple(classic[o:o + 3])
        # Every texel of both windows (the row of moving tiles, head rows
        # 56 to 67, left out: it moves on between the two pictures).
        samples = []
        for wid, xid in shown_ids.items():
            ox, oy, rw, rh = SEAMLESS_WINDOWS[wid]
            ww, wh, px = rgb_shot(j, xid)
            sx, sy = ww / rw, wh / rh
            for hy in range(oy, oy + rh):
                if 56 <= hy < 68:
                    continue
                for hx in range(ox, ox + rw):
                    lx, ly = int((hx - ox + 0.5) * sx), int((hy - oy + 0.5) * sy)
                    o = (ly * ww + lx) * 3
                    samples.append(((hx, hy), tuple(px[o:o + 3])))
        colours = {got for _, got in samples}
        if len(colours) < 4:
            raise Failed(f"the seamless windows show no picture, only {sorted(colours)}")
        # Where the classic view showed the head: the offset at which the
        # windows show the classic view's pixels at the points inside the
        # pattern's tiles (exact there, whatever the windows' scale); then
        # nearly every texel must agree (at tile edges the enlarged
        # picture's filtering blends neighbours).
        inside = {hxy for _, hxy, _ in SAMPLES}
        probe = [(p, got) for p, got in samples if p in inside]

        def agree(point, dx, dy, tolerance=2):
            (hx, hy), got = point
            x, y = hx + dx, hy + dy
            return x < w and y < h and all(abs(a - b) <= tolerance for a, b in zip(classic_at(x, y), got))
        at = next(((dx, dy) for dy in range(h - 128 + 1) for dx in range(w - 256 + 1)
                   if all(agree(p, dx, dy) for p in probe)), None)
        if at is None:
            raise Failed(f"the seamless windows' pixels are not what the server drew there: {probe}")
        wrong = [p for p in samples if not agree(p, *at, tolerance=24)]
        if len(wrong) > len(samples) // 20:
            raise Failed(f"{len(wrong)} of {len(samples)} texels of the seamless windows are not what the server drew "
                         f"there (the classic view's head at {at}): {wrong[:8]}")
        print(f"ok: windows {sorted(shown_ids)} show the server's pixels ({len(samples)} texels, {len(colours)} "
              f"colours, {len(wrong)} off by more than 24; the classic view showed the head at {at})")


SEAMLESS_JOURNEYS = {
    "seamless_asks_for_the_monitors_left_when_it_starts": seamless_asks_for_the_monitors_left_when_it_starts,
    "seamless_toolbar_opens_the_dashboard": seamless_toolbar_opens_the_dashboard,
    "seamless_toolbar_stays_above_the_remote_windows": seamless_toolbar_stays_above_the_remote_windows,
    "seamless_super_h_hides_the_application_and_releases_super":
        seamless_super_h_hides_the_application_and_releases_super,
    "seamless_keys_released_when_the_keyboard_leaves": seamless_keys_released_when_the_keyboard_leaves,
    "seamless_window_every_key_down_and_up_once": seamless_window_every_key_down_and_up_once,
    "seamless_window_opened_by_the_server_takes_the_keys": seamless_window_opened_by_the_server_takes_the_keys,
    "seamless_window_corners_click_and_its_border_resizes": seamless_window_corners_click_and_its_border_resizes,
    "seamless_window_minimised_and_restored_tells_the_server": seamless_window_minimised_and_restored_tells_the_server,
    "seamless_windows_shown": seamless_windows_shown,
}
