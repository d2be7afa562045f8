"""Journeys of the menus and the keys that do what their items do, as a
person uses them: greyed items that say why, in a session and on the start
view, judged by the menus' pixels; Send Ctrl+Alt+Del from its key with
Control and Alt still held, from the menu, and with the keyboard gone to
another program in between, judged by the keys the server got; keys typed
into a network's silence, delayed or lost with the connection, and what
the window says of them."""
import re
import time

from journey import Failed, Journey, need_tools
from menus_and_settings import write_settings
import os
from steps import (_soon, choose_in_connection_menu, connect_and_focus, delete_with_control_alt, header_button_at,
                   label_darkness, open_connection_menu, press_chord, type_until_recorded,
                   unmatched_key_ups)  # noqa: E402
import bad_networks  # noqa: E402
import steps  # noqa: E402
import screen_positions  # noqa: E402
from screen_positions import DISCONNECT_LABEL, LOCK_LABEL, MENU_SAS_AT, SAS_LABEL  # noqa: E402
import fixtures  # noqa: E402

SAS_KEYS = ("Control", "Alt", "Delete")


def double_downs(events):
    """The keys that went down on the server while it had them down
    already (by name and location), in order."""
    down, doubled = set(), []
    for e in events:
        if e["event"] != "key":
            continue
        key = (e.get("name", e.get("text")), e["location"])
        if e["action"] == "down":
            if key in down:
                doubled.append(key)
            down.add(key)
        else:
            down.discard(key)
    return doubled


def sas_keys(events):
    return [e for e in events if e["event"] == "key" and e.get("name") in SAS_KEYS]


def judge_one_sas(events, what, held=False):
    """Exactly one Ctrl+Alt+Del in `events`: Control, Alt and Delete each
    down once and up once, Delete down with both held (and with `held`,
    the modifiers the person held, still down on the server as Delete goes
    up), no key down twice, nothing left down at the end."""
    keys = sas_keys(events)
    shown = [(e["action"], e["name"]) for e in keys]
    for name in SAS_KEYS:
        for action in ("down", "up"):
            n = sum(1 for e in keys if e["name"] == name and e["action"] == action)
            if n != 1:
                raise Failed(f"{what}: the server got {name} {action} {n} times, not once ({shown})")
    doubled = double_downs(events)
    if doubled:
        raise Failed(f"{what}: keys went down on the server twice without an up between: {doubled} ({shown})")
    delete_down = next(e for e in keys if e["name"] == "Delete" and e["action"] == "down")
    if not {"ControlLeft", "AltLeft"} <= set(delete_down["modifiers"]):
        raise Failed(f"{what}: Delete went down with {delete_down['modifiers']} held, not Control and Alt")
    if held:
        delete_up = next(e for e in keys if e["name"] == "Delete" and e["action"] == "up")
        if not {"ControlLeft", "AltLeft"} <= set(delete_up["modifiers"]):
            raise Failed(f"{what}: with Control and Alt still held here, the server had {delete_up['modifiers']} "
                         f"down once Delete went up ({shown})")
    key_events = [e for e in events if e["event"] == "key"]
    if key_events[-1]["modifiers"]:
        raise Failed(f"{what}: the server still holds {key_events[-1]['modifiers']} after every key was let go")
    return shown


def ctrl_alt_del_once_with_its_keys_held(viewer, server):
    """Send Ctrl+Alt+Del as a person sends it, with the keyboard grab set
    to always (its key Ctrl+Alt+End acts then), a table of cases: the key
    pressed, End let go and Control and Alt still held for a moment;
    Control and Alt held, End pressed, then the keyboard taken by another
    program (an xterm activated) before they are let go, and the chord
    again once back; the menu's item after that. Each time the server gets
    one Ctrl+Alt+Del: Control, Alt and Delete down once and up once,
    Delete with both held, the held modifiers still down on the server as
    Delete goes up, nothing left down. The shortcut's sequence pressed
    Control and Alt again while the person held them, and let them go on
    the server at its end: they went down twice and up twice, and a key
    typed with them held next reached the remote without them."""
    need_tools(("xterm", "xterm"))
    with Journey(viewer, server) as j:
        write_settings(j, ["keyboardGrabMode=s:always"])
        window = steps.connect_and_focus(j)
        j.wait_log("Notifying SAS status")
        # The other program first: its window takes the keyboard as it opens.
        other = fixtures.OtherProgram(j)
        KC = steps.KC

        def back_in_the_session():
            grabs = j.log().count("Keyboard grab: taken")
            j.activate(window)
            j.click_view(window)
            j.wait(lambda: j.log().count("Keyboard grab: taken") > grabs, "took the keyboard in the session window")

        def down(e, name):
            return e["event"] == "key" and e.get("name") == name and e["action"] == "down"

        def hold_modifiers():
            """Control and Alt pressed and seen down by the server; a try
            whose keys did not reach it (the keyboard not back yet) is let
            go and made again. Returns the mark before the try."""
            for _ in range(5):
                mark = j.mark()
                j.keycode(KC["ControlLeft"], True)
                time.sleep(0.05)
                j.keycode(KC["AltLeft"], True)
                if steps._soon(lambda: any(down(e, "Alt") for e in j.since(mark)), timeout=8):
                    return mark
                j.keycode(KC["AltLeft"], False)
                j.keycode(KC["ControlLeft"], False)
                time.sleep(0.5)
            raise Failed("Control and Alt held in the session window never reached the server")

        def end_pressed(mark):
            j.keycode(KC["End"], True)
            time.sleep(0.05)
            j.keycode(KC["End"], False)
            j.wait(lambda: [e for e in j.since(mark) if e["event"] == "key" and e.get("name") == "Delete"
                            and e["action"] == "up"], "sent Delete for Ctrl+Alt+End", timeout=20)

        def let_go(mark):
            j.keycode(KC["AltLeft"], False)
            time.sleep(0.05)
            j.keycode(KC["ControlLeft"], False)
            j.wait(lambda: [e for e in j.since(mark) if e["event"] == "key" and e.get("name") == "Control"
                            and e["action"] == "up" and not e["modifiers"]],
                   "got Control let go", timeout=20)
            time.sleep(1.0)  # a second up, had one gone out, recorded by now

        rows = []
        # The key, Control and Alt held a moment after End.
        back_in_the_session()
        mark = hold_modifiers()
        end_pressed(mark)
        time.sleep(0.5)  # held on, as a person's fingers are
        let_go(mark)
        rows.append(("the key, its modifiers held on", judge_one_sas(j.since(mark), "Ctrl+Alt+End", held=True)))

        # The keyboard taken by another program with Control and Alt held.
        try:
            mark = hold_modifiers()
            end_pressed(mark)
            other.activate()
            j.wait(lambda: [e for e in j.since(mark) if e["event"] == "key" and e.get("name") == "Control"
                            and e["action"] == "up"], "let Control go on the server as the keyboard went away",
                   timeout=20)
            j.keycode(KC["AltLeft"], False)
            j.keycode(KC["ControlLeft"], False)
            time.sleep(1.0)
            rows.append(("the key, the keyboard taken away",
                         judge_one_sas(j.since(mark), "Ctrl+Alt+End, then another program activated", held=True)))
            back_in_the_session()
            mark = hold_modifiers()
            end_pressed(mark)
            let_go(mark)
            rows.append(("the key once back", judge_one_sas(j.since(mark), "Ctrl+Alt+End once back", held=True)))
        finally:
            other.close()

        # The menu's item, with nothing held.
        mark = j.mark()
        steps.choose_in_connection_menu(
            j, window, screen_positions.MENU_SAS_AT,
            lambda: [e for e in j.since(mark) if e["event"] == "key" and e.get("name") == "Control"
                     and e["action"] == "up"], "recorded Send Ctrl+Alt+Del from the menu")
        time.sleep(1.0)
        rows.append(("the menu's item", judge_one_sas(j.since(mark), "Connection > Send Ctrl+Alt+Del")))
        for case, keys in rows:
            print(f"  {case}: {keys}")


# Items by their place in their menu (`Journey.menu_rows`): the Connection
# menu's "Send Ctrl+Alt+Del", "Lock OS Session", "Save As…" and "Devices"
# (after Disconnect, or Connect on the start view, and before Save
# Screenshot…); in Connection > Devices, "Speakers" and "Smartcard".
CONNECTION_ITEMS = {"Send Ctrl+Alt+Del": 1, "Lock OS Session": 2, "Save As…": 3, "Devices": 5}
DEVICES = 5
DEVICES_ITEMS = {"Speakers": 0, "Smartcard": 3}
# What " (connect first)" adds to a label at the least, in columns of
# text; " (not offered by this server)" and " (busy on the remote
# computer)" about three times that.
CONNECT_FIRST_COLUMNS = 25
SERVER_REASON_COLUMNS = 80


def ink_columns(j, popup, y):
    """The columns of the pop-up's item at screen row `y` (its label's
    middle) that hold text: pixels darker than the menu's background and
    without colour (a label's, greyed or not) 7 rows above or below,
    inside the pop-up's frame."""
    _, px, py, pw, ph = popup
    top = max(y - 7, py + 6)
    pixels = j.popup_watch.area(px, top, pw, min(y + 8, py + ph - 6) - top)
    rows = len(pixels) // 4 // pw
    columns = 0
    for x in range(10, pw - 10):
        for r in range(rows):
            i = (r * pw + x) * 4
            b, g, red = pixels[i], pixels[i + 1], pixels[i + 2]
            if max(red, g, b) < 200 and max(red, g, b) - min(red, g, b) <= 12:
                columns += 1
                break
    return columns


def open_menu_path(j, window, path):
    """Opens the menu bar's Connection and the submenus at `path` (each its
    item's place in the menu before), clicking each on its label as a
    person does; the pop-up opened last, or None when one did not open."""
    popup = j.click_for_popup(window, screen_positions.CONNECTION_MENU_AT)
    for index in path:
        at = popup and j.menu_item(popup, index)
        if not at:
            return None
        popup = j.popup_after(lambda: j.xdotool("mousemove", *map(str, at), "click", "1"), None, 5)
    return popup


def menu_ink(j, window, path, items):
    """The columns of text of `items` ({label: its place}) in the menu at
    `path` (open_menu_path), trying again a few times (a menu opened while
    the session's state still comes in); {label: columns}."""
    for _ in range(5):
        j.key("Escape")
        j.key("Escape")
        j.popups_gone()
        popup = open_menu_path(j, window, path)
        if popup:
            time.sleep(0.5)  # laid out and drawn
            rows = j.menu_rows(popup)
            if len(rows) > max(items.values()):
                ink = {label: ink_columns(j, popup, rows[index]) for label, index in items.items()}
                j.key("Escape")
                j.key("Escape")
                j.popups_gone()
                return ink
        time.sleep(1.0)
    shot = j.screenshot(None, "menu-ink.png")
    raise Failed(f"the menu at {path or 'Connection'} never showed its items {list(items)} ({shot})")


def greyed_items_say_why_in_session_and_start_view(viewer, server):
    """Greyed items say why on their own line, a table of cases, each
    judged by the columns of text of its row in the open menu against the
    same item enabled or a neighbour: in a session against a server that
    offers no smart cards, Connection > Devices > "Smartcard (not offered
    by this server)" (more text than "Speakers" by the reason's width);
    against `--sas none --lock-session busy`, "Send Ctrl+Alt+Del (not
    offered by this server)" and "Lock OS Session (busy on the remote
    computer)" (wider than in a session that offers them); on the start
    view after Disconnect, "Send Ctrl+Alt+Del", "Lock OS Session", "Save
    As…" and "Devices" with "(connect first)". They were greyed with
    nothing to say why: a person could not tell a fault from a feature the
    server does not have, nor that a session was needed."""
    cases = []
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = steps.connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        j.wait_log("Notifying SAS status")
        session = menu_ink(j, window, [], CONNECTION_ITEMS)
        devices = menu_ink(j, window, [DEVICES], DEVICES_ITEMS)
        cases.append(("session: Smartcard, not offered", devices["Smartcard"],
                      devices["Speakers"] + SERVER_REASON_COLUMNS, f"Speakers {devices['Speakers']}"))
        j.click_for_popup(window, screen_positions.CONNECTION_MENU_AT, over=screen_positions.MENU_DISCONNECT_AT)
        j.xdotool("mousemove", "--window", window, *map(str, screen_positions.MENU_DISCONNECT_AT), "click", "1")
        j.wait_log("Flow state: start")
        start = menu_ink(j, window, [], CONNECTION_ITEMS)
        for label in CONNECTION_ITEMS:
            cases.append((f"start view: {label}, connect first", start[label],
                          session[label] + CONNECT_FIRST_COLUMNS, f"in the session {session[label]}"))
    with Journey(viewer, server, ["--pattern", "jpeg", "--sas", "none", "--lock-session", "busy"]) as j:
        window = steps.connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        j.wait_log("Notifying lock OS session status")
        lacking = menu_ink(j, window, [], CONNECTION_ITEMS)
        for label in ("Send Ctrl+Alt+Del", "Lock OS Session"):
            cases.append((f"--sas none --lock-session busy: {label}", lacking[label],
                          session[label] + SERVER_REASON_COLUMNS, f"offered {session[label]}"))
    print("  case: columns of text (at least; against)")
    for case, got, least, against in cases:
        print(f"  {case}: {got} ({least}; {against})")
    short = [case for case, got, least, _ in cases if got < least]
    if short:
        raise Failed(f"greyed items without their reason (their rows hold too little text): {short}")


# What the reconnect strip says of keys typed into the silence before a
# loss (the number of seconds between).
KEYS_UNHEARD = re.compile(r"Reconnect strip: What you typed in the \d+ s before the connection was lost may not have "
                          r"reached the remote computer: check it once the session is back\.")


def keys_typed_into_a_silence(viewer, server):
    """The session's path (`TcpPath`, over the WebSocket) stalls, nothing
    passing and the connection kept, and the person types into the
    silence, a table of cases: a stall of 3 s, which the connection rides
    out: the keys arrive late, all of them, and nothing is said; a stall
    that lasts until the viewer gives the connection up: the keys typed in
    its first seconds never arrive, and the reconnect strip says so from
    the loss on, "What you typed in the N s before the connection was lost
    may not have reached the remote computer: check it once the session is
    back." (the log; the strip a line taller in the window's pixels than
    at a loss with nothing typed) and a notice keeps it once the strip
    went ("Typing May Be Lost", the log's "Notice:" line); the same loss
    with nothing typed says nothing of keys. The keys were lost without a
    word: the strip's line was said only of keys typed while it showed."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        path = bad_networks.TcpPath(j.port)
        try:
            window = bad_networks.typed_through(j, None, path, "in the session")
            rows = []

            def typed_into_stall(letters):
                mark = j.mark()
                path.stall(True)
                j.activate(window)
                for letter in letters:
                    j.key(letter)
                    time.sleep(0.3)
                return mark

            # Ridden out: late, not lost.
            mark = typed_into_stall("qw")
            time.sleep(3)  # the stall's length, shorter than the 5 s the viewer waits before it says "Unstable"
            path.stall(False)
            j.wait(lambda: [k for k in bad_networks.key_downs(j.since(mark)) if k in "qw"] == ["q", "w"],
                   "got the keys typed into a stall of 3 s once it ended", timeout=20)
            if KEYS_UNHEARD.search(j.log()):
                raise Failed("keys typed into a stall the connection rode out were said to be maybe lost")
            rows.append(("a stall of 3 s", bad_networks.key_downs(j.since(mark)), "nothing said"))

            heights = {}
            for case, letters in (("a loss, keys typed", "er"), ("a loss, nothing typed", "")):
                said = len(KEYS_UNHEARD.findall(j.log()))
                losses = j.log().count("Session lost")
                reconnected = j.log().count("Reconnected after")
                # A key typed just before is not in the silence: the server is
                # heard every second.
                time.sleep(2.0)
                mark = typed_into_stall(letters)
                j.wait(lambda: j.log().count("Session lost") > losses, f"gave the stalled connection up ({case})",
                       timeout=60)
                j.wait(lambda: steps.strip_shown(j, window), f"showed the reconnect strip ({case})")
                time.sleep(0.5)  # the strip's text laid out
                heights[case] = steps.strip_rows(j, window)[-1]
                now_said = len(KEYS_UNHEARD.findall(j.log()))
                if letters and now_said != said + 1:
                    raise Failed(f"the keys typed into the silence before the loss went without a word ({case})")
                if not letters and now_said != said:
                    raise Failed(f"a loss with nothing typed said keys may be lost ({case})")
                path.stall(False)
                j.wait(lambda: j.log().count("Reconnected after") > reconnected, f"came back ({case})", timeout=60)
                got = [k for k in bad_networks.key_downs(j.since(mark)) if k in letters] if letters else []
                rows.append((case, got, "said" if now_said > said else "nothing said"))
                bad_networks.type_until_arrived(j, window, "s", f"once the session was back ({case})")
            if heights["a loss, keys typed"] < heights["a loss, nothing typed"] + 10:
                raise Failed(f"the reconnect strip was no taller with its line about the keys: its bottom at row "
                             f"{heights['a loss, keys typed']}, {heights['a loss, nothing typed']} with nothing typed")
            if "Notice: Typing May Be Lost: What you typed in the" not in j.log():
                raise Failed("no notice kept what the strip said of the keys once it went")
            for case, got, said in rows:
                print(f"  {case}: the server got {got}; {said}")
            print(f"  the strip's bottom: {heights}")
        finally:
            path.close()


MENU_LOCK_AT = (253, 164)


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


MENUS_AND_KEYS_JOURNEYS = {
    "keys_typed_into_a_silence": keys_typed_into_a_silence,
    "greyed_items_say_why_in_session_and_start_view": greyed_items_say_why_in_session_and_start_view,
    "ctrl_alt_del_once_with_its_keys_held": ctrl_alt_del_once_with_its_keys_held,
    "sas_and_lock_from_the_connection_menu": sas_and_lock_from_the_connection_menu,
    "sas_greyed_when_the_server_has_none": sas_greyed_when_the_server_has_none,
    "sas_and_lock_from_the_popover_and_shortcut": sas_and_lock_from_the_popover_and_shortcut,
}
