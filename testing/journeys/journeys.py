#!/usr/bin/env python3
"""The user journeys: each one what a person does with zulviewer, judged by
what the recording demo server received, the viewer's exit status and log,
and the window's pixels (see journey.py for the harness).

  journeys.py <journey> <zulviewer> <zul-demo-server>
"""
import base64
import calendar
import ctypes
import ctypes.util
import datetime
import errno
import hashlib
import json
import math
import os
import plistlib
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import (STREAM_PACE, TIMEOUT, CameraSource, Failed, Journey, SoundServer, WindowCloser,  # noqa: E402
                     close_window, need_tools, open_storage_in_full_screen, pixels_allowed, recorded_since, run, xlib,
                     xvfb, ALL_ON_GL)
import peer_needed  # noqa: E402
from processes import end_process  # noqa: E402
import virtual_reader  # noqa: E402
from file_storage import FILE_STORAGE_JOURNEYS  # noqa: E402
from needed_channels import NEEDED_CHANNEL_JOURNEYS  # noqa: E402
import installed  # noqa: E402
from printing import PRINTING_JOURNEYS  # noqa: E402
from dialogs import DIALOG_JOURNEYS  # noqa: E402
from collaboration import COLLABORATION_JOURNEYS  # noqa: E402
from window_managers import WINDOW_MANAGER_JOURNEYS  # noqa: E402
from remote_input import REMOTE_INPUT_JOURNEYS  # noqa: E402
import differential  # noqa: E402
from accessibility import ACCESSIBILITY_JOURNEYS  # noqa: E402
from server_features import SERVER_FEATURE_JOURNEYS  # noqa: E402
from keyboard import KEYBOARD_JOURNEYS  # noqa: E402
from typing_keys import TYPING_JOURNEYS  # noqa: E402
from opening_files import OPENING_FILES_JOURNEYS  # noqa: E402
from typed_addresses import TYPED_ADDRESS_JOURNEYS  # noqa: E402
from session_end import SESSION_END_JOURNEYS  # noqa: E402
from network_paths import NETWORK_PATH_JOURNEYS  # noqa: E402
from signing_in import SIGNING_IN_JOURNEYS  # noqa: E402
from seamless_windows import SEAMLESS_JOURNEYS  # noqa: E402
from certificate_trust import CERTIFICATE_TRUST_JOURNEYS  # noqa: E402
from monitors_left import MONITORS_LEFT_JOURNEYS  # noqa: E402
from display_sizes import DISPLAY_SIZE_JOURNEYS  # noqa: E402
from random_use import RANDOM_USE_JOURNEYS  # noqa: E402
from usb_tools import USB_TOOL_JOURNEYS  # noqa: E402
from ending import ENDING_JOURNEYS  # noqa: E402
from screen_scale import SCREEN_SCALE_JOURNEYS  # noqa: E402
from pointer_shapes import POINTER_SHAPE_JOURNEYS  # noqa: E402
from long_sessions import LONG_SESSION_JOURNEYS  # noqa: E402
from saving_connections import SAVING_CONNECTION_JOURNEYS  # noqa: E402
from menus_and_settings import MENUS_AND_SETTINGS_JOURNEYS  # noqa: E402
from webrtc_calls import WEBRTC_CALL_JOURNEYS  # noqa: E402
from bad_networks import BAD_NETWORK_JOURNEYS  # noqa: E402
from locales import LOCALE_JOURNEYS  # noqa: E402
from two_sessions import TWO_SESSIONS_JOURNEYS  # noqa: E402
from names_shown import NAMES_SHOWN_JOURNEYS  # noqa: E402
from sound_and_video import SOUND_AND_VIDEO_JOURNEYS  # noqa: E402
from viewer_words import VIEWER_WORDS_JOURNEYS, banner_title_share  # noqa: E402
from clipboard_and_cards import CLIPBOARD_AND_CARD_JOURNEYS  # noqa: E402
from remote_copies import REMOTE_COPY_JOURNEYS  # noqa: E402
from menus_and_keys import MENUS_AND_KEYS_JOURNEYS  # noqa: E402
from person_meets import PERSON_JOURNEYS  # noqa: E402
from scratch import scratch_folder, scratch_tree, remove_scratch  # noqa: E402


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
        # Shown 1:1 on software GL, the changes go from the head's memory
        # straight into the window (the pattern above is what they made).
        if not ALL_ON_GL and "GSK_RENDERER" not in os.environ:
            j.wait_log("puts its head's changes straight into its window")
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
    crash the viewer). The keys are typed as soon as the screen is up, and
    every second time while the viewer is busy (stopped from the moment the
    screen is up until the keys are in): the screen takes keys from the
    moment it is shown, so none may be lost or go to another field."""
    # At the stream's full pace: the frames that queue while the viewer is
    # stopped come in with the keys.
    # Only the last viewer's pixels are judged: the others draw for a
    # journey that looks at none.
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True, frame_interval=STREAM_PACE, pixels=False) as j:
        signed_in = 0
        for attempt in range(1, times + 1):
            busy = attempt % 2 == 0
            if attempt == times:
                j.looks_at_pixels()
            j.open_viewer(j.connection_file())
            # The screen is up and takes keys: it is shown, its field
            # focused, in the turn of the main loop that logs the state.
            j.wait_log("Flow state: authenticationPrompt")
            if busy:
                j.proc.send_signal(signal.SIGSTOP)
            window = j.window()
            j.activate(window)  # the window manager gives it the keyboard
            j.type(j.credentials["user"])
            j.key("Tab")
            j.type(j.credentials["password"])
            j.key("Return")
            if busy:
                j.proc.send_signal(signal.SIGCONT)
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


# German (de) keycodes: AltGr is the right Alt key (108); the dead keys are
# the circumflex left of 1 (49) and the acute right of the sharp s (21).
KC_DE = {"AltGr": 108, "q": 24, "e": 26, "7": 16, "a": 38, "ShiftLeft": 50, "dead_circumflex": 49,
         "dead_acute": 21, "Space": 65, "z": 29, "y": 52}
# US international: the dead acute on the apostrophe key (48), the dead
# grave on the backquote key (49).
KC_INTL = {"dead_acute": 48, "dead_grave": 49, "e": 26, "a": 38, "c": 54, "Space": 65, "AltGr": 108, "5": 14}
# French (fr, AZERTY): the dead circumflex right of P (34), the digits on
# Shift (10 types "&"), "@" on AltGr with the "à" key (19), a on the US q
# (24).
KC_FR = {"dead_circumflex": 34, "1": 10, "a": 24, "q": 38, "e": 26, "agrave": 19, "ShiftLeft": 50,
         "AltGr": 108}

AltGr = [("down", "Alt", "right")]
AltGr_up = [("up", "Alt", "right")]
# Layout, label, keys (a chord: keys held in order and released in reverse;
# several chords one after another), what the server must record.
LAYOUT_KEY_TABLE = [
    ("de", "AltGr+q", [["AltGr", "q"]], AltGr + character("@") + AltGr_up),
    ("de", "AltGr+e", [["AltGr", "e"]], AltGr + character("€") + AltGr_up),
    ("de", "AltGr+7", [["AltGr", "7"]], AltGr + character("{") + AltGr_up),
    ("de", "z and y swapped", [["z"], ["y"]], character("z") + character("y")),
    ("de", "dead ^ then e", [["dead_circumflex"], ["e"]], character("ê")),
    ("de", "dead ´ then e", [["dead_acute"], ["e"]], character("é")),
    ("de", "Shift+dead ´ (`) then a", [["ShiftLeft", "dead_acute"], ["a"]],
     special("Shift", "left") + character("à")),
    ("de", "dead ^ then Space", [["dead_circumflex"], ["Space"]], character("^")),
    ("de", "dead ^ then q", [["dead_circumflex"], ["q"]], character("^") + character("q")),
    ("us intl", "dead ' then e", [["dead_acute"], ["e"]], character("é")),
    ("us intl", "dead ` then a", [["dead_grave"], ["a"]], character("à")),
    ("us intl", "dead ' then c", [["dead_acute"], ["c"]], character("ć")),
    ("us intl", "AltGr+5", [["AltGr", "5"]], AltGr + character("€") + AltGr_up),
    ("fr", "a and q swapped", [["a"], ["q"]], character("a") + character("q")),
    ("fr", "& unshifted", [["1"]], character("&")),
    ("fr", "Shift+& (1)", [["ShiftLeft", "1"]],
     [("down", "Shift", "left"), ("down", "1", "standard"), ("up", "1", "standard"), ("up", "Shift", "left")]),
    ("fr", "AltGr+à (@)", [["AltGr", "agrave"]], AltGr + character("@") + AltGr_up),
    ("fr", "dead ^ then e", [["dead_circumflex"], ["e"]], character("ê")),
    ("fr", "Shift+dead ^ (¨) then e", [["ShiftLeft", "dead_circumflex"], ["e"]],
     special("Shift", "left") + character("ë")),
]


def key_events(events):
    return [(e["action"], e.get("name", e.get("text")), e["location"]) for e in events if e["event"] == "key"]


def keys_released(events):
    """Keys reached the server, each press with its release."""
    actions = [a for a, _, _ in key_events(events)]
    return bool(actions) and actions.count("down") == actions.count("up")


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


def layout_keys_reach_the_remote(viewer, server):
    """With a layout that has them (German, US international, French, set
    with setxkbmap on the viewer's display), AltGr and dead keys reach the
    server as the characters they type: AltGr as the right Alt held around
    the character, a dead key and the next key as the one composed
    character (or both characters when they do not compose), each down and
    up once; the layout the server is told is the one set."""
    need_tools(("setxkbmap", "x11-xkb-utils"))
    rows = []
    for layout in ("de", "us intl", "fr"):
        with Journey(viewer, server) as j:
            args = layout.split()
            subprocess.run(["setxkbmap", args[0], *(["-variant", args[1]] if len(args) > 1 else [])],
                           env=j.home.env, check=True, timeout=10)
            window = connect_and_focus(j)
            j.click_view(window)
            j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
            told = j.wait_record(lambda e: e["event"] == "keyboard_layout", "told the server the layout")[-1]
            want = {"de": "de", "us intl": "us(intl)", "fr": "fr"}[layout]
            if told.get("linux") != want:
                raise Failed(f"the server was told the layout {told}, not {want!r}")
            codes = {"de": KC_DE, "us intl": KC_INTL, "fr": KC_FR}[layout]
            for row_layout, label, chords, expected in LAYOUT_KEY_TABLE:
                if row_layout != layout:
                    continue
                mark = j.mark()
                type_chords(j, codes, chords)
                got = keys_since(j, mark, len(expected))
                rows.append((f"{layout}: {label}", got, expected, got == expected))
    print_key_rows(rows)
    wrong = [label for label, _, _, ok in rows if not ok]
    if wrong:
        raise Failed(f"{len(wrong)} of {len(rows)} layout keys did not reach the server as typed: {wrong}")


def lock_keyboard_group(j, group):
    """Selects the keyboard group (the layout of a multi-layout keymap) at
    the X server, as a desktop's layout switcher does: the focus stays where
    it is."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XkbLockGroup.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(j.home.env["DISPLAY"].encode())
    if not dpy:
        raise Failed("cannot open the display to switch the keyboard group")
    try:
        if not x11.XkbLockGroup(dpy, 0x100, group):  # XkbUseCoreKbd
            raise Failed(f"the X server did not take keyboard group {group}")
        x11.XSync(dpy, 0)
    finally:
        x11.XCloseDisplay(dpy)


# Keycodes of the French (fr) layout: the dead circumflex right of p (34),
# which is "[" on the US layout; "a" where the US layout has "q" (24); "@"
# with AltGr on the a-grave key, the US 0 (19). German: the dead circumflex
# left of 1 (49).
KC_SWITCH = {"dead_circumflex": 34, "q": 24, "e": 26, "0": 19, "AltGr": 108, "de_dead_circumflex": 49}
# Each step: how the layout is changed while the session window keeps the
# focus ("group N" of the keymap "us,fr", or a setxkbmap keymap put in place
# of the one there), the layout the server must then be told (None: no new
# one), the keys (one chord after another) and what the server must record.
LAYOUT_SWITCH_STEPS = [
    (None, None, [["q"], ["dead_circumflex"]], character("q") + character("[")),
    ("group 1", "fr", [["q"], ["dead_circumflex"], ["e"]], character("a") + character("ê")),
    ("group 1", None, [["AltGr", "0"]], AltGr + character("@") + AltGr_up),
    ("group 0", "us", [["dead_circumflex"], ["q"]], character("[") + character("q")),
    ("setxkbmap de", "de", [["de_dead_circumflex"], ["e"]], character("ê")),
]


def layout_switched_in_the_session(viewer, server):
    """The user switches layouts while typing in the session window (the
    desktop's layout switcher selects another group of the keymap "us,fr";
    a keymap replaced with setxkbmap): from the next key on the server is
    told the new layout and the keys, dead keys too, type what that layout
    types; no focus change is needed (the viewer read the layout only when
    its window took the focus: the French dead circumflex and e reached the
    server as "[" and "e", the server kept hearing "us")."""
    need_tools(("setxkbmap", "x11-xkb-utils"))
    with Journey(viewer, server) as j:
        subprocess.run(["setxkbmap", "-layout", "us,fr"], env=j.home.env, check=True, timeout=10)
        window = connect_and_focus(j)
        j.click_view(window)
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
        rows = switch_layouts_while_typing(j)
        if subprocess.run(["xdotool", "getactivewindow"], env=j.home.env, capture_output=True, text=True,
                          timeout=TIMEOUT).stdout.strip() != window:
            raise Failed("the session window lost the focus during the journey: it must keep it throughout")
    print_key_rows(rows)
    wrong = [label for label, _, _, ok in rows if not ok]
    if wrong:
        raise Failed(f"{len(wrong)} of {len(rows)} steps after a layout switch went wrong: {wrong}")


def switch_layouts_while_typing(j):
    """The steps of LAYOUT_SWITCH_STEPS typed into whatever has the focus
    (the keymap "us,fr" set before the viewer started); (label, recorded,
    expected, ok) rows."""
    rows = []
    told = j.wait_record(lambda e: e["event"] == "keyboard_layout", "told the server the layout")[-1]
    if told.get("linux") != "us":
        raise Failed(f"the server was first told the layout {told}, not 'us'")
    for change, layout, chords, expected in LAYOUT_SWITCH_STEPS:
        mark = j.mark()
        if change and change.startswith("group "):
            lock_keyboard_group(j, int(change.split()[1]))
        elif change:
            subprocess.run(change.split(), env=j.home.env, check=True, timeout=10)
        time.sleep(0.3)
        type_chords(j, KC_SWITCH, chords)
        got = keys_since(j, mark, len(expected))
        told = [e.get("linux") for e in j.since(mark) if e["event"] == "keyboard_layout"]
        label = f"{change or 'as started'}, {' '.join('+'.join(c) for c in chords)}, told {told}"
        rows.append((label, got, expected, got == expected and told == ([layout] if layout else [])))
    return rows


KC_COMPOSE = {"Compose": 108, "apostrophe": 48, "e": 26, "a": 38, "q": 24, "Escape": 9, "ShiftLeft": 50}
# Typed with the Compose key on Right Alt (label, chords, what the server
# must record): a sequence reaches the server as its one character, never as
# the Compose key (a Right Alt tap opens a Windows server's menu bar) nor
# the sequence's keys; one that composes nothing sends nothing; keys after
# it are ordinary keys again.
COMPOSE_STEPS = [
    ("Compose ' e", [["Compose"], ["apostrophe"], ["e"]], character("é")),
    ("Compose ' Shift+e", [["Compose"], ["apostrophe"], ["ShiftLeft", "e"]],
     [("down", "Shift", "left"), *character("É"), ("up", "Shift", "left")]),
    ("Compose Escape, a", [["Compose"], ["Escape"], ["a"]], character("a")),
    ("Compose q (no such sequence), a", [["Compose"], ["q"], ["a"]], character("a")),
    ("' e", [["apostrophe"], ["e"]], character("'") + character("e")),
]


def compose_key_types_its_character(viewer, server):
    """With a Compose key set on the viewer's display (setxkbmap -option
    compose:ralt), a Compose sequence typed into the session window reaches
    the server as the character it composes, as any local program shows it:
    Compose, ' and e give one "é" (the viewer sent a Right Alt tap, then '
    and e). A cancelled sequence (Escape, a key no sequence continues with)
    sends nothing; other keys are untouched. A table of the steps is
    printed."""
    need_tools(("setxkbmap", "x11-xkb-utils"))
    rows = []
    with Journey(viewer, server) as j:
        subprocess.run(["setxkbmap", "-layout", "us", "-option", "compose:ralt"], env=j.home.env, check=True,
                       timeout=10)
        window = connect_and_focus(j)
        j.click_view(window)
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
        j.wait_record(lambda e: e["event"] == "keyboard_layout", "told the server the layout")
        for label, chords, expected in COMPOSE_STEPS:
            mark = j.mark()
            type_chords(j, KC_COMPOSE, chords)
            got = keys_since(j, mark, len(expected), settle=0.3)
            rows.append((label, got, expected, got == expected))
        # The key that completes a sequence held: it repeats the composed
        # character and lets that go (a plain "e" repeated would leave "é"
        # down on the server).
        mark = j.mark()
        for name in ("Compose", "apostrophe"):
            j.keycode(KC_COMPOSE[name], True)
            time.sleep(0.03)
            j.keycode(KC_COMPOSE[name], False)
            time.sleep(0.05)
        j.keycode(KC_COMPOSE["e"], True)
        time.sleep(1.2)
        j.keycode(KC_COMPOSE["e"], False)
        j.wait_record(lambda e: e["event"] == "key" and e["action"] == "up", "recorded the held key's release", mark)
        time.sleep(0.3)
        got = key_events(j.since(mark))
        held_ok = (len(got) >= 4 and got[-1] == ("up", "é", "standard")
                   and all(g == ("down", "é", "standard") for g in got[:-1]))
        rows.append(("Compose ' e, e held", got, None, held_ok))
    print_key_rows(rows)
    wrong = [label for label, _, _, ok in rows if not ok]
    if wrong:
        raise Failed(f"{len(wrong)} of {len(rows)} Compose steps went wrong: {wrong}")


# X keycodes (evdev + 8) of the keys typed in other languages, by their
# place on the keyboard: the letter rows (q is 24, a 38, z 52), the digit
# row (2 is 11), AltGr (the right Alt, 108).
KC_POS = {"ShiftLeft": 50, "AltLeft": 64, "AltGr": 108, "CapsLock": 66, "Space": 65, "Compose": 108, "LSGT": 94,
          **{f"AE{n:02}": 9 + n for n in range(1, 13)}, **{f"AD{n:02}": 23 + n for n in range(1, 13)},
          **{f"AC{n:02}": 37 + n for n in range(1, 12)}, **{f"AB{n:02}": 51 + n for n in range(1, 11)}}
CapsLock = special("CapsLock")
Shift, Shift_up = [("down", "Shift", "left")], [("up", "Shift", "left")]
# What people of each language type (the keymap set with setxkbmap before
# the viewer starts, the locale the viewer runs in; "group N" selects a
# group of a keymap with several layouts, as a layout switcher does): each
# row's keys (chords one after another, by place), what the server must
# record and the layout it must have been told by then.
LANGUAGE_SETUPS = [
    ("German", ["-layout", "de"], {}, [
        ("ß", [["AE11"]], character("ß"), "de"),
        ("ä ö ü", [["AC11"], ["AC10"], ["AD11"]], character("ä") + character("ö") + character("ü"), "de"),
        ("Caps Lock, ä, Caps Lock", [["CapsLock"], ["AC11"], ["CapsLock"]], CapsLock + character("Ä") + CapsLock,
         "de"),
        ("Caps Lock, dead ´ e, Caps Lock", [["CapsLock"], ["AE12"], ["AD03"], ["CapsLock"]],
         CapsLock + character("É") + CapsLock, "de"),
        ("AltGr+m (µ)", [["AltGr", "AB07"]], AltGr + character("µ") + AltGr_up, "de"),
        ("< and AltGr+< (|) on the ISO key", [["LSGT"], ["AltGr", "LSGT"]],
         character("<") + AltGr + character("|") + AltGr_up, "de"),
    ]),
    # A Brazilian on a US keyboard: the international layout, whose dead
    # acute and c type "ç" in Brazilian Portuguese (the locale's compose
    # table); the common table's "ć" is what others get.
    ("Brazilian on US international", ["-layout", "us", "-variant", "intl"], {"LANG": "pt_BR.UTF-8"}, [
        ("dead ' c", [["AC11"], ["AB03"]], character("ç"), "us(intl)"),
        ("dead ' Shift+c", [["AC11"], ["ShiftLeft", "AB03"]], Shift + character("Ç") + Shift_up, "us(intl)"),
        ("dead ' e", [["AC11"], ["AD03"]], character("é"), "us(intl)"),
    ]),
    ("Brazilian ABNT2", ["-model", "abnt2", "-layout", "br"], {"LANG": "pt_BR.UTF-8"}, [
        ("ç", [["AC10"]], character("ç"), "br"),
        ("dead ´ a", [["AD11"], ["AC01"]], character("á"), "br"),
        ("dead ~ a", [["AC11"], ["AC01"]], character("ã"), "br"),
        ("dead ´ c", [["AD11"], ["AB03"]], character("ç"), "br"),
    ]),
    ("Spanish, Polish, Czech, Russian", ["-layout", "es,pl,cz,ru"], {}, [
        ("es ñ", [["AC10"]], character("ñ"), "es"),
        ("es Caps Lock, ñ, Caps Lock", [["CapsLock"], ["AC10"], ["CapsLock"]], CapsLock + character("Ñ") + CapsLock,
         "es"),
        ("es dead ´ a", [["AC11"], ["AC01"]], character("á"), "es"),
        ("group 1: pl AltGr+l, AltGr+a, AltGr+z", [["AltGr", "AC09"], ["AltGr", "AC01"], ["AltGr", "AB01"]],
         AltGr + character("ł") + AltGr_up + AltGr + character("ą") + AltGr_up + AltGr + character("ż") + AltGr_up,
         "pl"),
        ("group 1: pl AltGr+Shift+l", [["AltGr", "ShiftLeft", "AC09"]],
         AltGr + Shift + character("Ł") + Shift_up + AltGr_up, "pl"),
        ("group 2: cz 2 3 4", [["AE02"], ["AE03"], ["AE04"]], character("ě") + character("š") + character("č"), "cz"),
        ("group 3: ru q w, Shift+q", [["AD01"], ["AD02"], ["ShiftLeft", "AD01"]],
         character("й") + character("ц") + Shift + character("Й") + Shift_up, "ru"),
    ]),
    ("Japanese kana", ["-model", "jp106", "-layout", "jp", "-variant", "kana"], {}, [
        ("q w a", [["AD01"], ["AD02"], ["AC01"]], character("タ") + character("テ") + character("チ"), "jp(kana)"),
    ]),
]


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


def hold_after(j, codes, before, held, seconds=1.2):
    """Taps the keys of `before`, holds `held` for `seconds` (the X server
    repeats it) and lets it go; the key events the server recorded."""
    mark = j.mark()
    for name in before:
        j.keycode(codes[name], True)
        time.sleep(0.03)
        j.keycode(codes[name], False)
        time.sleep(0.05)
    j.keycode(codes[held], True)
    time.sleep(seconds)
    j.keycode(codes[held], False)
    j.wait_record(lambda e: e["event"] == "key" and e["action"] == "up", "recorded the held key's release", mark)
    time.sleep(0.3)
    return key_events(j.since(mark))


def repeats_of(got, text):
    """Whether `got` is `text` pressed (and repeated) and released once."""
    return len(got) >= 3 and got[-1] == ("up", text, "standard") and all(g == ("down", text, "standard")
                                                                         for g in got[:-1])


def typing_in_other_languages(viewer, server):
    """People who type in other languages, each on their own layout (and
    locale) set before the viewer starts: German ß, umlauts, Caps Lock with
    them and with a dead key, AltGr; a Brazilian's dead acute and c as "ç"
    (on US international in the pt_BR locale, and on ABNT2); Spanish ñ,
    Polish AltGr letters, Czech digits-row letters and Cyrillic, as groups
    of one keymap; Japanese kana. Each reaches the server as the character
    typed, down and up once, with the layout the server was told. The key
    that completes a dead key, held, repeats the composed character and
    lets it go (it repeated the plain letter, leaving "é" down on the
    server). A table of what was recorded is printed."""
    need_tools(("setxkbmap", "x11-xkb-utils"))
    rows = []
    for setup, setxkbmap, env, table in LANGUAGE_SETUPS:
        with Journey(viewer, server) as j:
            start_typing_setup(j, setxkbmap, env)
            for label, chords, expected, layout in table:
                mark = j.mark()
                if label.startswith("group "):
                    lock_keyboard_group(j, int(label.split()[1].rstrip(":")))
                    time.sleep(0.3)
                type_chords(j, KC_POS, chords)
                got = keys_since(j, mark, len(expected))
                told = [e.get("linux") for e in j.record() if e["event"] == "keyboard_layout"]
                ok = got == expected and told[-1:] == [layout]
                rows.append((f"{setup}: {label}" + ("" if told[-1:] == [layout] else f" (told {told})"), got,
                             expected, ok))
            if setup == "German":
                got = hold_after(j, KC_POS, ["AE12"], "AD03")
                rows.append((f"{setup}: dead ´, e held", got, None, repeats_of(got, "é")))
    print_key_rows(rows)
    wrong = [label for label, _, _, ok in rows if not ok]
    if wrong:
        raise Failed(f"{len(wrong)} of {len(rows)} keys typed in other languages went wrong: {wrong}")


def layouts_toggled_with_alt_shift(viewer, server):
    """Two layouts, US and Russian, toggled with Alt+Shift (the keymap's
    option grp:alt_shift_toggle, as desktops set it): after the toggle the
    server is told "ru" and q types "й"; toggled back, "us" and "q". The
    toggle's Alt and Shift reach the server as they are pressed, each down
    and up once. A table of the steps is printed."""
    need_tools(("setxkbmap", "x11-xkb-utils"))
    rows = []
    with Journey(viewer, server) as j:
        start_typing_setup(j, ["-layout", "us,ru", "-option", "grp:alt_shift_toggle"], {})
        for layout, letter in (("ru", "й"), ("us", "q"), ("ru", "й")):
            mark = j.mark()
            type_chords(j, KC_POS, [["AltLeft", "ShiftLeft"]])
            time.sleep(0.3)
            toggled = key_events(j.since(mark))
            type_chords(j, KC_POS, [["AD01"]])
            got = keys_since(j, mark, len(toggled) + 2)[len(toggled):]
            told = [e.get("linux") for e in j.since(mark) if e["event"] == "keyboard_layout"]
            downs = sorted(n for a, n, _ in toggled if a == "down")
            ups = sorted(n for a, n, _ in toggled if a == "up")
            ok = got == character(letter) and told == [layout] and downs == ups and len(downs) == len(set(downs))
            rows.append((f"Alt+Shift, q (told {told}; toggle {toggled})", got, character(letter), ok))
    print_key_rows(rows)
    wrong = [label for label, _, _, ok in rows if not ok]
    if wrong:
        raise Failed(f"{len(wrong)} of {len(rows)} layout toggles went wrong: {wrong}")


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


def layout_switched_in_a_seamless_window(viewer, server):
    """The same layout switches while a seamless window of the session (Native
    Application Mode, `zul-demo-server --seamless`) has the focus: the keys
    typed there go through the same translator and must follow the layout
    as the session window's do."""
    need_tools(("setxkbmap", "x11-xkb-utils"))
    with Journey(viewer, server, ["--seamless"]) as j:
        subprocess.run(["setxkbmap", "-layout", "us,fr"], env=j.home.env, check=True, timeout=10)
        window = connect_and_focus(j, args=["--enable-seamless-windows-ui"])
        # The speakers' banner and the menu bar's update that come with it
        # must not land while the menus below are being walked.
        let_speakers_banner_go(j)
        shown = switch_to_native_mode(j, window)
        target = shown[1]
        j.activate(target)
        _, _, w, h = j.geometry(target)
        j.xdotool("mousemove", "--window", target, str(w // 2), str(h // 2), "click", "1")
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the seamless window")
        rows = switch_layouts_while_typing(j)
    print_key_rows(rows)
    wrong = [label for label, _, _, ok in rows if not ok]
    if wrong:
        raise Failed(f"{len(wrong)} of {len(rows)} steps after a layout switch went wrong: {wrong}")



def compose_key_in_a_seamless_window(viewer, server):
    """The Compose key's sequences typed into a seamless window of the
    session (Native Application Mode, `zul-demo-server --seamless`) reach
    the server as in the session window: the character they compose, never
    the Compose key (Right Alt) nor the sequence's keys."""
    need_tools(("setxkbmap", "x11-xkb-utils"))
    rows = []
    with Journey(viewer, server, ["--seamless"]) as j:
        subprocess.run(["setxkbmap", "-layout", "us", "-option", "compose:ralt"], env=j.home.env, check=True,
                       timeout=10)
        window = connect_and_focus(j, args=["--enable-seamless-windows-ui"])
        let_speakers_banner_go(j)
        shown = switch_to_native_mode(j, window)
        target = shown[1]
        j.activate(target)
        _, _, w, h = j.geometry(target)
        j.xdotool("mousemove", "--window", target, str(w // 2), str(h // 2), "click", "1")
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the seamless window")
        for label, chords, expected in COMPOSE_STEPS:
            mark = j.mark()
            type_chords(j, KC_COMPOSE, chords)
            got = keys_since(j, mark, len(expected), settle=0.3)
            rows.append((label, got, expected, got == expected))
    print_key_rows(rows)
    wrong = [label for label, _, _, ok in rows if not ok]
    if wrong:
        raise Failed(f"{len(wrong)} of {len(rows)} Compose steps in the seamless window went wrong: {wrong}")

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


# Where the hint shows on the 1280x1024 screen in full screen: under the
# floating toolbar, centred.
GRAB_HINT_BOX = (520, 76, 240, 26)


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


def full_screen_toolbar_follows_a_new_screen_size(viewer, server):
    """Full screen on a 1920x1080 screen, then the screen set to 1280x720
    (xrandr, as a person changing the display's resolution): the window
    follows, and the pointer on the top edge's middle reveals the
    full-screen toolbar there, at the new screen's top centre (its light
    capsule over the pattern's green and magenta bars left of the middle).
    The toolbar kept the centre of the 1920 wide screen: off centre, out of
    reach of the top edge's middle, which only showed a sliver of it at the
    right."""
    need_tools(("xrandr", "x11-xserver-utils"))
    with Journey(viewer, server, ["--pattern", "jpeg"], screen="1920x1080x24") as j:
        for args in (["--newmode", "1280x720", "0", "1280", "0", "0", "0", "720", "0", "0", "0"],
                     ["--addmode", "screen", "1280x720"]):
            subprocess.run(["xrandr", *args], env=j.home.env, check=True, capture_output=True, timeout=TIMEOUT)
        window = connect_and_focus(j)
        j.key("F11")
        j.wait_log("Full-screen toolbar shown")
        j.wait(lambda: j.geometry(window)[2:] == (1920, 1080), "filled the 1920x1080 screen")
        subprocess.run(["xrandr", "--output", "screen", "--mode", "1280x720"], env=j.home.env, check=True,
                       capture_output=True, timeout=TIMEOUT)
        j.wait(lambda: j.geometry(window)[2:] == (1280, 720), "followed the screen to 1280x720")
        j.wait_log("Remote desktop 1280x720 shown fitted in 1280x720")
        # Left of the middle, over the green and magenta bars.
        box = (470, 8, 160, 22)

        def revealed_at_the_middle():
            j.xdotool("mousemove", "640", "300")
            time.sleep(0.3)
            j.xdotool("mousemove", "640", "0")
            time.sleep(1)
            return light_share(j, box) > 0.5
        j.wait(revealed_at_the_middle, "revealed the full-screen toolbar at the top edge's middle of the new screen")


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


HINT_SHOWN = "Keyboard hint shown: Press Ctrl+Alt to release the keyboard"


def keyboard_grab_hint_once_per_full_screen(viewer, server):
    """The hint saying how to release the keyboard shows once as full
    screen takes the keyboard: the full-screen toolbar's Display popover
    opened and closed, twice (the grab let go for the popover and taken
    again), shows it no more (the log; the screen where it shows has no
    dark box after each close); full screen entered again after Ctrl+Alt
    gave the keyboard back shows it again."""
    with Journey(viewer, server) as j:
        window = connect_and_focus(j)
        j.click_view(window)
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
        j.key("F11")
        j.wait_log(HINT_SHOWN)
        found = j.wait(lambda: re.findall(r"display button at (\d+) (\d+)", j.log()),
                       "logged where the full-screen toolbar's Display button is")
        x, y = found[-1]
        j.wait(lambda: dark_share(j, GRAB_HINT_BOX) < 0.05, "took the hint away after a few seconds", timeout=10)
        for round in (1, 2):
            released = j.log().count("Keyboard grab: released")

            def opened():
                j.xdotool("mousemove", x, "0")  # the toolbar revealed
                time.sleep(0.6)
                j.xdotool("mousemove", x, y, "click", "1")
                return _soon(lambda: j.log().count("Keyboard grab: released") > released, 2)
            j.wait(opened, f"opened the Display popover ({round}), the grab let go for it")
            time.sleep(0.8)
            j.key("Escape")
            for wait in (0.5, 1.0):
                time.sleep(wait)
                share = dark_share(j, GRAB_HINT_BOX)
                if share > 0.05:
                    j.screenshot(name=f"hint-after-popover-{round}.png")
                    raise Failed(f"the hint showed again after the popover ({round}) closed: {share:.2f} of its box dark")
            shown = j.log().count(HINT_SHOWN)
            if shown != 1:
                raise Failed(f"the hint was shown {shown} times in one full screen, popover {round} closed")
        release_by_chord(j)
        j.wait_log("Keyboard released by Ctrl+Alt")
        j.wait_log("Full screen: off")
        j.activate(window)
        j.key("F11")
        j.wait_log("Full screen: on", count=2)
        j.wait_log(HINT_SHOWN, count=2)
        j.wait(lambda: dark_share(j, GRAB_HINT_BOX) > 0.5, "showed the hint's box again for the new full screen")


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


class OtherProgram:
    """Another program's window on the display (an xterm), which the user
    goes to and comes back from."""

    def __init__(self, j):
        self.j = j
        self.proc = subprocess.Popen(["xterm", "-title", "other-program", "-geometry", "40x6+0+0"], env=j.home.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = j.window("other-program")

    def activate(self):
        self.j.activate(self.window)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


# Copied on either side: beyond ASCII (Latin accents, the euro, CJK, an
# emoji outside the basic plane) and over two lines.
LOCAL_TEXT = "Grüße aus Köln: 5 € – naïve café\n東京 ✓ 🙂"
REMOTE_TEXT = "Ça va? Ελληνικά, Русский, 日本語 ½ ✂"
REMOTE_TEXT_2 = "Zweite Kopie: ÄÖÜ ß → done"
LOCAL_TEXT_2 = "Nochmals: øæå ŁŻ ğ"
# Copied by a program that offers the X target STRING alone: Latin-1.
LOCAL_LATIN1_TEXT = "Déjà vu: naïve façade, 5 £ ½"


def clipboard_both_ways(viewer, server):
    """Text copied locally (an X program owns the clipboard) reaches the
    server when the user goes to the viewer; text copied on the remote is
    in the local clipboard when the user goes to another program; both
    again after the first round, all beyond ASCII, byte for byte; a text a
    program offers as STRING alone (Latin-1) reaches the server as the same
    characters."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server) as j:
        remote_file = remote_clipboard_server(j, REMOTE_TEXT)
        other = OtherProgram(j)
        try:
            copy_locally(j, LOCAL_TEXT)
            window = connect_and_focus(j)
            sent = lambda text: lambda e: e["event"] == "clipboard_data" and e.get("text") == text  # noqa: E731
            got = j.wait_record(lambda e: e["event"] == "clipboard_data", "sent the local clipboard to the server")
            if not any(sent(LOCAL_TEXT)(e) for e in got):
                raise Failed(f"the server got {[e.get('text') for e in got]!r}, not {LOCAL_TEXT!r}")
            # In the other program: the remote text is the local clipboard's.
            other.activate()
            j.wait(lambda: local_clipboard(j) == REMOTE_TEXT,
                   f"put the remote text in the local clipboard (it holds {local_clipboard(j)!r})")
            # Copied on the remote while the user is back in the viewer,
            # then pasted in the other program.
            copied_on_the_remote(j, window, remote_file, REMOTE_TEXT_2, "the second text")
            other.activate()
            j.wait(lambda: local_clipboard(j) == REMOTE_TEXT_2,
                   f"put the second remote text in the local clipboard (it holds {local_clipboard(j)!r})")
            # Copied in the other program again, then back to the viewer.
            mark = j.mark()
            copy_locally(j, LOCAL_TEXT_2)
            j.activate(window)
            j.wait_record(sent(LOCAL_TEXT_2), f"sent the second local text {LOCAL_TEXT_2!r}", mark)
            # Copied in a program that offers STRING only (Latin-1): the
            # server gets the same characters (they once arrived as U+FFFD).
            other.activate()
            mark = j.mark()
            copy_locally(j, LOCAL_LATIN1_TEXT, "STRING")
            j.activate(window)
            got = j.wait_record(lambda e: e["event"] == "clipboard_data", "sent the Latin-1 text", mark)
            if not any(sent(LOCAL_LATIN1_TEXT)(e) for e in got):
                raise Failed(f"the text copied as STRING reached the server as {[e.get('text') for e in got]!r}, "
                             f"not {LOCAL_LATIN1_TEXT!r}")
        finally:
            other.close()
        print(f"local {LOCAL_TEXT!r}, {LOCAL_TEXT_2!r} and {LOCAL_LATIN1_TEXT!r} (as STRING) reached the server; "
              f"remote {REMOTE_TEXT!r} and {REMOTE_TEXT_2!r} reached the local clipboard")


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


def active_window(j):
    return subprocess.run(["xdotool", "getactivewindow"], env=j.home.env, capture_output=True, text=True,
                          timeout=TIMEOUT).stdout.strip()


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


# About 1 MiB of text beyond ASCII, over many lines.
LARGE_REMOTE_TEXT = "".join(f"{i:06d} Ça va? Ελληνικά, Русский ½\n" for i in range(26000))


def clipboard_large_text_and_the_file_storage_window(viewer, server):
    """The clipboard with large text and with the File Storage window in
    front: a remote text of about 1 MiB beyond ASCII is the local
    clipboard's whole once the user goes to another program; a text copied
    on the remote is pasted into the File Storage window's search field (a
    window of the session, but not the desktop); a text copied there
    (Control+A, Control+C) reaches the server when the user goes back to
    the desktop."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    from file_storage import SEARCH_AT, open_file_storage
    with Journey(viewer, server) as j:
        share = os.path.join(j.home.root, "share")
        os.makedirs(share)
        remote_file = remote_clipboard_server(j, REMOTE_TEXT, ("--files", share))
        other = OtherProgram(j)
        rows = []
        sent = lambda text: lambda e: e["event"] == "clipboard_data" and e.get("text") == text  # noqa: E731
        try:
            window = connect_and_focus(j)
            type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed into the activated window")
            # 1 MiB from the remote.
            other.activate()
            j.wait(lambda: local_clipboard(j) == REMOTE_TEXT, "put the remote text in the local clipboard")
            copied_on_the_remote(j, window, remote_file, LARGE_REMOTE_TEXT, "the large text")
            other.activate()
            ok = _soon(lambda: local_clipboard(j) == LARGE_REMOTE_TEXT, timeout=15)
            held = local_clipboard(j)
            rows.append((f"remote {len(LARGE_REMOTE_TEXT.encode())} bytes to the local clipboard",
                         len(held) if held is not None else None, ok))
            # The File Storage window: paste the remote text, copy from it.
            copied_on_the_remote(j, window, remote_file, REMOTE_TEXT_2, "the second text")
            fs = open_file_storage(j, window)
            j.activate(fs)
            j.xdotool("mousemove", "--window", fs, str(SEARCH_AT[0]), str(SEARCH_AT[1]), "click", "1")
            time.sleep(0.5)
            j.key("ctrl+v")
            # The search runs once the typing pauses.
            searched = lambda: re.findall(r"File Storage search '([^']*)'", j.log())  # noqa: E731
            ok = _soon(lambda: REMOTE_TEXT_2 in searched(), timeout=10)
            rows.append(("remote text pasted into File Storage's search", searched()[-1:] or None, ok))
            mark = j.mark()
            j.key("ctrl+a")
            j.type("fromstorage", delay=30)
            time.sleep(0.3)
            j.key("ctrl+a", "ctrl+c")
            time.sleep(0.5)
            j.activate(window)
            ok = _soon(lambda: [e for e in j.since(mark) if sent("fromstorage")(e)], timeout=8)
            rows.append(("text copied in File Storage to the server",
                         [e.get("text") for e in j.since(mark) if e["event"] == "clipboard_data"], ok))
        finally:
            other.close()
        for label, got, ok in rows:
            print(f"{'ok  ' if ok else 'FAIL'} {label:50} {str(got)[:200]}")
        bad = [label for label, _, ok in rows if not ok]
        if bad:
            raise Failed(f"the clipboard went wrong: {bad}")


# A copied text of about a megabyte beyond ASCII: CJK, an emoji outside the
# basic plane, accents, over many lines.
LARGE_LOCAL_LINE = "東京 ✓ 🙂 Grüße, naïve café – 日本語の行\n"


def large_local_text(n, size):
    """Copy `n`'s text of `size` bytes in UTF-8 (cut at a character)."""
    head = f"copy {n}: "
    body = (head + LARGE_LOCAL_LINE * (size // len(LARGE_LOCAL_LINE.encode()) + 1)).encode()[:size]
    text = body.decode("utf-8", "ignore")
    return text + "." * (size - len(text.encode()))


class GtkCopy:
    """A GTK program in which the person copied: it owns the clipboard with
    the text (or, with `text=None`, hangs: it offers a text and never
    answers a paste) until another program takes it. A `slow` one is busy
    for 3 s after the copy: what it holds (its TARGETS) is known only then."""

    def __init__(self, j, text, slow=False):
        program = os.environ.get("ZUL_COPY_TEXT")
        if not program:
            raise Failed("no copying program (ZUL_COPY_TEXT)")
        args = ["--never-answer"]
        if text is not None:
            path = os.path.join(j.home.root, "gtk-copy.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            args = ["--slow-targets", path] if slow else [path]
        self.proc = subprocess.Popen([program] + args, env=j.home.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "copied":
            raise Failed("the GTK program did not take the clipboard")

    def close(self):
        end_process(self.proc)


def clipboard_large_local_copies_reach_the_server(viewer, server):
    """Large texts copied one after another on this computer (a table of
    cases), by xclip, which sends a text over its largest single X request
    (1 MiB) in parts, and by a GTK program, each reach the server whole
    when the user goes back to the viewer: sizes just under, at and over
    the size sent in parts, and about 1.08 MB again and again. GTK's own
    X11 read lost the end of about every second text sent in parts: the
    viewer logged "Retrieving zul/text" and nothing came, and the paste on
    the remote gave the text copied before. Then a program that hangs
    after the copy (it never answers the paste): within seconds the
    session's notices say the copy did not reach the remote session
    (nothing was said before), the server gets an error and no text, and
    a typed key still reaches the server."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server, pixels=False) as j:
        other = OtherProgram(j)
        rows, owners = [], []
        try:
            window = connect_and_focus(j)
            type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed into the activated window")
            cases = [("xclip", 1_080_000), ("gtk", 200_000), ("xclip", 1_048_575), ("xclip", 1_048_576),
                     ("xclip", 1_080_000), ("xclip", 2_200_000), ("gtk", 250_000), ("xclip", 1_080_000),
                     ("xclip", 1_080_000), ("xclip", 1_080_000)]
            for n, (owner, size) in enumerate(cases):
                text = large_local_text(n, size)
                other.activate()
                j.wait(lambda: active_window(j) == other.window, "activated the other program")
                mark = j.mark()
                if owner == "xclip":
                    copy_locally(j, text)
                else:
                    owners.append(GtkCopy(j, text))
                j.activate(window)
                sent = lambda: [e for e in j.since(mark) if e["event"] == "clipboard_data"]  # noqa: E731
                ok = _soon(lambda: any(e.get("text") == text for e in sent()), timeout=10)
                got = [len(e["text"].encode()) if e.get("text") is not None else e.get("error") for e in sent()]
                rows.append((f"{owner} {len(text.encode())} bytes", got, ok))
            # A program that hangs after the copy.
            other.activate()
            j.wait(lambda: active_window(j) == other.window, "activated the other program")
            mark = j.mark()
            notices = j.log().count("Notice: Copy Not Sent to the Remote Session")
            owners.append(GtkCopy(j, None))
            j.activate(window)
            told = _soon(lambda: j.log().count("Notice: Copy Not Sent to the Remote Session") > notices, timeout=20)
            got = [(e.get("text"), e.get("error")) for e in j.since(mark) if e["event"] == "clipboard_data"]
            rows.append(("a program that never answers: the person is told", got,
                         told and bool(got) and all(text is None and error for text, error in got)))
            j.typed_key_reaches_the_server(window, "the copy that was never answered")
        finally:
            for o in owners:
                o.close()
            other.close()
        for label, got, ok in rows:
            print(f"{'ok  ' if ok else 'FAIL'} {label:50} {str(got)[:200]}")
        bad = [label for label, _, ok in rows if not ok]
        if bad:
            raise Failed(f"local copies did not reach the server: {bad}")



def clipboard_slow_owner_copied_as_the_viewer_is_activated(viewer, server):
    """A text copied in a busy program (it answers what it holds, its
    TARGETS, 3 s late) just as the person goes to the viewer reaches the
    server, and the remote clipboard is never emptied on the way: the
    viewer took the new owner's formats, not yet known, for an empty
    clipboard, sent that to the server, and dropped the real formats that
    came after its first second in the window, so the copied text was lost
    on the remote. Rounds with a new text each: copied just before the
    window is activated, and just after (the viewer sees the new owner
    after the activation)."""
    need_tools(("xterm", "xterm"))
    with Journey(viewer, server, pixels=False) as j:
        other = OtherProgram(j)
        owners, rows = [], []
        try:
            window = connect_and_focus(j)
            rounds = [("copied, then the viewer activated", False), ("the viewer activated, then copied", True),
                      ("copied, then the viewer activated", False), ("the viewer activated, then copied", True)]
            for n, (label, copy_after) in enumerate(rounds):
                text = f"Slow copy {n + 1}: Grüße, 東京 ✓"
                other.activate()
                j.wait(lambda: active_window(j) == other.window, "activated the other program")
                mark = j.mark()
                if copy_after:
                    j.activate(window)
                owners.append(GtkCopy(j, text, slow=True))
                if not copy_after:
                    j.activate(window)
                ok = _soon(lambda: any(e["event"] == "clipboard_data" and e.get("text") == text
                                       for e in j.since(mark)), timeout=12)
                offers = [e["targets"] for e in j.since(mark) if e["event"] == "clipboard_offer"]
                sent = [e.get("text") for e in j.since(mark) if e["event"] == "clipboard_data"]
                rows.append((f"{n + 1}: {label}", offers, sent, ok and offers and all(offers)))
        finally:
            for o in owners:
                o.close()
            other.close()
        for label, offers, sent, ok in rows:
            print(f"{'ok  ' if ok else 'FAIL'} {label:40} offered {offers}, sent {sent}")
        bad = [label for label, _, _, ok in rows if not ok]
        if bad:
            raise Failed(f"the remote clipboard was emptied or the copy was lost: {bad}")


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



class StalledPaste:
    """A local program that asks for the clipboard's text, takes its first
    part when it comes in parts and then stops reading (it deletes no
    further part), over an X connection of its own kept open until
    `close`. `in_parts` tells whether the text came in parts."""

    SELECTION_NOTIFY, PROPERTY_NOTIFY, PROPERTY_CHANGE_MASK = 31, 28, 1 << 22

    class SelectionEvent(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                    ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]

    class PropertyEvent(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("atom", ctypes.c_ulong),
                    ("time", ctypes.c_ulong), ("state", ctypes.c_int)]

    def __init__(self, j, timeout=30):
        x = self.x11 = xlib()
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XConvertSelection.argtypes = [ctypes.c_void_p] + [ctypes.c_ulong] * 5
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XDeleteProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(j.home.env["DISPLAY"].encode())
        if not self.dpy:
            raise Failed("the stalled paste could not open the display")
        atom = lambda name: x.XInternAtom(self.dpy, name.encode(), 0)  # noqa: E731
        self.window = x.XCreateSimpleWindow(self.dpy, x.XDefaultRootWindow(self.dpy), 0, 0, 1, 1, 0, 0, 0)
        x.XSelectInput(self.dpy, self.window, self.PROPERTY_CHANGE_MASK)
        prop, incr = atom("ZUL_STALLED_PASTE"), atom("INCR")
        x.XConvertSelection(self.dpy, atom("CLIPBOARD"), atom("UTF8_STRING"), prop, self.window, 0)
        x.XFlush(self.dpy)
        self.in_parts = False
        answer = self.wait_event(self.SELECTION_NOTIFY, self.SelectionEvent, timeout)
        if answer is None or answer.property == 0:
            raise Failed("the viewer did not answer the stalled paste")
        if self.property_type(prop) == incr:
            # Deleting the INCR marker asks for the first part; none after it.
            x.XDeleteProperty(self.dpy, self.window, prop)
            x.XFlush(self.dpy)
            while True:
                e = self.wait_event(self.PROPERTY_NOTIFY, self.PropertyEvent, timeout)
                if e is None:
                    raise Failed("the first part of the stalled paste never came")
                if e.atom == prop and e.state == 0:
                    self.in_parts = True
                    break

    def wait_event(self, kind, layout, timeout):
        buf = ctypes.create_string_buffer(192)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            while self.x11.XPending(self.dpy):
                self.x11.XNextEvent(self.dpy, buf)
                e = layout.from_buffer_copy(buf.raw[:ctypes.sizeof(layout)])
                if e.type == kind:
                    return e
            time.sleep(0.02)
        return None

    def property_type(self, prop):
        kind, fmt, n, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        self.x11.XGetWindowProperty(self.dpy, self.window, prop, 0, 0, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                                    ctypes.byref(n), ctypes.byref(after), ctypes.byref(data))
        if data:
            self.x11.XFree(data)
        return kind.value

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None

def clipboard_large_remote_copies_pasted_locally(viewer, server):
    """Large texts beyond ASCII copied on the remote one after another (a
    table of cases: under and over the size a single X answer may carry,
    about 256 KiB, and over a megabyte), each pasted in local programs once
    the user goes to another window: by xclip and by a GTK program, each
    gets the whole text and ends; then a typed key still reaches the server.
    A program that stops reading the 3 MB text after its first part has its
    paste given up after the stall time, while it still holds its
    connection: GDK's transfer ends (the log) and the next paste works. GTK's own serving of a text sent
    in parts hung: xclip waited for ever and the GTK program got nothing;
    and GDK kept the stopped paste's whole text for as long as the viewer
    ran."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server, pixels=False) as j:
        remote_file = remote_clipboard_server(j, REMOTE_TEXT)
        other = OtherProgram(j)
        rows = []
        try:
            window = connect_and_focus(j)
            type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed into the activated window")
            for n, size in enumerate((200_000, 300_000, 1_100_000, 3_000_000, 300_000)):
                text = large_local_text(n, size)
                copied_on_the_remote(j, window, remote_file, text, f"a text of {size} bytes")
                other.activate()
                j.wait(lambda: active_window(j) == other.window, "activated the other program")
                # STRING holds Latin-1: a character it lacks is "?".
                latin1 = text.encode("latin-1", "replace").decode("latin-1")
                for how, want in (("xclip", text), ("gtk", text), ("xclip STRING", latin1), ("xclip", text)):
                    got = paste_locally(j, how)
                    rows.append((f"{size} bytes pasted by {how}",
                                 len(got.encode()) if got.startswith("copy ") else got, got == want))
                    if got.startswith("hung"):
                        break
                if got.startswith("hung"):
                    # The viewer serves nothing more: what follows would wait as long.
                    break
            if any(str(got).startswith("hung") for _, got, _ in rows):
                raise Failed(f"a local paste hung: {[(label, got) for label, got, ok in rows if not ok]}")
            # A program that stops reading after the first part of the 3 MB
            # text: the others still get it whole, during and after it.
            text = large_local_text(9, 3_000_000)
            copied_on_the_remote(j, window, remote_file, text, "the text read by a stopped program")
            other.activate()
            j.wait(lambda: active_window(j) == other.window, "activated the other program")
            stalled = StalledPaste(j)
            try:
                rows.append(("the stopped reader got the text in parts", stalled.in_parts, stalled.in_parts))
                for how in ("gtk", "xclip"):
                    got = paste_locally(j, how)
                    rows.append((f"pasted by {how} while another reader stopped",
                                 len(got.encode()) if got.startswith("copy ") else got, got == text))
                # The stopped reader still holds its connection: the viewer
                # gives its paste up after the stall time (8 s without a
                # part taken), GDK's transfer ends and lets the text go; the
                # next paste works.
                try:
                    j.wait_log("Local paste given up: its transfer ended", timeout=30)
                    gave_up = [line for line in j.log().splitlines() if "its transfer ended" in line][-1]
                    rows.append(("the stopped reader's paste given up", gave_up.split(" - ", 1)[-1], True))
                except Failed:
                    rows.append(("the stopped reader's paste given up", "its transfer still open 30 s later", False))
                got = paste_locally(j, "xclip")
                rows.append(("pasted by xclip after the stopped paste was given up",
                             len(got.encode()) if got.startswith("copy ") else got, got == text))
            finally:
                stalled.close()
            text = large_local_text(10, 1_100_000)
            copied_on_the_remote(j, window, remote_file, text, "the text after the stopped program")
            other.activate()
            j.wait(lambda: active_window(j) == other.window, "activated the other program")
            got = paste_locally(j, "xclip")
            rows.append(("the next copy pasted after the stopped reader left",
                         len(got.encode()) if got.startswith("copy ") else got, got == text))
            j.typed_key_reaches_the_server(window, "the large pastes")
        finally:
            other.close()
        for label, got, ok in rows:
            print(f"{'ok  ' if ok else 'FAIL'} {label:40} {str(got)[:200]}")
        bad = [label for label, _, ok in rows if not ok]
        if bad:
            raise Failed(f"large remote copies did not reach local programs whole: {bad}")


# On the remote clipboard: Latin-1 letters and a character Latin-1 lacks.
REMOTE_LATIN_TEXT = "Café crème à 5 € ½"


def clipboard_for_local_x_programs(viewer, server):
    """A text copied on the remote, pasted in a local X program that asks
    for it in one of the X text targets: UTF8_STRING gives its UTF-8 bytes,
    STRING, TEXT and COMPOUND_TEXT (Latin-1, as the X conventions have
    them) the same characters in Latin-1, a character Latin-1 lacks as "?",
    and no NUL after them (GDK's own conversion gave "CafÃ© crÃ¨me..." and a
    NUL); UTF8_STRING asked again after them is still the UTF-8 text."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server) as j:
        remote_file = remote_clipboard_server(j, REMOTE_LATIN_TEXT)
        other = OtherProgram(j)
        try:
            connect_and_focus(j)
            other.activate()
            j.wait(lambda: local_clipboard(j) == REMOTE_LATIN_TEXT,
                   f"put the remote text in the local clipboard (it holds {local_clipboard(j)!r})")
            latin1 = REMOTE_LATIN_TEXT.replace("€", "?").encode("latin-1")
            rows = []
            # COMPOUND_TEXT starts in Latin-1: its Latin-1 letters are those bytes.
            for target, want in (("UTF8_STRING", REMOTE_LATIN_TEXT.encode()), ("STRING", latin1), ("TEXT", latin1),
                                 ("COMPOUND_TEXT", latin1), ("UTF8_STRING", REMOTE_LATIN_TEXT.encode())):
                got = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target], env=j.home.env,
                                     capture_output=True, timeout=10).stdout
                rows.append((target, got, want))
            complaints = [line for line in j.viewer_output
                          if re.search(r"(Gdk|GLib|GLib-GIO)-(CRITICAL|WARNING)", line)]
            if complaints:
                raise Failed(f"the viewer complained while serving the clipboard: {complaints}")
        finally:
            other.close()
    for target, got, want in rows:
        print(f"{'ok  ' if got == want else 'FAIL'} {target:12} {got!r}")
    wrong = [target for target, got, want in rows if got != want]
    if wrong:
        raise Failed(f"the remote text reached local programs wrong as {wrong}")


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


class Relay:
    """Connections to [::1]:port passed on to 127.0.0.1:port, where the demo
    server listens (it listens on 127.0.0.1 only): the server reached over
    IPv6 as a person's would be."""

    def __init__(self, port):
        self.listener = socket.socket(socket.AF_INET6)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("::1", port))
        self.listener.listen(16)
        self.port = port
        self.accepted = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            try:
                upstream = socket.create_connection(("127.0.0.1", self.port))
            except OSError:
                client.close()
                continue
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def typed_addresses_reach_the_server(viewer, server):
    """Addresses typed on the start view as people write them: an IPv6
    address without brackets, alone (the stored TCP port) and with a port,
    a scheme in capitals, a scheme missing a slash, blanks around, each
    with the token a link hands out: each session reaches the server at
    the host and port meant (over ::1 for the IPv6 ones) and the server
    confirms it. An IPv6 address whose last group may be a port is refused
    with both ways to write it, and the field takes the next address.
    These once read as "Empty host", the host "zul" or an unsupported
    scheme "ZUL"."""
    with Journey(viewer, server, pixels=False) as j:
        relay = Relay(j.port)
        try:
            data = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul")
            j.pin()
            with open(os.path.join(data, "known_hosts.json")) as f:
                hosts = json.load(f)
            for name in ("::1", "[::1]"):
                hosts[name] = hosts["127.0.0.1"]
            with open(os.path.join(data, "known_hosts.json"), "w") as f:
                json.dump(hosts, f)
            # A host without a port goes to the stored TCP port.
            config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
            os.makedirs(config, mode=0o700, exist_ok=True)
            with open(os.path.join(config, "defaults.ini"), "w") as f:
                f.write(f"[defaults]\nconnectionWebPort=i:{j.port}\n")

            def start_view():
                j.open_viewer(start_view=True, pin=False)
                window = j.window()
                j.activate(window)
                j.wait_log("Header bar buttons: ")  # the start view is laid out
                return window

            def enter(window, text):
                j.activate(window)
                j.xdotool("mousemove", "--window", window, *map(str, address_field_at(j)), "click", "1")
                time.sleep(0.3)
                j.key("ctrl+a", "BackSpace")
                j.type(text)
                j.key("Return")

            token = "?authToken=demo-token&transport=websocket#demo"
            cases = [
                # typed, the host and port the flow goes to, over the relay
                ("  ::1" + token + "  ", f"[::1]:{j.port}", True),
                (f"::1:{j.port}" + token, f"[::1]:{j.port}", True),
                (f"ZUL://127.0.0.1:{j.port}" + token, f"127.0.0.1:{j.port}", False),
                (f"zul:/127.0.0.1:{j.port}" + token, f"127.0.0.1:{j.port}", False),
            ]
            for typed, where, over_ipv6 in cases:
                window = start_view()
                confirmed = len([e for e in j.record() if e["event"] == "session_confirmed"])
                accepted = relay.accepted
                enter(window, typed)
                j.wait(lambda: "Alert: Invalid URL" in j.log() or f"[{where}] Connecting" in j.log()
                       or f"[{where}] Authenticating" in j.log(), f"went to {where} for {typed!r}")
                if "Alert: Invalid URL" in j.log():
                    said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1:]
                    raise Failed(f"{typed!r} was refused: {said}")
                j.wait_log("Flow state: connected")
                j.wait(lambda: len([e for e in j.record() if e["event"] == "session_confirmed"]) > confirmed,
                       f"confirmed the session for {typed!r}")
                if over_ipv6 and relay.accepted == accepted:
                    raise Failed(f"the session for {typed!r} did not come over [::1]")
                # Logged as the flow reads it, the IPv6 address in brackets.
                requested = [ln.split("Connect requested: ", 1)[1] for ln in j.log().splitlines()
                             if "Connect requested: " in ln]
                if over_ipv6 and (not requested or "[::1]" not in requested[0]):
                    raise Failed(f"{typed!r} was logged as requested {requested[:1]}, the address not in brackets ([::1])")
                j.proc.send_signal(signal.SIGTERM)
                j.wait_exit()

            # Ambiguous: the address ::1:8443, or ::1 with the port 8443.
            window = start_view()
            enter(window, "::1:8443")
            j.wait_log("Alert: Invalid URL")
            said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1]
            if "[::1:8443]" not in said or "[::1]:8443" not in said:
                raise Failed(f"the ambiguous address was refused without both ways to write it: {said}")
            j.key("Return")  # the alert's OK
            time.sleep(0.5)
            enter(window, f"[::1]:{j.port}" + token)
            j.wait_log("Flow state: connected")
        finally:
            relay.close()


def start_view_after_menus_by_keyboard(viewer, server):
    """The start view without the mouse, around its menus: F10 opens the
    first menu and Escape closes it, and the address typed then, as soon as
    the menu is gone, lands in the field whole (GTK left the keyboard on the
    menu bar's title, where it went nowhere; then the keyboard came back a
    moment after Escape, and the first letters typed before it were lost);
    F10 and Return open the About box, Escape closes it, and the address
    typed then connects: the server confirms the session."""
    with Journey(viewer, server, pixels=False) as j:
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        about = lambda: j.windows("About Belvar ZUL")  # noqa: E731
        address = f"127.0.0.1:{j.port}?authToken=demo-token&transport=websocket#demo"

        if not j.key_for_popup("F10", timeout=TIMEOUT):
            raise Failed("F10 showed no menu on the start view")
        j.key("Escape")
        if not j.popups_gone(timeout=TIMEOUT):
            raise Failed("Escape left the menu F10 opened on the start view")
        j.type("typed-after-the-menu")
        j.key("Return")
        j.wait_log("Connect requested: ")
        asked = re.findall(r"Connect requested: (\S*)", j.log())[-1]
        if asked != "typed-after-the-menu":
            raise Failed(f"the address typed as soon as Escape closed the menu arrived as {asked!r}, not "
                         "'typed-after-the-menu' (its first letters went to the menu bar)")
        j.wait_log("Start screen: Connection Error")  # no such host

        j.activate(window)
        if not j.key_for_popup("F10", timeout=TIMEOUT):
            raise Failed("F10 showed no menu on the start view after the failed connection")
        j.key("Return")  # the first item: About
        j.wait(about, "opened the About box with F10 and Return")
        j.key("Escape")
        j.wait(lambda: not about(), "closed the About box with Escape")
        j.activate(window)
        time.sleep(0.3)
        j.key("ctrl+a", "BackSpace")
        j.type(address)
        j.key("Return")
        j.wait_log("Flow state: connected")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session typed after the About box")


def opened_from_the_desktop(viewer, server):
    """The viewer installed as a user installs it (`cmake --install` of
    every component into ~/.local, here the private home's, its bin/ on
    PATH as a user's ~/.local/bin is): the desktop entry validates, the
    desktop's MIME database knows a .zul file (by its name, and one without
    the suffix by its first line) as the viewer's connection file, and the
    viewer is the default for that type and for zul:// links; a .zul file
    and a zul:// link opened as the file manager and a browser open them
    (`gio open`) each start the installed viewer through the entry's
    `Exec=zulviewer %u`, whose session the server confirms; so does the
    file given as its file:// URI, as other launchers hand a local file to
    the entry's %u."""
    need_tools(("desktop-file-validate", "desktop-file-utils"), ("update-desktop-database", "desktop-file-utils"),
               ("update-mime-database", "shared-mime-info"), ("xdg-mime", "xdg-utils"), ("gio", "libglib2.0-bin"))
    build = installed.build_folder()
    with Journey(viewer, server) as j:
        inst = installed.install(build, os.path.join(j.home.root, "local"))
        share = os.path.join(inst.prefix, "share")
        entry = os.path.join(share, "applications", "com.belvar.zul.desktop")
        for path in (entry, os.path.join(share, "mime", "packages", "com.belvar.zul.xml"), inst.viewer):
            if not os.path.isfile(path):
                raise Failed(f"the install left no {os.path.relpath(path, inst.prefix)}")
        validate = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=TIMEOUT)
        if validate.returncode != 0 or validate.stdout.strip():
            raise Failed(f"desktop-file-validate: {validate.stdout}{validate.stderr}")
        # The user's session: nothing of the build tree, the prefix's bin/
        # on PATH; the user's data folder is where the install went, and the
        # viewer's own files (the known hosts) live there too.
        env = j.home.env = installed.clean_env(j.home.env, inst)
        j.viewer_bin = inst.viewer
        env["XDG_DATA_HOME"] = share
        env["XDG_CURRENT_DESKTOP"] = "GNOME"
        for tool, folder in (("update-mime-database", "mime"), ("update-desktop-database", "applications")):
            done = subprocess.run([tool, os.path.join(share, folder)], env=env, capture_output=True, text=True,
                                  timeout=TIMEOUT)
            if done.returncode != 0:
                raise Failed(f"{tool} failed: {done.stdout}{done.stderr}")
        j.pin()
        path = j.connection_file(authtoken="demo-token", sessionid="demo")
        bare = os.path.join(j.home.root, "connection")
        shutil.copyfile(path, bare)

        def query(*args):
            done = subprocess.run(["xdg-mime", "query", *args], env=env, capture_output=True, text=True,
                                  timeout=TIMEOUT)
            return done.stdout.strip() or f"(nothing; status {done.returncode}: {done.stderr.strip()})"
        answers = [(("filetype", path), "application/x-zul"), (("filetype", bare), "application/x-zul"),
                   (("default", "application/x-zul"), "com.belvar.zul.desktop"),
                   (("default", "x-scheme-handler/zul"), "com.belvar.zul.desktop")]
        wrong = [f"xdg-mime query {' '.join(a)}: {query(*a)!r}, not {want!r}" for a, want in answers
                 if query(*a) != want]
        if wrong:
            raise Failed("; ".join(wrong))

        installed_viewer = os.path.realpath(inst.viewer)

        def viewers():
            """The installed viewers running (the prefix is this journey's
            own), oldest first, with their arguments."""
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.path.realpath(f"/proc/{pid}/exe") != installed_viewer:
                        continue
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        args = [a.decode(errors="replace") for a in f.read().split(b"\0")[1:-1]]
                    with open(f"/proc/{pid}/stat") as f:
                        started = int(f.read().rsplit(")", 1)[1].split()[19])
                except OSError:
                    continue
                found.append((started, int(pid), " ".join(args)))
            return [(pid, args) for _, pid, args in sorted(found)]
        url = f"zul://{j.url_host}:{j.port}?authToken=demo-token&transport=websocket#demo"
        seen = []
        try:
            for count, (target, what) in enumerate(((path, "the .zul file"), (url, "the zul:// link")), 1):
                # The viewer gio starts inherits its output: a file, not a
                # pipe that would stay open while the viewer runs.
                output = os.path.join(j.home.root, f"gio-open-{count}.txt")
                with open(output, "w") as out:
                    opened = subprocess.run(["gio", "open", target], env=env, stdout=out, stderr=subprocess.STDOUT,
                                            timeout=TIMEOUT)
                if opened.returncode != 0:
                    raise Failed(f"gio open {what} failed: {open(output).read()}")
                j.wait(lambda: len(viewers()) >= count, f"started the installed viewer on {what}")
                seen = viewers()
                j.wait(lambda: len([e for e in j.record() if e["event"] == "session_confirmed"]) >= count,
                       f"confirmed the session of {what} (the viewer was started with {seen[-1][1]!r})")
                print(f"{what}: the installed viewer was started with {seen[-1][1]!r}")
            # GLib hands a local file to %u as its path; other launchers may
            # hand its file:// URI, which must open the same file.
            j.open_viewer(f"file://{path}", pin=False)
            j.wait(lambda: len([e for e in j.record() if e["event"] == "session_confirmed"]) >= 3,
                   "confirmed the session of the .zul file given as its file:// URI")
        finally:
            started = [pid for pid, _ in viewers() if not j.proc or pid != j.proc.pid]
            for pid in started:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            for pid in started:
                end = time.monotonic() + TIMEOUT
                while os.path.exists(f"/proc/{pid}") and time.monotonic() < end:
                    time.sleep(0.05)
                if os.path.exists(f"/proc/{pid}"):
                    os.kill(pid, signal.SIGKILL)


def opened_from_the_desktop_while_it_runs(viewer, server):
    """With the viewer already running (the one instance on the session
    bus), connection files opened from the desktop (xdg-open, as a file
    manager's double-click does, through the viewer's desktop entry and
    MIME type in the home's databases) and from a terminal go to the running
    viewer, and each entry is handled as a fresh start handles it: a good
    file connects, a broken one gets a window saying why, a file that is
    not there says so (it is never taken for a host name), two files at
    once open two sessions; every start that handed over ends with status
    0 and only the first viewer runs on. The running viewer once opened
    only the first entry that read and did nothing at all for a broken
    file or a missing one (a missing path went over as "zul://gone.zul")."""
    need_tools(("xdg-open", "xdg-utils"), ("update-mime-database", "shared-mime-info"),
               ("update-desktop-database", "desktop-file-utils"), ("dbus-daemon", "dbus"))
    with Journey(viewer, server, pixels=False) as j:
        bus = private_session_bus()
        if not bus:
            raise Failed("dbus-daemon printed no address")
        address, daemon = bus
        try:
            env = j.home.env
            env["DBUS_SESSION_BUS_ADDRESS"] = address
            env["XDG_CURRENT_DESKTOP"] = "GNOME"
            source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "viewer", "data")
            share = env["XDG_DATA_HOME"]
            os.makedirs(os.path.join(share, "mime", "packages"))
            os.makedirs(os.path.join(share, "applications"))
            shutil.copy(os.path.join(source, "com.belvar.zul.xml"), os.path.join(share, "mime", "packages"))
            with open(os.path.join(source, "com.belvar.zul.desktop")) as f:
                entry = f.read().replace("Exec=zulviewer ", f"Exec={os.path.realpath(viewer)} ")
            with open(os.path.join(share, "applications", "com.belvar.zul.desktop"), "w") as f:
                f.write(entry)
            for tool, folder in (("update-mime-database", "mime"), ("update-desktop-database", "applications")):
                done = subprocess.run([tool, os.path.join(share, folder)], env=env, capture_output=True, text=True,
                                      timeout=TIMEOUT)
                if done.returncode != 0:
                    raise Failed(f"{tool} failed: {done.stdout}{done.stderr}")

            j.open_viewer(start_view=True, standalone=False)
            j.window()
            j.wait_log("Header bar buttons: ")  # the start view is up: the instance is on the bus
            good = j.connection_file(authtoken="demo-token", sessionid="demo")
            other = os.path.join(j.home.root, "other.zul")
            shutil.copyfile(good, other)
            broken = os.path.join(j.home.root, "broken port.zul")
            with open(broken, "w") as f:
                f.write(f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\nport={j.port}x\n")
            log = j.home.log_text
            confirmed = lambda: len([e for e in j.record() if e["event"] == "session_confirmed"])  # noqa: E731
            screens = lambda: [ln for ln in log().splitlines() if "Start screen: " in ln]  # noqa: E731
            cases = [
                # what, the command, sessions confirmed after it, what a new start screen must say
                ("xdg-open of a good file", ["xdg-open", good], 1, None),
                ("xdg-open of a file whose port is no number", ["xdg-open", broken], 1,
                 ["broken port.zul", f"port={j.port}x"]),
                ("a missing file named on the command line", [viewer, "gone.zul"], 1,
                 ["gone.zul", "No such file or directory"]),
                ("two files on the command line", [viewer, "journey.zul", other], 3, None),
            ]
            for n, (what, command, sessions, words) in enumerate(cases):
                shown = len(screens())
                output = os.path.join(j.home.root, f"start-{n}.txt")
                with open(output, "w") as out:
                    done = subprocess.run(command, env=env, cwd=j.home.root, stdout=out, stderr=subprocess.STDOUT,
                                          timeout=TIMEOUT)
                if done.returncode != 0:
                    raise Failed(f"{what}: {command[0]} ended with status {done.returncode}: {open(output).read()}")
                if words:
                    j.wait(lambda: any(all(w in ln for w in words) for ln in screens()[shown:]),
                           f"showed a window saying {words} for {what} (the running viewer's start screens since: "
                           f"{screens()[shown:]}; connects asked: {re.findall(r'Connect requested: (.*)', log())})")
                j.wait(lambda: confirmed() >= sessions, f"confirmed {sessions} sessions after {what}")
                if j.proc.poll() is not None:
                    raise Failed(f"the running viewer ended (status {j.proc.returncode}) after {what}")
            time.sleep(1)
            if confirmed() != 3:
                raise Failed(f"the server confirmed {confirmed()} sessions, not 3")
            mine = os.path.realpath(viewer)
            running = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.path.realpath(f"/proc/{pid}/exe") == mine and \
                            f"DBUS_SESSION_BUS_ADDRESS={address}".encode() in open(f"/proc/{pid}/environ", "rb").read():
                        running.append(int(pid))
                except OSError:
                    continue
            if running != [j.proc.pid]:
                raise Failed(f"viewers of this bus running: {running}, not only the first ({j.proc.pid})")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the running viewer ended with status {j.proc.returncode} on SIGTERM")
        finally:
            end_process(daemon, TIMEOUT)


def connection_files_as_editors_save_them(viewer, server):
    """A connection file carrying the sign-in user and password, as people
    and their editors save it (a table of cases): line feeds, CR LF, a UTF-8
    byte order mark, UTF-16 with its mark (a Windows editor's "Unicode"),
    and keys the viewer does not know, a key twice (the last one counts)
    and a group of another program: each signs in and the server confirms
    its session, and the password is on no line of the log or the terminal.
    The marked files once failed with "[version]" (its mark unseen) or a
    line of garbage being "not a key-value pair"."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        user, password = j.credentials["user"], j.credentials["password"]
        text = (f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\nport={j.port}\ntransport=websocket\n"
                f"user={user}\npassword={password}\n")
        cases = [
            ("line feeds", text.encode()),
            ("CR LF", text.replace("\n", "\r\n").encode()),
            ("a UTF-8 byte order mark", b"\xef\xbb\xbf" + text.encode()),
            ("UTF-16 with its mark and CR LF", text.replace("\n", "\r\n").encode("utf-16")),
            ("unknown and doubled keys, another program's group",
             (text.replace("host=127.0.0.1\n", "host=not-this-one.invalid\nhost=127.0.0.1\ncolour=blue\n")
              + "[other program]\nwindow=3\n").encode()),
        ]
        for n, (what, data) in enumerate(cases, 1):
            path = os.path.join(j.home.root, f"case {n}.zul")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            j.open_viewer(path, args=["--exit-on-failure"])
            j.wait(lambda: "Flow state: connected" in j.log() or j.proc.poll() is not None,
                   f"signed in with the file saved with {what}")
            if j.proc.poll() is not None:
                raise Failed(f"the file saved with {what} did not connect: status {j.proc.returncode}, "
                             f"{failure_line(j)!r}")
            j.wait(lambda: len([e for e in j.record() if e["event"] == "session_confirmed"]) >= n,
                   f"confirmed the session of the file saved with {what}")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer of the file saved with {what} ended with status {j.proc.returncode}")
            told = [ln for ln in j.log().splitlines() + j.viewer_output if password in ln]
            if told:
                raise Failed(f"the password of the file saved with {what} was logged or printed: {told[:2]}")


def open_connection_file_from_the_file_menu(viewer, server):
    """File > Open (Control+O, as the menu shows it) on the start view: the
    file chooser opens; Escape cancels it and nothing is connected; a file
    whose port is no number says so on the start view (the alert names the
    file) and the field takes the next entry; a good file (the session's
    token in it) connects in the same window: the server confirms the
    session and no second window opens."""
    with Journey(viewer, server) as j:
        bad = os.path.join(j.home.root, "bad-port.zul")
        with open(bad, "w") as f:
            f.write(f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\nport={j.port}x\n")
        good = j.connection_file(authtoken="demo-token", sessionid="demo")
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        chooser = lambda: j.windows("Open Connection File")  # noqa: E731

        def open_chooser():
            return j.open_by_key(window, "ctrl+o", "Open Connection File", "opened the file chooser with Control+O")[0]

        def choose(path):
            dialog = open_chooser()
            j.activate(dialog)
            time.sleep(0.5)
            j.key("ctrl+l")  # the location field
            time.sleep(0.3)
            j.type(path)
            time.sleep(0.3)
            j.key("Return")
            j.wait(lambda: not chooser(), "closed the file chooser")

        dialog = open_chooser()
        j.activate(dialog)
        time.sleep(0.5)
        j.key("Escape")
        j.wait(lambda: not chooser(), "cancelled the file chooser with Escape")
        j.wait_log("Open Connection File cancelled")

        choose(bad)
        j.wait_log("Alert: Invalid Connection File")
        said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1]
        if "bad-port.zul" not in said or f"port={j.port}x" not in said:
            raise Failed(f"the start screen did not name the file and its port: {said}")
        j.key("Return")  # the alert's OK
        time.sleep(0.5)

        choose(good)
        j.wait_log("Flow state: connected")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session of the opened file")
        if len(j.windows()) != 1:
            raise Failed(f"opening the file showed {len(j.windows())} windows, not the one it was asked from")


def pasted_long_address_keeps_the_window_working(viewer, server):
    """A very long text pasted into the address field (3000 characters
    without a blank, as a botched copy gives) and Return: the start screen
    says the host cannot be found, and the window goes on working: the next
    address typed connects (the server confirms the session). The failure's
    message, quoting the host, once froze the window for minutes (GTK
    measuring the wrapped label, one CPU at 100 %)."""
    need_tools(("xclip", "xclip"))
    with Journey(viewer, server) as j:
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        j.xdotool("mousemove", "--window", window, *map(str, address_field_at(j)), "click", "1")
        copy_locally(j, "a" * 3000 + ".invalid")
        j.key("ctrl+v")
        time.sleep(0.5)
        j.key("Return")
        j.wait_log("Start screen: Connection Error")
        time.sleep(1)
        j.activate(window)
        j.xdotool("mousemove", "--window", window, *map(str, address_field_at(j)), "click", "1")
        j.key("ctrl+a", "BackSpace")
        j.type(f"127.0.0.1:{j.port}?authToken=demo-token&transport=websocket#demo")
        j.key("Return")
        j.wait_log("Flow state: connected")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session typed after the long address")


def bad_entries_say_why(viewer, server):
    """An address or connection file that cannot work: the start screen and
    one line on standard error say what failed and what to do, the line
    names the log file, and with --exit-on-failure the program ends with
    the documented status; a mistyped link's password and token are on no
    line of the log, the terminal or the screen (they once were, in clear)."""
    with Journey(viewer, server, pixels=False) as j:
        folder = os.path.join(j.home.root, "folder.zul")
        os.mkdir(folder)
        garbage = os.path.join(j.home.root, "garbage.zul")
        with open(garbage, "w") as f:
            f.write("[[[ not a connection file\n")
        # A port that is no number: once left out, and the default port
        # tried ("Connection refused. Check the port").
        bad_port = os.path.join(j.home.root, "bad-port.zul")
        with open(bad_port, "w") as f:
            f.write(f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\nport={j.port}x\n")
        # A password on a line that is no key=value, and in a group's name:
        # GLib's parser quoted the line, and it went to the log three times,
        # the terminal and the screen.
        broken = {}
        for name, line in (("no-equals.zul", "password pw-SECRET"), ("group.zul", "[a[pw-SECRET]")):
            broken[name] = os.path.join(j.home.root, name)
            with open(broken[name], "w") as f:
                f.write(f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\n{line}\n")
        cases = [
            # entry, exit status, what the line and the screen must hold
            ("zul://no-such-host.invalid?transport=websocket", 2, ["no-such-host.invalid", "Check the host name."]),
            (f"zul://127.0.0.1:{closed_port()}?transport=websocket", 2, ["Connection refused", "Check the port"]),
            ("zul://127.0.0.1:99999", 4, ["Invalid port number", "Correct it"]),
            (os.path.join(j.home.root, "missing.zul"), 4, ["missing.zul", "No such file or directory"]),
            # The colon left out: read as a file for its slash, which the
            # line and the screen say, with how an address is written.
            (f"zul//127.0.0.1:{j.port}", 4, [f"zul//127.0.0.1:{j.port}", "No such file or directory",
                                             "an address is written as zul://host:port"]),
            # The same with a user's password and a token: said without them.
            (f"zul//alice:PassWord77@127.0.0.1:{j.port}?authToken=TokSecret99", 4,
             [f"zul//alice:***@127.0.0.1:{j.port}?authToken=***", "alice:***@127.0.0.1", "No such file or directory"]),
            (folder, 4, ["folder.zul", "Not a regular file"]),
            (garbage, 4, ["garbage.zul", "not a key-value pair"]),
            (bad_port, 4, ["bad-port.zul", f"port={j.port}x", "Correct it"]),
            (broken["no-equals.zul"], 4, ["no-equals.zul", "ine 6 is not a key-value pair"]),
            (broken["group.zul"], 4, ["group.zul", "ine 6 is no [group] name"]),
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
            told = [ln for ln in j.log().splitlines() + j.viewer_output + screen
                    if "PassWord77" in ln or "TokSecret99" in ln or "pw-SECRET" in ln]
            if told:
                raise Failed(f"{entry}: a secret of the entry was logged or printed: {told[:3]}")


class TinyProxy:
    """An HTTP proxy (tinyproxy) on a port of its own, with `rules` added to
    its configuration ("Allow" lines, "BasicAuth user password")."""

    def __init__(self, folder, rules):
        self.port = closed_port()
        conf = os.path.join(folder, f"tinyproxy-{self.port}.conf")
        with open(conf, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n{rules}\n")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        end = time.monotonic() + TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > end:
                    self.close()
                    raise Failed(f"tinyproxy did not listen on {self.port}")
                time.sleep(0.05)

    def close(self):
        end_process(self.proc, TIMEOUT)


def proxy_down_says_check_the_proxy(viewer, server):
    """Connection Settings name a proxy that does not let the viewer
    through: an HTTP one not running, refusing the tunnel (tinyproxy
    answering 403), asking for a user name and password none was set for
    (407), turning down the ones set (401); a SOCKS one (microsocks) not
    running and turning down the user name and password set. An address
    typed on the start view (signed in there) and a session link both
    fail, and the start screen and the failure line point at the proxy in
    Connection Settings, never at the server, which was running: they said
    "Check the port, and that the server is running there" for the proxy
    that was down, and for the sign-in through an HTTP proxy that
    answered, "Protocol Error: Unexpected status 403" (407, 401) and that
    the address "is not a remote desktop server"; the SOCKS proxy's
    refusal read "password. (through the proxy ...)"."""
    need_tools(("tinyproxy", "tinyproxy"), ("microsocks", "microsocks"))
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        refusing = TinyProxy(j.home.root, "Allow 10.9.9.9")
        guarded = TinyProxy(j.home.root, "Allow 127.0.0.1\nBasicAuth alice proxy-secret")
        socks_port = closed_port()
        socks = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(socks_port), "-u", "alice", "-P",
                                  "proxy-secret"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with_user = "proxyRequirePassword=b:true\nproxyUsername=s:alice\nproxyPassword=s:not-the-proxy-secret\n"
        cases = [
            # the proxy, its type and port, what the typed address's sign-in must also say
            ("HTTP, not running", "http", closed_port(), "", ()),
            ("HTTP, refusing the tunnel", "http", refusing.port, "", ("refused",)),
            ("HTTP, wanting a password", "http", guarded.port, "", ("asks for a user name and password",)),
            ("HTTP, turning the password down", "http", guarded.port, with_user,
             ("did not accept the user name and password",)),
            ("SOCKS, not running", "socksv5", closed_port(), "", ()),
            ("SOCKS, turning the password down", "socksv5", socks_port, with_user, ("wrong username or password",)),
        ]
        try:
            for name, kind, port, extra, words in cases:
                with open(os.path.join(config, "defaults.ini"), "w") as f:
                    f.write(f"[defaults]\nproxyType=s:{kind}\nproxyHostname=s:127.0.0.1\nproxyPort=i:{port}\n{extra}")
                for entry in (None, f"zul://127.0.0.1:{j.port}?authToken=demo-token&transport=websocket#demo"):
                    what = f"the proxy {name}, " + ("the typed address" if entry is None else "the session link")
                    if entry is None:
                        j.open_viewer(start_view=True, args=["--exit-on-failure"])
                        window = j.window()
                        j.activate(window)
                        j.type(f"127.0.0.1:{j.port}")
                        j.key("Return")
                    else:
                        j.open_viewer(entry, args=["--exit-on-failure"])
                    status = j.wait_exit()
                    screen = [ln for ln in j.log().splitlines() if "Start screen: " in ln]  # this run's log
                    line = failure_line(j)
                    if status != 2 or not line:
                        raise Failed(f"{what}: exit status {status}, failure line {line!r}")
                    for said in (line, screen[-1] if screen else ""):
                        if ("Check the proxy in Connection Settings" not in said or "Check the port" in said
                                or "not a remote desktop server" in said or "Unexpected status" in said
                                or ". (" in said.split(" (log: ")[0]
                                or (entry is None and any(w not in said for w in words))):
                            raise Failed(f"{what}: the viewer said {said!r}")
                    if "proxy-secret" in j.log() or any("proxy-secret" in ln for ln in j.viewer_output):
                        raise Failed(f"{what}: the proxy password was logged")
                    print(f"{what}: {line.strip()}")
        finally:
            refusing.close()
            guarded.close()
            end_process(socks, TIMEOUT)


class WebServer:
    """An HTTP server on 127.0.0.1 that is no sign-in server: every request
    gets 404 Not Found, as a web server without the endpoint answers. With
    `tls` it speaks HTTPS with a certificate of its own, trusted for
    127.0.0.1 in the viewer's known hosts (see `pin`), so the request is
    made and answered."""

    def __init__(self, folder, tls):
        import http.server
        import ssl

        class NotFound(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_error(404)
            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
        self.port = self.httpd.server_address[1]
        self.fingerprint = None
        if tls:
            key, cert = os.path.join(folder, "web-key.pem"), os.path.join(folder, "web-cert.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
            der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                                 capture_output=True).stdout
            self.fingerprint = __import__("hashlib").sha256(der).hexdigest()
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def pin(self, j):
        data = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul")
        os.makedirs(data, mode=0o700, exist_ok=True)
        with open(os.path.join(data, "known_hosts.json"), "w") as f:
            json.dump({"127.0.0.1": {"date": "2026-01-01T00:00:00Z", "fingerprint": self.fingerprint}}, f)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def typed_address_failures_say_what_to_do(viewer, server):
    """Addresses typed on the start view that reach no server of this kind,
    with --exit-on-failure: an unknown host, a port nothing listens on, and
    a web server over HTTPS without the sign-in endpoint (404). The start
    screen and the one line on standard error name what failed and what to
    do, never the title twice (they read "Connection Error: Connection
    Error"; the 404 only "Unexpected status 404."), and the status is 2."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        web = WebServer(j.home.root, tls=True)
        plain = WebServer(j.home.root, tls=False)
        try:
            cases = [
                # typed, words the screen and the line must hold, words they must not
                ("no-such-host.invalid", ["Connection Error: DNS Name Not Found", "Check the host name."], []),
                (f"127.0.0.1:{closed_port()}", ["Connection Error: Server Unreachable", "Connection refused",
                                                 "Check the port, and that the server is running there."], []),
                (f"127.0.0.1:{web.port}", ["Connection Error: Protocol Error", "Unexpected status 404",
                                           "not a remote desktop server. Check the address and the port."], []),
                # The server's own address as its start-up line prints it, its scheme left out (which alone
                # is refused, with how to write it) and its path kept: the server is one, the path is what
                # to drop (it said "not a remote desktop server").
                (f"127.0.0.1:{j.port}/ws", ["Connection Error: Protocol Error",
                                                   'Nothing answers at the path "/ws" of this address.',
                                                   "Type the address without the path (host:port)"],
                 ["not a remote desktop server"]),
                (f"127.0.0.1:{plain.port}", ["Connection Error: TLS Handshake Error",
                                             "A secure connection could not be made."], []),
            ]
            for typed, words, never in cases:
                # The demo server's certificate trusted for its own address, the web server's for the others.
                j.pin() if f":{j.port}/" in typed else web.pin(j)
                j.open_viewer(start_view=True, pin=False, args=["--exit-on-failure"])
                window = j.window()
                j.activate(window)
                j.wait_log("Header bar buttons: ")  # the start view is laid out
                j.type(typed)
                j.key("Return")
                status = j.wait_exit()
                line = failure_line(j) or ""
                screen = [ln for ln in j.log().splitlines() if "Start screen: " in ln]
                said = screen[-1] if screen else ""
                if status != 2:
                    raise Failed(f"{typed}: exit status {status}, not 2; output: {j.viewer_output}")
                for where, text in (("failure line", line), ("start screen", said)):
                    if (any(w not in text for w in words) or any(w in text for w in never)
                            or "Connection Error: Connection Error" in text):
                        raise Failed(f"{typed}: the {where} said {text!r}, not all of {words} (or one of {never})")
                print(f"{typed}: {said.split('Start screen: ', 1)[1]}")
        finally:
            web.close()
            plain.close()


def viewer_connections(j):
    """The viewer's TCP connections to the server's port (ss's lines)."""
    out = subprocess.run(["ss", "-Htnp", "dst", f"127.0.0.1:{j.port}"], capture_output=True, text=True,
                         timeout=TIMEOUT).stdout
    return [ln.strip() for ln in out.splitlines() if f"pid={j.proc.pid}," in ln]


def cancelled_sign_in_is_no_error(viewer, server):
    """The user types the server's address, and on the sign-in screen
    cancels with Escape: the start screen says "Operation Cancelled", the
    log has the cancel as information, no warning that the connection
    stopped with an error (it logged "Stopped: Connection Error {3}" as a
    warning), and no failure line is printed. Then with the server frozen
    while the window signs in, Escape on the loading screen stops the
    sign-in at once: no warning comes later, no connection is left."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        j.open_viewer(start_view=True, args=["--exit-on-failure"])
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        j.type(f"127.0.0.1:{j.port}")
        j.key("Return")
        j.wait_log("Flow state: authenticationPrompt")
        j.activate(window)
        time.sleep(0.5)
        j.key("Escape")
        j.wait_log("Start screen: Operation Cancelled")
        log = j.log().splitlines()
        cancels = [ln for ln in log if "Cancelled" in ln and "Start screen" not in ln]
        warned = [ln for ln in log if "Connection Error {3}" in ln or ("WARN" in ln and "Cancel" in ln)]
        if warned or not cancels or not all("INFO" in ln for ln in cancels):
            raise Failed(f"the cancel was logged as {warned or cancels}")
        if failure_line(j):
            raise Failed(f"a cancel printed a failure: {failure_line(j)!r}")
        if "Flow state: connected" in j.log():
            raise Failed("the cancelled sign-in connected")
        print(f"logged: {cancels[-1]}")

    # The server frozen (SIGSTOP) while the window signs in: its kernel
    # takes the connection and nothing answers. Escape on the loading
    # screen ends the sign-in there and then: nothing of it runs on (its
    # request ran to its time-out, 8 s later, and logged "Stopped: ...
    # timed out" as a warning) and the viewer holds no connection to the
    # server.
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        j.server.send_signal(signal.SIGSTOP)
        try:
            j.open_viewer(j.connection_file(user=j.credentials["user"], password=j.credentials["password"]))
            j.wait_log("Flow state: authenticating")
            window = j.window()
            time.sleep(1)
            j.activate(window)
            j.key("Escape")
            j.wait_log("Start screen: Operation Cancelled", timeout=5)
            time.sleep(1)
            held = viewer_connections(j)
            time.sleep(10)  # past the sign-in request's time-out
        finally:
            j.server.send_signal(signal.SIGCONT)
        time.sleep(1)
        after = [ln for ln in j.log().splitlines()[[i for i, ln in enumerate(j.log().splitlines())
                                                    if "Start screen: Operation Cancelled" in ln][0]:]
                 if "WARN" in ln or "Stopped" in ln or "timed out" in ln]
        if after:
            raise Failed("the cancelled sign-in ran on: " + " | ".join(ln.split(" - ", 1)[-1] for ln in after))
        if held:
            raise Failed(f"a second after the cancel the viewer still held connections to the server: {held}")
        if failure_line(j):
            raise Failed(f"a cancel printed a failure: {failure_line(j)!r}")
        print("frozen server: the cancel stopped the sign-in, no warning and no connection left")


def changed_certificate_warns(viewer, server):
    """A server whose certificate is not the one trusted for it: the prompt
    is the distinct warning, Escape cancels without an error, and the trust
    stored for the server stays as it was."""
    with Journey(viewer, server, pixels=False) as j:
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


def certificate_help_without_a_browser_says_so(viewer, server):
    """On a first visit's certificate prompt, "What is a TLS certificate?"
    clicked where no program opens web pages (every handler for https the
    system has is taken away in the private home's mimeapps.list, so that no
    real browser starts): a message window "The Page Cannot Be Opened" gives
    the page's address and what to do, and the log says why; Return closes
    it, the prompt is still up and Alt+T trusts the certificate: the session
    comes up. The click once did nothing at all (the failure went to the
    debug log only)."""
    with Journey(viewer, server) as j:
        env = j.home.env

        def https_handlers():
            out = subprocess.run(["gio", "mime", "x-scheme-handler/https"], env=env, capture_output=True, text=True,
                                 timeout=TIMEOUT).stdout
            return sorted(set(re.findall(r"[\w.+-]+\.desktop", out)))
        handlers = https_handlers()
        if handlers:
            with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
                f.write("[Removed Associations]\nx-scheme-handler/https=" + "".join(h + ";" for h in handlers) + "\n")
            if https_handlers():
                peer_needed.unavailable(f"the system's handlers for https ({https_handlers()}) cannot be taken away "
                                        "in a private home, and a browser would start")
        j.open_viewer(pin=False)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        link = "What is a TLS certificate?"
        j.wait(lambda: link in placed_buttons(j, "Certificate prompt"), "laid out the prompt with its link")
        x, y, _ = placed_buttons(j, "Certificate prompt")[link]
        title = "The Page Cannot Be Opened"

        def said():
            if not j.windows(title):
                click_at(j, window, x, y)
                time.sleep(1)
            return j.windows(title)
        message = j.wait(said, f"showed a message window {title!r} for the clicked link")
        j.wait_log("Cannot open https://")
        line = [ln for ln in j.log().splitlines() if "Cannot open https://" in ln][-1]
        if not line.split("Cannot open https://", 1)[1].split(": ", 1)[1:]:
            raise Failed(f"the log does not say why the page was not opened: {line!r}")
        j.activate(message[0])
        j.key("Return")
        j.wait(lambda: not j.windows(title), "closed the message with Return")
        if "Flow state: connected" in j.log():
            raise Failed("the session came up before the certificate was trusted")
        j.activate(window)

        def trusted():
            j.key("alt+t")
            time.sleep(1)
            return "Flow state: connected" in j.log()
        j.wait(trusted, "connected after Alt+T on the prompt")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session")


def certificate_first_visit_then_changed(viewer, server):
    """A first visit (nothing trusted): the prompt shows the server's
    certificate, a click on "Trust Certificate" opens the session and stores
    the trust, and the next visit goes straight in. The server then comes
    back with another certificate: the prompt is the changed-certificate
    warning, "Trust Certificate" is off until the user confirms, a click on
    it alone does nothing; confirmed, it opens the session and the new
    fingerprint replaces the old one."""
    with Journey(viewer, server, pixels=False) as j:
        j.open_viewer(pin=False)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the prompt")
        x, y, enabled = placed_buttons(j, "Certificate prompt")["Trust Certificate"]
        if not enabled:
            raise Failed("a first visit's Trust Certificate is off")
        if "certificate changed" in j.log():
            raise Failed("a first visit's prompt speaks of a changed certificate")
        # Clicked again while the prompt stays (a click a busy window missed).
        def trusted():
            if "Flow state: connected" not in j.log():
                click_at(j, window, x, y)
                _soon(lambda: "Flow state: connected" in j.log(), timeout=5)
            return "Flow state: connected" in j.log()
        j.wait(trusted, "connected after Trust Certificate")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session")
        if j.fingerprint not in trusted_fingerprints(j).values():
            raise Failed(f"the trusted certificate was not stored: {trusted_fingerprints(j)}")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()
        # The next visit: no prompt.
        j.open_viewer(pin=False)
        j.wait_log("Flow state: connected")
        if "Flow state: certificatePrompt" in j.log():
            raise Failed("the trusted certificate was asked about again")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()
        # Another certificate on the same port.
        old = j.fingerprint
        j.stop_server()
        j.start_server()
        if j.fingerprint == old:
            raise Failed("the server came back with the same certificate")
        j.open_viewer(pin=False)
        j.wait_log("The server's certificate changed: trusted " + old)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the warning")
        buttons = placed_buttons(j, "Certificate prompt")
        x, y, enabled = buttons["Trust Certificate"]
        confirm = [label for label in buttons if label not in ("Trust Certificate", "Cancel",
                                                                "What is a TLS certificate?")]
        if enabled or len(confirm) != 1:
            raise Failed(f"the changed certificate's prompt offers a one-click accept: {buttons}")
        click_at(j, window, x, y)
        time.sleep(0.8)
        if "Flow state: connected" in j.log() or j.fingerprint in trusted_fingerprints(j).values():
            raise Failed("a click on the insensitive Trust Certificate accepted the changed certificate")
        cx, cy, _ = buttons[confirm[0]]

        def confirmed():
            if "Certificate prompt: confirmation on" not in j.log():
                click_at(j, window, cx, cy)
                _soon(lambda: "Certificate prompt: confirmation on" in j.log(), timeout=5)
            return "Certificate prompt: confirmation on" in j.log()
        j.wait(confirmed, "ticked the confirmation")
        j.wait(trusted, "connected after the confirmed Trust Certificate")
        trusted = trusted_fingerprints(j)
        if j.fingerprint not in trusted.values() or old in trusted.values():
            raise Failed(f"the confirmed certificate did not replace the old one: {trusted}")
        print(f"first visit trusted {old[:16]}...; the changed one {j.fingerprint[:16]}... after the confirmation "
              f"{confirm[0]!r}")


def sign_in_to_an_ipv6_address(viewer, server):
    """Signing in to a server on ::1 (a connection file with the IPv6
    address, the user and the password): nothing trusted yet, the
    certificate is asked about as for any server (the sign-in still checks
    it); trusted, the sign-in and the session reach the desktop, the trust
    stored for ::1. The next visit, from a file with the address bare
    (host=::1), signs in without asking."""
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True, host="::1") as j:
        entry = j.connection_file(host=j.url_host, user=j.credentials["user"], password=j.credentials["password"])
        j.open_viewer(entry, pin=False)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the prompt")
        x, y, _ = placed_buttons(j, "Certificate prompt")["Trust Certificate"]

        def trusted():
            if "Flow state: connected" not in j.log():
                click_at(j, window, x, y)
                _soon(lambda: "Flow state: connected" in j.log(), timeout=5)
            return "Flow state: connected" in j.log()
        j.wait(trusted, "signed in to [::1] after Trust Certificate")
        j.wait_log("Display mapped: 1 heads")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop of the server on ::1")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session")
        stored = trusted_fingerprints(j)
        if not any(key.startswith("[::1]") or key == "::1" for key, value in stored.items() if value == j.fingerprint):
            raise Failed(f"the trust was not stored for ::1: {stored}")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()
        j.open_viewer(j.connection_file(user=j.credentials["user"], password=j.credentials["password"]), pin=False)
        j.wait_log("Flow state: connected")
        if "Flow state: certificatePrompt" in j.log():
            raise Failed("the certificate trusted for ::1 was asked about again")
        # The bare address is written as people read it and as a URL has
        # it, in brackets ("::1:PORT" reads as another address).
        where = f"[::1]:{j.port}"
        for said in (f"Connect requested: zul://demo@{where}", f"[{where}] Authenticating"):
            if said not in j.log():
                lines = [ln for ln in j.log().splitlines() if "Connect requested" in ln or "Authenticating" in ln]
                raise Failed(f"the log does not say {said!r}: {lines}")
        j.wait(lambda: j.shows_pattern(j.window()), "showed the desktop again")
        confirmed = [e for e in j.record() if e["event"] == "session_confirmed"]
        if len(confirmed) != 2:
            raise Failed(f"the server confirmed {len(confirmed)} sessions, not 2")


def scoped_address_says_why(viewer, server):
    """A link-local IPv6 address with its scope (the interface after "%"),
    from a connection file and typed on the start view: the session could
    not go there (it names the server without the scope), so nothing is
    sent and no password asked for; the start screen, the alert and the
    terminal say why and what to do instead. It once went through the
    sign-in, which failed with "Not a usable address", the scope's "%"
    read as a broken escape of the sign-in's URL."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        j.open_viewer(j.connection_file(host="fe80::1%lo"), pin=False)
        j.wait_log("Invalid Connection Data | ")
        said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1]
        if "is an IPv6 address with a scope" not in said or "the server's name" not in said:
            raise Failed(f"the start screen does not say why the scoped address cannot be used: {said}")
        if "Flow state: authenticating" in j.log() or j.record():
            raise Failed("the viewer went to the scoped address")
        j.wait(lambda: failure_line(j), "printed the failure on the terminal")
        if "[fe80::1%lo]" not in failure_line(j) or "with a scope" not in failure_line(j):
            raise Failed(f"the terminal line does not say why: {failure_line(j)!r}")
        window = j.window()
        j.activate(window)
        j.xdotool("mousemove", "--window", window, *map(str, address_field_at(j)), "click", "1")
        time.sleep(0.3)
        j.key("ctrl+a", "BackSpace")
        j.type("fe80::2%lo")
        j.key("Return")
        j.wait_log("Alert: Invalid URL")
        said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1]
        if "\u201cfe80::2%lo\u201d is an IPv6 address with a scope" not in said:
            raise Failed(f"the typed scoped address was refused without saying why: {said}")


def saved_hosts(j):
    """The recent connections' file as a list of "host:port", most recent
    first (None while there is none)."""
    path = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul", "connections.plist")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return [f"{e['host']}:{e.get('port', '')}" for e in plistlib.load(f)]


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


class SecondServer:
    """Another demo server beside the journey's, with the same identity
    (so the known hosts trust it too), on a port of its own."""

    def __init__(self, j):
        self.record = os.path.join(j.home.root, "record-2.jsonl")
        self.proc = subprocess.Popen([j.server_bin, "--record", self.record, "--frame-interval", str(j.frame_interval),
                                      "--identity", os.path.join(j.home.root, "identity.pem")],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline().strip()
        found = re.fullmatch(r"listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64})", line)
        if not found or found.group(2) != j.fingerprint:
            end_process(self.proc, TIMEOUT)
            raise Failed(f"the second server said {line!r}")
        self.port = int(found.group(1))
        threading.Thread(target=lambda: [None for _ in iter(self.proc.stdout.readline, "")], daemon=True).start()

    def close(self):
        end_process(self.proc, TIMEOUT)


def recent_connections_of_two_viewers(viewer, server):
    """Two viewers at once (started --standalone, as without a session bus
    every start is), both on their start views: the second's Connection
    Settings take a TCP port (typed, Return); then each opens a session on
    a server of its own (its link typed into the address field), the
    second viewer first. Once both are closed, the
    recent connections hold both sessions, the last closed first, and the
    stored settings the port the second applied. Each viewer saved the
    list and the settings it had read at its start: the one that closed
    last dropped the other's session, and the first one's session, whose
    desktop stores the resolution setting as it shows, dropped the port."""
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        second = SecondServer(j)
        first = None
        try:
            url = "zul://127.0.0.1:{}?authToken=demo-token&transport=websocket#demo"
            first = j.open_viewer(start_view=True)
            j.wait_log("Header bar buttons: ")  # the start view is laid out
            first_window, first_log = j.window(), os.path.realpath(j.home.log)  # each run has its own
            j.open_viewer(start_view=True, pin=False)
            j.wait_log("Header bar buttons: ")
            second_log = os.path.realpath(j.home.log)
            window = j.wait(lambda: [w for w in j.windows() if w != first_window], "showed the second window")[0]
            j.open_by_key(window, "ctrl+comma", "Connection Settings", "opened Connection Settings")
            j.key("Tab")  # from the transport's list to the TCP port
            j.key("ctrl+a")
            j.type("7443")
            j.key("Return")
            defaults = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul", "defaults.ini")
            stored = lambda: open(defaults).read() if os.path.exists(defaults) else ""  # noqa: E731
            j.wait(lambda: "connectionWebPort=i:7443" in stored(), "stored the TCP port the second viewer applied")
            j.wait(lambda: not j.windows("Connection Settings"), "closed Connection Settings")
            for w, port, log in ((window, second.port, second_log), (first_window, j.port, first_log)):
                j.activate(w)
                j.type(url.format(port))
                j.key("Return")
                j.wait(lambda: "Display mapped: 1 heads" in open(log, errors="replace").read(),
                       f"showed the desktop of the viewer given the link to port {port}")
            # The first viewer closes first: its session ends, then the
            # second's, each saving the list.
            first.send_signal(signal.SIGTERM)
            if first.wait(timeout=TIMEOUT) != 0:
                raise Failed(f"the first viewer ended with status {first.returncode}")
            j.wait(lambda: saved_hosts(j) and saved_hosts(j)[0] == f"127.0.0.1:{j.port}",
                   "saved the first viewer's session")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the second viewer ended with status {j.proc.returncode}")
            want = [f"127.0.0.1:{second.port}", f"127.0.0.1:{j.port}"]
            if saved_hosts(j) != want:
                raise Failed(f"the recent connections after both viewers are {saved_hosts(j)}, not {want}")
            if "connectionWebPort=i:7443" not in stored():
                raise Failed(f"the TCP port the second viewer applied was dropped: {stored()!r}")
        finally:
            end_process(first, TIMEOUT)
            second.close()


def recent_connection_asks_only_the_password(viewer, server):
    """A session signed in from a connection file with the user and the
    password, the viewer closed; started again, the address's first
    letters typed on the start view, Down and Return open the recent
    connection: the credentials screen shows its user name, and the
    password typed straight away (the focus in its field) and Return sign
    in, the server confirming the second session. Neither the password nor
    the session's token is in a file the viewer keeps or in its log or
    output. The focus was in the user-name field, its name selected: the
    password typed replaced the name and stood there in clear, and Return
    did nothing."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        password = j.credentials["password"]
        j.open_viewer(j.connection_file(user=j.credentials["user"], password=password))
        j.wait_log("Display mapped: 1 heads")
        j.proc.send_signal(signal.SIGTERM)
        if j.wait_exit() != 0:
            raise Failed(f"the first viewer ended with status {j.proc.returncode}")
        os.unlink(os.path.join(j.home.root, "journey.zul"))
        if saved_hosts(j) != [f"127.0.0.1:{j.port}"]:
            raise Failed(f"the recent connections after the session are {saved_hosts(j)}")
        j.open_viewer(start_view=True, pin=False)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        j.type("127.0")
        time.sleep(0.5)  # the suggestions follow the typing a moment later
        j.key("Down")
        j.key("Return")
        j.wait_log(f"Connect requested: zul://{j.credentials['user']}@127.0.0.1:{j.port}")
        j.wait_log("Flow state: authenticationPrompt")
        j.activate(window)
        j.type(password)
        j.key("Return")
        j.wait_log("Flow state: connected")
        confirmed = [e for e in j.record() if e["event"] == "session_confirmed"]
        if len(confirmed) != 2:
            raise Failed(f"the server confirmed {len(confirmed)} sessions, not 2")
        log = j.log()
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()
        for folder, _, files in os.walk(j.home.root):
            for name in files:
                path = os.path.join(folder, name)
                if path == j.sign_in_file or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if password.encode() in data:
                    raise Failed(f"the password is kept in clear in {os.path.relpath(path, j.home.root)}")
        if password in log or any(password in line for line in j.viewer_output):
            raise Failed("the password was logged")


def recent_connections_read_left_to_right(viewer, server):
    """The start view's recent connections with names in Hebrew, Arabic and
    Chinese, a long host and user name and twenty entries: typed "e", the
    list shows and scrolls with the wheel; the Hebrew host's first letters
    pasted, its one row reads left to right, the matched letters (drawn
    dark, the rest dimmed) at the row's start. A right-to-left host once
    made the row a right-to-left paragraph: the host at the row's right
    end, the URL reordered and the ellipsis at the left."""
    need_tools(("xclip", "xclip"))
    hebrew = "\u05e9\u05e8\u05ea-\u05d1\u05d3\u05d9\u05e7\u05d4.example"
    entries = [
        {"host": "a-very-long-host-name-for-the-build-farm-workstation-number-seventeen.engineering.example.com",
         "port": 8443, "username": "administrator-of-the-engineering-build-farm-with-a-long-name"},
        {"host": hebrew, "port": 443, "username": "\u05d3\u05e0\u05d9"},
        {"host": "\u670d\u52a1\u5668.example", "port": 443, "username": "\u738b\u5c0f\u660e"},
        {"host": "\u0645\u062e\u062f\u0645.example", "port": 8443},
    ] + [{"host": f"desk{i:02d}.example", "port": 443, "username": f"user{i}"} for i in range(16)]
    with Journey(viewer, server) as j:
        window = start_view_with_recent(j, entries)
        _, _, w, _ = j.geometry(window)
        fx, fy = address_field_at(j)
        # The list under the field: its rows' band, the list as wide as the field.
        band = (fx - 200, fy + 40, 400, 150)

        def list_pixels():
            return crop(picture(j.home.env, window), *band)

        empty = list_pixels()
        j.xdotool("mousemove", "--window", window, str(fx), str(fy), "click", "1")
        time.sleep(0.3)
        j.type("e")
        # Shown once the typing pauses (a debounce) and the list is drawn.
        j.wait(lambda: list_pixels() != empty, "showed the recent connections for \"e\"", timeout=10)
        time.sleep(0.5)
        first = list_pixels()
        j.xdotool("mousemove", "--window", window, str(fx), str(fy + 100))

        def scrolled():
            for _ in range(5):
                j.xdotool("click", "5")
                time.sleep(0.05)
            time.sleep(0.3)
            return list_pixels() != first
        j.wait(scrolled, "scrolled the twenty recent connections with the wheel", timeout=10)

        j.key("ctrl+a", "BackSpace")
        j.wait(lambda: list_pixels() == empty, "hid the list once the field was emptied", timeout=10)
        # Pasted, as a person with no Hebrew layout enters them: xdotool
        # types a letter its keymap lacks by mapping a spare key to it for
        # the moment, and under load the viewer read that key with the map
        # already put back (one of the three letters arrived, or none).
        copy_locally(j, hebrew[:3])
        j.key("ctrl+v")
        j.wait(lambda: list_pixels() != empty, "showed the Hebrew host's row", timeout=10)
        time.sleep(1.0)  # the list drawn for the whole query

        def matched():
            rows = crop(picture(j.home.env, window), fx - 210, fy + 40, 420, 40)
            return [c // 3 for row in rows for c in range(0, len(row), 3) if max(row[c:c + 3]) < 90]
        dark = j.wait(matched, "drew the Hebrew host's row with its matched letters", timeout=10)
        start, end = fx - 210 + min(dark), fx - 210 + max(dark)
        print(f"the matched letters are drawn from x={start} to x={end}; the row runs from {fx - 200} to {fx + 200}")
        # In its left part (a Hebrew name reads right to left inside the
        # row, so its first letters stand at the name's right end).
        if start > fx - 50:
            raise Failed(f"the Hebrew host's row does not start with the host: its matched letters are at "
                         f"x={start}..{end}, not at the row's start (x={fx - 200})")


def recent_connection_shows_the_user_as_written(viewer, server):
    """A recent connection whose user name is beyond ASCII ("j\u00fcrgen")
    beside one of the same length in ASCII ("jurgen"), both on the demo
    server: typed the host's first letters, the two rows are as long as each
    other (their text's right end within a few pixels; the escaped name,
    "j%C3%BCrgen", made its row five letters longer). A click on the row
    opens the escaped URL (the log's "Connect requested:") and the
    credentials screen comes up."""
    with Journey(viewer, server, sign_in=True) as j:
        host = j.host
        # No transport: the rows' text ends before the list's edge.
        entries = [{"host": host, "port": j.port, "username": "j\u00fcrgen"},
                   {"host": host, "port": j.port, "username": "jurgen"}]
        window = start_view_with_recent(j, entries)
        fx, fy = address_field_at(j)
        row_height = 32
        band = (fx - 210, fy + 36, 420, 2 * row_height + 8)

        def rows():
            return crop(picture(j.home.env, window), *band)
        empty = rows()
        j.xdotool("mousemove", "--window", window, str(fx), str(fy), "click", "1")
        time.sleep(0.3)
        j.type(host[:3])
        j.wait(lambda: rows() != empty, "showed the two recent connections", timeout=10)
        time.sleep(1.0)
        pic = rows()
        if os.environ.get("ZUL_JOURNEY_SHOTS"):
            shutil.copy(j.screenshot(window, "recent.png"), os.path.join(os.environ["ZUL_JOURNEY_SHOTS"], "recent-user.png"))

        def text_lines():
            """The rows of text in the band: (top, bottom, right end) of each
            run of lines with text on them (dark or dimmed pixels)."""
            inked = []
            for y, line in enumerate(pic):
                xs = [c // 3 for c in range(0, len(line), 3) if max(line[c:c + 3]) < 170]
                inked.append(max(xs) if xs else None)
            runs, start = [], None
            for y, right in enumerate(inked + [None]):
                if right is not None and start is None:
                    start = y
                elif right is None and start is not None:
                    runs.append((start, y, max(r for r in inked[start:y] if r is not None)))
                    start = None
            return [r for r in runs if r[1] - r[0] >= 5]
        lines = text_lines()
        print(f"the rows' text lines (top, bottom, right end): {lines}")
        if len(lines) != 2:
            raise Failed(f"the list shows {len(lines)} rows of text, not the two recent connections: {lines}")
        (_, _, first), (_, _, second) = lines
        if max(first, second) >= band[2] - 30:
            raise Failed(f"the rows run to the list's edge (x={first}, {second} of {band[2]}): cut short, they "
                         "cannot be compared")
        if abs(first - second) > 6:
            raise Failed(f"the rows of 'j\u00fcrgen' and 'jurgen' end at x={first} and x={second}: one user name is "
                         "shown escaped (\"j%C3%BCrgen\")")
        # The first row (the recent list keeps the file's order) is jürgen's.
        top, bottom, _ = lines[0]
        click_at(j, window, fx, band[1] + (top + bottom) // 2)
        j.wait_log("Connect requested: ")
        requested = re.findall(r"Connect requested: (\S+)", j.log())[-1]
        print(f"the row opened {requested}")
        if not requested.startswith("zul://j%C3%BCrgen@"):
            raise Failed(f"the row of 'j\u00fcrgen' opened {requested!r}, not the escaped URL")
        j.wait_log("Flow state: authenticationPrompt", timeout=15)


def server_gone_says_so(viewer, server):
    """The server goes away mid-session and stays away: the window tries to
    connect again for the time it was given (--reconnect-seconds 3), the
    strip over it saying so, then the start screen says the session was lost
    and what to do, one line on standard error, no GLib critical, and the
    program ends with the session-lost status under --exit-on-failure. The
    same without a session bus and on a private one."""
    bus = private_session_bus()
    try:
        for address in ["disabled:"] + ([bus[0]] if bus else []):
            with Journey(viewer, server, pixels=False) as j:
                j.home.env["DBUS_SESSION_BUS_ADDRESS"] = address
                j.open_viewer(args=["--exit-on-failure", "--reconnect-seconds", "3"])
                j.wait_log("Flow state: connected")
                j.stop_server(kill=True)
                j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
                got = j.wait_exit()
                output = "".join(j.viewer_output)
                where = "without a session bus" if address == "disabled:" else "on a private session bus"
                if got != 5:
                    raise Failed(f"{where}: exit status {got}, not 5: {output}")
                if "CRITICAL" in output:
                    raise Failed(f"{where}: GLib criticals on the way: {output}")
                line = failure_line(j)
                if not line or "Transport Error" not in line or "went away" not in line or "Tried to reconnect" not in line:
                    raise Failed(f"{where}: the failure line is {line!r}")
                if "Start screen: Disconnected: Transport Error | Tried to reconnect" not in j.log():
                    raise Failed(f"{where}: the start screen did not say the session was lost")
                print(f"{where}: {line.strip()}")
    finally:
        if bus:
            bus[1].terminate()
            bus[1].wait()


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


def session_comes_back(viewer, server):
    """The server goes away mid-session and comes back (the same one: its
    certificate kept) within the reconnect time: the strip shows over the
    window meanwhile (its pixels), the session comes back by itself (the
    restarted server records a new session and its channels, the window the
    desktop again, typing reaches it); gone for longer than that time, the
    start screen says so and its Connect Again brings the session back."""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "12"])
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
        window = j.window()
        j.wait(lambda: strip_shown(j, window), "showed the reconnect strip over the window")
        if "Start screen: Disconnected" in j.log():
            raise Failed("the window gave the session up at once")
        time.sleep(2)
        j.start_server()  # the same port, the same certificate
        j.wait_log("Reconnected after")
        j.wait_log("Reconnect strip: gone")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "recorded the session confirmed again")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                      "recorded the input channel opened again")
        window = j.window()
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again")
        j.activate(window)
        type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed after the session came back")
        if failure_line(j):
            raise Failed(f"a session that came back printed a failure: {failure_line(j)!r}")
        print("came back: " + [ln for ln in j.log().splitlines() if "Reconnected after" in ln][-1].split(" - ", 1)[1])

        # Away for longer than the reconnect time: the session is lost, the
        # start screen offers to connect again.
        j.stop_server(kill=True)
        j.wait_log("Reconnecting gave up after", timeout=40)
        j.wait_log("Start screen: Disconnected: Transport Error | Tried to reconnect")
        placed = j.wait(lambda: re.findall(r'Start screen button: "Connect Again" (\d+),(\d+)', j.log()),
                        "placed the Connect Again button")
        x, y = placed[-1]
        line = failure_line(j)
        if not line or "went away" not in line:
            raise Failed(f"the failure line is {line!r}")
        print("lost: " + line.strip())
        j.start_server()
        mark_connected = j.log().count("Flow state: connected")
        j.activate(window)
        j.xdotool("mousemove", "--window", window, x, y, "click", "1")
        j.wait_log("Connect again: ")
        j.wait_log("Flow state: connected", count=mark_connected + 1)
        j.wait_record(lambda e: e["event"] == "session_confirmed", "recorded the session after Connect Again")
        window = j.window()
        j.wait(lambda: j.shows_pattern(window), "showed the desktop after Connect Again")


def escape_stops_reconnecting_and_connect_again(viewer, server):
    """The server goes away mid-session: while the window tries to connect
    again (the strip and the loading screen over it), letters, Space and
    Return typed on stop nothing, Escape stops the attempts at once (the keyboard stayed with the desktop's view, taken
    away with the session, so Escape reached nothing), the start screen
    says the session was lost and its Connect Again, clicked once the
    server is back, brings the session back. Then the server goes away for
    longer than the window tries: the attempts give up by themselves and
    Connect Again works as well (the address field, given the keyboard
    instead, opened its suggestions over the button)."""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "8"])
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")

        def placements():
            return re.findall(r'Start screen button: "Connect Again" (\d+),(\d+)', j.log())

        def connect_again(what, before):
            placed = j.wait(lambda: placements()[before:], f"{what}: placed the Connect Again button")
            x, y = placed[-1]
            connected = j.log().count("Flow state: connected")
            mark = j.mark()
            j.activate(window)
            click_at(j, window, x, y)
            j.wait_log("Connect again: ")
            j.wait_log("Flow state: connected", count=connected + 1)
            j.wait_record(lambda e: e["event"] == "session_confirmed", f"{what}: recorded the session", mark)
            j.wait(lambda: j.shows_pattern(j.window()), f"{what}: showed the desktop after Connect Again")

        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
        window = j.window()
        j.wait(lambda: strip_shown(j, window), "showed the reconnect strip")
        before = len(placements())
        # Typing on into the window, Space and Return too, stops nothing:
        # only Escape (or a click on Cancel) does.
        j.activate(window)
        j.key("a", "space", "b", "Return")
        time.sleep(0.5)
        if "Reconnecting cancelled by the user" in j.log() or "Start screen: " in j.log():
            raise Failed("keys typed while the window reconnected stopped the reconnection")
        attempts = j.log().count("Reconnecting: attempt")
        j.key("Escape")
        j.wait_log("Reconnecting cancelled by the user", timeout=3)
        # ("Tried to reconnect" too once an attempt had started.)
        j.wait_log("Start screen: Disconnected: Transport Error")
        time.sleep(3)  # past the next attempt's pause
        if j.log().count("Reconnecting: attempt") > attempts + 1:
            raise Failed("the window went on trying after Escape")
        if strip_shown(j, window):
            raise Failed("the reconnect strip stayed after Escape")
        print("Escape stopped the reconnection after " + str(attempts) + " attempt(s)")
        j.start_server()  # the same port, the same certificate
        connect_again("after Escape", before)

        before = len(placements())
        j.stop_server(kill=True)
        j.wait_log("Reconnecting gave up after", timeout=30)
        j.start_server()
        connect_again("after giving up", before)
        print("Connect Again brought the session back after Escape and after the attempts gave up")


def reconnect_waits_for_the_user(viewer, server):
    """The server goes away mid-session and comes back at once, but the
    viewer's reconnection has to ask the user something: its certificate
    changed, or (a sign-in server started again) the password typed at the
    start is no longer taken. The question stays up past the reconnect time
    while the user reads it (it once went away when that time ran out, the
    start screen saying the server or the network went away), with no
    reconnect strip over it; answered, the session comes back."""
    limit = 5
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", str(limit)])
        old = j.fingerprint
        j.stop_server(kill=True)
        j.start_server()  # the same port, another certificate
        if j.fingerprint == old:
            raise Failed("the server came back with the same certificate")
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the warning")
        time.sleep(limit + 3)
        states = re.findall(r"Flow state: (\w+)", j.log())
        if "Reconnecting gave up" in j.log() or "Start screen: Disconnected" in j.log() or states[-1] != "certificatePrompt":
            raise Failed(f"the certificate prompt went away while the user read it (flow: {states[-3:]})")
        if strip_shown(j, window):
            raise Failed("the reconnect strip stays over the certificate prompt")
        buttons = placed_buttons(j, "Certificate prompt")
        confirm = [label for label in buttons if label not in ("Trust Certificate", "Cancel",
                                                                "What is a TLS certificate?")]
        j.activate(window)

        def confirmed():
            if "Certificate prompt: confirmation on" not in j.log():
                click_at(j, window, *buttons[confirm[0]][:2])
                _soon(lambda: "Certificate prompt: confirmation on" in j.log(), timeout=5)
            return "Certificate prompt: confirmation on" in j.log()
        j.wait(confirmed, "ticked the confirmation")
        connected = j.log().count("Flow state: connected")

        def trusted():
            if j.log().count("Flow state: connected") <= connected:
                x, y, _ = placed_buttons(j, "Certificate prompt")["Trust Certificate"]
                click_at(j, window, x, y)
                _soon(lambda: j.log().count("Flow state: connected") > connected, timeout=5)
            return j.log().count("Flow state: connected") > connected
        j.wait(trusted, "connected after the confirmed Trust Certificate")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "recorded the session on the new server")
        j.wait(lambda: j.shows_pattern(j.window()), "showed the desktop again")
        if j.fingerprint not in trusted_fingerprints(j).values():
            raise Failed(f"the confirmed certificate {j.fingerprint} was not stored: {trusted_fingerprints(j)} (before: {old})")
        if failure_line(j):
            raise Failed(f"a session that came back printed a failure: {failure_line(j)!r}")
        print("certificate: the prompt stayed past the reconnect time; trusted, the session came back")

    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True, keep_identity=True) as j:
        j.open_viewer(j.connection_file(user=j.credentials["user"], password=j.credentials["password"]),
                      args=["--reconnect-seconds", str(limit)])
        j.wait_log("Display mapped: 1 heads")
        old = j.credentials["password"]
        j.stop_server(kill=True)
        j.start_server()  # the same certificate, a new password
        if j.credentials["password"] == old:
            raise Failed("the server came back with the same password")
        j.wait_log("Flow state: authenticationPrompt")
        window = j.window()
        time.sleep(limit + 3)
        states = re.findall(r"Flow state: (\w+)", j.log())
        if "Reconnecting gave up" in j.log() or "Start screen: Disconnected" in j.log() or states[-1] != "authenticationPrompt":
            raise Failed(f"the credentials screen went away while the user read it (flow: {states[-3:]})")
        if strip_shown(j, window):
            raise Failed("the reconnect strip stays over the credentials screen")
        connected = j.log().count("Flow state: connected")
        j.activate(window)
        # The rejected password is focused (and selected): typed over.
        j.type(j.credentials["password"])
        j.key("Return")
        j.wait(lambda: j.log().count("Flow state: connected") > connected, "connected with the new password")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "recorded the session on the new server")
        j.wait(lambda: j.shows_pattern(j.window()), "showed the desktop again")
        print("credentials: the screen stayed past the reconnect time; the new password signed in")


def tcp_stall_ridden_out(viewer, server):
    """The server stops answering for 12 s (SIGSTOP, then SIGCONT), longer
    than the WebSocket streams' idle timeout: the session comes back by
    itself (ridden out or connected again), without a failure line, and
    typing reaches the server again."""
    with Journey(viewer, server, pixels=False) as j:
        window = connect_and_focus(j)
        j.server.send_signal(signal.SIGSTOP)
        try:
            time.sleep(12)
        finally:
            j.server.send_signal(signal.SIGCONT)
        j.wait(lambda: "Reconnect strip: gone" in j.log() or "Session lost" not in j.log(), "came back")
        window = j.window()
        j.activate(window)
        type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed after the stall")
        if failure_line(j) or "Start screen: Disconnected" in j.log():
            raise Failed(f"the stall ended the session: {failure_line(j)!r}")
        print("ridden out" if "Session lost" not in j.log() else
              "reconnected: " + [ln for ln in j.log().splitlines() if "Reconnected after" in ln][-1].split(" - ", 1)[1])


def quic_blackout_ridden_out(viewer, server):
    """Over QUIC, the network drops every datagram both ways for 8 s (the
    UDP relay between the viewer and the server blacked out), shorter than
    the idle timeout: the session stays up and typing reaches the server
    afterwards; then for 12 s, longer than it: the session is connected
    again by itself, and typing reaches the server again."""
    relay_bin = os.environ.get("ZUL_UDP_RELAY") or os.path.join(os.path.dirname(server), "..", "udp-relay",
                                                                "zul-udp-relay")
    with Journey(viewer, server, ["--quic"], pixels=False) as j:
        relay = subprocess.Popen([relay_bin, "--server", str(j.port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            relay_port = int(relay.stdout.readline().split()[1])
            entry = j.connection_file(transport="quic", quicport=relay_port, webport=j.port, authToken="demo-token",
                                      sessionid="demo")
            j.open_viewer(entry)
            j.wait_log("Display mapped: 1 heads")
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          "opened the input channel")
            window = j.window()
            j.activate(window)
            type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed over QUIC")
            relay.stdin.write("blackout on\n")
            relay.stdin.flush()
            time.sleep(8)
            relay.stdin.write("blackout off\n")
            relay.stdin.flush()
            type_until_recorded(j, KC["q"], j.mark(), "recorded a key typed after the blackout")
            if "Session lost" in j.log() or failure_line(j):
                raise Failed(f"the blackout ended the session: {failure_line(j)!r}")
            # 12 s, past the idle timeout: the connection is lost and made
            # again by itself once the datagrams pass.
            relay.stdin.write("blackout on\n")
            relay.stdin.flush()
            time.sleep(12)
            relay.stdin.write("blackout off\n")
            relay.stdin.flush()
            j.wait_log("Reconnected after")
            type_until_recorded(j, KC["e"], j.mark(), "recorded a key typed after the longer blackout")
            if failure_line(j):
                raise Failed(f"the longer blackout ended the session: {failure_line(j)!r}")
            came_back = [ln for ln in j.log().splitlines() if "Reconnected after" in ln][-1].split(" - ", 1)[1]
        finally:
            relay.terminate()
            counts = relay.communicate(timeout=30)[1]
        print("8 s ridden out; 12 s: " + came_back + "; relay: " + " | ".join(counts.strip().splitlines()))


def glib_complaints(j):
    """The GLib criticals and warnings the viewer printed (a freed widget
    used shows as "invalid unclassed pointer" and "assertion
    'GTK_IS_WIDGET (widget)' failed")."""
    return [ln.strip() for ln in j.viewer_output if "-CRITICAL **" in ln or "GObject-WARNING **" in ln]


def connection_menu_during_the_outage(viewer, server):
    """A person on a bad network reaches for the Connection menu: used once
    while the session runs, then the server frozen (SIGSTOP) for 5 s while
    a Shift chord is typed and the menu opened again (the window answers),
    then the server killed and started again on the same port while the
    menu is opened once more during the reconnection. The frozen server gets
    the chord once when it runs again (every key-down with its key-up, none
    twice, no reconnection); the session comes back by itself and typing
    reaches the new server; the viewer prints no GLib critical on the way
    (the menu bar kept pointing at the Connection item it had opened,
    removed when the menu's items changed with the session, and the next
    menu opened used the freed widget)."""
    # The menus used while the stream runs at its full pace.
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True, frame_interval=STREAM_PACE) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "30"])
        type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed in the session")
        open_connection_menu(j, window)
        j.key("Escape")
        time.sleep(0.5)
        j.activate(window)
        mark = j.mark()
        j.server.send_signal(signal.SIGSTOP)
        try:
            started = time.monotonic()
            j.keycode(KC["ShiftLeft"], True)
            for name in ("q", "e"):
                j.tap(KC[name])
                time.sleep(0.1)
            j.keycode(KC["ShiftLeft"], False)
            open_connection_menu(j, window)
            j.key("Escape")
            opened = time.monotonic() - started
            time.sleep(max(0.0, 5 - opened))
        finally:
            j.server.send_signal(signal.SIGCONT)
        want = [("down", "Shift"), ("down", "Q"), ("up", "Q"), ("down", "E"), ("up", "E"), ("up", "Shift")]
        # (The menu's Escape, pressed before it was open, reaches the desktop.)
        def chord():
            return [k[:2] for k in key_events(j.since(mark)) if k[1] != "Escape"]
        j.wait(lambda: chord() == want or len(chord()) > len(want), "recorded the chord typed while the server was frozen")
        time.sleep(0.5)
        got = chord()
        if got != want:
            raise Failed(f"the frozen server got {got}, not {want}")
        if "Session lost" in j.log():
            raise Failed("a 5 s freeze ended the session")
        print(f"frozen 5 s: the menu opened {opened:.1f} s into it; the chord arrived once, every key let go")

        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
        window = j.window()
        open_connection_menu(j, window, escape=False)
        j.key("Escape")  # closes the open menu; the reconnection goes on
        j.start_server()  # the same port, the same certificate
        j.wait_log("Reconnected after")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                      "recorded the input channel opened again")
        window = j.window()
        j.activate(window)
        mark = j.mark()
        type_until_recorded(j, KC["e"], mark, "recorded a key typed after the session came back")
        ups = {k[1] for k in key_events(j.since(mark)) if k[0] == "up"}
        downs = {k[1] for k in key_events(j.since(mark)) if k[0] == "down"}
        if ups - downs:
            raise Failed(f"the new session got key-ups without their key-down: {ups - downs}")
        complaints = glib_complaints(j)
        if complaints:
            raise Failed("the viewer complained on the way: " + " | ".join(complaints[:4]))
        print("killed and started again: the menu opened during the reconnection, the session came back, "
              "no GLib critical")


def log_time(line):
    """A log line's time in seconds (the log's local time)."""
    return datetime.datetime.strptime(line[:26], "%Y-%m-%d %H:%M:%S,%f").timestamp()


def frozen_server_reconnect_runs_its_time(viewer, server):
    """The server freezes mid-session (SIGSTOP) for longer than the viewer
    waits (`--reconnect-seconds 20`, `--exit-on-failure`): its kernel still
    takes the TCP connections, so every attempt's TLS handshake times out.
    The viewer keeps trying for the whole time it was given (it gave up at
    the first timed-out handshake, 11 s in, with "A secure connection could
    not be made. Check that the address and port are those of the server."
    and status 2, as if the address were wrong), then says the server or the
    network went away, and ends with the session-lost status 5. What the
    reconnect strip says meanwhile stays true: how long ago the connection
    was lost and when the window gives up, counted down each second."""
    with Journey(viewer, server, pixels=False) as j:
        connect_and_focus(j, args=["--exit-on-failure", "--reconnect-seconds", "20"])
        j.server.send_signal(signal.SIGSTOP)
        try:
            j.wait_log("Session lost", timeout=30)
            lost = time.monotonic()
            got = j.wait_exit(timeout=60)
            waited = time.monotonic() - lost
        finally:
            j.server.send_signal(signal.SIGCONT)
        line = failure_line(j) or ""
        attempts = re.findall(r"Reconnecting: attempt (\d+)", j.log())
        if got != 5:
            raise Failed(f"exit status {got}, not 5, {waited:.0f} s after the loss: {line!r}")
        if "went away" not in line or "Tried to reconnect" not in line or "Check that the address" in line:
            raise Failed(f"the failure line is {line!r}")
        if waited < 15:
            raise Failed(f"gave up {waited:.0f} s after the loss, not after the 20 s it was given")
        print(f"gave up {waited:.0f} s after the loss after {attempts[-1] if attempts else 0} attempts: {line.strip()}")
        # What the strip said was true while it showed, read each second:
        # when the connection was lost, and when the window gives up (an
        # attempt's TLS handshake takes 10 s against the frozen server, and
        # the strip said "the connection was lost 1 s, giving up in 18 s"
        # all along).
        stamped = [(log_time(ln), ln.split(" - ", 1)[1]) for ln in j.log().splitlines() if " - " in ln]
        lost_at = next(t for t, text in stamped if text.startswith("Session lost"))
        gave_up_at = next(t for t, text in stamped if text.startswith("Reconnecting gave up"))
        strip = [(t, text) for t, text in stamped if text.startswith("Reconnect strip: Reconnecting")]
        wrong = []
        at = strip[0][0]
        while at < gave_up_at - 1:
            shown = [text for t, text in strip if t <= at][-1]
            left = re.search(r"giving up in (\d+) s", shown)
            ago = re.search(r"lost (\d+) s ago", shown)
            if not left or abs(at + int(left.group(1)) - gave_up_at) > 2:
                wrong.append(f"{at - lost_at:.0f} s after the loss, {gave_up_at - at:.0f} s before it gave up: {shown!r}")
            elif "Connecting again" in shown and (not ago or abs(at - int(ago.group(1)) - lost_at) > 2):
                wrong.append(f"{at - lost_at:.0f} s after the loss: {shown!r}")
            at += 1
        if wrong:
            raise Failed("the strip said what was no longer true: " + " | ".join(wrong[:3]))
        print(f"the strip was told {len(strip)} times, each second true")



UNSTABLE_BANNER = "Banner: Connection Status: Unstable: Your network connection may cause some issues."


def box_samples(j, box):
    """Every second pixel of the screen's box (x, y, width, height)."""
    pw, _, rgb = picture(j.home.env)
    x, y, w, h = box
    return [tuple(rgb[(row * pw + col) * 3:(row * pw + col) * 3 + 3]) for row in range(y, y + h, 2)
            for col in range(x, x + w, 2)]


def changed_share(a, b):
    """The share of the samples that differ by more than 48 in a channel."""
    return sum(1 for p, q in zip(a, b) if max(abs(u - v) for u, v in zip(p, q)) > 48) / max(len(a), 1)


def frozen_server_said_until_it_answers(viewer, server):
    """The server freezes mid-session (SIGSTOP): within the viewer's
    warning time (5 s without an answer to the server's pings, which come
    every second) a banner over the frozen desktop says the connection is
    unstable (the log, and its title's pixels against the same place frozen
    before it), and the server going on (SIGCONT) takes it away within a
    few seconds while the session runs on (no loss, a typed key reaches the
    server). Frozen again until the transport gives up: the banner stays
    meanwhile, then goes with the session, so that no notice about a
    session that is gone stands over the reconnect strip, and the session
    comes back. The window said nothing before the transport gave up, 10 s
    in (only the Dashboard button's dot turned orange, at the same
    moment)."""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "40"])
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        x0, y0, _, _ = j.geometry(window)
        # The middle of the window, where the banner's icon and two lines
        # stand (a banner of more lines puts its title higher).
        title = (x0 + 340, y0 + 360, 340, 200)
        # Past the banner of the start (no sound server runs here).
        let_speakers_banner_go(j)

        def freeze_until_told(count):
            """Freezes the server; returns the seconds until the banner was
            told, the title's samples frozen before it and with it."""
            j.server.send_signal(signal.SIGSTOP)
            stopped = time.monotonic()
            time.sleep(3)  # the last frames are in: the desktop stands still
            frozen = box_samples(j, title)
            j.wait_log(UNSTABLE_BANNER, count=count, timeout=16)
            told = time.monotonic() - stopped
            time.sleep(0.3)  # its fade-in
            return told, frozen, box_samples(j, title)

        try:
            told, frozen, shown = freeze_until_told(1)
        finally:
            # At once: the streams give up 10 s after the freeze.
            j.server.send_signal(signal.SIGCONT)
        answered = time.monotonic()
        print(f"told {told:.1f} s after the freeze; {changed_share(frozen, shown):.2f} of the banner's place "
              "changed over the frozen desktop")
        if told > 8:
            raise Failed(f"the window said the server was not answering only {told:.1f} s after it froze")
        if changed_share(frozen, shown) < 0.05:
            raise Failed("no banner showed over the frozen desktop")
        j.wait(lambda: "Banner: gone" in j.log().rsplit(UNSTABLE_BANNER, 1)[1], "took the banner away", timeout=8)
        print(f"the banner went {time.monotonic() - answered:.1f} s after the server went on")
        j.activate(window)
        type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed once the server answered")
        if "Session lost" in j.log() or failure_line(j):
            raise Failed(f"the session was lost: {failure_line(j)!r}")

        # Frozen until the transport gives up: the notice stays until then,
        # and goes with the session.
        try:
            told, frozen, shown = freeze_until_told(2)
            time.sleep(2.5)
            later = box_samples(j, title)
            lost_by_then = "Session lost" in j.log()
            j.wait_log("Session lost", timeout=40)
            time.sleep(1)
            after = j.log().rsplit("Session lost", 1)[1]
            strip = strip_shown(j, j.window())
        finally:
            j.server.send_signal(signal.SIGCONT)
        print(f"frozen again: told after {told:.1f} s, {changed_share(frozen, later):.2f} of the middle changed 2.5 s "
              f"later{' (the session lost by then)' if lost_by_then else ''}")
        if not lost_by_then and changed_share(frozen, later) < 0.05:
            raise Failed("the banner went while the server still did not answer")
        if "Banner: gone" not in after:
            raise Failed("the unstable banner stayed after the session was lost")
        if not strip:
            raise Failed("no reconnect strip after the loss")
        print("lost: the banner went, the strip shows")
        j.wait(lambda: "Reconnected after" in j.log(), "reconnected", timeout=60)
        print("the session came back")


def escape_at_once_says_reconnecting_stopped(viewer, server):
    """The server goes away mid-session and Escape is pressed at once, while
    the strip says the window will try again in a second: the attempts stop
    before the first one, and the start screen (and the failure line) say
    that the session was lost and reconnecting stopped before its first
    attempt (it said only that the session was lost, as if reconnecting had
    never been on offer), and Connect Again brings the session back. (Should
    the first attempt start before Escape arrives, on a loaded machine, the
    session is brought back and lost again, up to three times.)"""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "30"])
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")

        def connect_again():
            placed = re.findall(r'Start screen button: "Connect Again" (\d+),(\d+)', j.log())
            connected = j.log().count("Flow state: connected")
            mark = j.mark()
            j.activate(j.window())
            click_at(j, j.window(), *placed[-1])
            j.wait_record(lambda e: e["event"] == "session_confirmed", "recorded the session after Connect Again",
                          mark)
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          "opened the input channel again", mark)
            # The server's channels open before the window's session runs: a
            # server gone in between fails the connection (nothing to
            # reconnect to yet), which is not what the next round shows.
            j.wait_log("Flow state: connected", count=connected + 1)
            j.wait(lambda: j.shows_pattern(j.window()), "showed the desktop after Connect Again")

        for round_ in range(3):
            start = len(j.log())
            j.stop_server(kill=True)
            j.wait(lambda: "Reconnect strip: Reconnecting to 127.0.0.1" in j.log()[start:], "showed the strip")
            j.key("Escape")
            j.wait(lambda: "Reconnecting cancelled by the user" in j.log()[start:], "stopped on Escape", timeout=3)
            j.wait(lambda: "Start screen: Disconnected" in j.log()[start:], "showed the start screen")
            time.sleep(2.5)  # past the first attempt's pause
            j.start_server()
            j.wait(lambda: 'Start screen button: "Connect Again"' in j.log()[start:], "placed Connect Again")
            if "Reconnecting: attempt" not in j.log()[start:]:
                break
            print(f"round {round_ + 1}: the first attempt started before Escape arrived; again")
            connect_again()
        else:
            raise Failed("the first attempt started before Escape each time")
        line = [ln for ln in j.log()[start:].splitlines() if "Start screen: Disconnected" in ln][-1].split(" - ", 1)[1]
        print(line)
        if "Reconnecting stopped before its first attempt" not in line or "went away" not in line:
            raise Failed(f"the start screen says {line!r}")
        said = failure_line(j) or ""
        if "Reconnecting stopped before its first attempt" not in said:
            raise Failed(f"the failure line is {said!r}")
        connect_again()
        print("Connect Again brought the session back")


ALPHABET = "qwertyuiopasdfghjklzxcvbnm"
# The letters' X keycodes on the US layout the journeys' X servers have.
LETTER_KEYCODES = {**{c: 24 + i for i, c in enumerate("qwertyuiop")}, **{c: 38 + i for i, c in enumerate("asdfghjkl")},
                   **{c: 52 + i for i, c in enumerate("zxcvbnm")}}


def typing_right_after_the_session_comes_back(viewer, server):
    """Over WebSocket and over QUIC: the server killed mid-session and
    started again on the same port (its certificate kept); once the session
    is back by itself and the desktop shows, the user types a word straight
    away, without clicking into the window, which never stopped being the
    active one (Shift was held as the server went, and the user typed on
    while the window reconnected): every key reaches the new server once,
    down then up, in order, with no Shift let go that the new session never
    saw pressed."""
    word = "qeqa"
    for transport in ("websocket", "quic"):
        with Journey(viewer, server, ["--pattern", "jpeg"] + (["--quic"] if transport == "quic" else []),
                     keep_identity=True) as j:
            entry = j.connection_file(transport=transport, quicport=j.port, webport=j.port, authToken="demo-token",
                                      sessionid="demo")
            j.open_viewer(entry, args=["--reconnect-seconds", "30"])
            j.wait_log("Display mapped: 1 heads")
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          "opened the input channel")
            window = j.window()
            j.activate(window)
            type_until_recorded(j, KC["a"], j.mark(), f"{transport}: recorded a key typed in the session")
            # Shift held as the server goes; the user goes on typing into
            # the window while it reconnects.
            j.keycode(KC["ShiftLeft"], True)
            time.sleep(0.3)
            j.stop_server(kill=True)
            time.sleep(0.5)
            for letter in "qe":
                j.tap(KC[letter])
                time.sleep(0.2)
            j.keycode(KC["ShiftLeft"], False)
            time.sleep(3)
            j.start_server()  # the same port, the same certificate
            j.wait(lambda: "Reconnected after" in j.log(), "reconnected", timeout=60)
            # Typed on at once, a letter every 50 ms, as the desktop comes
            # back (its view is made, and made again as the session's
            # settings bind): once a key arrives, every later one does,
            # each down then up, in order. (The word below is typed only
            # once the desktop shows, a second later: by then both views
            # had long been made.)
            mark = j.mark()
            typed = ALPHABET * 2
            for letter in typed:
                j.tap(LETTER_KEYCODES[letter], hold=0.02)
                time.sleep(0.03)
            time.sleep(1)
            got = [k[:2] for k in key_events(j.since(mark))]
            downs = "".join(name for action, name in got if action == "down")
            pairs = [(action, name) for name in downs for action in ("down", "up")]
            if not downs or got != pairs or not typed.endswith(downs):
                raise Failed(f"{transport}: typed {typed!r} as the session came back, the server got {got}")
            print(f"{transport}: typed on as the session came back, the last {len(downs)} of {len(typed)} "
                  "letters arrived, each down and up")
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          f"{transport}: recorded the input channel opened again")
            j.wait(lambda: j.shows_pattern(j.window()), f"{transport}: showed the desktop again")
            time.sleep(1)
            j.activate(j.window())
            mark = j.mark()
            for letter in word:
                j.tap(KC[letter])
                time.sleep(0.15)
            want = [(action, letter) for letter in word for action in ("down", "up")]
            _soon(lambda: len(key_events(j.since(mark))) >= len(want), timeout=5)
            time.sleep(0.5)
            got = [k[:2] for k in key_events(j.since(mark))]
            if got != want:
                raise Failed(f"{transport}: typed {word!r} after the session came back, the server got {got}")
            print(f"{transport}: {word!r} typed right after the session came back reached the server once")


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
    with Journey(viewer, server, pixels=False) as j:
        window = connect_and_focus(j)
        # Pressed again only while the viewer heard of no close (openbox
        # now and then misses a synthetic Alt+F4 on a loaded machine).
        j.alt_f4(window)
        expect_clean_end(j, "Alt+F4")


# How the demo server records a session the viewer closed: the WebSocket's
# normal closure. A connection cut (the process gone without closing) reads
# "peer closed connection without sending TLS close_notify".
CLOSED_BY_THE_VIEWER = "websocket connection closed: (code: 1000)"


def session_closed_by_the_viewer(j, how, within=10):
    """The server's record of the session's end says the viewer closed it
    (not a cut connection). Read without j.wait, which gives up once the
    viewer has ended with a status other than 0."""
    end = time.monotonic() + within
    while True:
        ended = [e for e in j.record() if e["event"] == "session_ended"]
        if ended:
            break
        if time.monotonic() > end:
            raise Failed(f"{how}: the server recorded no end of the session")
        time.sleep(0.05)
    if CLOSED_BY_THE_VIEWER not in ended[0]["reason"]:
        raise Failed(f"{how}: the server saw the session cut, not closed: {ended[0]['reason']!r}")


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


def said_no_warning(j, how):
    """The viewer's terminal holds no GLib warning: an end the person asked
    for is no failure. (The server's close of the data channels, which
    follows the viewer's close of the session, was warned about as a
    failed receive on each of them.)"""
    said = glib_warnings(j)
    if said:
        raise Failed(f"{how}: the viewer warned on its terminal: {said}")


def every_end_closes_the_session_in_order(viewer, server):
    """Each way a person ends the viewer during a session (a table of
    cases, a fresh viewer each): SIGTERM (a logout's or a shutdown's), the
    application menu's Quit, Alt+F4 on the last window, and the Connection
    menu's Disconnect (the viewer stays on its start view, then SIGTERM).
    Each ends with status 0, the server records the session closed by the
    viewer, the framework ended in order first (the session's loop ended,
    its thread joined), and the viewer's terminal holds no warning."""
    def by_signal(j, window):
        j.proc.send_signal(signal.SIGTERM)

    def by_alt_f4(j, window):
        j.alt_f4(window)

    def by_disconnect(j, window):
        mark = j.mark()
        if not j.click_for_popup(window, CONNECTION_MENU_AT, over=MENU_DISCONNECT_AT, timeout=TIMEOUT):
            raise Failed("Disconnect: a click on Connection in the menu bar showed no menu")
        j.xdotool("mousemove", "--window", window, *map(str, MENU_DISCONNECT_AT), "click", "1")
        j.wait_record(lambda e: e["event"] == "session_ended", "Disconnect: recorded the session's end",
                      mark=mark, timeout=15)
        session_closed_by_the_viewer(j, "Disconnect")
        j.wait_log("Flow state: start")
        # The data channels' ends arrive after the session's.
        time.sleep(2)
        if j.proc.poll() is not None:
            raise Failed(f"Disconnect: the viewer ended ({j.proc.returncode}) with the session")
        said_no_warning(j, "Disconnect")
        j.proc.send_signal(signal.SIGTERM)
    ends = (("SIGTERM", by_signal), ("Quit", quit_from_the_app_menu), ("Alt+F4", by_alt_f4),
            ("Disconnect", by_disconnect))
    with Journey(viewer, server) as j:
        for how, end in ends:
            j.stop_server()
            j.start_server()
            window = connect_and_focus(j)
            j.wait_log("Status changed to ConnectedStreaming")
            end(j, window)
            status = j.wait_exit(timeout=15)
            if status != 0:
                raise Failed(f"{how}: the viewer ended with status {status}")
            session_closed_by_the_viewer(j, how)
            framework_ended_in_order(j, how)
            said_no_warning(j, how)


def display_gone_closes_the_session(viewer, server):
    """The viewer's X server goes away during a session (a table of cases,
    a fresh display each: stopped, as at a logout, and killed, as in a
    crash). The viewer says so on standard error and in its log ("the
    display went away"), closes the session as Quit does (the server
    records the viewer's close, not a cut) and ends with status 6 within
    seconds; no viewer process is left. GDK's own end exited at once with
    status 1, saying nothing, the session cut."""
    for how, sig in (("display stopped", signal.SIGTERM), ("display killed", signal.SIGKILL)):
        with Journey(viewer, server, pixels=False) as j:
            connect_and_focus(j)
            j.wait_log("Status changed to ConnectedStreaming")
            j.display.send_signal(sig)
            j.display.wait()
            status = j.wait_exit(timeout=10)
            if status != 6:
                raise Failed(f"{how}: the viewer ended with status {status}, not 6 (the display went away)")
            session_closed_by_the_viewer(j, how)
            if "the display went away" not in j.log():
                raise Failed(f"{how}: the log does not say the display went away")
            said = "".join(j.viewer_output)
            if "zulviewer: the display went away" not in said:
                raise Failed(f"{how}: the viewer said {said[-300:]!r} on its terminal, not that the display went away")
            framework_ended_in_order(j, how)
            left = viewers_left(j)
            if left:
                raise Failed(f"{how}: viewer processes still run: {left}")


def suggested_button_pixels(j):
    """How many of the screen's pixels have the theme's blue of a suggested
    action (the sheet's "Disconnect" button: about 46,128,227)."""
    pw, ph, rgb = picture(j.home.env)
    return sum(1 for i in range(0, pw * ph * 3, 3)
               if rgb[i] < 70 and 110 < rgb[i + 1] < 150 and rgb[i + 2] > 200)


def close_asked_until_sheet(j, press):
    """`press` (Alt+F4 on the connected window) until the confirmation sheet
    shows (openbox now and then misses a synthetic Alt+F4), and until its
    "Disconnect" button is on the screen (its pixels)."""
    shown = j.log().count("Sheet shown: confirmDisconnect")
    for _ in range(5):
        press()
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline and j.log().count("Sheet shown: confirmDisconnect") == shown:
            time.sleep(0.1)
        if j.log().count("Sheet shown: confirmDisconnect") > shown:
            j.wait(lambda: suggested_button_pixels(j) > 2000, "showed the sheet's Disconnect button")
            return
    raise Failed("Alt+F4 never showed the disconnect confirmation")


def disconnect_sheet_answered_by_keyboard(viewer, server):
    """A connection whose file asks to confirm a disconnection
    (`promptreconnect=0`): the user comes back from another program (an
    xterm) and closes the viewer's window at once (Alt+F4): the sheet asks
    "Are you sure you want to disconnect"; Escape cancels it (the session
    goes on, a letter typed then reaches the server); back again and Alt+F4,
    Return disconnects: the session ends at the server and the viewer with
    status 0. Neither Escape nor Return reaches the server. (The sheet took
    no keys: put on the connection screens before they were shown, it
    never had the focus, which the remote display, hidden with its page,
    had just taken.)"""
    need_tools(("xterm", "xterm"))
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        entry = j.connection_file(sessionid="demo", authtoken="demo-token")
        with open(entry, "a") as f:
            f.write("\n[options]\npromptreconnect=0\n")
        j.open_viewer(entry)
        j.wait_log("Display mapped: 1 heads")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        window = j.window()
        other = OtherProgram(j)
        try:
            for answer in ("Escape", "Return"):
                def back_and_close():
                    # From the other program back to the viewer, and Alt+F4
                    # straight away.
                    other.activate()
                    j.xdotool("windowactivate", "--sync", window, "key", "alt+F4")
                close_asked_until_sheet(j, back_and_close)
                j.key(answer)
                if answer == "Return":
                    break
                mark = j.mark()
                end = time.monotonic() + TIMEOUT
                # Once the sheet has gone the desktop has the keys again.
                while not [e for e in j.since(mark) if e["event"] == "key" and e.get("text") == "a"]:
                    if time.monotonic() > end:
                        raise Failed("Escape did not cancel the sheet and give the desktop the keys back "
                                     "(a letter typed never reached the server)")
                    j.key("a")
                    time.sleep(0.5)
                if [e for e in j.record() if e["event"] == "session_ended"]:
                    raise Failed("Escape on the confirmation ended the session")
            expect_clean_end(j, "Return on the disconnect confirmation")
        finally:
            other.close()
        sent = [e.get("name") for e in j.record() if e["event"] == "key" and e.get("name") in ("Escape", "Enter")]
        if sent:
            raise Failed(f"the sheet's keys reached the server too: {sent}")


# Where the menu bar's "File" and its "Close Window" (under "New Window"
# and "Open…") are in the session window (its client area, the theme's
# sizes).
FILE_MENU_AT = (111, 70)
CLOSE_WINDOW_AT = (155, 163)


def close_from_file_menu(viewer, server):
    """File > Close Window on the connected window: the session ends and
    the program with it, status 0."""
    with Journey(viewer, server, pixels=False) as j:
        window = connect_and_focus(j)
        # Clicked again until the window goes: the menu may open a moment
        # after the click that asked for it.
        def closed():
            if not j.windows() or j.proc.poll() is not None:
                return True
            j.key("Escape")  # a menu left open from a try before
            j.popups_gone()
            if j.click_for_popup(window, FILE_MENU_AT, over=CLOSE_WINDOW_AT):
                j.xdotool("mousemove", "--window", window, *map(str, CLOSE_WINDOW_AT), "click", "1")
            return _soon(lambda: not j.windows() or j.proc.poll() is not None)
        j.wait(closed, "closed the window from File > Close Window")
        expect_clean_end(j, "File > Close Window")


# The menu bar's "Connection" and, in its open menu during a session, the
# first item "Disconnect" (the session window's client area, the theme's
# sizes).
CONNECTION_MENU_AT = (224, 70)
MENU_DISCONNECT_AT = (253, 104)


# The menu bar's "View" and its first item, "Metrics in Toolbar" (the
# session window's client area, the theme's sizes); the header bar's row
# from the Input button's right edge to left of the title, where the
# Dashboard button's frame rate and latency show.
VIEW_MENU_AT = (152, 70)
MENU_METRICS_AT = (220, 106)
TOOLBAR_READOUT_ROWS = (16, 20)  # y and height
TOOLBAR_READOUT_UNTIL = 380


def metrics_in_toolbar_from_the_view_menu(viewer, server):
    """View > Metrics in Toolbar does what it says: off (the default), the
    header bar's Dashboard button shows no frame rate and latency; clicked
    in the menu bar, the readout shows ("NN fps NN ms" left of "Dashboard",
    the row's dark pixels grow); clicked again, it goes. The readout once
    showed whatever the toggle said, and the toggle changed nothing."""
    # Ten frames a second: the readout's two-figure frame rate is its ink.
    with Journey(viewer, server, ["--pattern", "jpeg"], frame_interval=STREAM_PACE) as j:
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        buttons = j.wait(lambda: (found := placed_buttons(j, "Header bar")) and "Dashboard" in found and found,
                         "laid out the header bar's Dashboard button")
        start = int(buttons["Input"][0]) + 26

        def readout_ink():
            time.sleep(1.0)  # the readout's figures come once a second
            x0, y0, _, _ = j.geometry(window)
            y, h = TOOLBAR_READOUT_ROWS
            # Up to past the Connection button's label, where the viewer
            # last logged it: the readout widens the Dashboard button and
            # moves the buttons after it right (further still when the
            # server's devices add a Devices button before them).
            connection = placed_buttons(j, "Header bar").get("Connection")
            until = max(TOOLBAR_READOUT_UNTIL, connection[0] + 45) if connection else TOOLBAR_READOUT_UNTIL
            return dark_pixels(crop(picture(j.home.env), x0 + start, y0 + y, until - start, h))

        def toggle(done):
            """Clicks View > Metrics in Toolbar (again, should the menu
            have opened a moment late) until the row's ink says `done`."""
            ink = None
            ink = None

            def reached():
                nonlocal ink
                ink = readout_ink()
                return done(ink)
            for _ in range(3):
                j.key("Escape")
                j.popups_gone()
                if not j.click_for_popup(window, VIEW_MENU_AT, over=MENU_METRICS_AT):
                    continue
                j.xdotool("mousemove", "--window", window, *map(str, MENU_METRICS_AT), "click", "1")
                if _soon(reached):
                    break
            return ink

        off = readout_ink()
        on = toggle(lambda ink: ink >= off + 40)
        off_again = toggle(lambda ink: abs(ink - off) <= 20)
        print(f"dark pixels in the header bar's row: {off} off, {on} with Metrics in Toolbar, {off_again} off again")
        if on < off + 40:
            raise Failed(f"View > Metrics in Toolbar added no readout to the toolbar (dark pixels {off} -> {on})")
        if abs(off_again - off) > 20:
            raise Failed(f"View > Metrics in Toolbar off left the readout (dark pixels {off}, on {on}, off again {off_again})")


# At GDK_SCALE=2 (the window maximal on a 1280x1024 screen, at 0,40): the
# menu bar's View and its "Dashboard…" item, in the window's pixels.
SCALED_VIEW_MENU_AT = (310, 140)
SCALED_MENU_DASHBOARD_AT = (420, 292)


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


def dashboard_fits_a_small_screen(viewer, server):
    """View > Dashboard… on a screen of 512 points in height (1280x1024 at
    GDK_SCALE=2, as a 1080p laptop at 200 % or a 1366x768 one has about as
    little): the Dashboard window opens within the screen, its bottom on it
    (its content scrolls), and Escape closes it, the session window active
    again. The panel once asked for 860 points in height and could not be
    made smaller: its lower half was off the screen and out of reach."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        j.home.env["GDK_SCALE"] = "2"
        window = connect_and_focus(j)
        screen_height = int(subprocess.run(["xdotool", "getdisplaygeometry"], env=j.home.env, capture_output=True,
                                           text=True, timeout=30).stdout.split()[1])

        panel = open_dashboard(j, window, SCALED_VIEW_MENU_AT, SCALED_MENU_DASHBOARD_AT)
        # Judged by its frame as the window manager placed it (xdotool's
        # position counts the frame's top once more).
        from menus_and_settings import framed_place
        x, y, w, h = framed_place(j, panel, "Dashboard window")
        print(f"the screen is {screen_height} pixels high")
        if y < 0 or y + h > screen_height:
            raise Failed(f"the Dashboard window's frame ({w}x{h} at {x},{y}) does not fit the screen's "
                         f"{screen_height} pixels in height: its title bar or its bottom is out of reach")
        j.activate(panel)
        j.key("Escape")
        j.wait(lambda: not j.windows("Dashboard"), "closed the Dashboard window on Escape")
        j.wait_log(f"Panel closed with Escape: 127.0.0.1:{j.port} - Dashboard")


def fits_the_screen(j, window, what, screen):
    """The window's place, checked to lie on the screen (w, h)."""
    x, y, w, h = j.geometry(window)
    print(f"{what}: {w}x{h} at {x},{y} on the {screen[0]}x{screen[1]} screen")
    if x < 0 or y < 0 or x + w > screen[0] or y + h > screen[1]:
        raise Failed(f"{what} ({w}x{h} at {x},{y}) runs off the {screen[0]}x{screen[1]} screen: "
                     f"its edge is out of reach")
    return x, y, w, h


def scrolled_offset(j):
    """How far the connection screen is scrolled (points), as last logged."""
    found = re.findall(r"Connection screen scrolled: (\d+) of (\d+)", j.log())
    return (int(found[-1][0]), int(found[-1][1])) if found else (0, 0)


def leftmost(pic, box, pick):
    """The leftmost x in the box (x, y, w, h) of the picture whose pixel
    `pick` takes, or None."""
    bx, by, bw, bh = box
    pw, ph, _ = pic
    bx, by = max(0, bx), max(0, by)
    bw, bh = min(bw, pw - bx), min(bh, ph - by)
    best = None
    for r, row in enumerate(crop(pic, bx, by, bw, bh)):
        for c in range(0, len(row), 3):
            if best is not None and c // 3 >= best - bx:
                break
            if pick(row[c], row[c + 1], row[c + 2]):
                best = bx + c // 3
                break
    return best


def sign_in_windows_fit_a_small_screen(viewer, server, screen="1024x600x24", scale=1):
    """On a small screen (1024x600, or 1280x1024 at GDK_SCALE=2: 512 points
    high) every window a person meets signing in lies on the screen: the
    start view, About (F10, Return), Connection Settings (Control+comma),
    the changed certificate's prompt and the password prompt after a wrong
    password. The window is as small as its log says ("at least WxH"): the
    screens scroll instead of setting its height (the changed certificate's
    prompt once made it about 800 pixels high, past a 720-line screen). On
    the prompt, scrolled down with the wheel, "What is a TLS certificate?"
    starts in line with the texts above it (it stood 16 pixels in), the
    confirmation and "Trust Certificate" take clicks; a wrong password
    prints no GTK critical, the right one reaches the desktop."""
    size = tuple(int(v) for v in screen.split("x")[:2])
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True, screen=screen) as j:
        if scale != 1:
            j.home.env["GDK_SCALE"] = str(scale)
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")
        time.sleep(0.5)
        fits_the_screen(j, window, "the start view", size)
        about = lambda: j.windows("About Belvar ZUL")  # noqa: E731

        def about_opened():
            j.activate(window)
            j.key("Escape")  # a menu left open from a try before
            j.popups_gone()
            if not j.key_for_popup("F10"):
                return None
            j.key("Return")
            end = time.monotonic() + 3
            while time.monotonic() < end and not about():
                time.sleep(0.1)
            return about()
        panel = j.wait(about_opened, "opened About with F10 and Return")[0]
        time.sleep(1.0)  # placed once mapped
        fits_the_screen(j, panel, "the About window", size)
        j.activate(panel)
        j.key("Escape")
        j.wait(lambda: not about(), "closed About with Escape")
        panel = j.open_by_key(window, "ctrl+comma", "Connection Settings", "opened Connection Settings")[0]
        time.sleep(1.0)
        fits_the_screen(j, panel, "Connection Settings", size)
        j.activate(panel)
        j.key("Escape")
        j.wait(lambda: not j.windows("Connection Settings"), "closed Connection Settings with Escape")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()

        # Another certificate than the one trusted for the server.
        j.pin()
        known = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul", "known_hosts.json")
        with open(known) as f:
            stored = json.load(f)
        stored[j.host]["fingerprint"] = "ab" * 32
        with open(known, "w") as f:
            json.dump(stored, f)
        j.open_viewer(j.connection_file(), pin=False)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the prompt")
        time.sleep(0.5)
        _, _, first_w, first_h = fits_the_screen(j, window, "the changed certificate's prompt", size)
        # As small as the log says it can be made.
        least = re.search(r"Window size \d+x\d+, at least (\d+)x(\d+)", j.log())
        if not least:
            raise Failed("the log names no least window size")
        least = (int(least.group(1)) * scale, int(least.group(2)) * scale)
        j.xdotool("windowsize", window, "100", "100")
        time.sleep(1.0)
        _, _, w, h = fits_the_screen(j, window, "the prompt's window made as small as it goes", size)
        # The header bar's own decoration may add a few pixels.
        if w > least[0] + 8 * scale or h > least[1] + 8 * scale:
            raise Failed(f"the window goes down to {w}x{h} only, not to the {least[0]}x{least[1]} its log says")
        # Back to its first size, where the prompt's buttons were placed.
        j.xdotool("windowsize", window, str(first_w), str(first_h))
        time.sleep(1.0)
        _, _, w, h = j.geometry(window)

        # Down to the prompt's buttons with the wheel.
        j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
        for _ in range(40):
            j.xdotool("click", "5")
            time.sleep(0.05)
        time.sleep(0.5)
        offset, most = scrolled_offset(j)
        print(f"the prompt scrolled {offset} of {most} points")
        buttons = placed_buttons(j, "Certificate prompt")
        shown = {label: (x * scale, (y - offset) * scale, on) for label, (x, y, on) in buttons.items()}
        for label, (x, y, _) in shown.items():
            if not (0 < x < w and 0 < y < h):
                raise Failed(f"{label!r} is at {x},{y}, outside the {w}x{h} window after scrolling down: {shown}")

        # The link starts where the texts above and the buttons below do.
        link = "What is a TLS certificate?"
        lx, ly, _ = shown[link]
        pic = picture(j.home.env, window)
        if os.environ.get("ZUL_JOURNEY_SHOTS"):
            shutil.copy(j.screenshot(window, "prompt.png"), os.path.join(os.environ["ZUL_JOURNEY_SHOTS"], f"prompt-{scale}.png"))
        band = 7 * scale
        link_left = leftmost(pic, (0, ly - band, w, 2 * band), lambda r, g, b: b > r + 60)
        text_left = leftmost(pic, (0, ly - 130 * scale, w, 130 * scale - band), lambda r, g, b: max(r, g, b) < 140)
        print(f"the link starts at x={link_left}, the texts above it at x={text_left}")
        if link_left is None or text_left is None or abs(link_left - text_left) > 2 * scale:
            raise Failed(f"{link!r} starts at x={link_left}, not in line with the texts above it (x={text_left})")

        confirm = [label for label in shown if label not in ("Trust Certificate", "Cancel", link)]
        if len(confirm) != 1:
            raise Failed(f"the changed certificate's prompt shows no one confirmation: {shown}")
        cx, cy, _ = shown[confirm[0]]

        def confirmed():
            if "Certificate prompt: confirmation on" not in j.log():
                click_at(j, window, cx, cy)
                _soon(lambda: "Certificate prompt: confirmation on" in j.log(), timeout=5)
            return "Certificate prompt: confirmation on" in j.log()
        j.wait(confirmed, "ticked the confirmation, scrolled down on the small screen")
        def trusted():
            if "Flow state: authenticationPrompt" not in j.log():
                # Where the button is now: ticking the confirmation gives
                # the focus to its box, which the screen may scroll to.
                bx, by, _ = placed_buttons(j, "Certificate prompt")["Trust Certificate"]
                click_at(j, window, bx * scale, (by - scrolled_offset(j)[0]) * scale)
                _soon(lambda: "Flow state: authenticationPrompt" in j.log(), timeout=5)
            return "Flow state: authenticationPrompt" in j.log()
        j.wait(trusted, "asked for the password after Trust Certificate")

        # A wrong password, then the right one.
        time.sleep(0.5)
        j.activate(window)
        j.type(j.credentials["user"])
        j.key("Tab")
        j.type("not-the-password")
        j.key("Return")
        j.wait_log("Missing or wrong credentials")
        j.wait_log("Flow state: authenticationPrompt", count=2)
        time.sleep(1.0)
        fits_the_screen(j, window, "the password prompt after a wrong password", size)
        critical = [ln for ln in j.viewer_output if "CRITICAL" in ln or "Gtk-WARNING" in ln]
        if critical:
            raise Failed(f"the wrong password printed on the terminal: {critical}")
        j.activate(window)
        j.type(j.credentials["password"])
        j.key("Return")
        j.wait_log("Flow state: connected")
        j.wait_log("Display mapped: 1 heads")
        critical = [ln for ln in j.viewer_output if "CRITICAL" in ln or "Gtk-WARNING" in ln]
        if critical:
            raise Failed(f"signing in printed on the terminal: {critical}")


def sign_in_windows_fit_a_scaled_screen(viewer, server):
    """The same at GDK_SCALE=2 on a 1280x1024 screen (512 points high)."""
    sign_in_windows_fit_a_small_screen(viewer, server, screen="1280x1024x24", scale=2)


def sheet_reached(j, window, what, size, scale, press, settled=lambda buttons: True, timeout=TIMEOUT):
    """The window's sheet, with the window made as small as it goes: the
    window lies on the screen, and scrolled down with the wheel every button
    of the sheet lies inside the window (where the log places it once the
    scroll has settled); `press` is clicked there. `settled` says when the
    sheet's buttons are final (a running check still adds rows)."""
    j.xdotool("windowsize", window, "100", "100")
    time.sleep(1.0)
    _, _, w, h = fits_the_screen(j, window, f"{what}, the window made as small as it goes", size)
    end = time.monotonic() + timeout
    while True:
        before = j.log().count("Sheet buttons:")
        j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
        for _ in range(30):
            j.xdotool("click", "5")
            time.sleep(0.03)
        time.sleep(1.2)  # the scroll settles, then its buttons are logged
        buttons = placed_buttons(j, "Sheet")
        if settled(buttons) or time.monotonic() > end:
            break
        if j.log().count("Sheet buttons:") == before:
            time.sleep(1.0)
    shown = {label: (x * scale, y * scale, on) for label, (x, y, on) in buttons.items()}
    print(f"{what}: the {w}x{h} window, its sheet's buttons {shown}")
    if press not in shown:
        raise Failed(f"{what}: the sheet has no {press!r} button: {shown}")
    for label, (x, y, _) in shown.items():
        if not (0 < x < w and 0 < y < h):
            raise Failed(f"{what}: {label!r} is at {x},{y}, outside the {w}x{h} window after scrolling down "
                         f"(the sheet ran off the window): {shown}")
    if os.environ.get("ZUL_JOURNEY_SHOTS"):
        name = re.sub(r"[^a-z]+", "-", what.lower()).strip("-")
        shutil.copy(j.screenshot(window, "sheet.png"), os.path.join(os.environ["ZUL_JOURNEY_SHOTS"], f"{name}-{scale}.png"))
    x, y, _ = shown[press]
    mark = j.log().count("Sheet dismissed")
    click_at(j, window, x, y)
    j.wait(lambda: j.log().count("Sheet dismissed") > mark, f"{what}: dismissed the sheet with {press!r}")


def sheets_fit_a_small_screen(viewer, server, screen="1024x600x24", scale=1):
    """On a small screen (1024x600, or 1280x1024 at GDK_SCALE=2: 512 points
    high), the window made as small as it goes, each sheet a person meets
    keeps its buttons in reach: scrolled down with the wheel, every button
    lies inside the window and takes a click. The download folder's sheet
    (a connection file's download-path in ~/Documents: "Use Anyway", and
    the session comes up), the disconnect confirmation (Alt+F4 with
    --disable-prompt-reconnect: "Cancel" keeps the session, "Disconnect"
    ends the viewer with status 0) and the diagnostics sheet (Diagnose...
    after a failed connection: "Close" once its checks ran). The sheets
    once stood over the window's content uncut by it: their lower buttons
    lay below the window's edge, out of reach."""
    size = tuple(int(v) for v in screen.split("x")[:2])
    with Journey(viewer, server, ["--pattern", "jpeg"], screen=screen) as j:
        if scale != 1:
            j.home.env["GDK_SCALE"] = str(scale)
        entry = j.connection_file(authtoken="demo-token", sessionid="demo")
        with open(entry, "a") as f:
            f.write("\n[filestorage]\ndownload-path=~/Documents\n")
        j.open_viewer(entry, args=["--disable-prompt-reconnect"])
        j.wait_log("Sheet shown: unsafeDownloadPath")
        window = j.window()
        j.activate(window)
        time.sleep(0.8)
        sheet_reached(j, window, "the download folder's sheet", size, scale, "Use Anyway")
        j.wait_log("Flow state: connected")
        j.wait_log("Display mapped: 1 heads")
        time.sleep(1.0)

        # The window's close button (as the window manager presses it: with
        # the keyboard grabbed, Alt+F4 goes to the desktop).
        closer = WindowCloser(j.home.env["DISPLAY"])
        for press in ("Cancel", "Disconnect"):
            mark = j.log().count("Sheet shown: confirmDisconnect")
            closer.close(window)
            j.wait_log("Sheet shown: confirmDisconnect", count=mark + 1)
            time.sleep(0.8)
            sheet_reached(j, window, f"the disconnect confirmation ({press})", size, scale, press)
            if press == "Cancel":
                time.sleep(1.0)
                if j.proc.poll() is not None:
                    raise Failed("Cancel on the disconnect confirmation ended the viewer")
        status = j.wait_exit()
        if status != 0:
            raise Failed(f"the viewer ended with status {status} after Disconnect")
        critical = [ln for ln in j.viewer_output if "CRITICAL" in ln or "Gtk-WARNING" in ln]
        if critical:
            raise Failed(f"the sheets printed on the terminal: {critical[:3]}")

    # A session that signed in and then failed (the display refused), and
    # its diagnostics: every check runs against the demo server (the probes'
    # targets moved to it), so the sheet lists all of them.
    with Journey(viewer, server, ["--pattern", "jpeg", "--refuse-channel", "display"], sign_in=True,
                 screen=screen) as j:
        if scale != 1:
            j.home.env["GDK_SCALE"] = str(scale)
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write(f"[defaults]\ndiagnosticsInternetProbeHost=s:127.0.0.1\ndiagnosticsInternetProbePort=i:{j.port}\n"
                    "diagnosticsDnsName=s:localhost\n")
        j.open_viewer(j.connection_file(user=j.credentials["user"], password=j.credentials["password"]))
        j.wait_log("Start screen: Disconnected", timeout=30)
        window = j.window()
        j.activate(window)
        j.wait_log("Start screen buttons:")
        time.sleep(0.5)
        diagnose = placed_buttons(j, "Start screen")
        if "Diagnose\u2026" not in diagnose:
            raise Failed(f"the failed session's start screen offers no Diagnose\u2026: {diagnose}")
        x, y, _ = diagnose["Diagnose\u2026"]
        click_at(j, window, x * scale, y * scale)
        j.wait_log("Diagnostics requested")
        j.wait_log("Sheet buttons:")
        finished = lambda buttons: "Generate Report\u2026" in buttons and buttons["Generate Report\u2026"][2]  # noqa: E731
        sheet_reached(j, window, "the diagnostics sheet", size, scale, "Close", settled=finished, timeout=90)
        critical = [ln for ln in j.viewer_output if "CRITICAL" in ln or "Gtk-WARNING" in ln]
        if critical:
            raise Failed(f"the sheets printed on the terminal: {critical[:3]}")


def sheets_fit_a_scaled_screen(viewer, server):
    """The same at GDK_SCALE=2 on a 1280x1024 screen (512 points high)."""
    sheets_fit_a_small_screen(viewer, server, screen="1280x1024x24", scale=2)


def sign_in_with_return_after_the_user(viewer, server):
    """On the credentials screen, the user and the password entered as
    people enter them elsewhere, each way a fresh viewer: typed, with Return
    after the user name and after the password; pasted from a terminal (the
    user with a blank before it and the line break after it, the password
    with its line break), Tab between them and Return. Each signs in at the
    first try: the server confirms the session, the desktop shows and the
    screen never comes back. Return in the user-name field once did nothing,
    and the password typed next stood in clear after the user name; pasted
    line breaks were sent with the user and the password, and the server
    refused them ("Incorrect username or password.")."""
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True) as j:
        user, password = j.credentials["user"], j.credentials["password"]

        def typed():
            j.type(user)
            j.key("Return")
            j.type(password)
            j.key("Return")

        def pasted():
            copy_locally(j, f" {user}\n")
            j.key("ctrl+v")
            time.sleep(0.3)
            j.key("Tab")
            copy_locally(j, f"{password}\n")
            j.key("ctrl+v")
            time.sleep(0.3)
            j.key("Return")

        for way, enter in (("typed, Return after the user", typed), ("pasted with line breaks", pasted)):
            mark = j.mark()
            j.open_viewer(j.connection_file())
            j.wait_log("Flow state: authenticationPrompt", timeout=15)
            window = j.window()
            j.activate(window)
            time.sleep(0.5)
            enter()
            try:
                j.wait_log("Flow state: connected", timeout=15)
            except Failed:
                raise Failed(f"{way}: never signed in (the credentials screen shown "
                             f"{j.log().count('Flow state: authenticationPrompt')} times)")
            j.wait_record(lambda e: e["event"] == "session_confirmed", f"{way}: confirmed the session", mark=mark)
            j.wait(lambda: j.shows_pattern(window), f"{way}: showed the desktop after signing in")
            if j.log().count("Flow state: authenticationPrompt") != 1:
                raise Failed(f"{way}: the credentials screen came back: the user and password were refused once")
            j.proc.send_signal(signal.SIGTERM)
            j.wait_exit()
            print(f"{way}: signed in")


def sign_in_by_keyboard(viewer, server):
    """Signing in with the keyboard alone, each button by its Alt+letter: on
    the start view the typed address and Alt+C (Connect); on the first
    visit's certificate prompt Return does nothing (trusting is a deliberate
    step) and Alt+T trusts; on the credentials screen the user, Tab, a wrong
    password and Alt+L: the server refuses it and the screen comes back
    with the password field focused, where the right one and Alt+L sign in
    (the desktop shows). A second start: Alt+C on the credentials screen
    cancels ("Operation Cancelled"). The screens had no mnemonics: Alt and
    a letter did nothing."""
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True) as j:
        j.open_viewer(start_view=True, pin=False)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")
        time.sleep(0.5)
        j.type(f"{j.url_host}:{j.port}")
        j.key("alt+c")
        j.wait_log("Flow state: certificatePrompt", timeout=15)
        time.sleep(1.0)
        j.key("Return")
        time.sleep(1.0)
        if "Flow state: authenticationPrompt" in j.log():
            raise Failed("Return trusted the certificate")
        j.key("alt+t")
        j.wait_log("Flow state: authenticationPrompt", timeout=10)
        time.sleep(0.5)
        j.type(j.credentials["user"])
        j.key("Tab")
        j.type("not-the-password")
        j.key("alt+l")
        j.wait_log("Missing or wrong credentials", timeout=10)
        j.wait_log("Flow state: authenticationPrompt", count=2)
        time.sleep(1.0)
        j.key("ctrl+a")
        j.type(j.credentials["password"])
        j.key("alt+l")
        j.wait_log("Flow state: connected", timeout=15)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop after signing in by keyboard")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()

        j.open_viewer(j.connection_file(), pin=False)
        j.wait_log("Flow state: authenticationPrompt", timeout=15)
        window = j.window()
        j.activate(window)
        time.sleep(1.0)
        j.key("alt+c")
        j.wait_log("Start screen: Operation Cancelled", timeout=10)


def disconnect_from_connection_menu(viewer, server):
    """During a session (the desktop shown and focused), one click on the
    menu bar's Connection opens a menu that stays open and offers
    Disconnect (a session window's bar follows its session); one click on
    it ends the session: the server records the session's end and no click
    on the desktop (the second click met the menu, not the view), the
    window stays on the start view and the viewer runs on."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        # The desktop has the keyboard (typing reaches the server).
        mark = j.mark()
        j.key("a")
        j.wait_record(lambda e: e["event"] == "key", "recorded the typed key", mark=mark)
        mark = j.mark()
        # One click: the menu shows (however long that takes) and stays
        # longer than a menu that opens and closes again would.
        menu = j.click_for_popup(window, CONNECTION_MENU_AT, over=MENU_DISCONNECT_AT, timeout=TIMEOUT)
        if not menu:
            raise Failed("one click on Connection in the menu bar showed no menu")
        time.sleep(1.5)
        if menu[0] not in [p[0] for p in j.popups()]:
            raise Failed("the Connection menu one click opened closed again by itself")
        j.xdotool("mousemove", "--window", window, *map(str, MENU_DISCONNECT_AT), "click", "1")
        j.wait_record(lambda e: e["event"] == "session_ended", "recorded the session's end after one click on "
                      "Disconnect in the open Connection menu", mark=mark, timeout=15)
        clicks = [e for e in j.since(mark) if e["event"] == "button"]
        if clicks:
            raise Failed(f"the desktop got clicks meant for the menu: {clicks}")
        j.wait_log("Flow state: start")
        if j.proc.poll() is not None:
            raise Failed(f"the viewer ended ({j.proc.returncode}) with the session")
        j.wait(lambda: not j.shows_pattern(window), "showed the start view instead of the desktop")


# In the open Connection menu during a session, its "Display" submenu and
# there "Switch to Native Application Mode" (the session window's client
# area, the theme's sizes).
MENU_DISPLAY_AT = (253, 322)
MENU_SEAMLESS_AT = (540, 505)
# The demo server's two windows (--seamless): the title's window id, and
# the window's place on the server's 256 x 128 head.
SEAMLESS_WINDOWS = {1: (16, 16, 96, 48), 2: (144, 64, 96, 48)}


# In the open Connection menu during a session: the submenus "Devices" and
# "Mouse", and in them "Smartcard" and "Ctrl + Left Click as Right Click"
# (the session window's client area, the theme's sizes); a toggle's check
# mark is drawn left of its label.
MENU_DEVICES_AT = (243, 280)
MENU_SMARTCARD_AT = (450, 402)
MENU_MOUSE_AT = (243, 383)
MENU_CONTROL_CLICK_AT = (513, 397)
CONTROL_CLICK_CHECK = (392, 389, 16, 16)
CONTROL_CLICK_LABEL = (420, 392, 170, 10)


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


# A menu item's label starts this far right of its pop-up's left edge (the
# theme's sizes; a toggle's or a radio's mark stands in that margin).
MENU_LABEL_INSET = 41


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


class PcscService:
    """A local PC/SC service for the viewer: the pcscd that runs, or one
    started here (`pcscd --foreground`, with the virtual reader on ports of
    its own: testing/support/virtual_reader.py) and stopped at the end,
    under the smart-card tests' lock. `port`: the virtual reader's first
    slot, where a card connects."""

    def __enter__(self):
        self.proc = None
        self.pcscd = None
        self.port = virtual_reader.SYSTEM_PORT
        self.lock = virtual_reader.take_lock(timeout=120)
        if self.lock is None:
            raise Failed(f"another test held {virtual_reader.LOCK} for 120 s")
        if virtual_reader.pcscd_answers():
            return self
        program = virtual_reader.pcscd_program()
        if not program:
            self.lock.close()
            peer_needed.unavailable("no pcscd, the local PC/SC service (Debian: pcscd)")
        try:
            self.pcscd = virtual_reader.Pcscd(program, stderr=subprocess.DEVNULL)
        except virtual_reader.NotStarted as e:
            self.lock.close()
            peer_needed.unavailable(str(e))
        except RuntimeError as e:
            self.lock.close()
            raise Failed(str(e))
        self.proc = self.pcscd.proc
        self.port = self.pcscd.port
        return self

    def __exit__(self, *exc):
        end_process(self.proc)
        if self.pcscd is not None:
            self.pcscd.close()
        self.lock.close()
        return False


def settings_from_the_connection_menu(viewer, server):
    """The Connection menu's settings do what they say: Mouse > "Ctrl + Left
    Click as Right Click", clicked in the menu bar, makes a Ctrl+click reach
    the server as the right button (before: a left click with Ctrl) and the
    item shows its check mark when the menu opens again; Devices >
    "Smartcard" attaches the card readers (the server is told). The menu's
    toggles once changed nothing and showed no state. The readers are
    attached only where a PC/SC service answers: a pcscd (the one running,
    or one started for the journey)."""
    with PcscService(), Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"]) as j:
        j.home.env.pop("PCSCLITE_CSOCK_NAME", None)
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")

        def ctrl_click():
            mark = j.mark()
            j.xdotool("mousemove", "--window", window, "500", "600", "keydown", "ctrl", "click", "1", "keyup", "ctrl")
            j.wait_record(lambda e: e["event"] == "button" and e["action"] == "up", "recorded the Ctrl+click", mark)
            return [e["button"] for e in j.since(mark) if e["event"] == "button" and e["action"] == "down"]

        left = ctrl_click()
        pic, (x0, y0) = open_connection_submenu(j, window, MENU_MOUSE_AT, CONTROL_CLICK_LABEL)
        cx, cy, cw, ch = CONTROL_CLICK_CHECK
        unticked = dark_pixels(crop(pic, x0 + cx, y0 + cy, cw, ch))
        menu_click(j, window, MENU_CONTROL_CLICK_AT)
        time.sleep(0.5)
        right = ctrl_click()
        pic, _ = open_connection_submenu(j, window, MENU_MOUSE_AT, CONTROL_CLICK_LABEL)
        ticked = dark_pixels(crop(pic, x0 + cx, y0 + cy, cw, ch))
        j.key("Escape")
        print(f"Ctrl+click: buttons {left} before, {right} after the menu's toggle; "
              f"dark pixels at its check mark: {unticked} before, {ticked} after")
        if right != [3] or left == [3]:
            raise Failed(f"Ctrl+click reached the server as buttons {left}, then {right} after "
                         "Mouse > Ctrl + Left Click as Right Click: not a right click")
        if ticked < unticked + 8:
            raise Failed(f"the menu shows no check mark on the toggle it changed ({unticked} -> {ticked} dark pixels)")

        if any("smartcard: the client attached" in line for line in j.server_lines):
            raise Failed("the readers were attached before the menu asked for them")
        open_connection_submenu(j, window, MENU_DEVICES_AT, (MENU_SMARTCARD_AT[0] - 25, MENU_SMARTCARD_AT[1] - 5, 60, 10))
        menu_click(j, window, MENU_SMARTCARD_AT)
        j.wait(lambda: any("smartcard: the client attached its readers" in line for line in j.server_lines),
               "told the server that the card readers are attached after Devices > Smartcard", timeout=10)
        # The server's calls reach the local service: it lists the readers.
        j.wait(lambda: any("smartcard: readers: " in line for line in j.server_lines),
               "let the server list the local readers through the PC/SC service", timeout=10)



# In the open Connection > Devices submenu: the labels "Speakers" and
# "Microphone" and the Speakers toggle's check mark, left of its label (the
# session window's client area, the theme's sizes).
MENU_SPEAKERS_AT = (445, 286)
SPEAKERS_LABEL = (416, 281, 56, 10)
SPEAKERS_CHECK = (394, 279, 16, 16)
MICROPHONE_LABEL = (416, 311, 74, 10)


def audio_requests(j, service, mark=0):
    """The attach and detach requests of `service` the server received
    since `mark`, in order."""
    return [e["action"] for e in j.since(mark) if e["event"] == "audio_service" and e["service"] == service]


def speakers_play_the_servers_sound(viewer, server):
    """The demo server offers its speakers and microphone on the audio
    channel: the viewer opens the channel, attaches the speakers and plays
    the server's 440 Hz tone into the desktop's sound server (a PulseAudio
    daemon with a null sink, recorded from its monitor: the display has no
    sound card); Connection > Devices shows Speakers and Microphone enabled,
    Speakers ticked; a click on Speakers detaches them (the server had sent
    its tone until then) and the sound stops, a second click brings it back.
    The viewer never registered the audio features: no channel, no sound,
    both items greyed out."""
    sound = SoundServer()
    try:
        with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
            j.home.env["PULSE_SERVER"] = sound.server
            sound.listen()
            window = connect_and_focus(j)
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::audio",
                          "opened the audio channel")
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the server's speakers")

            def tone():
                share, rms = sound.level()
                return share > 0.9 and rms > 0.05

            def quiet():
                return sound.level()[1] < 0.005

            j.wait(tone, "played the server's 440 Hz tone on the desktop's sound server", timeout=15)
            j.wait_log("Notifying Speakers playback status: Active")
            j.wait_log("Audio player pipeline started")
            share, rms = sound.level()
            print(f"playing: {share:.3f} of the sound's power at 440 Hz, level {rms:.3f}")

            pic, (x0, y0) = open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            speakers = dark_pixels(crop(pic, x0 + SPEAKERS_LABEL[0], y0 + SPEAKERS_LABEL[1], *SPEAKERS_LABEL[2:]))
            microphone = dark_pixels(crop(pic, x0 + MICROPHONE_LABEL[0], y0 + MICROPHONE_LABEL[1],
                                          *MICROPHONE_LABEL[2:]))
            check = dark_pixels(crop(pic, x0 + SPEAKERS_CHECK[0], y0 + SPEAKERS_CHECK[1], *SPEAKERS_CHECK[2:]))
            print(f"Connection > Devices: dark pixels of Speakers {speakers}, Microphone {microphone}, "
                  f"the Speakers check mark {check}")
            # An enabled item's label is drawn dark; a greyed-out one has
            # no dark pixel at all.
            if speakers < 20 or microphone < 20:
                raise Failed(f"Connection > Devices shows Speakers ({speakers} dark pixels) or Microphone "
                             f"({microphone}) greyed out while the server offers them")
            if check < 8:
                raise Failed(f"Speakers plays but its menu item shows no check mark ({check} dark pixels)")

            mark = j.mark()
            menu_click(j, window, MENU_SPEAKERS_AT)
            detached = j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "detach"
                                     and e["service"] == "speakers",
                                     "detached the speakers after a click on Connection > Devices > Speakers",
                                     mark, timeout=10)[0]
            if detached["tone_packets"] < 50:
                raise Failed(f"the server had sent {detached['tone_packets']} packets of its tone when the "
                             "speakers were detached (over a second of sound expected)")
            j.wait(quiet, "went quiet once the speakers were off", timeout=10)
            print(f"Speakers off: detached after {detached['tone_packets']} packets of the tone, quiet")

            mark = j.mark()
            open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            menu_click(j, window, MENU_SPEAKERS_AT)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the speakers again after a second click",
                          mark, timeout=10)
            j.wait(tone, "played the tone again once the speakers were on", timeout=15)
            print("Speakers on again: the tone plays")
            requests = audio_requests(j, "speakers")
            print(f"the server received for the speakers: {requests}")
            if requests != ["attach", "detach", "attach"]:
                raise Failed(f"the speakers' requests were {requests}: one attach, one detach and one attach again "
                             "expected (each click asks once)")
    finally:
        sound.close()

def speakers_turned_off_while_their_attach_is_answered(viewer, server):
    """The desktop's sound takes seconds to open (the demo server answers
    the speakers' attach 6 s after it came: Attached, then Active as its
    tone plays): the user turns Speakers off in Connection > Devices while
    the attach waits for its answer, and on again once the answer came. The
    server receives one detach for the one click (the record: attach,
    detach, attach). The viewer asked again for what it had asked already:
    a detach on Attached and another on Active."""
    sound = SoundServer()
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--speakers-answer-delay", "6000"]) as j:
            j.home.env["PULSE_SERVER"] = sound.server
            sound.listen()
            window = connect_and_focus(j)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "asked the server for its speakers")
            open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            menu_click(j, window, MENU_SPEAKERS_AT)
            j.wait_log("Setting audio playback disabled", timeout=10)
            answered = "Received SpeakersStream status: Attached"
            log = j.log()
            if answered in log.split("Setting audio playback disabled")[0]:
                raise Failed("the server's answer to the attach came before the click turned the speakers off "
                             "(6 s after the attach): nothing to judge")
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "detach"
                          and e["service"] == "speakers", "detached the speakers once their attach was answered",
                          timeout=20)
            j.wait_log("Received SpeakersStream status: Available", timeout=10)
            j.key("Escape")
            time.sleep(0.5)
            # Back on: what was sent before it comes first on the channel.
            mark = j.mark()
            open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            menu_click(j, window, MENU_SPEAKERS_AT)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the speakers again after a second click",
                          mark, timeout=10)
            requests = audio_requests(j, "speakers")
            print(f"the server received for the speakers: {requests}")
            if requests != ["attach", "detach", "attach"]:
                raise Failed(f"the speakers' requests were {requests}: one attach, one detach for the click and one "
                             "attach again expected")
            j.wait(lambda: sound.level()[0] > 0.9 and sound.level()[1] > 0.05,
                   "played the server's tone once the second attach was answered", timeout=25)
    finally:
        sound.close()


# The Microphone item of Connection > Devices and its check mark (below
# Speakers, the theme's row height).
MENU_MICROPHONE_AT = (445, 316)
MICROPHONE_CHECK = (394, 309, 16, 16)


def speakers_lost_with_the_sound_server(viewer, server):
    """The desktop's sound server stops in the middle of a session while the
    server's tone plays: within seconds the window says so, a quiet line
    at its foot "Speakers Not Shared" with what failed and what to do (the
    strip's pixels, the log; no card over the desktop), Connection > Devices shows Speakers without its check
    mark and the server is told the speakers are detached; the sound server
    started again, one click on Speakers brings the tone back, and the
    session goes on (a typed key reaches the server, Alt+F4 ends the viewer
    with status 0). The player gave up after its retries and nothing was
    said: Speakers stayed ticked and attached, silent, and came back only
    after two clicks, off and on."""
    sound = SoundServer()
    try:
        with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
            j.home.env["PULSE_SERVER"] = sound.server
            sound.listen()
            window = connect_and_focus(j)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the server's speakers")

            def tone():
                share, rms = sound.level()
                return share > 0.9 and rms > 0.05
            j.wait(tone, "played the server's tone on the desktop's sound server", timeout=15)
            mark = j.mark()
            sound.stop()
            stopped = time.monotonic()
            try:
                j.wait_log("Notice: Speakers Not Shared: The sound server of this computer (PulseAudio or PipeWire) "
                           "did not take the speakers' sound", timeout=20)
            except Failed:
                raise Failed("the sound server stopped 20 s ago and the window said nothing (log: "
                             f"{[l for l in j.log().splitlines() if 'audio' in l.lower()][-2:]})")
            seconds = time.monotonic() - stopped
            share = notice_strip_shown(j, window, 3)
            if share <= 0.5:
                raise Failed(f"the log says the speakers are not shared, but no notice shows it (dark share {share:.2f} "
                             "at the window's foot)")
            no_card_over_the_desktop(j, window, "the speakers' notice")
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "detach"
                          and e["service"] == "speakers", "told the server the speakers are detached", mark)
            j.key("Escape")
            time.sleep(1.0)
            pic, (mx, my) = open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            check = dark_pixels(crop(pic, mx + SPEAKERS_CHECK[0], my + SPEAKERS_CHECK[1], *SPEAKERS_CHECK[2:]))
            if check > 8:
                raise Failed(f"Devices > Speakers keeps its check mark ({check} dark pixels) with nothing playing")
            j.key("Escape")
            j.key("Escape")
            time.sleep(0.5)

            sound.start()
            sound.samples.clear()
            sound.listen()
            mark = j.mark()
            open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            menu_click(j, window, MENU_SPEAKERS_AT)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the speakers again after one click", mark,
                          timeout=10)
            j.wait(tone, "played the tone again once the sound server was back", timeout=15)
            j.typed_key_reaches_the_server(window, "the sound server came back")
            requests = audio_requests(j, "speakers")
            print(f"the server received for the speakers: {requests}")
            if requests != ["attach", "detach", "attach"]:
                raise Failed(f"the speakers' requests were {requests}: one attach, one detach when the sound server "
                             "went and one attach after the click expected")
            j.closed_with_status_0(window, "the sound server went and came back")
            print(f"ok: said {seconds:.1f} s after the sound server stopped (notice share {share:.2f}, "
                  f"check mark {check} dark pixels); one click brought the tone back")
    finally:
        sound.close()


def speakers_and_microphone_without_sound_server_say_so(viewer, server):
    """The demo server offers its speakers and microphone while the viewer
    reaches no sound server (PULSE_SERVER names a socket that does not
    exist): the speakers, on by default, are let go (the server's record
    shows them detached again, or never attached), Connection > Devices
    shows Speakers without its check mark and a quiet line at the window's
    foot says "Speakers Not Shared" with what failed and what to do (no
    card over the desktop, which covered its middle for 15 s); a click on
    Microphone attaches nothing, leaves the item unticked and says
    "Microphone Not Shared" the same way, and again at a second click. The
    speakers once stayed ticked and attached while the player failed to
    start ("Unable to start player"), and the microphone was attached with
    no check."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        j.home.env["PULSE_SERVER"] = "unix:" + os.path.join(j.home.root, "no-sound-server", "native")
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::audio",
                      "opened the audio channel")

        def attached(service):
            """Whether the server's last word on `service` is an attach."""
            last = [e["action"] for e in j.record() if e["event"] == "audio_service" and e["service"] == service]
            return bool(last) and last[-1] == "attach"

        def notice_shown():
            return notice_strip_shown(j, window, 5)

        def check_mark(at):
            pic, (mx, my) = open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            cx, cy, cw, ch = at
            dark = dark_pixels(crop(pic, mx + cx, my + cy, cw, ch))
            j.key("Escape")
            time.sleep(1.0)
            return dark

        # The viewer's answer, or the player failing while the server keeps
        # the speakers attached (given time to settle).
        j.wait(lambda: "Speakers not shared" in j.log() or "Unable to start player" in j.log(),
               "either said that the speakers are not shared or failed to start the player", timeout=20)
        time.sleep(0.5)
        speakers_notice = notice_shown()
        no_card_over_the_desktop(j, window, "the speakers' notice")
        j.screenshot(None, "speakers-notice.png")
        speakers_check = check_mark(SPEAKERS_CHECK)
        print(f"speakers: check mark {speakers_check} dark pixels, notice strip dark share {speakers_notice:.2f}")
        if attached("speakers"):
            raise Failed("the speakers stay attached at the server with no sound server to play into "
                         f"(log: {[l for l in j.log().splitlines() if 'player' in l.lower()][-2:]})")
        if speakers_check > 8:
            raise Failed(f"Devices > Speakers shows its check mark ({speakers_check} dark pixels) though "
                         "nothing plays")
        j.wait_log("Notice: Speakers Not Shared: The sound server of this computer (PulseAudio or PipeWire) "
                   "did not take the speakers' sound: pulsesink")
        if speakers_notice <= 0.5:
            raise Failed("the window showed no notice saying why the speakers are not shared (dark share "
                         f"{speakers_notice:.2f} at its foot)")

        # The speakers' notice goes once its text had the time to be read
        # (at most 15 s).
        j.wait_log("Notice: gone", timeout=30)
        mark = j.mark()
        open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
        menu_click(j, window, MENU_MICROPHONE_AT)
        j.wait(lambda: "Microphone not shared" in j.log()
               or any(e["event"] == "audio_service" and e["service"] == "microphone" for e in j.since(mark)),
               "either said that the microphone is not shared or attached it", timeout=20)
        time.sleep(0.5)
        mic_notice = notice_shown()
        no_card_over_the_desktop(j, window, "the microphone's notice")
        j.screenshot(None, "microphone-notice.png")
        mic_check = check_mark(MICROPHONE_CHECK)
        print(f"microphone: check mark {mic_check} dark pixels, notice strip dark share {mic_notice:.2f}")
        if attached("microphone"):
            raise Failed("the microphone was attached at the server with no sound server to record from")
        if mic_check > 8:
            raise Failed(f"Devices > Microphone shows its check mark ({mic_check} dark pixels) though nothing "
                         "is recorded")
        j.wait_log("Notice: Microphone Not Shared: The sound server of this computer (PulseAudio or PipeWire) "
                   "gave no microphone input: pulsesrc")
        if mic_notice <= 0.5:
            raise Failed("the window showed no notice saying why the microphone is not shared (dark share "
                         f"{mic_notice:.2f} at its foot)")
        # A second click is answered again: the person asked (the session's
        # own tries are said once a window).
        open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
        menu_click(j, window, MENU_MICROPHONE_AT)
        j.wait_log("Notice: Microphone Not Shared", count=2, timeout=20)
        speakers = audio_requests(j, "speakers")
        print(f"the server received for the speakers: {speakers}")
        if speakers not in ([], ["attach", "detach"]):
            raise Failed(f"the speakers' requests were {speakers}: at most one attach and one detach expected")


def microphone_records_the_desktops_source(viewer, server):
    """The desktop's microphone is a PulseAudio sine source (module-sine-
    source, the sound server's default source): Connection > Devices >
    Microphone, clicked in the menu bar, attaches the server's microphone
    and its packets flow for as long as it is on (the record), the item
    shows its check mark; a second click detaches it and the packets stop;
    Alt+F4 then ends the viewer with status 0."""
    sound = SoundServer()
    try:
        loaded = subprocess.run(["pactl", f"--server={sound.server}", "load-module", "module-sine-source",
                                 "source_name=zul_microphone", "rate=48000", "frequency=440"],
                                capture_output=True, text=True, timeout=TIMEOUT)
        if loaded.returncode != 0:
            peer_needed.unavailable(f"pulseaudio has no sine source: {loaded.stderr.strip()}")
        subprocess.run(["pactl", f"--server={sound.server}", "set-default-source", "zul_microphone"], check=True,
                       capture_output=True, timeout=TIMEOUT)
        with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
            j.home.env["PULSE_SERVER"] = sound.server
            window = connect_and_focus(j)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the server's speakers")
            mark = j.mark()
            pic, (x0, y0) = open_connection_submenu(j, window, MENU_DEVICES_AT, MICROPHONE_LABEL)
            before = dark_pixels(crop(pic, x0 + MICROPHONE_CHECK[0], y0 + MICROPHONE_CHECK[1], *MICROPHONE_CHECK[2:]))
            menu_click(j, window, MENU_MICROPHONE_AT)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "microphone", "attached the microphone after a click on "
                          "Connection > Devices > Microphone", mark, timeout=15)
            packets = lambda m: [e for e in j.since(m) if e["event"] == "audio_packet"]  # noqa: E731
            j.wait(lambda: len(packets(mark)) >= 50, "sent the microphone's sound to the server (50 packets)",
                   timeout=15)
            pic, _ = open_connection_submenu(j, window, MENU_DEVICES_AT, MICROPHONE_LABEL)
            ticked = dark_pixels(crop(pic, x0 + MICROPHONE_CHECK[0], y0 + MICROPHONE_CHECK[1], *MICROPHONE_CHECK[2:]))
            sizes = sorted(e["bytes"] for e in packets(mark))
            print(f"microphone on: {len(sizes)} packets, median {sizes[len(sizes) // 2]} bytes; "
                  f"check mark {before} -> {ticked} dark pixels")
            if ticked < before + 8:
                raise Failed(f"the microphone records but its menu item shows no check mark ({before} -> {ticked})")
            off = j.mark()
            menu_click(j, window, MENU_MICROPHONE_AT)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "detach"
                          and e["service"] == "microphone", "detached the microphone after a second click", off,
                          timeout=15)
            time.sleep(1.0)
            settled = j.mark()
            time.sleep(1.5)
            late = packets(settled)
            if late:
                raise Failed(f"{len(late)} microphone packets reached the server 1 s after it was switched off")
            j.closed_with_status_0(window)
            print("ok: microphone packets flowed while on and stopped once off; status 0")
    finally:
        sound.close()


# Connection > Devices > Removable devices, and there the simulated drive;
# the toolbar's Devices button and, in its popover, the drive's switch (the
# session window's client area, the theme's sizes).
MENU_REMOVABLE_AT = (479, 445)
MENU_DRIVE_AT = (672, 459)
MENU_DRIVE_LABEL = (620, 454, 100, 10)
DEVICES_BUTTON_AT = (36, 31)
# Below the popover's Speakers and Microphone rows (the demo server offers
# both).
DRIVE_SWITCH_AT = (177, 339)
DRIVE_SWITCH = (160, 332, 30, 14)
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


def usb_drive_shared_from_menu_and_popover(viewer, server):
    """A flash drive on the USB daemon (its simulator) against
    `zul-demo-server --usb`: Connection > Devices > Removable devices lists
    it, and clicking it shares it (the server accepts the drive and reads
    its capacity through it); the toolbar's Devices popover then shows its
    switch on, and switching it off gives the drive back (the server sees
    it removed). The menu once had no USB section at all."""
    folder, sim = usb_simulator(server)
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            menu_click(j, window, MENU_DRIVE_AT)
            j.wait(lambda: said("'Demo Flash Drive' 0781:5567 accepted"),
                   "shared the drive after a click on it in Connection > Devices > Removable devices", timeout=15)
            j.wait(lambda: said("capacity: 65536 blocks of 512 bytes"), "let the server read the shared drive")
            x0, y0, _, _ = j.geometry(window)

            def switch_blue():
                pic = picture(j.home.env)
                flat = b"".join(crop(pic, x0 + DRIVE_SWITCH[0], y0 + DRIVE_SWITCH[1], *DRIVE_SWITCH[2:]))
                return sum(1 for i in range(0, len(flat), 3) if flat[i + 2] > 180 and flat[i] < 120)

            def popover_open():
                j.xdotool("mousemove", "--window", window, *map(str, DEVICES_BUTTON_AT), "click", "1")
                time.sleep(1.0)
                return switch_blue() > 40
            j.wait(popover_open, "showed the shared drive's switch on in the Devices popover", timeout=20)
            j.xdotool("mousemove", "--window", window, *map(str, DRIVE_SWITCH_AT), "click", "1")
            j.wait(lambda: said("usb: virtual device 1 removed"), "gave the drive back after its switch was turned off",
                   timeout=15)
            j.wait(lambda: switch_blue() < 10, "showed the drive's switch off")
    finally:
        sim.terminate()
        sim.wait()
        remove_scratch(folder)


def switch_off_drawn(pixels):
    """Pixels of the place where the drive's switch is: the off switch's grey
    track drawn there (the desktop's pattern behind has none of it), and no
    blue (an on switch)."""
    flat = b"".join(pixels)
    rgb = [flat[i:i + 3] for i in range(0, len(flat), 3)]
    grey = sum(1 for r, g, b in rgb if 190 <= min(r, g, b) and max(r, g, b) <= 220 and r - b <= 16)
    blue = sum(1 for r, g, b in rgb if b > 180 and r < 120)
    return grey >= 60 and blue < 10


def usb_drive_unplugged_while_shared(viewer, server, busy=False):
    """The shared flash drive is pulled out (the simulator's timeline
    unplugs it when the journey says so): the server is told the virtual
    device is gone, Connection > Devices > Removable devices says "No
    devices connected", greyed out like a disabled item (it was drawn like
    an enabled one), and the Devices popover has no switch for it; plugged
    back in, it is listed again, unshared (the demo server's allow-list does
    not share automatically), one click shares it again (a new virtual
    device, its capacity read), and Alt+F4 ends the viewer with status 0.
    With `busy` the viewer runs on one core beside a busy loop and the
    drive is shared again from Connection > Devices > Removable devices
    opened at once after the replug: the submenu stays open and one click
    on the drive shares it."""
    folder, sim = usb_simulator(server, "await {folder}/unplug\nunplug 1-1\nawait {folder}/plug\nplug 1-1\n")
    unplug, plug = os.path.join(folder, "unplug"), os.path.join(folder, "plug")
    if busy:
        need_tools(("taskset", "util-linux"))
    load = BusyCore() if busy else None
    try:
        # Under load at the stream's full pace; without it the pattern only
        # has to show.
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"],
                     **({"frame_interval": STREAM_PACE} if busy else {})) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j, wrap=load.prefix() if load else ())
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            # The header bar has the session's buttons only a moment after
            # the desktop shows: a click before that opens the start
            # screen's Connection Settings.
            j.wait_log('Header bar buttons: "Devices"', timeout=20)
            said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
            x0, y0, _, _ = j.geometry(window)

            def drive_label():
                """The pixels where Removable devices shows the drive's name
                ("No devices connected" is drawn there without it)."""
                pic, (mx, my) = open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
                return crop(pic, mx + MENU_DRIVE_LABEL[0], my + MENU_DRIVE_LABEL[1], *MENU_DRIVE_LABEL[2:])

            def share_from_menu(n):
                listed = drive_label()
                j.screenshot(None, os.path.abspath(f"usb-menu-{n}.png"))
                menu_click(j, window, MENU_DRIVE_AT)
                j.wait(lambda: said(f"usb: virtual device {n} 'Demo Flash Drive' 0781:5567 accepted"),
                       f"shared the drive (virtual device {n}) after one click on it in Connection > Devices > "
                       "Removable devices", timeout=15)
                j.wait(lambda: said(f"usb: device {n} capacity: 65536 blocks of 512 bytes"),
                       f"let the server read the shared drive (virtual device {n})")
                return listed

            def same(a, b):
                a, b = b"".join(a), b"".join(b)
                return sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3]) * 3 < len(a) * 0.05

            def switch_place():
                return crop(picture(j.home.env), x0 + DRIVE_SWITCH[0], y0 + DRIVE_SWITCH[1], *DRIVE_SWITCH[2:])

            def switch_blue():
                flat = b"".join(switch_place())
                return sum(1 for i in range(0, len(flat), 3) if flat[i + 2] > 180 and flat[i] < 120)

            def popover_lists_it_off():
                """The Devices popover opened (again: it may open a moment
                after the click) until it shows the drive's switch, off."""
                j.key("Escape")
                time.sleep(0.3)
                j.xdotool("mousemove", "--window", window, *map(str, DEVICES_BUTTON_AT), "click", "1")
                time.sleep(1.0)
                return switch_off_drawn(switch_place())

            # Before it is shared, the popover lists the drive, its switch off.
            j.wait(popover_lists_it_off, "listed the drive, unshared, in the Devices popover", timeout=30)
            j.key("Escape")
            time.sleep(0.5)
            listed = share_from_menu(1)
            open(unplug, "w").close()
            j.wait(lambda: said("usb: virtual device 1 removed"), "told the server that the pulled-out drive is gone",
                   timeout=15)
            j.wait_log("Device removed: 1-1", timeout=10)
            time.sleep(1.0)
            gone = drive_label()
            j.screenshot(None, os.path.abspath("usb-menu-unplugged.png"))
            j.key("Escape")
            time.sleep(0.3)
            j.key("Escape")
            j.xdotool("mousemove", "--window", window, *map(str, DEVICES_BUTTON_AT), "click", "1")
            time.sleep(1.0)
            switch = switch_blue()
            j.screenshot(None, os.path.abspath("usb-popover-unplugged.png"))
            j.key("Escape")
            # The label's text: dark while it names the drive, light grey
            # (a disabled item's) once it says "No devices connected".
            print(f"menu label dark pixels: listed {dark_pixels(listed)}, unplugged {dark_pixels(gone)}; "
                  f"popover switch {switch} blue pixels once the drive was pulled out")
            if dark_pixels(listed) < 20:
                raise Failed("Connection > Devices > Removable devices did not show the drive's name in dark text "
                             "(usb-menu-1.png)")
            if same(gone, listed):
                raise Failed("Connection > Devices > Removable devices still lists the pulled-out drive "
                             "(usb-menu-unplugged.png)")
            if dark_pixels(gone) > 0:
                raise Failed(f"\"No devices connected\" is drawn like an enabled item ({dark_pixels(gone)} dark "
                             "pixels in its label; a disabled item has none: usb-menu-unplugged.png)")
            if switch > 10:
                raise Failed("the Devices popover still shows the pulled-out drive's switch on")
            # The service ran all along: no notice may say otherwise (each
            # session started with "USB service isn't responding.").
            if "Notice: Removable devices" in j.log():
                raise Failed("the window said the USB service is not responding while it ran: "
                             + [l for l in j.log().splitlines() if "Notice: Removable devices" in l][0])

            open(plug, "w").close()
            if busy:
                # At once, as the list changes: the submenu opens, stays open
                # and takes one click.
                j.wait_log("Device enumeration complete (1 devices)", count=2, timeout=20)
                share_from_menu(2)
            else:
                j.wait_log("Device enumeration complete (1 devices)", count=2, timeout=20)
                time.sleep(1.0)
                if said("usb: virtual device 2"):
                    raise Failed("the drive plugged back in was shared without being asked (the allow-list does not "
                                 "share automatically)")
                # Back in, the popover lists it with its switch off; one
                # click on it shares it again.
                j.wait(popover_lists_it_off, "listed the drive plugged back in, unshared, in the Devices popover",
                       timeout=20)
                j.xdotool("mousemove", "--window", window, *map(str, DRIVE_SWITCH_AT), "click", "1")
                j.wait(lambda: said("usb: virtual device 2 'Demo Flash Drive' 0781:5567 accepted"),
                       "shared the drive again after one click on its switch", timeout=15)
                j.wait(lambda: said("usb: device 2 capacity: 65536 blocks of 512 bytes"),
                       "let the server read the drive shared again")
                j.wait(lambda: switch_blue() > 40, "showed the drive's switch on")
                j.key("Escape")
            mark = len(j.server_lines)
            j.closed_with_status_0(window, "the drive came and went")
            print(f"ok: the drive pulled out while shared, plugged in and shared again with one click; status 0 "
                  f"(server after the end: {[l.rstrip() for l in j.server_lines[mark:]][-3:]})")
    finally:
        if load:
            load.close()
        end_process(sim)
        remove_scratch(folder)


def usb_drive_replugged_under_load(viewer, server):
    usb_drive_unplugged_while_shared(viewer, server, busy=True)


usb_drive_replugged_under_load.__doc__ = usb_drive_unplugged_while_shared.__doc__


def usb_service_gone_while_shared(viewer, server, stopped=False):
    """The USB daemon ends (SIGKILL) while the drive is shared: the server
    is told the virtual device is gone, the window's notices say
    "Removable devices: USB service isn't responding." once (it said
    nothing) and carry the framework's "USB redirection stopped."; the
    daemon started again, the drive is listed again; Alt+F4 ends the
    viewer with status 0. With `stopped` the daemon is stopped as systemd
    stops it (SIGTERM): besides, it ends by itself with status 0, says
    "Daemon stopped" in its log and leaves no socket behind (its control
    and data sockets removed, the lock and the exit-code file kept)."""
    folder, sim = usb_simulator(server)
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            menu_click(j, window, MENU_DRIVE_AT)
            j.wait(lambda: said("capacity: 65536 blocks of 512 bytes"), "shared the drive and let the server read it",
                   timeout=15)
            j.key("Escape")
            if stopped:
                sim.terminate()
                try:
                    status = sim.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    raise Failed("the USB service did not end within 10 s of SIGTERM with a drive shared")
                if status != 0:
                    raise Failed(f"the USB service stopped by SIGTERM ended with status {status}, not 0")
                left = sorted(os.listdir(os.path.join(folder, "run")))
                if left != ["daemon.lock", "exitcode"]:
                    raise Failed(f"the stopped USB service left {left} in its socket directory")
                if "Daemon stopped" not in open(os.path.join(folder, "state", "daemon.log")).read():
                    raise Failed("the stopped USB service's log does not say \"Daemon stopped\"")
            else:
                sim.kill()
                sim.wait()
            j.wait(lambda: said("usb: virtual device 1 removed"), "told the server that the drive is no longer shared "
                   "once the USB service ended", timeout=15)
            j.wait_log("Notice: Removable devices: USB service isn't responding.", timeout=10)
            if j.log().count("Notice: Removable devices") != 1:
                raise Failed("the USB service's notice was posted more than once")
            # The framework's own notice about the share it lost.
            j.wait_log("Notice: USB redirection stopped.: The USB redirection service on this computer is no longer "
                       "running, so 1 device(s) are no longer shared with the remote session.", timeout=10)
            sim2 = start_usb_simulator(server, folder, "daemon2.log")
            try:
                j.wait_log("Device enumeration complete (1 devices)", count=2, timeout=20)
                # Back, the drive is listed and shared again with one click
                # (a new virtual device, its capacity read).
                open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
                menu_click(j, window, MENU_DRIVE_AT)
                j.wait(lambda: said("usb: virtual device 2 'Demo Flash Drive' 0781:5567 accepted"),
                       "shared the drive again after the USB service came back", timeout=15)
                j.wait(lambda: said("usb: device 2 capacity: 65536 blocks of 512 bytes"),
                       "let the server read the drive shared again")
                j.key("Escape")
            finally:
                end_process(sim2)
            j.closed_with_status_0(window, "the USB service went away")
            print(f"ok: the USB service {'stopped' if stopped else 'went away'} with the drive shared; the server was "
                  "told, status 0")
    finally:
        end_process(sim)
        remove_scratch(folder)


def usb_service_stopped_while_shared(viewer, server):
    usb_service_gone_while_shared(viewer, server, stopped=True)


usb_service_stopped_while_shared.__doc__ = usb_service_gone_while_shared.__doc__


# A second drive on the simulator, one row below the first in Connection >
# Devices > Removable devices.
SECOND_DRIVE_SIM = """device 1-2
  device vid=0x0781 pid=0x5581 product="Second Flash Drive" manufacturer="Demo" serial="0002"
  config
  interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage blocks=65536 blocksize=512
  endpoint 0x81 bulk maxpacket=512
  endpoint 0x02 bulk maxpacket=512
end
"""
MENU_SECOND_DRIVE_AT = (672, 489)
# The toolbar's Connection button, and under it the part of its popover
# where the commands end and the notices follow.
SESSION_BUTTON_AT = (317, 31)
SESSION_POPOVER = (180, 70, 300, 600)
# The button's dot (bottom right of its icon).
SESSION_DOT = (305, 20, 45, 40)


def usb_share_refused_by_the_server(viewer, server):
    """Two flash drives on the USB daemon (its simulator); the demo server
    takes one device at a time, so sharing the second after the first is
    refused by the server. The window then files, once, the framework's
    notice "Could not share 'NAME'." with "The remote session refused the
    device." (the log's `Notice:` line) and the Connection button's dot
    turns orange; before, the refusal reached no one. Alt+F4 ends the
    viewer with status 0."""
    folder, sim = usb_simulator(server, SECOND_DRIVE_SIM)
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            j.wait_log("Device enumeration complete (2 devices)", timeout=20)
            said = lambda text: [line for line in j.server_lines if text in line]  # noqa: E731
            x0, y0, _, _ = j.geometry(window)

            def popover_light():
                """The Connection popover's light pixels: it grows by a
                row for each notice it lists."""
                j.key("Escape")
                time.sleep(0.3)
                j.xdotool("mousemove", "--window", window, *map(str, SESSION_BUTTON_AT), "click", "1")
                time.sleep(1.0)
                flat = b"".join(crop(picture(j.home.env), x0 + SESSION_POPOVER[0], y0 + SESSION_POPOVER[1],
                                     *SESSION_POPOVER[2:]))
                j.key("Escape")
                time.sleep(0.3)
                return sum(1 for i in range(0, len(flat), 3) if min(flat[i:i + 3]) > 235)

            before = popover_light()
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            menu_click(j, window, MENU_DRIVE_AT)
            j.wait(lambda: said("' 0781:55") and said(" accepted"), "shared the first drive", timeout=15)
            accepted = said(" accepted")[0]
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            j.screenshot(None, os.path.abspath("usb-two-drives-menu.png"))
            menu_click(j, window, MENU_SECOND_DRIVE_AT)
            refused = "Second Flash Drive" if "Demo Flash Drive" in accepted else "Demo Flash Drive"
            line = f"Notice: Could not share '{refused}'.: The remote session refused the device."
            j.wait_log(line, timeout=15)
            time.sleep(1.5)
            if j.log().count("Notice: Could not share") != 1:
                raise Failed("the refusal's notice was filed more than once")
            j.key("Escape")

            def orange_dot():
                flat = b"".join(crop(picture(j.home.env), x0 + SESSION_DOT[0], y0 + SESSION_DOT[1], *SESSION_DOT[2:]))
                return sum(1 for i in range(0, len(flat), 3)
                           if flat[i] > 200 and 80 < flat[i + 1] < 190 and flat[i + 2] < 90)
            # Without the popover opened: the dot follows the board.
            j.wait(lambda: orange_dot() >= 8, "showed the Connection button's orange dot for the warning", timeout=5)
            after = popover_light()
            j.xdotool("mousemove", "--window", window, *map(str, SESSION_BUTTON_AT), "click", "1")
            time.sleep(1.0)
            j.screenshot(None, os.path.abspath("usb-share-refused.png"))
            j.key("Escape")
            time.sleep(0.3)
            print(f"Connection popover light pixels {before} -> {after}")
            if after < before + 3000:
                raise Failed(f"the Connection popover lists no notice after the refusal ({before} -> {after}, "
                             "usb-share-refused.png)")
            j.closed_with_status_0(window)
            print(f"ok: the server refused '{refused}' and the window said so; status 0")
    finally:
        end_process(sim)
        remove_scratch(folder)


def usb_two_drives_pulled_out_one_by_one(viewer, server):
    """Two flash drives on the USB daemon (its simulator), the first shared
    (the demo server takes one device at a time): the second, not shared,
    pulled out leaves the first shared (the server is told nothing, the
    Devices popover shows its switch still on); the first pulled out then is
    removed at the server and Connection > Devices > Removable devices says
    "No devices connected", greyed out; both plugged back in, both are
    listed again and one click on the first shares it again (a new virtual
    device, its capacity read); Alt+F4 ends the viewer with status 0."""
    timeline = (SECOND_DRIVE_SIM + "await {folder}/unplug-1-2\nunplug 1-2\nawait {folder}/unplug-1-1\nunplug 1-1\n"
                "await {folder}/plug\nplug 1-1\nplug 1-2\n")
    folder, sim = usb_simulator(server, timeline)
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            j.wait_log("Device enumeration complete (2 devices)", timeout=20)
            j.wait_log('Header bar buttons: "Devices"', timeout=20)
            said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
            x0, y0, _, _ = j.geometry(window)

            def first_row_shared_from_menu(n):
                open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
                j.screenshot(None, os.path.abspath(f"usb-two-drives-{n}.png"))
                menu_click(j, window, MENU_DRIVE_AT)
                j.wait(lambda: said(f"usb: virtual device {n} '"), f"shared the first drive listed (virtual device {n})",
                       timeout=15)
                line = [l for l in j.server_lines if f"usb: virtual device {n} '" in l][0]
                if "'Demo Flash Drive' 0781:5567 accepted" not in line:
                    raise Failed(f"the first row of Removable devices was not the drive at 1-1: {line.strip()} "
                                 f"(usb-two-drives-{n}.png)")
                j.wait(lambda: said(f"usb: device {n} capacity: 65536 blocks of 512 bytes"),
                       f"let the server read the shared drive (virtual device {n})")
                j.key("Escape")
                time.sleep(0.3)
                j.key("Escape")

            def first_switch_blue():
                j.key("Escape")
                time.sleep(0.3)
                j.xdotool("mousemove", "--window", window, *map(str, DEVICES_BUTTON_AT), "click", "1")
                time.sleep(1.0)
                flat = b"".join(crop(picture(j.home.env), x0 + DRIVE_SWITCH[0], y0 + DRIVE_SWITCH[1],
                                     *DRIVE_SWITCH[2:]))
                return sum(1 for i in range(0, len(flat), 3) if flat[i + 2] > 180 and flat[i] < 120)

            first_row_shared_from_menu(1)
            open(os.path.join(folder, "unplug-1-2"), "w").close()
            j.wait_log("Device removed: 1-2", timeout=15)
            time.sleep(2.0)
            if said("usb: virtual device 1 removed"):
                raise Failed("pulling out the drive that was not shared took the shared one from the server")
            j.wait(lambda: first_switch_blue() > 40, "showed the shared drive's switch still on in the Devices popover "
                   "after the other drive was pulled out", timeout=20)
            j.screenshot(None, os.path.abspath("usb-two-drives-one-left.png"))
            j.key("Escape")
            open(os.path.join(folder, "unplug-1-1"), "w").close()
            j.wait(lambda: said("usb: virtual device 1 removed"), "told the server that the shared drive is gone",
                   timeout=15)
            j.wait_log("Device removed: 1-1", timeout=10)
            time.sleep(1.0)
            pic, (mx, my) = open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            label = crop(pic, mx + MENU_DRIVE_LABEL[0], my + MENU_DRIVE_LABEL[1], *MENU_DRIVE_LABEL[2:])
            j.screenshot(None, os.path.abspath("usb-two-drives-none.png"))
            j.key("Escape")
            time.sleep(0.3)
            j.key("Escape")
            if dark_pixels(label) > 0:
                raise Failed("Removable devices does not show a greyed-out \"No devices connected\" once both "
                             "drives are out (usb-two-drives-none.png)")
            open(os.path.join(folder, "plug"), "w").close()
            j.wait_log("Device enumeration complete (2 devices)", count=2, timeout=20)
            time.sleep(1.0)
            if said("usb: virtual device 2"):
                raise Failed("a drive plugged back in was shared without being asked")
            first_row_shared_from_menu(2)
            j.closed_with_status_0(window, "the drives came and went")
            print("ok: two drives pulled out one by one and plugged back in; the shared one shared again; status 0")
    finally:
        end_process(sim)
        remove_scratch(folder)


def refused_share_notices_cleared(viewer, server):
    """The refused share of usb_share_refused_by_the_server, tried twice:
    two notices "Could not share 'NAME'." in the Connection popover, the
    button's dot orange. "Clear All" there (the popover's red button, found
    by its pixels) dismisses both, and they leave the client's own
    notification store as well (the log's "Client notices: 0" after two
    "Client notice dismissed:"; before, the store kept them while the
    window had let them go); the dot goes, and a third refusal files only
    its own notice. Alt+F4 ends the viewer with status 0."""
    folder, sim = usb_simulator(server, SECOND_DRIVE_SIM)
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            j.wait_log("Device enumeration complete (2 devices)", timeout=20)
            said = lambda text: [line for line in j.server_lines if text in line]  # noqa: E731
            x0, y0, _, _ = j.geometry(window)
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            menu_click(j, window, MENU_DRIVE_AT)
            j.wait(lambda: said("' 0781:55") and said(" accepted"), "shared the first drive", timeout=15)
            for attempt in (1, 2):
                open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
                menu_click(j, window, MENU_SECOND_DRIVE_AT)
                j.wait(lambda: j.log().count("Notice: Could not share") >= attempt,
                       f"filed the refusal's notice ({attempt})", timeout=15)
                time.sleep(1.0)
                j.key("Escape")
            j.wait(lambda: "Client notices: 2" in j.log(), "heard the store hold both notices")

            def orange_dot():
                flat = b"".join(crop(picture(j.home.env), x0 + SESSION_DOT[0], y0 + SESSION_DOT[1], *SESSION_DOT[2:]))
                return sum(1 for i in range(0, len(flat), 3)
                           if flat[i] > 200 and 80 < flat[i + 1] < 190 and flat[i + 2] < 90)
            j.wait(lambda: orange_dot() >= 8, "showed the Connection button's orange dot", timeout=5)

            j.xdotool("mousemove", "--window", window, *map(str, SESSION_BUTTON_AT), "click", "1")
            time.sleep(1.0)
            px, py, pw, ph = x0 + SESSION_POPOVER[0], y0 + SESSION_POPOVER[1], *SESSION_POPOVER[2:]
            pic = picture(j.home.env)
            red = [(px + c // 3, py + r) for r, row in enumerate(crop(pic, px, py, pw, ph))
                   for c in range(0, len(row), 3) if row[c] > 170 and row[c + 1] < 90 and row[c + 2] < 90]
            j.screenshot(None, os.path.abspath("notices-clear-all.png"))
            if len(red) < 100:
                raise Failed(f"the Connection popover shows no red Clear All button ({len(red)} red pixels, "
                             "notices-clear-all.png)")
            cx = sorted(x for x, _ in red)[len(red) // 2]
            cy = sorted(y for _, y in red)[len(red) // 2]
            mark = j.log().count("Client notices: 0")
            j.xdotool("mousemove", str(cx), str(cy), "click", "1")
            j.wait(lambda: j.log().count("Client notice dismissed:") >= 2, "dismissed both notices with Clear All")
            j.wait(lambda: j.log().count("Client notices: 0") > mark,
                   "took the dismissed notices out of the client's store (its list heard empty)", timeout=5)
            j.key("Escape")
            time.sleep(0.5)
            j.wait(lambda: orange_dot() < 3, "took the Connection button's orange dot away", timeout=5)

            # A third refusal: only its own notice comes.
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            menu_click(j, window, MENU_SECOND_DRIVE_AT)
            j.wait(lambda: j.log().count("Notice: Could not share") >= 3, "filed the third refusal's notice",
                   timeout=15)
            time.sleep(1.0)
            j.key("Escape")
            last = re.findall(r"Client notices: (\d+)", j.log())[-1]
            if last != "1":
                raise Failed(f"after the third refusal the client's store holds {last} notices, not 1")
            j.closed_with_status_0(window)
    finally:
        end_process(sim)
        remove_scratch(folder)


def smartcard_inserted_and_removed_in_the_session(viewer, server):
    """A card put into the reader during the session: with Connection >
    Devices > "Smartcard" attached while the (virtual) reader is empty, the
    server lists the reader; a PIV card inserted then is identified and the
    server is told its type with its ATR; pulled out and put back, the
    session goes on (a typed key reaches the server), and Alt+F4 ends the
    viewer with status 0 within seconds (the reader monitor waits in
    PC/SC for the next change and must be cancelled). Needs pcscd and the
    virtual reader driver (Debian: pcscd, vsmartcard-vpcd)."""
    if not os.path.exists("/usr/lib/pcsc/drivers/serial/libifdvpcd.so"):
        peer_needed.unavailable("no virtual reader driver (Debian: vsmartcard-vpcd)")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo"))
    from smartcard_demo import CARD_ATR, PivCard  # noqa: E402
    card = None
    with PcscService() as service, Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"]) as j:
        try:
            j.home.env.pop("PCSCLITE_CSOCK_NAME", None)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            said = lambda text: [line for line in j.server_lines if text in line]  # noqa: E731
            open_connection_submenu(j, window, MENU_DEVICES_AT,
                                    (MENU_SMARTCARD_AT[0] - 25, MENU_SMARTCARD_AT[1] - 5, 60, 10))
            menu_click(j, window, MENU_SMARTCARD_AT)
            j.wait(lambda: said("smartcard: the client attached its readers"),
                   "told the server that the card readers are attached after Devices > Smartcard", timeout=10)
            j.wait(lambda: said("smartcard: readers: "), "let the server list the local readers", timeout=10)
            if not said("Virtual PCD"):
                raise Failed(f"the virtual reader was not listed: {said('smartcard: reader')}")
            if said("smartcard: card types: PIV "):
                raise Failed(f"a card type was reported with the reader empty: {said('card types')}")
            card = PivCard(service.port)
            if card.sock is None:
                peer_needed.unavailable("the virtual reader's slot does not answer on its port")
            want = "smartcard: card types: PIV %s; MS-GIDS none" % CARD_ATR.hex().upper()
            j.wait(lambda: said(want), "told the server the type of the card inserted during the session",
                   timeout=15)
            card.remove()
            card = None
            time.sleep(1.5)
            card = PivCard(service.port)
            time.sleep(1.5)
            j.typed_key_reaches_the_server(window, "the card came and went")
            warnings = [l for l in j.log().splitlines() if "smartcard" in l.lower() and " WARN" in l.upper()]
            started = time.monotonic()
            j.alt_f4(window)
            status = j.wait_exit(timeout=20)
            seconds = time.monotonic() - started
            if status != 0:
                raise Failed(f"the viewer ended with status {status} after the card came and went")
            print(f"ok: card type reported once inserted ({len(said('card types'))} report(s)), "
                  f"ended with status 0 in {seconds:.1f} s; smart-card warnings: {warnings[-3:]}")
        finally:
            if card is not None:
                card.remove()


def no_pcsc_service(j):
    """The viewer's PC/SC client pointed at a socket that does not exist
    (pcsclite's PCSCLITE_CSOCK_NAME), as where no pcscd runs."""
    j.home.env["PCSCLITE_CSOCK_NAME"] = os.path.join(j.home.root, "no-pcscd", "pcscd.comm")


# The Smartcard item's check mark in Connection > Devices (the session
# window's client area).
SMARTCARD_CHECK = (388, 394, 16, 16)
SMARTCARD_LABEL = (MENU_SMARTCARD_AT[0] - 25, MENU_SMARTCARD_AT[1] - 5, 60, 10)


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


def smartcard_without_pcsc_service_says_so(viewer, server):
    """Connection > Devices > "Smartcard" with no PC/SC service reachable
    (`zul-demo-server --smartcard`, the viewer's pcsclite pointed at a
    socket that does not exist): the readers are not attached (the server
    is told nothing and makes no call), the item shows no check mark when
    the menu opens again, and the window says what failed and what to do
    (its banner's pixels and the log: pcscd, 0x8010001D). The item once
    stayed ticked while every call of the server failed with 0x8010001D
    and the viewer said nothing."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"]) as j:
        no_pcsc_service(j)
        window, x0, y0 = session_before_the_smartcard_banner(j)
        open_connection_submenu(j, window, MENU_DEVICES_AT, SMARTCARD_LABEL)
        menu_click(j, window, MENU_SMARTCARD_AT)
        said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
        # The viewer's answer (pcsclite gives up on the missing socket after
        # a few seconds), or the server's calls failing.
        j.wait(lambda: "Smartcard not attached" in j.log() or said("failed: 0x8010001D"),
               "either said that the readers are not attached or let the server's calls fail", timeout=20)
        # The banner goes after a while: looked at now, judged below.
        banner = banner_title_shown(j, window, 5)
        shot = j.screenshot(None, "smartcard-banner.png")
        pic, _ = open_connection_submenu(j, window, MENU_DEVICES_AT, SMARTCARD_LABEL)
        cx, cy, cw, ch = SMARTCARD_CHECK
        check = dark_pixels(crop(pic, x0 + cx, y0 + cy, cw, ch))
        j.key("Escape")
        time.sleep(1.0)
        print(f"dark pixels at the Smartcard item's check mark: {check}")
        if said("smartcard: the client attached its readers"):
            raise Failed("the readers were attached with no PC/SC service to serve the server's calls "
                         f"(server: {[line.strip() for line in j.server_lines if 'smartcard' in line]})")
        if check > 8:
            raise Failed(f"Devices > Smartcard shows its check mark ({check} dark pixels) though nothing is shared")
        j.wait_log("Banner: Smartcard Not Shared: The smart card service of this computer (pcscd) is not running: "
                   "establishing a context failed (0x8010001D). Start it")
        print(f"dark share at the banner's title: {banner:.2f} ({shot})")
        if banner <= 0.06:
            raise Failed("the window showed no banner saying why the readers are not shared")


def smartcard_service_stopped_in_the_session(viewer, server):
    """The readers shared (Connection > Devices > "Smartcard", a pcscd of
    the journey's own under the smart-card tests' lock), then pcscd stopped
    in the middle of the session: within seconds the window says so, a
    banner "Smartcard Not Shared" saying pcscd is not running and how to
    start it (its title's pixels, the log), the server is told the readers
    are released and the item shows no check mark; a typed key still
    reaches the server and Alt+F4 ends the viewer with status 0. Smartcard
    stayed ticked with no reader behind it and nothing was said."""
    with PcscService() as service, Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"]) as j:
        if service.proc is None:
            peer_needed.unavailable("the pcscd that runs is the system's: this journey stops its own pcscd only")
        j.home.env.pop("PCSCLITE_CSOCK_NAME", None)
        window, x0, y0 = session_before_the_smartcard_banner(j)
        said = lambda text: [line for line in j.server_lines if text in line]  # noqa: E731
        open_connection_submenu(j, window, MENU_DEVICES_AT, SMARTCARD_LABEL)
        menu_click(j, window, MENU_SMARTCARD_AT)
        j.wait(lambda: said("smartcard: readers: "), "let the server list the local readers", timeout=15)
        end_process(service.proc)
        service.proc = None
        stopped = time.monotonic()
        seconds, banner = banner_said(
            j, "Banner: Smartcard Not Shared: The smart card service of this computer (pcscd) is not running",
            lambda: "pcscd stopped 30 s ago and the window said nothing (log: "
                    f"{[l for l in j.log().splitlines() if 'smartcard' in l.lower()][-2:]})",
            window, timeout=30, since=stopped)
        if banner <= 0.06:
            raise Failed("the log says the readers are not shared, but no banner shows it")
        j.wait(lambda: said("smartcard: the client released its readers"),
               "told the server the readers are released", timeout=10)
        pic, _ = open_connection_submenu(j, window, MENU_DEVICES_AT, SMARTCARD_LABEL)
        cx, cy, cw, ch = SMARTCARD_CHECK
        check = dark_pixels(crop(pic, x0 + cx, y0 + cy, cw, ch))
        j.key("Escape")
        j.key("Escape")
        time.sleep(0.5)
        if check > 8:
            raise Failed(f"Devices > Smartcard keeps its check mark ({check} dark pixels) with pcscd gone")
        j.typed_key_reaches_the_server(window, "pcscd stopped")
        j.closed_with_status_0(window, "pcscd stopped in the session")
        print(f"ok: said {seconds:.1f} s after pcscd stopped (banner share {banner:.2f}, check mark {check})")


# In the open Connection > Devices submenu: "Camera" (below Microphone)
# and, in its submenu, "None" and the one camera listed (the session
# window's client area, the theme's sizes).
MENU_CAMERA_AT = (441, 359)
CAMERA_LABEL = (416, 354, 50, 10)
MENU_CAMERA_NONE_AT = (558, 364)
MENU_CAMERA_FIRST_AT = (593, 394)
CAMERA_FIRST_LABEL = (545, 389, 95, 10)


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


def camera_quiet_after(j, mark):
    """No frame reaches the server from a second after `mark` on."""
    time.sleep(1.0)
    settled = j.mark()
    time.sleep(1.5)
    late = camera_frames(j, settled)
    if late:
        raise Failed(f"{len(late)} camera frames reached the server after the camera was let go")


def camera_streamed_from_the_devices_menu(viewer, server):
    """The remote asks for the camera (`zul-demo-server --camera vp8`) and
    the computer has one (a PipeWire camera, `CameraSource`): Connection >
    Devices > Camera lists it; chosen there, the server is offered it by
    its name at its 640x480 and receives its frames as one VP8 stream
    numbered from 1, a 640x480 key frame first, about 15 a second (a table
    is printed); Camera > None detaches it (the server records the detach)
    and no frame follows; chosen again it streams again, and Alt+F4 ends
    the viewer with status 0. A PipeWire camera was listed but its capture
    line named nothing (pipewiresrc has no "device"), so no frame was
    sent; named, it sent one frame (its frames carry no time after the
    first, and the grabber's rate limiter dropped every untimed one)."""
    camera = CameraSource()
    try:
        camera.plug()
        with Journey(viewer, server, ["--pattern", "jpeg", "--camera", "vp8"]) as j:
            j.home.env.update(camera.env)
            window = connect_and_focus(j)
            j.wait_log("Notifying webcam status (available)")
            if camera_frames(j) or any(e["event"] == "webcam_attach" for e in j.record()):
                raise Failed("the camera was attached before the person chose it")
            mark = j.mark()
            camera_streams(j, window, mark, "chosen")
            off = j.mark()
            choose_camera(j, window, MENU_CAMERA_NONE_AT)
            detach = j.wait_record(lambda e: e["event"] == "webcam_detach", "detached the camera after Camera > None",
                                   off, timeout=10)[0]
            if detach["reason"] != "none":
                raise Failed(f"the camera turned off was detached with reason {detach['reason']}")
            camera_quiet_after(j, off)
            print(f"Camera > None: detached ({len(camera_frames(j, mark))} frames in all), no frame since")
            camera_streams(j, window, j.mark(), "chosen again")
            j.closed_with_status_0(window, "the camera streaming")
    finally:
        camera.close()


def camera_unplugged_in_the_session_says_so(viewer, server):
    """The camera streams to the server (chosen in Connection > Devices >
    Camera), then it is unplugged (its PipeWire node ends): the server is
    told at once (a detach, no frame after it), the window says so in a
    banner, "Camera Not Shared", naming the camera and what to do (its
    title's pixels, the log), and the menu shows the camera no longer
    chosen; plugged back in, the person chooses it again and it streams
    again; a typed key reaches the server and Alt+F4 ends the viewer with
    status 0. The menu went on naming the unplugged camera (so choosing it
    again changed nothing) and nothing was said."""
    camera = CameraSource()
    try:
        camera.plug()
        with Journey(viewer, server, ["--pattern", "jpeg", "--camera", "vp8"]) as j:
            j.home.env.update(camera.env)
            window, x0, y0 = session_before_the_smartcard_banner(j)
            j.wait_log("Notifying webcam status (available)")
            camera_streams(j, window, j.mark(), "before the unplug")
            gone = j.mark()
            camera.unplug()
            unplugged = time.monotonic()
            j.wait_record(lambda e: e["event"] == "webcam_detach", "told the server the camera is gone", gone,
                          timeout=10)
            camera_quiet_after(j, gone)
            seconds, banner = banner_said(
                j, f"Banner: Camera Not Shared: The camera \"{CameraSource.NAME}\" was disconnected from this "
                   "computer",
                lambda: "the camera was unplugged and the window said nothing (log: "
                        f"{[l for l in j.log().splitlines() if 'webcam' in l.lower()][-3:]})",
                window, timeout=10, since=unplugged)
            shot = j.screenshot(None, "camera-unplugged.png")
            if banner <= 0.06:
                raise Failed(f"the log says the camera is not shared, but no banner shows it ({shot})")
            print(f"unplugged: the server heard the detach, the banner said so after {seconds:.1f} s "
                  f"(its title's dark share {banner:.2f})")
            time.sleep(4.5)  # the banner's time
            camera.plug()
            j.wait(lambda: j.log().count("New webcam device") >= 2, "listed the camera plugged back in", timeout=15)
            camera_streams(j, window, j.mark(), "plugged back in and chosen again")
            j.typed_key_reaches_the_server(window, "the camera plugged back in")
            j.closed_with_status_0(window, "the camera plugged back in")
    finally:
        camera.close()


# In the open Connection > Devices > Camera submenu with no camera: its one
# greyed entry, "No camera connected" (wider than "None").
CAMERA_NONE_CONNECTED = (530, 368, 120, 10)


def camera_submenu(j, window):
    """Opens Connection > Devices > Camera: (the share of menu pixels where
    "No camera connected" goes, its dark pixels, its grey text pixels)."""
    pic, (x0, y0) = open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_CAMERA_AT], (MENU_CAMERA_NONE_AT[0] - 10,
                                            MENU_CAMERA_NONE_AT[1] - 5, 20, 10))
    box = crop(pic, x0 + CAMERA_NONE_CONNECTED[0], y0 + CAMERA_NONE_CONNECTED[1], *CAMERA_NONE_CONNECTED[2:])
    flat = b"".join(box)
    text = sum(1 for i in range(0, len(flat), 3) if max(flat[i:i + 3]) < 230)
    return menu_grey(box), dark_pixels(box), text


def close_menus(j):
    """Escape while a menu is open (one Escape a menu), so that no Escape
    reaches the remote desktop once they are all shut."""
    for _ in range(4):
        if not j.popups():
            return
        j.key("Escape")
        time.sleep(0.2)


def camera_absent_then_plugged_in(viewer, server):
    """The remote asks for the camera (`--camera vp8`) and the computer has
    none (its PipeWire runs without a camera node): Connection > Devices >
    Camera says "No camera connected", greyed (its pixels: a wide entry
    without dark text; it offered a greyed "None" alone), a click on it
    attaches nothing and the server hears of no camera; the session goes
    on (a typed key arrives). A camera plugged in then is offered in the
    submenu, and chosen there it streams to the server."""
    camera = CameraSource()
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--camera", "vp8"]) as j:
            j.home.env.update(camera.env)
            window = connect_and_focus(j)
            j.wait_log("Initialized webcam device monitor (devices detected: 0)")
            j.wait_log("Received Webcam status: Available")
            menu, dark, text = camera_submenu(j, window)
            menu_click(j, window, MENU_CAMERA_NONE_AT)
            time.sleep(1.0)
            close_menus(j)
            j.popups_gone()
            print(f"no camera: the Camera submenu's entry: menu share {menu:.2f}, dark pixels {dark}, "
                  f"grey text pixels {text}")
            if menu < 0.8 or dark > 0 or text < 20:
                raise Failed("Connection > Devices > Camera does not say, greyed, that no camera is connected "
                             f"(menu share {menu:.2f}, dark pixels {dark}, text pixels {text})")
            if any(e["event"].startswith("webcam_") for e in j.record()):
                raise Failed(f"the server heard of a camera there is not: "
                             f"{[e for e in j.record() if e['event'].startswith('webcam_')]}")
            j.typed_key_reaches_the_server(window, "no camera")
            camera.plug()
            j.wait_log("New webcam device")

            def offered():
                # "Journey Camera" listed, dark, below "None".
                try:
                    pic, (x0, y0) = open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_CAMERA_AT],
                                                            CAMERA_FIRST_LABEL)
                except Failed:
                    return False
                finally:
                    close_menus(j)
                return dark_pixels(crop(pic, x0 + CAMERA_FIRST_LABEL[0], y0 + CAMERA_FIRST_LABEL[1],
                                        *CAMERA_FIRST_LABEL[2:])) > 20
            try:
                j.wait(offered, "offered the camera plugged in during the session", timeout=15)
            except Failed:
                raise Failed("a camera was plugged in and Connection > Devices > Camera did not offer it (log: "
                             f"{[l for l in j.log().splitlines() if 'webcam' in l.lower()][-3:]})")
            j.popups_gone()
            camera_streams(j, window, j.mark(), "plugged in during the session")
            j.closed_with_status_0(window, "the camera plugged in during the session")
    finally:
        camera.close()


# In the Devices popover (the session window's client area, the theme's
# sizes): the Camera row's drop-down and, in its list, the first camera.
POPOVER_CAMERA_PICKER_AT = (163, 309)
POPOVER_CAMERA_FIRST_AT = (186, 394)


def camera_chosen_in_the_devices_popover(viewer, server):
    """The header bar's Devices button, and in its popover the Camera row's
    drop-down: "Journey Camera" chosen there streams to the server as from
    the menu (the frames' table) while the popover shows the camera's
    picture below the row, and the popover stays within the window's
    height (the preview is scaled to its row: at the camera's 640x480 the
    popover grew taller than the window and covered the desktop); Escape
    closes it and Alt+F4 ends the viewer with status 0."""
    camera = CameraSource()
    try:
        camera.plug()
        with Journey(viewer, server, ["--pattern", "jpeg", "--camera", "vp8"]) as j:
            j.home.env.update(camera.env)
            window = connect_and_focus(j)
            j.wait_log("Notifying webcam status (available)")
            _, _, _, height = j.geometry(window)

            def choose():
                if not j.click_for_popup(window, DEVICES_BUTTON_AT):
                    raise Failed("the Devices button opened no popover")
                if not j.click_for_popup(window, POPOVER_CAMERA_PICKER_AT):
                    raise Failed("the Camera row's drop-down opened no list")
                j.xdotool("mousemove", "--window", window, *map(str, POPOVER_CAMERA_FIRST_AT), "click", "1")
            camera_streams(j, window, j.mark(), "chosen in the popover", choose)
            # The preview's picture: the camera's moving ball on black.
            shown = []

            def previewed():
                shown[:] = [p for p in j.popups() if p[3] > 200 and p[4] > 200]
                return bool(shown)
            j.wait(previewed, "kept the Devices popover open with the camera's preview", timeout=10)
            _, px, py, pw, ph = max(shown, key=lambda p: p[3] * p[4])
            shot = j.screenshot(None, "camera-popover.png")
            print(f"the Devices popover: {pw}x{ph} at {px},{py} (the window {height} high; {shot})")
            if ph >= height:
                raise Failed(f"the Devices popover is {ph} px high with the camera's preview, taller than the "
                             f"window ({height} px): it covers the desktop")
            j.key("Escape")
            j.popups_gone()
            j.closed_with_status_0(window, "the camera chosen in the popover")
    finally:
        camera.close()


# The Devices button's tooltip under it (the session window's client
# area): where the popover's top is once it opens.
DEVICES_TOOLTIP = (4, 66, 60, 14)


def devices_popover_not_covered_by_its_tooltip(viewer, server):
    """The header bar's Devices button (`zul-demo-server --smartcard`, so
    that it has a device to offer): resting on it shows its tooltip below
    it (a dark box); clicked, its popover opens there and the tooltip does
    not cover the popover's top, while the pointer rests and moves on the
    button and on the popover's top row. The tooltip once stayed over the
    popover."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"]) as j:
        no_pcsc_service(j)
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        x0, y0, _, _ = j.geometry(window)
        box = (x0 + DEVICES_TOOLTIP[0], y0 + DEVICES_TOOLTIP[1], *DEVICES_TOOLTIP[2:])
        bx, by = DEVICES_BUTTON_AT

        def hover_shows_tooltip():
            j.xdotool("mousemove", "--window", window, "400", "400")
            time.sleep(0.3)
            j.xdotool("mousemove", "--window", window, str(bx), str(by))
            time.sleep(1.5)
            return dark_share(j, box) > 0.4
        j.wait(hover_shows_tooltip, "showed the Devices button's tooltip while the pointer rested on it", timeout=20)
        j.xdotool("click", "1")
        j.wait(lambda: light_share(j, (x0 + 30, y0 + 100, 80, 15)) > 0.8, "opened the Devices popover")
        covered = []
        for at in ((bx + 2, by), (bx - 2, by + 1), (bx, by), (60, 92), (100, 95)):
            j.xdotool("mousemove", "--window", window, *map(str, at))
            time.sleep(1.5)
            share = dark_share(j, box)
            if share > 0.2:
                covered.append((at, round(share, 2)))
        shot = j.screenshot(None, "devices-popover.png")
        print(f"tooltip box dark shares over the open popover: {covered or 'none'} ({shot})")
        if covered:
            raise Failed(f"the Devices tooltip covered the top of its open popover with the pointer at {covered}")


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


def connection_settings_by_keyboard(viewer, server):
    """The Connection Settings panel without the mouse: Control+comma opens
    it over the start view, Tab reaches the TCP port, a port typed there and
    Return apply it (the panel closes, the port is stored, and a host typed
    on the start view is connected on that port); a text that is no port
    (above 65535, 0, negative, with a letter, nothing) and Return apply
    nothing: the panel stays and says which field holds what and how a port
    is written; Escape closes it and keeps the stored value. Return in a
    field once did nothing at all; 0 and -1 were stored and "80a" or an
    empty field applied the old port without a word."""
    with Journey(viewer, server) as j:
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        defaults = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul", "defaults.ini")
        stored = lambda: open(defaults).read() if os.path.exists(defaults) else ""  # noqa: E731
        panel = lambda: j.windows("Connection Settings")  # noqa: E731

        def open_panel():
            return j.open_by_key(window, "ctrl+comma", "Connection Settings",
                                 "opened Connection Settings with Control+comma")

        def type_port(text):
            # The transport's list has the focus; Tab goes to the TCP port.
            j.key("Tab")
            j.key("ctrl+a", "BackSpace")
            if text:
                j.xdotool("type", "--delay", "40", "--", text)  # "-1" is no option of xdotool's
            j.key("Return")

        for text in ("70000", "0", "-1", "80a", ""):
            open_panel()
            type_port(text)
            j.wait_log(f'Connection Settings: TCP Port "{text}" is no port: enter a whole number from 1 to 65535.')
            time.sleep(1)
            if not panel():
                raise Failed(f"Return with the TCP port {text!r} closed the panel (Apply takes 1 to 65535)")
            if "connectionWebPort" in stored():
                raise Failed(f"a TCP port typed as {text!r} was stored: {stored()!r}")
            j.key("Escape")
            j.wait(lambda: not panel(), "closed the panel with Escape")
            if "connectionWebPort" in stored():
                raise Failed(f"Escape stored the TCP port: {stored()!r}")

        open_panel()
        type_port(str(j.port))
        j.wait(lambda: not panel(), f"applied the TCP port {j.port} with Return in its field (the panel stayed open)")
        j.wait(lambda: f"connectionWebPort=i:{j.port}" in stored(), f"stored the TCP port {j.port}")

        open_panel()
        type_port("8443")
        j.key("Escape")
        j.wait(lambda: not panel(), "closed the panel with Escape")
        if f"connectionWebPort=i:{j.port}" not in stored():
            raise Failed(f"Escape changed the stored TCP port: {stored()!r}")

        # The start view's address field: a host alone goes to the stored port.
        j.activate(window)
        j.type("127.0.0.1")
        j.key("Return")
        j.wait_log(f"[127.0.0.1:{j.port}] Authenticating")


def settings_that_cannot_be_kept_say_so(viewer, server):
    """Connection Settings changed (a TCP port and Return) where the
    settings cannot be kept, or where the file held was unreadable (a table
    of cases; the viewer in a mount namespace of its own, `unshare -m`, so
    that even root meets the folder as a person does): the settings folder
    read-only, or on a full file system: a banner says "Settings Not Saved"
    with the file and the system's reason, and defaults.ini is as it was; a
    defaults.ini with a line a person wrote by hand that the key file does
    not take: the viewer starts, and on the change the old file is kept
    beside it byte for byte ("Settings File Replaced" says where) and the new
    one holds the port; the proxy's password typed with no keyring running
    is said not to be kept (and is written nowhere in clear). The change
    once looked applied and was gone at the next start, said only in the
    log, and the unreadable file, with every setting in it, was replaced
    without a copy."""
    need_tools(("unshare", "util-linux"), ("mount", "mount"))
    with Journey(viewer, server, pixels=False) as j:
        folder = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        defaults = os.path.join(folder, "defaults.ini")
        kept = f"[defaults]\nconnectionWebPort=i:{j.port}\nproxyHostname=s:proxy.example\n"
        broken = kept + "proxyPort 3128 (written by hand)\n"
        q = shlex.quote(folder)
        cases = [
            # what, the file first held, the mount, the banner's words, kept aside
            ("the settings folder read-only", kept, f"mount --bind {q} {q} && mount -o remount,bind,ro {q}",
             ["Settings Not Saved", defaults, "Read-only file system"], False),
            ("the settings on a full file system", None,
             f"mount -t tmpfs -o size=4k tmpfs {q} && (head -c 65536 /dev/zero > {q}/fill 2>/dev/null; true)",
             ["Settings Not Saved", defaults, "No space left on device"], False),
            ("a defaults.ini with a line by hand", broken, "true", ["Settings File Replaced", defaults], True),
        ]
        for what, content, mount, words, aside in cases:
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder, mode=0o700)
            if content is not None:
                with open(defaults, "w") as f:
                    f.write(content)
            j.open_viewer(start_view=True, wrap=["unshare", "-m", "sh", "-c", f"{mount} && exec \"$0\" \"$@\""])
            window = j.window()
            j.activate(window)
            j.wait_log("Header bar buttons: ")
            j.open_by_key(window, "ctrl+comma", "Connection Settings", "opened Connection Settings with Control+comma")
            j.key("Tab")
            j.key("ctrl+a", "BackSpace")
            j.type("8443")
            j.key("Return")
            j.wait(lambda: not j.windows("Connection Settings"), f"applied the TCP port with {what}")
            j.wait(lambda: any(all(w in ln for w in words) for ln in j.log().splitlines() if "Banner: " in ln),
                   f"showed a banner saying {words} with {what} (banners: "
                   f"{[ln.split('Banner: ', 1)[1] for ln in j.log().splitlines() if 'Banner: ' in ln]})")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer ended with status {j.proc.returncode} with {what}")
            if content is not None and not aside and open(defaults).read() != content:
                raise Failed(f"defaults.ini changed with {what}: {open(defaults).read()!r}")
            if aside:
                copies = [n for n in os.listdir(folder) if n.startswith("defaults.ini.unreadable-")]
                if len(copies) != 1 or open(os.path.join(folder, copies[0])).read() != content:
                    raise Failed(f"the unreadable defaults.ini was not kept beside the new one: {os.listdir(folder)}")
                if "connectionWebPort=i:8443" not in open(defaults).read():
                    raise Failed(f"the new defaults.ini lacks the port: {open(defaults).read()!r}")

        # The proxy's password typed with no keyring to keep it (this home
        # has no secret service): said, and never written in clear.
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder, mode=0o700)
        with open(defaults, "w") as f:
            f.write("[defaults]\nproxyType=s:http\nproxyRequirePassword=b:true\nproxyUsername=s:alice\n")
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")
        j.open_by_key(window, "ctrl+comma", "Connection Settings", "opened Connection Settings with Control+comma")
        time.sleep(0.5)
        # Back from the transport's list: Apply, Cancel, "Show password",
        # the password.
        j.key(*["shift+Tab"] * 4)
        j.type("Proxy-Secret-5")
        j.key("Return")
        j.wait(lambda: not j.windows("Connection Settings"), "applied the proxy password with Return")
        j.wait(lambda: any("Banner: Proxy Password Not Kept" in ln and "keyring" in ln for ln in j.log().splitlines()),
               "said that the proxy password is not kept without a keyring")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()
        written = [name for name in os.listdir(folder) if "Proxy-Secret-5" in open(os.path.join(folder, name)).read()]
        if written or any("Proxy-Secret-5" in ln for ln in j.log().splitlines() + j.viewer_output):
            raise Failed(f"the proxy password was written in clear ({written}) or logged")


# In the open Connection menu during a session, the items under
# "Disconnect": "Send Ctrl+Alt+Del" and "Lock OS Session", and the places of
# the three labels (the session window's client area, the theme's sizes).
MENU_SAS_AT = (253, 134)
MENU_LOCK_AT = (253, 164)
DISCONNECT_LABEL = (218, 99, 72, 11)
SAS_LABEL = (218, 129, 122, 11)
LOCK_LABEL = (218, 159, 106, 11)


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


def security_key_asked_with_none_plugged(viewer, server):
    """The remote asks for a security key (`zul-demo-server --security-key
    2`: a sign-in page of the remote relaying an assertion for
    demo.zul.test, a minute to answer; the second request once the person
    types at the desktop again) on a computer with no key plugged: each
    time the window shows the prompt ("Use your security key with
    demo.zul.test", "Insert your security key and touch it.", its Cancel
    laid out: the log; the desktop's pattern gone from the window),
    answered once by Escape and once by Return on its focused Cancel (a
    table of cases); each answer reaches the server at once as a refusal
    (its record's `webauthn_response` with an error, long before the
    request's minute), the desktop comes back, the key that answered never
    reaches the remote, and a key typed then does; Alt+F4 ends the viewer
    with status 0. The request once waited unseen for its minute: nothing
    in the window said a key was asked for, and nothing could refuse it."""
    cases = [("demo-1", "Escape"), ("demo-2", "Return")]
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", str(len(cases))]) as j:
        window = connect_and_focus(j)
        for n, (request, answer) in enumerate(cases, 1):
            j.wait(lambda: f"webauthn: request {request} sent (demo.zul.test)\n" in j.server_lines,
                   f"sent the security-key request {request}")
            asked = time.monotonic()
            j.wait_log('Sheet buttons: "Cancel"', count=n)
            j.wait_log("Security key asked for (0): demo.zul.test", count=n)
            j.wait(lambda: not j.shows_pattern(window),
                   f"showed the security key's prompt instead of the desktop for {request}", timeout=20)
            j.screenshot(window, f"security-key-{request}.png")
            mark = j.mark()
            j.activate(window)
            j.key(answer)
            got = j.wait_record(lambda e: e["event"] == "webauthn_response" and e["id"] == request,
                                f"heard the refusal of {request} ({answer} on the prompt)", mark)[0]
            took = time.monotonic() - asked
            print(f"{request} answered by {answer} after {took:.1f} s: {got['response']}")
            if "error" not in json.loads(got["response"]).get("response", {}):
                raise Failed(f"the refused request {request} was answered without an error: {got['response']}")
            if took > 45:
                raise Failed(f"the refusal of {request} came after {took:.0f} s: the request's own time-out, "
                             "not the person's answer")
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop again after {request} was refused")
            typed = j.mark()
            type_until_recorded(j, KC["a"], typed, f"recorded a key typed after {request} was refused")
            pressed = [k for k in key_events(j.since(mark)) if k[1] == answer]
            if pressed:
                raise Failed(f"{answer}, which answered the prompt, reached the remote: {pressed}")
        j.closed_with_status_0(window, "the security key's requests were refused")

class SoftSecurityKey:
    """The one security key the viewer's libfido2 finds: the software key of
    testing/fido2 (CTAP2 with a PIN, one discoverable credential for
    demo.zul.test) loaded into the viewer alone with LD_PRELOAD
    (ZUL_SOFT_KEY_PRELOAD, set by CTest), behind libfido2's own transport
    functions; a person's touch is a file in its folder."""

    def __init__(self, j, pin, users=("demo",), retries=None):
        preload = os.environ.get("ZUL_SOFT_KEY_PRELOAD", "")
        if not os.path.isfile(preload):
            raise Failed(f"no software security key to load (ZUL_SOFT_KEY_PRELOAD={preload!r}): run through ctest")
        self.folder = os.path.join(j.home.root, "soft-key")
        os.makedirs(self.folder, exist_ok=True)
        self.env = {"LD_PRELOAD": preload, "ZUL_SOFT_KEY_DIR": self.folder, "ZUL_SOFT_KEY_PIN": pin,
                    "ZUL_SOFT_KEY_USERS": ",".join(users)}
        if retries is not None:
            self.env["ZUL_SOFT_KEY_PIN_RETRIES"] = str(retries)

    def touch(self):
        open(os.path.join(self.folder, "touch"), "w").close()

    def check_signed(self, answer, what, user="demo"):
        """The assertion the server got: made by the key's credential of
        `user` (its id; its signature over the authenticator data and the
        client data's hash checked with openssl against that credential's
        public key), with the person's touch and PIN (the UP and UV flags),
        for the demo's challenge."""
        def unb64(text):
            return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
        try:
            inner = answer["response"]["response"]
            auth, client, sig = (unb64(inner[k]) for k in ("authenticatorData", "clientDataJSON", "signature"))
        except (KeyError, TypeError, ValueError) as e:
            raise Failed(f"{what}: no assertion in the answer ({e}): {answer}")
        with open(os.path.join(self.folder, f"credential-{user}.id"), "rb") as f:
            want = base64.urlsafe_b64encode(f.read()).decode().rstrip("=")
        if answer["response"].get("id") != want:
            raise Failed(f"{what}: the assertion is of credential {answer['response'].get('id')}, not {user}'s {want}")
        flags = auth[32]
        if not flags & 0x01 or not flags & 0x04:
            raise Failed(f"{what}: the assertion's flags {flags:#04x} lack the touch (0x01) or the PIN (0x04)")
        if json.loads(client).get("challenge") != "ZGVtby1jaGFsbGVuZ2U":
            raise Failed(f"{what}: the client data is not for the demo's challenge: {client!r}")
        with scratch_tree() as d:
            pem, data, signature = (os.path.join(d, n) for n in ("key.pem", "data", "sig"))
            subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in",
                            os.path.join(self.folder, f"credential-{user}.der"), "-out", pem], check=True,
                           capture_output=True)
            with open(data, "wb") as f:
                f.write(auth + hashlib.sha256(client).digest())
            with open(signature, "wb") as f:
                f.write(sig)
            out = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pem, "-signature", signature, data],
                                 capture_output=True, text=True)
            if out.returncode != 0 or "Verified OK" not in out.stdout:
                raise Failed(f"{what}: the signature is not the key's: {out.stdout}{out.stderr}")


def red_above_next(j, window, name):
    """Pixels of the theme's red (error texts) in the band just above the
    shown sheet's "Next" button (where its red line stands), and where that
    button is (its centre as the log last placed it)."""
    placed = re.findall(r'Sheet buttons: "Next" (\d+),(\d+)', j.log())
    if not placed:
        raise Failed("the sheet's buttons were never placed")
    x, y = map(int, placed[-1])
    shot = j.screenshot(window, name)
    with open(shot, "rb") as f:
        parts = f.read().split(maxsplit=4)
    w, h, pixels = int(parts[1]), int(parts[2]), parts[4]
    red = 0
    for row in range(max(0, y - 70), min(h, y - 12)):
        for col in range(max(0, x - 130), min(w, x + 130)):
            r, g, b = pixels[3 * (row * w + col):3 * (row * w + col) + 3]
            red += r > 160 and g < 100 and b < 100
    return red, (x, y)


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


def next_security_key_request(j, request, register=False):
    """One key typed at the desktop at a time (the demo asks again at the
    first key-down after its last answer) until the server sends `request`:
    a key typed after that would land in the prompt."""
    line = f"webauthn: request {request} sent (demo.zul.test{', register' if register else ''})\n"

    def sent():
        if line in j.server_lines:
            return True
        j.tap(KC["a"])
        return _soon(lambda: line in j.server_lines)
    j.wait(sent, f"sent the security-key request {request} after a key typed at the desktop")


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


def security_key_pin_and_touch(viewer, server):
    """A security key with a PIN plugged in (the software key, CTAP2 through
    the viewer's own libfido2) and the remote asking for it three times
    (`--security-key 3`): each step shows what the person must do. First
    "PIN required" with the field focused (nothing typed reaches the
    remote); a wrong PIN brings it back with the red "Incorrect PIN. 2
    attempts remaining."; the right one brings "Touch your security key to
    complete request."; the key touched, the server gets the assertion,
    signed by the key's credential with the touch and PIN flags. Then the
    person cancels, at the PIN prompt by Escape (the server hears "Request
    cancelled (pin input)" at once) and at the touch prompt after the right
    PIN (it hears "Request cancelled (auth touch request)" at once: the
    key is told to stop waiting for the touch). The PIN and touch prompts
    were never shown: the request waited unseen for its time-out; the
    cancel at the touch prompt once reached the server only when the key
    gave up its wait, 20 s later."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "3"]) as j:
        key = SoftSecurityKey(j, SOFT_KEY_PIN)
        window, mark, at = security_key_first_pin_prompt(j, key)
        plain, next_at = red_above_next(j, window, "security-key-pin.ppm")
        if plain >= 10:
            raise Failed(f"the first PIN prompt already shows red above Next ({plain} pixels)")
        j.type("0000")
        j.key("Return")
        at = security_key_prompt_laid_out(j, window, "Security key PIN asked for (retry true, 2 attempts left)",
                                          '"Next"', at)
        retry = j.wait(lambda: (lambda r: r if r[0] >= 30 else None)(red_above_next(j, window, "security-key-retry.ppm")),
                       "showed the wrong PIN's red line above Next", timeout=20)
        print(f"red pixels above Next: {plain} on the first PIN prompt (Next at {next_at}), {retry[0]} after the "
              f"wrong PIN (Next at {retry[1]})")
        j.type(SOFT_KEY_PIN)
        j.key("Return")
        at = security_key_prompt_laid_out(j, window, "Security key asked for (1): demo.zul.test", '"Cancel"', at)
        j.screenshot(window, "security-key-touch.png")
        key.touch()
        answer = security_key_answer(j, "demo-1", mark, "heard the assertion of demo-1 after the touch")
        if "error" in answer.get("response", {}):
            raise Failed(f"demo-1 was answered with an error after the right PIN and a touch: {answer}")
        key.check_signed(answer, "demo-1")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again after the key was touched")
        no_secret_typed_reached_the_remote(j, mark, "0" + SOFT_KEY_PIN, "demo-1")

        # (request, the PINs typed before the cancel, what the server
        # hears, within how many seconds)
        cancels = [("demo-2", [], "Request cancelled (pin input)", 10),
                   ("demo-3", [SOFT_KEY_PIN], "Request cancelled (auth touch request)", 10)]
        for n, (request, pins, heard, within) in enumerate(cancels, 1):
            next_security_key_request(j, request)
            mark = j.mark()
            at = security_key_prompt_laid_out(j, window, "Security key PIN asked for (retry false, 3 attempts left)",
                                              '"Next"', at)
            for pin in pins:
                j.type(pin)
                j.key("Return")
                at = security_key_prompt_laid_out(j, window, "Security key asked for (1): demo.zul.test", '"Cancel"',
                                                  at)
            asked = time.monotonic()
            j.key("Escape")
            j.wait_log("Security key request cancelled by the user", count=n)
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop at once after {request} was cancelled")
            answer = security_key_answer(j, request, mark, f"heard the cancel of {request}")
            took = time.monotonic() - asked
            if answer.get("response", {}).get("error") != heard:
                raise Failed(f"{request} cancelled by the person was answered {answer}, not {heard!r}")
            if took > within:
                raise Failed(f"the cancel of {request} reached the server after {took:.0f} s")
            no_secret_typed_reached_the_remote(j, mark, "".join(pins), request)
            at = len(j.log())
        j.closed_with_status_0(window, "the security key was used and cancelled")


def security_key_pin_blocked(viewer, server):
    """The software key with a PIN and two requests from the remote: three
    wrong PINs (the prompts say 3, then 2 and 1 attempts remaining) end the
    first with the alert "Security key locked" saying "Too many invalid PIN
    attempts, you may have to re-insert the key", which the server hears as
    the request's error; the key then refuses every PIN until it is
    inserted again, so the right PIN at the second request ends it with
    "Key blocked, you may have to re-insert or reset key", shown and heard
    the same way. Return dismisses each alert and the desktop comes back;
    no PIN typed reaches the remote. The request once just ended: the
    person was never told the key took no more PINs."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "2"]) as j:
        key = SoftSecurityKey(j, SOFT_KEY_PIN)
        window = connect_and_focus(j, env=key.env)
        cases = [("demo-1", ["1111", "2222", "3333"], "Too many invalid PIN attempts, you may have to re-insert the key"),
                 ("demo-2", [SOFT_KEY_PIN], "Key blocked, you may have to re-insert or reset key")]
        at = 0
        for n, (request, pins, heard) in enumerate(cases, 1):
            if n > 1:
                next_security_key_request(j, request)
            j.wait(lambda: f"webauthn: request {request} sent (demo.zul.test)\n" in j.server_lines,
                   f"sent the security-key request {request}")
            mark = j.mark()
            for attempt, pin in enumerate(pins):
                asked = (f"Security key PIN asked for (retry {'true' if attempt else 'false'}, {3 - attempt} attempts "
                         "left)")
                at = security_key_prompt_laid_out(j, window, asked, '"Next"', at)
                j.type(pin)
                j.key("Return")
            at = security_key_prompt_laid_out(j, window, f"Alert: Security key locked: {heard}", '"OK"', at)
            j.screenshot(window, f"security-key-locked-{request}.png")
            answer = security_key_answer(j, request, mark, f"heard the end of {request}")
            if answer.get("response", {}).get("error") != heard:
                raise Failed(f"{request} was answered {answer}, not {heard!r}")
            j.key("Return")
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop again after the alert of {request}")
            no_secret_typed_reached_the_remote(j, mark, "".join(pins), request)
            at = len(j.log())
        j.closed_with_status_0(window, "the security key's PIN was blocked")


def security_key_pin_blocked_until_reset(viewer, server):
    """The software key whose PIN has no retries left (it answers every PIN
    check "PIN blocked" until it is reset): the right PIN typed at "PIN
    required" ends the request with the alert "Security key locked" saying
    "Key blocked, you may have to re-insert or reset key", which the server
    hears as the request's error; Return dismisses it and the desktop comes
    back. The blocked key's answer was once taken as the PIN accepted: the
    window asked for a touch that could never help and the server heard
    the failed sign-in ("Pre-flight assertion failed: ... PIN blocked"),
    the person never told why."""
    heard = "Key blocked, you may have to re-insert or reset key"
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "1"]) as j:
        key = SoftSecurityKey(j, SOFT_KEY_PIN, retries=0)
        window, mark, at = security_key_first_pin_prompt(j, key)
        j.type(SOFT_KEY_PIN)
        j.key("Return")
        answer = security_key_answer(j, "demo-1", mark, "heard the end of demo-1")
        if answer.get("response", {}).get("error") != heard:
            raise Failed(f"demo-1 with the key's PIN blocked was answered {answer}, not {heard!r}")
        security_key_prompt_laid_out(j, window, f"Alert: Security key locked: {heard}", '"OK"', at)
        j.screenshot(window, "security-key-blocked-until-reset.png")
        j.key("Return")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again after the alert")
        no_secret_typed_reached_the_remote(j, mark, SOFT_KEY_PIN, "demo-1")
        j.closed_with_status_0(window, "the security key's PIN was blocked until a reset")


def security_key_waits_that_run_out_say_so(viewer, server):
    """The software key with a PIN, and the person answering nothing: a
    sign-in's "PIN required" (`--security-key 1`), then in a second session
    a registration's consent "Security key setup" (`--security-key-register
    discouraged`), each left for its 20 s. Each prompt then gives way to
    the alert "Security key request timed out" that says what happened and
    what to do, and the server hears the step's error ("Pin request
    timedout", "Registration not confirmed"); Return dismisses the alert and
    the desktop comes back. The prompt once just vanished: the person was
    never told why."""
    # (the demo's arguments, how the prompt comes, its log line, its
    # buttons, what the person is told, what the server hears)
    cases = [
        ([], None, "Security key PIN asked for (retry false, 3 attempts left)", '"Next"',
         "No PIN was entered within 20 seconds, so the request was stopped. Try again from the remote computer.",
         "Pin request timedout"),
        (["--security-key-register", "discouraged"], "register", "Security key registration asked for: demo at Zul Demo",
         '"Next"', "The security key setup was not confirmed within 20 seconds, so it was stopped. Try again from the "
         "remote computer.", "Registration not confirmed"),
    ]
    for extra, kind, asked, buttons, told, heard in cases:
        with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "1"] + extra) as j:
            key = SoftSecurityKey(j, SOFT_KEY_PIN)
            window = connect_and_focus(j, env=key.env)
            mark = j.mark()
            if kind == "register":
                at = register_security_key(j, window, key, "demo-1", 0)
            else:
                j.wait(lambda: "webauthn: request demo-1 sent (demo.zul.test)\n" in j.server_lines,
                       "sent the security-key request demo-1")
                at = security_key_prompt_laid_out(j, window, asked, buttons, 0)
            answer = security_key_answer(j, "demo-1", mark, f"heard the end of demo-1 after {asked!r} was left")
            if answer.get("response", {}).get("error") != heard:
                raise Failed(f"demo-1, its prompt {asked!r} left unanswered, was answered {answer}, not {heard!r}")
            security_key_prompt_laid_out(j, window, f"Alert: Security key request timed out: {told}", '"OK"', at)
            j.screenshot(window, f"security-key-timed-out-{kind or 'pin'}.png")
            j.key("Return")
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop again after the alert ({asked!r})")
            j.closed_with_status_0(window, f"the security key's wait ran out ({asked!r})")


def security_key_passkey_chosen(viewer, server):
    """The software key with a PIN holds two passkeys for demo.zul.test
    ("ann" and "bob"); the remote asks twice. After the PIN and the touch
    the window asks "Choose a passkey" with the list focused, the first
    selected: Down and Return choose "bob", and the server gets the
    assertion of bob's credential (its id, its signature checked against
    bob's public key); at the second request Escape at the choice is heard
    at once as "Request cancelled (credendtial selection)" (the text as the
    remote's side has always had it). The choice was never shown: the
    request waited unseen and ended "No credential selected"."""
    users = ("ann", "bob")
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "2"]) as j:
        key = SoftSecurityKey(j, SOFT_KEY_PIN, users)
        window = connect_and_focus(j, env=key.env)
        # (request, the keys typed at the choice, the user chosen or the
        # error heard)
        cases = [("demo-1", ["Down", "Return"], "bob", None),
                 ("demo-2", ["Escape"], None, "Request cancelled (credendtial selection)")]
        at = 0
        for n, (request, keys, chosen, heard) in enumerate(cases, 1):
            if n > 1:
                next_security_key_request(j, request)
            j.wait(lambda: f"webauthn: request {request} sent (demo.zul.test)\n" in j.server_lines,
                   f"sent the security-key request {request}")
            mark = j.mark()
            at = security_key_prompt_laid_out(j, window, "Security key PIN asked for (retry false, 3 attempts left)",
                                              '"Next"', at)
            j.type(SOFT_KEY_PIN)
            j.key("Return")
            at = security_key_prompt_laid_out(j, window, "Security key asked for (1): demo.zul.test", '"Cancel"', at)
            key.touch()
            at = security_key_prompt_laid_out(
                j, window, f"Security key credential choice asked for: {len(users)} credentials for demo.zul.test",
                '"Next"', at)
            j.screenshot(window, f"security-key-choice-{request}.png")
            asked = time.monotonic()
            j.key(*keys)
            answer = security_key_answer(j, request, mark, f"heard the answer to {request} after the choice")
            took = time.monotonic() - asked
            if chosen:
                if "error" in answer.get("response", {}):
                    raise Failed(f"{request} was answered with an error after {chosen} was chosen: {answer}")
                key.check_signed(answer, request, chosen)
            elif answer.get("response", {}).get("error") != heard:
                raise Failed(f"{request} cancelled at the choice was answered {answer}, not {heard!r}")
            if took > 10:
                raise Failed(f"the answer to {request} reached the server {took:.0f} s after the choice")
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop again after the choice of {request}")
            no_secret_typed_reached_the_remote(j, mark, SOFT_KEY_PIN, request)
            at = len(j.log())
        j.closed_with_status_0(window, "a passkey was chosen and a choice cancelled")


def check_registered(answer, what):
    """The new credential the server got: an attestation for the demo's
    create (its client data's type and challenge), no error."""
    response = answer.get("response", {})
    if "error" in response:
        raise Failed(f"{what} was answered with an error: {answer}")
    inner = response.get("response", {})
    if not inner.get("attestationObject") or not inner.get("clientDataJSON") or not response.get("id") \
            or response.get("id") != response.get("rawId"):
        raise Failed(f"{what}: no new credential in the answer: {answer}")
    text = inner["clientDataJSON"]
    client = json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))
    if client.get("type") != "webauthn.create" or client.get("challenge") != "ZGVtby1jaGFsbGVuZ2U":
        raise Failed(f"{what}: the client data is not the demo's create: {client}")


def register_security_key(j, window, key, request, at):
    """One registration up to the consent: the request sent, the key touched
    at "Insert your security key and touch it." (a registration picks its
    key by a touch), the consent "Security key setup" laid out. Returns the
    log offset after it."""
    j.wait(lambda: f"webauthn: request {request} sent (demo.zul.test, register)\n" in j.server_lines,
           f"sent the registration request {request}")
    at = security_key_prompt_laid_out(j, window, "Security key asked for (0): Zul Demo", '"Cancel"', at)
    key.touch()
    return security_key_prompt_laid_out(j, window, "Security key registration asked for: demo at Zul Demo", '"Next"',
                                        at)


def security_key_registered_with_consent_and_pin(viewer, server):
    """The remote's sign-up page registers the software key (with a PIN)
    for demo.zul.test twice (`--security-key 2 --security-key-register
    discouraged`). Each step shows what the person must do: "Insert your
    security key and touch it." (the key touched), the consent "Security
    key setup" ("Set up your security key to sign in to Zul Demo as demo"),
    Return answers Next, then "PIN required", then "Touch your security key
    to complete request."; once touched the server gets the new credential
    (an attestation for its create). At the second request Escape at the
    consent is heard at once as "Registration not confirmed". The consent
    was never shown: every registration waited unseen and ended so."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "2", "--security-key-register",
                                  "discouraged"]) as j:
        key = SoftSecurityKey(j, SOFT_KEY_PIN)
        window = connect_and_focus(j, env=key.env)
        at = 0
        mark = j.mark()
        at = register_security_key(j, window, key, "demo-1", at)
        j.screenshot(window, "security-key-consent.png")
        j.key("Return")
        at = security_key_prompt_laid_out(j, window, "Security key PIN asked for (retry false, 3 attempts left)",
                                          '"Next"', at)
        j.type(SOFT_KEY_PIN)
        j.key("Return")
        at = security_key_prompt_laid_out(j, window, "Security key asked for (1): Zul Demo", '"Cancel"', at)
        key.touch()
        check_registered(security_key_answer(j, "demo-1", mark, "heard the new credential of demo-1"), "demo-1")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again after the registration")
        no_secret_typed_reached_the_remote(j, mark, SOFT_KEY_PIN, "demo-1")

        next_security_key_request(j, "demo-2", register=True)
        mark = j.mark()
        at = register_security_key(j, window, key, "demo-2", len(j.log()))
        asked = time.monotonic()
        j.key("Escape")
        answer = security_key_answer(j, "demo-2", mark, "heard the refused consent of demo-2")
        if answer.get("response", {}).get("error") != "Registration not confirmed":
            raise Failed(f"demo-2, whose consent was refused, was answered {answer}")
        if time.monotonic() - asked > 10:
            raise Failed("the refused consent reached the server only after its wait ran out")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again after the refused consent")
        no_secret_typed_reached_the_remote(j, mark, "", "demo-2")
        j.closed_with_status_0(window, "the security key was registered and a registration refused")


def security_key_new_pin_set_at_registration(viewer, server):
    """A registration that must verify the person (`--security-key-register
    required`) with the software key that has no PIN yet: after the touch
    and the consent the window asks "Set up a new PIN for your security
    key" with "New PIN" focused; the PIN typed there, Tab, the same in
    "Confirm new PIN" and Return set it on the key, the touch prompt
    follows, and the server gets the new credential. The new-PIN prompt was
    never shown: the request waited unseen and ended "Pin request
    timeout"."""
    new_pin = "246813"
    with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "1", "--security-key-register",
                                  "required"]) as j:
        key = SoftSecurityKey(j, "")
        window = connect_and_focus(j, env=key.env)
        mark = j.mark()
        at = register_security_key(j, window, key, "demo-1", 0)
        j.key("Return")
        at = security_key_prompt_laid_out(j, window, "Security key new PIN asked for", '"Next"', at)
        j.screenshot(window, "security-key-new-pin.png")
        j.type(new_pin)
        j.key("Tab")
        j.type(new_pin)
        j.key("Return")
        j.wait_log("Security key new PIN given")
        at = security_key_prompt_laid_out(j, window, "Security key asked for (1): Zul Demo", '"Cancel"', at)
        key.touch()
        check_registered(security_key_answer(j, "demo-1", mark, "heard the new credential of demo-1"), "demo-1")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again after the registration")
        no_secret_typed_reached_the_remote(j, mark, new_pin + "\t", "demo-1")
        j.closed_with_status_0(window, "a new PIN was set as the key was registered")


def sas_and_lock_from_the_connection_menu(viewer, server):
    """Against a server that reports the secure attention sequence and the
    OS-session lock active, the Connection menu offers "Send Ctrl+Alt+Del"
    and "Lock OS Session" enabled; one click on the first makes the server
    receive Control, Alt and Delete down (Delete with both held) and up in
    the reverse order, one on the second the lock request; no click reaches
    the desktop."""
    with Journey(viewer, server) as j:
        window = connect_and_focus(j)
        j.wait_log("Notifying SAS status")
        mark = j.mark()
        pic, origin = open_connection_menu(j, window)
        sas_dark, lock_dark = label_darkness(pic, origin, SAS_LABEL), label_darkness(pic, origin, LOCK_LABEL)
        print(f"menu labels: Send Ctrl+Alt+Del {sas_dark}, Lock OS Session {lock_dark} dark pixels")
        if sas_dark < 20 or lock_dark < 20:
            j.screenshot(name="connection-menu.png")
            raise Failed("the Connection menu shows Send Ctrl+Alt+Del or Lock OS Session greyed out")
        j.key("Escape")

        def sas_keys():
            # The Escape that shuts a menu left open reaches the desktop.
            keys = [(e["action"], e.get("name")) for e in j.since(mark)
                    if e["event"] == "key" and e.get("name") != "Escape"]
            return keys if ("up", "Control") in keys else None
        keys = choose_in_connection_menu(j, window, MENU_SAS_AT, sas_keys, "recorded the SAS key sequence")
        print(f"keys after Send Ctrl+Alt+Del: {keys}")
        want = [("down", "Control"), ("down", "Alt"), ("down", "Delete"), ("up", "Delete"), ("up", "Alt"),
                ("up", "Control")]
        if keys != want:
            raise Failed(f"the server got {keys}, not Ctrl+Alt+Del once: {want}")
        delete = [e for e in j.since(mark) if e["event"] == "key" and e.get("name") == "Delete"
                  and e["action"] == "down"][0]
        if set(delete["modifiers"]) != {"ControlLeft", "AltLeft"}:
            raise Failed(f"Delete went down with {delete['modifiers']} held, not Control and Alt")
        j.wait_log("Triggering keyboard shortcut (SAS)")
        time.sleep(0.5)
        triggered = j.log().count("Triggering keyboard shortcut (SAS)")
        if triggered != 1:
            raise Failed(f"one Send Ctrl+Alt+Del logged the sequence {triggered} times, not once")

        lock_mark = j.mark()
        choose_in_connection_menu(j, window, MENU_LOCK_AT,
                                  lambda: [e for e in j.since(lock_mark) if e["event"] == "lock_os_session"],
                                  "recorded the lock request")
        time.sleep(1)
        locks = [e for e in j.since(lock_mark) if e["event"] == "lock_os_session"]
        if len(locks) != 1:
            raise Failed(f"one click on Lock OS Session sent {len(locks)} lock requests")
        clicks = [e for e in j.since(mark) if e["event"] == "button"]
        if clicks:
            raise Failed(f"the desktop got clicks meant for the menu: {clicks}")


def sas_greyed_when_the_server_has_none(viewer, server):
    """Against a server that does not report the secure attention sequence
    (unsupported) and has the lock only available, not active: both items
    of the Connection menu are greyed out and clicking them sends nothing;
    the session goes on (a typed key still arrives)."""
    with Journey(viewer, server, ["--sas", "none", "--lock-session", "available"]) as j:
        window = connect_and_focus(j)
        j.wait_log("Notifying lock OS session status")
        mark = j.mark()
        pic, origin = open_connection_menu(j, window)
        disconnect_dark = label_darkness(pic, origin, DISCONNECT_LABEL)
        sas_dark, lock_dark = label_darkness(pic, origin, SAS_LABEL), label_darkness(pic, origin, LOCK_LABEL)
        print(f"menu labels: Disconnect {disconnect_dark}, Send Ctrl+Alt+Del {sas_dark}, "
              f"Lock OS Session {lock_dark} dark pixels")
        if sas_dark > 0 or lock_dark > 0:
            j.screenshot(name="connection-menu.png")
            raise Failed("Send Ctrl+Alt+Del or Lock OS Session is not greyed out against a server without them")
        for at in (MENU_SAS_AT, MENU_LOCK_AT):
            j.xdotool("mousemove", "--window", window, *map(str, at), "click", "1")
            time.sleep(1.0)
            open_connection_menu(j, window)
        j.key("Escape")
        time.sleep(1.0)
        got = [e for e in j.since(mark) if e["event"] == "lock_os_session"
               or (e["event"] == "key" and e.get("name") in ("Control", "Alt", "Delete"))]
        if got:
            raise Failed(f"greyed items sent {got}")
        if "Triggering keyboard shortcut (SAS)" in j.log():
            raise Failed("a greyed Send Ctrl+Alt+Del triggered the sequence")
        j.activate(window)
        j.click_view(window)
        type_until_recorded(j, 38, j.mark(), "recorded a key typed after the menu")  # "a"


# In the header bar's "Connection" popover, the rows "Send Ctrl+Alt+Del"
# and "Lock OS Session", from the button's centre (the popover stands
# centred below it; the theme's sizes). The button's own place is the one
# the viewer logs: the buttons before it come and go with what the server
# offers (Devices with its speakers and microphone).
POPOVER_SAS_AT = (-65, 170)
POPOVER_LOCK_AT = (-68, 218)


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


def sas_and_lock_from_the_popover_and_shortcut(viewer, server):
    """The same commands from the header bar's Connection popover (its rows
    "Send Ctrl+Alt+Del" and "Lock OS Session") and from the connection's
    shortcut Ctrl+Alt+End (with the keyboard grab, set to always): each
    click and the chord reach the server, as Delete pressed with Control
    and Alt held and as one lock request."""
    with Journey(viewer, server) as j:
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\nkeyboardGrabMode=s:always\n")
        window = connect_and_focus(j)
        j.wait_log("Notifying SAS status")

        def from_popover(row_at, done, what):
            def chosen():
                j.key("Escape")
                time.sleep(0.3)
                bx, by = header_button_at(j, "Connection")
                j.xdotool("mousemove", "--window", window, str(bx), str(by), "click", "1")
                time.sleep(1.0)
                j.xdotool("mousemove", "--window", window, str(bx + row_at[0]), str(by + row_at[1]), "click", "1")
                return _soon(done)
            j.wait(chosen, what, timeout=60)

        mark = j.mark()
        from_popover(POPOVER_SAS_AT, lambda: delete_with_control_alt(j.since(mark)),
                     "recorded Ctrl+Alt+Del from the Connection popover")
        mark = j.mark()
        from_popover(POPOVER_LOCK_AT, lambda: [e for e in j.since(mark) if e["event"] == "lock_os_session"],
                     "recorded the lock request from the Connection popover")

        # The keyboard back on the desktop's view, as after a click there.
        j.key("Escape")
        j.activate(window)
        j.click_view(window)
        j.wait_log("Keyboard grab: taken")
        mark = j.mark()

        def chord():
            press_chord(j, ["ControlLeft", "AltLeft", "End"])
            return _soon(lambda: delete_with_control_alt(j.since(mark)))
        j.wait(chord, "recorded Ctrl+Alt+Del after the shortcut Ctrl+Alt+End", timeout=30)
        time.sleep(1)  # End's release, had it gone out, recorded by now
        # The shortcut takes End: its press, its release too.
        ends = [(e["action"], e["name"]) for e in j.since(mark) if e["event"] == "key" and e.get("name") == "End"]
        if ends:
            raise Failed(f"the shortcut's End reached the desktop as well: {ends}")
        unmatched = unmatched_key_ups(j.record())
        if unmatched:
            raise Failed(f"the server got key-ups of keys it never saw go down: {unmatched}")
        # Once per request: the popover's and the shortcut's.
        triggered = j.log().count("Triggering keyboard shortcut (SAS)")
        if triggered != 2:
            raise Failed(f"two requests logged the sequence {triggered} times, not twice")


# The menu bar's "Help" and its first item "Welcome" (the session
# window's client area, the theme's sizes).
HELP_MENU_AT = (291, 70)
MENU_WELCOME_AT = (320, 104)
MENU_TROUBLESHOOTING_AT = (320, 134)
MENU_RELEASE_NOTES_AT = (320, 164)


def help_opens_the_user_guide(viewer, server):
    """Help > Welcome, with the user guide's overview page set in the user
    defaults, opens that address with the desktop's handler for https (a
    handler of this journey's own, named in the private home's
    mimeapps.list, writes down what it was asked to open); Help >
    Troubleshooting, which no address is set for, opens the page installed
    with the viewer through the desktop's handler for HTML files (the same
    handler), and the log says how to set an address (the item was greyed
    out with nothing on screen saying why); a page whose address no
    application opens (Release Notes at an http address, when the system
    has no handler for http either) is said in a message window with the
    address."""
    with Journey(viewer, server) as j:
        env = j.home.env
        opened = os.path.join(j.home.root, "opened.txt")
        handler = os.path.join(j.home.root, "journey-browser")
        with open(handler, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {opened}\n")
        os.chmod(handler, 0o755)
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=journey-browser.desktop\n"
                    "text/html=journey-browser.desktop\n")
        with open(os.path.join(apps, "journey-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Journey Browser\n"
                    f"Exec={handler} %u\nMimeType=x-scheme-handler/https;text/html;\nNoDisplay=true\n")
        # The failure is tried only where nothing on the system opens http
        # (a real browser is never started).
        http = subprocess.run(["gio", "mime", "x-scheme-handler/http"], env=env, capture_output=True, text=True)
        no_http = http.returncode == 0 and "No default applications" in http.stdout and "Registered" not in http.stdout
        config = os.path.join(env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\nhelpWelcomeURL=s:https://guide.test/overview\n"
                    + ("helpReleaseNotesURL=s:http://guide.test/notes\n" if no_http else ""))
        window = connect_and_focus(j)
        j.wait_log('Help: "Welcome" opens https://guide.test/overview')
        for page, key in (("Troubleshooting", "helpTroubleshootingURL"),
                          *([] if no_http else [("Release Notes", "helpReleaseNotesURL")])):
            j.wait_log(f'Help: "{page}" opens file://')
            if "is disabled" in j.log():
                raise Failed(f"a Help item is disabled: {re.findall(r'Help: .* is disabled.*', j.log())}")
            if key not in j.log():
                raise Failed(f"the log does not say how to set {page}'s address ({key})")

        def asked():
            try:
                with open(opened) as f:
                    return f.read().split()
            except FileNotFoundError:
                return None

        def welcome():
            j.key("Escape")
            j.popups_gone()
            if not j.click_for_popup(window, HELP_MENU_AT, over=MENU_WELCOME_AT):
                return False
            j.xdotool("mousemove", "--window", window, *map(str, MENU_WELCOME_AT), "click", "1")
            return _soon(asked)
        j.wait(welcome, "had the URI handler open the Welcome page", timeout=60)
        time.sleep(0.5)
        if asked() != ["https://guide.test/overview"]:
            raise Failed(f"the handler was asked to open {asked()}, not the overview page once")
        j.wait_log('Help: opened "Welcome" (https://guide.test/overview)')

        # No address set: the page installed with the viewer.
        def troubleshooting():
            j.key("Escape")
            j.popups_gone()
            if not j.click_for_popup(window, HELP_MENU_AT, over=MENU_TROUBLESHOOTING_AT):
                return False
            j.xdotool("mousemove", "--window", window, *map(str, MENU_TROUBLESHOOTING_AT), "click", "1")
            return _soon(lambda: len(asked() or []) > 1)
        j.wait(troubleshooting, "had the HTML handler open the Troubleshooting page", timeout=60)
        time.sleep(0.5)
        page = (asked() or [])[1:]
        # A local file reaches a handler's %u as its path (GIO's way).
        if len(page) != 1 or not page[0].endswith("/help/troubleshooting.html"):
            raise Failed(f"Troubleshooting asked the handler to open {page}, not the installed page once")
        from urllib.parse import unquote, urlparse
        with open(unquote(urlparse(page[0]).path) if page[0].startswith("file:") else page[0], encoding="utf-8") as f:
            if "<title>Troubleshooting" not in f.read():
                raise Failed(f"{page[0]} is not the Troubleshooting page")
        if not no_http:
            print(f"the system opens http addresses ({http.stdout.strip()!r}): the failure is not tried")
            return

        def said():
            j.key("Escape")
            j.popups_gone()
            if not j.click_for_popup(window, HELP_MENU_AT, over=MENU_RELEASE_NOTES_AT):
                return False
            j.xdotool("mousemove", "--window", window, *map(str, MENU_RELEASE_NOTES_AT), "click", "1")
            return _soon(lambda: j.windows("Release Notes"))
        j.wait(said, "showed a message that Release Notes cannot be opened", timeout=60)
        message = j.windows("Release Notes")
        j.wait_log('Help: cannot open "Release Notes" (http://guide.test/notes)')
        if asked() != ["https://guide.test/overview", page[0]]:
            raise Failed(f"the handler for https was asked to open {asked()}")
        j.activate(message[0])
        j.key("Return")
        j.wait(lambda: not j.windows("Release Notes"), "closed the message with Return")


def rgb_shot(j, window):
    """The window's pixels (import), as (width, height, bytes)."""
    shot = j.screenshot(window, "shot.ppm")
    with open(shot, "rb") as f:
        parts = f.read().split(maxsplit=4)
    return int(parts[1]), int(parts[2]), parts[4]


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


# Connection > Display > "Accurate Audio/Video Synchronization" (the
# session window's client area, the theme's sizes).
MENU_AVSYNC_AT = (540, 412)
# A blank stretch of the Connection menu's first row, right of its label.
MENU_FIRST_ROW_BLANK = (310, 97, 50, 12)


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


class BusyCore:
    """One core of the journey's own with a busy loop on it: the viewer
    started on it shares it with the loop, as on a loaded machine."""

    def __init__(self):
        # Each takes a core no other busy-core journey holds (a lock per
        # core, for the run's temporary folder): four of them once ran at
        # once on the same last core, each viewer with an eighth of it, and
        # Quit took longer than its 10 s. With every core held it waits for
        # the first one let go.
        cores = sorted(os.sched_getaffinity(0), reverse=True)
        self.lock = None
        while self.lock is None:
            for core in cores:
                self.lock = busy_core_lock(core)
                if self.lock:
                    self.core = core
                    break
            else:
                time.sleep(0.2)
        self.proc = subprocess.Popen(["taskset", "-c", str(self.core), sys.executable, "-c",
                                      "import time\nend = time.monotonic() + 170\nwhile time.monotonic() < end: pass"])

    def prefix(self):
        return ["taskset", "-c", str(self.core)]

    def close(self):
        end_process(self.proc, TIMEOUT)
        self.lock.close()


def menu_walked_as_the_session_starts(viewer, server, delays=(0.2, 0.6, 1.0, 1.5, 2.2)):
    """Connection > Display > "Accurate Audio/Video Synchronization" walked
    with the mouse as the session comes up, the viewer on one core with a
    busy loop beside it: Connection clicked at moments from 0.2 to 2.2 s
    after the input channel opened (as the session's size, the first
    item's Disconnect and the speakers' "Not Shared" banner come in and the
    menu bar follows), Display rested on once it is no longer greyed out
    (the desktop streams), the item clicked. Each time the menu stays open,
    the click sets the setting (the log) and no click reaches the desktop.
    A change of one item rebuilt the whole open Connection menu (its click
    lost, or gone to the desktop), and the window's late activation took
    the focus from the open menu, which closed it."""
    need_tools(("taskset", "util-linux"))
    # The menu walked while the stream's full load reaches the busy core.
    with Journey(viewer, server, frame_interval=STREAM_PACE) as j:
        busy = BusyCore()
        try:
            rounds = []
            for delay in delays:
                j.open_viewer(args=(), wrap=busy.prefix())
                mark = 0
                j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                              "opened the input channel")
                window = j.window()
                time.sleep(delay)
                set_before = j.log().count("Menu: enhancedAvsync set")
                replaced_before = j.log().count("Menu bar: the \"Connection\" menu's")
                streaming = "Status changed to ConnectedStreaming" in j.log()
                x0, y0, _, _ = j.geometry(window)

                def menu_open():
                    # The menu's light background right of its first item
                    # (whatever that item says while the session comes up).
                    return light_share(j, (x0 + MENU_FIRST_ROW_BLANK[0], y0 + MENU_FIRST_ROW_BLANK[1],
                                           *MENU_FIRST_ROW_BLANK[2:])) > 0.95

                def submenu_open():
                    return light_share(j, (x0 + MENU_AVSYNC_AT[0] - 60, y0 + MENU_DISPLAY_AT[1] + 20, 120, 80)) > 0.9
                log_before = len(j.log())
                j.xdotool("mousemove", "--window", window, *map(str, CONNECTION_MENU_AT), "click", "1")
                outcome = "set"
                if not _soon(menu_open, timeout=5):
                    outcome = "the menu never opened"
                else:
                    # Display is greyed out until the desktop streams: a
                    # person waits with the menu open until it is not, then
                    # rests on it until its submenu shows.
                    j.wait_log("Status changed to ConnectedStreaming")
                    time.sleep(0.3)
                    def display_opened():
                        # Moved on the entry again each second, as a person
                        # does when it stays shut (it may have been greyed
                        # out a moment more as the pointer came).
                        for step, nudge in enumerate((0, 3, -3, 0, 3, -3, 0, 3, -3, 0)):
                            j.xdotool("mousemove", "--window", window, str(MENU_DISPLAY_AT[0] + nudge),
                                      str(MENU_DISPLAY_AT[1]))
                            if step in (3, 6, 9):
                                # Still shut: a click on the entry opens it too.
                                j.xdotool("click", "1")
                            if _soon(submenu_open, timeout=1):
                                return True
                            if not menu_open():
                                return False
                        return False
                    if not menu_open():
                        outcome = "the menu closed by itself"
                    elif not display_opened():
                        outcome = "the menu closed by itself" if not menu_open() else "Display never opened"
                    else:
                        j.xdotool("mousemove", "--window", window, str(MENU_AVSYNC_AT[0]), str(MENU_DISPLAY_AT[1] + 8))
                        time.sleep(0.3)
                        j.xdotool("mousemove", "--window", window, *map(str, MENU_AVSYNC_AT))
                        time.sleep(0.3)
                        j.xdotool("click", "1")
                        if not _soon(lambda: j.log().count("Menu: enhancedAvsync set") > set_before, timeout=4):
                            outcome = "the click set nothing"
                clicks = [e for e in j.since(mark) if e["event"] == "button"]
                replaced = j.log().count("Menu bar: the \"Connection\" menu's") - replaced_before
                rounds.append((delay, outcome, len(clicks), replaced, streaming))
                if outcome != "set":
                    print(f"--- {delay:.1f} s in, {outcome}: the log meanwhile")
                    print("\n".join(line for line in j.log()[log_before:].splitlines()
                                    if re.search(r"Display mapped|display view \(|Focus|Menu|Status changed|keyboard focus",
                                                 line))[:3000])
                j.key("Escape")
                j.proc.send_signal(signal.SIGTERM)
                j.wait_exit()
                j.stop_server()
                j.start_server()
            for delay, outcome, clicks, replaced, streaming in rounds:
                print(f"{delay:.1f} s in ({'streaming' if streaming else 'not streaming yet'} as the menu opened): "
                      f"{outcome}, {clicks} click(s) on the desktop, the Connection menu's items replaced "
                      f"{replaced} time(s) while it was open")
            lost = [(d, outcome, c) for d, outcome, c, _, _ in rounds if outcome != "set" or c]
            if lost:
                raise Failed(f"the menu walk failed at {lost} (s in, what happened, clicks on the desktop)")
        finally:
            busy.close()


# The Dashboard sidebar's tabs in the session window's client area (1024
# wide): where each is clicked, and a strip of its background above its
# label, pressed grey while it is the tab shown.
DASHBOARD_TABS = {
    "Metrics": ((724, 143), (689, 130, 70, 4)),
    "Connection": ((817, 143), (769, 130, 96, 4)),
    "Extensions": ((922, 143), (876, 130, 90, 4)),
}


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


def controls_follow_the_session_on_a_busy_core(viewer, server):
    """The viewer on one core with a busy loop beside it, the desktop
    streaming (the 1280x720 JPEG pattern, ten frames a second): the header
    bar shows the session's buttons (the log says where they are laid out,
    and the Dashboard button's label is in the window's pixels there); its
    Dashboard opens the sidebar on the Metrics tab, and each tab clicked
    then (Connection, Extensions, Metrics, Connection) is the one shown
    within a person's wait, its own segment pressed and the others not (a
    table of the clicks is printed). Both were read again from idle
    callbacks, which a main loop drawing the desktop without a pause never
    ran: the header bar kept the start screen's one button for the whole
    session (glibmm leaves an idle callback asked for the default priority
    at the idle one), and a clicked tab went down beside the last one, the
    content as it was."""
    need_tools(("taskset", "util-linux"))
    # Decoding and drawing the JPEG desktop keep the busy core's main loop
    # from ever going idle.
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        busy = BusyCore()
        try:
            window = connect_and_focus(j, wrap=busy.prefix())
            j.wait_log("Status changed to ConnectedStreaming")
            def header_line():
                found = re.findall(r'Header bar buttons: (.*"Dashboard".*)', j.log())
                return found[-1] if found else None
            placed = j.wait(header_line,
                            "laid out the session's buttons in the header bar (the log's \"Header bar buttons\")",
                            timeout=15)
            # The header bar is laid out again as the session's buttons come
            # (Connection after the others moves Dashboard): the place
            # clicked is the latest one, once it held for half a second (the
            # first one, taken at once, was clicked after the move and missed).
            for _ in range(20):
                time.sleep(0.5)
                latest = header_line()
                if latest == placed:
                    break
                placed = latest
            buttons = {name: (int(x), int(y)) for name, x, y in re.findall(r'"([^"]+)" (\d+),(\d+)', placed)}
            x0, y0, _, _ = j.geometry(window)
            bx, by = buttons["Dashboard"]
            label = dark_share(j, (x0 + bx - 25, y0 + by - 8, 50, 16))
            print(f"header bar: {sorted(buttons)}; the Dashboard label's dark share {label:.3f}")
            if label < 0.02:
                j.screenshot(None, "header-bar.png")
                raise Failed(f"the header bar shows no Dashboard button where the log placed it ({bx},{by}): "
                             f"dark share {label:.3f}")
            j.xdotool("mousemove", "--window", window, str(bx), str(by), "click", "1")
            j.wait_log("Dashboard sidebar shown")

            def pressed():
                pic = picture(j.home.env)
                return {name: pressed_share(pic, (x0 + tx, y0 + ty, tw, th)) > 0.8
                        for name, (_, (tx, ty, tw, th)) in DASHBOARD_TABS.items()}
            j.wait(lambda: pressed() == {"Metrics": True, "Connection": False, "Extensions": False},
                   "showed the Dashboard sidebar on its Metrics tab")
            rows = []
            for name in ("Connection", "Extensions", "Metrics", "Connection"):
                j.xdotool("mousemove", "--window", window, *map(str, DASHBOARD_TABS[name][0]), "click", "1")
                want = {tab: tab == name for tab in DASHBOARD_TABS}
                shown = _soon(lambda: pressed() == want, timeout=5)
                rows.append((name, shown, pressed()))
            for name, shown, seen in rows:
                down = [tab for tab, on in seen.items() if on]
                print(f"{'ok  ' if shown else 'LATE'} {name} clicked: pressed {down}")
            late = [name for name, shown, _ in rows if not shown]
            if late:
                j.screenshot(None, "dashboard-tabs.png")
                raise Failed(f"the Dashboard tabs clicked {late} were not shown within 5 s (another tab stayed "
                             f"pressed): the sidebar did not follow its tabs on a busy main loop")
        finally:
            busy.close()


# The application menu (the first in the menu bar) and its Quit (the
# session window's client area, the theme's sizes).
APP_MENU_AT = (48, 70)
APP_MENU_QUIT_AT = (40, 207)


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


def quit_from_the_menu_on_a_busy_core(viewer, server):
    """The viewer on one core with a busy loop beside it, the JPEG desktop
    streaming: the application menu's Quit, clicked, ends the viewer with
    status 0 within 10 s (the log's "Shutting down application") and the
    server records the session's end. The shut-down Quit asked for waited
    for an idle main loop, which one drawing the desktop without a pause
    never has: the viewer went on, its session too."""
    need_tools(("taskset", "util-linux"))
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        busy = BusyCore()
        try:
            window = connect_and_focus(j, wrap=busy.prefix())
            j.wait_log("Status changed to ConnectedStreaming")
            quit_from_the_app_menu(j, window)
            got = j.wait_exit(timeout=10)
            if got != 0:
                raise Failed(f"Quit ended the viewer with status {got}, not 0")
            j.wait_log("Shutting down application")
            j.wait_record(lambda e: e["event"] == "session_ended", "recorded the session's end after Quit")
        finally:
            busy.close()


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


def seamless_windows_shown(viewer, server):
    """Native Application Mode from the Display menu during a session with a
    server that describes two windows: each shows on the display as a window
    of its own, placed and sized as the server's head maps to the screen, and
    its pixels are those the server drew there (the same pixels as the
    classic view showed them, 1:1, before the switch)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo"))
    from seamless_capture import SAMPLES  # noqa: E402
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


def demo_ends_with_its_window(viewer, server):
    """scripts/demo --viewer on a desktop (run-demo with a display): closing
    the viewer's window ends the viewer and the demo, status 0, and its
    "client exited" line is its last (the viewer's last log lines came
    after it, on the person's prompt)."""
    run_demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "run-demo")
    with Journey(viewer, server, pixels=False) as j:
        demo = subprocess.Popen(["bash", run_demo, server, viewer], env=j.home.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        out = []
        threading.Thread(target=lambda: out.extend(iter(demo.stdout.readline, "")), daemon=True).start()
        try:
            j.wait(lambda: any("Display mapped" in line for line in out), "showed the demo's desktop")
            window = j.window()
            # As in close_with_alt_f4: on a loaded machine openbox now and
            # then misses a synthetic Alt+F4, and the keys reach the remote
            # instead; pressed again, as a person would.
            status = None
            for _ in range(5):
                j.activate(window)
                j.key("alt+F4")
                try:
                    status = demo.wait(timeout=6)
                    break
                except subprocess.TimeoutExpired:
                    pass
            if status is None:
                try:
                    status = demo.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    raise Failed("the demo kept running after its window closed:\n" + "".join(out[-30:]))
            if status != 0:
                raise Failed(f"the demo ended with status {status}:\n" + "".join(out[-30:]))
            # Its last line is its end: nothing of it comes after, on the
            # person's prompt (its log reader, killed, left its tail and grep
            # printing the viewer's last lines a moment later).
            time.sleep(3)
            ends = [n for n, line in enumerate(out) if "client exited with status" in line]
            if not ends or out[ends[-1] + 1:]:
                raise Failed("the demo printed after its last line:\n" + "".join(out[ends[-1] if ends else 0:]))
        finally:
            if demo.poll() is None:
                demo.terminate()
                demo.wait()


def demo_without_a_display_says_what_it_does(viewer, server):
    """scripts/demo as README.md's first command runs it on a machine with
    no display (run-demo --desktop --screenshot FILE, DISPLAY unset): the
    viewer shows the shared desktop under a private X server, the run ends
    by itself with status 0 and the screenshot saved, and its lines say so:
    never "close its window or press Ctrl-C" (there is no window a person
    could close), and the keyring's failures that the private server's
    missing session bus causes (the script's own choice) are said once,
    not as the viewer's warnings ("Failed to store diagnostics
    credentials", "secret service: ... disabled:"). The server runs from a
    folder without zul-demo-connect, as scripts/demo builds only the server
    and the viewer: it prints a "connect with:" command only when its
    program is there, else says the client is not built (it printed a
    command naming a bare zul-demo-connect no shell finds), and a line says what to type in the viewer (the address and
    port alone: the printed "wss://.../ws" typed there finds no sign-in).
    With no sound server, the quiet notice at the window's foot ("Speakers
    Not Shared") is said with its reason, once (it was a card over the
    middle of the desktop, the one thing the screenshot showed, and its
    warning was printed three times)."""
    need_tools()
    run_demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "run-demo")
    with scratch_tree("zul-demo-journey-") as folder:
        shot = os.path.join(folder, "viewer.png")
        server = shutil.copy(server, os.path.join(folder, "zul-demo-server"))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # No sound server, as on a machine without a desktop: the window's banner about it is said.
        env["PULSE_SERVER"] = "unix:" + os.path.join(folder, "no-sound-server", "native")
        demo = subprocess.Popen(["bash", run_demo, "--desktop", "--screenshot", shot, server, viewer], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            out, _ = demo.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            end_process(demo)
            raise Failed("the demo without a display did not end by itself in 120 s")
        said = out.splitlines()
        if demo.returncode != 0:
            raise Failed(f"the demo ended with status {demo.returncode}:\n" + "\n".join(said[-30:]))
        if not any("the viewer shows the desktop" in ln for ln in said) or not os.path.getsize(shot):
            raise Failed("the demo did not say it showed the desktop, or saved no screenshot:\n" + "\n".join(said[-30:]))
        cases = [
            # what the run must not say, why
            ("close its window or press Ctrl-C", "asked to close a window no one can see"),
            ("secret service", "showed the missing session bus's keyring failures as the viewer's warnings"),
            ("diagnostics credentials", "showed the missing session bus's keyring failures as the viewer's warnings"),
        ]
        wrong = [f"{why}: {ln.strip()}" for text, why in cases for ln in said if text in ln]
        if not any("ends by itself" in ln for ln in said):
            wrong.append("never said that the run ends by itself")
        listening = [m for ln in said for m in re.findall(r"listening on wss://127\.0\.0\.1:(\d+)/ws ", ln)]
        for ln in (ln for ln in said if " server: connect with: " in ln or " server: or over QUIC: " in ln):
            program = shlex.split(re.split(r" server: (?:connect with|or over QUIC): ", ln, maxsplit=1)[1])[0]
            if not os.access(program, os.X_OK):
                wrong.append(f"printed a command whose program is not there: {ln.strip()}")
        told = [ln.strip() for ln in said if "Speakers Not Shared" in ln]
        if len(told) != 1 or "Notice: Speakers Not Shared: The sound server of this computer" not in told[0]:
            wrong.append(f"said the speakers' notice {len(told)} times, not once as a notice ({told[:3]})")
        if any("Banner: Speakers Not Shared" in ln for ln in said):
            wrong.append("showed the speakers' notice as a card over the desktop")
        if not listening or not any(f"in zulviewer: type 127.0.0.1:{listening[0]}" in ln for ln in said):
            wrong.append(f"never said what to type in the viewer (127.0.0.1:{listening[:1]})")
        if wrong:
            raise Failed("the demo without a display " + "; ".join(wrong))
        print("\n".join(ln for ln in said if " run-demo: " in ln))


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


# Letters typed one by one to tell the steps apart (X keycodes, US layout).
LETTERS = [(24 + i, c) for i, c in enumerate("qwertyuiop")] + [(38 + i, c) for i, c in enumerate("asdfghjkl")] + \
          [(52 + i, c) for i, c in enumerate("zxcvbnm")]


class LetterProbe:
    """Types the next letter once, without a click, and tells whether the
    server got it (down and up) within a few seconds."""

    def __init__(self, j):
        self.j, self.next = j, 0

    def reaches(self, settle=0.3):
        keycode, letter = LETTERS[self.next % len(LETTERS)]
        self.next += 1
        mark = self.j.mark()
        time.sleep(settle)
        self.j.tap(keycode)
        got = _soon(lambda: ("up", letter, "standard") in key_events(self.j.since(mark)), timeout=4)
        return got, letter


def viewer_windows(j):
    """The X windows of the viewer's program, shown or not."""
    out = subprocess.run(["xdotool", "search", "--pid", str(j.proc.pid)], env=j.home.env, capture_output=True,
                         text=True, timeout=TIMEOUT).stdout.split()
    return {int(w) for w in out}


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


# The application menu's "About Belvar ZUL…" and View's "Dashboard…" (the
# session window's client area, the theme's sizes).
MENU_ABOUT_AT = (86, 104)
MENU_VIEW_DASHBOARD_AT = (210, 147)


def letter_typed_as_soon_as_it_closes(viewer, server):
    """A letter typed at once after what the header bar or a menu opened
    over the session closes reaches the server down and up, once, without
    a click into the desktop (a table of cases, each several times, the
    viewer on one core with a busy loop beside it): the Dashboard sidebar
    shown and hidden again by a second click on its button, the Devices
    popover closed by a second click on its button, and, typed as soon as
    the window manager has made the session window active again, the File
    Storage window (its header bar button) closed by its close button, the
    Dashboard window (View > Dashboard…) and About (the application menu)
    closed by Escape, and the same windows (File Storage by its close button
    and by Escape) with the letter typed 0.15 s after the close, without
    waiting for the window manager, and typed while the viewer is stopped
    (SIGSTOP from before the close until the letter is in), and the
    Dashboard window closed by Escape with the viewer stopped, the letter
    pressed while the closing window has the keyboard and let go while no
    window has it (the window manager's moment between the two), the
    session window made active then; in full screen, the full-screen
    toolbar's Dashboard button clicked twice. (In a session Connection Settings is not offered:
    the menu greys it out and the header bar has no button for it.) A letter
    typed straight after the second click on Dashboard, or on Devices, never
    reached the server: the click left the keyboard on the button until the
    focus was given back a moment later (half a second on the busy core);
    on the full-screen toolbar it was never given back. Typed 0.15 s after
    Escape or the close button, while the busy viewer had not yet acted on
    the close, the letter went to the closing window and never reached the
    server. A letter let go between the two windows stayed down on the
    server: its release reached neither window, and the session window
    kept the keyboard."""
    busy = BusyCore()
    try:
        with Journey(viewer, server, frame_interval=STREAM_PACE) as j:
            share = os.path.join(j.home.root, "share")
            os.makedirs(share)
            j.stop_server()
            j.server_args = ["--files", share]
            j.start_server()
            window = connect_and_focus(j, wrap=busy.prefix())
            buttons = {name: (x, y) for name, x, y in re.findall(r'"([^"]+)" (\d+),(\d+)', j.wait(
                lambda: re.findall(r'Header bar buttons: (.*"File Storage".*"Devices".*"Dashboard".*)', j.log()),
                "logged where the header bar's buttons are")[-1])}
            type_until_recorded(j, KC["1"], j.mark(), "recorded a key typed into the activated window")
            closer = WindowCloser(j.home.env["DISPLAY"])

            def click(at):
                j.xdotool("mousemove", "--window", window, *map(str, at), "click", "1")

            def sidebar_shown():
                # The log is written a moment late: each show and hide counted.
                log = j.log()
                return log.count("Dashboard sidebar shown") > log.count("Dashboard sidebar hidden")

            def sidebar():
                def shown():
                    if not sidebar_shown():
                        click(buttons["Dashboard"])
                    return _soon(sidebar_shown, timeout=2)
                j.wait(shown, "showed the Dashboard sidebar from its button")
                # As a person clicks again once the sidebar is there.
                time.sleep(0.5)
                return lambda: click(buttons["Dashboard"])

            def popover(name):
                def opened():
                    j.popups_gone()
                    if not j.click_for_popup(window, buttons[name]):
                        raise Failed(f"the header bar's {name} button opened no popover")
                    return lambda: click(buttons[name])
                return opened

            def panel(title, open_it, by_escape=True, after=None):
                def opened():
                    def shown():
                        if not j.windows(title):
                            j.key("Escape")
                            j.popups_gone()
                            open_it()
                            _soon(lambda: j.windows(title), timeout=3)
                        return j.windows(title)
                    w = j.wait(shown, f"opened the {title!r} window")[0]
                    # Closed once the window manager has made it the active
                    # window (its Escape then goes to it).
                    j.wait(lambda: active_window(j) == w, f"made the {title!r} window the active one")

                    def close():
                        if after in ("stopped", "let go nowhere"):
                            # The viewer stopped (SIGSTOP) from before the
                            # close until the letter is typed, as a busy
                            # machine holds it: it acts on the close only
                            # after the letter reached the closing window.
                            j.proc.send_signal(signal.SIGSTOP)
                        if by_escape:
                            j.key("Escape")
                        else:
                            closer.close(w)
                        if after == "stopped":
                            time.sleep(0.15)
                            return lambda: j.proc.send_signal(signal.SIGCONT)
                        if after == "let go nowhere":
                            # Pressed while the closing window still has the
                            # keyboard, let go while no window has it (the
                            # window manager between the two), then the
                            # session window made active: its release never
                            # reaches the viewer.
                            def typed(keycode):
                                try:
                                    j.keycode(keycode, True)
                                    j.focus_nothing()
                                    j.keycode(keycode, False)
                                    j.activate(window)
                                finally:
                                    # A viewer left stopped by a step that
                                    # failed would hold the journey's end.
                                    j.proc.send_signal(signal.SIGCONT)
                            typed.types = True
                            return typed
                        if after is not None:
                            # As a person types on: `after` seconds later,
                            # while the busy viewer may not have acted on
                            # the close yet and the window manager still
                            # gives the keys to the closing window.
                            time.sleep(after)
                            return
                        # The letter follows as soon as the window manager
                        # has given the session window the keyboard again
                        # (before that the keys are the window's or the
                        # window manager's).
                        j.wait(lambda: active_window(j) == window, f"made the session window active after {title!r}",
                               timeout=10)
                    return close
                return opened

            def from_menu(menu, item):
                def open_it():
                    if j.click_for_popup(window, menu, over=item):
                        click(item)
                return open_it

            def full_screen():
                j.key("F11")
                j.wait_log("Full screen: on")
                j.wait(lambda: re.findall(r"toolbar shown, dashboard button at", j.log()),
                       "laid out the full-screen toolbar")

            def on_toolbar(name):
                """Clicks the full-screen toolbar's button `name` where the
                log last placed it, revealed first (the pointer on the
                screen's top edge)."""
                x, y = re.findall(rf"Full-screen toolbar shown, {name} button at (\d+) (\d+)", j.log())[-1]
                j.xdotool("mousemove", x, "0")
                time.sleep(0.5)
                j.xdotool("mousemove", x, y, "click", "1")

            def toolbar_sidebar():
                placed = j.log().count("dashboard button at")

                def shown():
                    if not sidebar_shown():
                        on_toolbar("dashboard")
                    return _soon(sidebar_shown, timeout=2)
                j.wait(shown, "showed the Dashboard sidebar from the full-screen toolbar")
                # The toolbar stays centred over the narrower desktop.
                j.wait(lambda: j.log().count("dashboard button at") > placed, "placed the full-screen toolbar again")
                return lambda: on_toolbar("dashboard")

            # Each group after its set-up, with its way to hide a sidebar a
            # failed case left: in the window, then in full screen (the
            # keyboard grabbed there).
            groups = [(None, lambda: click(buttons["Dashboard"]), [
                ("the Dashboard sidebar hidden by a second click on its button", sidebar, 8),
                ("the Devices popover closed by a second click on its button", popover("Devices"), 4),
                ("File Storage closed by its close button",
                 panel("File Storage", lambda: click(buttons["File Storage"]), by_escape=False), 3),
                ("the Dashboard window (View > Dashboard…) closed by Escape",
                 panel("Dashboard", from_menu(VIEW_MENU_AT, MENU_VIEW_DASHBOARD_AT)), 3),
                ("About closed by Escape", panel("About Belvar ZUL", from_menu(APP_MENU_AT, MENU_ABOUT_AT)), 3),
                # Typed 0.15 s after the close, not waiting for the window
                # manager: the keys still reach the closing window then.
                ("File Storage closed by its close button, typed 0.15 s later",
                 panel("File Storage", lambda: click(buttons["File Storage"]), by_escape=False, after=0.15), 4),
                ("File Storage closed by Escape, typed 0.15 s later",
                 panel("File Storage", lambda: click(buttons["File Storage"]), after=0.15), 4),
                ("the Dashboard window (View > Dashboard…) closed by Escape, typed 0.15 s later",
                 panel("Dashboard", from_menu(VIEW_MENU_AT, MENU_VIEW_DASHBOARD_AT), after=0.15), 4),
                ("About closed by Escape, typed 0.15 s later",
                 panel("About Belvar ZUL", from_menu(APP_MENU_AT, MENU_ABOUT_AT), after=0.15), 4),
                ("File Storage closed by its close button, typed while the viewer is stopped",
                 panel("File Storage", lambda: click(buttons["File Storage"]), by_escape=False, after="stopped"), 2),
                ("File Storage closed by Escape, typed while the viewer is stopped",
                 panel("File Storage", lambda: click(buttons["File Storage"]), after="stopped"), 2),
                ("the Dashboard window (View > Dashboard…) closed by Escape, typed while the viewer is stopped",
                 panel("Dashboard", from_menu(VIEW_MENU_AT, MENU_VIEW_DASHBOARD_AT), after="stopped"), 2),
                ("About closed by Escape, typed while the viewer is stopped",
                 panel("About Belvar ZUL", from_menu(APP_MENU_AT, MENU_ABOUT_AT), after="stopped"), 2),
                ("the Dashboard window (View > Dashboard…) closed by Escape, the letter let go while no window has"
                 " the keyboard", panel("Dashboard", from_menu(VIEW_MENU_AT, MENU_VIEW_DASHBOARD_AT),
                                        after="let go nowhere"), 2),
            ]), (full_screen, lambda: on_toolbar("dashboard"), [
                ("the full-screen toolbar's Dashboard sidebar hidden by a second click on its button", toolbar_sidebar,
                 4),
            ])]
            probe = 0
            bad = []
            for set_up, hide_sidebar, group in groups:
                if set_up:
                    set_up()
                for what, open_it, repeats in group:
                    n = nowhere = 0
                    while n < repeats:
                        close = open_it()
                        keycode, letter = LETTERS[probe % len(LETTERS)]
                        probe += 1
                        mark = j.mark()
                        resume = close()
                        focus = []
                        if getattr(resume, "types", False):
                            resume(keycode)
                        else:
                            focus.append(j.input_focus())
                            j.tap(keycode)
                            focus.append(j.input_focus())
                            if resume:
                                resume()
                        _soon(lambda: ("up", letter, "standard") in key_events(j.since(mark)), timeout=4)
                        time.sleep(0.3)
                        got = key_events(j.since(mark))
                        ok = got == [("down", letter, "standard"), ("up", letter, "standard")]
                        # Typed without waiting for the window manager, a
                        # letter may find the keyboard on none of the
                        # viewer's windows (the window manager's moment
                        # between the two, long on a busy machine): X gives
                        # it to no window of the viewer, and no program
                        # could type it. That try is made again. (The
                        # focus on the root alone gives keys to the window
                        # under the pointer, which may be the viewer's.)
                        ours = viewer_windows(j)
                        if not got and focus and nowhere < 3 and \
                                all(not chain or (len(chain) > 1 and not set(chain) & ours) for chain in focus):
                            nowhere += 1
                            print(f"     {letter!r} typed as {what} ({n + 1}) while no window of the viewer had the "
                                  f"keyboard (X's focus before and after: {focus}): typed again")
                        else:
                            n += 1
                            print(f"{'ok  ' if ok else 'LOST'} {letter!r} typed as {what} ({n}): {got}")
                            if not ok:
                                bad.append(f"{what} ({n}): {got}")
                        # What stayed open (a case that failed) is closed before the next.
                        j.popups_gone()
                        left = other_windows(j, window)
                        for w in left:
                            closer.close(w)
                        if left:
                            j.activate(window)
                        if not _soon(lambda: not sidebar_shown(), timeout=5):
                            hide_sidebar()
                            j.wait(lambda: not sidebar_shown(), "hid the Dashboard sidebar")
            clicks = [e for e in j.record() if e["event"] == "button"]
            if bad or clicks:
                raise Failed(f"a letter typed at once did not reach the server down and up once after: {bad}" +
                             (f"; clicks reached the desktop: {clicks}" if clicks else ""))
    finally:
        busy.close()


def closed_by_escape_and_a_second_click(viewer, server):
    """What the session opens closes the way a person closes it (a table of
    cases): the File Storage window (its header bar button, and in full
    screen the full-screen toolbar's), the Dashboard window (View >
    Dashboard…) and About (the application menu) by Escape once they are
    the active window; in full screen each popover of the full-screen
    toolbar (Display, Input, Connection) by a second click on its button.
    Each is gone within a few seconds and a letter typed then reaches the
    server down and up, without a click into the desktop. File Storage
    ignored Escape, and the full-screen toolbar's Display popover stayed
    open on the second click (Escape closed it)."""
    with Journey(viewer, server) as j:
        share = os.path.join(j.home.root, "share")
        os.makedirs(share)
        with open(os.path.join(share, "notes.txt"), "w") as f:
            f.write("notes\n")
        j.stop_server()
        j.server_args = ["--files", share]
        j.start_server()
        window = connect_and_focus(j)
        buttons = {name: (x, y) for name, x, y in re.findall(r'"([^"]+)" (\d+),(\d+)', j.wait(
            lambda: re.findall(r'Header bar buttons: (.*"File Storage".*"Dashboard".*)', j.log()),
            "logged where the header bar's buttons are")[-1])}
        type_until_recorded(j, KC["1"], j.mark(), "recorded a key typed into the activated window")
        probe = LetterProbe(j)
        closer = WindowCloser(j.home.env["DISPLAY"])
        results = []

        def by_escape(what, title, open_it):
            def shown():
                if not j.windows(title):
                    j.popups_gone()
                    open_it()
                    _soon(lambda: j.windows(title), timeout=3)
                return j.windows(title)
            w = j.wait(shown, f"opened the {title!r} window")[0]
            j.wait(lambda: active_window(j) == w, f"made the {title!r} window the active one")
            j.key("Escape")
            closed = _soon(lambda: not j.windows(title), timeout=5)
            if not closed:
                closer.close(w)
                j.wait(lambda: not j.windows(title), f"closed the {title!r} window by its close button")
            j.wait(lambda: active_window(j) == window, f"made the session window active after {title!r}", timeout=10)
            results.append((what, closed, *probe.reaches()))

        def click(at):
            j.xdotool("mousemove", "--window", window, *map(str, at), "click", "1")

        def from_menu(menu, item):
            def open_it():
                if j.click_for_popup(window, menu, over=item):
                    click(item)
            return open_it

        windows = [("File Storage", lambda: click(buttons["File Storage"])),
                   ("Dashboard", from_menu(VIEW_MENU_AT, MENU_VIEW_DASHBOARD_AT)),
                   ("About Belvar ZUL", from_menu(APP_MENU_AT, MENU_ABOUT_AT))]
        for title, open_it in windows:
            by_escape(f"the {title} window closed by Escape", title, open_it)

        j.key("F11")
        j.wait_log("Full screen: on")
        j.wait(lambda: re.findall(r"toolbar shown, connection button at", j.log()), "laid out the full-screen toolbar")

        def toolbar_button(name):
            x, y = re.findall(rf"Full-screen toolbar shown, {name} button at (\d+) (\d+)", j.log())[-1]
            return x, y

        for name in ("display", "input", "connection"):
            for n in (1, 2):
                x, y = toolbar_button(name)

                def opened():
                    j.popups_gone()
                    j.xdotool("mousemove", x, "0")  # the toolbar revealed
                    time.sleep(0.5)
                    return j.popup_after(lambda: j.xdotool("mousemove", x, y, "click", "1"), None, 3)
                j.wait(opened, f"opened the full-screen toolbar's {name} popover")
                time.sleep(0.5)  # as a person clicks again once it is there
                j.xdotool("mousemove", x, y, "click", "1")
                closed = j.popups_gone(timeout=3)
                if not closed:
                    j.key("Escape")
                    j.wait(lambda: j.popups_gone(timeout=1), f"closed the {name} popover by Escape")
                results.append((f"the full-screen toolbar's {name} popover closed by a second click ({n})", closed,
                                *probe.reaches()))

        def storage_from_toolbar():
            open_storage_in_full_screen(j)
        by_escape("the File Storage window (the full-screen toolbar's) closed by Escape", "File Storage",
                  storage_from_toolbar)

        for what, closed, typed, letter in results:
            print(f"{'closed' if closed else 'OPEN  '} {'typed' if typed else 'LOST '} {letter!r}: {what}")
        open_ = [what for what, closed, _, _ in results if not closed]
        lost = [what for what, _, typed, _ in results if not typed]
        clicks = [e for e in j.record() if e["event"] == "button"]
        if open_ or lost or clicks:
            raise Failed(f"stayed open: {open_}; a letter typed afterwards did not reach the server after: {lost}" +
                         (f"; clicks reached the desktop: {clicks}" if clicks else ""))


# File > New Window (the session window's client area, the theme's sizes).
NEW_WINDOW_AT = (155, 104)


def keyboard_on_the_desktop_after_sign_in(viewer, server):
    """Signing in to a server not trusted yet (a sign-in server, the
    connection file without the user): "Trust Certificate" clicked on the
    certificate prompt, the user and the password typed on the credentials
    screen and Return: a letter typed once the desktop shows reaches the
    server without a click into it, and so does one typed after a New
    Window (File > New Window, closed again by its close button) and after
    Alt+Tab between the two windows."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        j.open_viewer(j.connection_file(), pin=False)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the prompt")
        x, y, _ = placed_buttons(j, "Certificate prompt")["Trust Certificate"]

        def trusted():
            if "Flow state: authenticationPrompt" not in j.log():
                click_at(j, window, x, y)
                _soon(lambda: "Flow state: authenticationPrompt" in j.log(), timeout=5)
            return "Flow state: authenticationPrompt" in j.log()
        j.wait(trusted, "showed the credentials screen after Trust Certificate")
        j.type(j.credentials["user"])
        j.key("Tab")
        j.type(j.credentials["password"])
        j.key("Return")
        j.wait_log("Display mapped: 1 heads")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        probe = LetterProbe(j)
        mark0 = j.mark()
        results = [("the sign-in", *probe.reaches(settle=1.0))]
        # File > New Window: the new window (the start view) has the
        # keyboard; Alt+Tab back to the session, then its close button.
        if not j.click_for_popup(window, FILE_MENU_AT, over=NEW_WINDOW_AT, timeout=TIMEOUT):
            raise Failed("File in the menu bar showed no menu")
        j.xdotool("mousemove", "--window", window, *map(str, NEW_WINDOW_AT), "click", "1")
        new_window = j.wait(lambda: [w for w in j.windows() if w != window], "opened a new window")[0]
        time.sleep(1.0)
        j.key("alt+Tab")
        time.sleep(1.0)
        results.append(("a New Window and Alt+Tab back", *probe.reaches()))
        j.key("alt+Tab")
        time.sleep(1.0)
        j.key("alt+Tab")
        time.sleep(1.0)
        results.append(("Alt+Tab to the new window and back", *probe.reaches()))
        closer = WindowCloser(j.home.env["DISPLAY"])
        closer.close(new_window)
        j.wait(lambda: new_window not in j.windows(), "closed the new window")
        time.sleep(1.0)
        results.append(("the new window closed", *probe.reaches()))
        print("\n".join(f"{'ok  ' if ok else 'LOST'} {letter!r} typed after {what}" for what, ok, letter in results))
        clicks = [e for e in j.since(mark0) if e["event"] == "button"]
        lost = [what for what, ok, _ in results if not ok]
        if lost or clicks:
            raise Failed(f"typing did not reach the desktop after: {lost}" + (f"; clicks reached it: {clicks}" if clicks else ""))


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


def extension_sees_streaming_views(viewer, server):
    """An installed extension (the scripted test extension, as a first-party
    extension of a private install: its manifest, the program and the list
    of trusted programs under ZUL_DATA_DIR) starts with the session and asks
    for the streaming views: it gets the session window's view (one, where
    the window shows it), and when the window is resized it is told that
    the views changed ("streaming-views-changed"), with the new size."""
    extension = test_extension_program(server)
    with Journey(viewer, server, pixels=False) as j:
        data, program = install_test_extension(j, extension, "views", "streaming views")
        script, report = os.path.join(j.home.root, "extension.script"), os.path.join(j.home.root, "extension.report")
        # Each request reads what came before its answer, the change events
        # among it.
        steps = ["request 1 views", "expect-response 1"]
        for n in range(2, 40):
            steps += ["sleep 500", f"request {n} views", f"expect-response {n}"]
        with open(script, "w") as f:
            f.write("\n".join(steps + ["sleep 60000"]) + "\n")
        j.home.env.update({"ZUL_DATA_DIR": data, "ZUL_TEST_EXTENSION_SCRIPT": script,
                           "ZUL_TEST_EXTENSION_REPORT": report})
        lines = lambda: open(report).read().split("\n") if os.path.exists(report) else []  # noqa: E731
        window = connect_and_focus(j, args=j.extra_args) if hasattr(j, "extra_args") else connect_and_focus(j)
        j.wait(lambda: any(re.search(r"^response \d+ \d+ \d+ views=1$", line) for line in lines()),
               "answered the extension's request with one streaming view")
        before = len(lines())
        x, y, w, h = j.geometry(window)
        j.xdotool("windowsize", window, str(w - 120), str(h - 80))
        try:
            j.wait(lambda: "event views 1" in lines()[before:], "told the extension that the streaming views changed")
        except Failed:
            print("--- extension report:\n" + "\n".join(lines()[-20:]))
            raise
        print(f"extension report: {[line for line in lines() if 'event' in line or 'views=1' in line][:6]}")


def killed_viewer_ends_its_extensions(viewer, server):
    """The viewer runs an extension that ignores SIGTERM (the scripted test
    extension as a first-party extension of a private install, as above)
    and is killed with SIGKILL mid-session, as the OOM killer does: the
    extensions' watchdog sees the viewer's end, and within a few seconds
    the extension process is gone (SIGKILL after the grace it ignored
    SIGTERM through), as is the watchdog."""
    extension = test_extension_program(server)
    with Journey(viewer, server, pixels=False) as j:
        lines = run_scripted_extension(j, extension, "stubborn", "ignores SIGTERM",
                                       "ignore-sigterm\nrequest 1 info\nexpect-response 1\nsleep 120000\n")
        pid = None
        try:
            connect_and_focus(j)
            found = j.wait(lambda: re.search(r"Extension 'stubborn' started with id '\d+' \(PID: (\d+)\)", j.log()),
                           "started the extension")
            pid = int(found.group(1))
            j.wait(lambda: any(line.startswith("response 1 ") for line in lines()), "answered the extension")
            if "Failed to spawn watchdog" in j.log():
                raise Failed(f"the viewer could not start the extensions' watchdog: "
                             f"{[ln for ln in j.log().splitlines() if 'watchdog' in ln]}")
            watchdog = int(j.wait(lambda: re.search(r"Spawned watchdog \(PID: (\d+)\)", j.log()),
                                  "spawned the extensions' watchdog").group(1))
            j.proc.send_signal(signal.SIGKILL)
            j.proc.wait(timeout=TIMEOUT)
            end = time.monotonic() + 8
            while not installed.process_ended(pid):
                if time.monotonic() > end:
                    raise Failed(f"the extension (process {pid}) was still running 8 s after the viewer was killed")
                time.sleep(0.05)
            end = time.monotonic() + 8
            while not installed.process_ended(watchdog):
                if time.monotonic() > end:
                    raise Failed(f"the watchdog (process {watchdog}) was still running 8 s after its extension ended")
                time.sleep(0.05)
            print(f"the killed viewer's extension {pid} ended; "
                  f"{[ln.strip() for ln in j.viewer_output if 'zulextensionswatchdog' in ln]}")
        finally:
            if pid is not None and not installed.process_ended(pid):
                os.kill(pid, signal.SIGKILL)


# The popover's Disconnect from the header bar's Connection button (where
# the log says it is: the buttons before it come and go with the session's
# features), in the session window (the theme's sizes).
DISCONNECT_FROM_CONNECTION_BUTTON = (-91, 117)


def address_field_at(j):
    """Where the start view's address field is in the session window, as
    the viewer logs it once the start view is laid out (the last start view
    built: each one stands where the one before it stood)."""
    placed = j.wait(lambda: re.findall(r"Start view address field at (\d+),(\d+)", j.log()),
                    "placed the start view's address field")
    x, y = placed[-1]
    return int(x), int(y)


def disconnect_and_connect_again(viewer, server):
    """Signed in from a connection file, the user disconnects (the header
    bar's Connection popover, Disconnect): the session ends at the server,
    the window stays on the start view saying so. Typing the start of the
    address in the field offers the recent connection; Down and Return take
    it, and with the password typed on the credentials screen (never
    stored) the session is back: the server confirms a second one."""
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True) as j:
        j.open_viewer(j.connection_file(user=j.credentials["user"], password=j.credentials["password"]))
        j.wait_log("Display mapped: 1 heads")
        window = j.window()
        j.activate(window)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")

        def disconnected():
            if "Flow state: start" not in j.log():
                button = placed_buttons(j, "Header bar").get("Connection")
                if not button:
                    return False
                x, y, _ = button
                dx, dy = DISCONNECT_FROM_CONNECTION_BUTTON
                j.xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")
                time.sleep(0.8)
                j.xdotool("mousemove", "--window", window, str(x + dx), str(y + dy), "click", "1")
                time.sleep(0.8)
            return "Flow state: start" in j.log()
        j.wait(disconnected, "disconnected from the Connection popover")
        # The popover's icons all drew: GTK says when one could not be read
        # (and draws the missing-image icon in its place).
        failed = [line.strip() for line in j.viewer_output if "Failed to load icon" in line]
        if failed:
            raise Failed(f"the Connection popover drew the missing-image icon: {failed}")
        j.wait_record(lambda e: e["event"] == "session_ended", "recorded the session's end")
        j.wait_log("Start screen: Normal Disconnection")
        if j.proc.poll() is not None:
            raise Failed(f"the viewer ended ({j.proc.returncode}) with the session")
        j.wait(lambda: not j.shows_pattern(window), "showed the start view instead of the desktop")
        # The recent connection, offered as the address is typed.
        j.xdotool("mousemove", "--window", window, *map(str, address_field_at(j)), "click", "1")
        time.sleep(0.3)
        j.key("ctrl+a", "BackSpace")
        j.type("127.0")
        time.sleep(0.5)
        j.key("Down", "Return")
        j.wait_log("Flow state: authenticationPrompt")
        time.sleep(0.8)  # the screen is up and takes keys
        # The recent connection knows the user: the password field has the
        # focus.
        j.type(j.credentials["password"])
        j.key("Return")
        j.wait_log("Flow state: connected", count=2)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again")
        confirmed = [e for e in j.record() if e["event"] == "session_confirmed"]
        if len(confirmed) != 2:
            raise Failed(f"the server confirmed {len(confirmed)} sessions, not 2")


def server_killed_mid_session(viewer, server):
    """The server killed (SIGKILL) mid-session: the viewer stays, back on
    the start view saying what happened (its pixels no longer the desktop);
    the server back on the same port with a new certificate, Connect Again
    asks about the changed certificate (never taken on by itself); SIGTERM
    then ends the viewer in order (status 0, or 5 for the lost session)."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        # Tried again for 2 s only: the new certificate is asked about on
        # Connect, not on a reconnection.
        window = connect_and_focus(j, args=["--reconnect-seconds", "2"])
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
        placed = j.wait(lambda: re.findall(r'Start screen button: "Connect Again" (\d+),(\d+)', j.log()),
                        "placed the Connect Again button")

        def asked():
            if "Flow state: certificatePrompt" not in j.log():
                j.xdotool("mousemove", "--window", window, *placed[-1], "click", "1")
                time.sleep(0.5)
            return "Flow state: certificatePrompt" in j.log()
        j.wait(asked, "asked about the server's changed certificate on Connect Again")
        j.proc.send_signal(signal.SIGTERM)
        # Ended by SIGTERM, or the documented 5 for the lost session.
        status = j.wait_exit()
        if status not in (0, 5):
            raise Failed(f"the viewer ended with status {status} on SIGTERM, not 0 or 5 (session lost)")
def server_stopped_while_configuring_says_so(viewer, server):
    """The server stopped (as on SIGTERM: it tells the viewer the session
    ends, with no error) while the viewer is still setting the session up:
    once the data channels are announced, and once the first data channel's
    opening is under way (`--stop-at`, its stream left unserved so that its
    opening fails as the server goes), with the viewer's retries and
    without. Each time, a fresh viewer: back on the
    start screen saying "Normal Disconnection", no reconnection, no error;
    the record has the session confirmed and ended; SIGTERM then ends the
    viewer with status 0. The session core once took such a failed opening
    for the session's end when it came while closing the session the server
    ended ("Generic Error", "Transport Error": zul-demo-connect one run in
    eight; the viewer without retries on two cores said "Disconnected:
    Generic Error" about one session in fifteen, with its retries it was not
    seen)."""
    with Journey(viewer, server, ["--stop-at", "announced"], pixels=False) as j:
        rounds = 0
        # Without retries (--connection-failure-retry-attempts 0, as a user
        # may set it) a data channel's failed opening is the session's end
        # at once, as it is after the last retry.
        for point, times, retries in (("announced", 4, "10"), ("data-channel", 4, "10"), ("data-channel", 6, "0")):
            for _ in range(times):
                rounds += 1
                if rounds > 1:
                    j.server_args = ["--stop-at", point]
                    j.start_server()
                j.open_viewer(args=["--connection-failure-retry-attempts", retries])
                # Whole lines only: the log may end in one being written.
                j.wait(lambda: re.findall(r"Start screen: ([^\n]*)\n", j.log()), "showed the start screen", timeout=30)
                j.wait(lambda: j.server.poll() is not None, "the server stopped", timeout=30)
                log = j.log()
                shown = re.findall(r"Start screen: ([^\n]*)\n", log)
                if shown[-1:] != ["Normal Disconnection"]:
                    raise Failed(f"stopped at {point}: the start screen said {shown!r}")
                if "Flow state: reconnecting" in log or "Reconnect" in "".join(shown):
                    raise Failed(f"stopped at {point}: the viewer reconnected to the stopped server")
                kinds = [e.get("event") for e in j.record()]
                if "session_confirmed" not in kinds or "session_ended" not in kinds:
                    raise Failed(f"stopped at {point}: the record has {kinds!r}")
                j.proc.send_signal(signal.SIGTERM)
                status = j.wait_exit()
                if status != 0:
                    raise Failed(f"stopped at {point}: the viewer ended with status {status} on SIGTERM")
        print(f"ok: {rounds} sessions ended by the server while configuring, each a normal disconnection")


# The remote terminal's first text lines on the shared desktop (xterm at
# +400+24 under openbox's title bar, where a viewer window narrower than the
# screen shows them however far its view scrolled): x, y, width, height.
TYPED_LINES = (406, 48, 300, 36)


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


def desktop_typing_reaches_the_remote_terminal(viewer, server):
    """On a shared X desktop (zul-demo-server --desktop :N, openbox and an
    xterm running a shell there), a shell command typed in the viewer
    (letters, digits, shifted symbols, Return) runs in the remote terminal:
    the shell writes "zul-42"; the server's screen shows the typed line, and
    the viewer's picture holds those very pixels (the tiles are lossless)."""
    need_tools(("xterm", "xterm"))
    work = scratch_folder("journey-desktop-")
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
            # 1:1, not scaled to the window (kept per host and port), and
            # kept at its size (a fixed resolution, not the window's).
            config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
            os.makedirs(config, mode=0o700, exist_ok=True)
            with open(os.path.join(config, "defaults.ini"), "w") as f:
                f.write(f"[defaults]\ndisplayScaleToFit@127.0.0.1:{j.port}=b:false\n"
                        "connectionAdaptiveResolution=b:false\nconnectionResolution=s:(1280, 720)\n")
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
        remove_scratch(work)


def desktop_busy_says_so(viewer, server):
    """A shared desktop is in use by someone else: the viewer says the
    server is busy (its reason, "Maximum number of connections reached", on
    the start screen and in its one failure line), ends with the connection
    status under --exit-on-failure, and the first session is served on."""
    remote_procs = []
    first = None
    try:
        os.environ.pop("DISPLAY", None)
        remote_procs.append(xvfb.start("1280x720x24"))
        remote = os.environ.get("DISPLAY")
        if not remote:
            raise Failed("the remote side's Xvfb did not start")
        with Journey(viewer, server, ["--desktop", remote], pixels=False) as j:
            client = os.path.join(os.path.dirname(server), "zul-demo-connect")
            first = subprocess.Popen([client, f"wss://127.0.0.1:{j.port}/ws", "--fingerprint", j.fingerprint,
                                      "--seconds", "60"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            while "display: ready" not in (first.stdout.readline() or "display: ready"):
                pass
            if first.poll() is not None:
                raise Failed(f"the first client ended with status {first.returncode}")
            j.open_viewer(args=["--exit-on-failure"])
            got = j.wait_exit()
            line = failure_line(j) or ""
            output = "".join(j.viewer_output)
            if got != 2:
                raise Failed(f"exit status {got}, not 2 (connection): {output}")
            if "Maximum number of connections reached" not in line:
                raise Failed(f"the failure line does not give the server's reason: {line!r}")
            if "Start screen:" not in j.log() or "Maximum number of connections reached" not in j.log():
                raise Failed("the start screen did not give the server's reason")
            if first.poll() is not None:
                raise Failed(f"the first session ended with status {first.returncode} when the second was refused")
            print(f"ok: {line.strip()}")
    finally:
        if first and first.poll() is None:
            # SIGINT: a normal disconnect, after which the client removes its
            # temporary folder (SIGTERM would kill it and leave that).
            end_process(first, TIMEOUT, signal.SIGINT)
        for p in reversed(remote_procs):
            if p.poll() is None:
                p.terminate()
                p.wait()


def desktop_gone_ends_the_session(viewer, server):
    """The shared desktop's X server dies mid-session (its Xvfb killed, as a
    crash would): the server ends the session as a server does (an internal
    server error), the viewer goes back to its start screen saying the
    session ended and does not reconnect, and the server stops (status 1).
    Before, the viewer showed the last picture for good, never told."""
    remote_procs = []
    try:
        os.environ.pop("DISPLAY", None)
        remote_procs.append(xvfb.start("1280x720x24"))
        remote = os.environ.get("DISPLAY")
        if not remote:
            raise Failed("the remote side's Xvfb did not start")
        with Journey(viewer, server, ["--desktop", remote], pixels=False) as j:
            j.open_viewer()
            j.wait_log("Display mapped: 1 heads")
            remote_procs[0].kill()
            remote_procs[0].wait()
            j.wait(lambda: any("went away, ending the session" in line for line in j.server_lines),
                   "the server saw its desktop go")
            shown = j.wait(lambda: re.findall(r"Start screen: ([^\n]*)\n", j.log()),
                           "showed the start screen once the desktop went", timeout=30)
            try:
                status = j.server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                raise Failed("the server still ran 30 s after its desktop went")
            if status != 1:
                raise Failed(f"the server ended with status {status}, not 1")
            if "reconnecting for up to" in j.log() or "Reconnect strip:" in j.log():
                raise Failed("the viewer reconnected to a session the server ended")
            if j.proc.poll() is not None:
                raise Failed(f"the viewer ended (status {j.proc.returncode}) instead of showing the start screen")
            print(f"ok: the start screen says {shown[-1]!r}; the server stopped with status 1")
    finally:
        for p in reversed(remote_procs):
            if p.poll() is None:
                p.terminate()
                p.wait()


def desktop_clipboard_both_ways(viewer, server):
    """The clipboard between the viewer's X display and a shared desktop's
    (zul-demo-server --desktop :N), both ways, UTF-8 text: a text copied on
    the viewer's display (xclip, CLIPBOARD) is on the remote display's
    CLIPBOARD once the viewer's window is active again, and a text copied on
    the remote display is on the viewer's display once the user has left
    the viewer's window."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    remote_procs = []
    local_procs = []

    def copy(env, text):
        proc = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        proc.stdin.write(text.encode())
        proc.stdin.close()
        return proc

    def pasted(env):
        got = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=env, capture_output=True, timeout=10)
        return got.stdout.decode("utf-8", "replace") if got.returncode == 0 else None

    try:
        os.environ.pop("DISPLAY", None)
        remote_procs.append(xvfb.start("1280x720x24"))
        remote = os.environ.get("DISPLAY")
        if not remote:
            raise Failed("the remote side's Xvfb did not start")
        remote_env = dict(os.environ, DISPLAY=remote)
        remote_procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=remote_env,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with Journey(viewer, server, ["--desktop", remote]) as j:
            window = connect_and_focus(j)
            j.wait_log("Display mapped: 1 heads, 1280x720")
            # Another local window to leave the viewer's for.
            local_procs.append(subprocess.Popen(["xterm", "-title", "elsewhere", "-geometry", "20x5+0+0"],
                                                env=j.home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            elsewhere = j.wait(lambda: j.windows("elsewhere"), "mapped a second local window")[0]
            # Local to remote: copied here, the viewer's window active again.
            local_text = "zul copied \u2192 \u00fcber-local"
            local_procs.append(copy(j.home.env, local_text))
            j.activate(elsewhere)
            time.sleep(0.3)
            j.activate(window)
            j.wait(lambda: pasted(remote_env) == local_text, "put the local text on the remote CLIPBOARD")
            # Remote to local: copied there, the user leaves the viewer's window.
            remote_text = "from the desktop \u2014 stra\u00dfe"
            remote_procs.append(copy(remote_env, remote_text))
            j.wait(lambda: any("desktop's clipboard holds" in line for line in j.server_lines),
                   "took the remote text from the desktop's CLIPBOARD")
            j.activate(elsewhere)
            j.wait(lambda: pasted(j.home.env) == remote_text, "put the remote text on the local CLIPBOARD")
            print(f"ok: {local_text!r} reached the remote CLIPBOARD, {remote_text!r} the local one")
    finally:
        for p in reversed(local_procs + remote_procs):
            if p.poll() is None:
                p.terminate()
                p.wait()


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
    with Journey(viewer, server, pixels=False) as j:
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


def desktop_follows_the_window_size(viewer, server):
    """The shared desktop takes the size of the viewer's window: with the
    resolution left automatic, the viewer asks for its view's size and the
    server's private desktop (zul-demo-server --desktop: Xvfb, RandR) is set
    to it (read back with xrandr there); the window made smaller, the
    desktop follows again, the viewer maps a head of that size and the
    session is streaming again (it stayed configuring)."""
    need_tools(("xrandr", "x11-xserver-utils"))

    def remote_size(display):
        out = subprocess.run(["xrandr", "--current", "-display", display], capture_output=True, text=True,
                             timeout=10).stdout
        found = re.search(r"current (\d+) x (\d+)", out)
        return (int(found.group(1)), int(found.group(2))) if found else None

    def resized_to(j, count):
        lines = [re.search(r"the desktop is (\d+)x(\d+) now", line) for line in j.server_lines]
        sizes = [(int(m.group(1)), int(m.group(2))) for m in lines if m]
        return sizes[count - 1] if len(sizes) >= count else None

    with Journey(viewer, server, ["--desktop"]) as j:
        j.wait(lambda: any("a private X server at" in line for line in j.server_lines), "started its desktop")
        remote = re.search(r"a private X server at (:\d+)", "".join(j.server_lines)).group(1)
        window = connect_and_focus(j)
        first = j.wait(lambda: resized_to(j, 1), "set the desktop to the viewer's size")
        if remote_size(remote) != first:
            raise Failed(f"the server said {first}, the remote X screen is {remote_size(remote)}")
        j.wait_log(f"Display mapped: 1 heads, {first[0]}x{first[1]}")
        # Smaller by a visible step: the request follows the window.
        j.xdotool("windowsize", window, str(first[0] - 200), str(first[1] - 100))
        second = j.wait(lambda: (s := resized_to(j, 2)) and s != first and s, "followed the smaller window")
        if second[0] >= first[0] or second[1] >= first[1]:
            raise Failed(f"the window made smaller gave the desktop {second}, from {first}")
        j.wait(lambda: remote_size(remote) == second, f"showed {second} on the remote X screen")
        j.wait_log(f"Display mapped: 1 heads, {second[0]}x{second[1]}")
        # The session is streaming again once the new size shows (Connection >
        # Display is offered only then).
        j.wait(lambda: re.findall(r"Status changed to (\w+)", j.log())[-1:] == ["ConnectedStreaming"],
               "went back to streaming after the resize")
        print(f"ok: the desktop followed the window: {first} then {second}; the session streams again")


# In the open Connection menu: Display > Resolution, and there (the session
# window's client area, the theme's sizes, a 1014x679 desktop in a
# 1024x768 window) the radio marks of "Auto" and of the session's current
# size, and the built-in "1280x720" below the divider.
MENU_RESOLUTION_AT = (450, 329)
# The radio marks of Auto and of the current size in the Resolution
# submenu: 20 pixels right of its left edge (the submenu opens at the right
# of Display's, as wide as its labels make it), their rows in the window's
# pixels.
RESOLUTION_MARK_DX = 20
MENU_RESOLUTION_AUTO_MARK = (328, 14, 14)
MENU_RESOLUTION_CURRENT_MARK = (358, 14, 14)
MENU_RESOLUTION_1280_AT = (744, 498)
# In the Display popover of a window with the File Storage button (the
# popover under the second button): the Resolution picker and its first
# row, "Auto".
POPOVER_RESOLUTION_AT = (209, 110)
POPOVER_RESOLUTION_AUTO_AT = (209, 164)


def desktop_resolution_chosen(viewer, server):
    """The resolution is the user's choice: on the shared desktop (which
    follows the window's size while the resolution is Auto), Connection >
    Display > Resolution offers the session's size and the built-in sizes,
    a click on "1280x720" there sets the remote desktop to 1280x720 (the
    server's line, the viewer's mapped head) and the menu's radio mark then
    sits on the session's size; "Auto" in the Display popover's Resolution
    picker gives the desktop the window's size again. The choices once
    offered only "Auto", and a choice asked the server for nothing."""

    def sizes(j):
        found = [re.search(r"the desktop is (\d+)x(\d+) now", line) for line in j.server_lines]
        return [(int(m.group(1)), int(m.group(2))) for m in found if m]

    offered = scratch_folder("journey-resolution-files-")
    try:
        with Journey(viewer, server, ["--desktop", "--files", offered]) as j:
            window = connect_and_focus(j)
            first = j.wait(lambda: (sizes(j) or [None])[0], "set the desktop to the viewer's size")
            j.wait_log(f"Display mapped: 1 heads, {first[0]}x{first[1]}")
            # Connection > Display is offered once the session streams again
            # after its first layouts (greyed out while it configures).
            j.wait(lambda: re.findall(r"Status changed to (\w+)", j.log())[-1:] == ["ConnectedStreaming"],
                   "went back to streaming after the desktop took the window's size (Connection > Display stays "
                   "greyed out while the session configures)")

            def resolution_menu():
                """Connection > Display > Resolution, each opened by a click
                once the one before shows over the next click's point;
                whether the Resolution submenu showed."""
                j.key("Escape")  # a menu left open from a try before
                j.popups_gone()
                return j.open_menu(window, [CONNECTION_MENU_AT, MENU_DISPLAY_AT, MENU_RESOLUTION_AT])

            def through_menu(tries=4):
                for _ in range(tries):
                    submenu = resolution_menu()
                    point = submenu and j.menu_item_on_row(submenu, window, MENU_RESOLUTION_1280_AT)
                    if not point:
                        continue
                    # Along the submenu's rows to the item, as a hand moves.
                    x, y = point
                    j.xdotool("mousemove", str(x - 20), str(y))
                    time.sleep(0.3)
                    j.xdotool("mousemove", str(x), str(y), "click", "1")
                    if _soon(lambda: (1280, 720) in sizes(j), timeout=10):
                        return
                raise Failed(f"Connection > Display > Resolution > 1280x720 never resized the desktop "
                             f"(its sizes: {sizes(j)})")

            through_menu()
            j.wait_log("Display mapped: 1 heads, 1280x720")

            # The menu's mark: on the session's size (now 1280x720), not on Auto.
            x0, y0, _, _ = j.geometry(window)
            marks = None

            def marked(submenu):
                nonlocal marks
                pic = picture(j.home.env)
                marks = [dark_pixels(crop(pic, submenu[1] + RESOLUTION_MARK_DX, y0 + by, bw, bh))
                         for by, bw, bh in (MENU_RESOLUTION_AUTO_MARK, MENU_RESOLUTION_CURRENT_MARK)]
                return marks[1] >= 8 and marks[0] < marks[1] // 2
            # The submenu shown, its pixels are looked at until its radio
            # marks are drawn (a moment after it maps).
            for _ in range(4):
                submenu = resolution_menu()
                if submenu and _soon(lambda: marked(submenu), timeout=5):
                    break
            j.key("Escape")
            j.key("Escape")
            j.popups_gone()
            if not (marks and marks[1] >= 8 and marks[0] < marks[1] // 2):
                raise Failed(f"the Resolution menu's mark is not on the session's size (dark pixels at Auto's and "
                             f"the current size's radio: {marks})")

            # The Display popover's picker, back to Auto: the window's size.
            at = j.wait(lambda: re.findall(r'"Display" (\d+),(\d+)', j.log()), "logged the Display button")[-1]
            count = len(sizes(j))
            for _ in range(4):
                if j.click_for_popup(window, at, over=POPOVER_RESOLUTION_AT) and \
                        j.click_for_popup(window, POPOVER_RESOLUTION_AT, over=POPOVER_RESOLUTION_AUTO_AT):
                    j.xdotool("mousemove", "--window", window, *map(str, POPOVER_RESOLUTION_AUTO_AT), "click", "1")
                    if _soon(lambda: len(sizes(j)) > count, timeout=10):
                        break
                j.key("Escape")
                j.popups_gone()
            back = sizes(j)[count:]
            if back[-1:] != [first]:
                raise Failed(f"Auto in the Display popover gave the desktop {back}, not the window's size {first}")
            j.wait(lambda: re.findall(r"Display mapped: 1 heads, (\d+x\d+)", j.log())[-1:] == [f"{first[0]}x{first[1]}"],
                   "mapped the window's size again")
            print(f"ok: the desktop was {first}, 1280x720 from the menu (its mark on it), {first} again with Auto")
    finally:
        remove_scratch(offered)


def desktop_quick_resizes_stream_again(viewer, server):
    """Quick window resizes leave the session usable: on the shared desktop
    (Auto resolution), the window is made wider and back again in quick
    succession; the server's record shows the layouts it was asked for, the
    session goes back to streaming, and Connection > Display > Resolution >
    "1280x720" then resizes the desktop. The desktop answers each resize
    with in-between sizes (its RandR reports the old size between the new
    one), and the viewer may draw the new layout together with its first
    frame: the session once stayed configuring after that (it waited for a
    layout equal to the one replaced, or for the drawing to go incomplete
    and complete again), which left Connection > Display greyed out."""

    def sizes(j):
        found = [re.search(r"the desktop is (\d+)x(\d+) now", line) for line in j.server_lines]
        return [(int(m.group(1)), int(m.group(2))) for m in found if m]

    def streaming(j):
        return re.findall(r"Status changed to (\w+)", j.log())[-1:] == ["ConnectedStreaming"]

    with Journey(viewer, server, ["--desktop"]) as j:
        window = connect_and_focus(j)
        first = j.wait(lambda: (sizes(j) or [None])[0], "set the desktop to the viewer's size")
        j.wait_log(f"Display mapped: 1 heads, {first[0]}x{first[1]}")
        j.wait(lambda: streaming(j), "streamed after the first layout")
        _, _, w, h = j.geometry(window)
        # Wider and back, each step a moment after the one before: the
        # requests go out one after another and their answers cross.
        for width in (w + 266, w, w + 266, w):
            j.xdotool("windowsize", window, str(width), str(h))
            time.sleep(1.5)
        j.wait(lambda: j.geometry(window)[2:] == (w, h), "took its first size again")
        j.wait(lambda: len(sizes(j)) >= 2, "asked the server for the wider desktop")
        print(f"the server's desktop sizes: {sizes(j)}")
        j.wait(lambda: streaming(j) and sizes(j)[-1] == first,
               "went back to streaming on the window's size after the quick resizes (Connection > Display stays "
               "greyed out while the session configures)", timeout=30)
        count = len(sizes(j))
        for _ in range(4):
            j.key("Escape")
            j.popups_gone()
            submenu = j.open_menu(window, [CONNECTION_MENU_AT, MENU_DISPLAY_AT, MENU_RESOLUTION_AT])
            point = submenu and j.menu_item_on_row(submenu, window, MENU_RESOLUTION_1280_AT)
            if not point:
                continue
            x, y = point
            j.xdotool("mousemove", str(x - 20), str(y))
            time.sleep(0.3)
            j.xdotool("mousemove", str(x), str(y), "click", "1")
            if _soon(lambda: (1280, 720) in sizes(j)[count:], timeout=10):
                break
        else:
            raise Failed(f"Connection > Display > Resolution > 1280x720 did nothing after the quick resizes "
                         f"(the desktop's sizes: {sizes(j)})")
        j.wait_log("Display mapped: 1 heads, 1280x720")
        print(f"ok: after quick resizes ({sizes(j)[:count]}) the session streams and the menu set 1280x720")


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


def desktop_high_pixel_density(viewer, server):
    """On a screen of two pixels a point (GDK_SCALE=2), the shared desktop
    first takes the window's size in points and is drawn twice as large;
    "High Pixel Density" switched on in the Display popover asks for the
    window's size in pixels (twice the first), and the desktop is drawn 1:1,
    pixel for pixel (the viewer's fitted scale 1.000). The switch once only
    redrew the old desktop, which stayed at the size in points."""

    def sizes(j):
        found = [re.search(r"the desktop is (\d+)x(\d+) now", line) for line in j.server_lines]
        return [(int(m.group(1)), int(m.group(2))) for m in found if m]

    with Journey(viewer, server, ["--desktop"], pixels=False) as j:
        j.home.env["GDK_SCALE"] = "2"
        window = connect_and_focus(j)
        first = j.wait(lambda: (sizes(j) or [None])[0], "set the desktop to the viewer's size")
        j.wait_log(f"Display mapped: 1 heads, {first[0]}x{first[1]}")
        at = j.wait(lambda: re.findall(r'"Display" (\d+),(\d+)', j.log()), "logged the Display button")[-1]
        want = (first[0] * 2, first[1] * 2)
        for _ in range(4):
            j.key("Escape")
            j.popups_gone()
            # The log's places are in points: two pixels each. The switch
            # clicked where the open popover has it.
            before = j.log().count('Popover "Display" switches:')
            popup = j.click_for_popup(window, (int(at[0]) * 2, int(at[1]) * 2))
            switch = popup and popover_switch_at(j, window, popup, "Display", "High Pixel Density", before, scale=2)
            if not switch:
                continue
            j.xdotool("mousemove", "--window", window, *map(str, switch), "click", "1")
            if _soon(lambda: len(sizes(j)) >= 2, timeout=10):
                break
        j.key("Escape")
        if sizes(j)[1:2] != [want]:
            raise Failed(f"High Pixel Density on gave the desktop the sizes {sizes(j)[1:]}, not the window's pixels "
                         f"{want} (first {first})")
        j.wait_log(f"Display mapped: 1 heads, {want[0]}x{want[1]}")
        j.wait(lambda: re.findall(r"Remote desktop \S+ shown fitted in \S+: scale ([\d.]+)", j.log())[-1:] == ["1.000"],
               "drew the desktop pixel for pixel")
        print(f"ok: the desktop was {first} (points), {want} with High Pixel Density, drawn 1:1")


def desktop_full_screen_key_every_time(viewer, server, cycles=12):
    """On the shared desktop (zul-demo-server --desktop, which follows the
    window's size), full screen and back with F11 `cycles` times, the File
    Storage window opened from the full-screen toolbar and closed between:
    each F11 changes full screen at its first press. The second F11 of each
    cycle comes while the desktop is being resized to the full screen's
    size and the viewer replaces its display view (a press made then was
    lost: nothing logged, the window stayed full screen), at a time after
    the server's resize that moves on each cycle."""
    offered = scratch_folder("journey-f11-files-")
    os.makedirs(os.path.join(offered, "Photos"))
    for name in ("report.pdf", "notes.txt"):
        with open(os.path.join(offered, name), "w") as f:
            f.write(name)
    try:
        with Journey(viewer, server, ["--desktop", "--files", offered], pixels=False) as j:
            window = connect_and_focus(j)
            j.wait(lambda: resized_count(j) >= 1, "set the desktop to the viewer's size")
            x = WindowCloser(j.home.env["DISPLAY"])
            missed = []
            for n in range(cycles):
                on, off = j.log().count("Full screen: on"), j.log().count("Full screen: off")
                resized = resized_count(j)
                j.activate(window)
                j.key("F11")
                j.wait(lambda: j.log().count("Full screen: on") > on, f"entered full screen with F11 (cycle {n + 1})")
                panel = open_storage_in_full_screen(j)
                close_window(j, x, panel)
                # The desktop follows the full screen's size: F11 again as
                # the viewer takes the new size (0 to 330 ms after the
                # server's resize, a step further each cycle).
                j.wait(lambda: resized_count(j) > resized, "resized the desktop to the full screen")
                time.sleep((n % 12) * 0.03)
                j.activate(window)
                j.key("F11")
                until = time.monotonic() + 5
                while j.log().count("Full screen: off") <= off and time.monotonic() < until:
                    time.sleep(0.05)
                if j.log().count("Full screen: off") <= off:
                    missed.append(n + 1)
                    # Out of full screen for the next cycle.
                    j.key("F11")
                    j.wait(lambda: j.log().count("Full screen: off") > off, "left full screen with another F11")
                # Back at the window's size before the next cycle.
                j.wait(lambda: resized_count(j) > resized + 1, "resized the desktop back to the window")
            if missed:
                raise Failed(f"F11 did not leave full screen at its first press in cycles {missed} of {cycles}")
            print(f"ok: F11 changed full screen at its first press in all {cycles} cycles")
    finally:
        remove_scratch(offered)


# The letter keys of a pc105 keyboard (X keycodes) and what each types.
LETTER_KEYS = [(24 + i, c) for i, c in enumerate("qwertyuiop")] + [(38 + i, c) for i, c in enumerate("asdfghjkl")] + \
    [(52 + i, c) for i, c in enumerate("zxcvbnm")]


def desktop_keys_typed_through_resizes(viewer, server, rounds=3):
    """Typing without a pause on the shared desktop while the window goes
    full screen and back with F11 and is resized (each time the server
    resizes its desktop and the viewer replaces its display view): every
    letter typed reaches the server, down then up, in the order typed."""
    with Journey(viewer, server, ["--desktop"], pixels=False) as j:
        window = connect_and_focus(j)
        j.wait(lambda: resized_count(j) >= 1, "set the desktop to the viewer's size")
        start = j.mark()
        type_until_recorded(j, KC["Space"], start, "typed into the desktop")
        # The counting starts once the tap that reached the desktop is up
        # on the server: a viewer busy with its first resize can send the
        # release well after the press, and counted it was an up with no
        # down before it.
        j.wait(lambda: keys_released(j.since(start)), "released the Space typed into the desktop")
        _, _, width, height = j.geometry(window)
        mark = j.mark()
        typed = []
        typed_at = []  # when each letter went down (the clock of the viewer's log)

        def type_for(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                keycode, letter = LETTER_KEYS[len(typed) % len(LETTER_KEYS)]
                j.keycode(keycode, True)
                time.sleep(0.02)
                j.keycode(keycode, False)
                time.sleep(0.02)
                typed.append(letter)
                typed_at.append(time.time())

        def then(change, settle=2.5):
            """The change made as typing goes on; the typing goes on until
            the desktop has been resized for it and a while after."""
            resized = resized_count(j)
            change()
            end = time.monotonic() + TIMEOUT
            while resized_count(j) <= resized and time.monotonic() < end:
                type_for(0.2)
            type_for(settle)

        type_for(1)
        resizes = [(width - 200, height - 100), (width, height)]
        for n in range(rounds):
            for key_change in (lambda: j.tap(KC["F11"]), lambda: j.tap(KC["F11"])):
                then(key_change)
            w, h = resizes[n % 2]
            then(lambda: subprocess.Popen(["xdotool", "windowsize", window, str(w), str(h)], env=j.home.env))
        want = [event for letter in typed for event in character(letter)]
        end = time.monotonic() + 5
        while time.monotonic() < end and len(key_events(j.since(mark))) < len(want):
            time.sleep(0.1)
        time.sleep(0.3)
        got = key_events(j.since(mark))
        downs = [n for a, n, _ in got if a == "down"]
        ups = [n for a, n, _ in got if a == "up"]
        unpaired = sum(1 for i, e in enumerate(got) if e[0] == "down" and (i + 1 >= len(got) or got[i + 1] != ("up",) + e[1:]))
        print(f"typed {len(typed)} letters through {rounds * 3} resizes ({resized_count(j)} desktop sizes): "
              f"{len(downs)} downs, {len(ups)} ups, {unpaired} downs not followed by their up")
        if got != want:
            first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            print(key_mismatch_story(j, j.since(mark), want, typed_at))
            raise Failed(f"the server's keys differ from the typed ones from event {first} of {len(want)}: "
                         f"got {got[max(0, first - 2):first + 6]}, typed {want[max(0, first - 2):first + 6]}; "
                         f"{len(typed) - len(downs)} presses and {len(typed) - len(ups)} releases missing, "
                         f"{unpaired} downs without their up")
        print(f"ok: all {len(typed)} letters reached the server down and up, in order")


# What the viewer logs of where the keyboard is and what it released.
KEYBOARD_LOG_WORDS = ("focus", "Focus", "keyboard", "Keyboard", "grab", "Grab", "handed", "released", "pressed keys",
                      "Full screen", "F11", "Display mapped")


def key_mismatch_story(j, events, want, typed_at):
    """Where the server's keys part from the typed ones: each key whose
    downs and ups are not one each per press, the record around the first
    odd event (with the server's milliseconds) and the viewer's log lines
    about the keyboard around when it was typed."""
    got_keys = [(e, (e["action"], e.get("name", e.get("text")), e["location"])) for e in events if e["event"] == "key"]
    got = [k for _, k in got_keys]
    lines = []
    names = sorted({k[1] for k in got + want})
    for name in names:
        counts = [sum(1 for k in seq if k[1] == name and k[0] == action) for seq in (got, want) for action in ("down", "up")]
        if counts[:2] != counts[2:]:
            lines.append(f"key {name!r}: {counts[0]} downs and {counts[1]} ups reached the server, "
                         f"{counts[2]} of each typed")
    # The first event that is not the typed one, and the press it came after.
    first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    press = sum(1 for k in got[:first] if k[0] == "down")
    lines.append(f"first odd event: {first} ({got[first] if first < len(got) else 'none'}), after press {press} "
                 f"of {len(typed_at)}")
    for i in range(max(0, first - 6), min(len(got_keys), first + 6)):
        e, k = got_keys[i]
        lines.append(f"{'>>' if i == first else '  '} {i}: t={e.get('t')} ms {k[0]} {k[1]!r} {k[2]}")
    if typed_at:
        at = typed_at[min(max(press - 1, 0), len(typed_at) - 1)]
        stamp = re.compile(r"^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d),(\d{6})")
        day = time.gmtime(at)
        midnight = calendar.timegm((day.tm_year, day.tm_mon, day.tm_mday, 0, 0, 0))
        lines.append(f"the viewer's log about the keyboard from 3 s before to 3 s after that press "
                     f"({time.strftime('%H:%M:%S', day)}.{int(at % 1 * 1000):03d} UTC):")
        for line in j.log().splitlines():
            m = stamp.match(line)
            if not m:
                continue
            when = midnight + int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) + int(m.group(4)) / 1e6
            if abs(when - at) <= 3 and any(w in line for w in KEYBOARD_LOG_WORDS):
                lines.append("   " + line)
    return "\n".join(lines)


def resized_count(j):
    """How often the shared desktop was resized (the server's lines)."""
    return sum("the desktop is" in line and "now" in line for line in j.server_lines)


def desktop_moving_content_as_video(viewer, server):
    """Moving content on a shared desktop streams as H.264 and goes back to
    lossless tiles once it is still: a clip played full screen on the
    remote display (ffplay) makes the server stream it as video, the viewer
    decodes it (its window's picture keeps changing, no decode warnings),
    and once the player is gone the remote terminal shows in the viewer's
    window pixel for pixel."""
    need_tools(("ffmpeg", "ffmpeg"), ("ffplay", "ffmpeg"))
    work = scratch_folder("journey-video-")
    player = None
    try:
        clip = os.path.join(work, "clip.mkv")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "20",
                        "-pix_fmt", "yuv420p", clip], check=True, timeout=60)
        with Journey(viewer, server, ["--desktop"]) as j:
            j.wait(lambda: any("a private X server at" in line for line in j.server_lines), "started its desktop")
            remote = re.search(r"a private X server at (:\d+)", "".join(j.server_lines)).group(1)
            remote_env = dict(os.environ, DISPLAY=remote)
            # Compared pixel for pixel at the end: 1:1 and the desktop's own size.
            config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
            os.makedirs(config, mode=0o700, exist_ok=True)
            with open(os.path.join(config, "defaults.ini"), "w") as f:
                f.write(f"[defaults]\ndisplayScaleToFit@127.0.0.1:{j.port}=b:false\n"
                        "connectionAdaptiveResolution=b:false\nconnectionResolution=s:(1280, 720)\n")
            window = connect_and_focus(j)
            j.wait_log("Display mapped: 1 heads, 1280x720")
            player = subprocess.Popen(["ffplay", "-loglevel", "error", "-fs", "-loop", "0", "-an", clip], env=remote_env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            j.wait(lambda: any("streamed as H.264" in line for line in j.server_lines), "streamed the clip as video")
            j.wait_log("Stream h264.2 (layer frame) started")
            # The picture moves in the viewer's window: three different
            # pictures of it, looked at until they come (a loaded machine
            # plays, encodes and draws the clip in fits and starts, so a
            # fixed number of looks a fixed time apart can all fall in one
            # still stretch).
            shots = set()

            def moved():
                shots.add(hash(crop(picture(j.home.env, window), 200, 200, 400, 200).__repr__()))
                time.sleep(0.1)
                return len(shots) >= 3
            j.wait(moved, "showed the clip moving (three different pictures of it)")
            end_process(player, timeout=5)  # ffplay can miss SIGTERM
            j.wait(lambda: any("sent losslessly again" in line for line in j.server_lines),
                   "went back to lossless tiles once the clip was gone")
            rows = crop(picture(remote_env), 24, 24, 480, 60)
            at = j.wait(lambda: find_rows(picture(j.home.env, window), rows, tolerance=0),
                        "showed the remote terminal exactly in the viewer's window")
            warnings = [line for line in j.log().splitlines() if "Could not decode" in line or "decode error" in line]
            if warnings:
                raise Failed(f"the viewer could not decode the video: {warnings[:3]}")
            video = [line.strip() for line in j.server_lines if "H.264" in line]
            print(f"ok: {video}; the terminal exact at {at} afterwards")
    finally:
        end_process(player, timeout=5)
        remove_scratch(work)



# In the open Connection menu during a session, "Save Screenshot…" under
# "Save As…" and its label (the session window's client area, the theme's
# sizes).
MENU_SCREENSHOT_AT = (253, 237)
SCREENSHOT_LABEL = (218, 231, 120, 11)


def pattern_rgb(frame):
    """The demo server's JPEG pattern as the server draws it in `frame`
    (RGB rows, 1280x720): eight bars over the top two thirds, a grey ramp
    below, a 160x160 chequered box at 40 * (frame % 32) across the middle."""
    w, h = 1280, 720
    bars = [(235, 235, 235), (235, 235, 16), (16, 235, 235), (16, 235, 16), (235, 16, 235), (235, 16, 16),
            (16, 16, 235), (16, 16, 16)]
    bar_row = b"".join(bytes(bars[x // 160]) for x in range(w))
    ramp_row = b"".join(bytes([x * 255 // (w - 1)] * 3) for x in range(w))
    box_x = frame % 32 * 40
    rows = []
    for y in range(h):
        row = bar_row if y < h * 2 // 3 else ramp_row
        if 240 <= y < 400:
            box = b"".join(bytes([250 if ((x // 20) + (y - 240) // 20) % 2 == 0 else 5] * 3) for x in range(160))
            row = row[:box_x * 3] + box[:(w - box_x) * 3] + row[(box_x + 160) * 3:]
        rows.append(row[:w * 3])
    return b"".join(rows)


def png_facts(path):
    """(width, height, RGB bytes) of a PNG file; fails on anything else."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise Failed(f"{path} is no PNG file (it starts {head[:16]!r})")
    width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
    rgb = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, timeout=TIMEOUT,
                         check=True).stdout
    return width, height, rgb


def remote_screen(j, display):
    """The shared desktop's own screen (`import` on its X display): (width,
    height, RGB bytes)."""
    env = dict(j.home.env, DISPLAY=display)
    png = subprocess.run(["import", "-window", "root", "png:-"], env=env, capture_output=True, timeout=TIMEOUT,
                         check=True).stdout
    path = os.path.join(j.home.root, "remote.png")
    with open(path, "wb") as f:
        f.write(png)
    return png_facts(path)


def screenshot_saved_from_the_connection_menu(viewer, server):
    """Against servers whose screenshot service is active, the demo
    server's JPEG pattern and its shared desktop (--desktop, sized to the
    viewer's window): Connection > "Save Screenshot…" is enabled (its
    label's dark pixels; it was greyed out, the server never reporting the
    service), one click asks the server for a PNG (the record), the save
    panel proposes "Screenshot.png" in ~/Pictures (the XDG pictures folder)
    and Return saves it there: a PNG of the remote desktop's size holding
    its pixels (the pattern's frame the server took, exactly; the shared
    desktop's own screen, its clock's hands aside). A second screenshot is
    proposed as "Screenshot 2.png" and saved beside the first, which keeps
    its bytes."""
    def pattern_expected(j, taken):
        frame = int(re.search(r"of frame (\d+)", taken).group(1))
        return (1280, 720), pattern_rgb(frame), 0, f"the pattern's frame {frame}"

    def desktop_expected(j, taken):
        remote = re.search(r"a private X server at (:\d+)", "".join(j.server_lines)).group(1)
        width, height, rgb = remote_screen(j, remote)
        # xclock may move a hand between the two pictures.
        return (width, height), rgb, width * height // 200, f"the remote screen {remote}"

    cases = [("the JPEG pattern", ["--pattern", "jpeg"], pattern_expected),
             ("the shared desktop", ["--desktop"], desktop_expected)]
    for what, server_args, expected in cases:
        with Journey(viewer, server, server_args) as j:
            pictures = os.path.join(j.home.root, "Pictures")
            os.makedirs(pictures)
            with open(os.path.join(j.home.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
                f.write('XDG_PICTURES_DIR="$HOME/Pictures"\n')
            window = connect_and_focus(j)
            time.sleep(1)  # the shared desktop takes the window's size first
            saved = []
            for n, name in enumerate(("Screenshot.png", "Screenshot 2.png"), start=1):
                pic, origin = open_connection_menu(j, window)
                dark = label_darkness(pic, origin, SCREENSHOT_LABEL)
                if dark < 20:
                    j.screenshot(name="connection-menu.png")
                    raise Failed(f"{what}: Save Screenshot is greyed out in the Connection menu ({dark} dark pixels "
                                 "in its label)")
                j.key("Escape")
                mark = j.mark()
                requested = lambda: [e for e in j.since(mark) if e["event"] == "screenshot_request"]  # noqa: E731
                choose_in_connection_menu(j, window, MENU_SCREENSHOT_AT, requested, "recorded a screenshot request")
                if requested()[0]["format"] != "png":
                    raise Failed(f"{what}: the viewer asked for {requested()[0]['format']}, not a PNG")
                j.wait(lambda: j.windows("Save"), "opened the save panel")
                time.sleep(0.5)  # the panel takes the keyboard as it shows
                # Return takes what the panel proposes.
                j.key("Return")
                path = os.path.join(pictures, name)
                j.wait(lambda: os.path.exists(path) and f"Screenshot saved: {path}" in j.log(),
                       f"saved the screenshot as {path} ({what})")
                taken = [ln for ln in j.server_lines if "screenshot requested, sent" in ln][-1]
                size, want, allowed, source = expected(j, taken)
                width, height, rgb = png_facts(path)
                if (width, height) != size:
                    raise Failed(f"{what}: {name} is {width}x{height}, the remote desktop {size[0]}x{size[1]}")
                wrong = sum(1 for i in range(0, len(want), 3) if rgb[i:i + 3] != want[i:i + 3])
                if wrong > allowed:
                    raise Failed(f"{what}: {name} differs from {source} in {wrong} pixels")
                with open(path, "rb") as f:
                    saved.append((path, f.read()))
                print(f"{what}: saved {name}: {width}x{height}, {wrong} pixels off {source}, "
                      f"{len(saved[-1][1])} bytes")
            with open(saved[0][0], "rb") as f:
                if f.read() != saved[0][1]:
                    raise Failed(f"{what}: the second screenshot changed the first one's file")
            if sorted(os.listdir(pictures)) != ["Screenshot 2.png", "Screenshot.png"]:
                raise Failed(f"{what}: ~/Pictures holds {sorted(os.listdir(pictures))}")
            j.closed_with_status_0(window, "two screenshots")


def stable_frames(j, window, seconds, every=0.1):
    """The window's pictures (digests) over `seconds`."""
    frames = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        shot = j.screenshot(window, "frame.ppm")
        with open(shot, "rb") as f:
            frames.append(__import__("hashlib").sha256(f.read()).hexdigest())
        time.sleep(every)
    return frames


def views_built_once_per_session(viewer, server):
    """The desktop's view is built once for each connection: the viewer's
    log says "Display mapped" once for the first session and once more when
    the session comes back after the server was killed and started again
    (it was twice each time, the second 5 to 40 ms after the first, taking
    the desktop down and up again as the session's collaborator list came
    in), the window showing the desktop each time. The server then ends the
    session: the start view is built once, and from
    half a second after the log's "Flow state: start" on the window does not
    change for two seconds (a "Normal Disconnection" banner lay over its
    status line and its Connect button until it faded, and a second start
    view replaced the first)."""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "12"])
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        time.sleep(2)  # the collaborator list comes a moment after the first picture
        built = j.log().count("Display mapped:")
        if built != 1:
            raise Failed(f"one connection built the desktop's view {built} times")
        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
        time.sleep(1)
        j.start_server()
        j.wait_log("Reconnected after")
        window = j.window()
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again")
        time.sleep(2)
        built = j.log().count("Display mapped:")
        if built != 2:
            raise Failed(f"two connections built the desktop's view {built} times")

        starts, views = j.log().count("Flow state: start"), j.log().count("Start view built")
        j.stop_server()
        j.wait_log("Flow state: start", count=starts + 1)
        j.wait_log("Start screen: Normal Disconnection")
        time.sleep(0.5)
        frames = stable_frames(j, window, 2)
        changes = sum(1 for a, b in zip(frames, frames[1:]) if a != b)
        built = j.log().count("Start view built") - views
        print(f"after the end: {len(frames)} pictures, {changes} changes, start view built {built} times")
        if changes:
            j.screenshot(window, "start-view.png")
            raise Failed(f"the start screen changed {changes} times in the 2 s after the session ended "
                         "(a banner over its texts, a second start view)")
        if built != 1:
            raise Failed(f"the session's end built the start view {built} times")
        j.closed_with_status_0(window, "the session ended")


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


def desktop_on_all_monitors(viewer, server):
    """Two 1920x1080 monitors side by side (X.Org's dummy outputs: RandR
    monitors GTK sees) and a server with two heads: `--use-all-monitors`
    asks the server for one head per monitor where the monitors are (the
    record), shows each head full screen on its monitor (the pattern's blue
    on both halves of the screen) with no "Can't Enter Full Screen"; F11
    leaves the mode: the server is asked for the window's one head, the
    right monitor is left empty and the window shows the desktop. The
    server's answer was judged against the layout the display still had
    (the one before it), so a server giving every head asked for was told
    "The server doesn't support this mode"; and F11 left the second
    monitor's window over it, black. The server writes the second head's
    stream start and its tiles at once, each message with a call of its
    own, behind the first head's whole picture: the transport let later
    calls go ahead of waiting ones, the tiles came before their stream's
    start ("Could not find the stream data for stream id: 2") and the head
    stayed black."""
    need_tools(("xrandr", "x11-xserver-utils"))
    monitors = [(1920, 1080), (1920, 1080)]
    with Journey(viewer, server, ["--heads", "2"], monitors=monitors) as j:
        j.open_viewer(args=("--use-all-monitors",))
        wished = [{"x": 0, "y": 0, "width": 1920, "height": 1080}, {"x": 1920, "y": 0, "width": 1920, "height": 1080}]
        j.wait_record(lambda e: e["event"] == "layout_request" and e["heads"] == wished,
                      "asked the server for a head on each monitor")
        j.wait_log("Display mapped over 2 monitors")
        j.wait_log("Full screen: on")
        left, right = (0, 100, 1920, 980), (1920, 100, 1920, 980)

        def both_shown():
            pic = picture(j.home.env)
            return blue_share(pic, left) > 0.15 and blue_share(pic, right) > 0.15
        j.wait(both_shown, "showed the desktop's heads on both monitors")
        if "Can't Enter Full Screen" in j.log():
            raise Failed("the viewer said it can't enter full screen: " + j.log().split("Can't Enter Full Screen")[1][:200])
        # The server starts the second head's stream and sends its tiles in
        # one go, behind the first head's whole picture: every tile must
        # find its stream started.
        if "Could not find the stream data" in j.log():
            raise Failed("tiles reached the viewer before their stream's start: "
                         + j.log().split("Could not find the stream data")[1][:120])
        window = j.window()
        mark = j.mark()
        j.activate(window)
        j.key("F11")
        j.wait_log("Exiting multi-monitor")
        j.wait_record(lambda e: e["event"] == "layout_request" and len(e["heads"]) == 1, "asked for the window's one head",
                      mark=mark)

        def windowed():
            x, y, w, h = j.geometry(window)
            if w >= 1920:
                return False
            pic = picture(j.home.env)
            inside = (x + w // 4, y + h // 3, w // 2, h // 3)
            return blue_share(pic, right) < 0.01 and blue_share(pic, inside) > 0.15
        j.wait(windowed, "left the right monitor empty and showed the desktop in the window")
        j.closed_with_status_0(window, "leaving the monitors by F11")

def all_monitors_left_when_a_monitor_changes(viewer, server):
    """On all monitors (two 1280x1024 dummy outputs, `--heads 2`), the
    second monitor changed as a person changes it in the display settings:
    set to 1024x768, and, in a second session, turned off. Either way the
    monitors no longer match the layout the server was asked for: the mode
    ends ("Exiting multi-monitor"), the second monitor's window closes, the
    session window leaves full screen and shows the desktop, and the server
    is asked for the window's one head. The monitor set to another
    resolution went unnoticed (the viewer watched only monitors coming and
    going): the server kept its 1280x1024 head, shown squeezed into
    1024x768 between black bars, and nothing said so."""
    need_tools(("xrandr", "x11-xserver-utils"))
    cases = (("set to 1024x768", ["--output", "DUMMY1", "--mode", "1024x768"]),
             ("turned off", ["--output", "DUMMY1", "--off"]))
    for what, change in cases:
        with Journey(viewer, server, ["--heads", "2"], monitors=[(1280, 1024), (1280, 1024)]) as j:
            j.open_viewer(args=("--use-all-monitors",))
            j.wait_log("Display mapped over 2 monitors")
            j.wait_log("Full screen: on")
            j.wait(lambda: len(j.windows("zul head DUMMY1")) == 1, "opened the second monitor's window")
            window = j.window()
            mark = j.mark()
            subprocess.run(["xrandr", *change], env=j.home.env, check=True, capture_output=True, timeout=TIMEOUT)
            j.wait_log("Exiting multi-monitor", timeout=20)
            j.wait_record(lambda e: e["event"] == "layout_request" and len(e["heads"]) == 1,
                          f"asked for the window's one head once the second monitor was {what}", mark=mark)
            j.wait(lambda: not j.windows("zul head DUMMY1"), f"closed the second monitor's window ({what})")

            def windowed():
                x, y, w, h = j.geometry(window)
                if w >= 1280:
                    return False
                pic = picture(j.home.env)
                return blue_share(pic, (x + w // 4, y + h // 3, w // 2, h // 3)) > 0.15
            j.wait(windowed, f"left full screen and showed the desktop in the window ({what})")
            # The window's close button, as the window manager presses it
            # (Alt+F4 right after the mode ended sometimes never reached
            # the window manager: reported apart).
            WindowCloser(j.home.env["DISPLAY"]).close(window)
            status = j.wait_exit()
            if status != 0:
                raise Failed(f"the viewer ended with status {status} after the second monitor was {what}")


# View > Full Screen and its submenu's items' rows, in the window's pixels
# (the submenu opens at the right of its item, as far right as the View
# menu's labels make it wide: its items are clicked this far into it).
FULL_SCREEN_MENU_AT = (205, 220)
FULL_SCREEN_CURRENT_AT = (352, 226)
FULL_SCREEN_SELECTION_AT = (352, 256)
FULL_SCREEN_ALL_AT = (352, 286)
FULL_SCREEN_ITEM_DX = 40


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


def all_monitors_as_before_the_reconnect(viewer, server):
    """Two 1280x1024 dummy outputs and `--heads 2`; the server killed and
    started again (same port and certificate) while the window shows the
    session, each way a person may have it then: started with
    `--use-all-monitors` and back in the window by F11, the reconnected
    session stays in the window (the server is asked for the window's one
    head, never two; no second monitor's window); started in the window and
    put on all monitors by View > Full Screen > All Monitors, it comes
    back on both monitors (the server asked for a head on each, the
    pattern's blue on both halves). A reconnection once applied the
    start-up mode again: the first person was thrown back onto every
    monitor, the second one left in a window."""
    need_tools(("xrandr", "x11-xserver-utils"))
    halves = (0, 100, 1280, 800), (1280, 100, 1280, 800)
    wished = [{"x": 0, "y": 0, "width": 1280, "height": 1024}, {"x": 1280, "y": 0, "width": 1280, "height": 1024}]
    cases = (("left by F11", ("--use-all-monitors",), False),
             ("entered from the View menu", (), True))
    for what, args, on_all in cases:
        with Journey(viewer, server, ["--heads", "2"], monitors=[(1280, 1024), (1280, 1024)],
                     keep_identity=True) as j:
            j.open_viewer(args=args)
            j.wait_log("Display mapped: 1 heads")
            window = j.window()
            if not on_all:
                j.wait_log("Display mapped over 2 monitors")
                j.wait_log("Full screen: on")
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          "opened the input channel")
            j.activate(window)
            if on_all:
                choose_in_full_screen_menu(j, window, FULL_SCREEN_ALL_AT,
                                           lambda: "Display mapped over 2 monitors" in j.log(),
                                           "put the session on all monitors from View > Full Screen > All Monitors")
            else:
                def pressed():
                    # Again should the window take the keyboard a moment late.
                    j.key("F11")
                    time.sleep(1.5)
                    return "Exiting multi-monitor" in j.log()
                j.wait(pressed, "left the monitors by F11")
            j.wait(lambda: j.windows("zul head DUMMY1") == [] if not on_all else len(j.windows("zul head DUMMY1")) == 1,
                   f"showed the session as asked ({what})")
            mapped = j.log().count("Display mapped over 2 monitors")
            j.stop_server(kill=True)
            j.wait_log("Session lost")
            j.start_server()  # the same port, the same certificate; its record starts over
            j.wait_log("Reconnected after")
            if on_all:
                j.wait_record(lambda e: e["event"] == "layout_request" and e["heads"] == wished,
                              f"asked the new server for a head on each monitor ({what})")
                j.wait_log("Display mapped over 2 monitors", count=mapped + 1)
                j.wait(lambda: all(blue_share(picture(j.home.env), box) > 0.15 for box in halves),
                       f"showed the heads on both monitors again ({what})")
            else:
                j.wait_record(lambda e: e["event"] == "layout_request" and len(e["heads"]) == 1,
                              f"asked the new server for the window's one head ({what})")
                many = [e["heads"] for e in j.record() if e["event"] == "layout_request" and len(e["heads"]) > 1]
                if many or j.windows("zul head DUMMY1"):
                    raise Failed(f"the reconnected session went onto every monitor again ({what}): {many}")
                x, y, w, h = j.geometry(window)
                if w >= 1280:
                    raise Failed(f"the reconnected session's window is full screen again ({what}): {w}x{h}")
                j.closed_with_status_0(window, f"the reconnect ({what})")


def typed_on_each_monitor(j, monitors):
    """For each (monitor, window): the window activated and clicked, the
    click reaches the server, then a letter typed reaches it down and up
    once."""
    for monitor, win in monitors:
        mark = j.mark()
        j.activate(win)
        j.xdotool("mousemove", "--window", win, "640", "512", "click", "1")
        j.wait_record(lambda e: e["event"] == "button" and e["action"] == "up", f"took a click on {monitor}",
                      mark=mark)
        mark = j.mark()
        j.key("x")
        ups = j.wait_record(lambda e: e["event"] == "key" and e.get("text") == "x" and e["action"] == "up",
                            f"typed a letter on {monitor}", mark=mark)
        time.sleep(0.3)
        downs = [e for e in j.since(mark) if e["event"] == "key" and e["action"] == "down"]
        if len(downs) != 1 or len(ups) != 1:
            raise Failed(f"the letter typed on {monitor} reached the server {len(downs)} times down, "
                         f"{len(ups)} up")


def typing_on_all_monitors(viewer, server):
    """Two 1280x1024 dummy outputs and `--heads 2`, the session started with
    `--use-all-monitors`: on either monitor (its window activated, then
    clicked: the click reaches the server) a letter typed reaches the
    server, down and up once, the second monitor first and again after the
    first; then F11 leaves the mode, a letter typed in the window arrives
    and Alt+F4 (openbox's) ends the viewer with status 0. The keyboard
    grab of full screen was held by the session window's surface whichever
    window was active: X then told of the focus moving to the second
    monitor's window only "while grabbed", which GDK does not follow, so
    that window never became active and dropped every key (the click,
    which no grab holds, arrived)."""
    need_tools(("xrandr", "x11-xserver-utils"))
    with Journey(viewer, server, ["--heads", "2"], monitors=[(1280, 1024), (1280, 1024)], pixels=False) as j:
        j.open_viewer(args=("--use-all-monitors",))
        j.wait_log("Display mapped over 2 monitors")
        j.wait_log("Full screen: on")
        window = j.window()
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        head = j.wait(lambda: (j.windows("zul head DUMMY1") or [None])[0], "opened the second monitor's window")
        typed_on_each_monitor(j, (("the second monitor", head), ("the first monitor", window),
                                  ("the second monitor again", head)))
        left_by_f11_then_typed_and_closed(j, window, "leaving the monitors", "typing on all monitors")


def left_by_f11_then_typed_and_closed(j, window, typed, closed):
    """F11 in the session window ends the multi-monitor mode (pressed again
    until the viewer says so) and closes the second monitor's window; a
    letter typed in the window then arrives, and Alt+F4 ends the viewer with
    status 0."""
    j.activate(window)

    def left():
        j.key("F11")
        time.sleep(1.5)
        return "Exiting multi-monitor" in j.log()
    j.wait(left, "left the monitors by F11")
    j.wait(lambda: not j.windows("zul head DUMMY1"), "closed the second monitor's window")
    j.typed_key_reaches_the_server(window, typed)
    j.closed_with_status_0(window, closed)


def typing_on_all_monitors_from_the_menu(viewer, server):
    """Two 1280x1024 dummy outputs and `--heads 2`, the session started in
    its window and put on all monitors by View > Full Screen > All Monitors
    (clicked in the menu bar): on either monitor (its window activated,
    then clicked) the click and a letter typed reach the server, the
    letter down and up once; F11 leaves the mode, a letter typed in the
    window arrives and Alt+F4 ends the viewer with status 0. A menu of the
    bar was still open as full screen hid the bar: it kept GTK's grab,
    every click and key went to it and none reached the session, on either
    monitor and after F11 too."""
    need_tools(("xrandr", "x11-xserver-utils"))
    with Journey(viewer, server, ["--heads", "2"], monitors=[(1280, 1024), (1280, 1024)], pixels=False) as j:
        j.open_viewer()
        j.wait_log("Display mapped: 1 heads")
        window = j.window()
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        j.activate(window)
        choose_in_full_screen_menu(j, window, FULL_SCREEN_ALL_AT,
                                   lambda: "Display mapped over 2 monitors" in j.log(),
                                   "put the session on all monitors from View > Full Screen > All Monitors")
        j.wait_log("Full screen: on")
        head = j.wait(lambda: (j.windows("zul head DUMMY1") or [None])[0], "opened the second monitor's window")
        typed_on_each_monitor(j, (("the first monitor", window), ("the second monitor", head),
                                  ("the first monitor again", window)))
        left_by_f11_then_typed_and_closed(j, window, "leaving the monitors entered from the menu",
                                          "all monitors entered from the menu")


# The monitor picker's tiles of three 1024x768 monitors side by side, in
# the window's pixels (the window 1024x728 on the first monitor).
PICKER_TILES_AT = ((396, 363), (511, 363), (626, 363))


def monitor_picker_two_of_three(viewer, server):
    """Three 1024x768 monitors (dummy outputs) and `--heads 3`: View > Full
    Screen > Monitor Selection… (clicked in the menu bar) shows the picker
    with three tiles and Apply off until one is picked; the middle and the
    right tiles clicked and Apply (where the log's "Sheet buttons:" places
    it; each picked monitor lit meanwhile): the server is asked for two
    heads side by side, the session window covers the middle monitor, a
    window of its own the right one, each shows its head (the pattern's
    blue) and the left monitor stays empty."""
    need_tools(("xrandr", "x11-xserver-utils"))
    with Journey(viewer, server, ["--heads", "3"], monitors=[(1024, 768)] * 3) as j:
        j.open_viewer()
        j.wait_log("Display mapped: 1 heads")
        window = j.window()
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        j.activate(window)
        choose_in_full_screen_menu(j, window, FULL_SCREEN_SELECTION_AT,
                                   lambda: "Monitor picker shown (3 tiles)" in j.log(),
                                   "showed the monitor picker from View > Full Screen > Monitor Selection…")
        apply_at = j.wait(lambda: (b := placed_buttons(j, "Sheet")) and "Apply" in b and b["Apply"],
                          "laid out the picker's buttons")
        if apply_at[2]:
            raise Failed("the picker's Apply was on with no monitor picked")
        for picked, at in enumerate(PICKER_TILES_AT[1:], 1):
            j.xdotool("mousemove", "--window", window, *map(str, at), "click", "1")
            # Each picked monitor is lit by a highlight window of its own.
            j.wait(lambda: len(j.windows("zul screen highlight")) == picked, f"lit the {picked} picked monitor(s)")
        j.xdotool("mousemove", "--window", window, str(apply_at[0]), str(apply_at[1]), "click", "1")
        wished = [{"x": 0, "y": 0, "width": 1024, "height": 768}, {"x": 1024, "y": 0, "width": 1024, "height": 768}]
        j.wait_record(lambda e: e["event"] == "layout_request" and e["heads"] == wished,
                      "asked the server for the two picked monitors' heads")
        j.wait_log("Display mapped over 2 monitors")
        j.wait(lambda: j.geometry(window) == (1024, 0, 1024, 768), "put the session window over the middle monitor")
        heads = j.wait(lambda: j.windows("zul head DUMMY2"), "opened the right monitor's window")
        if j.geometry(heads[0]) != (2048, 0, 1024, 768):
            raise Failed(f"the right monitor's window is at {j.geometry(heads[0])}")

        def shown():
            pic = picture(j.home.env)
            shares = [blue_share(pic, (i * 1024, 100, 1024, 500)) for i in range(3)]
            return shares[0] < 0.01 and shares[1] > 0.15 and shares[2] > 0.15
        j.wait(shown, "showed a head on the middle and the right monitor, the left one empty")


class OtherServer:
    """A second recording demo server beside the journey's own, for a
    second session at once (the demo server serves one session at a time):
    its own port and record, the journey's identity (Journey(keep_identity=
    True)), so that the one certificate pinned for the host holds for both."""

    def __init__(self, j, name, args=()):
        self.j = j
        self.record_path = os.path.join(j.home.root, f"record-{name}.jsonl")
        self.proc = subprocess.Popen([j.server_bin, "--record", self.record_path, "--frame-interval",
                                      str(j.frame_interval), "--identity", os.path.join(j.home.root, "identity.pem"),
                                      *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline().strip()
        found = re.fullmatch(r"listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64})", line)
        if not found or found.group(2) != j.fingerprint:
            raise Failed(f"the second recording server said {line!r} (the first's fingerprint {j.fingerprint})")
        self.port = int(found.group(1))
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(iter(self.proc.stdout.readline, "")), daemon=True).start()

    def url(self):
        return f"zul://127.0.0.1:{self.port}?authToken=demo-token&transport=websocket#demo"

    def record(self):
        return Journey.record(self)

    def mark(self):
        return len(self.record())

    def since(self, mark):
        return self.record()[mark:]

    def close(self):
        end_process(self.proc, TIMEOUT)


class Sessions:
    """The two recording servers of a two-session journey, the journey's
    own named "A" and an OtherServer "B", each told apart by what it
    received."""

    def __init__(self, j, b):
        self.j, self.b = j, b
        self.urls = {"A": f"zul://127.0.0.1:{j.port}?authToken=demo-token&transport=websocket#demo", "B": b.url()}

    def record(self, name):
        return self.j.record() if name == "A" else self.b.record()

    def marks(self):
        return {"A": self.j.mark(), "B": self.b.mark()}

    def since(self, marks):
        return {name: self.record(name)[mark:] for name, mark in marks.items()}

    def confirmed(self, name):
        return sum(1 for e in self.record(name) if e["event"] == "session_confirmed")

    def ended(self, name):
        return sum(1 for e in self.record(name) if e["event"] == "session_ended")

    def open_windows(self, *entries):
        """A viewer on `entries` (default: both servers' URLs), one for
        each server: once both confirmed a session and both desktops show,
        the session windows by server, each found by a key typed into it
        that reached that server alone."""
        j = self.j
        before = {n: self.confirmed(n) for n in "AB"}
        j.open_viewer(*(entries or (self.urls["A"], self.urls["B"])))
        j.wait(lambda: all(self.confirmed(n) > before[n] for n in "AB") or None, "had both servers confirm a session")
        j.wait_log("Display mapped: 1 heads", count=2)
        windows = j.wait(lambda: (lambda w: w if len(w) == 2 else None)(j.windows()), "showed two windows")
        owner = {}
        for window in windows:
            j.activate(window)
            got = self.type_until_recorded("AB", KC["1"], "1", "recorded a key typed into a session window")
            if len(got) != 1:
                raise Failed(f"a key typed into one window reached the servers {got}")
            owner[got[0]] = window
        if sorted(owner) != ["A", "B"]:
            raise Failed(f"both windows' keys reached one server: {owner}")
        return owner

    def type_until_recorded(self, names, keycode, letter, what):
        """Taps the key every 0.4 s until the letter is recorded at one of
        the servers `names`; the names of those that recorded it (the view
        takes the keyboard a moment after its window is activated)."""
        marks = {n: len(self.record(n)) for n in names}

        def typed():
            self.j.tap(keycode)
            time.sleep(0.4)
            return [n for n, events in self.since(marks).items() if ("up", letter, "standard") in key_events(events)]
        return self.j.wait(typed, what)


def two_sessions_in_one_viewer(viewer, server):
    """Two sessions at once in one viewer, each a window of its own against
    a server of its own, as a person opens two connection files together
    (both on the command line): both windows show their desktop. Used in
    turn (a table of cases: activated, and by Alt+Tab, as a person goes
    from one to the other, a word typed straight after Alt+Tab), the letter
    typed and the click reach the focused window's server only, and the
    text copied on this computer before reaches it too; the window
    closed by Alt+F4 ends its session alone, the other goes on taking
    keys; closed too, the viewer ends with status 0. Started again with
    both and Quit (Ctrl+Q) with both open: both servers see their session
    end, once each, and the viewer ends with status 0. (The second window's
    connect, asked while the first one's ran, failed at once with "Connect
    failed: proxy busy. Check the proxy in Connection Settings", with no
    proxy set.)"""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        b = OtherServer(j, "B", ["--pattern", "jpeg"])
        try:
            s = Sessions(j, b)

            owner = s.open_windows()
            for name, window in owner.items():
                j.wait(lambda: j.shows_pattern(window), f"showed session {name}'s desktop in its window")
            # Each case: how the window is reached, and the session that must
            # get the letter, the click and the text copied before; the other
            # must get neither the letter nor the click. (The copied text may
            # reach the window that had the focus as it was copied: this
            # computer's clipboard changed while it was there.)
            cases = [("activated", "A"), ("activated", "B"), ("Alt+Tab", "A"), ("Alt+Tab", "B")]
            problems = []
            letters = iter(LETTERS)
            for n, (how, name) in enumerate(cases):
                other = "B" if name == "A" else "A"
                # Copied on this computer before going to the window, as a
                # person copies elsewhere and then comes to the session.
                text = f"copied for {name} {n}"
                copy_locally(j, text)
                clip_marks = s.marks()
                if how == "activated":
                    j.activate(owner[name])
                else:
                    # A word typed straight after Alt+Tab, as a person does:
                    # every letter in the window it went to.
                    marks = s.marks()
                    word = "hello"
                    j.key("alt+Tab", delay=20)
                    j.type(word, delay=30)
                    typed = lambda n: "".join(k[1] for k in key_events(s.since(marks)[n])  # noqa: E731
                                              if k[0] == "down" and len(k[1]) == 1)
                    _soon(lambda: typed(name) == word, timeout=5)
                    time.sleep(0.3)
                    if typed(name) != word or typed(other):
                        problems.append(f"{how} {name}: {word!r} typed at once reached {name} as {typed(name)!r} and "
                                        f"{other} as {typed(other)!r}")
                if not j.wait_focus(owner[name]):
                    problems.append(f"{how} did not bring session {name}'s window forward")
                    continue
                time.sleep(0.5)
                marks = s.marks()
                keycode, letter = next(letters)
                j.tap(keycode)
                _, _, w, h = j.geometry(owner[name])
                j.xdotool("mousemove", "--window", owner[name], str(w // 2), str(h // 2), "click", "1")

                def arrived():
                    got = s.since(marks)[name]
                    return (("up", letter, "standard") in key_events(got)
                            and any(e["event"] == "button" and e["action"] == "up" for e in got)
                            and any(e["event"] == "clipboard_data" and e.get("text") == text
                                    for e in s.since(clip_marks)[name]))
                _soon(arrived, timeout=8)
                time.sleep(0.5)  # what would stray to the other session
                got = s.since(marks)
                mine, theirs = got[name], got[other]
                clips = s.since(clip_marks)
                if ("up", letter, "standard") not in key_events(mine):
                    problems.append(f"{how} {name}: the letter {letter!r} did not reach its server: {key_events(mine)}")
                if not any(e["event"] == "button" and e["action"] == "up" for e in mine):
                    problems.append(f"{how} {name}: the click did not reach its server")
                if not any(e["event"] == "clipboard_data" and e.get("text") == text for e in clips[name]):
                    problems.append(f"{how} {name}: the copied text did not reach its server")
                # Alt+Tab leaves the window it leaves the Alt it saw pressed
                # (and let go, with a Control tapped before so that the
                # remote takes no lone Alt tap): only letters and clicks
                # count here.
                strays = [k for k in key_events(theirs) if k[1] not in ("Alt", "Control")] + \
                    [e for e in theirs if e["event"] in ("button", "pointer_move")]
                if strays:
                    problems.append(f"{how} {name}: session {other} got {strays}")
            if problems:
                raise Failed("with two sessions: " + "; ".join(problems))
            # One closed: its session alone ends, the other goes on.
            j.activate(owner["A"])
            j.alt_f4(owner["A"])
            j.wait(lambda: s.ended("A") == 1, "recorded the end of the closed window's session")
            j.wait(lambda: owner["A"] not in j.windows(), "took the closed window away")
            time.sleep(1.0)
            if s.ended("B") or j.proc.poll() is not None:
                raise Failed(f"closing one window ended the other session too (B ended {s.ended('B')}, "
                             f"viewer {j.proc.poll()})")
            j.activate(owner["B"])
            s.type_until_recorded("B", KC["e"], "e", "recorded a key typed into the window left open")
            j.wait(lambda: j.shows_pattern(owner["B"]), "showed the desktop in the window left open")
            j.closed_with_status_0(owner["B"], "closing both windows one after the other")
            j.wait(lambda: s.ended("B") == 1, "recorded the end of the second window's session")
            # Both open again, and Quit.
            owner = s.open_windows()
            j.activate(owner["B"])
            keyboard_to_the_controls(j)
            j.key("ctrl+q")
            status = j.wait_exit()
            j.wait(lambda: s.ended("A") == 2 and s.ended("B") == 2,
                   "recorded both sessions' end after Quit")
            if status != 0:
                raise Failed(f"Quit with two sessions open ended the viewer with status {status}")
            if j.log().count("Shutting down application") != 1:
                raise Failed("Quit did not shut the viewer down once")
        finally:
            b.close()


def second_window_while_the_first_connects(viewer, server):
    """A second session asked for while the first window still connects
    (its server frozen with SIGSTOP: the kernel takes the connection, the
    TLS handshake never ends): two windows on the start view (File > New
    Window), each with its server's link typed, Return in the first, then
    in the second. A table of cases: the second one cancelled (Escape)
    while it waits, the first goes on and connects once its server runs
    again; the first window closed while it connects, the second connects
    then, without waiting for the first connect's TLS time-out. (The
    second connect failed at once, "Connect failed: proxy busy", with the
    advice to check a proxy none had set.)"""
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        b = OtherServer(j, "B")
        try:
            s = Sessions(j, b)
            for case in ("the second cancelled while it waits", "the first closed while it connects"):
                confirmed = {n: s.confirmed(n) for n in "AB"}
                j.open_viewer(start_view=True)
                first = j.window()
                j.activate(first)
                j.wait_log("Header bar buttons: ")  # the start view is laid out
                if not j.click_for_popup(first, FILE_MENU_AT, over=NEW_WINDOW_AT, timeout=TIMEOUT):
                    raise Failed(f"{case}: File in the menu bar showed no menu")
                j.xdotool("mousemove", "--window", first, *map(str, NEW_WINDOW_AT), "click", "1")
                second = j.wait(lambda: [w for w in j.windows() if w != first], "opened a new window")[0]
                j.activate(second)
                j.wait_focus(second)
                time.sleep(0.5)
                j.type(s.urls["B"])
                j.activate(first)
                j.wait_focus(first)
                time.sleep(0.3)
                j.type(s.urls["A"])
                j.server.send_signal(signal.SIGSTOP)
                j.key("Return")
                j.wait_log("Flow state: connecting")
                j.activate(second)
                j.wait_focus(second)
                j.key("Return")
                j.wait_log("Flow state: connecting", count=2)
                time.sleep(0.5)
                failed = [ln for ln in j.log().splitlines() if "proxy busy" in ln or "Start screen: " in ln]
                if failed:
                    raise Failed(f"{case}: the second connect, asked while the first one ran, failed: {failed}")
                if case == "the second cancelled while it waits":
                    j.key("Escape")
                    j.wait_log("Start screen: Operation Cancelled")
                    j.server.send_signal(signal.SIGCONT)
                    j.wait(lambda: s.confirmed("A") > confirmed["A"],
                           "had the first server confirm its session once it ran again (the second's cancel "
                           "stopped the first connect?)")
                    j.wait_log("Display mapped: 1 heads")
                    if s.confirmed("B") != confirmed["B"]:
                        raise Failed(f"{case}: the cancelled connect reached its server")
                else:
                    WindowCloser(j.home.env["DISPLAY"]).close(first)
                    j.wait(lambda: s.confirmed("B") > confirmed["B"], "had the second server confirm its session "
                           "once the first window was closed")
                    # The first connect was stopped with its window: the
                    # second did not wait for it to run to its time-out.
                    timed_out = [ln for ln in j.log().splitlines() if "handshake timed-out" in ln]
                    if timed_out:
                        raise Failed(f"{case}: the second connect waited for the first one's time-out: {timed_out}")
                    j.wait_log("Display mapped: 1 heads")
                    j.server.send_signal(signal.SIGCONT)
                    time.sleep(1.0)
                    if s.confirmed("A") != confirmed["A"]:
                        raise Failed(f"{case}: the closed window's connect went on to its server")
                    s.type_until_recorded("B", KC["e"], "e", "recorded a key typed into the second window")
                j.proc.send_signal(signal.SIGTERM)
                status = j.wait_exit()
                if status != 0:
                    raise Failed(f"{case}: SIGTERM ended the viewer with status {status}")
        finally:
            j.server.send_signal(signal.SIGCONT)
            b.close()


def title_says_which_server(viewer, server):
    """The session window's title, where window lists and Alt+Tab show it,
    read as a person goes through a session (a table of moments):
    "HOST:PORT - Belvar ZUL" (the port not the one an address without one
    gets) while the window connects (its server frozen, SIGSTOP) and
    once connected, every time it is read while the session reconnects
    after the server was killed and until it is back (it read "Belvar ZUL"
    there, with two sessions open not telling which one was reconnecting),
    and "Belvar ZUL" once the server ended the session and the start view
    shows."""
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        named = f"{j.host}:{j.port} - Belvar ZUL"
        seen = []

        def title(window):
            return subprocess.run(["xdotool", "getwindowname", window], env=j.home.env, capture_output=True,
                                  text=True, timeout=TIMEOUT).stdout.strip()

        def read(moment, window, want):
            got = title(window)
            seen.append((moment, got, want))
            return got == want

        j.server.send_signal(signal.SIGSTOP)
        try:
            j.open_viewer()
            j.wait_log("Flow state: connecting")
            window = j.window()
            time.sleep(0.3)
            read("connecting", window, named)
        finally:
            j.server.send_signal(signal.SIGCONT)
        j.wait_log("Display mapped: 1 heads")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        read("connected", window, named)
        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: Reconnecting")
        restart = time.monotonic() + 2
        while "Reconnected after" not in j.log():
            read("reconnecting", window, named)
            if restart and time.monotonic() > restart:
                j.start_server()
                restart = None
            if j.proc.poll() is not None:
                raise Failed(f"the viewer ended with status {j.proc.returncode} while reconnecting")
            time.sleep(0.2)
        j.wait_log("Display mapped: 1 heads", count=2)
        read("reconnected", window, named)
        j.stop_server()
        j.wait_log("Flow state: start")
        time.sleep(0.3)
        read("back on the start view", window, "Belvar ZUL")
        wrong = [(m, got, want) for m, got, want in seen if got != want]
        moments = sorted({m for m, _, _ in seen}, key=[m for m, _, _ in seen].index)
        print("\n".join(f"{m}: {sum(1 for x in seen if x[0] == m)} reads, "
                        f"{sorted({got for x, got, _ in seen if x == m})}" for m in moments))
        if wrong:
            raise Failed(f"the title read wrong at: {sorted({(m, got, want) for m, got, want in wrong})}")
        j.proc.send_signal(signal.SIGTERM)
        if j.wait_exit() != 0:
            raise Failed(f"SIGTERM ended the viewer with status {j.proc.returncode}")


def window_minimised_maximised_and_moved(viewer, server):
    """The session window handled as a person does, on two monitors
    (1280x1024 and 1600x900, X.Org's dummy outputs) against the shared
    desktop (`--desktop`, which takes the size the viewer asks for); a
    table of cases, each judged by the server's desktop size, the window's
    pixels and a typed key: minimised while the remote desktop changes (its
    background turned red) and restored, the window shows the change and
    takes keys with nothing held at the server; maximised (a double-click
    on the header bar) the desktop grows with the window, unmaximised it
    goes back to its first size; moved onto the second monitor by the
    window manager and maximised there, it takes that monitor's size."""
    need_tools(("xrandr", "x11-xserver-utils"), ("xsetroot", "x11-xserver-utils"))

    def sizes(j):
        found = [re.search(r"the desktop is (\d+)x(\d+) now", line) for line in j.server_lines]
        return [(int(m.group(1)), int(m.group(2))) for m in found if m]

    def red_share(j, window):
        shot = j.screenshot(window, "window.png")
        out = subprocess.run(["convert", shot, "-fuzz", "10%", "-fill", "black", "+opaque", "#c81e1e", "-fill",
                              "white", "-opaque", "#c81e1e", "-format", "%[fx:mean]", "info:"], capture_output=True,
                             text=True, timeout=TIMEOUT).stdout
        return float(out or 0)

    def maximise_toggle(j, window):
        # The header bar's free part, left of the window buttons.
        _, _, w, _ = j.geometry(window)
        j.activate(window)
        j.xdotool("mousemove", "--window", window, str(w - 200), "20", "click", "--repeat", "2", "--delay", "80", "1")

    with Journey(viewer, server, ["--desktop"], monitors=[(1280, 1024), (1600, 900)]) as j:
        j.wait(lambda: any("a private X server at" in line for line in j.server_lines), "started its desktop")
        remote = re.search(r"a private X server at (:\d+)", "".join(j.server_lines)).group(1)
        window = connect_and_focus(j)
        first = j.wait(lambda: sizes(j)[:1] and sizes(j)[0], "set the desktop to the window's size")
        j.wait_log(f"Display mapped: 1 heads, {first[0]}x{first[1]}")
        results = []

        # Minimised while the remote desktop changes, then restored.
        if red_share(j, window) > 0.01:
            raise Failed("the remote desktop showed red before it was turned red")
        j.xdotool("windowminimize", "--sync", window)
        j.wait_log("Window minimised")
        subprocess.run(["xsetroot", "-display", remote, "-solid", "#c81e1e"], timeout=TIMEOUT, check=True)
        time.sleep(1.0)
        j.activate(window)
        shown = _soon(lambda: red_share(j, window) > 0.1, timeout=10)
        results.append(("restored after the remote changed: shows the change", shown))
        mark = j.mark()
        type_until_recorded(j, KC["a"], mark, "recorded a key typed after the restore")
        held = [e for e in j.since(mark) if e["event"] == "key"][-1:]
        results.append(("restored: a typed key arrives, nothing held", bool(held) and not held[0].get("modifiers")))

        # Maximised and back.
        count = len(sizes(j))
        maximise_toggle(j, window)
        grown = _soon(lambda: len(sizes(j)) > count and sizes(j)[-1], timeout=10) and sizes(j)[-1]
        results.append((f"maximised: the desktop grows ({first} -> {grown})",
                        bool(grown) and grown[0] > first[0] and grown[1] > first[1]))
        count = len(sizes(j))
        maximise_toggle(j, window)
        back = _soon(lambda: len(sizes(j)) > count, timeout=10) and sizes(j)[-1]
        results.append((f"unmaximised: the desktop back to its first size ({back})", back == first))

        # Moved onto the second monitor, maximised there.
        j.xdotool("windowmove", "--sync", window, "1380", "60")
        j.wait(lambda: j.geometry(window)[0] >= 1280, "moved the window onto the second monitor")
        count = len(sizes(j))
        maximise_toggle(j, window)
        there = _soon(lambda: len(sizes(j)) > count, timeout=10) and sizes(j)[-1]
        on_second = j.geometry(window)[0] >= 1280
        # Wider than the first monitor allows, within the second one.
        results.append((f"maximised on the second monitor: the desktop takes its size ({there}, on the first "
                        f"{grown})", on_second and bool(there) and bool(grown) and grown[0] < there[0] <= 1600
                        and there[1] <= 900))
        mark = j.mark()
        type_until_recorded(j, KC["e"], mark, "recorded a key typed on the second monitor")
        results.append(("on the second monitor: a typed key arrives", True))
        print("\n".join(f"{'ok  ' if ok else 'FAIL'} {what}" for what, ok in results))
        wrong = [what for what, ok in results if not ok]
        if wrong:
            raise Failed(f"the window as a person handles it: {wrong}")
        j.closed_with_status_0(window, "minimising, maximising and moving the window")



def window_size_and_place_kept_across_starts(viewer, server):
    """The session window's frame kept from one start to the next, as a
    person leaves it (a table of cases, each window read with xdotool and
    xprop): resized and moved, then closed, it opens again at that size and
    place (File > New Window then opens one of that size elsewhere); moved,
    maximised and closed, it opens maximised, and unmaximised it has the
    size and place it had before; a size kept on a larger screen (1600x1000),
    the screen since set smaller (1280x720, xrandr), opens as large as that
    screen allows and wholly on it; a place off every monitor (written in
    the user defaults by hand) opens on the screen with the kept size;
    closed full screen, it opens in a window where it was before; closed
    while minimised, or ended while it was put away for Native Application
    Mode, where it was last shown; on
    two monitors, left on the second, which is turned off since, it opens
    on the first at its kept size. Each start opened a 1024x768 window
    wherever the window manager put it."""
    need_tools(("xrandr", "x11-xserver-utils"))

    def maximised(j, window):
        out = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env=j.home.env, capture_output=True,
                             text=True, timeout=TIMEOUT).stdout
        return "_NET_WM_STATE_MAXIMIZED_VERT" in out and "_NET_WM_STATE_MAXIMIZED_HORZ" in out

    def maximise_toggle(j, window):
        # A double-click on the header bar's free part, left of its buttons.
        _, _, w, _ = j.geometry(window)
        j.activate(window)
        j.xdotool("mousemove", "--window", window, str(w - 200), "16", "click", "--repeat", "2", "--delay", "80", "1")

    def start(j):
        j.open_viewer(start_view=True)
        window = j.window()
        j.wait_log("Window size ")
        # Once the window manager has mapped it (and the viewer moved it).
        j.wait(lambda: j.geometry(window)[2] > 1, "mapped the window")
        time.sleep(1.0)
        return window

    def settled(j, window, want, timeout=10):
        """The window's geometry once it equals `want` (or what it is after
        `timeout` seconds)."""
        _soon(lambda: j.geometry(window) == want, timeout=timeout)
        return j.geometry(window)

    def kept_text(j):
        path = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul", "defaults.ini")
        try:
            with open(path) as f:
                return next((line.strip() for line in f if line.startswith("windowFrame@")), None)
        except FileNotFoundError:
            return None

    results = []
    with Journey(viewer, server, screen="1920x1080x24", pixels=False) as j:
        for args in (["--newmode", "1280x720", "0", "1280", "0", "0", "0", "720", "0", "0", "0"],
                     ["--addmode", "screen", "1280x720"]):
            subprocess.run(["xrandr", *args], env=j.home.env, check=True, capture_output=True, timeout=TIMEOUT)

        # Resized and moved, closed, started again.
        window = start(j)
        j.xdotool("windowsize", "--sync", window, "1100", "700")
        j.xdotool("windowmove", "--sync", window, "300", "150")
        before = settled(j, window, (300, 150, 1100, 700))
        j.closed_with_status_0(window, "resizing and moving the window")
        print(f"kept: {kept_text(j)}")
        window = start(j)
        again = settled(j, window, before)
        results.append((f"resized and moved: opens at {again}, left at {before}", again == before == (300, 150, 1100,
                                                                                                        700)))

        # File > New Window while it shows: the kept size, the window
        # manager's place (not exactly over the first). Closed, it keeps its
        # own frame; the first one, closed last below, wins.
        def new_window():
            # The start view's header bar is 8 px lower than a session's.
            for dy in (-8, 0):
                j.key("Escape")
                j.popups_gone()
                at = (FILE_MENU_AT[0], FILE_MENU_AT[1] + dy)
                item = (NEW_WINDOW_AT[0], NEW_WINDOW_AT[1] + dy)
                if j.click_for_popup(window, at, over=item):
                    j.xdotool("mousemove", "--window", window, *map(str, item), "click", "1")
                    if _soon(lambda: [w for w in j.windows() if w != window], timeout=5):
                        return [w for w in j.windows() if w != window][0]
            return None
        second = j.wait(new_window, "opened a new window from File > New Window", timeout=60)
        j.wait(lambda: j.geometry(second)[2] > 1, "mapped the new window")
        time.sleep(1.0)
        other = j.geometry(second)
        results.append((f"a New Window while the first shows: {other}, the kept size elsewhere",
                        other[2:] == (1100, 700) and other[:2] != (300, 150)))
        close_window(j, WindowCloser(j.home.env["DISPLAY"]), second)

        # Moved a little, maximised, closed, started again: maximised, and
        # unmaximised back to that size and place.
        j.xdotool("windowmove", "--sync", window, "320", "170")
        settled(j, window, (320, 170, 1100, 700))
        maximise_toggle(j, window)
        _soon(lambda: maximised(j, window), timeout=10)
        results.append(("maximised by a double-click on the header bar", maximised(j, window)))
        j.closed_with_status_0(window, "maximising the window")
        print(f"kept: {kept_text(j)}")
        window = start(j)
        _soon(lambda: maximised(j, window), timeout=10)
        results.append(("maximised: opens maximised", maximised(j, window)))
        maximise_toggle(j, window)
        _soon(lambda: not maximised(j, window), timeout=10)
        back = settled(j, window, (320, 170, 1100, 700))
        results.append((f"maximised: unmaximised it has its size and place before ({back})",
                        back == (320, 170, 1100, 700)))

        # A size kept on the larger screen, the screen set smaller since.
        j.xdotool("windowsize", "--sync", window, "1600", "1000")
        j.xdotool("windowmove", "--sync", window, "200", "40")
        settled(j, window, (200, 40, 1600, 1000))
        j.closed_with_status_0(window, "making the window 1600x1000")
        print(f"kept: {kept_text(j)}")
        subprocess.run(["xrandr", "--output", "screen", "--mode", "1280x720"], env=j.home.env, check=True,
                       capture_output=True, timeout=TIMEOUT)
        window = start(j)
        x, y, w, h = settled(j, window, (0, 0, 1280, 720))
        results.append((f"kept 1600x1000, the screen 1280x720 now: opens at {(x, y, w, h)}, as large as the screen "
                        "and on it", (w, h) == (1280, 720) and x >= 0 and y >= 0 and x + w <= 1280 and y + h <= 720))
        j.closed_with_status_0(window, "opening on the smaller screen")

        # A place off every monitor, written by hand.
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\nwindowFrame@Belvar ZUL=s:5000 4000 900 600\n")
        window = start(j)
        _soon(lambda: j.geometry(window)[2:] == (900, 600), timeout=10)
        x, y, w, h = j.geometry(window)
        results.append((f"kept off every monitor: opens at {(x, y, w, h)}, its kept size on the screen",
                        (w, h) == (900, 600) and 0 <= x and x + w <= 1280 and 0 <= y and y + h <= 720))

        # Closed full screen: it opens in a window, at the size and place it
        # had before.
        windowed = j.geometry(window)
        j.activate(window)
        j.key("F11")
        _soon(lambda: j.geometry(window)[2:] == (1280, 720), timeout=10)
        results.append(("F11 on the start view: full screen", j.geometry(window)[2:] == (1280, 720)))
        j.closed_with_status_0(window, "closing the window full screen")
        print(f"kept: {kept_text(j)}")
        window = start(j)
        state = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env=j.home.env, capture_output=True,
                               text=True, timeout=TIMEOUT).stdout
        shown = settled(j, window, windowed)
        results.append((f"closed full screen: opens in a window ({shown}), as it was before ({windowed})",
                        "_NET_WM_STATE_FULLSCREEN" not in state and shown == windowed and shown[2:] == (900, 600)))

        # Moved, minimised and closed from the window list (its close
        # message): it opens where it was last shown.
        j.xdotool("windowmove", "--sync", window, "250", "90")
        settled(j, window, (250, 90, 900, 600))
        j.xdotool("windowminimize", "--sync", window)
        j.wait_log("Window minimised")
        # A minimised window is not viewable: the message is sent until the
        # viewer hears it.
        closer = WindowCloser(j.home.env["DISPLAY"])

        def asked():
            closer.close(window)
            return _soon(lambda: "Window close asked" in j.log(), timeout=2)
        j.wait(asked, "heard the close message of the minimised window")
        if j.wait_exit() != 0:
            raise Failed("the viewer closed while minimised did not end with status 0")
        print(f"kept: {kept_text(j)}")
        window = start(j)
        shown = settled(j, window, (250, 90, 900, 600))
        results.append((f"moved, minimised and closed: opens at {shown}, where it was last shown",
                        shown == (250, 90, 900, 600)))
        j.closed_with_status_0(window, "opening after a close while minimised")

    # Put away for Native Application Mode (the session window hidden while
    # the server's windows show), the viewer ended by SIGTERM: the next
    # start opens where the window was last shown.
    with Journey(viewer, server, ["--seamless"], pixels=False) as j:
        window = connect_and_focus(j, args=["--enable-seamless-windows-ui"])
        j.xdotool("windowmove", "--sync", window, "133", "111")
        shown = settled(j, window, (133, 111) + j.geometry(window)[2:])
        switch_to_native_mode(j, window)
        j.wait_log("Session window hidden for the seamless windows")
        j.proc.terminate()
        if j.wait_exit() != 0:
            raise Failed("SIGTERM in Native Application Mode did not end the viewer with status 0")
        print(f"kept: {kept_text(j)}")
        window = start(j)
        again = settled(j, window, shown)
        results.append((f"left for Native Application Mode at {shown}, ended by SIGTERM: opens at {again}",
                        again == shown))
        j.closed_with_status_0(window, "opening after Native Application Mode")

    # Two monitors, the window left on the second, which is turned off since.
    with Journey(viewer, server, monitors=[(1280, 1024), (1600, 900)], pixels=False) as j:
        window = start(j)
        j.xdotool("windowsize", "--sync", window, "1200", "800")
        j.xdotool("windowmove", "--sync", window, "1400", "60")
        left = settled(j, window, (1400, 60, 1200, 800))
        j.closed_with_status_0(window, "moving the window onto the second monitor")
        print(f"kept: {kept_text(j)}")
        subprocess.run(["xrandr", "--output", "DUMMY1", "--off"], env=j.home.env, check=True, capture_output=True,
                       timeout=TIMEOUT)
        window = start(j)
        _soon(lambda: j.geometry(window)[2:] == (1200, 800), timeout=10)
        x, y, w, h = j.geometry(window)
        results.append((f"left on the second monitor at {left}, that monitor turned off: opens at {(x, y, w, h)}, "
                        "its kept size on the first", (w, h) == (1200, 800) and 0 <= x and x + w <= 1280 and 0 <= y
                        and y + h <= 1024))
        print("\n".join(f"{'ok  ' if ok else 'FAIL'} {what}" for what, ok in results))
        wrong = [what for what, ok in results if not ok]
        if wrong:
            raise Failed(f"the window's frame across starts: {wrong}")
        j.closed_with_status_0(window, "opening with its monitor gone")


JOURNEYS = {
    "connected_shows_the_desktop": connected_shows_the_desktop,
    "sign_in_typed": sign_in_typed,
    "every_key_down_and_up_once": every_key_down_and_up_once,
    "typing_after_activation": typing_after_activation,
    "keys_wherever_the_pointer_and_across_windows": keys_wherever_the_pointer_and_across_windows,
    "desktop_shortcuts_leave_no_modifier_tap": desktop_shortcuts_leave_no_modifier_tap,
    "pointer_at_the_desktops_edges": pointer_at_the_desktops_edges,
    "clipboard_large_text_and_the_file_storage_window": clipboard_large_text_and_the_file_storage_window,
    "super_ctrl_click_and_layout": super_ctrl_click_and_layout,
    "close_with_alt_f4": close_with_alt_f4,
    "close_from_file_menu": close_from_file_menu,
    "demo_ends_with_its_window": demo_ends_with_its_window,
    "demo_without_a_display_says_what_it_does": demo_without_a_display_says_what_it_does,
    "mouse": mouse,
    "drag_released_outside_and_clicks_in_a_row": drag_released_outside_and_clicks_in_a_row,
    "keyboard_back_on_the_desktop": keyboard_back_on_the_desktop,
    "letter_typed_as_soon_as_it_closes": letter_typed_as_soon_as_it_closes,
    "closed_by_escape_and_a_second_click": closed_by_escape_and_a_second_click,
    "menu_walked_as_the_session_starts": menu_walked_as_the_session_starts,
    "controls_follow_the_session_on_a_busy_core": controls_follow_the_session_on_a_busy_core,
    "quit_from_the_menu_on_a_busy_core": quit_from_the_menu_on_a_busy_core,
    "keyboard_on_the_desktop_after_sign_in": keyboard_on_the_desktop_after_sign_in,
    "relative_pointer": relative_pointer,
    "smooth_scroll_gestures": smooth_scroll_gestures,
    "pen_pressure_and_eraser": pen_pressure_and_eraser,
    "extension_sees_streaming_views": extension_sees_streaming_views,
    "killed_viewer_ends_its_extensions": killed_viewer_ends_its_extensions,
    "keyboard_grab_hint_and_release_chord": keyboard_grab_hint_and_release_chord,
    "program_shortcuts_reach_the_grabbed_remote": program_shortcuts_reach_the_grabbed_remote,
    "program_shortcuts_reach_the_focused_remote": program_shortcuts_reach_the_focused_remote,
    "disconnect_sheet_answered_by_keyboard": disconnect_sheet_answered_by_keyboard,
    "full_screen_toolbar_follows_a_new_screen_size": full_screen_toolbar_follows_a_new_screen_size,
    "keyboard_grab_hint_once_per_full_screen": keyboard_grab_hint_once_per_full_screen,
    "sign_in_to_an_ipv6_address": sign_in_to_an_ipv6_address,
    "layout_keys_reach_the_remote": layout_keys_reach_the_remote,
    "layout_switched_in_the_session": layout_switched_in_the_session,
    "compose_key_types_its_character": compose_key_types_its_character,
    "typing_in_other_languages": typing_in_other_languages,
    "compose_key_in_a_seamless_window": compose_key_in_a_seamless_window,
    "clipboard_for_local_x_programs": clipboard_for_local_x_programs,
    "clipboard_large_local_copies_reach_the_server": clipboard_large_local_copies_reach_the_server,
    "clipboard_slow_owner_copied_as_the_viewer_is_activated": clipboard_slow_owner_copied_as_the_viewer_is_activated,
    "clipboard_large_remote_copies_pasted_locally": clipboard_large_remote_copies_pasted_locally,
    "layouts_toggled_with_alt_shift": layouts_toggled_with_alt_shift,
    "raw_key_injection_sends_physical_keys": raw_key_injection_sends_physical_keys,
    "layout_switched_in_a_seamless_window": layout_switched_in_a_seamless_window,
    "num_lock_state_and_keypad": num_lock_state_and_keypad,
    "clipboard_both_ways": clipboard_both_ways,
    "server_killed_mid_session": server_killed_mid_session,
    "server_stopped_while_configuring_says_so": server_stopped_while_configuring_says_so,
    "bad_entries_say_why": bad_entries_say_why,
    "typed_address_failures_say_what_to_do": typed_address_failures_say_what_to_do,
    "cancelled_sign_in_is_no_error": cancelled_sign_in_is_no_error,
    "typed_addresses_reach_the_server": typed_addresses_reach_the_server,
    "start_view_after_menus_by_keyboard": start_view_after_menus_by_keyboard,
    "open_connection_file_from_the_file_menu": open_connection_file_from_the_file_menu,
    "opened_from_the_desktop": opened_from_the_desktop,
    "connection_files_as_editors_save_them": connection_files_as_editors_save_them,
    "opened_from_the_desktop_while_it_runs": opened_from_the_desktop_while_it_runs,
    "pasted_long_address_keeps_the_window_working": pasted_long_address_keeps_the_window_working,
    "changed_certificate_warns": changed_certificate_warns,
    "server_gone_says_so": server_gone_says_so,
    "session_comes_back": session_comes_back,
    "proxy_down_says_check_the_proxy": proxy_down_says_check_the_proxy,
    "reconnect_waits_for_the_user": reconnect_waits_for_the_user,
    "escape_stops_reconnecting_and_connect_again": escape_stops_reconnecting_and_connect_again,
    "tcp_stall_ridden_out": tcp_stall_ridden_out,
    "quic_blackout_ridden_out": quic_blackout_ridden_out,
    "connection_menu_during_the_outage": connection_menu_during_the_outage,
    "frozen_server_reconnect_runs_its_time": frozen_server_reconnect_runs_its_time,
    "frozen_server_said_until_it_answers": frozen_server_said_until_it_answers,
    "escape_at_once_says_reconnecting_stopped": escape_at_once_says_reconnecting_stopped,
    "typing_right_after_the_session_comes_back": typing_right_after_the_session_comes_back,
    "certificate_first_visit_then_changed": certificate_first_visit_then_changed,
    "certificate_help_without_a_browser_says_so": certificate_help_without_a_browser_says_so,
    "disconnect_and_connect_again": disconnect_and_connect_again,
    "disconnect_from_connection_menu": disconnect_from_connection_menu,
    "sas_and_lock_from_the_connection_menu": sas_and_lock_from_the_connection_menu,
    "security_key_asked_with_none_plugged": security_key_asked_with_none_plugged,
    "security_key_pin_and_touch": security_key_pin_and_touch,
    "security_key_pin_blocked": security_key_pin_blocked,
    "security_key_pin_blocked_until_reset": security_key_pin_blocked_until_reset,
    "security_key_waits_that_run_out_say_so": security_key_waits_that_run_out_say_so,
    "security_key_passkey_chosen": security_key_passkey_chosen,
    "security_key_registered_with_consent_and_pin": security_key_registered_with_consent_and_pin,
    "security_key_new_pin_set_at_registration": security_key_new_pin_set_at_registration,
    "sas_greyed_when_the_server_has_none": sas_greyed_when_the_server_has_none,
    "sas_and_lock_from_the_popover_and_shortcut": sas_and_lock_from_the_popover_and_shortcut,
    "help_opens_the_user_guide": help_opens_the_user_guide,
    "metrics_in_toolbar_from_the_view_menu": metrics_in_toolbar_from_the_view_menu,
    "dashboard_fits_a_small_screen": dashboard_fits_a_small_screen,
    "sign_in_windows_fit_a_small_screen": sign_in_windows_fit_a_small_screen,
    "recent_connection_shows_the_user_as_written": recent_connection_shows_the_user_as_written,
    "sign_in_by_keyboard": sign_in_by_keyboard,
    "sign_in_with_return_after_the_user": sign_in_with_return_after_the_user,
    "sheets_fit_a_small_screen": sheets_fit_a_small_screen,
    "sheets_fit_a_scaled_screen": sheets_fit_a_scaled_screen,
    "scoped_address_says_why": scoped_address_says_why,
    "recent_connections_read_left_to_right": recent_connections_read_left_to_right,
    "recent_connections_of_two_viewers": recent_connections_of_two_viewers,
    "recent_connection_asks_only_the_password": recent_connection_asks_only_the_password,
    "sign_in_windows_fit_a_scaled_screen": sign_in_windows_fit_a_scaled_screen,
    "settings_from_the_connection_menu": settings_from_the_connection_menu,
    "smartcard_without_pcsc_service_says_so": smartcard_without_pcsc_service_says_so,
    "smartcard_inserted_and_removed_in_the_session": smartcard_inserted_and_removed_in_the_session,
    "smartcard_service_stopped_in_the_session": smartcard_service_stopped_in_the_session,
    "devices_popover_not_covered_by_its_tooltip": devices_popover_not_covered_by_its_tooltip,
    "speakers_play_the_servers_sound": speakers_play_the_servers_sound,
    "camera_streamed_from_the_devices_menu": camera_streamed_from_the_devices_menu,
    "camera_unplugged_in_the_session_says_so": camera_unplugged_in_the_session_says_so,
    "camera_absent_then_plugged_in": camera_absent_then_plugged_in,
    "camera_chosen_in_the_devices_popover": camera_chosen_in_the_devices_popover,
    "microphone_records_the_desktops_source": microphone_records_the_desktops_source,
    "speakers_and_microphone_without_sound_server_say_so": speakers_and_microphone_without_sound_server_say_so,
    "speakers_lost_with_the_sound_server": speakers_lost_with_the_sound_server,
    "speakers_turned_off_while_their_attach_is_answered": speakers_turned_off_while_their_attach_is_answered,
    "connection_settings_by_keyboard": connection_settings_by_keyboard,
    "settings_that_cannot_be_kept_say_so": settings_that_cannot_be_kept_say_so,
    "usb_drive_shared_from_menu_and_popover": usb_drive_shared_from_menu_and_popover,
    "usb_drive_unplugged_while_shared": usb_drive_unplugged_while_shared,
    "usb_drive_replugged_under_load": usb_drive_replugged_under_load,
    "usb_service_gone_while_shared": usb_service_gone_while_shared,
    "usb_service_stopped_while_shared": usb_service_stopped_while_shared,
    "usb_share_refused_by_the_server": usb_share_refused_by_the_server,
    "refused_share_notices_cleared": refused_share_notices_cleared,
    "usb_two_drives_pulled_out_one_by_one": usb_two_drives_pulled_out_one_by_one,
    "desktop_typing_reaches_the_remote_terminal": desktop_typing_reaches_the_remote_terminal,
    "desktop_busy_says_so": desktop_busy_says_so,
    "desktop_gone_ends_the_session": desktop_gone_ends_the_session,
    "desktop_clipboard_both_ways": desktop_clipboard_both_ways,
    "desktop_follows_the_window_size": desktop_follows_the_window_size,
    "desktop_resolution_chosen": desktop_resolution_chosen,
    "desktop_quick_resizes_stream_again": desktop_quick_resizes_stream_again,
    "desktop_high_pixel_density": desktop_high_pixel_density,
    "desktop_on_all_monitors": desktop_on_all_monitors,
    "all_monitors_left_when_a_monitor_changes": all_monitors_left_when_a_monitor_changes,
    "all_monitors_as_before_the_reconnect": all_monitors_as_before_the_reconnect,
    "typing_on_all_monitors": typing_on_all_monitors,
    "typing_on_all_monitors_from_the_menu": typing_on_all_monitors_from_the_menu,
    "monitor_picker_two_of_three": monitor_picker_two_of_three,
    "desktop_moving_content_as_video": desktop_moving_content_as_video,
    "keyring_never_answers": keyring_never_answers,
    "seamless_windows_shown": seamless_windows_shown,
    "desktop_full_screen_key_every_time": desktop_full_screen_key_every_time,
    "desktop_keys_typed_through_resizes": desktop_keys_typed_through_resizes,
    "screenshot_saved_from_the_connection_menu": screenshot_saved_from_the_connection_menu,
    "views_built_once_per_session": views_built_once_per_session,
    "two_sessions_in_one_viewer": two_sessions_in_one_viewer,
    "second_window_while_the_first_connects": second_window_while_the_first_connects,
    "title_says_which_server": title_says_which_server,
    "window_minimised_maximised_and_moved": window_minimised_maximised_and_moved,
    "window_size_and_place_kept_across_starts": window_size_and_place_kept_across_starts,
    "every_end_closes_the_session_in_order": every_end_closes_the_session_in_order,
    "display_gone_closes_the_session": display_gone_closes_the_session,
}

JOURNEYS.update(FILE_STORAGE_JOURNEYS)
JOURNEYS.update(NEEDED_CHANNEL_JOURNEYS)
JOURNEYS.update(installed.INSTALLED_JOURNEYS)
JOURNEYS.update(PRINTING_JOURNEYS)
JOURNEYS.update(DIALOG_JOURNEYS)
JOURNEYS.update(COLLABORATION_JOURNEYS)
JOURNEYS.update(WINDOW_MANAGER_JOURNEYS)
JOURNEYS.update(REMOTE_INPUT_JOURNEYS)
JOURNEYS.update(differential.DIFFERENTIAL_JOURNEYS)
JOURNEYS.update(KEYBOARD_JOURNEYS)
JOURNEYS.update(TYPING_JOURNEYS)
JOURNEYS.update(OPENING_FILES_JOURNEYS)
JOURNEYS.update(TYPED_ADDRESS_JOURNEYS)
JOURNEYS.update(SESSION_END_JOURNEYS)
JOURNEYS.update(ENDING_JOURNEYS)
JOURNEYS.update(SCREEN_SCALE_JOURNEYS)
JOURNEYS.update(NETWORK_PATH_JOURNEYS)
JOURNEYS.update(SIGNING_IN_JOURNEYS)
JOURNEYS.update(CERTIFICATE_TRUST_JOURNEYS)
JOURNEYS.update(MONITORS_LEFT_JOURNEYS)
JOURNEYS.update(DISPLAY_SIZE_JOURNEYS)
JOURNEYS.update(RANDOM_USE_JOURNEYS)
JOURNEYS.update(SEAMLESS_JOURNEYS)
JOURNEYS.update(POINTER_SHAPE_JOURNEYS)
JOURNEYS.update(LONG_SESSION_JOURNEYS)
JOURNEYS.update(SAVING_CONNECTION_JOURNEYS)
JOURNEYS.update(MENUS_AND_SETTINGS_JOURNEYS)
JOURNEYS.update(WEBRTC_CALL_JOURNEYS)
JOURNEYS.update(USB_TOOL_JOURNEYS)
JOURNEYS.update(BAD_NETWORK_JOURNEYS)
JOURNEYS.update(SERVER_FEATURE_JOURNEYS)
JOURNEYS.update(SOUND_AND_VIDEO_JOURNEYS)
JOURNEYS.update(LOCALE_JOURNEYS)
JOURNEYS.update(VIEWER_WORDS_JOURNEYS)
JOURNEYS.update(CLIPBOARD_AND_CARD_JOURNEYS)
JOURNEYS.update(REMOTE_COPY_JOURNEYS)
JOURNEYS.update(TWO_SESSIONS_JOURNEYS)
JOURNEYS.update(NAMES_SHOWN_JOURNEYS)
JOURNEYS.update(MENUS_AND_KEYS_JOURNEYS)
JOURNEYS.update(ACCESSIBILITY_JOURNEYS)
JOURNEYS.update(PERSON_JOURNEYS)

if __name__ == "__main__":
    sys.exit(run(JOURNEYS))
