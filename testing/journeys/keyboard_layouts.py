"""Keyboard layouts as a person types through them: the layout's keys reaching
the remote, the layout switched in the session and in a seamless window
(Alt+Shift too), the compose key, and text typed in other languages."""
import ctypes
import ctypes.util
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey, need_tools, TIMEOUT  # noqa: E402
from steps import (character, connect_and_focus, KC_COMPOSE, KC_POS, key_events, keys_since, let_speakers_banner_go,
                   print_key_rows, special, start_typing_setup, switch_to_native_mode, type_chords)  # noqa: E402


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


KEYBOARD_LAYOUTS_JOURNEYS = {
    "layout_keys_reach_the_remote": layout_keys_reach_the_remote,
    "layout_switched_in_the_session": layout_switched_in_the_session,
    "compose_key_types_its_character": compose_key_types_its_character,
    "typing_in_other_languages": typing_in_other_languages,
    "layouts_toggled_with_alt_shift": layouts_toggled_with_alt_shift,
    "layout_switched_in_a_seamless_window": layout_switched_in_a_seamless_window,
    "compose_key_in_a_seamless_window": compose_key_in_a_seamless_window,
}
