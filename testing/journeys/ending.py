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
    import journeys as J

    def by_signal(j, window):
        j.proc.send_signal(signal.SIGTERM)

    def by_quit(j, window):
        if not j.click_for_popup(window, J.APP_MENU_AT, over=J.APP_MENU_QUIT_AT, timeout=TIMEOUT):
            raise Failed("a click on the application menu showed no menu")
        j.xdotool("mousemove", "--window", window, *map(str, J.APP_MENU_QUIT_AT), "click", "1")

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
            window = J.connect_and_focus(j, args=["--exit-on-failure", "--reconnect-seconds", "30"])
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
            line = J.failure_line(j)
            if line:
                raise Failed(f"{what}: the viewer printed a failure: {line.strip()!r}")
            log = j.log()
            if "Reconnecting ended with the window" not in log or "Reconnecting cancelled by the user" in log:
                raise Failed(f"{what}: the log does not say the reconnection ended with the window")
            after = log.split("Reconnecting ended with the window", 1)[1]
            if "Reconnecting: attempt" in after:
                raise Failed(f"{what}: an attempt started after the end")
            J.framework_ended_in_order(j, what)
            left = J.viewers_left(j)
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
    import journeys as J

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
        said = J.glib_warnings(j)
        if len(said) != (1 if warned else 0) or not all(w in "".join(said) for w in warned):
            raise Failed(f"{what}: the viewer warned {said} on its terminal" +
                         (f", not once about {warned}" if warned else ""))
        print(f"  {what:22} {label}; {len(said)} warning(s)")

    with Journey(viewer, server, pixels=False) as j:
        for what, args, sig, label, warned in SERVER_ENDS:
            j.server_args = args
            j.stop_server()
            j.start_server()
            J.connect_and_focus(j, args=["--reconnect-seconds", "0"])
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


ENDING_JOURNEYS = {
    "quit_while_reconnecting_ends_in_order": quit_while_reconnecting_ends_in_order,
    "server_ends_warn_once_or_not_at_all": server_ends_warn_once_or_not_at_all,
}
