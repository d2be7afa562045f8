"""Keyboard journeys: the input-mode keys of the Japanese and the Korean
keyboards, which switch a remote input method between letters and kana or
Hangul, typed into the session as a person on such a keyboard does; the key
the View menu shows for Full Screen, pressed."""
import os
import subprocess
import time

from journey import Failed, Journey, need_tools, recorded_since
import steps  # noqa: E402
import screen_positions  # noqa: E402

# X keycodes (evdev + 8) of the keys pressed, and the keysym each layout
# gives them.
LETTER_A = 38
CASES = [
    # layout, what the person presses, X keycode, the key the server must get
    ("jp", "Muhenkan (left of the space bar)", 102, "Eisu"),
    ("jp", "Henkan (right of the space bar)", 100, "Hiragana"),
    ("jp", "Katakana/Hiragana", 101, "Hiragana"),
    ("kr", "Hangul", 130, "Hiragana"),
    ("kr", "Hanja", 131, "Eisu"),
]


def key_events(events):
    return [(e["action"], e.get("name", e.get("text"))) for e in events if e["event"] == "key"]


def keys_after(j, mark, want, within=5.0, settle=0.3):
    """The key events recorded since `mark`, once `want` of them came (or
    `within` seconds went by) and `settle` more seconds passed, for a
    doubled one to show."""
    return recorded_since(j, mark, key_events, want, settle=settle, within=within)


def language_keys_reach_the_remote(viewer, server):
    """With the Japanese and the Korean layout (`setxkbmap`), each input-mode
    key pressed and let go reaches the server as its language key, down and
    up once (Muhenkan and Hanja as "Eisu", Henkan, Katakana/Hiragana and
    Hangul as "Hiragana"), and the letter typed after it arrives plain: the
    Japanese keys sent nothing, so that the remote input method could not be
    switched, and the Korean ones went down twice and up once."""
    need_tools(("setxkbmap", "x11-xkb-utils"))
    rows, bad = [], []
    with Journey(viewer, server, pixels=False) as j:
        j.open_viewer()
        j.wait_log("Display mapped: 1 heads")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                      "opened the input channel")
        window = j.window()
        j.activate(window)
        # The keyboard may reach the view a moment after the window shows.
        mark = j.mark()

        def typed():
            j.tap(LETTER_A)
            time.sleep(0.3)
            return key_events(j.since(mark))
        j.wait(typed, "recorded a letter typed into the activated window")
        layout = None
        for name, what, code, expected in CASES:
            if name != layout:
                subprocess.run(["setxkbmap", name], env=j.home.env, check=True, timeout=10)
                layout = name
                # The viewer tells the server the new layout at the next key.
                mark = j.mark()
                j.tap(LETTER_A)
                keys_after(j, mark, 2)
            mark = j.mark()
            j.tap(code)
            got = keys_after(j, mark, 2)
            want = [("down", expected), ("up", expected)]
            mark = j.mark()
            j.tap(LETTER_A)
            after = keys_after(j, mark, 2)
            ok = got == want and after == [("down", "a"), ("up", "a")]
            rows.append((f"{name}: {what}", got, after, ok))
            if not ok:
                bad.append(rows[-1])
    for label, got, after, ok in rows:
        print(f"{'ok  ' if ok else 'FAIL'} {label:40} {got}, then a: {after}")
    if bad:
        raise Failed(f"the input-mode keys reached the server wrong: {bad}")


KEYBOARD_JOURNEYS = {
    "language_keys_reach_the_remote": language_keys_reach_the_remote,
}


# The menu bar's "View" in the session window's pixels.
VIEW_MENU_AT = (152, 70)


def ink(pic, x, y, w, h):
    """The pixels of a menu's text in that place: anything darker than the
    menu's light background."""
    flat = b"".join(steps.crop(pic, x, y, w, h))
    return sum(1 for i in range(0, len(flat), 3) if max(flat[i:i + 3]) < 200)


def full_screen_item_shows_its_key(viewer, server):
    """View, clicked in the menu bar, shows "Full Screen" with its key, F11,
    beside it (the text's pixels right of the label, where "Open…" shows
    Ctrl+O), and F11 pressed then does what the item does: the window goes
    full screen at the first press, and back at the next. The item showed no
    key while F11 was the only way there by keyboard."""
    with Journey(viewer, server) as j:
        window = steps.connect_and_focus(j)
        menu = None
        while menu is None:
            menu = j.click_for_popup(window, VIEW_MENU_AT)
        _, x, y, w, h = menu
        # The item is the menu's last: its label's rows are the lowest with
        # text at the left, above the frame's edge (text across the width).
        # The menu's rows may be drawn a frame after the menu itself.

        def drawn():
            pic = steps.picture(j.home.env)
            rows = [r for r in range(h // 2, h) if 0 < ink(pic, x + 30, y + r, 40, 1) < 40 and
                    ink(pic, x + 4, y + r, w - 8, 1) < (w - 8) * 0.6]
            return (pic, rows) if rows else None
        pic, label_rows = j.wait(drawn, f"drew the View menu's rows (at {x},{y} {w}x{h})", timeout=10)
        top, bottom = min(r for r in label_rows if r > label_rows[-1] - 20), label_rows[-1]
        # Right of the label "Full Screen" (which ends before two thirds of the
        # menu's width): the key's text.
        key_ink = ink(pic, x + (w * 2) // 3, y + top, w // 3 - 12, bottom - top + 1)
        print(f"View menu at {x},{y} {w}x{h}: the last item's rows {top}-{bottom}, {key_ink} pixels of text right of "
              "its label")
        if key_ink < 20:
            raise Failed(f"the View menu's Full Screen shows no key beside it ({key_ink} pixels of text there)")
        j.key("Escape")
        j.popups_gone()
        j.wait_focus(window)
        for turn, (word, size) in enumerate((("entering", (1280, 1024)), ("leaving", None))):
            j.key("F11")
            j.wait_log(f"F11: {word} full screen")
            if size:
                j.wait(lambda: j.geometry(window)[2:] == size, "put the window full screen")
            else:
                j.wait(lambda: j.geometry(window)[2:] != (1280, 1024), "put the window back from full screen")
        if j.log().count("F11: entering full screen") != 1:
            raise Failed("F11 put the window full screen more than once")
        print("F11 shown beside View > Full Screen, and F11 put the window full screen and back")


KEYBOARD_JOURNEYS["full_screen_item_shows_its_key"] = full_screen_item_shows_its_key


def keys_beside(j, window, labels):
    """Opens the menu bar's Connection with a click, as a person does, and
    counts the text's pixels beside each of `labels` (their places in the
    window, as screen_positions.SAS_LABEL): from past the label's end to the menu's
    right edge, less its padding, where a menu item shows its key."""
    x0, y0, _, _ = j.geometry(window)
    lx, ly, lw, lh = screen_positions.DISCONNECT_LABEL
    menu = None
    for _ in range(5):
        j.key("Escape")
        j.popups_gone()
        menu = j.click_for_popup(window, screen_positions.CONNECTION_MENU_AT, over=(lx + lw // 2, ly + lh // 2))
        if menu:
            break
    if not menu:
        raise Failed("the Connection menu never opened")
    _, mx, _, mw, _ = menu
    # The menu's rows may be drawn a frame after the menu itself.
    j.wait(lambda: ink(steps.picture(j.home.env), x0 + lx, y0 + ly, lw, lh) > 20,
           "drew the Connection menu's labels", timeout=10)
    time.sleep(0.5)
    pic = steps.picture(j.home.env)
    found = []
    for x, y, w, h in labels:
        start = x0 + x + w + 12
        found.append(ink(pic, start, y0 + y - 1, mx + mw - 12 - start, h + 2))
    print(f"Connection menu at x {mx} width {mw}: {found} pixels of text beside the labels {labels}")
    return found


# The X keycode of F9 (evdev + 8), the last key of the lock shortcut set.
KC_F9 = 75


def connection_menu_shows_the_session_keys(viewer, server):
    """With the keyboard grab set to always (the connection's shortcuts act
    whenever the session window has the keyboard) and the OS-lock shortcut
    set to Shift+F9, the Connection menu shows the keys beside "Send
    Ctrl+Alt+Del" (Ctrl+Alt+End) and "Lock OS Session" (Shift+F9): text
    right of each label. Each key pressed then does what its item does,
    once, as the server records it: Delete with Control and Alt held, and
    one lock request. The items showed no key while the keys worked."""
    with Journey(viewer, server) as j:
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\nkeyboardGrabMode=s:always\nkeyboardOsLockShortcut=s:Shift+F9\n")
        window = steps.connect_and_focus(j)
        j.wait_log("Notifying SAS status")
        j.wait_log("Notifying lock OS session status")
        sas_ink, lock_ink = keys_beside(j, window, [screen_positions.SAS_LABEL, screen_positions.LOCK_LABEL])
        if sas_ink < 20 or lock_ink < 20:
            j.screenshot(name="connection-menu-keys.png")
            raise Failed(f"the Connection menu shows no key beside Send Ctrl+Alt+Del ({sas_ink} pixels of text) "
                         f"or Lock OS Session ({lock_ink})")
        j.key("Escape")
        j.popups_gone()
        j.activate(window)
        j.click_view(window)
        j.wait_log("Keyboard grab: taken")

        mark = j.mark()
        sas_before = j.log().count("Triggering keyboard shortcut (SAS)")

        def chord():
            steps.press_chord(j, ["ControlLeft", "AltLeft", "End"])
            return steps._soon(lambda: steps.delete_with_control_alt(j.since(mark)))
        j.wait(chord, "recorded Ctrl+Alt+Del after Ctrl+Alt+End, the key the menu shows", timeout=30)
        lock_mark = j.mark()

        def lock():
            j.keycode(steps.KC["ShiftLeft"], True)
            j.keycode(KC_F9, True)
            j.keycode(KC_F9, False)
            j.keycode(steps.KC["ShiftLeft"], False)
            return steps._soon(lambda: [e for e in j.since(lock_mark) if e["event"] == "lock_os_session"])
        j.wait(lock, "recorded the lock request after Shift+F9, the key the menu shows", timeout=30)
        time.sleep(1.5)  # a second request, had the key acted twice, recorded by now
        deletes = steps.delete_with_control_alt(j.since(mark))
        locks = [e for e in j.since(lock_mark) if e["event"] == "lock_os_session"]
        sas = j.log().count("Triggering keyboard shortcut (SAS)") - sas_before
        if len(deletes) != 1 or sas != 1 or len(locks) != 1:
            raise Failed(f"each key pressed once: Ctrl+Alt+End sent Delete {len(deletes)} times (the sequence "
                         f"logged {sas} times), Shift+F9 sent {len(locks)} lock requests; once each is right")
        print("Ctrl+Alt+End and Shift+F9 shown beside their items, and each did its item's command once")


KEYBOARD_JOURNEYS["connection_menu_shows_the_session_keys"] = connection_menu_shows_the_session_keys


def connection_menu_shows_no_key_that_does_nothing(viewer, server):
    """With the keyboard grab as it comes (on full screen), a window that is
    not full screen passes Ctrl+Alt+End to the remote desktop as it is: the
    Connection menu shows no key beside "Send Ctrl+Alt+Del" then (it would
    teach a key that does not do the item's command), and the chord reaches
    the server as End, sending no Ctrl+Alt+Del."""
    with Journey(viewer, server) as j:
        window = steps.connect_and_focus(j)
        j.wait_log("Notifying SAS status")

        windowed, = keys_beside(j, window, [screen_positions.SAS_LABEL])
        if windowed > 0:
            raise Failed(f"the Connection menu shows a key beside Send Ctrl+Alt+Del ({windowed} pixels of text) "
                         "while Ctrl+Alt+End goes to the remote desktop as it is")
        # Closed first: a click on the desktop would meet the menu where it
        # is wide enough to reach there.
        j.key("Escape")
        j.popups_gone()
        j.activate(window)
        j.click_view(window)
        mark = j.mark()

        def chord():
            steps.press_chord(j, ["ControlLeft", "AltLeft", "End"])
            return steps._soon(lambda: [e for e in j.since(mark) if e["event"] == "key"
                                           and e.get("name") == "End" and e["action"] == "down"])
        j.wait(chord, "recorded End after Ctrl+Alt+End in a window not full screen", timeout=30)
        time.sleep(1)
        if steps.delete_with_control_alt(j.since(mark)) or "Triggering keyboard shortcut (SAS)" in j.log():
            raise Failed("Ctrl+Alt+End sent Ctrl+Alt+Del from a window not full screen, which the menu did not show")


KEYBOARD_JOURNEYS["connection_menu_shows_no_key_that_does_nothing"] = connection_menu_shows_no_key_that_does_nothing
