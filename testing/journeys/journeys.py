#!/usr/bin/env python3
"""The user journeys: each one what a person does with zulviewer, judged by
what the recording demo server received, the viewer's exit status and log,
and the window's pixels (see journey.py for the harness).

  journeys.py <journey> <zulviewer> <zul-demo-server>
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey, need_tools, run, xvfb  # noqa: E402


def keys_of(events):
    return [e for e in events if e["event"] == "key"]


def connect_and_focus(j, **open_args):
    """Opens the demo session by token and waits for the desktop to show;
    returns the session window."""
    j.open_viewer(**open_args)
    j.wait_log("Display mapped: 1 heads")
    j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
    window = j.window()
    j.activate(window)
    return window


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
        record = j.record()
        opened = {e["channel"] for e in record if e["event"] == "channel_open"}
        for channel in ("zul::display", "zul::input", "zul::clipboard"):
            if channel not in opened:
                raise Failed(f"the record shows no {channel} opening: {sorted(opened)}")
        if not any(e["event"] == "session_confirmed" for e in record):
            raise Failed("the record shows no confirmed session")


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


def bad_entries_say_why(viewer, server):
    """An address or connection file that cannot work: the start screen and
    one line on standard error say what failed and what to do, the line
    names the log file, and with --exit-on-failure the program ends with
    the documented status."""
    with Journey(viewer, server) as j:
        folder = os.path.join(j.home.root, "folder.zul")
        os.mkdir(folder)
        garbage = os.path.join(j.home.root, "garbage.zul")
        with open(garbage, "w") as f:
            f.write("[[[ not a connection file\n")
        cases = [
            # entry, exit status, what the line and the screen must hold
            ("zul://no-such-host.invalid?transport=websocket", 2, ["no-such-host.invalid", "Check the host name."]),
            (f"zul://127.0.0.1:{closed_port()}?transport=websocket", 2, ["Connection refused", "Check the port"]),
            ("zul://127.0.0.1:99999", 4, ["Invalid port number", "Correct it"]),
            (os.path.join(j.home.root, "missing.zul"), 4, ["missing.zul", "No such file or directory"]),
            (folder, 4, ["folder.zul", "Not a regular file"]),
            (garbage, 4, ["garbage.zul", "not a key-value pair"]),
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


def changed_certificate_warns(viewer, server):
    """A server whose certificate is not the one trusted for it: the prompt
    is the distinct warning, Escape cancels without an error, and the trust
    stored for the server stays as it was."""
    with Journey(viewer, server) as j:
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


def server_gone_says_so(viewer, server):
    """The server goes away mid-session: the start screen says so and what
    to do, one line on standard error, no GLib critical, and the program
    ends with the session-lost status under --exit-on-failure."""
    with Journey(viewer, server) as j:
        j.open_viewer(args=["--exit-on-failure"])
        j.wait_log("Flow state: connected")
        j.stop_server(kill=True)
        got = j.wait_exit()
        output = "".join(j.viewer_output)
        if got != 5:
            raise Failed(f"exit status {got}, not 5: {output}")
        if "CRITICAL" in output:
            raise Failed(f"GLib criticals on the way: {output}")
        line = failure_line(j)
        if not line or "Transport Error" not in line or "went away" not in line:
            raise Failed(f"the failure line is {line!r}")
        if "Start screen: Disconnected: Transport Error" not in j.log():
            raise Failed("the start screen did not say the session was lost")
def super_ctrl_click_and_layout(viewer, server, defaults="", table=None):
    """Linux conventions by default: Super reaches the server as the
    Windows (Meta) key, Ctrl+click as a left click with Ctrl held (not a
    right click), and the keyboard layout arrives in the Linux field as
    XKB names it. `defaults` replaces the user defaults (for the table of
    other settings); `table` collects what the server got."""
    with Journey(viewer, server) as j:
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\n" + defaults)
        window = connect_and_focus(j)
        mark = j.mark()
        j.click_view(window)
        # A plain click: the number the protocol gives the left button.
        left = j.wait_record(lambda e: e["event"] == "button" and e["action"] == "down", "recorded a click",
                             mark)[0]["button"]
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


# The remote terminal's first text lines on the shared desktop (xterm at
# +400+24 under openbox's title bar, where a viewer window narrower than the
# screen shows them however far its view scrolled): x, y, width, height.
TYPED_LINES = (406, 48, 300, 36)


def picture(display_env, window="root"):
    """A window's pixels: (width, height, RGB bytes)."""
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
    work = tempfile.mkdtemp(prefix="journey-desktop-")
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
            # 1:1, not scaled to the window (kept per host and port).
            config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
            os.makedirs(config, mode=0o700, exist_ok=True)
            with open(os.path.join(config, "defaults.ini"), "w") as f:
                f.write(f"[defaults]\ndisplayScaleToFit@127.0.0.1:{j.port}=b:false\n")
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
        shutil.rmtree(work, ignore_errors=True)


JOURNEYS = {
    "connected_shows_the_desktop": connected_shows_the_desktop,
    "bad_entries_say_why": bad_entries_say_why,
    "changed_certificate_warns": changed_certificate_warns,
    "server_gone_says_so": server_gone_says_so,
    "super_ctrl_click_and_layout": super_ctrl_click_and_layout,
    "desktop_typing_reaches_the_remote_terminal": desktop_typing_reaches_the_remote_terminal,
}

if __name__ == "__main__":
    sys.exit(run(JOURNEYS))
