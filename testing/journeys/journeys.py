#!/usr/bin/env python3
"""The user journeys: each one what a person does with zulviewer, judged by
what the recording demo server received, the viewer's exit status and log,
and the window's pixels (see journey.py for the harness).

  journeys.py <journey> <zulviewer> <zul-demo-server>
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey, need_tools, run, xvfb  # noqa: E402


def type_until_recorded(j, keycode, mark, what):
    """Taps the key every 0.3 s until the server records a key after
    `mark` (the keyboard may reach the view a moment after its window
    shows); returns the key events."""
    def typed():
        j.tap(keycode)
        time.sleep(0.3)
        return key_events(j.since(mark))
    return j.wait(typed, what)


def connect_and_focus(j, **open_args):
    """Opens the demo session by token and waits for the desktop to show;
    returns the session window."""
    j.open_viewer(**open_args)
    j.wait_log("Display mapped: 1 heads")
    j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
    window = j.window()
    j.activate(window)
    return window


def connected_shows_the_desktop(viewer, server):
    """A session by token shows the server's pattern in the window, and its
    record holds the session and its channels."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        # The pattern is compared pixel for pixel: shown 1:1, not scaled to
        # the window (the setting is kept per host and port).
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write(f"[defaults]\ndisplayScaleToFit@127.0.0.1:{j.port}=b:false\n")
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the server's pattern in the window")
        record = j.record()
        opened = {e["channel"] for e in record if e["event"] == "channel_open"}
        for channel in ("zul::display", "zul::input", "zul::clipboard"):
            if channel not in opened:
                raise Failed(f"the record shows no {channel} opening: {sorted(opened)}")
        if not any(e["event"] == "session_confirmed" for e in record):
            raise Failed("the record shows no confirmed session")


def sign_in_typed(viewer, server, times=20):
    """Signing in by typing the user and the password on the credentials
    screen (the connection file carries neither), `times` times in a row,
    each a fresh viewer: every one reaches the desktop and ends with status
    0 on SIGTERM (the prompt torn down with its typed password must not
    crash the viewer)."""
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True) as j:
        signed_in = 0
        for attempt in range(1, times + 1):
            j.open_viewer(j.connection_file())
            j.wait_log("Flow state: authenticationPrompt")
            window = j.window()
            j.activate(window)
            j.wait_log("Keyboard grab")  # the screen is up and takes keys
            j.type(j.credentials["user"])
            j.key("Tab")
            j.type(j.credentials["password"])
            j.key("Return")
            j.wait_log("Flow state: connected")
            j.wait_log("Display mapped: 1 heads")
            if attempt == times:
                j.wait(lambda: j.shows_pattern(window), "showed the desktop after the typed sign-in")
            j.proc.send_signal(signal.SIGTERM)
            status = j.wait_exit()
            if status != 0:
                raise Failed(f"sign-in {attempt}: the viewer ended with status {status} ({signed_in} of {times} so far)")
            signed_in += 1
        confirmed = [e for e in j.record() if e["event"] == "session_confirmed"]
        if len(confirmed) != times:
            raise Failed(f"the server confirmed {len(confirmed)} sessions for {times} sign-ins")
        print(f"signed in {signed_in} of {times} times by typing on the credentials screen")


# X keycodes of a pc105 keyboard (evdev + 8), as the keyboard sends them.
KC = {"Escape": 9, "1": 10, "Backspace": 22, "Tab": 23, "q": 24, "e": 26, "Enter": 36, "ControlLeft": 37, "a": 38,
      "ShiftLeft": 50, "ShiftRight": 62, "KP_Multiply": 63, "AltLeft": 64, "Space": 65, "CapsLock": 66,
      "NumLock": 77, "KP_Subtract": 82, "KP_Add": 86, "KP_1": 87, "KP_Enter": 104, "ControlRight": 105,
      "KP_Divide": 106, "AltRight": 108, "Home": 110, "ArrowUp": 111, "PageUp": 112, "ArrowLeft": 113,
      "ArrowRight": 114, "End": 115, "ArrowDown": 116, "PageDown": 117, "Insert": 118, "Delete": 119,
      "SuperLeft": 133, "SuperRight": 134, **{f"F{n}": 66 + n for n in range(1, 11)}, "F11": 95, "F12": 96}


def special(name, location="standard"):
    return [("down", name, location), ("up", name, location)]


def character(text, location="standard"):
    return [("down", text, location), ("up", text, location)]


# What each key, or chord (keys pressed in order, released in reverse),
# must reach the server as: every key down and up exactly once.
KEY_TABLE = [
    ("a", ["a"], character("a")),
    ("Shift+a", ["ShiftLeft", "a"],
     [("down", "Shift", "left"), ("down", "A", "standard"), ("up", "A", "standard"), ("up", "Shift", "left")]),
    ("1", ["1"], character("1")),
    ("Shift+1", ["ShiftLeft", "1"],
     [("down", "Shift", "left"), ("down", "!", "standard"), ("up", "!", "standard"), ("up", "Shift", "left")]),
    ("Space", ["Space"], character(" ")),
    *[(name, [name], special(name)) for name in ("ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown")],
    # F11 is the window's full-screen key (last row): the others go through.
    *[(f"F{n}", [f"F{n}"], special(f"F{n}")) for n in range(1, 13) if n != 11],
    *[(name, [name], special(name)) for name in ("Home", "End", "PageUp", "PageDown", "Insert", "Delete",
                                                  "Escape", "Tab", "Enter", "Backspace")],
    ("ShiftLeft", ["ShiftLeft"], special("Shift", "left")),
    ("ShiftRight", ["ShiftRight"], special("Shift", "right")),
    ("ControlLeft", ["ControlLeft"], special("Control", "left")),
    ("ControlRight", ["ControlRight"], special("Control", "right")),
    ("AltLeft", ["AltLeft"], special("Alt", "left")),
    ("AltRight", ["AltRight"], special("Alt", "right")),
    # The Super keys' name follows the command-key mode (Control for a
    # Windows server): down and up once is what is held here.
    ("SuperLeft", ["SuperLeft"], None),
    ("SuperRight", ["SuperRight"], None),
    ("CapsLock on", ["CapsLock"], special("CapsLock")),
    ("CapsLock off", ["CapsLock"], special("CapsLock")),
    # The X server starts with Num Lock off.
    ("Keypad End (Num Lock off)", ["KP_1"], special("End")),
    ("NumLock (on)", ["NumLock"], special("NumLock")),
    ("Keypad 1", ["KP_1"], character("1", "numpad")),
    ("Keypad +", ["KP_Add"], character("+", "numpad")),
    ("Keypad -", ["KP_Subtract"], character("-", "numpad")),
    ("Keypad *", ["KP_Multiply"], character("*", "numpad")),
    ("Keypad /", ["KP_Divide"], character("/", "numpad")),
    ("Keypad Enter", ["KP_Enter"], special("Enter", "numpad")),
    ("NumLock (off)", ["NumLock"], special("NumLock")),
    # Full screen, and neither its press nor its release on the server.
    ("F11 (full screen)", ["F11"], []),
]


def key_events(events):
    return [(e["action"], e.get("name", e.get("text")), e["location"]) for e in events if e["event"] == "key"]


def press_chord(j, names):
    for name in names:
        j.keycode(KC[name], True)
        time.sleep(0.02)
    for name in reversed(names):
        j.keycode(KC[name], False)
        time.sleep(0.02)


def run_key_table(j, table):
    """Presses each row's keys and collects what the server recorded for
    them; returns (label, recorded, expected, ok) rows."""
    rows = []
    for label, names, expected in table:
        mark = j.mark()
        press_chord(j, names)
        want = len(expected) if expected is not None else 2 * len(names)
        end = time.monotonic() + 1.5
        while time.monotonic() < end and len(key_events(j.since(mark))) < want:
            time.sleep(0.02)
        time.sleep(0.15)  # a duplicate would come now
        got = key_events(j.since(mark))
        if expected is None:
            ok = len(got) == 2 and got[0][0] == "down" and got[1][0] == "up" and got[0][1:] == got[1][1:]
        else:
            ok = got == expected
        rows.append((label, got, expected, ok))
    return rows


def print_key_rows(rows):
    for label, got, expected, ok in rows:
        shown = ", ".join(f"{a} {n!r}" + (f" {loc}" if loc != "standard" else "") for a, n, loc in got) or "nothing"
        print(f"{'ok  ' if ok else 'FAIL'} {label:28} {shown}")


def every_key_down_and_up_once(viewer, server):
    """Every key class, typed into the remote desktop, reaches the server
    down and up exactly once with its name and location."""
    with Journey(viewer, server) as j:
        window = connect_and_focus(j)
        j.click_view(window)
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
        rows = run_key_table(j, KEY_TABLE)
        print_key_rows(rows)
        j.wait_log("Full screen: on")  # F11, the last row, is the window's
        wrong = [label for label, _, _, ok in rows if not ok]
        if wrong:
            raise Failed(f"{len(wrong)} of {len(rows)} keys did not reach the server down and up once: {wrong}")


def typing_after_activation(viewer, server):
    """The window activated (no click into it): what is typed reaches the
    server. A held key repeats as repeated key-downs and one key-up. Keys
    held while the window loses the focus are released on the server then."""
    with Journey(viewer, server) as j:
        window = connect_and_focus(j)
        mark = j.mark()
        # Typed again until it arrives: the view takes the keyboard once its
        # window is active, which may come a moment after the map.
        got = type_until_recorded(j, KC["a"], mark, "recorded a key typed into the activated window")
        if got[:2] != character("a"):
            raise Failed(f"the key typed after activation arrived as {got}")
        if any(e["event"] == "button" for e in j.since(0)):
            raise Failed("the journey clicked: the keyboard must come with the activation alone")
        # Key repeat.
        mark = j.mark()
        j.keycode(KC["e"], True)
        time.sleep(1.2)
        j.keycode(KC["e"], False)
        j.wait_record(lambda e: e["event"] == "key" and e["action"] == "up", "recorded the held key's release", mark)
        got = key_events(j.since(mark))
        downs = [g for g in got if g == ("down", "e", "standard")]
        # Repeated key-downs, and the key-up last; never a key-up while the
        # server holds the key up already.
        held, balanced = False, True
        for action, _, _ in got:
            if action == "up" and not held:
                balanced = False
            held = action == "down"
        if len(downs) < 3 or got[-1] != ("up", "e", "standard") or not balanced:
            raise Failed(f"a held key reached the server as {got}")
        # Held while the window goes: released on the server.
        mark = j.mark()
        j.keycode(KC["ShiftLeft"], True)
        j.keycode(KC["a"], True)
        j.wait_record(lambda e: e["event"] == "key" and e.get("text") == "A", "recorded Shift+a held", mark)
        j.xdotool("windowminimize", "--sync", window)
        j.wait_record(lambda e: e["event"] == "key" and e["action"] == "up" and e.get("name") == "Shift",
                      "released the held keys on the server when the window lost the focus", mark)
        j.keycode(KC["a"], False)
        j.keycode(KC["ShiftLeft"], False)
        got = key_events(j.since(mark))
        if sorted(got) != sorted([("down", "Shift", "left"), ("down", "A", "standard"), ("up", "A", "standard"),
                                  ("up", "Shift", "left")]):
            raise Failed(f"keys held over the focus loss reached the server as {got}")
        # Back: the activated window takes the keyboard again.
        j.activate(window)
        mark = j.mark()
        type_until_recorded(j, KC["1"], mark, "recorded a key typed after the window came back")


def failure_line(j):
    """The one line the viewer printed about a failure, or None."""
    lines = [line for line in j.viewer_output if line.startswith("zulviewer: ")]
    return lines[-1] if lines else None


def closed_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


def bad_entries_say_why(viewer, server):
    """An address or connection file that cannot work: the start screen and
    one line on standard error say what failed and what to do, the line
    names the log file, and with --exit-on-failure the program ends with
    the documented status."""
    with Journey(viewer, server) as j:
        folder = os.path.join(j.home.root, "folder.zul")
        os.mkdir(folder)
        garbage = os.path.join(j.home.root, "garbage.zul")
        with open(garbage, "w") as f:
            f.write("[[[ not a connection file\n")
        cases = [
            # entry, exit status, what the line and the screen must hold
            ("zul://no-such-host.invalid?transport=websocket", 2, ["no-such-host.invalid", "Check the host name."]),
            (f"zul://127.0.0.1:{closed_port()}?transport=websocket", 2, ["Connection refused", "Check the port"]),
            ("zul://127.0.0.1:99999", 4, ["Invalid port number", "Correct it"]),
            (os.path.join(j.home.root, "missing.zul"), 4, ["missing.zul", "No such file or directory"]),
            (folder, 4, ["folder.zul", "Not a regular file"]),
            (garbage, 4, ["garbage.zul", "not a key-value pair"]),
        ]
        for entry, status, words in cases:
            j.open_viewer(entry, args=["--exit-on-failure"])
            got = j.wait_exit()
            line = failure_line(j)
            if got != status:
                raise Failed(f"{entry}: exit status {got}, not {status}; output: {j.viewer_output}")
            if not line or "(log: " not in line or any(w not in line for w in words):
                raise Failed(f"{entry}: the failure line {line!r} lacks one of {words} or the log file")
            log_file = line.rsplit("(log: ", 1)[1].rstrip(")\n")
            if not os.path.isfile(log_file):
                raise Failed(f"{entry}: the line names the log {log_file}, which is not there")
            screen = [ln for ln in j.log().splitlines() if "Start screen: " in ln]
            if not screen or "Authentication" in screen[-1] or not all(w.lower() in screen[-1].lower() for w in words[1:]):
                raise Failed(f"{entry}: the start screen said {screen}")


def changed_certificate_warns(viewer, server):
    """A server whose certificate is not the one trusted for it: the prompt
    is the distinct warning, Escape cancels without an error, and the trust
    stored for the server stays as it was."""
    with Journey(viewer, server) as j:
        j.pin()
        known = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul", "known_hosts.json")
        with open(known) as f:
            stored = json.load(f)
        stored["127.0.0.1"]["fingerprint"] = "ab" * 32
        with open(known, "w") as f:
            json.dump(stored, f)
        def trust():
            with open(known) as f:
                return {k: v["fingerprint"] for k, v in json.load(f).items()}
        before = trust()
        j.open_viewer(pin=False)
        j.wait_log("The server's certificate changed: trusted " + "ab" * 32)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.key("Return")  # never a one-key accept
        time.sleep(0.5)
        j.key("Escape")
        j.wait_log("Start screen: Operation Cancelled")
        if "Flow state: connected" in j.log():
            raise Failed("the changed certificate was accepted")
        if trust() != before:
            raise Failed(f"the known hosts changed without the user's trust: {trust()}")
        if failure_line(j):
            raise Failed(f"a cancel printed a failure: {failure_line(j)!r}")


def server_gone_says_so(viewer, server):
    """The server goes away mid-session: the start screen says so and what
    to do, one line on standard error, no GLib critical, and the program
    ends with the session-lost status under --exit-on-failure."""
    with Journey(viewer, server) as j:
        j.open_viewer(args=["--exit-on-failure"])
        j.wait_log("Flow state: connected")
        j.stop_server(kill=True)
        got = j.wait_exit()
        output = "".join(j.viewer_output)
        if got != 5:
            raise Failed(f"exit status {got}, not 5: {output}")
        if "CRITICAL" in output:
            raise Failed(f"GLib criticals on the way: {output}")
        line = failure_line(j)
        if not line or "Transport Error" not in line or "went away" not in line:
            raise Failed(f"the failure line is {line!r}")
        if "Start screen: Disconnected: Transport Error" not in j.log():
            raise Failed("the start screen did not say the session was lost")
def super_ctrl_click_and_layout(viewer, server, defaults="", table=None):
    """Linux conventions by default: Super reaches the server as the
    Windows (Meta) key, Ctrl+click as a left click with Ctrl held (not a
    right click), and the keyboard layout arrives in the Linux field as
    XKB names it. `defaults` replaces the user defaults (for the table of
    other settings); `table` collects what the server got."""
    with Journey(viewer, server) as j:
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\n" + defaults)
        window = connect_and_focus(j)
        mark = j.mark()
        j.click_view(window)
        # A plain click: the number the protocol gives the left button.
        left = j.wait_record(lambda e: e["event"] == "button" and e["action"] == "down", "recorded a click",
                             mark)[0]["button"]
        layout = j.wait_record(lambda e: e["event"] == "keyboard_layout", "sent the keyboard layout")[-1]
        mark = j.mark()
        j.key("super")
        supers = j.wait_record(lambda e: e["event"] == "key" and e["action"] == "up", "recorded Super", mark)
        mark = j.mark()
        j.xdotool("keydown", "ctrl")
        j.wait_record(lambda e: e["event"] == "key" and e["action"] == "down", "recorded Ctrl", mark)
        j.xdotool("click", "1")
        j.xdotool("keyup", "ctrl")
        clicks = j.wait_record(lambda e: e["event"] == "button" and e["action"] == "up", "recorded the click", mark)
        down = [e for e in j.since(mark) if e["event"] == "button" and e["action"] == "down"]
        held = [e for e in j.since(mark) if e["event"] == "key" and e["action"] == "down"]
        row = {"super": supers[0].get("name") or supers[0].get("text"),
               "ctrl+click": f"button {down[0]['button'] if down else '?'} with {held[0]['name'] if held else 'nothing'} held",
               "layout": f"linux={layout['linux']!r} macos={layout.get('macos')!r} deprecated={layout.get('deprecated')!r}"}
        if table is not None:
            table.append(row)
            return
        if row["super"] not in ("OS", "Meta"):
            raise Failed(f"Super reached the server as {row['super']!r}, not the Windows (Meta) key")
        if not down or down[0]["button"] != left or not held or held[0]["name"] != "Control":
            raise Failed(f"Ctrl+click reached the server as {row['ctrl+click']}, not a left click with Ctrl held")
        if not layout["linux"] or layout.get("macos"):
            raise Failed(f"the layout went as {row['layout']}, not in the Linux field")
        print(row)


def expect_clean_end(j, how):
    """The viewer ended by itself with status 0 after `how`, its session
    ended at the server, and it shut down in order."""
    status = j.wait_exit()
    if status != 0:
        raise Failed(f"{how}: the viewer ended with status {status}")
    j.wait_record(lambda e: e["event"] == "session_ended", f"{how}: recorded the session's end")
    for text in ("Last window closed", "Shutting down application"):
        if text not in j.log():
            raise Failed(f"{how}: the log does not say {text!r}")


def close_with_alt_f4(viewer, server):
    """Alt+F4 (the window manager's close) on the connected window: the
    session ends and the program with it, status 0."""
    with Journey(viewer, server) as j:
        connect_and_focus(j)
        j.key("alt+F4")
        expect_clean_end(j, "Alt+F4")


# Where the menu bar's "File" and its "Close Window" are in the session
# window (its client area, the theme's sizes).
FILE_MENU_AT = (111, 70)
CLOSE_WINDOW_AT = (155, 133)


def close_from_file_menu(viewer, server):
    """File > Close Window on the connected window: the session ends and
    the program with it, status 0."""
    with Journey(viewer, server) as j:
        window = connect_and_focus(j)
        # Clicked again until the window goes: the menu may open a moment
        # after the click that asked for it.
        def closed():
            if not j.windows() or j.proc.poll() is not None:
                return True
            j.xdotool("mousemove", "--window", window, *map(str, FILE_MENU_AT), "click", "1")
            time.sleep(0.6)
            j.xdotool("mousemove", "--window", window, *map(str, CLOSE_WINDOW_AT), "click", "1")
            time.sleep(0.6)
            return not j.windows() or j.proc.poll() is not None
        j.wait(closed, "closed the window from File > Close Window")
        expect_clean_end(j, "File > Close Window")


def demo_ends_with_its_window(viewer, server):
    """scripts/demo --viewer on a desktop (run-demo with a display): closing
    the viewer's window ends the viewer and the demo, status 0."""
    run_demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "run-demo")
    with Journey(viewer, server) as j:
        demo = subprocess.Popen(["bash", run_demo, server, viewer], env=j.home.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        out = []
        threading.Thread(target=lambda: out.extend(iter(demo.stdout.readline, "")), daemon=True).start()
        try:
            j.wait(lambda: any("Display mapped" in line for line in out), "showed the demo's desktop")
            window = j.window()
            j.activate(window)
            j.key("alt+F4")
            try:
                status = demo.wait(timeout=30)
            except subprocess.TimeoutExpired:
                raise Failed("the demo kept running after its window closed:\n" + "".join(out[-30:]))
            if status != 0:
                raise Failed(f"the demo ended with status {status}:\n" + "".join(out[-30:]))
        finally:
            if demo.poll() is None:
                demo.terminate()
                demo.wait()


def mouse(viewer, server):
    """The pointer over the remote desktop: moves reach the server in its
    coordinates (further right and down when the pointer goes right and
    down), the left, middle and right buttons down and up once each with
    the position, a double click as two clicks, the wheel's four directions
    as steps of 120 on their axis."""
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
        for x_button, button in (("1", 1), ("2", 2), ("3", 3)):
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
        ok = (len(wheel["up"]) == 1 and wheel["up"][0][0] == "y" and abs(wheel["up"][0][1]) == 120 and
              wheel["down"] == [("y", -wheel["up"][0][1])] and
              len(wheel["left"]) == 1 and wheel["left"][0][0] == "x" and abs(wheel["left"][0][1]) == 120 and
              wheel["right"] == [("x", -wheel["left"][0][1])])
        if not ok:
            raise Failed(f"the wheel reached the server as {wheel}")
        print(f"moves to {first['x']},{first['y']} and {moved['x']},{moved['y']}; clicks {clicks}; wheel {wheel}")


# The start view's Connect button in the session window.
CONNECT_AT = (511, 500)


def server_killed_mid_session(viewer, server):
    """The server killed (SIGKILL) mid-session: the viewer stays, back on
    the start view saying what happened (its pixels no longer the desktop);
    the server back on the same port with a new certificate, Connect asks
    about the changed certificate; SIGTERM then ends the viewer in order
    (status 0, or 5 for the lost session)."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        j.stop_server(kill=True)
        j.wait_log("Flow state: start")
        j.wait_log("Start screen: Disconnected")
        if j.proc.poll() is not None:
            raise Failed(f"the viewer ended ({j.proc.returncode}) with the server")
        window = j.window()
        # The start view replaces the desktop once the window redraws.
        j.wait(lambda: not j.shows_pattern(window), "showed the start view instead of the desktop")
        j.start_server()
        j.activate(window)

        def asked():
            if "Flow state: certificatePrompt" not in j.log():
                j.xdotool("mousemove", "--window", window, *map(str, CONNECT_AT), "click", "1")
                time.sleep(0.5)
            return "Flow state: certificatePrompt" in j.log()
        j.wait(asked, "asked about the server's changed certificate on Connect")
        j.proc.send_signal(signal.SIGTERM)
        # Ended by SIGTERM, or the documented 5 for the lost session.
        status = j.wait_exit()
        if status not in (0, 5):
            raise Failed(f"the viewer ended with status {status} on SIGTERM, not 0 or 5 (session lost)")
# The remote terminal's first text lines on the shared desktop (xterm at
# +400+24 under openbox's title bar, where a viewer window narrower than the
# screen shows them however far its view scrolled): x, y, width, height.
TYPED_LINES = (406, 48, 300, 36)


def picture(display_env, window="root"):
    """A window's pixels: (width, height, RGB bytes)."""
    png = subprocess.run(["import", "-window", window, "png:-"], env=display_env, capture_output=True, timeout=30,
                         check=True).stdout
    size = subprocess.run(["convert", "png:-", "-format", "%w %h", "info:"], input=png, capture_output=True,
                          timeout=30, check=True).stdout.split()
    rgb = subprocess.run(["convert", "png:-", "-depth", "8", "rgb:-"], input=png, capture_output=True, timeout=30,
                         check=True).stdout
    return int(size[0]), int(size[1]), rgb


def crop(pic, x, y, w, h):
    pw, _, rgb = pic
    return [rgb[((y + r) * pw + x) * 3:((y + r) * pw + x + w) * 3] for r in range(h)]


def find_rows(pic, rows, tolerance=6):
    """Where `rows` show in the picture (top left): the row with the most
    detail exactly, the others each channel within `tolerance`."""
    pw, ph, rgb = pic
    w, h = len(rows[0]) // 3, len(rows)
    anchor = max(range(h), key=lambda r: len(set(rows[r])))
    close = lambda a, b: len(a) == len(b) and all(abs(p - q) <= tolerance for p, q in zip(a, b))  # noqa: E731
    at = rgb.find(rows[anchor])
    while at >= 0:
        y, x = divmod(at // 3, pw)
        top = y - anchor
        if at % 3 == 0 and x + w <= pw and 0 <= top <= ph - h and all(
                close(rgb[((top + r) * pw + x) * 3:((top + r) * pw + x + w) * 3], rows[r]) for r in range(h)):
            return x, top
        at = rgb.find(rows[anchor], at + 1)
    return None


def desktop_typing_reaches_the_remote_terminal(viewer, server):
    """On a shared X desktop (zul-demo-server --desktop :N, openbox and an
    xterm running a shell there), a shell command typed in the viewer
    (letters, digits, shifted symbols, Return) runs in the remote terminal:
    the shell writes "zul-42"; the server's screen shows the typed line, and
    the viewer's picture holds those very pixels (the tiles are lossless)."""
    need_tools(("xterm", "xterm"))
    work = tempfile.mkdtemp(prefix="journey-desktop-")
    remote_procs = []
    try:
        os.environ.pop("DISPLAY", None)
        remote_procs.append(xvfb.start("1280x720x24"))
        remote = os.environ.get("DISPLAY")
        if not remote:
            raise Failed("the remote side's Xvfb did not start")
        remote_env = dict(os.environ, DISPLAY=remote, HOME=work, PS1="$ ")
        remote_procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=remote_env,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.3)
        remote_procs.append(subprocess.Popen(["xterm", "-geometry", "60x20+400+24", "-fa", "Monospace", "-fs", "11",
                                              "-e", "/bin/sh"], env=remote_env, cwd=work,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with Journey(viewer, server, ["--desktop", remote]) as j:
            # The typed line is compared pixel for pixel: the desktop shown
            # 1:1, not scaled to the window (kept per host and port).
            config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
            os.makedirs(config, mode=0o700, exist_ok=True)
            with open(os.path.join(config, "defaults.ini"), "w") as f:
                f.write(f"[defaults]\ndisplayScaleToFit@127.0.0.1:{j.port}=b:false\n")
            window = connect_and_focus(j)
            j.wait_log("Display mapped: 1 heads, 1280x720")
            before = crop(picture(remote_env), *TYPED_LINES)
            # A click on the remote terminal (the view starts unscrolled)
            # gives it the focus there.
            j.xdotool("mousemove", "--window", window, "600", "200", "click", "1")
            time.sleep(0.3)
            mark = j.mark()
            j.type("echo zul-$((6*7)) > typed", delay=30)
            j.key("Return")
            typed = os.path.join(work, "typed")
            j.wait(lambda: os.path.exists(typed) and open(typed).read().endswith("\n"), "ran the typed command")
            text = open(typed).read()
            if text != "zul-42\n":
                keys = [e.get("text") or e.get("name") for e in j.since(mark) if e["event"] == "key"]
                raise Failed(f"the remote shell wrote {text!r}, not 'zul-42' (the server got the keys {keys})")
            after = crop(picture(remote_env), *TYPED_LINES)
            if after == before:
                raise Failed("the remote terminal's first lines did not change")
            at = j.wait(lambda: find_rows(picture(j.home.env, window), after),
                        "showed the remote terminal's typed line in the viewer's window")
            print(f"ok: the remote shell ran the typed command; its line at {at} in the viewer's window")
    finally:
        for p in reversed(remote_procs):
            if p.poll() is None:
                p.terminate()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


# A secret service that takes every call and never answers, as a locked
# keyring waiting on its unlock prompt does.
SILENT_KEYRING = """
import dbus, dbus.lowlevel, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
def swallow(bus, message):
    if message.get_type() == 1 and message.get_destination() in ("org.freedesktop.secrets", bus.get_unique_name()):
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
bus.add_message_filter(swallow)
bus.request_name("org.freedesktop.secrets")
print("owned", flush=True)
GLib.MainLoop().run()
"""


def keyring_never_answers(viewer, server):
    """With a session bus whose keyring never answers (locked, its prompt
    unanswered), the viewer reaches the desktop after the keyring's short
    deadline instead of waiting on it, and says once why stored passwords
    are not used this run."""
    with Journey(viewer, server) as j:
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        keyring = None
        try:
            address = bus.stdout.readline().strip()
            if not address:
                raise Failed("dbus-daemon printed no address")
            j.home.env["DBUS_SESSION_BUS_ADDRESS"] = address
            keyring = subprocess.Popen(["/usr/bin/python3", "-c", SILENT_KEYRING], env=j.home.env,
                                       stdout=subprocess.PIPE, text=True)
            if keyring.stdout.readline().strip() != "owned":
                raise Failed("the silent keyring did not take its name on the bus")
            start = time.monotonic()
            j.open_viewer()
            j.wait_log("Display mapped: 1 heads")
            took = time.monotonic() - start
            log = j.log()
            if log.count("The keyring did not answer within") != 1:
                raise Failed("the log does not say once that the keyring did not answer")
            # The bus's own call timeout is 25 s: the flow must not have waited on it.
            if took > 15:
                raise Failed(f"the desktop took {took:.1f} s behind a keyring that never answers")
            print(f"ok: desktop {took:.1f} s after start with a keyring that never answers")
        finally:
            for p in (keyring, bus):
                if p and p.poll() is None:
                    p.terminate()
                    p.wait()


JOURNEYS = {
    "connected_shows_the_desktop": connected_shows_the_desktop,
    "sign_in_typed": sign_in_typed,
    "every_key_down_and_up_once": every_key_down_and_up_once,
    "typing_after_activation": typing_after_activation,
    "super_ctrl_click_and_layout": super_ctrl_click_and_layout,
    "close_with_alt_f4": close_with_alt_f4,
    "close_from_file_menu": close_from_file_menu,
    "demo_ends_with_its_window": demo_ends_with_its_window,
    "mouse": mouse,
    "server_killed_mid_session": server_killed_mid_session,
    "bad_entries_say_why": bad_entries_say_why,
    "changed_certificate_warns": changed_certificate_warns,
    "server_gone_says_so": server_gone_says_so,
    "desktop_typing_reaches_the_remote_terminal": desktop_typing_reaches_the_remote_terminal,
    "keyring_never_answers": keyring_never_answers,
}

if __name__ == "__main__":
    sys.exit(run(JOURNEYS))
