#!/usr/bin/env python3
"""The connection screens under a private Xvfb (or the display in DISPLAY),
driven through the gallery program with xdotool's synthetic keys and clicks.

  ui_drive.py drive <gallery>          keys, clicks, answers and the clipboard
  ui_drive.py screenshots <gallery> <dir>  one PNG per screen state
  ui_drive.py atspi <gallery>          accessible names (run it under
                                       dbus-run-session: the accessibility bus)

Skips (exit 77) when a tool it needs is missing, naming its Debian package;
under CI=true the same fails (peer_needed)."""
import json
import os
import queue
import subprocess
import sys
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "support"))
import xvfb  # noqa: E402
from peer_needed import need_program, unavailable  # noqa: E402
from scratch import scratch_tree  # noqa: E402

TIMEOUT = 15


def visible_windows(*search):
    """The visible windows an xdotool search finds, or None when the search
    broke off: xdotool ends with an X error (BadWindow, status 1) when a
    window goes away while it looks, as GTK's short-lived surfaces and a
    closed scene's windows do."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", *search], capture_output=True, text=True,
                           timeout=TIMEOUT)
    if found.returncode != 0 and found.stderr.strip():
        return None
    return found.stdout.split()


def wait_windows(*search, timeout=TIMEOUT):
    """The visible windows of the search, once there are any (a search that
    broke off is made again); subprocess.TimeoutExpired after `timeout`."""
    deadline = time.monotonic() + timeout
    while not (found := visible_windows(*search)):
        if time.monotonic() > deadline:
            raise subprocess.TimeoutExpired(["xdotool", "search", *search], timeout)
        time.sleep(0.05)
    return found


def start_display():
    if os.environ.get("DISPLAY"):
        return None
    need_program("Xvfb", "xvfb")
    proc = xvfb.start()
    return proc


class Scene:
    """One gallery window: its output lines, its buttons and its X window."""

    def __init__(self, gallery, scene, cwd=None):
        env = dict(os.environ, GDK_BACKEND="x11", GTK_A11Y=os.environ.get("GTK_A11Y", "none"))
        self.proc = subprocess.Popen([gallery, scene], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=env, cwd=cwd)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.buttons = {}
        self.wait_for("ready")
        # The button lines follow "ready" at once.
        while True:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                break
            kind, _, rest = line.partition(" ")
            if kind in ("button", "copyable"):
                name, _, where = rest.rpartition("|")
                x, y = where.split()
                self.buttons[name] = (int(x), int(y))
            else:
                self.lines.put(line)
                break
        self.window = wait_windows("--pid", str(self.proc.pid))[-1]
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], timeout=TIMEOUT, check=False)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, prefix):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=deadline - time.monotonic())
            except queue.Empty:
                break
            if line.startswith(prefix):
                return line
        raise AssertionError(f"no line starting {prefix!r}")

    def next_answer(self):
        return self.wait_for("answer: ")[len("answer: "):]

    def keys(self, *names):
        subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "60", *names], timeout=TIMEOUT, check=True)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "60", text], timeout=TIMEOUT, check=True)

    def click(self, name):
        x, y = self.buttons[name]
        # --sync waits for the pointer to move: it must not be there yet.
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(x + 2), str(y + 2)], timeout=TIMEOUT,
                       check=True)
        subprocess.run(["xdotool", "mousemove", "--window", self.window, "--sync", str(x), str(y), "click", "1"],
                       timeout=TIMEOUT, check=True)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=TIMEOUT)


def clipboard():
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                          timeout=TIMEOUT).stdout


def wait_clipboard(expected_change_from=""):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        text = clipboard()
        if text and text != expected_change_from:
            return text
        time.sleep(0.05)
    return ""


def wait_window(name, timeout=TIMEOUT):
    """Waits until a visible window of that title is on the display and has
    the keyboard focus (on a loaded machine a new dialog can still be
    without it well after it is mapped, and a key sent then is lost)."""
    found = wait_windows("--name", f"^{name}", timeout=timeout)
    subprocess.run(["xdotool", "windowfocus", "--sync", found[-1]], capture_output=True, timeout=timeout,
                   check=False)
    time.sleep(0.3)  # mapped is not yet drawn


def wait_gone(name, timeout=TIMEOUT):
    """Waits until no visible window of that title is left: a dialog that has
    answered is hidden a moment after its answer is printed, and until then
    a search for the next one finds it (it then unmaps under the keys meant
    for the next), and a click meant for the scene's window can land on it."""
    deadline = time.monotonic() + timeout
    while (found := visible_windows("--name", f"^{name}")) is None or found:
        if time.monotonic() > deadline:
            raise AssertionError(f"a window named {name!r} stayed on the screen")
        time.sleep(0.05)


def open_dialog(scene, button, title):
    """Clicks the button until its dialog shows (a click can be lost while
    the scene's window is still taking the focus), once the one before it
    is gone."""
    wait_gone(title)
    for attempt in range(2):
        scene.click(button)
        try:
            wait_window(title, timeout=TIMEOUT / 2)
            return
        except subprocess.TimeoutExpired:
            if attempt:
                raise


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what)


def drive(gallery):
    need_program("xdotool", "xdotool")
    need_program("xclip", "xclip")
    need_program("jq", "jq")

    s = Scene(gallery, "start-empty")
    s.type("ws")
    s.wait_for("suggestions: 3")
    s.keys("Down", "Tab")
    line = s.wait_for("suggestions: 1")
    check(line.endswith("text: ws1.example.com"), "Tab completes the highlighted host")
    s.keys("Down", "Return")
    check(s.next_answer() == "zul://ws1.example.com", "Return opens the highlighted entry's URL")
    s.close()

    # Accepting a completion is an edit: the highlight is gone, so Return
    # sends the completed text itself.
    s = Scene(gallery, "start-empty")
    s.type("ws")
    s.wait_for("suggestions: 3")
    s.keys("Down", "Tab", "Return")
    check(s.next_answer() == "ws1.example.com", "Return after a completion sends the completed host")
    s.close()

    s = Scene(gallery, "start-empty")
    s.type("  desk:8443 ")
    s.keys("Return")
    check(s.next_answer() == "desk:8443", "Return sends the trimmed text")
    s.close()

    s = Scene(gallery, "cert-expired")
    s.keys("Return")
    s.keys("Escape")
    check(s.next_answer() == "false", "Return on the certificate prompt does nothing, Escape rejects")
    fingerprint = next(name for name in s.buttons if name.startswith("0A-1B"))
    s.click(fingerprint)
    text = wait_clipboard()
    check(text == "0A-1B-2C-3D-4E-5F-60-71-82-93-\nA4-B5-C6-D7-E8-F9-01-23-45-67",
          "clicking the fingerprint copies its two lines")
    s.close()

    s = Scene(gallery, "about")
    s.click("Copy")
    text = wait_clipboard(expected_change_from=text)
    keys = subprocess.run(["jq", "-r", "keys_unsorted | join(\",\")"], input=text, capture_output=True, text=True,
                          timeout=TIMEOUT).stdout.strip()
    check(keys == "version,sdkRevision,os,architecture,chip,memory", "the About copy holds the six keys")
    compact = subprocess.run(["jq", "-c", "."], input=text, capture_output=True, text=True,
                             timeout=TIMEOUT).stdout.strip()
    check(compact == text, "the About copy is compact JSON")
    check(all(isinstance(v, str) for v in json.loads(text).values()), "every value is a text")
    s.close()

    s = Scene(gallery, "disconnect")
    s.keys("Escape")
    check(s.next_answer() == "false", "Escape on the disconnect confirmation stays connected")
    s.keys("Escape", "Return")
    s.close()
    s = Scene(gallery, "disconnect")
    s.keys("Return")
    check(s.next_answer() == "true", "Return disconnects")
    s.close()

    s = Scene(gallery, "auth-first")
    s.type("ann")
    s.keys("Return", "Escape")
    check(s.next_answer().startswith("false"), "Return without a password does nothing; Escape cancels")
    s.close()
    s = Scene(gallery, "auth-failed")
    s.type("x")  # the password field has the focus after a rejection, its text selected
    s.keys("Return")
    answer = s.next_answer()
    check(answer == "true user: ann password-length: 1", f"Return signs in with the retyped password ({answer})")
    s.close()

    s = Scene(gallery, "session-two")
    s.click("Connect")
    check(s.next_answer() == '"console"', "the first session is selected at the start")
    s.close()

    s = Scene(gallery, "download")
    s.keys("Escape", "Return")
    check(s.next_answer() == "none", "the download notice ignores Escape; Return uses Downloads")
    s.close()

    s = Scene(gallery, "accessibility")
    s.keys("Escape")
    s.click("Skip Keyboard Forwarding")
    check(s.next_answer() == "done", "the accessibility prompt ignores Escape; Skip answers")
    s.close()

    with scratch_tree() as folder:
        picked = os.path.join(folder, "picked")
        os.mkdir(picked)
        # The folder chooser: cancelled, the notice stays; a folder typed
        # into its location and confirmed is the answer, as chosen.
        s = Scene(gallery, "download", cwd=folder)
        open_dialog(s, "Select Folder\u2026", "Select Folder")
        s.keys("Escape")
        open_dialog(s, "Select Folder\u2026", "Select Folder")
        s.keys("ctrl+l")
        s.type(picked + "/")
        s.keys("Return")
        check(s.next_answer() == json.dumps(picked), "the folder picked in the chooser is the answer")
        s.close()

        # The save panel: the proposed name as it is, a typed name gains the
        # extension, Escape answers none.
        s = Scene(gallery, "save-panel", cwd=folder)
        open_dialog(s, "Save\u2026", "Save")
        s.keys("Return")
        check(s.next_answer() == json.dumps(os.path.join(folder, "alpha.zul")), "Return saves the proposed name")
        open_dialog(s, "Save\u2026", "Save")
        s.keys("ctrl+a")
        s.type("beta")
        s.keys("Return")
        check(s.next_answer() == json.dumps(os.path.join(folder, "beta.zul")), "a typed name gains .zul")
        open_dialog(s, "Save\u2026", "Save")
        s.keys("Escape")
        check(s.next_answer() == "none", "Escape cancels the save panel")
        s.close()

    # A floating panel shown twice is made once, centred over its window
    # (560x680 at the origin, the panel 200x100).
    s = Scene(gallery, "panel")
    s.click("Show Panel")
    check(s.wait_for("panel: ") == "panel: made 1 at 180 290", "the panel is centred over the window")
    s.click("Show Panel")
    check(s.wait_for("panel: ") == "panel: made 1 at 180 290", "showing it again reuses it")
    found = wait_windows("--name", "^Gallery Panel$")
    check(len(found) == 1, "one panel window")
    s.close()


SCENES = ["start-empty", "start-failed", "auth-first", "auth-failed", "cert-expired", "cert-plain", "session-two",
          "loading", "loading-late", "about", "disconnect", "download", "accessibility", "controls"]


def screenshots(gallery, folder):
    need_program("import", "imagemagick")
    os.makedirs(folder, exist_ok=True)
    for name in SCENES:
        s = Scene(gallery, name)
        path = os.path.join(folder, name + ".png")
        subprocess.run(["import", "-window", s.window, path], timeout=TIMEOUT, check=True)
        s.close()
        check(os.path.getsize(path) > 1000, f"screenshot {path}")


def atspi(gallery):
    try:
        import pyatspi  # noqa: F401 (python3-pyatspi)
    except ImportError:
        unavailable("python3-pyatspi is not installed (Debian package python3-pyatspi)")
    import pyatspi
    os.environ["GTK_A11Y"] = "atspi"

    # The scene's accessible tree, read again until `ready` holds: under load
    # the application shows up on the bus before its window's contents do,
    # and a tree read too early lacks the elements the checks look for.
    described = []  # (name, role, description) of the last scene read

    def names(scene, ready):
        s = Scene(gallery, scene)
        found = []
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and not ready(found):
            found = []
            described.clear()
            desktop = pyatspi.Registry.getDesktop(0)
            for app in desktop:
                if app is None or app.get_process_id() != s.proc.pid:
                    continue

                def walk(node, depth=0):
                    if node is None or depth > 40:
                        return
                    found.append((node.name, node.getRoleName()))
                    described.append((node.name, node.getRoleName(), node.description))
                    for child in node:
                        walk(child, depth + 1)

                walk(app)
            if not ready(found):
                time.sleep(0.1)
        s.close()
        return found

    # Each scene is read once its last-built element is there; the checks
    # then judge the whole tree.
    auth = names("auth-failed", lambda t: ("Cancel", "push button") in t and ("Log In", "push button") in t)
    check(("Log In", "push button") in auth, "the sign-in button reads \"Log In\"")
    check(any(role == "password text" and description and "Incorrect" in description
              for name, role, description in described), "the password field says why it was refused")
    check(("Cancel", "push button") in auth, "the cancel button reads \"Cancel\"")
    # The start view's address field is a text box of its own name (a bare
    # GtkText has no role and was read as nothing), its buttons read
    # without their mnemonics' underscores.
    field_roles = (("Hostname or IP Address", "entry"), ("Hostname or IP Address", "text"))
    start = names("start-failed", lambda t: any(f in t for f in field_roles) and ("Diagnose\u2026", "push button") in t)
    check(any(f in start for f in field_roles), "the address field reads \"Hostname or IP Address\"")
    check(("Diagnose\u2026", "push button") in start, "the diagnose button reads \"Diagnose\u2026\"")
    check(not any("_" in (name or "") for name, role in start + auth if role in ("push button", "check box")),
          "no button's name shows a mnemonic's underscore")
    # The recent connection picked with the arrow keys is the address
    # field's description (its rows take no focus).
    def field_description(s):
        for app in pyatspi.Registry.getDesktop(0):
            if app is None or app.get_process_id() != s.proc.pid:
                continue
            stack = [app]
            while stack:
                node = stack.pop()
                if node is None:
                    continue
                if node.name == "Hostname or IP Address" and node.getRoleName() in ("text", "entry"):
                    return node.description
                stack.extend(node)
        return None

    s = Scene(gallery, "start-empty")
    s.type("ws")
    s.wait_for("suggestions: 3")
    picks = []
    for _ in range(2):
        s.keys("Down")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and field_description(s) in (None, "", *picks):
            time.sleep(0.1)
        picks.append(field_description(s))
    s.close()
    check(picks == ["ws1.example.com", "ann@ws2.example.com"],
          f"the address field describes the recent connection the arrow keys picked ({picks})")
    about = names("about", lambda t: ("Copy", "push button") in t)
    check(("Copy", "push button") in about, "the About copy button reads \"Copy\"")
    check(not any(name == "zul.svg" or role == "image" for name, role in about), "the logo is hidden")
    cert_row = (("Subject CN=desk.example.com", "grouping"), ("Subject CN=desk.example.com", "panel"))
    cert = names("cert-expired", lambda t: any(row in t for row in cert_row))
    check(any(row in cert for row in cert_row), "a certificate row reads as one element")
    check(not any(name == "Subject" for name, _ in cert), "its label is not read on its own")
    return 0


def main():
    mode, gallery = sys.argv[1], sys.argv[2]
    xvfb = start_display()
    try:
        if mode == "drive":
            drive(gallery)
        elif mode == "screenshots":
            screenshots(gallery, sys.argv[3])
        elif mode == "atspi":
            return atspi(gallery)
        return 0
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
