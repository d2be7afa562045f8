"""Input judged by the remote X server itself: the viewer on the shared
desktop (`zul-demo-server --desktop :N`), and what that desktop's X server
received as read by `zul-journey-x-record` (the RECORD extension: every key
with its keysym and the text it types under the remote's layout, every
motion, button and wheel button, the selections' owners and targets), a
judge that is neither the viewer's nor the demo server's code.

`RemoteDesktop` is such a desktop (Xvfb, openbox, an xterm, the recorder);
`remote_record` starts the recorder on any display. The differential
journeys (`differential.py`) send the same input through reference clients
to reference servers on an identical desktop and compare the two records."""
import json
import os
import subprocess
import time

import xvfb
from journey import TIMEOUT, Failed, Journey, complete_lines, need_tools
from processes import end_process
from scratch import scratch_folder, remove_scratch  # noqa: E402
import steps  # noqa: E402

REMOTE_INPUT_JOURNEYS = {}


def journey(function):
    REMOTE_INPUT_JOURNEYS[function.__name__] = function
    return function


class RemoteRecord:
    """The recorder on one X display: its lines as they come (`events`,
    `mark`, `since`, `wait`)."""

    def __init__(self, display, work, name="remote"):
        program = os.environ.get("ZUL_X_RECORD")
        if not program or not os.path.exists(program):
            raise Failed("ZUL_X_RECORD names no zul-journey-x-record (CTest sets it)")
        self.path = os.path.join(work, f"{name}-x-record.jsonl")
        self.proc = subprocess.Popen([program, self.path], env=dict(os.environ, DISPLAY=display),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.wait(lambda e: e["event"] == "ready", "the remote X server's recorder started", mark=0)

    def events(self):
        return [json.loads(line) for line in complete_lines(self.path) if line]

    def mark(self):
        return len(self.events())

    def since(self, mark):
        return self.events()[mark:]

    def wait(self, done, what, mark=None, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            events = self.events() if mark is None else self.since(mark)
            found = [e for e in events if done(e)]
            if found:
                return found
            if self.proc.poll() is not None:
                raise Failed(f"the remote X server's recorder ended ({self.proc.stderr.read().strip()})")
            time.sleep(0.05)
        raise Failed(f"the remote X server never {what}")

    def settle(self, mark, quiet=0.5, timeout=TIMEOUT):
        """The events since `mark` once none came for `quiet` seconds."""
        end = time.monotonic() + timeout
        count, since = -1, time.monotonic()
        while time.monotonic() < end:
            n = len(self.since(mark))
            if n != count:
                count, since = n, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
            time.sleep(0.05)
        return self.since(mark)

    def stop(self):
        end_process(self.proc, TIMEOUT)


MODIFIER_KEYSYMS = {"Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "Meta_L", "Meta_R",
                    "Super_L", "Super_R", "ISO_Level3_Shift", "Mode_switch", "Caps_Lock", "Num_Lock"}


def typed_text(events):
    """The text the keys since a mark typed on the remote, as a program
    there reads it (each key down's text under its state)."""
    return "".join(e["text"] for e in events if e["event"] == "key" and e["down"])


def key_downs(events, modifiers=False):
    """The keysyms of the keys pressed, modifiers left out unless asked."""
    return [e["keysym"] for e in events if e["event"] == "key" and e["down"]
            and (modifiers or e["keysym"] not in MODIFIER_KEYSYMS)]


def keys_left_down(events):
    down = {}
    for e in events:
        if e["event"] == "key":
            down[e["keycode"]] = e["down"]
    return [k for k, d in down.items() if d]


def buttons(events):
    return [(e["button"], e["down"]) for e in events if e["event"] == "button"]


def motions(events):
    return [(e["x"], e["y"]) for e in events if e["event"] == "motion"]


class RemoteDesktop:
    """A shared desktop's own X server: Xvfb at 1280x720 with openbox, an
    xterm (`-e /bin/sh`, its scrollback of 500 lines) at +400+24 and the
    recorder; `layout` is setxkbmap's arguments there."""

    def __init__(self, layout=("us",), terminal=("/bin/sh",)):
        self.work = scratch_folder("journey-remote-")
        self.procs = []
        saved = os.environ.get("DISPLAY")
        os.environ.pop("DISPLAY", None)
        self.procs.append(xvfb.start("1280x720x24"))
        self.display = os.environ.get("DISPLAY")
        if saved is not None:
            os.environ["DISPLAY"] = saved
        else:
            os.environ.pop("DISPLAY", None)
        if not self.display:
            raise Failed("the remote side's Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=self.display, HOME=self.work, PS1="$ ")
        subprocess.run(["setxkbmap", *layout], env=self.env, check=True, timeout=TIMEOUT, capture_output=True)
        self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        time.sleep(0.3)
        if terminal:
            self.procs.append(subprocess.Popen(["xterm", "-geometry", "60x20+400+24", "-sl", "500", "-fa", "Monospace",
                                                "-fs", "11", "-e", *terminal], env=self.env, cwd=self.work,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.record = RemoteRecord(self.display, self.work)

    def close(self):
        self.record.stop()
        for p in reversed(self.procs):
            end_process(p, TIMEOUT)
        remove_scratch(self.work)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def zul_on(remote, viewer, server, **journey_args):
    """A Journey against `zul-demo-server --desktop` sharing `remote`, the
    desktop shown 1:1 at its size (1280x720)."""
    j = Journey(viewer, server, ["--desktop", remote.display], **journey_args)
    return j


def open_one_to_one(j, *defaults):
    """Opens the session with the desktop 1:1 and unscaled (and the user
    defaults' lines `defaults`); returns the window."""
    config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
    os.makedirs(config, mode=0o700, exist_ok=True)
    with open(os.path.join(config, "defaults.ini"), "w") as f:
        f.write(f"[defaults]\ndisplayScaleToFit@127.0.0.1:{j.port}=b:false\n"
                "connectionAdaptiveResolution=b:false\nconnectionResolution=s:(1280, 720)\n"
                + "".join(line + "\n" for line in defaults))
    window = steps.connect_and_focus(j)
    j.wait_log("Display mapped: 1 heads, 1280x720")
    return window


def view_offset(j, record, window, at=(300, 300)):
    """Where the remote desktop's 0,0 is in the window: moves to `at` and
    near it and the positions the remote X server got, until two agree
    (TigerVNC's viewer sends no motion before a first click into its
    window: a click there then)."""
    mark = record.mark()
    j.xdotool("mousemove", "--window", window, str(at[0]), str(at[1]))
    try:
        record.wait(lambda e: e["event"] == "motion", "moved", mark, timeout=3)
    except Failed:
        j.xdotool("click", "1")
        record.wait(lambda e: e["event"] in ("motion", "button"), f"got the pointer moved to {at} in the window",
                    mark)
    last = None
    for step in range(1, 20):
        to = (at[0] + 7 * step, at[1] + 5 * step)
        mark = record.mark()
        j.xdotool("mousemove", "--window", window, str(to[0]), str(to[1]))
        got = record.wait(lambda e: e["event"] == "motion", f"got the pointer moved to {to} in the window", mark)
        time.sleep(0.2)
        got = [e for e in record.since(mark) if e["event"] == "motion"][-1]
        offset = (to[0] - got["x"], to[1] - got["y"])
        if offset == last:
            return offset
        last = offset
    raise Failed(f"the remote desktop's place in the window never settled (last {last})")


def moves_path(count, start=(200, 150)):
    """`count` positions, each a new one: a zig-zag of 1-pixel steps in a
    band 400 pixels wide."""
    path = []
    x, y = start
    for i in range(count):
        row, col = divmod(i, 400)
        path.append((x + (col if row % 2 == 0 else 399 - col), y + row * 3))
    return path


def move_along(j, window, path, pause=0.025):
    """XTest moves along `path` (window coordinates), in chunks of xdotool
    commands with a short pause between moves, as a hand moves a mouse."""
    for i in range(0, len(path), 100):
        args = []
        for x, y in path[i:i + 100]:
            args += ["mousemove", "--window", window, str(x), str(y), "sleep", str(pause)]
        j.xdotool(*args)


@journey
def desktop_pointer_moves_reach_the_remote(viewer, server):
    """On the shared desktop, judged by its X server's own record: 1,000
    pointer moves in a row arrive in order (all but a few that GTK merges
    when a frame is late), their last at its place (the pointer stopped
    after the tenth: the viewer held every motion
    after ten until an acknowledgement the desktop never sent); 400 moves
    faster than a frame with no button held arrive too (GTK merged them
    and a quarter were lost); a drag's
    moves arrive between its press and release with the button held (the
    press and the release came alone and a dragged window jumped); the
    wheel turned up after a move lands where the pointer is, as button 4
    (button 5: inverted; and where the last click was)."""
    need_tools(("xterm", "xterm"), ("setxkbmap", "x11-xkb-utils"))
    with RemoteDesktop() as remote, zul_on(remote, viewer, server, pixels=False) as j:
        window = open_one_to_one(j)
        record = remote.record
        ox, oy = view_offset(j, record, window)
        path = moves_path(1000)
        mark = record.mark()
        # At a hand's pace (40 a second): GTK gives a widget one motion a
        # frame, the latest, when no button is held.
        move_along(j, window, [(x + ox, y + oy) for x, y in path], pause=0.025)
        want = path[-1]
        try:
            record.wait(lambda e: e["event"] == "motion" and (e["x"], e["y"]) == want,
                        f"got the last of 1,000 moves at {want}", mark, timeout=30)
        except Failed:
            pass  # said below, with how many came
        got = motions(record.settle(mark))
        seen = set(got)
        missing = [p for p in path if p not in seen]
        print(f"1,000 moves: the remote X server got {len(got)} motions, {len(path) - len(missing)} of the 1,000 "
              f"positions")
        # GTK hands a widget one motion a frame: a frame late on a loaded
        # machine merges two moves now and then; a pointer that stops (as
        # after the tenth) or loses its way fails.
        if len(missing) > 10 or want in missing:
            index = {p: i for i, p in enumerate(path)}
            gaps = sorted(index[p] for p in missing)
            raise Failed(f"{len(missing)} of the 1,000 moves never reached the remote X server (moves number "
                         f"{', '.join(str(i + 1) for i in gaps[:40])})")
        index = {p: i for i, p in enumerate(path)}
        order = [index[p] for p in got if p in index]
        if order != sorted(order):
            raise Failed("the moves reached the remote X server out of order")

        # Faster than a frame (250 moves a second, no button held): GDK
        # merges a frame's motions into one event and keeps no history of
        # them; the X server's own motions give the ones between.
        fast = moves_path(400, start=(200, 320))
        mark = record.mark()
        move_along(j, window, [(x + ox, y + oy) for x, y in fast], pause=0.004)
        try:
            record.wait(lambda e: e["event"] == "motion" and (e["x"], e["y"]) == fast[-1],
                        f"got the last of 400 fast moves at {fast[-1]}", mark, timeout=30)
        except Failed:
            pass  # said below, with how many came
        seen = set(motions(record.settle(mark)))
        lost = [p for p in fast if p not in seen]
        print(f"400 moves faster than a frame: {len(fast) - len(lost)} of the 400 positions arrived")
        if len(lost) > 4 or fast[-1] in lost:
            raise Failed(f"{len(lost)} of 400 moves faster than a frame never reached the remote X server")

        # A drag: press, 30 moves, release.
        mark = record.mark()
        start = (500 + ox, 400 + oy)
        j.xdotool("mousemove", "--window", window, *map(str, start), "sleep", "0.1", "mousedown", "1")
        drag = [(500 + i * 5, 400 + i * 2) for i in range(1, 31)]
        move_along(j, window, [(x + ox, y + oy) for x, y in drag])
        j.xdotool("sleep", "0.1", "mouseup", "1")
        record.wait(lambda e: e["event"] == "button" and not e["down"], "got the drag's release", mark)
        events = record.settle(mark)
        press = next(i for i, e in enumerate(events) if e["event"] == "button" and e["down"])
        release = next(i for i, e in enumerate(events) if e["event"] == "button" and not e["down"])
        held = [(e["x"], e["y"]) for e in events[press:release] if e["event"] == "motion" and e["buttons"] & 1]
        print(f"drag: {len(held)} motions with button 1 held between its press and release")
        if len(held) < 25 or held[-1] != drag[-1]:
            raise Failed(f"the drag's moves did not arrive with the button held ({len(held)} of 30, last "
                         f"{held[-1] if held else None}, want {drag[-1]})")
        if (events[release]["x"], events[release]["y"]) != drag[-1]:
            raise Failed(f"the drag ended at {events[release]['x']},{events[release]['y']}, not {drag[-1]}")

        # The wheel after a move, no click: where the pointer is, button 4 up.
        for x_button, name in (("4", "up"), ("5", "down"), ("6", "left"), ("7", "right")):
            mark = record.mark()
            to = (700, 200) if name in ("up", "left") else (720, 260)
            j.xdotool("mousemove", "--window", window, str(to[0] + ox), str(to[1] + oy), "sleep", "0.3",
                      "click", x_button)
            found = record.wait(lambda e: e["event"] == "button", f"got the wheel {name}", mark)
            time.sleep(0.2)
            got = [(e["button"], e["down"], e["x"], e["y"]) for e in record.since(mark) if e["event"] == "button"]
            want = [(int(x_button), True, *to), (int(x_button), False, *to)]
            print(f"wheel {name}: {got}")
            if got != want:
                raise Failed(f"the wheel {name} reached the remote X server as {got}, not {want}")
        print("ok: every move, the drag's moves and the wheel reached the remote X server where the pointer was")


def keycodes_typed(j, codes):
    """X keycodes pressed and released one after the other, as a keyboard
    sends them (`codes`: a keycode, or a tuple of keycodes held together)."""
    def send():
        for code in codes:
            group = code if isinstance(code, tuple) else (code,)
            for k in group:
                j.keycode(k, True)
                time.sleep(0.04)
            for k in reversed(group):
                j.keycode(k, False)
                time.sleep(0.04)
            time.sleep(0.08)
    return send


@journey
def desktop_typing_judged_by_the_remote(viewer, server):
    """On the shared desktop, judged by its X server's own record, a table
    of cases typed into the viewer's window: "aøb" through `xdotool type`,
    which types the "ø" the viewer's keymap lacks through a spare keycode
    bound for that key alone, arrives as "aøb" (the "ø" never reached the
    server); under `us intl` on the viewer's side, the apostrophe key (a
    dead acute there) and then "e", the keys a person presses, arrive as
    "é", as do ´ and e under `de` and Compose, ' and e; AltGr+e under `de`
    arrives as "€"; shifted symbols arrive as typed. No key is left down
    on the remote."""
    need_tools(("xterm", "xterm"), ("setxkbmap", "x11-xkb-utils"))
    wrong = []
    with RemoteDesktop() as remote, zul_on(remote, viewer, server, pixels=False) as j:
        window = open_one_to_one(j)
        record = remote.record
        # The remote terminal has the keyboard there.
        j.xdotool("mousemove", "--window", window, "600", "200", "click", "1")
        time.sleep(0.3)

        def case(name, want, send, layout=("us",)):
            subprocess.run(["setxkbmap", *layout], env=j.home.env, check=True, timeout=TIMEOUT, capture_output=True)
            time.sleep(0.3)
            j.activate(window)
            mark = record.mark()
            send()
            try:
                record.wait(lambda e: e["event"] == "key", f"got a key of {name}", mark, timeout=10)
            except Failed:
                pass
            events = record.settle(mark, quiet=0.8)
            got = typed_text(events)
            verdict = "ok" if got == want and not keys_left_down(events) else "WRONG"
            print(f"{verdict}: {name}: the remote X server typed {got!r} (want {want!r}); keys {key_downs(events)}")
            if verdict != "ok":
                wrong.append(f"{name}: typed {got!r}, not {want!r}"
                             + (f", keycodes {keys_left_down(events)} left down" if keys_left_down(events) else ""))

        case("aøb through a spare keycode (xdotool type)", "aøb", lambda: j.type("aøb", delay=80))
        case("shifted symbols", "Hi! @#$%^&*()_+{}|:\"<>?~",
             lambda: j.type("Hi! @#$%^&*()_+{}|:\"<>?~", delay=60))

        # The apostrophe key (dead_acute under us intl), then e.
        case("' then e under us intl (the keys a person presses)", "é", keycodes_typed(j, [48, 26]),
             layout=("-layout", "us", "-variant", "intl"))
        case("´ then e under de (its dead acute key)", "é", keycodes_typed(j, [21, 26]), layout=("de",))
        case("Compose (Right Alt), ' and e under us with compose:ralt", "é", keycodes_typed(j, [108, 48, 26]),
             layout=("-layout", "us", "-option", "", "-option", "compose:ralt"))
        case("AltGr+e under de", "€", keycodes_typed(j, [(108, 26)]), layout=("-layout", "de", "-option", ""))
        subprocess.run(["setxkbmap", "-layout", "us", "-option", ""], env=j.home.env, timeout=TIMEOUT,
                       capture_output=True)
    if wrong:
        raise Failed("; ".join(wrong))


# The remote terminal's text area (the xterm at +400+24): its first lines.
TERMINAL_TOP = (406, 30, 400, 120)


@journey
def desktop_wheel_up_scrolls_the_remote_terminal_up(viewer, server):
    """On the shared desktop, the remote terminal full of lines (seq 1 300)
    and the pointer over it in the viewer's window: five notches of the
    wheel turned up reach the remote X server as button 4 and scroll the
    terminal back (its first lines change: earlier lines show); five
    notches down bring it back to the bottom, as it was (the wheel was
    inverted: up pressed button 5, which at the bottom scrolls nothing).
    The remote screen is kept as `wheel-up.png` in the journey's folder
    when ZUL_JOURNEY_KEEP names a folder."""
    need_tools(("xterm", "xterm"), ("setxkbmap", "x11-xkb-utils"))
    with RemoteDesktop() as remote, zul_on(remote, viewer, server) as j:
        window = open_one_to_one(j)
        record = remote.record
        ox, oy = view_offset(j, record, window)
        j.xdotool("mousemove", "--window", window, str(600 + ox), str(200 + oy), "click", "1")
        time.sleep(0.3)
        j.type("seq 1 300", delay=30)
        j.key("Return")
        time.sleep(1.0)
        bottom = steps.crop(steps.picture(remote.env), *TERMINAL_TOP)

        def turn(button, what):
            mark = record.mark()
            j.xdotool("click", "--repeat", "5", "--delay", "60", button)
            record.wait(lambda e: e["event"] == "button", f"got the wheel {what}", mark)
            record.settle(mark, quiet=0.8)
            return [b for b, down in buttons(record.since(mark)) if down]

        up = turn("4", "up")
        scrolled = steps.picture(remote.env)
        keep = os.environ.get("ZUL_JOURNEY_KEEP")
        if keep:
            os.makedirs(keep, exist_ok=True)
            subprocess.run(["import", "-window", "root", os.path.join(keep, "wheel-up.png")], env=remote.env,
                           timeout=TIMEOUT, check=False)
        after_up = steps.crop(scrolled, *TERMINAL_TOP)
        down = turn("5", "down")
        after_down = steps.crop(steps.picture(remote.env), *TERMINAL_TOP)
        print(f"wheel up reached the remote as buttons {up}, down as {down}")
        if up != [4] * 5 or down != [5] * 5:
            raise Failed(f"the wheel reached the remote X server as {up} (up) and {down} (down), not 4s and 5s")
        if after_up == bottom:
            raise Failed("five notches up did not scroll the remote terminal back")
        if after_down != bottom:
            raise Failed("five notches down did not bring the remote terminal back to its bottom")
        print("ok: wheel up scrolled the remote terminal back, wheel down to its bottom again")


@journey
def grabbed_keys_reach_the_remote(viewer, server):
    """With the keyboard grab set to always, in a windowed session, the
    keys the window manager binds (openbox: Alt+F4 closes the window,
    Super+e starts a program) reach the remote X server, judged by its own
    record, and the viewer's window stays open (with the grab never,
    openbox closes it); the release chord (Ctrl+Alt) lets the grab go."""
    need_tools(("xterm", "xterm"))
    terminal = ("sh", "-c", "stty -icanon -echo; cat > /dev/null")
    with RemoteDesktop(terminal=terminal) as remote, zul_on(remote, viewer, server, pixels=False) as j:
        window = open_one_to_one(j, "keyboardGrabMode=s:always")
        j.wait_log("Keyboard grab: taken")
        j.xdotool("mousemove", "--window", window, "600", "200", "click", "1", "sleep", "0.3")
        for name, codes, want in (("Alt+F4", [(64, 70)], ["Alt_L", "F4"]),
                                  ("Super+e", [(133, 26)], ["Super_L", "e"])):
            mark = remote.record.mark()
            keycodes_typed(j, codes)()
            events = remote.record.settle(mark, quiet=0.8)
            got = key_downs(events, modifiers=True)
            if got != want or keys_left_down(events):
                raise Failed(f"{name} with the grab gave the remote {got} (keycodes {keys_left_down(events)} left "
                             f"down), not {want}")
            if str(window) not in j.windows():
                raise Failed(f"{name} with the grab closed the viewer's window")
            print(f"ok: {name} with the grab reached the remote as {got}, the window stays")
        released = j.log().count("Keyboard grab: released")
        keycodes_typed(j, [(37, 64)])()
        j.wait(lambda: j.log().count("Keyboard grab: released") > released, "let the grab go on Ctrl+Alt")
        print("ok: Ctrl+Alt let the keyboard grab go")


def xclip_copy(env, text):
    """xclip owning CLIPBOARD with `text` on the display of `env` (until
    another program takes it)."""
    proc = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.stdin.write(text.encode())
    proc.stdin.close()
    return proc


def xclip_paste(env, target=None):
    """CLIPBOARD's text as `target` (xclip's own choice when None), or None
    when the owner gave none."""
    got = subprocess.run(["xclip", "-selection", "clipboard", "-o", *(["-t", target] if target else [])], env=env,
                         capture_output=True, timeout=10)
    return got.stdout.decode("utf-8", "replace") if got.returncode == 0 else None


@journey
def desktop_clipboard_judged_by_both_x_servers(viewer, server):
    """The clipboard between the viewer's display and the shared desktop,
    judged on both X servers (a table of cases, xclip at each end, the
    remote's selections as its recorder saw them): a text copied here by
    another program seconds after the viewer's window took the focus
    reaches the remote CLIPBOARD without leaving the window (it was sent
    only within a second of the focus); a text the remote copies is offered here, once the
    person has left the window, as UTF8_STRING, STRING, TEXT and
    text/plain;charset=utf-8, each pasting the text (STRING in Latin-1, a
    character it lacks as "?"; TEXT in either);
    a text copied here after that, the window activated again, reaches the
    remote and stays here: the remote's older text does not come back over
    it."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"), ("setxkbmap", "x11-xkb-utils"))
    procs = []
    wrong = []
    with RemoteDesktop(terminal=None) as remote, zul_on(remote, viewer, server, pixels=False) as j:
        try:
            window = open_one_to_one(j)
            procs.append(subprocess.Popen(["xterm", "-title", "elsewhere", "-geometry", "20x5+0+0"], env=j.home.env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            elsewhere = j.wait(lambda: j.windows("elsewhere"), "mapped a second local window")[0]
            j.activate(window)
            j.click_view(window)
            # Seconds after the focus came: a copy made while the person
            # stays in the session (once sent only within a second of it).
            time.sleep(2.5)

            def case(name, ok, what, timeout=10):
                try:
                    j.wait(ok, what, timeout=timeout)
                    print(f"ok: {name}")
                except Failed as e:
                    print(f"WRONG: {name}: {e}")
                    wrong.append(name)

            # A copy made here with the viewer's window focused.
            focused_text = "copied here, the viewer focused \u2192 \u00e9t\u00e9"
            procs.append(xclip_copy(j.home.env, focused_text))
            case("a local copy made while the viewer has the focus reaches the remote",
                 lambda: xclip_paste(remote.env) == focused_text, "put the local copy on the remote CLIPBOARD")

            # A copy on the remote, the window left: every text target here.
            remote_text = "from the remote \u2014 stra\u00dfe"
            procs.append(xclip_copy(remote.env, remote_text))
            j.wait(lambda: any("desktop's clipboard holds" in line for line in j.server_lines),
                   "took the remote text from the desktop's CLIPBOARD")
            j.activate(elsewhere)
            case("the remote copy is pasted here once the window is left",
                 lambda: xclip_paste(j.home.env, "UTF8_STRING") == remote_text, "put the remote text here")
            targets = (xclip_paste(j.home.env, "TARGETS") or "").split()
            print(f"the remote copy is offered here as {targets}")
            utf8 = remote_text.encode()
            latin1 = remote_text.encode("latin-1", "replace")  # a character Latin-1 lacks as "?"
            for target, wants in (("UTF8_STRING", (utf8,)), ("STRING", (latin1,)), ("TEXT", (utf8, latin1)),
                                  ("text/plain;charset=utf-8", (utf8,))):
                got = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", target], env=j.home.env,
                                     capture_output=True, timeout=10).stdout
                if target not in targets or got not in wants:
                    print(f"WRONG: the remote copy as {target}: {got!r} (offered: {target in targets})")
                    wrong.append(f"the remote copy as {target}")
                else:
                    print(f"ok: the remote copy pastes as {target}: {got!r}")

            # A newer copy here, the window activated again.
            newer = "newer, copied here after the remote's"
            procs.append(xclip_copy(j.home.env, newer))
            time.sleep(0.3)
            j.activate(window)
            case("the newer local copy reaches the remote", lambda: xclip_paste(remote.env) == newer,
                 "put the newer local copy on the remote CLIPBOARD")
            time.sleep(2)
            j.activate(elsewhere)
            time.sleep(2)
            here = xclip_paste(j.home.env)
            if here != newer:
                print(f"WRONG: the local clipboard holds {here!r} after the window was left, not the newer copy")
                wrong.append("the remote's older text came back over the newer local copy")
            else:
                print("ok: the newer local copy stays here")
            owners = [e for e in remote.record.events() if e["event"] == "selection" and e["selection"] == "CLIPBOARD"]
            print(f"the remote CLIPBOARD changed hands {len(owners)} times; its targets last "
                  f"{owners[-1]['targets'] if owners else None}")
        finally:
            for p in procs:
                end_process(p, TIMEOUT)
    if wrong:
        raise Failed("; ".join(wrong))
