#!/usr/bin/env python3
"""demo.seamless_window_keys_reach_the_server: zul-demo-view --seamless
against zul-demo-server --seamless under a private Xvfb with openbox. Once
the server's window "left" is mapped as a local window, it is activated and
xdotool types "a" into it; the server must print the key's press and
release from its input channel. Skips (exit 77) without Xvfb, openbox or
xdotool, fails so under CI=true.

Usage: seamless_keys.py <zul-demo-server> <zul-demo-view>"""
import os
import queue
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from view_capture import start_display, stop_client  # noqa: E402
from peer_needed import need_program  # noqa: E402

WAIT = 60  # seconds for each step: CI runs this beside thousands of tests


def reader(proc, name, lines, q):
    for line in proc.stdout:
        lines.append(f"{name}: {line}")
        q.put((name, line.rstrip("\n")))
    q.put((name, None))


def wait_for(q, what, pattern, deadline):
    while time.monotonic() < deadline:
        try:
            name, line = q.get(timeout=0.5)
        except queue.Empty:
            continue
        if name == what and line is not None and re.search(pattern, line):
            return True
    return False


def main():
    server_bin, view_bin = sys.argv[1:3]
    for tool, package in (("openbox", "openbox"), ("xdotool", "xdotool")):
        need_program(tool, package)
    # A private display: the window manager must not start on the user's.
    os.environ.pop("DISPLAY", None)
    xvfb = start_display()
    env = dict(os.environ, GTK_A11Y="none", NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS="disabled:")
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = subprocess.Popen([server_bin, "--seamless"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    client = None
    lines = []
    q = queue.Queue()
    try:
        first = server.stdout.readline()
        m = re.match(r"^listening on (wss://\S+) fingerprint ([0-9a-f]{64})$", first.strip())
        if not m:
            print(first)
            print("FAIL: the server did not say where it listens")
            return 1
        threading.Thread(target=reader, args=(server, "server", lines, q), daemon=True).start()
        client = subprocess.Popen([view_bin, m.group(1), "--fingerprint", m.group(2), "--seconds", "300", "--seamless"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        threading.Thread(target=reader, args=(client, "client", lines, q), daemon=True).start()

        def failed(why):
            print("".join(lines))
            print("FAIL: " + why)
            return 1

        if not wait_for(q, "server", r"^data channel: zul::input open$", time.monotonic() + WAIT):
            return failed("the client opened no input channel")
        # The window "left" shown as a local window (its title names it).
        deadline = time.monotonic() + WAIT
        window = None
        while window is None and time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^left "],
                                   capture_output=True, text=True).stdout.split()
            if found:
                window = found[0]
            else:
                time.sleep(0.2)
        if window is None:
            return failed("the window \"left\" was never shown")
        # Typed until the server sees it: the first key may arrive before
        # the keyboard service is active on the client's side (the status
        # travels beside the window records), and a dropped key is no fault.
        deadline = time.monotonic() + WAIT
        seen = False
        while not seen and time.monotonic() < deadline:
            subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True, timeout=WAIT)
            subprocess.run(["xdotool", "key", "a"], capture_output=True, timeout=WAIT)
            seen = wait_for(q, "server", r'^input channel: key down "a"$', min(deadline, time.monotonic() + 3))
        if not seen:
            return failed("the server never printed the key typed into the window")
        if not wait_for(q, "server", r'^input channel: key up "a"$', time.monotonic() + WAIT):
            return failed("the server printed the key's press but not its release")
        print("ok: the key typed into the seamless window reached the server")
        return 0
    finally:
        if client:
            stop_client(client)
        server.terminate()
        server.wait()
        wm.terminate()
        wm.wait()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
