#!/usr/bin/env python3
"""A monkey: the real zulviewer under a private Xvfb with openbox, against
zul-demo-server, driven for minutes by random but plausible input, as a
person who clicks and presses about without a plan. Each step is one of:
a click (left, right, double) at a random point of a random window of the
viewer (the session window, a dialog, a sheet) or of a pop-up it shows (a
menu, a popover, a list), a key or shortcut (F10, F11, Escape, Tab,
Return, Alt+letter, Ctrl+letter, arrows, letters), typed text, the wheel,
a resize of a window, a window closed as its close button does (the main
window too, now and then, which ends the viewer: it is started again),
and the server killed, stopped (SIGSTOP) and let go on, or ended and
started again on the same port with the same certificate (the viewer runs
with --reconnect-seconds).

After every step it judges: the viewer runs, or ended with status 0 after
a step that closes it; no sanitizer report (ASAN_OPTIONS' and
UBSAN_OPTIONS' log_path, in the output folder); no GLib CRITICAL or
WARNING, no sanitizer "runtime error" on the viewer's standard error;
the main window's program answers the window manager's ping
(_NET_WM_PING) within PING_SECONDS, as a window that stops answering is
greyed by the desktop; every KEY_PROBE_EVERY steps, in a session whose
window shows alone, a click into its middle that the server records and
then a key, which must reach the server.
After the storm: the viewer (started again when it is not in a session)
shows the desktop, a key typed reaches the server, and no key stays held
on the server in any session the viewer ended or still runs (each key's
last event up, the last key event's modifiers empty); it is ended then
(SIGTERM: status 0). Each time a viewer has ended, no process of the run's
private home but the window manager runs on for more than five seconds.

  monkey.py <zulviewer> <zul-demo-server> [--seed N] [--steps N] [--minutes M]
            [--server FLAGS] [--out DIR] [--replay STEPS.jsonl] [--keep-going]

--server names the demo server's flags as one word each: pattern (the
default: --pattern jpeg), sign-in, seamless, heads2, desktop, files,
smartcard, camera, usb, redirection; joined with commas
("seamless,files"). Every step goes into <out>/steps.jsonl as it is
made, with the seed; `--replay` runs those steps again in order (cut the
file down to the few that matter). The random steps depend on the seed
alone, never on what the viewer shows: where a step names a window or a
pop-up it says which one by its place in the list shown then, and where
in it by fractions of its size. For builds with the sanitizers
(scripts/monkey builds <build>-asan and runs it); a plain build runs too.
Exit status 0 when nothing went wrong, 1 with the fault and the step.
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import random
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import TIMEOUT, Failed, Journey, WindowCloser, _Event  # noqa: E402
from scratch import scratch_folder  # noqa: E402
import steps  # noqa: E402

# What each --server word adds to the demo server's command line.
SERVER_FLAGS = {
    "pattern": ["--pattern", "jpeg"],
    "sign-in": [],  # Journey(sign_in=True) with fixed credentials, below
    "seamless": ["--seamless"],
    "heads2": ["--heads", "2"],
    "desktop": ["--desktop"],
    "files": [],  # --files with a folder of the run's own, below
    "smartcard": ["--smartcard"],
    "camera": ["--camera", "vp8"],
    "usb": ["--usb"],
    "redirection": ["--redirection"],
}

# Keys a person presses about; openbox's own desktop switches
# (Ctrl+Alt+arrows) are left out, as they take the viewer off the screen.
LETTERS = "abcdefghijklmnopqrstuvwxyz"
KEYS = (["F10", "F11", "Escape", "Escape", "Tab", "shift+Tab", "Return", "space", "Up", "Down", "Left", "Right",
         "BackSpace", "Delete", "Home", "End", "F1", "F2", "F5", "F6", "F9", "shift+F10", "ctrl+alt+End",
         "super", "alt", "ctrl", "shift+F9", "Menu"]
        + [f"alt+{c}" for c in LETTERS] + [f"ctrl+{c}" for c in LETTERS if c != "q"]
        + ["ctrl+comma", "ctrl+plus", "ctrl+minus", "ctrl+0", "ctrl+shift+s", "ctrl+shift+f"]
        + list(LETTERS))
# The steps and how often each comes, out of their sum.
WEIGHTS = {
    "click": 22, "popup_click": 18, "key": 30, "type": 4, "wheel": 4, "drag": 3, "resize": 4,
    "close_window": 3, "close_main": 1, "quit_key": 1, "server_kill": 1, "server_stop": 1, "server_restart": 1,
    "wait": 3, "restart_viewer": 1,
}

GLIB_FAULT = re.compile(r"(?:-CRITICAL \*\*|-WARNING \*\*|runtime error:|ERROR: AddressSanitizer|"
                        r"ERROR: LeakSanitizer|SUMMARY: UndefinedBehaviorSanitizer)")
# The harness runs the viewer with no session bus (DBUS_SESSION_BUS_ADDRESS
# "disabled:"): GSettings' dconf backend, which a file chooser writes
# through, says so. A person's desktop has the bus; not ours to judge.
NO_BUS = re.compile(r"dconf-WARNING \*\*.*transport .disabled.")
RECONNECT_SECONDS = 15
# Every this many steps, a key typed into the session must reach the server.
KEY_PROBE_EVERY = 25


# How long a window may take to answer the window manager's ping (its
# main loop's turn) before a person takes it for hung: mutter offers to
# end a program after five seconds; a build with the sanitizers on a
# loaded machine has more.
PING_SECONDS = 10


class Pinger:
    """Whether a window's program answers: the window manager's
    _NET_WM_PING (WM_PROTOCOLS), which GTK answers from its main loop by
    sending the message back to the root window; a main loop that hangs
    (a wait on the network, a dead lock) leaves it unanswered, as the
    desktop then greys the window and offers to end the program."""

    SUBSTRUCTURE_NOTIFY = 1 << 19

    def __init__(self, display):
        self.x11 = x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Event)]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A window gone before its ping (the step closed it) is no fault.
        self.ignore = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda dpy, event: 0)
        x.XSetErrorHandler(self.ignore)
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failed(f"cannot open the display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)
        self.protocols = x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        self.ping_atom = x.XInternAtom(self.dpy, b"_NET_WM_PING", 0)
        x.XSelectInput(self.dpy, self.root, self.SUBSTRUCTURE_NOTIFY)
        self.stamp = 1

    def answers(self, window, seconds=PING_SECONDS):
        """Whether the window's program answered a ping within `seconds`."""
        return self.answer_time(window, seconds, poll=0.02) is not None

    def answer_time(self, window, seconds=PING_SECONDS, poll=0.002):
        """The seconds the window's program took to answer a ping (its main
        loop's next turn), None after `seconds` without an answer."""
        self.stamp += 1
        start = time.monotonic()
        e = _Event()
        e.xclient.type = 33  # ClientMessage
        e.xclient.window = int(window)
        e.xclient.message_type = self.protocols
        e.xclient.format = 32
        e.xclient.data[0] = self.ping_atom
        e.xclient.data[1] = self.stamp
        e.xclient.data[2] = int(window)
        self.x11.XSendEvent(self.dpy, int(window), 0, 0, ctypes.byref(e))
        self.x11.XSync(self.dpy, 0)
        end = time.monotonic() + seconds
        got = _Event()
        while time.monotonic() < end:
            while self.x11.XPending(self.dpy):
                self.x11.XNextEvent(self.dpy, ctypes.byref(got))
                c = got.xclient
                if c.type == 33 and c.message_type == self.protocols and c.data[0] == self.ping_atom \
                        and c.data[1] == self.stamp and c.data[2] == int(window):
                    return time.monotonic() - start
            time.sleep(poll)
        return None

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


def make_step(rnd, n):
    kind = rnd.choices(list(WEIGHTS), weights=list(WEIGHTS.values()))[0]
    step = {"n": n, "kind": kind}
    if kind in ("click", "popup_click", "wheel", "drag"):
        step.update(target=rnd.randrange(8), x=round(rnd.random(), 3), y=round(rnd.random(), 3))
    if kind in ("click", "popup_click"):
        step["button"] = rnd.choices([1, 3, "double"], weights=[8, 1, 1])[0]
    elif kind == "key":
        step["keys"] = [rnd.choice(KEYS) for _ in range(rnd.choice([1, 1, 1, 2, 3]))]
    elif kind == "type":
        # Not from a dash: xdotool would take the text for an option.
        step["text"] = rnd.choice(LETTERS) + "".join(rnd.choice(LETTERS + "  .,-1234") for _ in range(rnd.randrange(11)))
    elif kind == "wheel":
        step["button"] = rnd.choice([4, 5, 6, 7])
        step["notches"] = rnd.randrange(1, 6)
    elif kind == "drag":
        step.update(x2=round(rnd.random(), 3), y2=round(rnd.random(), 3))
    elif kind == "resize":
        step.update(target=rnd.randrange(8), w=rnd.randrange(300, 1280), h=rnd.randrange(200, 1000))
    elif kind == "close_window":
        step["target"] = rnd.randrange(8)
    elif kind in ("server_kill", "server_stop", "server_restart"):
        step["away"] = round(rnd.uniform(0.2, RECONNECT_SECONDS + 5), 1)
    elif kind == "wait":
        step["seconds"] = round(rnd.uniform(0.2, 3), 1)
    return step


class Monkey:
    def __init__(self, j, out, viewer_args, keep_going, entries=()):
        self.j = j
        self.entries = entries
        self.out = out
        self.viewer_args = viewer_args
        self.keep_going = keep_going
        self.closer = WindowCloser(j.home.env["DISPLAY"])
        self.pinger = Pinger(j.home.env["DISPLAY"])
        self.faults = []
        self.records = []  # (record, cut): each server run's record; cut when the server was killed or stopped in it
        self.cut = False
        self.viewer_runs = 0
        self.closing = False
        self.output_seen = 0

    # -- the viewer ----------------------------------------------------------

    def keep_log(self):
        """The last viewer run's log into the output folder, viewer-N.log."""
        if self.viewer_runs and os.path.lexists(self.j.home.log):
            with open(os.path.join(self.out, f"viewer-{self.viewer_runs}.log"), "w") as f:
                f.write(self.j.log())

    def start_viewer(self):
        self.keep_log()
        self.viewer_runs += 1
        self.output_seen = 0
        # The sanitizer's dlopen stands between the viewer and the loader,
        # which then looks in the sanitizer's library paths rather than the
        # viewer's own (its RUNPATH, where the sign-in library is): the
        # viewer's folder is named.
        folder = os.path.dirname(os.path.abspath(self.j.viewer_bin))
        self.j.open_viewer(*self.entries, args=self.viewer_args, env={"LD_LIBRARY_PATH": folder})
        self.closing = False

    def viewer_windows(self):
        """The viewer's shown top-level windows, the main window first."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.j.proc.pid), "--name", "."],
                             env=self.j.home.env, capture_output=True, text=True, timeout=TIMEOUT).stdout.split()
        main = self.j.windows()
        # Managed windows only (a pop-up is override-redirect; its own step).
        managed = []
        for w in out:
            try:
                x, y, width, height = self.j.geometry(w)
            except (KeyError, ValueError, subprocess.SubprocessError):
                continue
            if width > 1 and height > 1 and w not in [p for p in map(str, (q[0] for q in self.j.popups()))]:
                managed.append(w)
        return sorted(managed, key=lambda w: (w not in main, w))

    def status_fits(self, status):
        """0, or the status of the last failure it printed (2 to 5: the
        connection failed, the sign-in was refused, no connection in the
        entry, the session lost), which an end after it gives."""
        if status == 0:
            return True
        failures = [line for line in self.j.viewer_output if line.startswith("zulviewer: ")]
        return 2 <= status <= 5 and bool(failures)

    def fault(self, what, step):
        line = f"FAULT at step {step['n'] if step else '-'} ({json.dumps(step)}): {what}"
        print(line, flush=True)
        self.faults.append(line)
        if not self.keep_going:
            raise Failed(line)

    def judge(self, step):
        """After each step: the viewer runs (or ended with status 0 when the
        step closed it), nothing on its standard error or in the reports."""
        output = self.j.viewer_output
        for line in output[self.output_seen:]:
            if GLIB_FAULT.search(line) and not NO_BUS.search(line):
                self.fault(f"the viewer printed: {line.strip()}", step)
        self.output_seen = len(output)
        reports = [f for f in os.listdir(self.out) if f.startswith(("asan.", "ubsan."))]
        for r in reports:
            if r not in getattr(self, "reports_seen", set()):
                with open(os.path.join(self.out, r), errors="replace") as f:
                    head = f.read(4000)
                self.fault(f"a sanitizer report {r}:\n{head}", step)
        self.reports_seen = set(reports)
        status = self.j.proc.poll()
        if status is None:
            self.judge_answers(step)
            if step and step["n"] % KEY_PROBE_EVERY == KEY_PROBE_EVERY - 1:
                self.judge_a_key_arrives(step)
            return
        # Its output's last lines are read by now (the reader thread).
        time.sleep(0.3)
        for line in output[self.output_seen:]:
            if GLIB_FAULT.search(line) and not NO_BUS.search(line):
                self.fault(f"the viewer printed as it ended: {line.strip()}", step)
        # A random click may have met the window's close button or Quit in a
        # menu: an end with status 0 is an orderly one whatever asked for it.
        if not self.status_fits(status):
            self.fault(f"the viewer ended with status {status}; its last lines:\n" + "".join(output[-15:]), step)
        print(f"  the viewer ended with status {status}" + ("" if self.closing else " (a click or key ended it)") +
              "; started again", flush=True)
        self.judge_leftovers(step)
        self.start_viewer()

    def leftovers(self):
        """The processes of the run's private home (its HOME in their
        environment) other than the window manager and a viewer running:
        what an ended viewer left behind, [(pid, command line)]. A program
        the viewer opened a file or address with through the desktop (GIO
        names its launcher in the environment) is the person's now, and
        stays open as it should."""
        home = f"HOME={self.j.home.root}".encode()
        keep = {os.getpid(), self.j.wm.pid}
        if self.j.proc.poll() is None:
            keep.add(self.j.proc.pid)
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if int(pid) in keep:
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
                if home not in environ or any(v.startswith(b"GIO_LAUNCHED_DESKTOP_FILE_PID=") for v in environ):
                    continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    found.append((int(pid), f.read().replace(b"\0", b" ").decode(errors="replace").strip()))
            except OSError:
                continue  # gone meanwhile, or not ours to read
        return found

    def judge_leftovers(self, step):
        """Once a viewer has ended, nothing it started runs on for long
        (a helper, a child holding the display or a device)."""
        until = time.monotonic() + 5
        while True:
            left = self.leftovers()
            if not left:
                return
            if time.monotonic() > until:
                self.fault(f"the ended viewer left processes running: {left}", step)
                return
            time.sleep(0.2)

    def judge_answers(self, step):
        """The main window's program answers the window manager's ping
        (its main loop turns); a window gone or a program ending meanwhile
        is judged as the next step finds it."""
        windows = self.j.windows()
        if not windows or self.pinger.answers(windows[0]):
            return
        if self.j.proc.poll() is not None or windows[0] not in self.j.windows():
            return
        self.fault(f"the viewer's window stopped answering: no answer to the window manager's ping within "
                   f"{PING_SECONDS} s; its last lines:\n" + "".join(self.j.viewer_output[-15:]), step)

    def judge_a_key_arrives(self, step):
        """Now and then (by the step's number, so a replay probes where the
        run did), in a session whose window shows alone: a click into the
        window's middle that the server records (the desktop is there and
        takes the pointer), then a key, which must reach the server down
        and up, as a person types on after clicking into the desktop."""
        j = self.j
        windows = self.viewer_windows()
        if len(windows) != 1 or j.popups() or "ConnectedStreaming" not in \
                j.log().rsplit("Status changed to", 1)[-1][:40]:
            return
        window = windows[0]
        j.activate(window)
        mark = j.mark()
        j.click_view(window)
        until = time.monotonic() + 3
        while not any(e["event"] == "button" for e in j.since(mark)):
            if time.monotonic() > until or j.proc.poll() is not None:
                return  # the click met no desktop (a sheet, the start view): nothing to type into
            time.sleep(0.1)
        if j.popups():
            return  # the click opened something (the full-screen toolbar's menu) that has the keys now
        mark = j.mark()
        j.key("x")
        until = time.monotonic() + 5
        while time.monotonic() < until:
            if any(e["event"] == "key" and e.get("text") == "x" and e["action"] == "up" for e in j.since(mark)):
                print("  a key typed after a click into the desktop reached the server", flush=True)
                return
            time.sleep(0.1)
        if j.proc.poll() is None and j.server.poll() is None:
            got = [(e["action"], e.get("name") or e.get("text")) for e in j.since(mark) if e["event"] == "key"]
            self.fault("a key typed into the session after a click the server recorded did not reach the server: "
                       f"it got {got}", step)

    # -- the steps -----------------------------------------------------------

    def pick(self, items, index):
        return items[index % len(items)] if items else None

    def run_step(self, step):
        j, kind = self.j, step["kind"]
        if kind in ("click", "wheel", "drag"):
            window = self.pick(self.viewer_windows(), step["target"])
            if not window:
                return
            _, _, w, h = j.geometry(window)
            x, y = int(step["x"] * (w - 1)), int(step["y"] * (h - 1))
            if kind == "click":
                self.click(["mousemove", "--window", window, str(x), str(y)], step["button"])
            elif kind == "wheel":
                j.xdotool("mousemove", "--window", window, str(x), str(y), "click", "--repeat",
                          str(step["notches"]), "--delay", "30", str(step["button"]))
            else:
                j.xdotool("mousemove", "--window", window, str(x), str(y), "mousedown", "1")
                j.xdotool("mousemove", "--window", window, str(int(step["x2"] * (w - 1))),
                          str(int(step["y2"] * (h - 1))), "sleep", "0.1", "mouseup", "1")
        elif kind == "popup_click":
            popup = self.pick(j.popups(), step["target"])
            if not popup:
                # No pop-up: the step opens one, F10's menu bar.
                j.key("F10")
                return
            _, px, py, pw, ph = popup
            self.click(["mousemove", str(px + int(step["x"] * (pw - 1))), str(py + int(step["y"] * (ph - 1)))],
                       step["button"])
        elif kind == "key":
            j.key(*step["keys"], delay=60)
        elif kind == "type":
            j.type(step["text"], delay=30)
        elif kind == "resize":
            window = self.pick(self.viewer_windows(), step["target"])
            if window:
                subprocess.run(["xdotool", "windowsize", window, str(step["w"]), str(step["h"])],
                               env=j.home.env, capture_output=True, timeout=TIMEOUT)
        elif kind == "close_window":
            windows = self.viewer_windows()
            # A window besides the main one (a dialog, the storage window);
            # with none, nothing.
            window = self.pick(windows[1:], step["target"])
            if window:
                self.closer.close(window)
        elif kind == "close_main":
            windows = self.viewer_windows()
            if windows:
                self.closing = True
                self.closer.close(windows[0])
        elif kind == "quit_key":
            # On the focused desktop Ctrl+Q is the remote's: a person quits
            # with the keyboard on the window's controls (Ctrl+Alt, F10).
            self.closing = True
            steps.release_by_chord(j)
            time.sleep(0.1)
            j.key("F10")
            time.sleep(0.2)
            j.key("ctrl+q")
        elif kind == "server_kill":
            self.save_record(cut=True)
            j.stop_server(kill=True)
            time.sleep(step["away"])
            j.start_server()
        elif kind == "server_stop":
            self.cut = True
            j.server.send_signal(signal.SIGSTOP)
            time.sleep(step["away"])
            j.server.send_signal(signal.SIGCONT)
        elif kind == "server_restart":
            self.save_record(cut=self.cut)
            j.stop_server()
            time.sleep(step["away"])
            j.start_server()
        elif kind == "wait":
            time.sleep(step["seconds"])
        elif kind == "restart_viewer":
            # A person ends the viewer (SIGTERM, as a logout does) and
            # starts it again: back in a session after a storm that left
            # it on the start view.
            self.end_viewer()
            self.judge_leftovers(step)
            self.start_viewer()
        # A moment for the viewer to act on the step before the next.
        time.sleep(0.15)

    def click(self, move, button):
        if button == "double":
            self.j.xdotool(*move, "click", "--repeat", "2", "--delay", "80", "1")
        else:
            self.j.xdotool(*move, "click", str(button))

    def save_record(self, cut):
        record = self.j.record()
        self.records.append((record, cut or self.cut))
        self.cut = False
        with open(os.path.join(self.out, f"record-{len(self.records)}.jsonl"), "w") as f:
            f.write("".join(json.dumps(e) + "\n" for e in record))

    # -- after the storm ---------------------------------------------------

    def settle(self):
        """The viewer back in a session: a typed key reaches the server."""
        j = self.j
        if j.server.poll() is not None:
            j.start_server()
        for _ in range(4):
            j.key("Escape")
            time.sleep(0.2)
        deadline = time.monotonic() + RECONNECT_SECONDS + TIMEOUT
        while time.monotonic() < deadline:
            windows = j.windows()
            if windows and "ConnectedStreaming" in (j.log().rsplit("Status changed to", 1)[-1][:40]):
                break
            time.sleep(0.5)
        else:
            print("  the viewer is in no session after the storm: started again", flush=True)
            self.end_viewer()
            self.start_viewer()
            j.wait_log("Display mapped:")
        window = j.window()
        mark = j.mark()

        def typed():
            j.activate(window)
            j.key("Escape")
            j.click_view(window)
            j.key("x")
            t = time.monotonic() + 2
            while time.monotonic() < t:
                # Down and up: the judging of held keys comes next.
                if any(e["event"] == "key" and e.get("text") == "x" and e["action"] == "up" for e in j.since(mark)):
                    return True
                time.sleep(0.1)
            return False
        j.wait(typed, "recorded a key typed after the storm", TIMEOUT * 2)

    def end_viewer(self):
        """SIGTERM: the viewer ends with status 0 (or that of the failure it
        printed last)."""
        self.closing = True
        # Not in its first moments: a program killed before it has set up
        # its handling of SIGTERM ends by the signal, as any does, and no
        # person ends a viewer that fast.
        self.j.wait(lambda: "Flow state:" in self.j.log() or self.j.proc.poll() is not None,
                    "logged its first flow state")
        if self.j.proc.poll() is None:
            self.j.proc.terminate()
        status = self.j.wait_exit()
        time.sleep(0.3)
        if not self.status_fits(status):
            self.fault(f"the viewer ended with status {status} on SIGTERM; its last lines:\n"
                       + "".join(self.j.viewer_output[-15:]), None)
        self.judge_output_only()

    def judge_output_only(self):
        for line in self.j.viewer_output[self.output_seen:]:
            if GLIB_FAULT.search(line) and not NO_BUS.search(line):
                self.fault(f"the viewer printed: {line.strip()}", None)
        self.output_seen = len(self.j.viewer_output)

    def judge_keys(self):
        """No key left held on the server in a session the viewer ended or
        still runs: each key's last event is its up, and the last key event
        leaves no modifier held."""
        self.save_record(cut=False)
        for record, cut in self.records:
            sessions, current = [], []
            for e in record:
                if e["event"] == "session_confirmed" and current:
                    sessions.append(current)
                    current = []
                current.append(e)
            sessions.append(current)
            # A session cut by the server's kill or stop may hold what
            # was down then: only its last one can be cut.
            judged = sessions[:-1] if cut else sessions
            for s in judged:
                keys = [e for e in s if e["event"] == "key"]
                last = {}
                for e in keys:
                    code = (e.get("code") or {}).get("name")
                    last[code or e.get("name") or e.get("text"), e.get("location")] = e
                held = [k for k, e in last.items() if e["action"] == "down"]
                if held or (keys and keys[-1].get("modifiers")):
                    self.fault(f"keys left held on the server: {held}, modifiers "
                               f"{keys[-1].get('modifiers')}; the session's last keys: "
                               + "; ".join(f"{e['action']} {e.get('name') or e.get('text')}" for e in keys[-12:]),
                               None)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("viewer")
    p.add_argument("server")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--steps", type=int, default=0, help="steps to make (0: as many as --minutes allows)")
    p.add_argument("--minutes", type=float, default=5)
    p.add_argument("--server-flags", "--server", dest="server_flags", default="pattern")
    p.add_argument("--out", default=None)
    p.add_argument("--replay", default=None)
    p.add_argument("--keep-going", action="store_true", help="judge on after a fault")
    a = p.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 31)
    out = os.path.abspath(a.out or scratch_folder("zul-monkey-", kept=True))
    os.makedirs(out, exist_ok=True)
    words = [w for w in a.server_flags.split(",") if w]
    unknown = [w for w in words if w not in SERVER_FLAGS]
    if unknown:
        p.error(f"unknown --server words {unknown}: {', '.join(SERVER_FLAGS)}")
    server_args = [f for w in words for f in SERVER_FLAGS[w]]
    if "desktop" not in words and "pattern" not in words and "heads2" not in words:
        server_args += SERVER_FLAGS["pattern"]
    if "files" in words:
        share = os.path.join(out, "share")
        os.makedirs(share, exist_ok=True)
        for i in range(3):
            with open(os.path.join(share, f"file-{i}.txt"), "w") as f:
                f.write(f"file {i}\n" * (100 * (i + 1)))
        server_args += ["--files", share]
    credentials = None
    if "sign-in" in words:
        credentials = os.path.join(out, "credentials")
        with open(credentials, "w") as f:
            f.write("user=demo\npassword=monkey-password\n")
        server_args += ["--sign-in-as", credentials]
    # The sanitizers' reports into the output folder; a finding ends the
    # process (the viewer's and the server's alike).
    for name, kind in (("ASAN_OPTIONS", "asan"), ("UBSAN_OPTIONS", "ubsan")):
        os.environ[name] = (f"log_path={out}/{kind}:halt_on_error=1:detect_leaks=0:print_stacktrace=1"
                            if kind == "asan" else f"log_path={out}/{kind}:halt_on_error=1:print_stacktrace=1")
    steps_file = os.path.join(out, "steps.jsonl")
    replay = None
    if a.replay:
        with open(a.replay) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        replay = [line for line in lines if "kind" in line]
        # Said as the run that made the steps said it.
        header = [line for line in lines if "seed" in line]
        if header and a.seed is None:
            seed = header[0]["seed"]
    print(f"monkey: seed {seed}, server {' '.join(server_args)}, output {out}", flush=True)
    rnd = random.Random(seed)
    start = time.monotonic()
    made = 0
    with Journey(a.viewer, a.server, server_args, keep_identity=True, sign_in=bool(credentials)) as j, \
            open(steps_file, "w") as log:
        log.write(json.dumps({"seed": seed, "server": words}) + "\n")
        args = ["--reconnect-seconds", str(RECONNECT_SECONDS)]
        entries = (j.connection_file(user="demo", password="monkey-password"),) if credentials else ()
        m = Monkey(j, out, args, a.keep_going, entries)
        m.start_viewer()
        j.wait_log("Display mapped:")
        try:
            while True:
                if replay is not None:
                    if made >= len(replay):
                        break
                    step = replay[made]
                else:
                    if a.steps and made >= a.steps:
                        break
                    if not a.steps and time.monotonic() - start > a.minutes * 60:
                        break
                    step = make_step(rnd, made)
                made += 1
                log.write(json.dumps(step) + "\n")
                log.flush()
                print(f"step {step['n']}: {json.dumps({k: v for k, v in step.items() if k != 'n'})}", flush=True)
                try:
                    m.run_step(step)
                except subprocess.SubprocessError as e:
                    print(f"  (the step's tool failed: {e})", flush=True)
                m.judge(step)
            m.settle()
            m.judge_keys()
            m.judge(None)
            m.end_viewer()
            m.judge_leftovers(None)
        finally:
            m.keep_log()
            minutes = (time.monotonic() - start) / 60
            print(f"monkey: {made} steps in {minutes:.1f} min, seed {seed}, viewer started {m.viewer_runs} times, "
                  f"{len(m.faults)} faults; steps in {steps_file}", flush=True)
        if m.faults:
            return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failed as e:
        print(f"FAIL: {e}")
        sys.exit(1)
