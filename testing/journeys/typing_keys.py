"""Typing journeys: where the keys a person types go while the session's
window holds the keyboard (the keyboard grab: full screen, or always) and
the person's eyes are on another window, and what the server was left
holding then."""
import os
import re
import subprocess
import time

from journey import Failed, Journey, need_tools
import steps  # noqa: E402

# X keycodes (evdev + 8).
KC = {"ShiftLeft": 50, "a": 38, "s": 39}


def key_events(events):
    return [(e["action"], e.get("name", e.get("text"))) for e in events if e["event"] == "key"]


class LineReader:
    """Another program's window that reads one typed line (an xterm whose
    shell writes it into a file at Return): what reached the file is what
    the person typed there."""

    def __init__(self, j, title, geometry="40x6+0+0"):
        self.j, self.title = j, title
        self.path = os.path.join(j.home.root, f"{title}.txt")
        script = f'read line; printf "%s" "$line" > "{self.path}.part" && mv "{self.path}.part" "{self.path}"'
        self.proc = subprocess.Popen(["xterm", "-title", title, "-geometry", geometry, "-e", "sh", "-c", script],
                                     env=j.home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = j.window(title)

    def line(self):
        """The line once Return wrote it, else None."""
        if not os.path.exists(self.path):
            return None
        with open(self.path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


def grab(j):
    """The keyboard grab's last state in the log: "taken", "released" or
    None."""
    states = re.findall(r"Keyboard grab: (taken|released)", j.log())
    return states[-1] if states else None


def active_window(j):
    return subprocess.run(["xdotool", "getactivewindow"], env=j.home.env, capture_output=True, text=True,
                          timeout=10).stdout.strip()


def grabbed_keyboard_follows_the_focus_out(viewer, server):
    """With the session window holding the keyboard (the grab set to
    always), the focus goes to another program's window (a table of cases in
    one session): the person clicks into an xterm beside the window, and, in
    full screen with Shift held, an xterm comes up and the window manager
    gives it the focus. Each time a line typed then reaches the xterm whole
    and not a key of it the server, the server gets Shift's release at once
    (while it is still held), and back in the session window (activated
    by the window manager) the keyboard is grabbed again and a letter typed
    reaches the server. The grab kept the keyboard: every key typed into the
    focused xterm went to the remote, and Shift stayed held there until it
    was let go."""
    need_tools(("xterm", "xterm"))
    rows, bad = [], []
    with Journey(viewer, server, pixels=False) as j:
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\nkeyboardGrabMode=s:always\n")
        beside = LineReader(j, "clicked-into")
        readers = [beside]
        try:
            window = steps.connect_and_focus(j)
            steps.type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed into the activated window")
            j.wait_log("Keyboard grab: taken")

            def click_beside():
                # Into its text, above the session window (which opens lower
                # on the screen than the xterm's six lines).
                j.xdotool("mousemove", "--window", beside.window, "40", "30", "click", "1")
                return beside

            def one_comes_up():
                reader = LineReader(j, "came-up", geometry="40x6+200+200")
                readers.append(reader)
                return reader

            def full_screen():
                j.key("F11")
                j.wait_log("Full screen: on")

            # A click made with Shift held is no click the window manager
            # focuses by: the click goes in with nothing held.
            cases = [("clicked into an xterm beside the window", None, click_beside, False),
                     ("an xterm comes up over the full-screen window, Shift held", full_screen, one_comes_up, True)]
            for n, (label, before, focus_elsewhere, hold) in enumerate(cases):
                if before:
                    before()
                j.wait(lambda: grab(j) == "taken", f"held the keyboard ({label})")
                mark = j.mark()
                if hold:
                    j.keycode(KC["ShiftLeft"], True)
                    j.wait_record(lambda e: e["event"] == "key" and e["action"] == "down" and e.get("name") == "Shift",
                                  "recorded Shift going down", mark=mark)
                taken = j.log().count("Keyboard grab: taken")
                reader = focus_elsewhere()
                j.wait(lambda: active_window(j) == reader.window, f"made the xterm active ({label})")
                released = not hold or steps._soon(lambda: ("up", "Shift") in key_events(j.since(mark)), timeout=5)
                if hold:
                    j.keycode(KC["ShiftLeft"], False)
                word = f"typed here {n}"
                j.type(word + "\n")
                steps._soon(reader.line, timeout=10)
                line = reader.line()
                sent = key_events(j.since(mark))
                j.activate(window)
                j.wait_focus(window)
                regrabbed = steps._soon(lambda: j.log().count("Keyboard grab: taken") > taken and
                                           grab(j) == "taken", timeout=10)
                back = j.mark()
                steps.type_until_recorded(j, KC["s"], back, "recorded a letter typed back in the session")
                after = key_events(j.since(back))
                ok = (released and regrabbed and line == word and sent == ([("down", "Shift"), ("up", "Shift")] if hold else []) and
                      after[:2] == [("down", "s"), ("up", "s")])
                rows.append((label, released, line, sent, regrabbed, after[:2], ok))
                if not ok:
                    bad.append(rows[-1])
        finally:
            for reader in readers:
                reader.close()
    for label, released, line, sent, regrabbed, after, ok in rows:
        print(f"{'ok  ' if ok else 'FAIL'} {label}: Shift let go on the server while held: {released}; the xterm "
              f"read {line!r}; the server got {sent}; back in the session the keyboard grabbed again: {regrabbed}, "
              f"typed: {after}")
    if bad:
        raise Failed(f"keys typed into another window went to the remote, or Shift stayed held there: {bad}")


# What the reconnect strip says once a key is typed into it.
KEYS_NOT_SENT = ("What you type while reconnecting does not reach the remote computer: type it again once the session "
                 "is back.")


def strip_bottom(j, window):
    """The reconnect strip's lowest row in the window (0 with no strip),
    which goes lower with each line the strip says."""
    rows = steps.strip_rows(j, window)
    return rows[-1] if rows else 0


def keys_typed_while_reconnecting_are_said_lost(viewer, server):
    """The server killed mid-session, and while the window reconnects the
    person types a word: the keys go nowhere (there is no session), and the
    reconnect strip says so from the first key, "What you type while
    reconnecting does not reach the remote computer: type it again once the
    session is back." (the log, once; the strip's bottom a line lower in the
    window's pixels). The server back, the session comes back by itself,
    the new server gets none of the word and a letter typed then arrives;
    killed again, the strip comes without the line while nothing is typed.
    The keys were dropped without a word."""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        window = steps.connect_and_focus(j, args=["--reconnect-seconds", "30"])
        heights = []
        for turn, typed in enumerate((True, False), 1):
            strips = j.log().count("Reconnect strip: Reconnecting to")
            j.stop_server(kill=True)
            j.wait_log("Reconnect strip: Reconnecting to", count=strips + 1)
            window = j.window()
            j.wait(lambda: strip_bottom(j, window) > 0, f"showed the reconnect strip ({turn})")
            j.activate(window)
            j.wait_focus(window)
            time.sleep(0.5)  # the strip's text laid out
            before = strip_bottom(j, window)
            if typed:
                j.type("hello")
                j.wait_log(f"Reconnect strip: {KEYS_NOT_SENT}", timeout=5)
                grown = steps._soon(lambda: strip_bottom(j, window) >= before + 10, timeout=5)
                after = strip_bottom(j, window)
                heights.append((before, after))
                if not grown:
                    raise Failed(f"the reconnect strip did not grow by a line when keys were typed into it "
                                 f"(its bottom at row {before}, then {after})")
            else:
                time.sleep(1.0)
                heights.append((before, strip_bottom(j, window)))
                if heights[-1][1] >= heights[0][0] + 10:
                    raise Failed(f"the next outage's strip says the keys were lost while none was typed: {heights}")
            reconnected = j.log().count("Reconnected after")
            j.start_server()  # the same port and certificate; its record starts over
            j.wait_log("Reconnected after", count=reconnected + 1)
            j.wait(lambda: not strip_bottom(j, window), f"took the reconnect strip away ({turn})")
            got = steps.type_until_recorded(j, KC["s"], 0, "recorded a letter typed once the session is back")
            letters = [name for _, name in key_events(j.record())]
            if any(letter in letters for letter in "helo"):
                raise Failed(f"keys typed while reconnecting reached the new server: {letters}")
            print(f"outage {turn}: the strip's bottom at row {heights[-1][0]}, {heights[-1][1]} after "
                  f"{'typing' if typed else 'a second'}; the new server got {got[:2]}")
        if j.log().count(f"Reconnect strip: {KEYS_NOT_SENT}") != 1:
            raise Failed("the strip's line about typed keys was logged more than once for one outage")


TYPING_JOURNEYS = {
    "grabbed_keyboard_follows_the_focus_out": grabbed_keyboard_follows_the_focus_out,
    "keys_typed_while_reconnecting_are_said_lost": keys_typed_while_reconnecting_are_said_lost,
}
