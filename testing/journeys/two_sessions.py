"""The journeys of a person with more than one session at once in one
viewer: each window against a demo server of its own (`journeys.OtherServer`
beside the journey's), told apart by what each server received and by the
names the windows show."""
import os
import re
import subprocess
import time

from journey import TIMEOUT, Failed, Journey

TWO_SESSIONS_JOURNEYS = {}


def named_connection_file(j, name, port, alias, extra=""):
    """A 0600 connection file for the demo session on `port`, named `alias`
    (its [options] alias, the name a person gives a connection)."""
    path = os.path.join(j.home.root, f"{name}.zul")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"[version]\nformat=1.0\n\n[connect]\nhost={j.host}\nport={port}\ntransport=websocket\n"
                f"authtoken=demo-token\nsessionid=demo\n{extra}\n[options]\nalias={alias}\n")
    return path


def title(j, window):
    return subprocess.run(["xdotool", "getwindowname", window], env=j.home.env, capture_output=True, text=True,
                          timeout=TIMEOUT).stdout.strip()


def transient_for(j, window):
    """The window the window manager keeps it over (WM_TRANSIENT_FOR), as
    xdotool names windows."""
    out = subprocess.run(["xprop", "-id", window, "WM_TRANSIENT_FOR"], env=j.home.env, capture_output=True,
                         text=True, timeout=TIMEOUT).stdout
    found = re.search(r"window id # (0x[0-9a-f]+)", out)
    return str(int(found.group(1), 16)) if found else None


def open_named_sessions(j, s, aliases):
    """Both sessions' connection files on one command line, each named
    (`aliases`: {"A": ..., "B": ...}); once both desktops show, the session
    windows by server, each found by a key typed into it that reached that
    server alone."""
    import journeys
    files = [named_connection_file(j, n.lower(), j.port if n == "A" else s.b.port, aliases[n]) for n in "AB"]
    j.open_viewer(*files)
    j.wait(lambda: all(s.confirmed(n) >= 1 for n in "AB") or None, "had both servers confirm a session")
    j.wait_log("Display mapped: 1 heads", count=2)
    windows = j.wait(lambda: (lambda w: w if len(w) == 2 else None)(j.windows()), "showed two session windows")
    owner = {}
    for window in windows:
        j.activate(window)
        got = s.type_until_recorded("AB", journeys.KC["1"], "1", "recorded a key typed into a session window")
        if len(got) != 1:
            raise Failed(f"a key typed into one window reached the servers {got}")
        owner[got[0]] = window
    if sorted(owner) != ["A", "B"]:
        raise Failed(f"both windows' keys reached one server: {owner}")
    return owner


def session_windows_named_for_their_session(viewer, server):
    """Two sessions at once, named "Office" and "Lab" in their connection
    files (both on the command line), each against a server of its own
    with files to share (`--files`): the session windows read "Office -
    Belvar ZUL" and "Lab - Belvar ZUL"; from each, View > Dashboard… and
    the header bar's File Storage open windows that name their session
    ("Office - Dashboard", "Lab - File Storage", ...) and stand over their
    own session window (WM_TRANSIENT_FOR), each listing its own server's
    share. (Both sessions' Dashboards read "Dashboard" and both File
    Storage windows "File Storage": in the window list and Alt+Tab a
    person could not tell whose metrics or files a window showed.)"""
    import journeys
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        shares = {}
        for n in "AB":
            shares[n] = os.path.join(j.home.root, f"share-{n}")
            os.makedirs(shares[n])
            with open(os.path.join(shares[n], f"only-on-{n}.txt"), "w") as f:
                f.write(n)
        j.stop_server()
        j.server_args = ["--files", shares["A"]]
        j.start_server()
        b = journeys.OtherServer(j, "B", ["--files", shares["B"]])
        try:
            s = journeys.Sessions(j, b)
            aliases = {"A": "Office", "B": "Lab"}
            owner = open_named_sessions(j, s, aliases)
            wrong = []
            for n, window in owner.items():
                if title(j, window) != f"{aliases[n]} - Belvar ZUL":
                    wrong.append(f"session {n}'s window reads {title(j, window)!r}")
            for n, window in owner.items():
                before = set(j.windows("Dashboard"))

                def opened():
                    j.activate(window)
                    j.key("Escape")
                    j.popups_gone()
                    if not j.click_for_popup(window, journeys.VIEW_MENU_AT, over=journeys.MENU_VIEW_DASHBOARD_AT):
                        return None
                    j.xdotool("mousemove", "--window", window, *map(str, journeys.MENU_VIEW_DASHBOARD_AT),
                              "click", "1")
                    end = time.monotonic() + 3
                    while time.monotonic() < end and not set(j.windows("Dashboard")) - before:
                        time.sleep(0.1)
                    return sorted(set(j.windows("Dashboard")) - before)
                panel = j.wait(opened, f"opened session {n}'s Dashboard from View > Dashboard…")[0]
                want = f"{aliases[n]} - Dashboard"
                if title(j, panel) != want:
                    wrong.append(f"session {n}'s Dashboard reads {title(j, panel)!r}, not {want!r}")
                if transient_for(j, panel) != window:
                    wrong.append(f"session {n}'s Dashboard stands over {transient_for(j, panel)}, not {window}")
            for n, window in owner.items():
                before = set(j.windows("File Storage"))
                listed = j.log().count("Folder '' listed")
                j.activate(window)
                j.wait_focus(window)

                def shown():
                    new = sorted(set(j.windows("File Storage")) - before)
                    if not new:
                        x, y = re.findall(r'Header bar buttons: "File Storage" (\d+),(\d+)', j.log())[-1]
                        j.xdotool("mousemove", "--window", window, x, y, "click", "1")
                        time.sleep(0.5)
                    return new
                panel = j.wait(shown, f"opened session {n}'s File Storage window")[0]
                j.wait(lambda: j.log().count("Folder '' listed") > listed, f"listed session {n}'s share")
                want = f"{aliases[n]} - File Storage"
                if title(j, panel) != want:
                    wrong.append(f"session {n}'s File Storage window reads {title(j, panel)!r}, not {want!r}")
                if transient_for(j, panel) != window:
                    wrong.append(f"session {n}'s File Storage stands over {transient_for(j, panel)}, not {window}")
            # Each window listed its own server's share.
            for n in "AB":
                asked = [e for e in s.record(n) if e["event"] == "file_request"]
                if not asked:
                    wrong.append(f"server {n} was never asked for its files")
            if wrong:
                raise Failed("with two named sessions: " + "; ".join(wrong))
        finally:
            b.close()


TWO_SESSIONS_JOURNEYS["session_windows_named_for_their_session"] = session_windows_named_for_their_session
