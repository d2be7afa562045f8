"""The journeys' steps: what journeys of several areas do on the way
(connect and focus, open a menu and choose in it, type until the server
records it, wait for a notice or a banner, read the pixels of a box, the
key tables typed). The fixtures they start beside the viewer are in
fixtures.py, the screen positions they click in screen_positions.py; a
step one area alone takes stays in that area's module. Imports no area
module."""
import errno
import hashlib
import json
import os
import plistlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_needed  # noqa: E402
from journey import CameraSource, Failed, pixels_allowed, recorded_since, TIMEOUT  # noqa: E402
from scratch import scratch_folder  # noqa: E402
from screen_positions import (APP_MENU_AT, APP_MENU_QUIT_AT, CAMERA_FIRST_LABEL, CARD_SIDE, CONNECTION_MENU_AT,
                              DISCONNECT_LABEL, FULL_SCREEN_CURRENT_AT, FULL_SCREEN_ITEM_DX, FULL_SCREEN_MENU_AT,
                              MENU_CAMERA_AT, MENU_CAMERA_FIRST_AT, MENU_DEVICES_AT, MENU_DISPLAY_AT, MENU_LABEL_INSET,
                              MENU_SEAMLESS_AT, SEAMLESS_WINDOWS, VIEW_MENU_AT)  # noqa: E402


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
    # Mapped is not shown: until the window's next layout and frame (the
    # viewer logs where the desktop is a moment after it) the desktop's page
    # has no place in the window and the screen holds what was drawn before;
    # a click into the middle made that soon on a loaded machine (a quarter
    # of a second after "Display mapped", the frame not drawn yet) met no
    # desktop and reached nothing.
    j.wait(lambda: DESKTOP_SHOWN.search(j.log()), "drew the remote desktop in the window")
    return window


# The viewer's line once a frame has shown the desktop in the window.
DESKTOP_SHOWN = re.compile(r"Remote desktop \d+x\d+ shown (?:fitted|1:1) in ")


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


def type_chords(j, codes, chords):
    """Types each chord of key names (pressed in order, released in reverse)
    by the keycodes of `codes`."""
    for chord in chords:
        for name in chord:
            j.keycode(codes[name], True)
            time.sleep(0.03)
        for name in reversed(chord):
            j.keycode(codes[name], False)
            time.sleep(0.03)
        time.sleep(0.05)


def keys_since(j, mark, want, settle=0.15, within=1.5):
    """The key events the server recorded since `mark`, once `want` of them
    came (or `within` seconds went by) and `settle` more seconds passed for
    a stray or duplicate one to show."""
    return recorded_since(j, mark, key_events, want, settle=settle, within=within)


def run_key_table(j, table):
    """Presses each row's keys and collects what the server recorded for
    them; returns (label, recorded, expected, ok) rows."""
    rows = []
    for label, names, expected in table:
        mark = j.mark()
        press_chord(j, names)
        got = keys_since(j, mark, len(expected) if expected is not None else 2 * len(names))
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


KC_COMPOSE = {"Compose": 108, "apostrophe": 48, "e": 26, "a": 38, "q": 24, "Escape": 9, "ShiftLeft": 50}


# X keycodes (evdev + 8) of the keys typed in other languages, by their
# place on the keyboard: the letter rows (q is 24, a 38, z 52), the digit
# row (2 is 11), AltGr (the right Alt, 108).
KC_POS = {"ShiftLeft": 50, "AltLeft": 64, "AltGr": 108, "CapsLock": 66, "Space": 65, "Compose": 108, "LSGT": 94,
          **{f"AE{n:02}": 9 + n for n in range(1, 13)}, **{f"AD{n:02}": 23 + n for n in range(1, 13)},
          **{f"AC{n:02}": 37 + n for n in range(1, 12)}, **{f"AB{n:02}": 51 + n for n in range(1, 11)}}


def start_typing_setup(j, setxkbmap, env):
    """Sets the keymap on the journey's display and the viewer's locale,
    opens the session and clicks into the desktop."""
    subprocess.run(["setxkbmap", *setxkbmap], env=j.home.env, check=True, timeout=10)
    j.home.env.update(env)
    window = connect_and_focus(j)
    j.click_view(window)
    j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
    j.wait_record(lambda e: e["event"] == "keyboard_layout", "told the server the layout")
    return window


def banner_said(j, line, silent, window, timeout, since=None):
    """Waits for the log's banner `line` (`silent`, the failure's text, when
    it never comes), then up to 3 s for the banner's title to show over the
    window's desktop (`banner_title_share`): (the seconds from `since`,
    default now, to the line, the title's dark share then)."""
    start = since if since is not None else time.monotonic()
    try:
        j.wait_log(line, timeout=timeout)
    except Failed:
        raise Failed(silent())
    seconds = time.monotonic() - start
    return seconds, banner_title_shown(j, window, 3)


def share_once_above(measure, floor, seconds):
    """`measure()` once it is above `floor`, asked again for up to
    `seconds`; the last answer when it never was."""
    end = time.monotonic() + seconds
    share = measure()
    while share <= floor and time.monotonic() < end:
        time.sleep(0.2)
        share = measure()
    return share


def banner_title_shown(j, window, seconds):
    """The dark share of the banner's title over the window's desktop once
    it shows, waited for up to `seconds`; at most 0.06 when none showed."""
    return share_once_above(lambda: banner_title_share(j, window), 0.06, seconds)


def notice_strip_share(j, window):
    """The dark share of the band at the window's foot where the quiet
    notice shows (its dark strip over the desktop's colours)."""
    x0, y0, w, h = j.geometry(window)
    return dark_share(j, (x0 + 24, y0 + h - 40, w - 48, 16))


def notice_strip_shown(j, window, seconds):
    """The dark share of the quiet notice's strip once it shows, waited for
    up to `seconds`; at most 0.5 when none showed."""
    return share_once_above(lambda: notice_strip_share(j, window), 0.5, seconds)


def no_card_over_the_desktop(j, window, what):
    """No banner's card lies over the middle of the desktop (its title's
    dark share at most 0.06)."""
    share = banner_title_share(j, window)
    if share > 0.06:
        j.screenshot(None, "card-over-the-desktop.png")
        raise Failed(f"{what} showed a card over the middle of the desktop (its title's dark share {share:.2f})")


def dark_share(j, box):
    """The share of dark pixels (each channel under 90) in the screen's
    box (x, y, width, height)."""
    pw, _, rgb = picture(j.home.env)
    x, y, w, h = box
    dark = total = 0
    for row in range(y, y + h, 2):
        for col in range(x, x + w, 2):
            r, g, b = rgb[(row * pw + col) * 3:(row * pw + col) * 3 + 3]
            total += 1
            dark += r < 90 and g < 90 and b < 90
    return dark / max(total, 1)


def release_by_chord(j):
    """Ctrl+Alt pressed and let go with no other key between."""
    j.keycode(KC["ControlLeft"], True)
    time.sleep(0.05)
    j.keycode(KC["AltLeft"], True)
    time.sleep(0.05)
    j.keycode(KC["AltLeft"], False)
    time.sleep(0.05)
    j.keycode(KC["ControlLeft"], False)


def keyboard_to_the_controls(j):
    """Ctrl+Alt, then F10: the keyboard on the window's header bar, where
    the program's own shortcuts (Quit, Hide, Open) are the viewer's again;
    on the focused desktop they are the remote's."""
    moved = j.log().count("Keyboard to the window's controls")
    back = j.log().count("Program shortcuts (Quit, Hide, Open, Connection Settings) back")
    release_by_chord(j)
    time.sleep(0.1)
    j.key("F10")
    j.wait(lambda: j.log().count("Keyboard to the window's controls") > moved,
           "put the keyboard on the window's controls (Ctrl+Alt, F10)")
    j.wait(lambda: j.log().count("Program shortcuts (Quit, Hide, Open, Connection Settings) back") > back,
           "gave the program its shortcuts back with the keyboard on its controls")


def remote_clipboard_server(j, text, extra=()):
    """The journey's server started again with a remote clipboard (its
    --clipboard-file, holding `text`) and the `extra` arguments; the file's
    path, for copied_on_the_remote."""
    remote_file = os.path.join(j.home.root, "remote-clipboard.txt")
    with open(remote_file, "w", encoding="utf-8") as f:
        f.write(text)
    j.stop_server()
    j.server_args = ["--clipboard-file", remote_file, *extra]
    j.start_server()
    return remote_file


def copied_on_the_remote(j, window, remote_file, text, what):
    """Copied on the remote while the user is in the viewer: the demo server
    offers the file's new text, and the viewer has had a moment to take it."""
    j.activate(window)
    time.sleep(0.5)
    offers = j.server_lines.count("clipboard: offering a text\n")
    with open(remote_file, "w", encoding="utf-8") as f:
        f.write(text)
    j.wait(lambda: j.server_lines.count("clipboard: offering a text\n") > offers, f"offered {what}")
    time.sleep(0.3)


def local_clipboard(j):
    """The text the local X clipboard holds (UTF-8), or None."""
    got = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"], env=j.home.env,
                         capture_output=True, timeout=10)
    return got.stdout.decode("utf-8", "replace") if got.returncode == 0 else None


def copy_locally(j, text, target="UTF8_STRING"):
    """Copies `text` as a local program does: xclip owns the X clipboard
    (in the background, until another owner takes it) and serves it as
    UTF8_STRING, or as STRING only (Latin-1, that target's encoding), as
    older X programs do."""
    data = text.encode("latin-1" if target == "STRING" else "utf-8")
    subprocess.run(["xclip", "-i", "-selection", "clipboard", "-t", target], input=data,
                   env=j.home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10, check=True)


def active_window(j):
    return subprocess.run(["xdotool", "getactivewindow"], env=j.home.env, capture_output=True, text=True,
                          timeout=TIMEOUT).stdout.strip()


def paste_locally(j, how):
    """What a local program pastes: `xclip -o` (as UTF8_STRING, or as
    "xclip STRING" in that target, Latin-1) or a GTK program
    (`zul-journey-paste-text`, its path in `ZUL_PASTE_TEXT`); the text, or
    what went wrong (it failed, or hung for 30 s)."""
    if how.startswith("xclip"):
        command = ["xclip", "-o", "-selection", "clipboard", "-t", (how.split() + ["UTF8_STRING"])[1]]
    else:
        program = os.environ.get("ZUL_PASTE_TEXT")
        if not program:
            raise Failed("no pasting program (ZUL_PASTE_TEXT)")
        command = [program]
    try:
        got = subprocess.run(command, env=j.home.env, capture_output=True, timeout=30)
    except subprocess.TimeoutExpired as e:
        return f"hung ({len(e.stdout or b'')} bytes)"
    if got.returncode != 0:
        return f"failed ({got.returncode}: {got.stderr.decode(errors='replace').strip()[:100]})"
    return got.stdout.decode("latin-1" if how.endswith("STRING") else "utf-8", "replace")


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


def private_session_bus():
    """A session bus of this journey's own (dbus-daemon --session): its
    address and the daemon, or None without dbus-daemon."""
    if not shutil.which("dbus-daemon"):
        return None
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    if not address:
        daemon.kill()
        daemon.wait()
        return None
    return address, daemon


def placed_buttons(j, what):
    """The buttons the viewer logged for a screen (its last such line):
    {label: (x, y, enabled)} in the window's coordinates."""
    lines = [ln for ln in j.log().splitlines() if f"{what} buttons:" in ln]
    if not lines:
        return {}
    found = re.findall(r'"([^"]+)" (\d+),(\d+)( \(off\))?', lines[-1].split(f"{what} buttons:", 1)[1])
    return {label: (int(x), int(y), not off) for label, x, y, off in found}


def click_at(j, window, x, y):
    j.xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")


def trusted_fingerprints(j):
    known = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul", "known_hosts.json")
    try:
        with open(known) as f:
            return {k: v.get("fingerprint") for k, v in json.load(f).items()}
    except FileNotFoundError:
        return {}


def start_view_with_recent(j, entries):
    """The viewer on its start view with these recent connections (the
    binary connections.plist it keeps, each a dict of host, port,
    username), its window active and laid out; the window."""
    data = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul")
    os.makedirs(data, mode=0o700, exist_ok=True)
    with open(os.path.join(data, "connections.plist"), "wb") as f:
        plistlib.dump(entries, f, fmt=plistlib.FMT_BINARY)
    j.open_viewer(start_view=True)
    window = j.window()
    j.activate(window)
    j.wait_log("Header bar buttons: ")
    return window


def strip_rows(j, window):
    """The rows of the window's top third that are the reconnect strip's
    even dark grey across most of the width, where the connection screens
    are light (none without the strip)."""
    w, h, rgb = picture(j.home.env, window)
    rows = []
    for y in range(0, h // 3):
        row = rgb[y * w * 3:(y + 1) * w * 3]
        grey = sum(1 for x in range(0, w, 4)
                   if 70 <= row[3 * x] <= 150 and abs(row[3 * x] - row[3 * x + 1]) <= 6 and abs(row[3 * x] - row[3 * x + 2]) <= 6)
        if grey >= (w // 4) * 0.7:
            rows.append(y)
    return rows


def strip_shown(j, window):
    """Whether the reconnect strip shows along the top of the window."""
    return bool(strip_rows(j, window))


def framework_ended_in_order(j, how):
    """The log's end: the session's loop in the framework ended (its client
    released) and the framework's thread was joined before the program's
    last line, within the end's two seconds, none of the threads it started
    left. The old end left them running beside exit's handlers, the log
    lacking the loop's end."""
    log = j.log()
    for text in ("Connection loop terminated", "SDK thread joined"):
        if text not in log:
            raise Failed(f"{how}: the log does not say {text!r}")
    found = re.search(r"Framework ended (in order|late[^;]*) in (\d+) ms; other threads left: ([^\n]*)", log)
    if not found:
        raise Failed(f"{how}: the log has no end of the framework")
    if found.group(1) != "in order":
        raise Failed(f"{how}: the framework ended {found.group(1)} ({found.group(2)} ms)")
    # The SDK thread and what it started that has not named itself (a
    # session's decoders, the game controllers' reader) carry its name.
    if re.search(r"\bzul-sdk x", found.group(3)):
        raise Failed(f"{how}: threads of the framework's still run at the end: {found.group(3)}")
    print(f"  {how:22} framework ended in {found.group(2)} ms; threads left {found.group(3)}")


def viewers_left(j):
    """The viewer processes still running on the journey's display."""
    left = []
    binary = os.path.realpath(j.viewer_bin)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != binary:
                continue
            environ = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        if f"DISPLAY={j.home.env['DISPLAY']}".encode() in environ:
            left.append(int(pid))
    return left


def glib_warnings(j):
    """The GLib warnings and criticals the viewer printed on its terminal."""
    return [ln.strip() for ln in j.viewer_output if "-WARNING **" in ln or "-CRITICAL **" in ln]


def suggested_button_pixels(j):
    """How many of the screen's pixels have the theme's blue of a suggested
    action (the sheet's "Disconnect" button: about 46,128,227)."""
    pw, ph, rgb = picture(j.home.env)
    return sum(1 for i in range(0, pw * ph * 3, 3)
               if rgb[i] < 70 and 110 < rgb[i + 1] < 150 and rgb[i + 2] > 200)


def open_dashboard(j, window, view_at, item_at):
    """View > Dashboard… clicked in the menu bar (the View menu at
    `view_at`, its item at `item_at`, the window's pixels), again as a
    person clicks again until the window shows; the Dashboard window."""
    def opened():
        j.activate(window)
        j.key("Escape")
        j.popups_gone()
        if not j.click_for_popup(window, view_at, over=item_at):
            return None
        j.xdotool("mousemove", "--window", window, *map(str, item_at), "click", "1")
        end = time.monotonic() + 3
        while time.monotonic() < end and not j.windows("Dashboard"):
            time.sleep(0.1)
        return j.windows("Dashboard")

    return j.wait(opened, "opened the Dashboard window from View > Dashboard…")[0]


def menu_grey(pixels):
    """The share of the pixels that are the menu's: its light grey, its
    label's dark text and the grey shades between them (the colour pattern
    behind has none of these there). A label's text may fill half of the
    place looked at, so the text counts too."""
    flat = b"".join(pixels)
    rgb = [flat[i:i + 3] for i in range(0, len(flat), 3)]
    return sum(1 for r, g, b in rgb if max(r, g, b) - min(r, g, b) <= 8) / max(len(rgb), 1)


def open_connection_submenu(j, window, path, item_label):
    """Opens Connection and the submenus at `path` (one point or several)
    with clicks in the menu bar, as a person does, each submenu's item found
    by its row in the pop-up opened before (`Journey.open_menu`), until the
    item's label shows (the menu may open a moment after the click); returns
    the root window's picture and the window's place, moved sideways by as
    much as the submenu opened last lies beside where `item_label` was
    measured (a longer label in a menu before it widens that menu and moves
    it: `menu_dx`)."""
    x0, y0, _, _ = j.geometry(window)
    path = [path] if isinstance(path[0], int) else path
    lx, ly, lw, lh = item_label
    pic = None
    dx = 0

    def labelled():
        nonlocal pic
        pic = picture(j.home.env)
        return menu_grey(crop(pic, x0 + dx + lx, y0 + ly, lw, lh)) > 0.8
    for _ in range(5):
        j.key("Escape")  # a menu left open from a try before
        j.popups_gone()
        popup = j.open_menu(window, [CONNECTION_MENU_AT, *path])
        if popup:
            dx = menu_dx(popup, x0, item_label)
            if _soon(labelled):
                return pic, (x0 + dx, y0)
    if pic is None:
        pic = picture(j.home.env)
    # What the last try showed, for the one who reads the failure.
    shot = os.path.abspath("connection-submenu-not-shown.ppm")
    with open(shot, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (pic[0], pic[1]) + pic[2])
    raise Failed(f"the Connection menu's submenu never showed its item (the last try: {shot})")


def menu_dx(popup, x0, label):
    """How far right of where `label` (a rectangle of the window measured
    with the menus as they were then) the same item's label lies in the open
    `popup` (the window at `x0` on the screen)."""
    return popup[1] - x0 + MENU_LABEL_INSET - label[0]


def menu_click(j, window, at):
    """Clicks the item on `at`'s row (a point of the window) in the open
    pop-up shown last over that row, on its label (`menu_item_on_row`: the
    row, not the column, which a longer label in a menu before it moves;
    a tooltip over it has no item there); at `at` itself when no open
    pop-up has an item there."""
    y = j.geometry(window)[1] + at[1]
    for popup in reversed(j.popups()):
        point = popup[2] <= y < popup[2] + popup[4] and j.menu_item_on_row(popup, window, at)
        if point:
            j.xdotool("mousemove", *map(str, point), "click", "1")
            return
    j.xdotool("mousemove", "--window", window, *map(str, at), "click", "1")


def dark_pixels(pixels):
    flat = b"".join(pixels)
    return sum(1 for i in range(0, len(flat), 3) if max(flat[i:i + 3]) < 110)


def audio_requests(j, service, mark=0):
    """The attach and detach requests of `service` the server received
    since `mark`, in order."""
    return [e["action"] for e in j.since(mark) if e["event"] == "audio_service" and e["service"] == service]


# The USB daemon's simulator's one flash drive (run-demo --usb's too).
SIM_DEVICES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "usb-drive.sim")


def usb_simulator_program(server):
    sim_bin = os.path.join(os.path.dirname(server), "..", "usb", "ivousbd-sim")
    if not os.access(sim_bin, os.X_OK):
        peer_needed.unavailable(f"the USB daemon's simulator is not built ({sim_bin})")
    return sim_bin


def start_usb_simulator(server, folder, log="daemon.log"):
    """The USB daemon's simulator on `folder` (its sockets in run/, its
    state and `log` in state/, its devices in devices.sim)."""
    return subprocess.Popen([usb_simulator_program(server), "--socket-dir", os.path.join(folder, "run"),
                             "--state-dir", os.path.join(folder, "state"), "--console-user", str(os.getuid()),
                             "--notify-file", os.path.join(folder, "notify"),
                             "--sim-devices", os.path.join(folder, "devices.sim"),
                             "--log-file", os.path.join(folder, "state", log)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def usb_simulator(server, timeline=""):
    """A private folder whose simulated devices are the demo's flash drive
    and then `timeline`'s lines ("{folder}" in them names the folder), and
    the simulator started on it: (folder, process). The journey waits for
    it with usb_simulator_ready, ends it with end_process and removes the
    folder."""
    usb_simulator_program(server)
    folder = scratch_folder("zul-usb-")
    os.chmod(folder, 0o755)
    os.mkdir(os.path.join(folder, "state"), 0o700)
    with open(os.path.join(folder, "devices.sim"), "w") as f:
        f.write(open(SIM_DEVICES).read() + timeline.replace("{folder}", folder))
    return folder, start_usb_simulator(server, folder)


def usb_simulator_ready(j, folder):
    """Waits for the simulator to say it is ready; the viewer started after
    this finds it."""
    notify = os.path.join(folder, "notify")
    j.wait(lambda: os.path.exists(notify) and "READY=1" in open(notify).read(), "started the USB simulator")
    j.home.env["ZUL_USB_DAEMON_DIR"] = os.path.join(folder, "run")


def no_pcsc_service(j):
    """The viewer's PC/SC client pointed at a socket that does not exist
    (pcsclite's PCSCLITE_CSOCK_NAME), as where no pcscd runs."""
    j.home.env["PCSCLITE_CSOCK_NAME"] = os.path.join(j.home.root, "no-pcscd", "pcscd.comm")


def session_before_the_smartcard_banner(j):
    """The session shown: (window, x0, y0). No sound server runs in these
    journeys either: the speakers' quiet notice at the window's foot, if
    one shows at the start (the sound server is asked once the audio
    channel opens), leaves the card over the middle to the smart card's."""
    window = connect_and_focus(j)
    j.wait(lambda: j.shows_pattern(window), "showed the desktop")
    x0, y0, _, _ = j.geometry(window)
    j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::audio", "opened the audio channel")
    time.sleep(1.0)
    return window, x0, y0


def choose_camera(j, window, at):
    """Connection > Devices > Camera, and there the entry at `at` (None or
    the listed camera), clicked in the menu bar as a person does."""
    open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_CAMERA_AT], CAMERA_FIRST_LABEL)
    menu_click(j, window, at)


def camera_frames(j, mark=0):
    return [e for e in j.since(mark) if e["event"] == "webcam_frame"]


def camera_streams(j, window, mark, what, choose=None):
    """Chooses the listed camera (in the menu bar, or by `choose`) and
    waits until the server has its attach and 30 frames; checks the frames
    and prints them as a table. Returns the attach."""
    (choose or (lambda: choose_camera(j, window, MENU_CAMERA_FIRST_AT)))()
    attach = j.wait_record(lambda e: e["event"] == "webcam_attach", f"attached the camera ({what})", mark,
                           timeout=15)[0]
    if attach["name"] != CameraSource.NAME or attach["resolutions"] != [[640, 480]]:
        raise Failed(f"the server was offered {attach['name']!r} at {attach['resolutions']}, not "
                     f"{CameraSource.NAME!r} at its 640x480")
    try:
        j.wait(lambda: len(camera_frames(j, mark)) >= 30, f"sent the camera's frames ({what}: 30)", timeout=20)
    except Failed:
        raise Failed(f"{len(camera_frames(j, mark))} frames reached the server in 20 s after the camera was "
                     f"attached ({what}); the log: "
                     f"{[l for l in j.log().splitlines() if 'webcam' in l.lower()][-4:]}")
    frames = camera_frames(j, mark)
    first = frames[0]
    streams = {e["stream"] for e in frames}
    indexes = [e["index"] for e in frames]
    keys = [e for e in frames if e["key"]]
    sizes = sorted(e["bytes"] for e in frames)
    seconds = (frames[-1]["t"] - first["t"]) / 1000.0
    print(f"{what}: | frames | format | key frames | size | bytes (median) | rate |")
    print(f"{what}: | {len(frames)} | {first['format']} | {len(keys)} | {first['width']}x{first['height']} | "
          f"{sizes[len(sizes) // 2]} | {(len(frames) - 1) / max(seconds, 0.001):.1f} /s |")
    if first["format"] != "vp8" or not first["key"] or (first["width"], first["height"]) != (640, 480):
        raise Failed(f"the first frame is not a 640x480 VP8 key frame: {first}")
    if any((e["format"], e["width"] or 640, e["height"] or 480) != ("vp8", 640, 480) for e in frames):
        raise Failed(f"frames of another format or size: {[e for e in frames if e['format'] != 'vp8'][:3]}")
    if len(streams) != 1 or indexes != list(range(1, len(frames) + 1)):
        raise Failed(f"the frames are not one stream numbered from 1: streams {streams}, indexes {indexes[:10]}...")
    return attach


def light_share(j, box):
    """The share of light pixels (each channel over 200) in the screen's box
    (x, y, width, height)."""
    pw, _, rgb = picture(j.home.env)
    x, y, w, h = box
    light = total = 0
    for row in range(y, y + h, 2):
        for col in range(x, x + w, 2):
            px = rgb[(row * pw + col) * 3:(row * pw + col) * 3 + 3]
            total += 1
            light += min(px) > 200
    return light / max(total, 1)


def open_connection_menu(j, window, escape=True):
    """Opens the menu bar's Connection with a click, as a person does,
    until its first item's label shows; returns the root window's picture
    and the window's place. Without `escape` no Escape comes first (while
    the window reconnects Escape stops the reconnection)."""
    x0, y0, _, _ = j.geometry(window)
    lx, ly, lw, lh = DISCONNECT_LABEL
    pic = None

    # The first item's label drawn: "Disconnect" during a session, the
    # shorter "Cancel" while the window reconnects, which has 20 pixels that
    # dark as GTK's Cairo renderer draws its text (the viewer's windows on a
    # software rasteriser) and a few more with GL; an empty item none.
    def labelled():
        nonlocal pic
        pic = picture(j.home.env)
        return dark_pixels(crop(pic, x0 + lx, y0 + ly, lw, lh)) > 12
    for _ in range(5):
        if escape:
            j.key("Escape")  # a menu left open from a try before
            j.popups_gone()
        # The menu shown (over its first item), then its label drawn.
        if j.click_for_popup(window, CONNECTION_MENU_AT, over=(lx + lw // 2, ly + lh // 2)) and _soon(labelled):
            return pic, (x0, y0)
    raise Failed("the Connection menu never opened")


def label_darkness(pic, origin, label):
    x0, y0 = origin
    lx, ly, lw, lh = label
    return dark_pixels(crop(pic, x0 + lx, y0 + ly, lw, lh))


def choose_in_connection_menu(j, window, item_at, done, what):
    """Connection, then the item, again until `done()` (the menu may open
    a moment after the click that asked for it)."""
    def chosen():
        open_connection_menu(j, window)
        j.xdotool("mousemove", "--window", window, *map(str, item_at), "click", "1")
        return done() if _soon(done) else None
    return j.wait(chosen, what, timeout=60)


def _soon(done, timeout=3):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.1)
    return False


def security_key_prompt_laid_out(j, window, asked, buttons, after):
    """Waits until the viewer's log from offset `after` on says the key's
    prompt `asked` and then has the sheet's `buttons` placed in the window
    (the prompt laid out), and the desktop's pattern gives way to it;
    returns the log's length then (where the next prompt's lines start)."""
    def laid_out():
        log = j.log()
        i = log.find(asked, after)
        return i >= 0 and f"Sheet buttons: {buttons}" in log[i:]
    j.wait(laid_out, f"laid out the prompt ({buttons}) after {asked!r}")
    j.wait(lambda: not j.shows_pattern(window), f"showed the prompt after {asked!r} instead of the desktop", timeout=20)
    return len(j.log())


def security_key_answer(j, request, mark, what):
    got = j.wait_record(lambda e: e["event"] == "webauthn_response" and e["id"] == request, what, mark)[0]
    print(f"{request}: {got['response']}")
    return json.loads(got["response"])


def no_secret_typed_reached_the_remote(j, mark, typed, what):
    reached = [k for k in key_events(j.since(mark)) if k[1] in set(typed) | {"Return", "Escape", "Down", "Tab"}]
    if reached:
        raise Failed(f"keys typed into the security key's prompts reached the remote ({what}): {reached}")


SOFT_KEY_PIN = "2580"


def security_key_first_pin_prompt(j, key):
    """The viewer with the software key connected, the remote's first
    request sent and its "PIN required" laid out: the window, the record's
    mark before the prompt and the log's offset after it."""
    window = connect_and_focus(j, env=key.env)
    j.wait(lambda: "webauthn: request demo-1 sent (demo.zul.test)\n" in j.server_lines,
           "sent the security-key request demo-1")
    mark = j.mark()
    at = security_key_prompt_laid_out(j, window, "Security key PIN asked for (retry false, 3 attempts left)",
                                      '"Next"', 0)
    return window, mark, at


def header_button_at(j, name):
    """Where the session window's header bar has the button `name` (the
    newest "Header bar buttons" line that has it)."""
    found = j.wait(lambda: re.findall(r'Header bar buttons: .*"' + re.escape(name) + r'" (\d+),(\d+)', j.log()),
                   f"logged where the header bar's {name} button is")
    return int(found[-1][0]), int(found[-1][1])


def unmatched_key_ups(events):
    """The key-ups of keys the server had not seen go down (each key by its
    name and location)."""
    down, unmatched = {}, []
    for e in events:
        if e["event"] != "key":
            continue
        key = (e.get("name", e.get("text")), e["location"])
        if e["action"] == "down":
            down[key] = down.get(key, 0) + 1
        elif down.get(key, 0) > 0:
            down[key] -= 1
        else:
            unmatched.append(key)
    return unmatched


def delete_with_control_alt(events):
    return [e for e in events if e["event"] == "key" and e.get("name") == "Delete" and e["action"] == "down"
            and {"ControlLeft", "AltLeft"} <= set(e["modifiers"])]


def switch_to_native_mode(j, window):
    """Connection > Display > Switch to Native Application Mode, clicked in
    the menu bar, until the server's windows show as windows of their own;
    their X window ids by the server's window id."""
    before = j.log().count("Seamless UI: switching to seamless windows (live)")

    def switched():
        j.key("Escape")  # a menu left open from a try before
        j.popups_gone()
        submenu = j.open_menu(window, [CONNECTION_MENU_AT, MENU_DISPLAY_AT])
        point = submenu and j.menu_item_on_row(submenu, window, MENU_SEAMLESS_AT)
        if not point:
            return False
        # Across into the submenu on the Display row, then down to the item.
        j.xdotool("mousemove", str(point[0]), str(j.geometry(window)[1] + MENU_DISPLAY_AT[1] + 8))
        time.sleep(0.5)
        j.xdotool("mousemove", *map(str, point), "click", "1")
        return _soon(lambda: j.log().count("Seamless UI: switching to seamless windows (live)") > before, timeout=15)
    j.wait(switched, "switched to Native Application Mode from Connection > Display", timeout=60)

    def shown():
        found = {}
        for wid in SEAMLESS_WINDOWS:
            ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", rf"demo\.exe.*\[wid:{wid}\]$"],
                                 env=j.home.env, capture_output=True, text=True, timeout=TIMEOUT).stdout.split()
            if not ids:
                return None
            found[wid] = ids[0]
        return found
    return j.wait(shown, "showed the server's two windows as windows of their own")


def busy_core_lock(core):
    """The lock of `core` for the busy-core journeys of the run's temporary
    folder, or None while another holds it: a Unix socket bound to an
    abstract name (the folder's hash and the core in it). Only one socket
    binds a name, and the kernel lets it go with the socket, however the
    holder ends, leaving nothing on disk: the lock files these once were
    stayed in the run's folder, as unlinking one beside a waiter is a race."""
    folder = hashlib.sha256(os.path.realpath(tempfile.gettempdir()).encode()).hexdigest()[:16]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.bind(f"\0zul-journey-busy-core-{folder}-{core}")
    except OSError as e:
        sock.close()
        if e.errno == errno.EADDRINUSE:
            return None
        raise
    return sock


def pressed_share(pic, box):
    """The share of the box's pixels in a pressed toggle's grey (each
    channel 190 to 232, under the pointer too; the row's other tabs are
    near white)."""
    pw, _, rgb = pic
    x, y, w, h = box
    pressed = total = 0
    for row in range(y, y + h):
        for col in range(x, x + w, 2):
            px = rgb[(row * pw + col) * 3:(row * pw + col) * 3 + 3]
            total += 1
            pressed += 190 <= min(px) and max(px) <= 232
    return pressed / max(total, 1)


def quit_from_the_app_menu(j, window):
    """Clicks the application menu's Quit, once the menu is seen open (its
    light background right of "Quit"; the desktop under it is the dark and
    blue pattern): a click after a fixed pause missed it on a busy core."""
    x0, y0, _, _ = j.geometry(window)
    qx, qy = APP_MENU_QUIT_AT

    def menu_open():
        return light_share(j, (x0 + qx + 40, y0 + qy - 6, 50, 12)) > 0.9

    def opened():
        j.xdotool("mousemove", "--window", window, *map(str, APP_MENU_AT), "click", "1")
        if _soon(menu_open, timeout=5):
            return True
        j.key("Escape")
        return False
    j.wait(opened, "opened the application menu")
    j.xdotool("mousemove", "--window", window, str(qx), str(qy))
    time.sleep(0.3)
    j.xdotool("click", "1")


def let_speakers_banner_go(j, within=15.0):
    """No sound server runs in a journey's session unless it starts one: the
    viewer then says "Speakers Not Shared" in a quiet line at the window's
    foot soon after the session starts. Waits for it to go (it stays as
    long as its text takes to read, at most 15 s: the log's "Notice: gone"
    after it), so that the pixels judged next are the server's."""
    end = time.monotonic() + within
    while "Notice: Speakers Not Shared" not in j.log():
        if time.monotonic() > end:
            return
        time.sleep(0.1)
    at = j.log().rfind("Notice: Speakers Not Shared")
    j.wait(lambda: "Notice: gone" in j.log()[at:], "took the speakers' notice away", timeout=30)
    time.sleep(0.2)  # a frame


# Letters typed one by one to tell the steps apart (X keycodes, US layout).
LETTERS = [(24 + i, c) for i, c in enumerate("qwertyuiop")] + [(38 + i, c) for i, c in enumerate("asdfghjkl")] + \
          [(52 + i, c) for i, c in enumerate("zxcvbnm")]


def other_windows(j, session):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(j.proc.pid), "--name", "."],
                         env=j.home.env, capture_output=True, text=True, timeout=TIMEOUT).stdout.split()
    named = []
    for w in out:
        if w == session:
            continue
        name = subprocess.run(["xdotool", "getwindowname", w], env=j.home.env, capture_output=True, text=True,
                              timeout=TIMEOUT).stdout.strip()
        # GTK's tooltips and popovers are surfaces of their own, with no
        # title a person sees.
        if name and name not in ("Tooltip",) and not name.startswith("zulviewer"):
            named.append(w)
            print(f"window {w} {name!r}")
    return named


def test_extension_program(server):
    extension = os.path.join(os.path.dirname(os.path.abspath(server)), "..", "extensions", "zul-test-extension")
    if not os.path.exists(extension):
        raise Failed(f"the test extension {extension} is not built (target zul-test-extension)")
    return extension


def install_test_extension(j, extension, name, description):
    """The scripted test extension as a first-party extension of a private
    install in the journey's home: the program in prefix/libexec, its
    manifest `name` and the list of trusted programs under prefix/share
    (for ZUL_DATA_DIR). Returns that data folder and the program."""
    prefix = os.path.join(j.home.root, "prefix")
    data = os.path.join(prefix, "share")
    program = os.path.join(prefix, "libexec", "zul-test-extension")
    os.makedirs(os.path.join(data, "extensions"))
    os.makedirs(os.path.dirname(program))
    shutil.copy(extension, program)
    os.chmod(program, 0o755)
    with open(program, "rb") as f:
        digest = __import__("hashlib").sha256(f.read()).hexdigest()
    with open(os.path.join(data, "trusted-executables"), "w") as f:
        f.write(f"{digest}  {os.path.realpath(program)}\n")
    with open(os.path.join(data, "extensions", name + ".json"), "w") as f:
        json.dump({"name": name, "description": description, "path": program, "start_on_server": False,
                   "start_on_client": True}, f)
    return data, program


def run_scripted_extension(j, extension, name, description, script_text):
    """The test extension installed as above to run `script_text` in the
    viewer's sessions (the journey's home tells the viewer where); returns
    a function that reads its report's lines."""
    data, _ = install_test_extension(j, extension, name, description)
    script, report = os.path.join(j.home.root, "extension.script"), os.path.join(j.home.root, "extension.report")
    with open(script, "w") as f:
        f.write(script_text)
    j.home.env.update({"ZUL_DATA_DIR": data, "ZUL_TEST_EXTENSION_SCRIPT": script, "ZUL_TEST_EXTENSION_REPORT": report})
    return lambda: open(report).read().split("\n") if os.path.exists(report) else []


def address_field_at(j):
    """Where the start view's address field is in the session window, as
    the viewer logs it once the start view is laid out (the last start view
    built: each one stands where the one before it stood)."""
    placed = j.wait(lambda: re.findall(r"Start view address field at (\d+),(\d+)", j.log()),
                    "placed the start view's address field")
    x, y = placed[-1]
    return int(x), int(y)


def picture(display_env, window="root"):
    """A window's pixels: (width, height, RGB bytes)."""
    pixels_allowed(display_env)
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


def popover_switch_at(j, window, popup, name, title, before, scale=1):
    """Where the open popover `popup` (click_for_popup's) of the header bar
    button `name` has the switch of the row titled `title`, in the window's
    pixels, from the viewer's log ("Popover "NAME" switches: "TITLE" X,Y",
    the popover's own points; its rows follow the session: "High Color
    Accuracy" comes and goes above "High Pixel Density"). `before`: that
    line's count before the popover was opened. None when the log names no
    such switch."""
    said = f'Popover "{name}" switches:'
    if not _soon(lambda: j.log().count(said) > before, timeout=5):
        return None
    line = [ln for ln in j.log().splitlines() if said in ln][-1]
    found = {t: (int(x), int(y)) for t, x, y in re.findall(r'"([^"]+)" (\d+),(\d+)', line.split(said, 1)[1])}
    if title not in found:
        return None
    x0, y0, _, _ = j.geometry(window)
    px, py = found[title]
    return popup[1] + px * scale - x0, popup[2] + py * scale - y0


def resized_count(j):
    """How often the shared desktop was resized (the server's lines)."""
    return sum("the desktop is" in line and "now" in line for line in j.server_lines)


def blue_share(pic, box):
    """The share of the demo pattern's blue (blue over red by more than 60)
    in the picture's box (x, y, width, height), every fifth pixel."""
    pw, _, rgb = pic
    x, y, w, h = box
    blue = total = 0
    for row in range(y, y + h, 5):
        for col in range(x, x + w, 5):
            i = (row * pw + col) * 3
            total += 1
            blue += rgb[i + 2] > rgb[i] + 60
    return blue / max(total, 1)


def choose_in_full_screen_menu(j, window, item_at, done, what):
    """View > Full Screen > the item at `item_at` (its row), clicked in the
    menu bar as a person does (the pointer across into the submenu, then
    down to the item), again should a menu open a moment late, until
    `done()`."""
    def chosen():
        j.key("Escape")  # a menu left open from a try before
        time.sleep(0.3)
        j.xdotool("mousemove", "--window", window, *map(str, VIEW_MENU_AT), "click", "1")
        time.sleep(1.0)
        j.xdotool("mousemove", "--window", window, *map(str, FULL_SCREEN_MENU_AT), "click", "1")
        time.sleep(1.0)
        # The submenu: the pop-up furthest right.
        shown = j.popups()
        if len(shown) < 2:
            return False
        x = max(p[1] for p in shown) - j.geometry(window)[0] + FULL_SCREEN_ITEM_DX
        j.xdotool("mousemove", "--window", window, str(x), str(FULL_SCREEN_CURRENT_AT[1]))
        time.sleep(0.3)
        j.xdotool("mousemove", "--window", window, str(x), str(item_at[1]), "click", "1")
        end = time.monotonic() + 3
        while time.monotonic() < end:
            if done():
                return True
            time.sleep(0.1)
        return False
    j.wait(chosen, what)


# Where the desktop's view lies in the session window, as the viewer logs
# it once a frame showed it: the view's size and its place in the window.
VIEW_SHOWN = re.compile(r"shown (?:fitted|1:1) in (\d+)x(\d+): scale [\d.]+, at -?\d+,-?\d+, window (-?\d+),(-?\d+)")


# A GLib warning or critical on the viewer's terminal.
GLIB_FAULT = ("-WARNING **", "-CRITICAL **")


def card_centre(j, window=None):
    """The middle of the banner's card, the middle of the desktop's view:
    in the window's pixels, or with `window` in the screen's. Waits until
    the viewer has said where the view is."""
    shown = j.wait(lambda: VIEW_SHOWN.findall(j.log()), "drew the remote desktop in the window")
    w, h, x, y = map(int, shown[-1])
    x0, y0 = (j.geometry(window)[:2]) if window else (0, 0)
    return x0 + x + w // 2, y0 + y + h // 2
def text_bands(width, height, rgb, centre):
    cx, cy = centre
    x0, x1 = cx - CARD_SIDE // 2 + 10, cx + CARD_SIDE // 2 - 10
    ys = range(max(0, cy - CARD_SIDE // 2), min(height, cy + CARD_SIDE // 2))

    def dark(y):
        row = rgb[(y * width + x0) * 3:(y * width + x1) * 3]
        return sum(1 for i in range(0, len(row), 3) if max(row[i], row[i + 1], row[i + 2]) < 90) >= 2

    return bands_of(ys, dark)
def bands_of(ys, is_text):
    """The runs of rows among `ys` for which `is_text(y)` holds, top to
    bottom: a list of (first row, last row)."""
    bands, start, last = [], None, None
    for y in ys:
        if is_text(y):
            if start is None:
                start = y
            last = y
        elif start is not None:
            bands.append((start, last))
            start = None
    if start is not None:
        bands.append((start, last))
    return bands
def card_up(width, rgb, centre):
    """Whether the card lies around `centre`: the band along its top, inside
    it and above its symbol, is pale (light and without colour) where the
    pattern's colour bars show at full colour without it. The chequered box,
    black and white, may cover a part of it."""
    cx, cy = centre
    total = pale = 0
    for y in range(cy - CARD_SIDE // 2 + 6, cy - CARD_SIDE // 2 + 18, 3):
        for x in range(cx - CARD_SIDE // 2 + 20, cx + CARD_SIDE // 2 - 20, 4):
            r, g, b = rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]
            total += 1
            pale += min(r, g, b) > 170 and max(r, g, b) - min(r, g, b) < 60
    return pale > total * 0.8
def banner_title_box(j, window):
    """Where the title of the banner up now lies on the screen, as (x, y,
    width, height), or None while no card is up. The card lays its texts
    out by their length (the title under the symbol, then up to eight lines
    of text), so the title is found in its pixels: the band of dark rows
    after the symbol's, across the card's middle."""
    centre = card_centre(j, window)
    width, height, rgb = read_ppm(j.screenshot(None, "banner-title.ppm"))
    if not card_up(width, rgb, centre):
        return None
    bands = text_bands(width, height, rgb, centre)
    if len(bands) < 2:
        return None
    top, bottom = bands[1]
    return centre[0] - 120, top, 240, bottom - top + 1
def banner_title_share(j, window):
    """The dark share of the banner's title on the screen (journeys.
    dark_share over banner_title_box), 0 while no banner is up."""
    box = banner_title_box(j, window)
    return dark_share(j, box) if box else 0.0
def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    if parts[0] != b"P6" or parts[3] != b"255":
        raise Failed(f"{path} is no 8-bit PPM picture")
    return int(parts[1]), int(parts[2]), parts[4]


def held(pid):
    """(resident KiB, threads, open file descriptors) of the process."""
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    return rss, threads, len(os.listdir(f"/proc/{pid}/fd"))


def terminal_faults(j, since=0):
    """The GLib warnings and criticals on the viewer's terminal from its
    `since`th line on, but GSettings' dconf backend saying the harness has
    no session bus (a file chooser keeps its settings through it): not
    ours to judge."""
    return [line.strip() for line in j.viewer_output[since:] if any(f in line for f in GLIB_FAULT)
            and not ("dconf-WARNING" in line and "disabled" in line)]


def settled(j, read, what, timeout=10):
    """`read()` once it gives the same twice in a row, 0.3 s apart: a list
    drawn for the whole query, not for the letters typed so far; a window
    drawn to the end."""
    last = [None]

    def same():
        value = read()
        if value and value == last[0]:
            return value
        last[0] = value
        time.sleep(0.3)
        return None
    return j.wait(same, what, timeout=timeout)
