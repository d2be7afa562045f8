#!/usr/bin/env python3
"""A long session of the real programs as a person uses them, for builds
with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer:
zulviewer under a private Xvfb with openbox against zul-demo-server (its
colour pattern, or with --desktop its own shared X desktop), both offering
and using the file storage. Until the time is up it repeats a round of
what a person does: moves the pointer, clicks, turns the wheel, types,
puts the window full screen, opens the File Storage window from the
full-screen toolbar and closes it again (its close button), leaves full screen and resizes
the window; then it closes the window (Alt+F4), which ends the session
and the program, and stops the server. It fails when either program ends
otherwise than with status 0 or a sanitizer wrote a report (each process
writes its reports into the folder given, ASAN_OPTIONS' log_path).

  asan_session.py <zulviewer> <zul-demo-server> --mode pattern|desktop
                  --seconds N --reports DIR

scripts/asan-session builds the programs and runs both modes at once.
"""
import argparse
import os
import random
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import (Failed, Journey, TIMEOUT, WindowCloser, close_window,  # noqa: E402
                     open_storage_in_full_screen)
from scratch import scratch_folder, remove_scratch  # noqa: E402


def count(j, text):
    return j.log().count(text)


def wait_more(j, text, before, timeout=TIMEOUT):
    j.wait(lambda: count(j, text) > before, f"logged {text!r} again", timeout)


def until_recorded(j, act, event, what, timeout=TIMEOUT):
    """Does `act` again every 2 s until the server records `event` after it
    (input waits while the display is being configured after a resize)."""
    def done():
        mark = j.mark()
        act()
        until = time.monotonic() + 2
        while time.monotonic() < until:
            if any(e["event"] == event for e in j.since(mark)):
                return True
            # A layout request went out meanwhile: the pointer waits.
            if event != "key" and not streaming(j):
                return True
            time.sleep(0.05)
        return False
    j.wait(done, f"recorded {what}", timeout)


def input_round(j, window, desktop, rnd, n):
    """Pointer moves, clicks, the wheel and typed text, each recorded by the
    server."""
    _, _, w, h = j.geometry(window)

    def moves():
        for _ in range(12):
            j.xdotool("mousemove", "--window", window, str(rnd.randrange(40, max(41, w - 40))),
                      str(rnd.randrange(90, max(91, h - 40))))
            time.sleep(0.02)

    def clicks():
        # In the middle of the view (a click at its top edge, where the
        # pointer may have moved, reached no server in the trials).
        j.xdotool("mousemove", "--window", window, str(rnd.randrange(w // 4, 3 * w // 4)),
                  str(rnd.randrange(h // 3, 2 * h // 3)))
        time.sleep(0.1)
        j.xdotool("click", "1")
        if not desktop:
            # On the shared desktop the window manager's root menu would take
            # these; over the pattern they are only recorded.
            j.xdotool("click", "2")
            j.xdotool("click", "3")

    def wheel():
        for button in ("4", "5", "6", "7"):
            j.xdotool("click", button)

    def typing():
        j.activate(window)
        j.type(f"zul session {n}", delay=20)
        j.key("BackSpace", "Return")

    # While the display is being configured (after a layout request, which
    # the demo server logs and does not answer) the viewer sends no pointer
    # events: they are made all the same, and awaited only while streaming.
    for act, event, what in ((moves, "pointer_move", "a pointer move"), (clicks, "button", "a click"),
                             (wheel, "wheel", "a wheel step"), (typing, "key", "a key")):
        if event == "key":
            until_recorded(j, act, event, f"{what} in round {n}")
        elif streaming(j):
            # Pointer events the server did not get are counted, not
            # fatal: the session is here for the sanitizers.
            try:
                until_recorded(j, act, event, f"{what} in round {n}", timeout=10)
            except Failed as e:
                MISSED.append(str(e))
        else:
            act()


MISSED = []
ROUNDS = [0]


def streaming(j):
    states = re.findall(r"Status changed to (\w+)", j.log())
    return bool(states) and states[-1] == "ConnectedStreaming"


def full_screen_and_storage(j, window):
    """F11 puts the window full screen; the floating toolbar's File Storage
    button opens the panel, which lists the offered folder; its close button
    closes it; F11 leaves full screen at its first press (a press that did
    nothing is a failure: it was seen on the shared desktop, the press lost
    while the viewer replaced its view for the desktop's new size)."""
    on, off = count(j, "Full screen: on"), count(j, "Full screen: off")
    j.activate(window)
    j.key("F11")
    wait_more(j, "Full screen: on", on)
    panel = open_storage_in_full_screen(j)
    close_window(j, WindowCloser(j.home.env["DISPLAY"]), panel)
    j.activate(window)
    j.key("F11")
    try:
        wait_more(j, "Full screen: off", off, timeout=5)
    except Failed:
        raise Failed(f"F11 pressed after the File Storage window closed did not leave full screen (round {ROUNDS[0]})")


def resize(j, window, rnd):
    """A new size for the window (the viewer asks the pattern server for a
    layout of that size; the shared desktop keeps its own)."""
    w, h = rnd.randrange(800, 1200), rnd.randrange(600, 900)
    j.xdotool("windowsize", window, str(w), str(h))
    j.wait(lambda: j.geometry(window)[2:] == (w, h), f"resized the window to {w}x{h}")
    time.sleep(1)


def session(viewer, server, mode, seconds, reports):
    offered = scratch_folder("asan-session-files-")
    os.makedirs(os.path.join(offered, "Photos"))
    for name, text in (("report.pdf", "p" * 1200), ("notes.txt", "notes")):
        with open(os.path.join(offered, name), "w") as f:
            f.write(text)
    args = (["--pattern", "jpeg"] if mode == "pattern" else ["--desktop"]) + ["--files", offered]
    rnd = random.Random(seconds)
    rounds = 0
    try:
        rounds = drive(viewer, server, args, mode, seconds, rnd)
    finally:
        remove_scratch(offered)
    found = sorted(os.listdir(reports))
    if found:
        for name in found:
            with open(os.path.join(reports, name), errors="replace") as f:
                print(f"--- {name}:\n{f.read()}")
        raise Failed(f"the sanitizers reported: {', '.join(found)}")
    return rounds


def drive(viewer, server, args, mode, seconds, rnd):
    rounds = 0
    with Journey(viewer, server, args) as j:
        j.open_viewer()
        j.wait_log("Display mapped: 1 heads", timeout=120)
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                      "opened the input channel", timeout=120)
        window = j.window()
        j.activate(window)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            rounds += 1
            ROUNDS[0] = rounds
            input_round(j, window, mode == "desktop", rnd, rounds)
            full_screen_and_storage(j, window)
            resize(j, window, rnd)
            if j.proc.poll() is not None:
                raise Failed(f"the viewer ended with status {j.proc.returncode} in round {rounds}")
        j.activate(window)
        j.key("alt+F4")
        status = j.wait_exit(timeout=120)
        if status != 0:
            raise Failed(f"the viewer ended with status {status} after Alt+F4")
        j.wait_record(lambda e: e["event"] == "session_ended", "recorded the session's end")
        j.server.terminate()
        try:
            status = j.server.wait(timeout=120)
        except subprocess.TimeoutExpired:
            raise Failed("the server was still running 120 s after SIGTERM")
        if status != 0:
            raise Failed(f"the server ended with status {status}")
    return rounds


def main():
    p = argparse.ArgumentParser()
    p.add_argument("viewer")
    p.add_argument("server")
    p.add_argument("--mode", choices=("pattern", "desktop"), default="pattern")
    p.add_argument("--seconds", type=int, default=600)
    p.add_argument("--reports", required=True)
    a = p.parse_args()
    os.makedirs(a.reports, exist_ok=True)
    started = time.monotonic()
    try:
        rounds = session(a.viewer, a.server, a.mode, a.seconds, a.reports)
    except Failed as e:
        print(f"FAIL: asan session ({a.mode}) after {time.monotonic() - started:.0f} s, {ROUNDS[0]} rounds: {e}")
        return 1
    if MISSED:
        print(f"note: pointer events the server never got ({len(MISSED)}): " + "; ".join(MISSED[:10]))
    print(f"ok: asan session ({a.mode}): {rounds} rounds in {time.monotonic() - started:.0f} s, no sanitizer report")
    return 0


if __name__ == "__main__":
    sys.exit(main())
