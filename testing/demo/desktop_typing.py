#!/usr/bin/env python3
"""Text typed in the viewer reaches a program on a shared X desktop.

  desktop_typing.py <zulviewer> <zul-demo-server>

A private X server for the remote side holds openbox and an xterm running
a shell; zul-demo-server --desktop shares it. The viewer, on a second
private X server, connects, and xdotool types a shell command into its
window: "echo zul-$((6*7)) > FILE" and Return, so letters, digits, shifted
symbols and a special key all pass. Checked:
- the shell on the remote desktop ran exactly that command: FILE holds
  "zul-42" (the keys arrived, in order, with their shift state);
- the server's X display shows the typed line (the terminal's first lines
  changed), and the viewer's own picture holds those very pixels (a crop of
  the server's screen found in the viewer's window, each channel within a
  few levels: the tiles are lossless).
Skips (77) without Xvfb, openbox, xterm, xdotool or ImageMagick.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "viewer", "program", "tests"))
sys.path.insert(0, os.path.join(here, "..", "support"))
import program_drive as drive  # noqa: E402
import xvfb  # noqa: E402

TIMEOUT = 20
# The terminal's first text lines on the remote screen (xterm at +400+24
# under openbox's title bar, where a viewer window narrower than the screen
# shows it however far it scrolled): the typed command is on the first.
LINES = (406, 48, 300, 36)  # x, y, width, height
TOLERANCE = 6


def rgb(path_or_display, window="root"):
    """The picture of a window as (width, height, RGB bytes)."""
    env = dict(os.environ)
    if path_or_display:
        env["DISPLAY"] = path_or_display
    shot = subprocess.run(["import", "-window", window, "png:-"], env=env, capture_output=True, timeout=TIMEOUT,
                          check=True).stdout
    size = subprocess.run(["convert", "png:-", "-format", "%w %h", "info:"], input=shot, capture_output=True,
                          timeout=TIMEOUT, check=True).stdout.split()
    raw = subprocess.run(["convert", "png:-", "-depth", "8", "rgb:-"], input=shot, capture_output=True,
                         timeout=TIMEOUT, check=True).stdout
    return int(size[0]), int(size[1]), raw


def crop(picture, x, y, w, h):
    pw, _, raw = picture
    return [raw[((y + r) * pw + x) * 3:((y + r) * pw + x + w) * 3] for r in range(h)]


def close(a, b):
    return len(a) == len(b) and all(abs(p - q) <= TOLERANCE for p, q in zip(a, b))


def find(picture, rows):
    """Where the rows show in the picture (top-left): the row with the most
    detail found as it is, the others each channel within TOLERANCE; None
    when nowhere."""
    pw, ph, raw = picture
    w, h = len(rows[0]) // 3, len(rows)
    anchor = max(range(h), key=lambda r: len(set(rows[r])))
    at = raw.find(rows[anchor])
    while at >= 0:
        y, x = divmod(at // 3, pw)
        top = y - anchor
        if at % 3 == 0 and x + w <= pw and 0 <= top and top + h <= ph and all(
                close(raw[((top + r) * pw + x) * 3:((top + r) * pw + x + w) * 3], rows[r]) for r in range(h)):
            return x, top
        at = raw.find(rows[anchor], at + 1)
    return None


def main():
    viewer, server = sys.argv[1], sys.argv[2]
    for tool, package in (("Xvfb", "xvfb"), ("openbox", "openbox"), ("xterm", "xterm"), ("xdotool", "xdotool"),
                          ("import", "imagemagick")):
        drive.need(tool, package)
    work = tempfile.mkdtemp(prefix="zul-desktop-typing-")
    procs = []
    try:
        remote_x = xvfb.start("1280x720x24")
        procs.append(remote_x)
        remote = os.environ["DISPLAY"]
        remote_env = dict(os.environ, DISPLAY=remote, HOME=work)
        procs.append(subprocess.Popen(["openbox"], env=remote_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.3)
        procs.append(subprocess.Popen(["xterm", "-geometry", "60x20+400+24", "-fa", "Monospace", "-fs", "11", "-e",
                                       "/bin/sh"], env=dict(remote_env, PS1="$ "), cwd=work,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        demo = subprocess.Popen([server, "--desktop", remote], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        procs.append(demo)
        line = demo.stdout.readline().strip()
        if not line.startswith("listening on wss://127.0.0.1:"):
            drive.fail(f"the demo server said {line!r}: {demo.stdout.read()}")
        port = int(line.split(":")[2].split("/")[0])
        fingerprint = line.split()[-1]

        local_x = xvfb.start()
        procs.append(local_x)
        home = drive.Home()
        home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        try:
            drive.pin(home, fingerprint)
            # The pixels are compared 1:1: the desktop is not scaled to fit.
            config = os.path.join(home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
            os.makedirs(config, mode=0o700, exist_ok=True)
            with open(os.path.join(config, "defaults.ini"), "w") as f:
                f.write(f"[defaults]\ndisplayScaleToFit@127.0.0.1:{port}=b:false\n")
            url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
            proc = drive.start(viewer, home, "--standalone", url)
            home.wait_log("Display mapped: 1 heads, 1280x720")
            drive.wait_windows(1)
            window = drive.windows()[0]
            before = crop(rgb(remote), *LINES)
            # A click on the remote terminal (the view starts unscrolled)
            # gives it the focus, then the command.
            subprocess.run(["xdotool", "windowactivate", "--sync", window], timeout=TIMEOUT, check=False)
            subprocess.run(["xdotool", "mousemove", "--window", window, "600", "200", "click", "1"], timeout=TIMEOUT,
                           check=True)
            time.sleep(0.3)
            subprocess.run(["xdotool", "type", "--delay", "30", "echo zul-$((6*7)) > typed"], timeout=TIMEOUT,
                           check=True)
            subprocess.run(["xdotool", "key", "Return"], timeout=TIMEOUT, check=True)
            typed = os.path.join(work, "typed")
            end = time.monotonic() + TIMEOUT
            while time.monotonic() < end and not os.path.exists(typed):
                time.sleep(0.1)
            time.sleep(0.2)
            text = drive.read_text(typed)
            if text != "zul-42\n":
                drive.fail(f"the remote shell wrote {text!r}, not 'zul-42' (keys lost, reordered or unshifted)")
            after_screen = rgb(remote)
            after = crop(after_screen, *LINES)
            if after == before:
                drive.fail("the remote terminal's first lines did not change")
            # The viewer shows the remote screen as it is now: the crop is
            # in its window (tiles are lossless), once the frame is drawn.
            end = time.monotonic() + TIMEOUT
            at = None
            while time.monotonic() < end and at is None:
                at = find(rgb(None, window), after)
                if at is None:
                    time.sleep(0.2)
            if at is None:
                subprocess.run(["import", "-window", window, os.environ.get("ZUL_DESKTOP_TYPING_SHOT", os.path.join(home.root, "viewer.png"))], check=False)
                drive.fail("the viewer's window does not show the remote terminal's typed line")
            drive.terminate(proc, home)
            print(f"ok: desktop typing (the remote shell ran the typed command; its line at {at} in the viewer)")
        finally:
            home.close()
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
