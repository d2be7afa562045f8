"""Journeys of the menus and the keys that do what their items do, as a
person uses them: Send Ctrl+Alt+Del from its key with Control and Alt still
held, from the menu, and with the keyboard gone to another program in
between, judged by the keys the server got."""
import os
import time

from journey import Failed, Journey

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
    import journeys
    journeys.need_tools(("xterm", "xterm"))
    with Journey(viewer, server) as j:
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\nkeyboardGrabMode=s:always\n")
        window = journeys.connect_and_focus(j)
        j.wait_log("Notifying SAS status")
        # The other program first: its window takes the keyboard as it opens.
        other = journeys.OtherProgram(j)
        KC = journeys.KC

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
                if journeys._soon(lambda: any(down(e, "Alt") for e in j.since(mark)), timeout=8):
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
        journeys.choose_in_connection_menu(
            j, window, journeys.MENU_SAS_AT,
            lambda: [e for e in j.since(mark) if e["event"] == "key" and e.get("name") == "Control"
                     and e["action"] == "up"], "recorded Send Ctrl+Alt+Del from the menu")
        time.sleep(1.0)
        rows.append(("the menu's item", judge_one_sas(j.since(mark), "Connection > Send Ctrl+Alt+Del")))
        for case, keys in rows:
            print(f"  {case}: {keys}")


MENUS_AND_KEYS_JOURNEYS = {
    "ctrl_alt_del_once_with_its_keys_held": ctrl_alt_del_once_with_its_keys_held,
}
