"""Journeys of a session's end: the server takes a running session away
for each reason it can give (`zul-demo-server --end-reason NAME`, the
session ended on SIGUSR1 while the server runs on), and the start screen
must say what happened and what the person can do about it."""
import re
import signal

from journey import Failed, Journey

# A reason the server gives, what the start screen's label reads, words its
# advice must hold (what happened, what to do) and words it must not hold.
# An eviction and the owner's end are no failure: the advice once asked the
# person to send the log file to the administrator for them, which would
# show nothing, and never said that another sign-in had taken the session.
ENDS = (
    ("no-error", "Normal Disconnection", (), ()),
    ("idle-timeout-expired", "Disconnected: Idle Timeout Expired", ("idle too long", "Connect again"), ("log file",)),
    ("evicted", "Disconnected: Evicted Connection", ("signed in from somewhere else", "Connect again"),
     ("log file",)),
    ("disconnect-by-owner", "Disconnected: Disconnected by Owner", ("owner ended", "Ask them"), ("log file",)),
    ("authorization-revoked", "Disconnected: Authorization Revoked", ("Ask its administrator",), ("log file",)),
)


def server_ended_session_says_why(viewer, server):
    """For each reason (a table of cases), a fresh viewer on the JPEG
    pattern: the desktop shows (its pixels) and a typed key reaches the
    server; the server ends the session with that reason: the window goes
    back to the start screen (the pattern gone from its pixels) whose label
    and advice (the log's "Start screen:" line) say what happened and what
    to do, the viewer does not reconnect, and SIGTERM ends it with status
    0."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        table = []
        for reason, label, must, must_not in ENDS:
            # The server started again with this case's reason (its
            # record starts over).
            j.server_args = ["--pattern", "jpeg", "--end-reason", reason]
            j.stop_server()
            j.start_server()
            j.open_viewer()
            window = j.window()
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop before the server's {reason}")
            j.typed_key_reaches_the_server(window, "the session came up")
            j.server.send_signal(signal.SIGUSR1)
            j.wait(lambda: any("session ended by the server" in line for line in j.server_lines),
                   f"the server ended the session ({reason})")
            shown = j.wait(lambda: re.findall(r"Start screen: ([^\n]*)\n", j.log()),
                           f"showed the start screen after the server's {reason}", timeout=30)
            text = shown[-1]
            table.append((reason, text))
            said, _, advice = text.partition(" | ")
            if said != label:
                raise Failed(f"{reason}: the start screen said {said!r}, not {label!r}")
            missing = [w for w in must if w not in advice]
            wrong = [w for w in must_not if w in advice]
            if missing or wrong or (not must and advice):
                raise Failed(f"{reason}: the start screen's advice {advice!r} lacks {missing!r} or holds {wrong!r}")
            j.wait(lambda: not j.shows_pattern(window), f"took the desktop away after the server's {reason}")
            log = j.log()
            if "reconnecting for up to" in log or "Reconnect strip:" in log:
                raise Failed(f"{reason}: the viewer reconnected to a session the server ended")
            j.proc.send_signal(signal.SIGTERM)
            status = j.wait_exit()
            if status != 0:
                raise Failed(f"{reason}: the viewer ended with status {status} on SIGTERM")
        for reason, text in table:
            print(f"  {reason:24} {text}")


SESSION_END_JOURNEYS = {
    "server_ended_session_says_why": server_ended_session_says_why,
}
