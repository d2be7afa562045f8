"""Journeys of how a session and the program end where the end is not the
plain one: the person quitting while the window reconnects a lost session,
and the server ending, cutting or refusing a session, judged by the exit
status, the viewer's terminal and its log."""
import re
import signal
import socket
import threading
import time

from journey import TIMEOUT, Failed, Journey
import os
import shlex
import shutil
import subprocess
from journey import need_tools  # noqa: E402
from processes import end_process  # noqa: E402
from scratch import scratch_tree  # noqa: E402
from steps import (_soon, address_field_at, connect_and_focus, framework_ended_in_order, glib_warnings, placed_buttons,
                   quit_from_the_app_menu, suggested_button_pixels, viewers_left)  # noqa: E402
import steps  # noqa: E402
import screen_positions  # noqa: E402
from screen_positions import CONNECTION_MENU_AT, FILE_MENU_AT, MENU_DISCONNECT_AT  # noqa: E402
from fixtures import OtherProgram  # noqa: E402


class SilentServer:
    """A listener on the killed server's port that takes connections and
    never says a word (a server hung after its accept): a reconnection's
    attempt stays in flight there, its TLS handshake waiting, until it is
    cancelled or times out. `taken` is set once the first connection came."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        self.taken = threading.Event()
        self.held = []
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            self.taken.set()

    def close(self):
        # shutdown wakes the accept that close alone leaves waiting.
        for s in [self.sock, *self.held]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


def quit_while_reconnecting_ends_in_order(viewer, server):
    """The server killed mid-session (`--reconnect-seconds 30`,
    `--exit-on-failure`) and, while the window reconnects, the person ends
    the program (a table of cases, a fresh viewer each): SIGTERM, the
    application menu's Quit, Ctrl+Q and Alt+F4 on the window, each while the
    window waits for its next attempt or with an attempt in flight (the port
    taken by a listener that never answers, the TLS handshake waiting). Each
    ends with status 0 within seconds, prints no line about a lost session
    (the end is the person's choice, not a failure), logs that the
    reconnection ended with the window and no attempt after it, and ends the
    framework in order ("SDK thread joined", none of its threads left). The
    old end took it for the person stopping the reconnection: "Reconnecting
    cancelled by the user", the failure line "Reconnecting stopped before its
    first attempt. The server or the network went away" and, but for
    SIGTERM, status 5."""

    def by_signal(j, window):
        j.proc.send_signal(signal.SIGTERM)

    def by_quit(j, window):
        if not j.click_for_popup(window, screen_positions.APP_MENU_AT, over=screen_positions.APP_MENU_QUIT_AT, timeout=TIMEOUT):
            raise Failed("a click on the application menu showed no menu")
        j.xdotool("mousemove", "--window", window, *map(str, screen_positions.APP_MENU_QUIT_AT), "click", "1")

    def by_ctrl_q(j, window):
        j.activate(window)
        j.key("ctrl+q")

    def by_alt_f4(j, window):
        j.alt_f4(window)

    cases = (("SIGTERM", by_signal, False), ("Quit", by_quit, False), ("Ctrl+Q", by_ctrl_q, True),
             ("Alt+F4", by_alt_f4, True), ("SIGTERM", by_signal, True))
    with Journey(viewer, server, keep_identity=True) as j:
        for how, end, in_flight in cases:
            what = f"{how} {'with an attempt in flight' if in_flight else 'waiting to try again'}"
            if j.server.poll() is not None:
                j.start_server()
            window = steps.connect_and_focus(j, args=["--exit-on-failure", "--reconnect-seconds", "30"])
            j.wait_log("Status changed to ConnectedStreaming")
            j.stop_server(kill=True)
            silent = SilentServer(j.port) if in_flight else None
            try:
                j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
                if silent and not silent.taken.wait(TIMEOUT):
                    raise Failed(f"{what}: no reconnection attempt reached the port")
                end(j, window)
                status = j.wait_exit(timeout=15)
            finally:
                if silent:
                    silent.close()
            if status != 0:
                raise Failed(f"{what}: the viewer ended with status {status}, not 0")
            line = steps.failure_line(j)
            if line:
                raise Failed(f"{what}: the viewer printed a failure: {line.strip()!r}")
            log = j.log()
            if "Reconnecting ended with the window" not in log or "Reconnecting cancelled by the user" in log:
                raise Failed(f"{what}: the log does not say the reconnection ended with the window")
            after = log.split("Reconnecting ended with the window", 1)[1]
            if "Reconnecting: attempt" in after:
                raise Failed(f"{what}: an attempt started after the end")
            steps.framework_ended_in_order(j, what)
            left = steps.viewers_left(j)
            if left:
                raise Failed(f"{what}: viewer processes still run: {left}")


# How the server ends the session (a table of cases): its arguments, what
# is done to it once the desktop streams, the start screen's label, and the
# GLib warnings the viewer's terminal may hold, each a text it must contain.
# A server's end for a reason (idle) is one warning, the main channel's; a
# session cut (the server killed) is none: the start screen and the failure
# line say what happened.
SERVER_ENDS = (
    ("ended with no error", ["--end-reason", "no-error"], signal.SIGUSR1, "Normal Disconnection", ()),
    ("stopped (SIGTERM)", [], signal.SIGTERM, "Normal Disconnection", ()),
    ("killed (SIGKILL)", [], signal.SIGKILL, "Disconnected: Transport Error", ()),
    ("ended as idle", ["--end-reason", "idle-timeout-expired"], signal.SIGUSR1,
     "Disconnected: Idle Timeout Expired", ("zul::main", "idle-timeout-expired")),
)


def server_ends_warn_once_or_not_at_all(viewer, server):
    """The server ends a running session (a table of cases, a fresh server
    and viewer each, `--reconnect-seconds 0`): ended with no error
    (`--end-reason no-error`, SIGUSR1), stopped (SIGTERM), killed (SIGKILL)
    and ended as idle (`--end-reason idle-timeout-expired`); then a session
    the server refuses (a sign-in server, a token it never issued). Each time
    the start screen says what happened, and the viewer's terminal holds no
    GLib warning, or for the idle end one, the main channel's naming the
    reason. The killed server's data channels each warned "Failed to receive
    message from server ... peer closed connection without sending TLS
    close_notify" (one to four of them, as the cut reached them after the
    session's end had begun closing them), and the idle end warned once per
    channel (five times)."""

    def judge(j, what, label, warned):
        shown = j.wait(lambda: re.findall(r"Start screen: ([^\n|]*)", j.log()), f"{what}: showed the start screen",
                       timeout=30)
        if shown[-1].strip() != label:
            raise Failed(f"{what}: the start screen said {shown[-1]!r}, not {label!r}")
        # The data channels' ends come after the session's: the viewer is
        # ended (and its output read whole) before its terminal is judged.
        j.proc.send_signal(signal.SIGTERM)
        status = j.wait_exit()
        if status != 0:
            raise Failed(f"{what}: SIGTERM ended the viewer with status {status}")
        said = steps.glib_warnings(j)
        if len(said) != (1 if warned else 0) or not all(w in "".join(said) for w in warned):
            raise Failed(f"{what}: the viewer warned {said} on its terminal" +
                         (f", not once about {warned}" if warned else ""))
        print(f"  {what:22} {label}; {len(said)} warning(s)")

    with Journey(viewer, server, pixels=False) as j:
        for what, args, sig, label, warned in SERVER_ENDS:
            j.server_args = args
            j.stop_server()
            j.start_server()
            steps.connect_and_focus(j, args=["--reconnect-seconds", "0"])
            j.wait_log("Status changed to ConnectedStreaming")
            j.server.send_signal(sig)
            judge(j, what, label, warned)
        j.server_args = []
        j.sign_in = True
        j.stop_server()
        j.start_server()
        j.open_viewer(args=["--reconnect-seconds", "0"])
        j.wait(lambda: any("refused (no token from the sign-in)" in line for line in j.server_lines),
               "the server refused the session")
        judge(j, "refused", "Connection Error: Sign-In Not Accepted", ())


def expect_clean_end(j, how):
    """The viewer ended by itself with status 0 after `how`, its session
    ended at the server, and it shut down in order."""
    status = j.wait_exit()
    if status != 0:
        raise Failed(f"{how}: the viewer ended with status {status}")
    j.wait_record(lambda e: e["event"] == "session_ended", f"{how}: recorded the session's end")
    for text in ("Last window closed", "Shutting down application"):
        if text not in j.log():
            raise Failed(f"{how}: the log does not say {text!r}")


def close_with_alt_f4(viewer, server):
    """Alt+F4 (the window manager's close) on the connected window: the
    session ends and the program with it, status 0."""
    with Journey(viewer, server, pixels=False) as j:
        window = connect_and_focus(j)
        # Pressed again only while the viewer heard of no close (openbox
        # now and then misses a synthetic Alt+F4 on a loaded machine).
        j.alt_f4(window)
        expect_clean_end(j, "Alt+F4")


# How the demo server records a session the viewer closed: the WebSocket's
# normal closure. A connection cut (the process gone without closing) reads
# "peer closed connection without sending TLS close_notify".
CLOSED_BY_THE_VIEWER = "websocket connection closed: (code: 1000)"


def session_closed_by_the_viewer(j, how, within=10):
    """The server's record of the session's end says the viewer closed it
    (not a cut connection). Read without j.wait, which gives up once the
    viewer has ended with a status other than 0."""
    end = time.monotonic() + within
    while True:
        ended = [e for e in j.record() if e["event"] == "session_ended"]
        if ended:
            break
        if time.monotonic() > end:
            raise Failed(f"{how}: the server recorded no end of the session")
        time.sleep(0.05)
    if CLOSED_BY_THE_VIEWER not in ended[0]["reason"]:
        raise Failed(f"{how}: the server saw the session cut, not closed: {ended[0]['reason']!r}")


def said_no_warning(j, how):
    """The viewer's terminal holds no GLib warning: an end the person asked
    for is no failure. (The server's close of the data channels, which
    follows the viewer's close of the session, was warned about as a
    failed receive on each of them.)"""
    said = glib_warnings(j)
    if said:
        raise Failed(f"{how}: the viewer warned on its terminal: {said}")


def every_end_closes_the_session_in_order(viewer, server):
    """Each way a person ends the viewer during a session (a table of
    cases, a fresh viewer each): SIGTERM (a logout's or a shutdown's), the
    application menu's Quit, Alt+F4 on the last window, and the Connection
    menu's Disconnect (the viewer stays on its start view, then SIGTERM).
    Each ends with status 0, the server records the session closed by the
    viewer, the framework ended in order first (the session's loop ended,
    its thread joined), and the viewer's terminal holds no warning."""
    def by_signal(j, window):
        j.proc.send_signal(signal.SIGTERM)

    def by_alt_f4(j, window):
        j.alt_f4(window)

    def by_disconnect(j, window):
        mark = j.mark()
        if not j.click_for_popup(window, CONNECTION_MENU_AT, over=MENU_DISCONNECT_AT, timeout=TIMEOUT):
            raise Failed("Disconnect: a click on Connection in the menu bar showed no menu")
        j.xdotool("mousemove", "--window", window, *map(str, MENU_DISCONNECT_AT), "click", "1")
        j.wait_record(lambda e: e["event"] == "session_ended", "Disconnect: recorded the session's end",
                      mark=mark, timeout=15)
        session_closed_by_the_viewer(j, "Disconnect")
        j.wait_log("Flow state: start")
        # The data channels' ends arrive after the session's.
        time.sleep(2)
        if j.proc.poll() is not None:
            raise Failed(f"Disconnect: the viewer ended ({j.proc.returncode}) with the session")
        said_no_warning(j, "Disconnect")
        j.proc.send_signal(signal.SIGTERM)
    ends = (("SIGTERM", by_signal), ("Quit", quit_from_the_app_menu), ("Alt+F4", by_alt_f4),
            ("Disconnect", by_disconnect))
    with Journey(viewer, server) as j:
        for how, end in ends:
            j.stop_server()
            j.start_server()
            window = connect_and_focus(j)
            j.wait_log("Status changed to ConnectedStreaming")
            end(j, window)
            status = j.wait_exit(timeout=15)
            if status != 0:
                raise Failed(f"{how}: the viewer ended with status {status}")
            session_closed_by_the_viewer(j, how)
            framework_ended_in_order(j, how)
            said_no_warning(j, how)


def display_gone_closes_the_session(viewer, server):
    """The viewer's X server goes away during a session (a table of cases,
    a fresh display each: stopped, as at a logout, and killed, as in a
    crash). The viewer says so on standard error and in its log ("the
    display went away"), closes the session as Quit does (the server
    records the viewer's close, not a cut) and ends with status 6 within
    seconds; no viewer process is left. GDK's own end exited at once with
    status 1, saying nothing, the session cut."""
    for how, sig in (("display stopped", signal.SIGTERM), ("display killed", signal.SIGKILL)):
        with Journey(viewer, server, pixels=False) as j:
            connect_and_focus(j)
            j.wait_log("Status changed to ConnectedStreaming")
            j.display.send_signal(sig)
            j.display.wait()
            status = j.wait_exit(timeout=10)
            if status != 6:
                raise Failed(f"{how}: the viewer ended with status {status}, not 6 (the display went away)")
            session_closed_by_the_viewer(j, how)
            if "the display went away" not in j.log():
                raise Failed(f"{how}: the log does not say the display went away")
            said = "".join(j.viewer_output)
            if "zulviewer: the display went away" not in said:
                raise Failed(f"{how}: the viewer said {said[-300:]!r} on its terminal, not that the display went away")
            framework_ended_in_order(j, how)
            left = viewers_left(j)
            if left:
                raise Failed(f"{how}: viewer processes still run: {left}")


def close_asked_until_sheet(j, press):
    """`press` (Alt+F4 on the connected window) until the confirmation sheet
    shows (openbox now and then misses a synthetic Alt+F4), and until its
    "Disconnect" button is on the screen (its pixels)."""
    shown = j.log().count("Sheet shown: confirmDisconnect")
    for _ in range(5):
        press()
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline and j.log().count("Sheet shown: confirmDisconnect") == shown:
            time.sleep(0.1)
        if j.log().count("Sheet shown: confirmDisconnect") > shown:
            j.wait(lambda: suggested_button_pixels(j) > 2000, "showed the sheet's Disconnect button")
            return
    raise Failed("Alt+F4 never showed the disconnect confirmation")


def disconnect_sheet_answered_by_keyboard(viewer, server):
    """A connection whose file asks to confirm a disconnection
    (`promptreconnect=0`): the user comes back from another program (an
    xterm) and closes the viewer's window at once (Alt+F4): the sheet asks
    "Are you sure you want to disconnect"; Escape cancels it (the session
    goes on, a letter typed then reaches the server); back again and Alt+F4,
    Return disconnects: the session ends at the server and the viewer with
    status 0. Neither Escape nor Return reaches the server. (The sheet took
    no keys: put on the connection screens before they were shown, it
    never had the focus, which the remote display, hidden with its page,
    had just taken.)"""
    need_tools(("xterm", "xterm"))
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        entry = j.connection_file(sessionid="demo", authtoken="demo-token")
        with open(entry, "a") as f:
            f.write("\n[options]\npromptreconnect=0\n")
        j.open_viewer(entry)
        j.wait_log("Display mapped: 1 heads")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        window = j.window()
        other = OtherProgram(j)
        try:
            for answer in ("Escape", "Return"):
                def back_and_close():
                    # From the other program back to the viewer, and Alt+F4
                    # straight away.
                    other.activate()
                    j.xdotool("windowactivate", "--sync", window, "key", "alt+F4")
                close_asked_until_sheet(j, back_and_close)
                j.key(answer)
                if answer == "Return":
                    break
                mark = j.mark()
                end = time.monotonic() + TIMEOUT
                # Once the sheet has gone the desktop has the keys again.
                while not [e for e in j.since(mark) if e["event"] == "key" and e.get("text") == "a"]:
                    if time.monotonic() > end:
                        raise Failed("Escape did not cancel the sheet and give the desktop the keys back "
                                     "(a letter typed never reached the server)")
                    j.key("a")
                    time.sleep(0.5)
                if [e for e in j.record() if e["event"] == "session_ended"]:
                    raise Failed("Escape on the confirmation ended the session")
            expect_clean_end(j, "Return on the disconnect confirmation")
        finally:
            other.close()
        sent = [e.get("name") for e in j.record() if e["event"] == "key" and e.get("name") in ("Escape", "Enter")]
        if sent:
            raise Failed(f"the sheet's keys reached the server too: {sent}")
CLOSE_WINDOW_AT = (155, 163)


def close_from_file_menu(viewer, server):
    """File > Close Window on the connected window: the session ends and
    the program with it, status 0."""
    with Journey(viewer, server, pixels=False) as j:
        window = connect_and_focus(j)
        # Clicked again until the window goes: the menu may open a moment
        # after the click that asked for it.
        def closed():
            if not j.windows() or j.proc.poll() is not None:
                return True
            j.key("Escape")  # a menu left open from a try before
            j.popups_gone()
            if j.click_for_popup(window, FILE_MENU_AT, over=CLOSE_WINDOW_AT):
                j.xdotool("mousemove", "--window", window, *map(str, CLOSE_WINDOW_AT), "click", "1")
            return _soon(lambda: not j.windows() or j.proc.poll() is not None)
        j.wait(closed, "closed the window from File > Close Window")
        expect_clean_end(j, "File > Close Window")


def disconnect_from_connection_menu(viewer, server):
    """During a session (the desktop shown and focused), one click on the
    menu bar's Connection opens a menu that stays open and offers
    Disconnect (a session window's bar follows its session); one click on
    it ends the session: the server records the session's end and no click
    on the desktop (the second click met the menu, not the view), the
    window stays on the start view and the viewer runs on."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        # The desktop has the keyboard (typing reaches the server).
        mark = j.mark()
        j.key("a")
        j.wait_record(lambda e: e["event"] == "key", "recorded the typed key", mark=mark)
        mark = j.mark()
        # One click: the menu shows (however long that takes) and stays
        # longer than a menu that opens and closes again would.
        menu = j.click_for_popup(window, CONNECTION_MENU_AT, over=MENU_DISCONNECT_AT, timeout=TIMEOUT)
        if not menu:
            raise Failed("one click on Connection in the menu bar showed no menu")
        time.sleep(1.5)
        if menu[0] not in [p[0] for p in j.popups()]:
            raise Failed("the Connection menu one click opened closed again by itself")
        j.xdotool("mousemove", "--window", window, *map(str, MENU_DISCONNECT_AT), "click", "1")
        j.wait_record(lambda e: e["event"] == "session_ended", "recorded the session's end after one click on "
                      "Disconnect in the open Connection menu", mark=mark, timeout=15)
        clicks = [e for e in j.since(mark) if e["event"] == "button"]
        if clicks:
            raise Failed(f"the desktop got clicks meant for the menu: {clicks}")
        j.wait_log("Flow state: start")
        if j.proc.poll() is not None:
            raise Failed(f"the viewer ended ({j.proc.returncode}) with the session")
        j.wait(lambda: not j.shows_pattern(window), "showed the start view instead of the desktop")


def demo_ends_with_its_window(viewer, server):
    """scripts/demo --viewer on a desktop (run-demo with a display): closing
    the viewer's window ends the viewer and the demo, status 0, and its
    "client exited" line is its last (the viewer's last log lines came
    after it, on the person's prompt)."""
    run_demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "run-demo")
    with Journey(viewer, server, pixels=False) as j:
        demo = subprocess.Popen(["bash", run_demo, server, viewer], env=j.home.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        out = []
        threading.Thread(target=lambda: out.extend(iter(demo.stdout.readline, "")), daemon=True).start()
        try:
            j.wait(lambda: any("Display mapped" in line for line in out), "showed the demo's desktop")
            window = j.window()
            # As in close_with_alt_f4: on a loaded machine openbox now and
            # then misses a synthetic Alt+F4, and the keys reach the remote
            # instead; pressed again, as a person would.
            status = None
            for _ in range(5):
                j.activate(window)
                j.key("alt+F4")
                try:
                    status = demo.wait(timeout=6)
                    break
                except subprocess.TimeoutExpired:
                    pass
            if status is None:
                try:
                    status = demo.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    raise Failed("the demo kept running after its window closed:\n" + "".join(out[-30:]))
            if status != 0:
                raise Failed(f"the demo ended with status {status}:\n" + "".join(out[-30:]))
            # Its last line is its end: nothing of it comes after, on the
            # person's prompt (its log reader, killed, left its tail and grep
            # printing the viewer's last lines a moment later).
            time.sleep(3)
            ends = [n for n, line in enumerate(out) if "client exited with status" in line]
            if not ends or out[ends[-1] + 1:]:
                raise Failed("the demo printed after its last line:\n" + "".join(out[ends[-1] if ends else 0:]))
        finally:
            if demo.poll() is None:
                demo.terminate()
                demo.wait()


def demo_without_a_display_says_what_it_does(viewer, server):
    """scripts/demo as README.md's first command runs it on a machine with
    no display (run-demo --desktop --screenshot FILE, DISPLAY unset): the
    viewer shows the shared desktop under a private X server, the run ends
    by itself with status 0 and the screenshot saved, and its lines say so:
    never "close its window or press Ctrl-C" (there is no window a person
    could close), and the keyring's failures that the private server's
    missing session bus causes (the script's own choice) are said once,
    not as the viewer's warnings ("Failed to store diagnostics
    credentials", "secret service: ... disabled:"). The server runs from a
    folder without zul-demo-connect, as scripts/demo builds only the server
    and the viewer: it prints a "connect with:" command only when its
    program is there, else says the client is not built (it printed a
    command naming a bare zul-demo-connect no shell finds), and a line says what to type in the viewer (the address and
    port alone: the printed "wss://.../ws" typed there finds no sign-in).
    With no sound server, the quiet notice at the window's foot ("Speakers
    Not Shared") is said with its reason, once (it was a card over the
    middle of the desktop, the one thing the screenshot showed, and its
    warning was printed three times)."""
    need_tools()
    run_demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "run-demo")
    with scratch_tree("zul-demo-journey-") as folder:
        shot = os.path.join(folder, "viewer.png")
        server = shutil.copy(server, os.path.join(folder, "zul-demo-server"))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # No sound server, as on a machine without a desktop: the window's banner about it is said.
        env["PULSE_SERVER"] = "unix:" + os.path.join(folder, "no-sound-server", "native")
        demo = subprocess.Popen(["bash", run_demo, "--desktop", "--screenshot", shot, server, viewer], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            out, _ = demo.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            end_process(demo)
            raise Failed("the demo without a display did not end by itself in 120 s")
        said = out.splitlines()
        if demo.returncode != 0:
            raise Failed(f"the demo ended with status {demo.returncode}:\n" + "\n".join(said[-30:]))
        if not any("the viewer shows the desktop" in ln for ln in said) or not os.path.getsize(shot):
            raise Failed("the demo did not say it showed the desktop, or saved no screenshot:\n" + "\n".join(said[-30:]))
        cases = [
            # what the run must not say, why
            ("close its window or press Ctrl-C", "asked to close a window no one can see"),
            ("secret service", "showed the missing session bus's keyring failures as the viewer's warnings"),
            ("diagnostics credentials", "showed the missing session bus's keyring failures as the viewer's warnings"),
        ]
        wrong = [f"{why}: {ln.strip()}" for text, why in cases for ln in said if text in ln]
        if not any("ends by itself" in ln for ln in said):
            wrong.append("never said that the run ends by itself")
        listening = [m for ln in said for m in re.findall(r"listening on wss://127\.0\.0\.1:(\d+)/ws ", ln)]
        for ln in (ln for ln in said if " server: connect with: " in ln or " server: or over QUIC: " in ln):
            program = shlex.split(re.split(r" server: (?:connect with|or over QUIC): ", ln, maxsplit=1)[1])[0]
            if not os.access(program, os.X_OK):
                wrong.append(f"printed a command whose program is not there: {ln.strip()}")
        told = [ln.strip() for ln in said if "Speakers Not Shared" in ln]
        if len(told) != 1 or "Notice: Speakers Not Shared: The sound server of this computer" not in told[0]:
            wrong.append(f"said the speakers' notice {len(told)} times, not once as a notice ({told[:3]})")
        if any("Banner: Speakers Not Shared" in ln for ln in said):
            wrong.append("showed the speakers' notice as a card over the desktop")
        if not listening or not any(f"in zulviewer: type 127.0.0.1:{listening[0]}" in ln for ln in said):
            wrong.append(f"never said what to type in the viewer (127.0.0.1:{listening[:1]})")
        if wrong:
            raise Failed("the demo without a display " + "; ".join(wrong))
        print("\n".join(ln for ln in said if " run-demo: " in ln))


# The popover's Disconnect from the header bar's Connection button (where
# the log says it is: the buttons before it come and go with the session's
# features), in the session window (the theme's sizes).
DISCONNECT_FROM_CONNECTION_BUTTON = (-91, 117)


def disconnect_and_connect_again(viewer, server):
    """Signed in from a connection file, the user disconnects (the header
    bar's Connection popover, Disconnect): the session ends at the server,
    the window stays on the start view saying so. Typing the start of the
    address in the field offers the recent connection; Down and Return take
    it, and with the password typed on the credentials screen (never
    stored) the session is back: the server confirms a second one."""
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True) as j:
        j.open_viewer(j.connection_file(user=j.credentials["user"], password=j.credentials["password"]))
        j.wait_log("Display mapped: 1 heads")
        window = j.window()
        j.activate(window)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")

        def disconnected():
            if "Flow state: start" not in j.log():
                button = placed_buttons(j, "Header bar").get("Connection")
                if not button:
                    return False
                x, y, _ = button
                dx, dy = DISCONNECT_FROM_CONNECTION_BUTTON
                j.xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")
                time.sleep(0.8)
                j.xdotool("mousemove", "--window", window, str(x + dx), str(y + dy), "click", "1")
                time.sleep(0.8)
            return "Flow state: start" in j.log()
        j.wait(disconnected, "disconnected from the Connection popover")
        # The popover's icons all drew: GTK says when one could not be read
        # (and draws the missing-image icon in its place).
        failed = [line.strip() for line in j.viewer_output if "Failed to load icon" in line]
        if failed:
            raise Failed(f"the Connection popover drew the missing-image icon: {failed}")
        j.wait_record(lambda e: e["event"] == "session_ended", "recorded the session's end")
        j.wait_log("Start screen: Normal Disconnection")
        if j.proc.poll() is not None:
            raise Failed(f"the viewer ended ({j.proc.returncode}) with the session")
        j.wait(lambda: not j.shows_pattern(window), "showed the start view instead of the desktop")
        # The recent connection, offered as the address is typed.
        j.xdotool("mousemove", "--window", window, *map(str, address_field_at(j)), "click", "1")
        time.sleep(0.3)
        j.key("ctrl+a", "BackSpace")
        j.type("127.0")
        time.sleep(0.5)
        j.key("Down", "Return")
        j.wait_log("Flow state: authenticationPrompt")
        time.sleep(0.8)  # the screen is up and takes keys
        # The recent connection knows the user: the password field has the
        # focus.
        j.type(j.credentials["password"])
        j.key("Return")
        j.wait_log("Flow state: connected", count=2)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again")
        confirmed = [e for e in j.record() if e["event"] == "session_confirmed"]
        if len(confirmed) != 2:
            raise Failed(f"the server confirmed {len(confirmed)} sessions, not 2")


ENDING_JOURNEYS = {
    "quit_while_reconnecting_ends_in_order": quit_while_reconnecting_ends_in_order,
    "server_ends_warn_once_or_not_at_all": server_ends_warn_once_or_not_at_all,
    "close_with_alt_f4": close_with_alt_f4,
    "every_end_closes_the_session_in_order": every_end_closes_the_session_in_order,
    "display_gone_closes_the_session": display_gone_closes_the_session,
    "disconnect_sheet_answered_by_keyboard": disconnect_sheet_answered_by_keyboard,
    "close_from_file_menu": close_from_file_menu,
    "disconnect_from_connection_menu": disconnect_from_connection_menu,
    "demo_ends_with_its_window": demo_ends_with_its_window,
    "demo_without_a_display_says_what_it_does": demo_without_a_display_says_what_it_does,
    "disconnect_and_connect_again": disconnect_and_connect_again,
}
