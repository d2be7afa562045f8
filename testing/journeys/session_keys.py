"""Keys typed into the session window as a person types them, each judged
by the key events the server recorded: every key down and up once, typing
after the window is activated without a click, keys wherever the pointer
is and across windows, the local desktop's shortcuts leaving no modifier
tap, the keyboard grab's hint and release chord, the program's shortcuts
reaching a grabbed or focused remote, raw key injection, Num Lock and the
keypad, and the keyboard back on the desktop after the controls."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixtures import LetterProbe, OtherProgram  # noqa: E402
from journey import Failed, Journey, need_tools, recorded_since, TIMEOUT, WindowCloser  # noqa: E402
from screen_positions import CONNECTION_MENU_AT, GRAB_HINT_BOX, MENU_DISCONNECT_AT  # noqa: E402
from steps import (_soon, active_window, character, connect_and_focus, dark_share, KC, KC_COMPOSE, KC_POS, key_events,
                   KEY_TABLE, keyboard_to_the_controls, keys_since, other_windows, print_key_rows, release_by_chord,
                   run_key_table, special, start_typing_setup, suggested_button_pixels, type_chords,
                   type_until_recorded, unmatched_key_ups)  # noqa: E402


def key_codes(events):
    """(action, text or name, physical key name or None) of the key events."""
    return [(e["action"], e.get("name", e.get("text")), (e.get("code") or {}).get("name")) for e in events
            if e["event"] == "key"]
def raw_keys_since(j, mark, want):
    return recorded_since(j, mark, key_codes, want, settle=0.3)
# With raw key injection (the server injects the physical keys through its
# own layout): what each key sequence must reach the server as, (action,
# text, physical key). A dead key goes as the physical key it is; a
# character composed with the Compose key goes without one (the e that ends
# Compose, ', e is "e" on any layout, and the server never saw the rest).
RAW_KEY_STEPS = [
    ("a", [["AC01"]], [("down", "a", "KeyA"), ("up", "a", "KeyA")]),
    ("Compose ' e", [["Compose"], ["AC11"], ["AD03"]], [("down", "é", None), ("up", "é", None)]),
    ("Compose ' Shift+e", [["Compose"], ["AC11"], ["ShiftLeft", "AD03"]],
     [("down", "Shift", "ShiftLeft"), ("down", "É", None), ("up", "É", None), ("up", "Shift", "ShiftLeft")]),
    ("e after it", [["AD03"]], [("down", "e", "KeyE"), ("up", "e", "KeyE")]),
]
def raw_key_injection_sends_physical_keys(viewer, server):
    """A server that injects the physical keys (it asks for raw key
    injection: `zul-demo-server --raw-keys`): typed keys carry their
    physical key; a character composed with the Compose key (Right Alt,
    `setxkbmap -option compose:ralt`) goes as that character alone, without
    a physical key (it went as the physical e named "é", which such a
    server types as "e"); with a dead key (German), the dead key and the
    letter go as the physical keys they are, each down and up once, and
    the server's layout composes them. A table of the steps is printed."""
    need_tools(("setxkbmap", "x11-xkb-utils"))
    rows = []
    with Journey(viewer, server, ["--raw-keys"]) as j:
        start_typing_setup(j, ["-layout", "us", "-option", "compose:ralt"], {})
        j.wait_log("Key injection mode changed to Raw")
        for label, chords, expected in RAW_KEY_STEPS:
            mark = j.mark()
            type_chords(j, KC_POS, chords)
            got = raw_keys_since(j, mark, len(expected))
            rows.append((label, got, expected, got == expected))
        mark = j.mark()
        subprocess.run(["setxkbmap", "-layout", "de", "-option", ""], env=j.home.env, check=True, timeout=10)
        time.sleep(0.3)
        type_chords(j, KC_POS, [["AE12"], ["AD03"]])
        got = raw_keys_since(j, mark, 4)
        expected = [("down", "", "Equal"), ("up", "", "Equal"), ("down", "e", "KeyE"), ("up", "e", "KeyE")]
        rows.append(("de: dead ´ then e", got, expected, got == expected))
    for label, got, expected, ok in rows:
        print(f"{'ok  ' if ok else 'FAIL'} {label:28} {got}")
    wrong = [label for label, _, _, ok in rows if not ok]
    if wrong:
        raise Failed(f"{len(wrong)} of {len(rows)} raw keys went wrong: {wrong}")
def num_lock_state_and_keypad(viewer, server):
    """Num Lock already on when the viewer starts (as many desktops start
    it): the keypad types digits at once; Num Lock pressed in the session
    goes down and up once, after which the keypad is navigation; pressed
    again, digits. Every key carries the Num Lock state the server must
    hold before it injects that key: the keypad keys the lock as it is, the
    Num Lock key's press the state before its toggle, its release the state
    after it."""
    with Journey(viewer, server) as j:
        j.key("Num_Lock")  # on at the X server before the viewer runs
        window = connect_and_focus(j)
        j.click_view(window)
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
        table = [
            ("Keypad 1 (Num Lock on from the start)", ["KP_1"], character("1", "numpad")),
            ("NumLock (off)", ["NumLock"], special("NumLock")),
            ("Keypad End (Num Lock off)", ["KP_1"], special("End")),
            ("NumLock (on)", ["NumLock"], special("NumLock")),
            ("Keypad 1", ["KP_1"], character("1", "numpad")),
        ]
        # The Num Lock state each recorded key of the rows above carries.
        num_locks = [[True, True], [True, False], [False, False], [False, True], [True, True]]
        marks = []
        rows = []
        for row in table:
            marks.append(j.mark())
            rows += run_key_table(j, [row])
        print_key_rows(rows)
        wrong = [label for label, _, _, ok in rows if not ok]
        if wrong:
            raise Failed(f"{len(wrong)} of {len(rows)} keypad keys did not reach the server as expected: {wrong}")
        for (label, _, _), mark, want in zip(table, marks, num_locks):
            events = [e for e in j.since(mark) if e["event"] == "key"][:len(want)]
            got = [e.get("locks", {}).get("num_lock") for e in events]
            print(f"{label:40} num_lock {got} (caps_lock {[e.get('locks', {}).get('caps_lock') for e in events]})")
            if got != want:
                raise Failed(f"{label}: the server recorded Num Lock {got} with the key's down and up, not {want}")
def keyboard_grab_hint_and_release_chord(viewer, server):
    """Full screen grabs the keyboard (the desktop's own shortcuts go to
    the remote): a hint over the desktop says "Press Ctrl+Alt to release
    the keyboard" (its dark box in the screen's pixels) and goes after a
    few seconds; Ctrl+Alt pressed and let go then gives the keyboard back
    and leaves full screen."""
    with Journey(viewer, server) as j:
        window = connect_and_focus(j)
        j.click_view(window)
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
        if "Keyboard hint shown" in j.log():
            raise Failed("the hint showed in a window that does not grab the keyboard")
        j.key("F11")
        j.wait_log("Full screen: on")
        j.wait_log("Keyboard grab: taken")
        j.wait_log("Keyboard hint shown: Press Ctrl+Alt to release the keyboard")
        j.wait(lambda: dark_share(j, GRAB_HINT_BOX) > 0.5, "showed the hint's box on the screen")
        j.wait(lambda: dark_share(j, GRAB_HINT_BOX) < 0.05, "took the hint away after a few seconds", timeout=10)
        j.keycode(KC["ControlLeft"], True)
        time.sleep(0.05)
        j.keycode(KC["AltLeft"], True)
        time.sleep(0.05)
        j.keycode(KC["AltLeft"], False)
        time.sleep(0.05)
        j.keycode(KC["ControlLeft"], False)
        j.wait_log("Keyboard released by Ctrl+Alt")
        j.wait_log("Full screen: off")
        j.wait_log("Keyboard grab: released", count=2)
# The program's own shortcuts, and what each would do on the viewer's side.
PROGRAM_SHORTCUTS = (
    ("ctrl+h", "h", "Window minimised"),  # Hide: every viewer window minimised
    ("ctrl+o", "o", "Open Connection File"),  # Open: the file chooser
    ("ctrl+q", "q", "Shutting down application"),  # Quit: every session ended
)
def shortcuts_reach_the_remote(j, how):
    """Ctrl+H, Ctrl+O and Ctrl+Q reach the server with Control held, and the
    viewer neither minimises, nor opens its file chooser, nor quits."""
    for chord, letter, viewer_side in PROGRAM_SHORTCUTS:
        mark = j.mark()
        j.key(chord)

        def pressed(action, letter=letter):
            return lambda e: (e["event"] == "key" and e["action"] == action and e.get("text") == letter
                              and (action == "up" or "ControlLeft" in e["modifiers"]))
        j.wait_record(pressed("down"), f"recorded {chord}'s {letter} down with Control held", mark)
        j.wait_record(pressed("up"), f"recorded {chord}'s {letter} up", mark)
        j.wait_record(lambda e: e["event"] == "key" and e.get("name") == "Control" and e["action"] == "up",
                      f"recorded {chord}'s Control up", mark)
        time.sleep(1)
        if j.proc.poll() is not None:
            raise Failed(f"{chord} {how} ended the viewer (status {j.proc.returncode})")
        if viewer_side in j.log() or j.windows(viewer_side):
            raise Failed(f"{chord} {how} acted on the viewer ({viewer_side!r}) as well")
def quit_from_the_controls(j):
    """Ctrl+Q with the keyboard on the window's controls quits the viewer
    (status 0), and the server gets no q."""
    keyboard_to_the_controls(j)
    mark = j.mark()
    j.key("ctrl+q")
    status = j.wait_exit()
    if status != 0:
        raise Failed(f"Ctrl+Q with the keyboard on the window's controls ended the viewer with status {status}")
    if [e for e in j.since(mark) if e["event"] == "key" and e.get("text") == "q"]:
        raise Failed("Ctrl+Q with the keyboard on the window's controls reached the server too")
def program_shortcuts_reach_the_grabbed_remote(viewer, server):
    """In full screen the keyboard is the remote desktop's: Ctrl+H, Ctrl+O
    and Ctrl+Q (a remote terminal's backspace, a remote program's Open and
    Quit) reach the server with Control held, and the viewer neither
    minimises, nor opens its file chooser, nor quits (Ctrl+Q quit it, the
    session gone, and Ctrl+H minimised it, GTK's accelerators coming before
    the grab); given back by Ctrl+Alt and the keyboard put on the header
    bar (F10), Ctrl+Q quits the viewer (status 0)."""
    with Journey(viewer, server) as j:
        window = connect_and_focus(j)
        j.click_view(window)
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
        j.key("F11")
        j.wait_log("Keyboard grab: taken")
        shortcuts_reach_the_remote(j, "in full screen")
        release_by_chord(j)
        j.wait_log("Keyboard released by Ctrl+Alt")
        j.wait_log("Keyboard grab: released", count=2)
        j.activate(window)
        quit_from_the_controls(j)
def program_shortcuts_reach_the_focused_remote(viewer, server):
    """In a window, the keyboard on the remote desktop and no grab (the
    grab's setting left as it is, full screen only): Ctrl+H, Ctrl+O and
    Ctrl+Q reach the server with Control held and the viewer neither
    minimises, nor opens its file chooser, nor quits (it quit at Ctrl+Q,
    minimised at Ctrl+H and opened its file chooser at Ctrl+O, the keys
    never reaching the remote); Quit, Hide and Open stay in the menus, and
    with the keyboard on the header bar (Ctrl+Alt, F10) Ctrl+Q quits
    (status 0)."""
    with Journey(viewer, server) as j:
        window = connect_and_focus(j)
        j.click_view(window)
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
        shortcuts_reach_the_remote(j, "in a window")
        if "Keyboard grab: taken" in j.log():
            raise Failed("the window took the keyboard grab in a windowed session")
        j.wait_log("Program shortcuts (Quit, Hide, Open, Connection Settings) passed to the remote desktop")
        quit_from_the_controls(j)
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
    with Journey(viewer, server, pixels=False) as j:
        window = connect_and_focus(j)
        mark = j.mark()
        # Typed again until it arrives: the view takes the keyboard once its
        # window is active, which may come a moment after the map.
        type_until_recorded(j, KC["a"], mark, "recorded a key typed into the activated window")
        # The key-up may come a moment after the key-down that ended the wait.
        got = j.wait(lambda: (lambda g: g if len(g) >= 2 else None)(key_events(j.since(mark))),
                     "recorded the typed key's release")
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
def held_after(events):
    """The keys the server holds down after `events` (name or text, and
    location), counting each key's downs (repeats too) and its up."""
    held = set()
    for e in events:
        if e["event"] != "key":
            continue
        key = (e.get("name", e.get("text")), e["location"])
        if e["action"] == "down":
            held.add(key)
        else:
            held.discard(key)
    return held
def keys_wherever_the_pointer_and_across_windows(viewer, server):
    """Typing with the pointer away from the desktop and with windows
    switched under held keys, as a person does (a table of cases): a key
    typed with the pointer over the header bar, and with it beyond the
    window, reaches the server; Alt+Tab (the window manager's) to another
    program with a letter held leaves nothing held on the server; Alt+Tab
    back (Alt still down as the window gets the keyboard, its Tab taken by
    the window manager) sends no Alt the server never saw go down and no
    lone Alt tap, and the next letter arrives plain; Shift or Ctrl held in
    the other program while the user comes back and types a letter gives
    the chord ("A", Control with "c"), and nothing stays held; Caps Lock
    switched on there
    makes the letter typed back in the viewer the capital one."""
    need_tools(("xterm", "xterm"))
    with Journey(viewer, server, pixels=False) as j:
        other = OtherProgram(j)
        try:
            window = connect_and_focus(j)
            type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed into the activated window")
            time.sleep(0.5)
            x0, y0, w, h = j.geometry(window)
            rows = []
            beyond = (x0 + w + 40, y0 + h // 2) if x0 + w + 40 < 1280 else (x0 + w // 2, min(1020, y0 + h + 40))
            for place, (px, py), code, letter in (("over the header bar", (x0 + w // 2, y0 + 12), KC["q"], "q"),
                                                  ("beyond the window", beyond, KC["e"], "e")):
                j.xdotool("mousemove", str(px), str(py))
                time.sleep(0.3)
                mark = j.mark()
                j.tap(code)
                got = keys_since(j, mark, 2)
                rows.append((f"{letter} with the pointer {place}", got, got == character(letter)))
            j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
            time.sleep(0.3)
            # Alt+Tab away with a letter held.
            mark = j.mark()
            j.keycode(KC["1"], True)
            j.wait_record(lambda e: e["event"] == "key" and e.get("text") == "1", "recorded the held 1", mark)
            j.keycode(KC["AltLeft"], True)
            time.sleep(0.1)
            j.tap(KC["Tab"])
            time.sleep(0.1)
            j.keycode(KC["AltLeft"], False)
            j.keycode(KC["1"], False)
            j.wait(lambda: active_window(j) == other.window, "switched to the other program with Alt+Tab")
            time.sleep(1.0)
            events = [e for e in j.since(mark) if e["event"] == "key"]
            got = key_events(events)
            left = held_after(events)
            stuck = events[-1].get("modifiers") if events else None
            rows.append(("Alt+Tab away with 1 held", got, not left and not stuck and not unmatched_key_ups(events)))
            # Alt+Tab back (the window manager switches as Alt goes up).
            mark = j.mark()
            j.keycode(KC["AltLeft"], True)
            time.sleep(0.1)
            j.tap(KC["Tab"])
            time.sleep(0.1)
            j.keycode(KC["AltLeft"], False)
            j.wait(lambda: active_window(j) == window, "switched back to the viewer with Alt+Tab")
            time.sleep(0.5)
            j.tap(KC["q"])
            got = keys_since(j, mark, 2, settle=0.5)
            events = [e for e in j.since(mark) if e["event"] == "key"]
            plain = [e for e in events if e.get("text") == "q" and e["action"] == "down" and not e.get("modifiers")]
            rows.append(("Alt+Tab back, then q", got, got == character("q") and bool(plain)))
            # A modifier pressed in the other program and held while the
            # user comes back: the letter typed then is the chord typed.
            for label, modifier, code, letter, held_name in (
                    ("Shift held from the other program, then a", "ShiftLeft", KC["a"], "A", None),
                    ("Ctrl held from the other program, then c", "ControlLeft", 54, "c", "ControlLeft")):
                other.activate()
                j.wait(lambda: active_window(j) == other.window, "activated the other program")
                mark = j.mark()
                j.keycode(KC[modifier], True)
                time.sleep(0.2)
                j.activate(window)
                j.wait(lambda: active_window(j) == window, "activated the viewer")
                time.sleep(0.5)
                j.tap(code)
                time.sleep(0.2)
                j.keycode(KC[modifier], False)
                got = keys_since(j, mark, 2, settle=0.6)
                events = [e for e in j.since(mark) if e["event"] == "key"]
                typed = [e for e in events if e.get("text") == letter and e["action"] == "down"
                         and (held_name is None or held_name in e.get("modifiers", []))]
                rows.append((label, got, bool(typed) and not held_after(events) and not unmatched_key_ups(events)
                             and not (events and events[-1].get("modifiers"))))
            # Caps Lock switched on in the other program: back in the viewer
            # a letter is the capital one, and the server is told the lock.
            other.activate()
            j.wait(lambda: active_window(j) == other.window, "activated the other program")
            j.tap(KC["CapsLock"])
            time.sleep(0.2)
            mark = j.mark()
            j.activate(window)
            j.wait(lambda: active_window(j) == window, "activated the viewer")
            time.sleep(0.5)
            j.tap(KC["e"])
            got = keys_since(j, mark, 2, settle=0.5)
            events = [e for e in j.since(mark) if e["event"] == "key"]
            capital = [e for e in events if e.get("text") == "E" and e.get("locks", {}).get("caps_lock")]
            rows.append(("Caps Lock on from the other program, then e", got,
                         bool(capital) and not held_after(events) and not unmatched_key_ups(events)))
            j.tap(KC["CapsLock"])
        finally:
            other.close()
        print_key_rows([(label, got, None, ok) for label, got, ok in rows])
        bad = [label for label, _, ok in rows if not ok]
        if bad:
            raise Failed(f"wrong at the server: {bad}")
# X keycodes beyond KC: f, and the window manager's keys of openbox's own
# bindings (A-Tab, A-F4, W-F2, C-A-Right).
KC_F, KC_F2, KC_F4 = 41, 68, 70
def current_desktop(j):
    return subprocess.run(["xdotool", "get_desktop"], env=j.home.env, capture_output=True, text=True,
                          timeout=TIMEOUT).stdout.strip()
def desktop_shortcuts_leave_no_modifier_tap(viewer, server):
    """The local desktop takes a shortcut from the session window (a table
    of cases, each judged by the exact key events the server recorded):
    openbox's Alt+Tab to another program, Super+F2 and Ctrl+Alt+Right to
    another desktop, Alt+F4 asking to confirm the disconnection (Escape
    keeps the session). The modifier's press reached the server and the key
    that made the shortcut did not; released as the window loses the
    keyboard, it went up with nothing between, which a Windows remote takes
    for a tap: Alt opens its program's menu bar (and the next key typed on
    return goes there), the Windows key its Start menu. Now a Control key
    goes down and up before the release (the right one when the left is
    held), and back in the session the next letter arrives plain. Used in
    the session with the focus kept, Alt tapped, Alt+F and Super tapped
    reach the server exactly as typed: a tap made on purpose is still a
    tap. A dead key held as the window loses the keyboard (its press never
    went out) sends no release: the server got one it never saw go
    down."""
    need_tools(("xterm", "xterm"), ("setxkbmap", "x11-xkb-utils"))
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        other = OtherProgram(j)
        entry = j.connection_file(sessionid="demo", authtoken="demo-token")
        with open(entry, "a") as f:
            f.write("\n[options]\npromptreconnect=0\n")
        j.open_viewer(entry)
        j.wait_log("Display mapped: 1 heads")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        window = j.window()
        try:
            j.activate(window)
            type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed into the activated window")
            time.sleep(0.5)
            rows = []

            def typed(label, codes, expected):
                mark = j.mark()
                for code in codes:
                    j.keycode(code, True)
                    time.sleep(0.05)
                for code in reversed(codes):
                    j.keycode(code, False)
                    time.sleep(0.05)
                got = keys_since(j, mark, len(expected), settle=0.4)
                events = [e for e in j.since(mark) if e["event"] == "key"]
                rows.append((label, got, expected, got == expected and not (events and events[-1]["modifiers"])))
                return got

            typed("Alt tapped in the session", [KC["AltLeft"]], special("Alt", "left"))
            got = typed("Super tapped in the session", [KC["SuperLeft"]], special("OS", "left"))
            windows_key = got[0][1] if got and got[0][1] in ("OS", "Meta") else "OS"
            if windows_key != "OS":
                rows[-1] = ("Super tapped in the session", got, special(windows_key, "left"),
                            got == special(windows_key, "left"))
            typed("Alt+F in the session", [KC["AltLeft"], KC_F],
                  [("down", "Alt", "left"), *character("f"), ("up", "Alt", "left")])

            def lone(name):
                return [("down", name, "left"), ("down", "Control", "left"), ("up", "Control", "left"),
                        ("up", name, "left")]

            def held_keys(codes):
                for code in codes:
                    j.keycode(code, True)
                    time.sleep(0.1)

            def let_go(codes):
                for code in reversed(codes):
                    time.sleep(0.1)
                    j.keycode(code, False)

            def shortcut(codes, key):
                held_keys(codes)
                j.tap(key)
                let_go(codes)

            def alt_tab():
                shortcut([KC["AltLeft"]], KC["Tab"])

            def super_f2():
                shortcut([KC["SuperLeft"]], KC_F2)

            def ctrl_alt_right():
                shortcut([KC["ControlLeft"], KC["AltLeft"]], KC["ArrowRight"])

            def alt_f4_until_the_sheet():
                # Openbox now and then misses a synthetic Alt+F4 (the F4 then
                # reaches the session): judged from the press that asked.
                for _ in range(5):
                    mark = j.mark()
                    shown = j.log().count("Sheet shown: confirmDisconnect")
                    shortcut([KC["AltLeft"]], KC_F4)
                    end = time.monotonic() + 4
                    while time.monotonic() < end and j.log().count("Sheet shown: confirmDisconnect") == shown:
                        time.sleep(0.1)
                    if j.log().count("Sheet shown: confirmDisconnect") > shown:
                        j.wait(lambda: suggested_button_pixels(j) > 2000, "showed the sheet's Disconnect button")
                        return mark
                    j.activate(window)
                raise Failed("Alt+F4 never showed the disconnect confirmation")

            def escape_the_sheet():
                j.key("Escape")
                j.wait(lambda: suggested_button_pixels(j) <= 2000, "closed the sheet with Escape")

            def back_on_desktop_one():
                j.xdotool("set_desktop", "0")
                j.wait(lambda: current_desktop(j) == "0", "went back to the first desktop")
                j.activate(window)

            def setxkbmap(*args):
                subprocess.run(["setxkbmap", *args], env=j.home.env, check=True, timeout=10)

            def alt_tab_with_a_dead_key_held():
                # US international's apostrophe is a dead acute: its press
                # waits for the next key and never goes out, so nor may a
                # release (an up the server never saw go down).
                setxkbmap("us", "-variant", "intl")
                time.sleep(0.5)
                j.keycode(KC_COMPOSE["apostrophe"], True)
                time.sleep(0.1)
                alt_tab()
                j.keycode(KC_COMPOSE["apostrophe"], False)

            def back_from_the_dead_key():
                setxkbmap("us")
                j.activate(window)

            # Label, what the user does, the state it leads to, the way back,
            # what the server must record.
            away = [
                ("Alt+Tab to the other program", alt_tab, lambda: active_window(j) == other.window,
                 lambda: j.activate(window), lone("Alt")),
                ("Super+F2 to the second desktop", super_f2, lambda: current_desktop(j) == "1", back_on_desktop_one,
                 lone(windows_key)),
                ("Ctrl+Alt+Right to the second desktop", ctrl_alt_right, lambda: current_desktop(j) == "1",
                 back_on_desktop_one,
                 [("down", "Control", "left"), ("down", "Alt", "left"), ("down", "Control", "right"),
                  ("up", "Control", "right"), ("up", "Alt", "left"), ("up", "Control", "left")]),
                ("Alt+F4, asked to disconnect, Escape", alt_f4_until_the_sheet,
                 lambda: True, escape_the_sheet, lone("Alt")),
                ("Alt+Tab with a dead key held", alt_tab_with_a_dead_key_held,
                 lambda: active_window(j) == other.window, back_from_the_dead_key, lone("Alt")),
            ]
            for label, act, gone, back, expected in away:
                j.activate(window)
                j.wait(lambda: active_window(j) == window, "activated the viewer")
                time.sleep(0.3)
                mark = j.mark()
                asked = act()
                if asked is not None:
                    mark = asked
                j.wait(gone, f"left the session by {label}")
                # The releases go as the window loses the keyboard: on a
                # loaded machine they may come a while after.
                got = keys_since(j, mark, len(expected), settle=0.5, within=5)
                events = [e for e in j.since(mark) if e["event"] == "key"]
                rows.append((label, got, expected,
                             got == expected and not (events and events[-1]["modifiers"])))
                back()
                j.wait(lambda: active_window(j) == window, f"came back to the viewer after {label}")
                mark = j.mark()
                type_until_recorded(j, KC["q"], mark, f"recorded q typed back after {label}")
                time.sleep(0.3)
                events = [e for e in j.since(mark) if e["event"] == "key"]
                plain = events and all(e.get("text") == "q" and not e["modifiers"] for e in events)
                rows.append(("  back, q", key_events(events), None, bool(plain) and events[-1]["action"] == "up"))
        finally:
            other.close()
        print_key_rows(rows)
        bad = [label for label, _, _, ok in rows if not ok]
        if bad:
            raise Failed(f"wrong at the server: {bad}")
def click_story(j, window, mark, before, at):
    """What a click into the middle of the window became: the window's place
    and size when it was clicked (at `at`, the time) and now, where the
    pointer is and over which window, the pointer's events and buttons the
    server got since `mark`, and the viewer's log about the window and its
    desktop."""
    where = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=j.home.env, capture_output=True,
                           text=True, timeout=TIMEOUT).stdout.split()
    got = [(e["event"], e.get("action"), e.get("button"), e.get("x"), e.get("y")) for e in j.since(mark)
           if e["event"] in ("button", "pointer_move")]
    words = ("Window", "window", "Display", "Remote desktop", "Banner", "Focus", "focus", "monitor", "Sheet")
    log = [line for line in j.log().splitlines() if "ZUL:viewer" in line and any(w in line for w in words)]
    clicked = time.strftime("%H:%M:%S", time.gmtime(at)) + f".{int(at % 1 * 1000):03d} UTC"
    return (f"the window {window} at {before} (x, y, width, height) when clicked at {clicked}, at "
            f"{j.geometry(window)} now; the pointer "
            f"{' '.join(where)}; the server got {got or 'no pointer event'} since; the viewer's log:\n" +
            "\n".join(log[-40:]))
def super_ctrl_click_and_layout(viewer, server, defaults="", table=None):
    """Linux conventions by default: Super reaches the server as the
    Windows (Meta) key, Ctrl+click as a left click with Ctrl held (not a
    right click), and the keyboard layout arrives in the Linux field as
    XKB names it. `defaults` replaces the user defaults (for the table of
    other settings); `table` collects what the server got."""
    with Journey(viewer, server, pixels=False) as j:
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\n" + defaults)
        window = connect_and_focus(j)
        mark = j.mark()
        before, at = j.geometry(window), time.time()
        j.click_view(window)
        # A plain click: the number the protocol gives the left button.
        try:
            left = j.wait_record(lambda e: e["event"] == "button" and e["action"] == "down", "recorded a click",
                                 mark, timeout=10)[0]["button"]
        except Failed:
            raise Failed(f"never recorded a click: {click_story(j, window, mark, before, at)}")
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
def keyboard_back_on_the_desktop(viewer, server):
    """The keyboard goes back to the remote desktop, without a click, after
    whatever was opened over it closes: each header bar button's popover
    or window closed by Escape and by a second click on the button, the
    menu bar's Connection menu closed by Escape and by a click on its
    title, the speakers' "Not Shared" notice showing: a letter typed then
    reaches the server (down and up). No click reaches the desktop."""
    with Journey(viewer, server) as j:
        window = connect_and_focus(j)
        probe = LetterProbe(j)
        mark0 = j.mark()
        type_until_recorded(j, KC["1"], mark0, "recorded a key typed into the activated window")
        results = []
        buttons = re.findall(r'"([^"]+)" (\d+),(\d+)', j.wait(
            lambda: re.findall(r"Header bar buttons: (.*\"(?:Display|Connection)\".*)", j.log()),
            "logged where the header bar's buttons are")[-1])
        j.wait_log("Notice: Speakers Not Shared", timeout=15)
        results.append(("with the speakers' notice up", *probe.reaches(settle=0)))
        for how in ("Escape", "a second click"):
            for name, bx, by in buttons:
                # Until what the button opens shows: a popover, or a window
                # (the Dashboard button opens neither: a side panel).
                j.popups_gone()
                if not j.click_for_popup(window, (bx, by), timeout=1.5):
                    _soon(lambda: other_windows(j, window), timeout=1.5)
                opened = other_windows(j, window)
                if how == "Escape":
                    if opened:
                        j.activate(opened[0])
                    j.key("Escape")
                elif opened:
                    WindowCloser(j.home.env["DISPLAY"]).close(opened[0])
                else:
                    j.xdotool("mousemove", "--window", window, bx, by, "click", "1")
                _soon(lambda: not other_windows(j, window), timeout=3)
                left = other_windows(j, window)
                for w in left:
                    WindowCloser(j.home.env["DISPLAY"]).close(w)
                j.popups_gone()
                results.append((f"{name} closed by {how if not opened or how == 'Escape' else 'its close button'}",
                                *probe.reaches()))
        for how in ("Escape", "a click on its title"):
            j.popups_gone()
            j.click_for_popup(window, CONNECTION_MENU_AT, over=MENU_DISCONNECT_AT)
            if how == "Escape":
                j.key("Escape")
            else:
                j.xdotool("click", "1")
            j.popups_gone()
            results.append((f"the Connection menu closed by {how}", *probe.reaches(settle=0)))
        for what, ok, letter in results:
            print(f"{'ok  ' if ok else 'LOST'} {letter!r} typed after {what}")
        clicks = [e for e in j.since(mark0) if e["event"] == "button"]
        lost = [what for what, ok, _ in results if not ok]
        if lost or clicks:
            raise Failed(f"typing did not reach the desktop after: {lost}" + (f"; clicks reached it: {clicks}" if clicks else ""))


SESSION_KEYS_JOURNEYS = {
    "desktop_shortcuts_leave_no_modifier_tap": desktop_shortcuts_leave_no_modifier_tap,
    "every_key_down_and_up_once": every_key_down_and_up_once,
    "keyboard_back_on_the_desktop": keyboard_back_on_the_desktop,
    "keyboard_grab_hint_and_release_chord": keyboard_grab_hint_and_release_chord,
    "keys_wherever_the_pointer_and_across_windows": keys_wherever_the_pointer_and_across_windows,
    "num_lock_state_and_keypad": num_lock_state_and_keypad,
    "program_shortcuts_reach_the_focused_remote": program_shortcuts_reach_the_focused_remote,
    "program_shortcuts_reach_the_grabbed_remote": program_shortcuts_reach_the_grabbed_remote,
    "raw_key_injection_sends_physical_keys": raw_key_injection_sends_physical_keys,
    "super_ctrl_click_and_layout": super_ctrl_click_and_layout,
    "typing_after_activation": typing_after_activation,
}
