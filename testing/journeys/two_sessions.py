"""The journeys of a person with more than one session at once in one
viewer: each window against a demo server of its own (`fixtures.OtherServer`
beside the journey's), told apart by what each server received and by the
names the windows show."""
import os
import signal
import re
import subprocess
import time

from journey import TIMEOUT, Failed, Journey
from journey import WindowCloser  # noqa: E402
from steps import _soon, copy_locally, KC, key_events, keyboard_to_the_controls, LETTERS  # noqa: E402
import printing  # noqa: E402
import steps  # noqa: E402
import screen_positions  # noqa: E402
from screen_positions import FILE_MENU_AT, NEW_WINDOW_AT  # noqa: E402
import fixtures  # noqa: E402
from fixtures import OtherServer, Sessions  # noqa: E402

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
    (`aliases`: {"A": ..., "B": ...}); the session windows by server."""
    return s.open_windows(*[named_connection_file(j, n.lower(), j.port if n == "A" else s.b.port, aliases[n])
                            for n in "AB"])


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
        b = fixtures.OtherServer(j, "B", ["--files", shares["B"]])
        try:
            s = fixtures.Sessions(j, b)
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
                    if not j.click_for_popup(window, screen_positions.VIEW_MENU_AT, over=screen_positions.MENU_VIEW_DASHBOARD_AT):
                        return None
                    j.xdotool("mousemove", "--window", window, *map(str, screen_positions.MENU_VIEW_DASHBOARD_AT),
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


def second_start_from_a_terminal(viewer, server):
    """A viewer runs as the one instance of the session bus, its session
    against server A; a person types `zulviewer FILE` in a terminal for a
    second session (a table of cases, in order, each judged by the second
    start's exit status and output, the windows, the keyboard's focus and
    what each server received): a good file for server B is handed over,
    the start ends with status 0 and a new window shows B's desktop with
    the focus, a key typed there reaching B alone; a file whose port is no
    number gets a window of its own, focused, whose start screen says what
    is wrong with the file; the good file again with options
    (`--fullscreen --auth-token TOKEN`, `--exit-on-failure`) opens nothing,
    ends with status 1 and says that the options cannot reach the running
    viewer and what to do (--standalone), never echoing the token. (Those
    options were dropped on the way: the session opened without them, the
    start ending with status 0 as if all had gone well.) The first viewer
    then ends with status 0 on SIGTERM."""
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        bus = steps.private_session_bus()
        if not bus:
            raise Failed("dbus-daemon printed no address")
        address, daemon = bus
        b = fixtures.OtherServer(j, "B")
        try:
            s = fixtures.Sessions(j, b)
            j.home.env["DBUS_SESSION_BUS_ADDRESS"] = address
            j.open_viewer(s.urls["A"], standalone=False)
            j.wait_log("Display mapped: 1 heads")
            first = j.window()
            j.activate(first)
            j.wait_focus(first)
            good = named_connection_file(j, "lab", b.port, "Lab")
            broken = os.path.join(j.home.root, "broken port.zul")
            with open(broken, "w") as f:
                f.write(f"[version]\nformat=1.0\n\n[connect]\nhost={j.host}\nport={b.port}x\n")
            log = j.home.log_text
            wrong = []

            def start(*args):
                done = subprocess.run([j.viewer_bin, *args], env=j.home.env, capture_output=True, text=True,
                                      timeout=TIMEOUT)
                return done.returncode, done.stdout + done.stderr

            def new_windows(known):
                return [w for w in j.windows() if w not in known]

            # A good file: handed over, its window focused, its keys to B.
            known = j.windows()
            status, out = start(good)
            if status != 0:
                wrong.append(f"the good file's start ended with status {status}: {out!r}")
            j.wait(lambda: s.confirmed("B") == 1, "had server B confirm the handed-over file's session")
            window = j.wait(lambda: new_windows(known), "showed a window for the handed-over file")[0]
            if not j.wait_focus(window):
                wrong.append("the handed-over file's window did not get the focus")
            got = s.type_until_recorded("AB", steps.KC["e"], "e", "recorded a key typed into the new window")
            if got != ["B"]:
                wrong.append(f"a key typed into the handed-over file's window reached {got}")
            # A broken file: a window of its own, focused, saying why.
            known = j.windows()
            screens = log().count("Start screen: ")
            status, out = start(broken)
            if status != 0:
                wrong.append(f"the broken file's start ended with status {status}: {out!r}")
            window = j.wait(lambda: new_windows(known), "showed a window for the broken file")[0]
            if not j.wait_focus(window):
                wrong.append("the broken file's window did not get the focus")
            j.wait(lambda: log().count("Start screen: ") > screens, "said on a start screen what is wrong")
            said = [ln for ln in log().splitlines() if "Start screen: " in ln][-1]
            if "broken port.zul" not in said or f"port={b.port}x" not in said:
                wrong.append(f"the broken file's window said {said!r}")
            # Options that cannot reach the running viewer.
            for args in (["--fullscreen", "--auth-token", "secret-token-7"], ["--exit-on-failure"]):
                known = j.windows()
                confirmed = s.confirmed("B")
                status, out = start(*args, good)
                time.sleep(1.0)  # a window or a connection that should not come
                if status != 1:
                    wrong.append(f"{args}: the start ended with status {status}")
                if "running already" not in out or "--standalone" not in out or \
                        not all(a in out for a in args if a.startswith("--")):
                    wrong.append(f"{args}: the start said {out!r}")
                print(f"{' '.join(args)}: status {status}: {out.strip()}")
                if "WARNING" in out or "CRITICAL" in out:
                    wrong.append(f"{args}: the start printed a warning: {out!r}")
                if "secret-token-7" in out:
                    wrong.append(f"{args}: the start echoed the token: {out!r}")
                if new_windows(known) or s.confirmed("B") != confirmed:
                    wrong.append(f"{args}: the running viewer opened the file without the options")
            if wrong:
                raise Failed("a second start from a terminal: " + "; ".join(wrong))
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"SIGTERM ended the first viewer with status {j.proc.returncode}")
        finally:
            b.close()
            daemon.kill()
            daemon.wait()


TWO_SESSIONS_JOURNEYS["second_start_from_a_terminal"] = second_start_from_a_terminal


def second_start_leaves_a_seamless_session_window_hidden(viewer, server):
    """A session switched to Native Application Mode (the server's windows
    shown as windows of this desktop, the session window hidden for them);
    a second start without arguments brings the running viewer forward and
    ends with status 0, and the session window stays hidden: no window named
    for the session shows, and no new one opens. The second start showed the
    hidden session window over the seamless ones."""
    with Journey(viewer, server, ["--seamless"], pixels=False) as j:
        bus = steps.private_session_bus()
        if not bus:
            raise Failed("dbus-daemon printed no address")
        address, daemon = bus
        try:
            j.home.env["DBUS_SESSION_BUS_ADDRESS"] = address
            window = steps.connect_and_focus(j, standalone=False, args=["--enable-seamless-windows-ui"])
            steps.switch_to_native_mode(j, window)
            j.wait_log("Session window hidden for the seamless windows")
            j.wait(lambda: window not in j.windows(), "hid the session window for the seamless windows")
            done = subprocess.run([j.viewer_bin], env=j.home.env, capture_output=True, text=True, timeout=TIMEOUT)
            if done.returncode != 0:
                raise Failed(f"the second start ended with status {done.returncode}: {done.stdout + done.stderr!r}")
            time.sleep(2.0)  # a window that should not show
            shown = j.windows()
            if shown:
                raise Failed(f"the second start showed {shown} (the session window {window}) over the seamless "
                             "windows")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"SIGTERM ended the viewer with status {j.proc.returncode}")
            print("ok: the second start ended with status 0 and left the session window hidden")
        finally:
            daemon.kill()
            daemon.wait()


TWO_SESSIONS_JOURNEYS["second_start_leaves_a_seamless_session_window_hidden"] = \
    second_start_leaves_a_seamless_session_window_hidden


def exit_status_of_the_failures_left_shown(viewer, server):
    """The exit status with two sessions, one of which the server took away
    (server B ended it on SIGUSR1 as "evicted": its window's start screen
    says so), a table of cases, a fresh viewer each: the person closes that
    window (Alt+F4), goes on in the other (a typed key reaches A) and quits
    (Ctrl+Q): status 0, the failure was seen and put away (it was 5, the
    end reporting a failure no window showed any more); the person leaves
    it shown while A's session is lost and comes back by itself (A's server
    killed and started again), then quits: status 5, B's failure is still
    on the screen (it was 0, A's reconnection clearing B's failure); the
    person quits at once with B's failure shown: status 5."""
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        b = fixtures.OtherServer(j, "B", ["--end-reason", "evicted"])
        try:
            s = fixtures.Sessions(j, b)
            got = []
            cases = [("closed B's window, went on in A, quit", 0), ("A reconnected, quit with B's failure shown", 5),
                     ("quit with B's failure shown", 5)]
            for case, want in cases:
                owner = s.open_windows()
                b.proc.send_signal(signal.SIGUSR1)
                j.wait_log("Start screen: Disconnected: Evicted Connection")
                if case.startswith("closed"):
                    j.activate(owner["B"])
                    j.alt_f4(owner["B"])
                    j.wait(lambda: owner["B"] not in j.windows(), f"{case}: took B's window away")
                    j.activate(owner["A"])
                    s.type_until_recorded("A", steps.KC["e"], "e", f"{case}: recorded a key typed into A")
                elif case.startswith("A reconnected"):
                    back = j.log().count("Reconnected after")
                    j.stop_server(kill=True)
                    j.wait_log("Reconnect strip: Reconnecting")
                    j.start_server()
                    j.wait(lambda: j.log().count("Reconnected after") > back, f"{case}: had A reconnect")
                    j.wait_log("Display mapped: 1 heads", count=3)
                j.activate(owner["A"])
                j.wait_focus(owner["A"])
                steps.keyboard_to_the_controls(j)
                j.key("ctrl+q")
                status = j.wait_exit()
                got.append((case, status, want))
                print(f"{case}: status {status} (want {want})")
            wrong = [f"{case}: status {status}, not {want}" for case, status, want in got if status != want]
            if wrong:
                raise Failed("the exit status with two sessions: " + "; ".join(wrong))
        finally:
            b.close()


TWO_SESSIONS_JOURNEYS["exit_status_of_the_failures_left_shown"] = exit_status_of_the_failures_left_shown


def each_print_dialog_over_its_own_session(viewer, server):
    """Two sessions at once, "North" and "South" (named in their connection
    files, both on the command line), each against a server of its own that
    prints a document of its own (`--print-job`, the text "Printed from
    North" or "Printed from South", a private cupsd): each session's print
    dialog opens over that session's window (its WM_TRANSIENT_FOR), modal;
    Return in the dialog over North's window prints North's document, and
    then the one over South's prints South's (pdftotext of what the queue
    wrote), so each dialog is its own session's; SIGTERM then ends the
    viewer with status 0. (Both dialogs opened over the session window used
    last, one of them over the other session's window.)"""
    printing.need_pdftotext()
    names = {"A": "North", "B": "South"}
    with printing.PrivateCups(["Office"]) as cups:
        pdfs = {}
        for n, name in names.items():
            pdfs[n] = os.path.join(cups.root, f"{name}.pdf")
            with open(pdfs[n], "wb") as f:
                f.write(printing.one_page_pdf(f"Printed from {name}"))
        with Journey(viewer, server, ["--pattern", "jpeg", "--print-job", pdfs["A"]], keep_identity=True,
                     pixels=False) as j:
            j.home.env["CUPS_SERVER"] = cups.socket
            b = fixtures.OtherServer(j, "B", ["--pattern", "jpeg", "--print-job", pdfs["B"]])
            try:
                # The dialogs are modal: the windows are told apart by the
                # names they show, not by keys typed into them.
                j.open_viewer(*[named_connection_file(j, name.lower(), j.port if n == "A" else b.port, name)
                                for n, name in names.items()])
                window = {n: j.window(f"{name} - Belvar ZUL") for n, name in names.items()}
                dialogs = j.wait(lambda: (lambda d: d if len(d) == 2 else None)(printing.print_dialog_windows(j)),
                                 "showed both sessions' print dialogs", timeout=60)
                over = {d: transient_for(j, d) for d in dialogs}
                print("print dialogs over:", {d: next((names[n] for n, w in window.items() if w == o), o)
                                              for d, o in over.items()})
                j.wait(lambda: j.log().count("Print dialog ") >= 2, "logged where both print dialogs opened")
                print("\n".join(ln.split(" - ", 1)[-1] for ln in j.log().splitlines() if "Print dialog " in ln))
                wrong = []
                dialog_of = {}
                for n, w in window.items():
                    mine = [d for d, o in over.items() if o == w]
                    if len(mine) != 1:
                        wrong.append(f"{len(mine)} print dialogs stand over {names[n]}'s window")
                    else:
                        dialog_of[n] = mine[0]
                if wrong:
                    raise Failed("with two sessions printing: " + "; ".join(wrong) + f" (WM_TRANSIENT_FOR: {over})")
                for n, d in dialog_of.items():
                    state = subprocess.run(["xprop", "-id", d, "_NET_WM_STATE"], env=j.home.env, capture_output=True,
                                           text=True, timeout=TIMEOUT).stdout
                    if "_NET_WM_STATE_MODAL" not in state:
                        wrong.append(f"{names[n]}'s print dialog is not modal: {state.strip()}")
                # GTK lists the printers as CUPS answers.
                time.sleep(2.0)
                for n in "AB":
                    done = len(cups.printed("Office"))

                    def focused(d=dialog_of[n]):
                        j.activate(d)
                        return j.wait_focus(d, timeout=1)
                    j.wait(focused, f"gave the keyboard to the print dialog over {names[n]}'s window")
                    j.key("Return")
                    j.wait(lambda: len(cups.printed("Office")) > done, f"printed from the dialog over {names[n]}'s "
                           "window", timeout=30)
                    text = printing.pdf_text(cups.printed("Office")[-1])
                    if f"Printed from {names[n]}" not in text:
                        wrong.append(f"Return in the dialog over {names[n]}'s window printed {text.strip()!r}")
                    print(f"the dialog over {names[n]}'s window printed {text.strip()!r}")
                if wrong:
                    raise Failed("with two sessions printing: " + "; ".join(wrong))
                j.proc.send_signal(signal.SIGTERM)
                if j.wait_exit() != 0:
                    raise Failed(f"SIGTERM ended the viewer with status {j.proc.returncode}")
            finally:
                b.close()


TWO_SESSIONS_JOURNEYS["each_print_dialog_over_its_own_session"] = each_print_dialog_over_its_own_session


def two_sessions_in_one_viewer(viewer, server):
    """Two sessions at once in one viewer, each a window of its own against
    a server of its own, as a person opens two connection files together
    (both on the command line): both windows show their desktop. Used in
    turn (a table of cases: activated, and by Alt+Tab, as a person goes
    from one to the other, a word typed straight after Alt+Tab), the letter
    typed and the click reach the focused window's server only, and the
    text copied on this computer before reaches it too; the window
    closed by Alt+F4 ends its session alone, the other goes on taking
    keys; closed too, the viewer ends with status 0. Started again with
    both and Quit (Ctrl+Q) with both open: both servers see their session
    end, once each, and the viewer ends with status 0. (The second window's
    connect, asked while the first one's ran, failed at once with "Connect
    failed: proxy busy. Check the proxy in Connection Settings", with no
    proxy set.)"""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        b = OtherServer(j, "B", ["--pattern", "jpeg"])
        try:
            s = Sessions(j, b)

            owner = s.open_windows()
            for name, window in owner.items():
                j.wait(lambda: j.shows_pattern(window), f"showed session {name}'s desktop in its window")
            # Each case: how the window is reached, and the session that must
            # get the letter, the click and the text copied before; the other
            # must get neither the letter nor the click. (The copied text may
            # reach the window that had the focus as it was copied: this
            # computer's clipboard changed while it was there.)
            cases = [("activated", "A"), ("activated", "B"), ("Alt+Tab", "A"), ("Alt+Tab", "B")]
            problems = []
            letters = iter(LETTERS)
            for n, (how, name) in enumerate(cases):
                other = "B" if name == "A" else "A"
                # Copied on this computer before going to the window, as a
                # person copies elsewhere and then comes to the session.
                text = f"copied for {name} {n}"
                copy_locally(j, text)
                clip_marks = s.marks()
                if how == "activated":
                    j.activate(owner[name])
                else:
                    # A word typed straight after Alt+Tab, as a person does:
                    # every letter in the window it went to.
                    marks = s.marks()
                    word = "hello"
                    j.key("alt+Tab", delay=20)
                    j.type(word, delay=30)
                    typed = lambda n: "".join(k[1] for k in key_events(s.since(marks)[n])  # noqa: E731
                                              if k[0] == "down" and len(k[1]) == 1)
                    _soon(lambda: typed(name) == word, timeout=5)
                    time.sleep(0.3)
                    if typed(name) != word or typed(other):
                        problems.append(f"{how} {name}: {word!r} typed at once reached {name} as {typed(name)!r} and "
                                        f"{other} as {typed(other)!r}")
                if not j.wait_focus(owner[name]):
                    problems.append(f"{how} did not bring session {name}'s window forward")
                    continue
                time.sleep(0.5)
                marks = s.marks()
                keycode, letter = next(letters)
                j.tap(keycode)
                _, _, w, h = j.geometry(owner[name])
                j.xdotool("mousemove", "--window", owner[name], str(w // 2), str(h // 2), "click", "1")

                def arrived():
                    got = s.since(marks)[name]
                    return (("up", letter, "standard") in key_events(got)
                            and any(e["event"] == "button" and e["action"] == "up" for e in got)
                            and any(e["event"] == "clipboard_data" and e.get("text") == text
                                    for e in s.since(clip_marks)[name]))
                _soon(arrived, timeout=8)
                time.sleep(0.5)  # what would stray to the other session
                got = s.since(marks)
                mine, theirs = got[name], got[other]
                clips = s.since(clip_marks)
                if ("up", letter, "standard") not in key_events(mine):
                    problems.append(f"{how} {name}: the letter {letter!r} did not reach its server: {key_events(mine)}")
                if not any(e["event"] == "button" and e["action"] == "up" for e in mine):
                    problems.append(f"{how} {name}: the click did not reach its server")
                if not any(e["event"] == "clipboard_data" and e.get("text") == text for e in clips[name]):
                    problems.append(f"{how} {name}: the copied text did not reach its server")
                # Alt+Tab leaves the window it leaves the Alt it saw pressed
                # (and let go, with a Control tapped before so that the
                # remote takes no lone Alt tap): only letters and clicks
                # count here.
                strays = [k for k in key_events(theirs) if k[1] not in ("Alt", "Control")] + \
                    [e for e in theirs if e["event"] in ("button", "pointer_move")]
                if strays:
                    problems.append(f"{how} {name}: session {other} got {strays}")
            if problems:
                raise Failed("with two sessions: " + "; ".join(problems))
            # One closed: its session alone ends, the other goes on.
            j.activate(owner["A"])
            j.alt_f4(owner["A"])
            j.wait(lambda: s.ended("A") == 1, "recorded the end of the closed window's session")
            j.wait(lambda: owner["A"] not in j.windows(), "took the closed window away")
            time.sleep(1.0)
            if s.ended("B") or j.proc.poll() is not None:
                raise Failed(f"closing one window ended the other session too (B ended {s.ended('B')}, "
                             f"viewer {j.proc.poll()})")
            j.activate(owner["B"])
            s.type_until_recorded("B", KC["e"], "e", "recorded a key typed into the window left open")
            j.wait(lambda: j.shows_pattern(owner["B"]), "showed the desktop in the window left open")
            j.closed_with_status_0(owner["B"], "closing both windows one after the other")
            j.wait(lambda: s.ended("B") == 1, "recorded the end of the second window's session")
            # Both open again, and Quit.
            owner = s.open_windows()
            j.activate(owner["B"])
            keyboard_to_the_controls(j)
            j.key("ctrl+q")
            status = j.wait_exit()
            j.wait(lambda: s.ended("A") == 2 and s.ended("B") == 2,
                   "recorded both sessions' end after Quit")
            if status != 0:
                raise Failed(f"Quit with two sessions open ended the viewer with status {status}")
            if j.log().count("Shutting down application") != 1:
                raise Failed("Quit did not shut the viewer down once")
        finally:
            b.close()


def second_window_while_the_first_connects(viewer, server):
    """A second session asked for while the first window still connects
    (its server frozen with SIGSTOP: the kernel takes the connection, the
    TLS handshake never ends): two windows on the start view (File > New
    Window), each with its server's link typed, Return in the first, then
    in the second. A table of cases: the second one cancelled (Escape)
    while it waits, the first goes on and connects once its server runs
    again; the first window closed while it connects, the second connects
    then, without waiting for the first connect's TLS time-out. (The
    second connect failed at once, "Connect failed: proxy busy", with the
    advice to check a proxy none had set.)"""
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        b = OtherServer(j, "B")
        try:
            s = Sessions(j, b)
            for case in ("the second cancelled while it waits", "the first closed while it connects"):
                confirmed = {n: s.confirmed(n) for n in "AB"}
                j.open_viewer(start_view=True)
                first = j.window()
                j.activate(first)
                j.wait_log("Header bar buttons: ")  # the start view is laid out
                if not j.click_for_popup(first, FILE_MENU_AT, over=NEW_WINDOW_AT, timeout=TIMEOUT):
                    raise Failed(f"{case}: File in the menu bar showed no menu")
                j.xdotool("mousemove", "--window", first, *map(str, NEW_WINDOW_AT), "click", "1")
                second = j.wait(lambda: [w for w in j.windows() if w != first], "opened a new window")[0]
                j.activate(second)
                j.wait_focus(second)
                time.sleep(0.5)
                j.type(s.urls["B"])
                j.activate(first)
                j.wait_focus(first)
                time.sleep(0.3)
                j.type(s.urls["A"])
                j.server.send_signal(signal.SIGSTOP)
                j.key("Return")
                j.wait_log("Flow state: connecting")
                j.activate(second)
                j.wait_focus(second)
                j.key("Return")
                j.wait_log("Flow state: connecting", count=2)
                time.sleep(0.5)
                failed = [ln for ln in j.log().splitlines() if "proxy busy" in ln or "Start screen: " in ln]
                if failed:
                    raise Failed(f"{case}: the second connect, asked while the first one ran, failed: {failed}")
                if case == "the second cancelled while it waits":
                    j.key("Escape")
                    j.wait_log("Start screen: Operation Cancelled")
                    j.server.send_signal(signal.SIGCONT)
                    j.wait(lambda: s.confirmed("A") > confirmed["A"],
                           "had the first server confirm its session once it ran again (the second's cancel "
                           "stopped the first connect?)")
                    j.wait_log("Display mapped: 1 heads")
                    if s.confirmed("B") != confirmed["B"]:
                        raise Failed(f"{case}: the cancelled connect reached its server")
                else:
                    WindowCloser(j.home.env["DISPLAY"]).close(first)
                    j.wait(lambda: s.confirmed("B") > confirmed["B"], "had the second server confirm its session "
                           "once the first window was closed")
                    # The first connect was stopped with its window: the
                    # second did not wait for it to run to its time-out.
                    timed_out = [ln for ln in j.log().splitlines() if "handshake timed-out" in ln]
                    if timed_out:
                        raise Failed(f"{case}: the second connect waited for the first one's time-out: {timed_out}")
                    j.wait_log("Display mapped: 1 heads")
                    j.server.send_signal(signal.SIGCONT)
                    time.sleep(1.0)
                    if s.confirmed("A") != confirmed["A"]:
                        raise Failed(f"{case}: the closed window's connect went on to its server")
                    s.type_until_recorded("B", KC["e"], "e", "recorded a key typed into the second window")
                j.proc.send_signal(signal.SIGTERM)
                status = j.wait_exit()
                if status != 0:
                    raise Failed(f"{case}: SIGTERM ended the viewer with status {status}")
        finally:
            j.server.send_signal(signal.SIGCONT)
            b.close()


TWO_SESSIONS_JOURNEYS["two_sessions_in_one_viewer"] = two_sessions_in_one_viewer
TWO_SESSIONS_JOURNEYS["second_window_while_the_first_connects"] = second_window_while_the_first_connects
