"""Differential input journeys: the same scripted local input (XTest at the
client's display) sent once through `zulviewer` to `zul-demo-server
--desktop` and once through each reference client to its reference server
on an identical desktop (TigerVNC's viewer against x11vnc; xfreerdp against
freerdp-shadow-cli), each remote desktop's X server recording what it
received (`remote_input.RemoteRecord`). The records are compared case by
case and the table printed: the case, what the remote X server got through
zul, through each reference client, and the verdict. A reference client
that is not installed skips on a developer's machine and fails under
CI=true (`scripts/deps/tests/remote-input.txt`)."""
import subprocess
import time

import peer_needed
from journey import TIMEOUT, Failed, Journey, need_tools
from processes import end_process, free_port, wait_port
from remote_input import (MODIFIER_KEYSYMS, RemoteDesktop, buttons, keycodes_typed, keys_left_down, move_along,
                          open_one_to_one, typed_text, view_offset, xclip_copy, xclip_paste)


class Reference:
    """A reference client and server: the server shares `remote`, the
    client runs on the journey's display."""
    name = ""
    programs = ()

    def __init__(self, j, remote):
        self.j, self.remote, self.port = j, remote, free_port()
        self.procs = []

    def window(self, title):
        def found():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], env=self.j.home.env,
                                 capture_output=True, text=True, timeout=TIMEOUT).stdout.split()
            return out[-1] if out else None
        return self.j.wait(found, f"mapped the {self.name} client's window")

    def close(self):
        for p in reversed(self.procs):
            end_process(p, TIMEOUT)


class Vnc(Reference):
    name = "TigerVNC/x11vnc"
    programs = (("xtigervncviewer", "tigervnc-viewer"), ("x11vnc", "x11vnc"))

    def start(self):
        server = subprocess.Popen(["x11vnc", "-display", self.remote.display, "-rfbport", str(self.port), "-localhost",
                                   "-nopw", "-forever", "-shared", "-quiet"], env=self.remote.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(server)
        wait_port(self.port, server, "x11vnc", TIMEOUT, Failed)
        self.procs.append(subprocess.Popen(["xtigervncviewer", "-SecurityTypes", "None", f"127.0.0.1::{self.port}"],
                                           env=self.j.home.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        return self.window("TigerVNC")


class Rdp(Reference):
    name = "xfreerdp/freerdp-shadow"
    programs = (("xfreerdp", "freerdp2-x11"), ("freerdp-shadow-cli", "freerdp2-shadow-x11"))

    def start(self):
        server = subprocess.Popen(["freerdp-shadow-cli", f"/port:{self.port}", "/bind-address:127.0.0.1", "-auth",
                                   "/sec:tls"], env=self.remote.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.procs.append(server)
        wait_port(self.port, server, "freerdp-shadow-cli", TIMEOUT, Failed)
        self.procs.append(subprocess.Popen(["xfreerdp", f"/v:127.0.0.1:{self.port}", "/cert:ignore", "/sec:tls",
                                            "/u:journey", "/p:journey", "/size:1280x720", "/log-level:ERROR"],
                                           env=self.j.home.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        return self.window("FreeRDP")


# -- the script: each case sends its input, then sums up what the remote got

def key_tokens(events):
    """The keys pressed, modifiers left out: each by its keysym, a
    character beyond ASCII by itself (its keysym's name is one of two: X's
    own, EuroSign, or the Unicode one, U20AC, and both type it)."""
    out = []
    for e in events:
        if e["event"] != "key" or not e["down"] or e["keysym"] in MODIFIER_KEYSYMS:
            continue
        text = e["text"]
        out.append(text if len(text) == 1 and ord(text) > 0x7e else e["keysym"])
    return out


def keys_case(send):
    def case(c):
        send(c)
        return lambda events: f"{typed_text(events)!r} {' '.join(key_tokens(events))}" + (
            f" (keycodes {keys_left_down(events)} left down)" if keys_left_down(events) else "")
    return case


def pressed(events):
    return " ".join(f"{b}{'v' if d else '^'}" for b, d in buttons(events))


class Client:
    """One client's window, where the remote desktop's 0,0 is in it, and the
    remote desktop's environment."""

    def __init__(self, j, window, offset, remote_env):
        self.j, self.window, (self.ox, self.oy), self.remote_env = j, window, offset, remote_env
        self.procs = []

    def close(self):
        for p in self.procs:
            end_process(p, TIMEOUT)

    def layout(self, *layout):
        """The same layout here and on the remote desktop."""
        if getattr(self, "current", None) == layout:
            return
        self.current = layout
        for env in (self.j.home.env, self.remote_env):
            subprocess.run(["setxkbmap", *layout], env=env, check=True, timeout=TIMEOUT, capture_output=True)
        # Time for each end to read the new keymap.
        time.sleep(1.0)

    def at(self, x, y):
        return [str(x + self.ox), str(y + self.oy)]

    def move(self, x, y, *then):
        self.j.xdotool("mousemove", "--window", self.window, *self.at(x, y), *then)


def moves(count, held):
    path = [(200 + (i % 200), 300 + 2 * (i // 200)) for i in range(count)]

    def case(c):
        c.move(*path[0], "sleep", "0.2", *(["mousedown", "1"] if held else []))
        move_along(c.j, c.window, [(x + c.ox, y + c.oy) for x, y in path[1:]])
        if held:
            c.j.xdotool("sleep", "0.2", "mouseup", "1")

        def summary(events):
            got = {(e["x"], e["y"]) for e in events if e["event"] == "motion" and (not held or e["buttons"] & 1)}
            arrived = sum(1 for p in path[1:] if p in got)
            last = [(e["x"], e["y"]) for e in events if e["event"] == "motion"]
            return (f"{arrived}/{count - 1} positions{' with button 1 held' if held else ''}, last at "
                    f"{last[-1] if last else None}" + (f", {pressed(events)}" if held else ""))
        return summary
    return case


def clicks(button_list, repeat=1, delay=80):
    def case(c):
        c.move(600, 200, "sleep", "0.2")
        for b in button_list:
            c.j.xdotool("click", "--repeat", str(repeat), "--delay", str(delay), str(b))
            time.sleep(0.15)

        def summary(events):
            where = {(e["x"], e["y"]) for e in events if e["event"] == "button"}
            return pressed(events) + (f" at {sorted(where)}" if where != {(600, 200)} else "")
        return summary
    return case


def held(code, seconds):
    """One key held down past the desktop's repeat delay, then let go."""
    def case(c):
        c.j.keycode(code, True)
        time.sleep(seconds)
        c.j.keycode(code, False)

        def summary(events):
            downs = [e for e in events if e["event"] == "key" and e["down"] and e["keycode"] == code]
            left = keys_left_down(events)
            # How many repeats depends on the moment; that it repeats does not.
            return (f"{typed_text(events)[:1]!r} {'repeats' if len(downs) > 1 else 'once' if downs else 'never'}"
                    + (f" (keycodes {left} left down)" if left else ", released"))
        return summary
    return case


def copied_here(text):
    """A copy made here by another program (xclip) while the client's window
    has the focus: what the remote desktop's CLIPBOARD then pastes."""
    def case(c):
        proc = xclip_copy(c.j.home.env, text)
        c.procs.append(proc)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and xclip_paste(c.remote_env) != text:
            time.sleep(0.2)

        def summary(_events):
            got = xclip_paste(c.remote_env)
            return "the copy" if got == text else f"not the copy: {got!r}"
        return summary
    return case


def keycodes(codes, layout=None):
    def send(c):
        if layout:
            c.layout(*layout)
        keycodes_typed(c.j, codes)()
    return send


VNC, RDP = "TigerVNC/x11vnc", "xfreerdp/freerdp-shadow"
# The layout each case starts from: us, every XKB option cleared (the
# Compose case sets one).
US = ("us", "-option", "")

# (case, its input, what decides where the references differ): None (zul
# must match the references wherever they agree), a reference's name with
# why the protocol sides with it, or a judge(zul, references) returning
# the verdict, or None when zul is wrong.


# The moves zul may pass fewer than the best reference: while the server's
# acknowledgement of its motion window is late (a loaded machine) the
# window sends the newest position when it reopens, as its flow control
# asks, and the ones between are not sent. A stall (the pointer stopping
# after ten moves) is far past this.
MOTION_WINDOW_SLACK = 0.05


def as_many_as_the_best(zul, refs):
    """Pointer moves: the reference clients drop some (x11vnc coalesces);
    zul passes every one the best reference passes but what its motion
    window coalesces under load, and ends where they end."""
    def parts(summary):
        arrived, rest = summary.split("/", 1)
        return int(arrived), rest.split(" positions", 1)[1]
    z = parts(zul)
    best = max(parts(r)[0] for r in refs.values())
    if z[0] >= best * (1 - MOTION_WINDOW_SLACK) and all(parts(r)[1] == z[1] for r in refs.values()):
        coalesced = f" ({best - z[0]} coalesced by the motion window under load)" if z[0] < best else ""
        return f"same: zul passes {z[0]}, the best reference {best}{coalesced}"
    return None


def decided(want, why):
    def judge(zul, refs):
        return f"as the protocol asks: {why}" if zul == want else None
    return judge


def as_reference_or_typed(ref, typed, why):
    """A case a reference decides, unless that reference lost keys in this
    run: x11vnc maps a keysym it lacks onto a spare keycode of its own, and
    on a loaded machine a key now and then goes before the mapping has
    taken. The remote X server's record of exactly what was typed then
    still judges the viewer; the reference's record is shown beside it."""
    def judge(zul, refs):
        if zul == refs[ref]:
            return f"as {ref}: {why}"
        if zul == typed:
            return f"as typed, by the remote X server's record ({ref} lost keys in this run)"
        return None
    return judge


CASES = [
    ("text with shifted symbols", keys_case(lambda c: c.j.type("Hi, World! @#$%^&*()_+{}|:\"<>?~", delay=60)), None),
    ("digits and punctuation", keys_case(lambda c: c.j.type("0123456789 -=[]\\;',./`", delay=60)), None),
    ("non-ASCII through a spare keycode", keys_case(lambda c: c.j.type("aøb€", delay=80)),
     as_reference_or_typed(VNC, "'aøb€' a ø b €", "the key's character is sent, as RFB sends its keysym (RDP's "
                                                 "scancodes have none for a keycode of no key)")),
    ("special keys", keys_case(lambda c: c.j.key("Return", "Tab", "BackSpace", "Escape", "Delete", "Home", "End",
                                                 "Prior", "Next", "Up", "Down", "Left", "Right", "Insert", "F1",
                                                 "F5", "F12", delay=60)),
     (VNC, "one press and one release a key (xfreerdp's F5 repeated on the server while its release was late)")),
    # Num Lock on, the keypad's 1 2 3 + Enter, Num Lock off, its 1 (End).
    ("keypad with Num Lock on, then off", keys_case(keycodes([77, 87, 88, 89, 86, 104, 77, 87])),
     decided("'123+' KP_1 KP_2 KP_3 KP_Add KP_Enter End", "a keypad key without Num Lock goes as the key it stands "
                                                          "for (End), which the protocol names with no keypad "
                                                          "location; the references send KP_End")),
    ("Control+letters (Ctrl+A, Ctrl+W, Ctrl+E)", keys_case(keycodes([(37, 38), (37, 25), (37, 26)])), None),
    ("Caps Lock then letters", keys_case(keycodes([66, 38, 56, 66, 38])),
     (RDP, "the letters typed under Caps Lock are capitals (the key's character and its locks; x11vnc typed "
           "them small)")),
    ("AltGr+e, AltGr+q under de (both ends)", keys_case(keycodes([(108, 26), (108, 24)], layout=("de",))),
     (RDP, "AltGr's characters as typed (x11vnc now and then types with the keymap it read before the layout "
           "changed: ⅛ for AltGr+q)")),
    ("´ then e under de (both ends)", keys_case(keycodes([21, 26], layout=("de",))),
     decided("'é' é", "a dead key follows the local input method and the character it composes is sent (the "
                           "references send dead_acute and e for the remote's input method to compose)")),
    ("Ctrl+Q, Ctrl+H, Ctrl+O in a window", keys_case(keycodes([(37, 24), (37, 43), (37, 32)], layout=US)), None),
    ("' then e under us intl (both ends)", keys_case(keycodes([48, 26], layout=("us", "intl", "-option", ""))),
     decided("'é' é", "a dead key follows the local input method and the character it composes is sent (the "
                           "references send dead_acute and e for the remote's input method to compose)")),
    ("Compose, ' then e (both ends)", keys_case(keycodes([108, 48, 26], layout=("us", "-option", "",
                                                                           "-option", "compose:ralt"))),
     decided("'é' é", "Compose follows the local input method and the character it composes is sent (the "
                           "references send Multi_key, apostrophe and e)")),
    ("Super+a in a window", keys_case(keycodes([(133, 38)], layout=US)), None),
    ("a held key repeats", held(38, 1.2),
     (RDP, "a key held past the repeat delay repeats on the remote as it does here (TigerVNC's viewer with x11vnc "
           "typed it once)")),
    ("200 pointer moves", moves(201, held=False), as_many_as_the_best),
    ("200 pointer moves with button 1 held", moves(201, held=True), as_many_as_the_best),
    ("double click", clicks([1], repeat=2), None),
    ("triple click", clicks([1], repeat=3, delay=60), None),
    ("buttons 1-3, 8, 9", clicks([1, 2, 3, 8, 9]),
     decided("1v 1^ 2v 2^ 3v 3^ 8v 8^ 9v 9^", "every button's number passes unchanged (both references drop 8 "
                                              "and 9)")),
    ("wheel up, down", clicks([4, 5]), None),
    ("wheel left, right", clicks([6, 7]),
     decided("6v 6^ 7v 7^", "the wheel's x axis, buttons 6 and 7 on X (both references send none)")),
    ("a copy made here by another program", copied_here("copied elsewhere \u2192 \u00e9t\u00e9 42"),
     decided("the copy", "a local copy made while the window has the focus reaches the remote clipboard")),
]


def run_script(c, record):
    got = {}
    for name, case, _ in CASES:
        c.layout(*US)
        mark = record.mark()
        summarise = case(c)
        events = record.settle(mark, quiet=0.8)
        got[name] = summarise(events)
    return got


def in_terminal(c):
    # The remote terminal (cat into nothing) takes the keys.
    c.move(600, 200, "click", "1", "sleep", "0.3")


def input_as_reference_clients_send_it(viewer, server):
    """The same scripted input through zulviewer to the shared desktop and
    through TigerVNC's viewer to x11vnc and xfreerdp to freerdp-shadow on
    identical desktops (a table of cases: text with shifted symbols, digits
    and punctuation, non-ASCII through a spare keycode, special keys, the
    keypad with Num Lock on and off, Control+letters, Caps Lock, AltGr and
    a dead key under de at both ends, Ctrl+Q, Ctrl+H and Ctrl+O in a
    window, a dead key under us intl and Compose, Super+a, a held key's
    repeat, 200 pointer moves at a hand's pace with and without a button held, double
    and triple clicks, buttons 1-3, 8 and 9, the wheel's four directions,
    a copy made here by another program while the window has the focus),
    judged by each remote X server's own record: zul's record matches the
    reference clients' in every case where they agree with each other, and
    where they differ the protocol decides and the table says why (before:
    no move after the tenth, the wheel inverted, the "ø" and the keypad's
    keysyms lost, capitals under Caps Lock typed small)."""
    need_tools(("xterm", "xterm"), ("setxkbmap", "x11-xkb-utils"), ("xclip", "xclip"))
    references = [Vnc, Rdp]
    for ref in references:
        for program, package in ref.programs:
            peer_needed.need_program(program, package)
    terminal = ("sh", "-c", "stty -icanon -echo; cat > /dev/null")
    results = {}
    with RemoteDesktop(terminal=terminal) as ours, Journey(viewer, server, ["--desktop", ours.display],
                                                           pixels=False) as j:
        for ref in references:
            with RemoteDesktop(terminal=terminal) as theirs:
                client = ref(j, theirs)
                try:
                    window = client.start()
                    j.activate(window)
                    c = Client(j, window, view_offset(j, theirs.record, window), theirs.env)
                    in_terminal(c)
                    try:
                        results[ref.name] = run_script(c, theirs.record)
                    finally:
                        c.close()
                finally:
                    client.close()
        window = open_one_to_one(j)
        c = Client(j, window, view_offset(j, ours.record, window), ours.env)
        in_terminal(c)
        try:
            results["zul"] = run_script(c, ours.record)
        finally:
            c.close()

    names = ["zul"] + [r.name for r in references]
    wrong = []
    print("| case | " + " | ".join(names) + " | verdict |")
    print("|---|" + "---|" * (len(names) + 1))
    for case, _, decides in CASES:
        row = [results[n][case] for n in names]
        refs = dict(zip(names[1:], row[1:]))
        if callable(decides):
            verdict = decides(row[0], refs)
        elif all(r == row[0] for r in refs.values()):
            verdict = "same"
        elif decides and row[0] == refs[decides[0]]:
            verdict = f"as {decides[0]}: {decides[1]}"
        else:
            verdict = None
        if verdict is None:
            verdict = "WRONG: zul differs"
            wrong.append(case)
        print(f"| {case} | " + " | ".join(row) + f" | {verdict} |")
    if wrong:
        raise Failed("zul's remote record differs from what the reference clients' show in: " + "; ".join(wrong))


DIFFERENTIAL_JOURNEYS = {
    "input_as_reference_clients_send_it": input_as_reference_clients_send_it,
}
