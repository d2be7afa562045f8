"""The server's shared desktop (`zul-demo-server --desktop`, an X server of
its own): typing into its terminal, its clipboard both ways, a desktop that
is busy or gone, keys typed through resizes."""
import calendar
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey, need_tools, TIMEOUT, xvfb  # noqa: E402
from processes import end_process  # noqa: E402
from scratch import remove_scratch, scratch_folder  # noqa: E402
from steps import (character, connect_and_focus, crop, failure_line, find_rows, KC, key_events, picture, resized_count,
                   type_until_recorded)  # noqa: E402


def keys_released(events):
    """Keys reached the server, each press with its release."""
    actions = [a for a, _, _ in key_events(events)]
    return bool(actions) and actions.count("down") == actions.count("up")


# The remote terminal's first text lines on the shared desktop (xterm at
# +400+24 under openbox's title bar, where a viewer window narrower than the
# screen shows them however far its view scrolled): x, y, width, height.
TYPED_LINES = (406, 48, 300, 36)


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


SHARED_DESKTOP_JOURNEYS = {
    "desktop_typing_reaches_the_remote_terminal": desktop_typing_reaches_the_remote_terminal,
    "desktop_busy_says_so": desktop_busy_says_so,
    "desktop_gone_ends_the_session": desktop_gone_ends_the_session,
    "desktop_clipboard_both_ways": desktop_clipboard_both_ways,
    "desktop_keys_typed_through_resizes": desktop_keys_typed_through_resizes,
}
