#!/usr/bin/env python3
"""The session window as a person meets it: zulviewer under a private Xvfb
with openbox, connected to the demo server.

  window_drive.py fit <zulviewer> <zul-demo-server> [shots folder]
  window_drive.py fit-all <zulviewer> <zul-demo-server> [shots folder]
      on a 1366x768 screen (fit-all: also 1920x1080 and 1024x768), with remotes of
      1280x720 and 2560x1440 that keep their size: the window's first size
      fits the screen, the desktop is scaled to fit with its aspect kept (no
      scrollbars, letterboxed, centred) or, chosen for that host and port,
      shown 1:1 (centred where smaller, from the top-left where larger);
      a click lands on the remote pixel under the pointer in both, one on
      the remote's top row too (the row just below the menu bar at 1:1)
  window_drive.py keys <zulviewer> <zul-demo-server> [shots folder]
      F11 puts the window full screen and takes it out again (the remote
      never sees it); the title is "host:port - Belvar ZUL"; the session ending
      leaves full screen
  window_drive.py release <zulviewer> <zul-demo-server> [shots folder]
      full screen takes the keyboard; Ctrl+Alt pressed and let go gives it
      back and leaves full screen; F11 takes both again
Each case saves a screenshot of the screen in the shots folder (default
/tmp/linuxwin-shots). Skips (77) without Xvfb, xdotool, openbox or
ImageMagick.
"""
import json
import math
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "program", "tests"))
import program_drive as drive  # noqa: E402

SCREENS = [(1920, 1080), (1366, 768), (1024, 768)]
REMOTES = [(1280, 720), (2560, 1440)]


def records(home):
    try:
        with open(home.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f.read().split("\n")[:-1] if line]
    except FileNotFoundError:
        return []


def server_with_head(server, width, height, record):
    # The pattern moves every 400 ms, not the server's 100 (as in the
    # journeys, testing/journeys/journey.py): the viewer decodes and draws
    # the whole head with each frame, most of a drive's CPU while it waits
    # on a window or a click; nothing here judges the stream's pace.
    proc = subprocess.Popen([server, "--head-size", f"{width}x{height}", "--record", record, "--frame-interval", "400"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = proc.stdout.readline().strip()
    found = re.fullmatch(r"listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64})", line)
    if not found:
        proc.kill()
        drive.fail(f"the demo server said {line!r}")
    return proc, int(found.group(1)), found.group(2)


def shoot(folder, name, env):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".png")
    subprocess.run(["import", "-window", "root", path], env=env, check=True, timeout=drive.TIMEOUT)
    return path


def wait_log(home, pattern, after=0):
    end = time.monotonic() + drive.TIMEOUT
    while time.monotonic() < end:
        found = re.findall(pattern, home.log_text()[after:])
        if found:
            return found[-1]
        time.sleep(0.05)
    drive.fail(f"the log never showed {pattern!r}:\n" + home.log_text()[-3000:])


def click_remote(home, window, x, y, what):
    """Clicks at (x, y) in the window and returns the press the server
    recorded for it, once it has recorded the release too. A click is two
    records: the release of one click read as the next click's event put
    the top-row click where the first had landed (seen on a loaded machine,
    where the release was recorded after the wait for the first had ended)."""
    mark = len(records(home))
    subprocess.run(["xdotool", "mousemove", "--window", window, str(round(x)), str(round(y)), "click", "1"],
                   env=home.env, timeout=drive.TIMEOUT, check=True)
    end_wait = time.monotonic() + drive.TIMEOUT
    while True:
        buttons = [e for e in records(home)[mark:] if e["event"] == "button"]
        down = [e for e in buttons if e["action"] == "down"]
        if down and [e for e in buttons if e["action"] == "up"]:
            return down[0]
        if time.monotonic() > end_wait:
            drive.fail(f"{what} never reached the server (recorded: {buttons})")
        time.sleep(0.05)


def window_geometry(window, env):
    """The client window's place on the screen (xwininfo's absolute corner:
    xdotool counts a reparenting manager's frame twice)."""
    out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, env=env,
                         timeout=drive.TIMEOUT).stdout

    def value(name):
        return int(re.search(name + r":\s+(-?\d+)", out).group(1))
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


def session(viewer, server, remote, fit, defaults=""):
    home = drive.Home()
    home.record_path = os.path.join(home.root, "record.jsonl")
    demo, port, fingerprint = server_with_head(server, *remote, home.record_path)
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    drive.pin(home, fingerprint)
    config = os.path.join(home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
    os.makedirs(config, mode=0o700, exist_ok=True)
    with open(os.path.join(config, "defaults.ini"), "w") as f:
        f.write("[defaults]\n" + defaults)
        if fit is not None:
            f.write(f"displayScaleToFit@127.0.0.1:{port}=b:{'true' if fit else 'false'}\n")
    url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
    proc = drive.start(viewer, home, "--standalone", url)
    return demo, home, proc


def end(demo, home, proc):
    proc.terminate()
    try:
        proc.wait(timeout=drive.TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
    demo.terminate()
    demo.wait()
    home.close()


def fit(viewer, server, shots, screens=((1366, 768),)):
    rows = []
    for screen in screens:
        display = drive.xvfb.start(f"{screen[0]}x{screen[1]}x24")
        wm = drive.xvfb.start_window_manager()
        try:
            for remote in REMOTES:
                for fitted in (True, False):
                    demo, home, proc = session(viewer, server, remote, fitted)
                    try:
                        wait_log(home, r"Display mapped: 1 heads")
                        drive.wait_windows(1)
                        window = drive.windows()[0]
                        # The mode for this host and port is bound with the
                        # connection: its placement is the one to judge.
                        mode_text = "fitted" if fitted else "1:1"
                        wait_log(home, r"Remote desktop \d+x\d+ shown " + re.escape(mode_text))
                        # Settled: no new placement for a second (the header
                        # bar and menu take their height after the first).
                        count, settled = -1, time.monotonic()
                        while time.monotonic() - settled < 1:
                            now = home.log_text().count("Remote desktop ")
                            if now != count:
                                count, settled = now, time.monotonic()
                            time.sleep(0.1)
                        placed = wait_log(home, r"Remote desktop (\d+)x(\d+) shown (fitted|1:1) in (\d+)x(\d+): "
                                                r"scale ([0-9.]+), at (-?\d+),(-?\d+), window (-?\d+),(-?\d+)")
                        wx, wy, ww, wh = window_geometry(window, home.env)
                        name = f"window-{screen[0]}x{screen[1]}-remote-{remote[0]}x{remote[1]}-{'fit' if fitted else '1to1'}"
                        shoot(shots, name, home.env)
                        mode, aw, ah, scale, ox, oy = placed[2], int(placed[3]), int(placed[4]), float(placed[5]), \
                            float(placed[6]), float(placed[7])
                        # The window with its frame inside the screen.
                        if wx < 0 or wy < 0 or wx + ww > screen[0] or wy + wh > screen[1]:
                            drive.fail(f"{name}: the window {ww}x{wh}+{wx}+{wy} leaves the screen")
                        # The pointer through the same transform: a click a
                        # quarter into the remote lands on that remote pixel.
                        cx, cy = int(placed[8]), int(placed[9])
                        target = (remote[0] // 4, remote[1] // 4)
                        px = cx + ox + target[0] * scale
                        py = cy + oy + target[1] * scale
                        got = click_remote(home, window, px, py, f"{name}: the click")
                        if abs(got["x"] - target[0]) > 2 / scale + 1 or abs(got["y"] - target[1]) > 2 / scale + 1:
                            drive.fail(f"{name}: a click on remote {target} reached the server at "
                                       f"({got['x']}, {got['y']})")
                        click_note = f"click on remote {target} recorded at ({got['x']}, {got['y']})"
                        # The remote's top row takes clicks too (at 1:1 and
                        # fitted to the width it is the view's top edge, just
                        # below the menu bar).
                        top_y = math.ceil(cy + oy - 0.01)
                        top = click_remote(home, window, px, top_y, f"{name}: a click on the remote's top row")
                        if top["y"] > 2 / scale + 1:
                            drive.fail(f"{name}: a click on the remote's top row reached the server at "
                                       f"({top['x']}, {top['y']})")
                        click_note += f", on its top row at ({top['x']}, {top['y']})"
                        if fitted:
                            want = min(aw / remote[0], ah / remote[1])
                            if mode != "fitted" or abs(scale - want) > 0.002:
                                drive.fail(f"{name}: shown {mode} at scale {scale}, not fitted at {want:.3f}")
                            if min(abs(ox), abs(oy)) > 1:
                                drive.fail(f"{name}: the fitted desktop touches no edge ({ox},{oy})")
                        elif mode != "1:1" or scale != 1:
                            drive.fail(f"{name}: shown {mode} at scale {scale}, not 1:1")
                        rows.append(f"{screen[0]}x{screen[1]} | {remote[0]}x{remote[1]} | {mode} | window {ww}x{wh} "
                                    f"| area {aw}x{ah} | scale {scale:.3f} | offset {ox:.0f},{oy:.0f} | {click_note}")
                    finally:
                        end(demo, home, proc)
        finally:
            wm.terminate()
            wm.wait()
            display.terminate()
            display.wait()
    print("screen | remote | mode | window | shown in | scale | offset | pointer")
    for row in rows:
        print(row)
    print("ok: fit")


def keys(viewer, server, shots):
    display = drive.xvfb.start("1366x768x24")
    wm = drive.xvfb.start_window_manager()
    demo, home, proc = session(viewer, server, (1280, 720), None)
    try:
        wait_log(home, r"Display mapped: 1 heads")
        drive.wait_windows(1)
        window = drive.windows()[0]
        title = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True, env=home.env,
                               timeout=drive.TIMEOUT).stdout.strip()
        # The demo server's port is not the one an address without a port gets.
        if not re.fullmatch(r"127\.0\.0\.1:\d+ - Belvar ZUL", title):
            drive.fail(f"the title reads {title!r}")
        subprocess.run(["xdotool", "windowactivate", "--sync", window], env=home.env, timeout=drive.TIMEOUT,
                       check=False)
        # Into the remote display first: it has the keyboard.
        x, y, w, h = window_geometry(window, home.env)
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], env=home.env,
                       timeout=drive.TIMEOUT, check=True)
        time.sleep(0.3)
        drive.press_until(home, window, "F11", "Full screen: on")
        time.sleep(1)
        shoot(shots, "fullscreen-1366x768", home.env)
        drive.press_until(home, window, "F11", "Full screen: off")
        drive.press_until(home, window, "F11", "Full screen: on", 2)
        # The remote never saw the key.
        seen = [e for e in records(home) if e["event"] == "key" and "F11" in (e.get("name") or e.get("text") or "")]
        if seen:
            drive.fail(f"F11 reached the server: {seen}")
        if not [e for e in records(home) if e["event"] == "button"]:
            drive.fail("the clicks into the display never reached the server (is the record written?)")
        # The server ends the session: the window leaves full screen.
        demo.terminate()
        demo.wait()
        wait_log(home, r"Full screen: off", after=home.log_text().rfind("Full screen: on"))
        time.sleep(0.5)
        shoot(shots, "session-ended-1366x768", home.env)
        print("ok: keys")
    finally:
        end(demo, home, proc)
        wm.terminate()
        wm.wait()
        display.terminate()
        display.wait()


def release(viewer, server, shots):
    display = drive.xvfb.start("1366x768x24")
    wm = drive.xvfb.start_window_manager()
    demo, home, proc = session(viewer, server, (1280, 720), None)
    try:
        wait_log(home, r"Display mapped: 1 heads")
        drive.wait_windows(1)
        window = drive.windows()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", window], env=home.env, timeout=drive.TIMEOUT,
                       check=False)
        drive.press_until(home, window, "F11", "Full screen: on")
        wait_log(home, r"Keyboard grab: taken")
        shoot(shots, "fullscreen-grabbed", home.env)
        # A combination that merely holds both keys is no release.
        before = home.log_text().count("Keyboard released by Ctrl+Alt")
        subprocess.run(["xdotool", "key", "--delay", "120", "ctrl+alt+Delete"], env=home.env,
                       timeout=drive.TIMEOUT, check=True)
        time.sleep(0.8)
        if home.log_text().count("Keyboard released by Ctrl+Alt") != before or \
                home.log_text().rfind("Full screen: off") > home.log_text().rfind("Full screen: on"):
            drive.fail("Ctrl+Alt+Delete let the keyboard go:\n" + home.log_text()[-2000:])
        mark = home.log_text().rfind("Full screen: on")
        drive.press_until(home, window, "ctrl+alt", "Keyboard released by Ctrl+Alt")
        wait_log(home, r"Full screen: off", after=mark)
        wait_log(home, r"Keyboard grab: released", after=mark)
        time.sleep(0.5)
        shoot(shots, "released-by-ctrl-alt", home.env)
        # The remote saw the keys go down and up: none is left held there.
        keys = [e for e in records(home) if e["event"] == "key"]
        if not keys or keys[-1].get("modifiers"):
            drive.fail(f"modifiers left held at the server: {keys[-6:]}")
        # F11 takes both again.
        mark = home.log_text().rfind("Keyboard grab: released")
        drive.press_until(home, window, "F11", "Full screen: on", 2)
        wait_log(home, r"Keyboard grab: taken", after=mark)
        print("ok: release")
    finally:
        end(demo, home, proc)
        wm.terminate()
        wm.wait()
        display.terminate()
        display.wait()


def toolbar_shots(viewer, server, shots_folder):
    """The header bar with each popover open, the dashboard sidebar, full
    screen with its toolbar revealed: screenshots, each button's click
    judged by the log (a popover shown, the sidebar, full screen)."""
    display = drive.xvfb.start("1366x768x24")
    wm = drive.xvfb.start_window_manager()
    demo, home, proc = session(viewer, server, (1280, 720), None)
    try:
        wait_log(home, r"Display mapped: 1 heads")
        drive.wait_windows(1)
        window = drive.windows()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", window], env=home.env, timeout=drive.TIMEOUT,
                       check=False)
        placed = wait_log(home, r"Header bar buttons:(.*\"Connection\".*)")
        buttons = {name: (int(x), int(y)) for name, x, y in re.findall(r'"([^"]+)" (\d+),(\d+)', placed)}
        # File Storage, Devices and Printer show only while they can act.
        for want in ("Display", "Input", "Dashboard", "Connection"):
            if want not in buttons:
                drive.fail(f"the header bar has no {want!r} button: {sorted(buttons)}")
        shoot(shots_folder, "headerbar", home.env)
        for name in ("Devices", "Display", "Input", "Printer", "Connection"):
            if name not in buttons:
                continue
            x, y = buttons[name]
            subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], env=home.env,
                           timeout=drive.TIMEOUT, check=True)
            time.sleep(0.8)
            shoot(shots_folder, "headerbar-popover-" + name.lower().replace(" ", "-"), home.env)
            subprocess.run(["xdotool", "key", "Escape"], env=home.env, timeout=drive.TIMEOUT, check=True)
            time.sleep(0.3)
        x, y = buttons["Dashboard"]
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], env=home.env,
                       timeout=drive.TIMEOUT, check=True)
        wait_log(home, r"Dashboard sidebar shown")
        time.sleep(1.5)
        shoot(shots_folder, "dashboard-sidebar", home.env)
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], env=home.env,
                       timeout=drive.TIMEOUT, check=True)
        wait_log(home, r"Dashboard sidebar hidden")
        drive.press_until(home, window, "F11", "Full screen: on")
        time.sleep(1)
        subprocess.run(["xdotool", "mousemove", "683", "0"], env=home.env, timeout=drive.TIMEOUT, check=True)
        time.sleep(1.2)
        shoot(shots_folder, "fullscreen-toolbar", home.env)
        print("ok: shots")
    finally:
        end(demo, home, proc)
        wm.terminate()
        wm.wait()
        display.terminate()
        display.wait()


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    for tool, package in (("Xvfb", "xvfb"), ("xdotool", "xdotool"), ("openbox", "openbox"), ("import", "imagemagick"),
                          ("xwininfo", "x11-utils")):
        drive.need_program(tool, package)
    shots = sys.argv[4] if len(sys.argv) > 4 else "/tmp/linuxwin-shots"
    {"fit": fit, "fit-all": lambda v, s, f: fit(v, s, f, SCREENS), "keys": keys, "release": release, "shots": toolbar_shots}[sys.argv[1]](sys.argv[2], sys.argv[3],
                                                                                             shots)
    return 0


if __name__ == "__main__":
    sys.exit(main())
