"""A private Xvfb for a test, started one way by every caller: the C++
fixture (support/xvfb.hpp) and run-demo run this file as a program, the
drive scripts import start() and start_window_manager().

  python3 xvfb.py -displayfd FD [Xvfb options...]

becomes Xvfb (the same process: stopping it stops the server) with the
options every test server takes, and writes its display number to FD once
it accepts clients.

The options:
- -displayfd: the server picks a display number no live server holds. It
  replaces a socket left by a killed server, passes over one it may not
  remove (another user's), takes no lock file, and two servers starting at
  once get different numbers (tried with twelve at a time, as root and as
  nobody).
- -noreset: without it the server starts over each time its last client
  disconnects, and a client connecting meanwhile fails with "Can't open
  display" (4 in 300 back-to-back xrandr calls here); starting over also
  drops the monitors that xrandr --setmonitor made.
- -nolisten tcp: local clients only.
"""
import os
import signal
import subprocess
import sys
import time

OPTIONS = ["-noreset", "-nolisten", "tcp"]


def start(screen="1280x1024x24"):
    """Starts a server with one screen of that size, sets DISPLAY to it and
    returns its process; DISPLAY is left unset when it did not start."""
    r, w = os.pipe()
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "-displayfd", str(w), "-screen", "0", screen],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = read_display_number(r)
    if number:
        os.environ["DISPLAY"] = ":" + number
    return proc


# The window managers a test may run, by name: the command that starts each
# on the display of its environment (replacing none: the display is the
# test's own) and the programs it needs with their Debian packages. openbox
# is every test's; the others are those people's desktops run, for what a
# window manager decides and openbox lets through (mutter's and xfwm4's
# focus-stealing prevention gives the keyboard only to a window that shows
# it follows the person's own input).
WINDOW_MANAGERS = {
    "openbox": (["openbox", "--sm-disable"], (("openbox", "openbox"),)),
    # Without the compositor: Xvfb has no GL for it, and a test judges
    # the pixels the window itself draws. Its settings come from xfconfd
    # over D-Bus, without which it does not start: a session bus of its
    # own.
    "xfwm4": (["dbus-run-session", "--", "xfwm4", "--compositor=off"],
              (("xfwm4", "xfwm4"), ("dbus-run-session", "dbus-daemon"))),
    # GNOME's, as an X11 window manager (not a Wayland compositor) on
    # the display it is given.
    "mutter": (["mutter", "--x11", "--sm-disable"], (("mutter", "mutter"),)),
}


def start_window_manager(env=None, timeout=20, name="openbox"):
    """Starts the window manager `name` (WINDOW_MANAGERS) on the display in
    `env` (default: this process's) and returns its process once it has
    the screen: it names itself on the root window when it has started. A
    window mapped before that is not managed yet: it gets no frame and no
    placement until the window manager takes it over, and the keys it binds
    reach the program instead. A fixed pause before the first window was
    too short on a loaded machine. Raises RuntimeError when it ends or does
    not take the screen within `timeout` seconds."""
    command, _ = WINDOW_MANAGERS[name]
    # A session of its own: what it starts (xfwm4's session bus activates
    # xfconfd, which outlives the bus by minutes) ends with it in
    # stop_window_manager.
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    end = time.monotonic() + timeout
    while True:
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True,
                             text=True, timeout=timeout).stdout
        if "window id" in out:
            return proc
        if proc.poll() is not None:
            raise RuntimeError(f"{name} ended with status {proc.returncode} as it started")
        if time.monotonic() > end:
            proc.terminate()
            proc.wait()
            raise RuntimeError(f"{name} did not take the screen")
        time.sleep(0.05)


def stop_window_manager(proc):
    """Ends a window manager start_window_manager started, and what it
    started in its session."""
    if proc.poll() is None:
        proc.terminate()
        proc.wait()
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except (ProcessLookupError, PermissionError):
        pass


def read_display_number(r):
    """The display number an X server started with -displayfd writes to the
    pipe's read end `r` (closed here), or "" when it ended first."""
    number = b""
    while not number.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            break
        number += c
    os.close(r)
    return number.decode().strip()


if __name__ == "__main__":
    try:
        os.execvp("Xvfb", ["Xvfb"] + OPTIONS + sys.argv[1:])
    except OSError as e:
        print(f"xvfb.py: cannot run Xvfb: {e}", file=sys.stderr)
        sys.exit(127)
