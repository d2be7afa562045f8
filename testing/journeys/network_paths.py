"""Journeys of the network between the viewer and the server: a path that
drops what one transport needs (UDP, through `zul-udp-relay` blacked out)
while the other still gets through."""
import os
import re
import signal
import subprocess

from journey import Failed, Journey
from processes import end_process


def relay_program(server):
    return os.environ.get("ZUL_UDP_RELAY") or os.path.join(os.path.dirname(server), "..", "udp-relay",
                                                           "zul-udp-relay")


def udp_blocked_says_what_to_do(viewer, server):
    """The server serves QUIC and the WebSocket; every UDP datagram between
    them is dropped (the UDP relay blacked out from the start), TCP passes.
    A table of cases, a fresh viewer each: with the transport Auto the
    viewer falls back to the WebSocket by itself (a typed key reaches the
    server); asked for UDP alone by the connection file (transport=quic)
    and by the command line (--transport quic), the start screen and the
    terminal line say that nothing answered over UDP at the relay's port,
    that the network may block UDP, and where to ask for another transport
    (the file's key, the command line's option: Connection Settings' choice
    would change nothing, as either overrides it); they said only "Check
    the address and the network", though the address was right. SIGTERM
    ends each viewer with status 0."""
    with Journey(viewer, server, ["--quic"], pixels=False) as j:
        relay = subprocess.Popen([relay_program(server), "--server", str(j.port)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            relay_port = int(relay.stdout.readline().split()[1])
            relay.stdin.write("blackout on\n")
            relay.stdin.flush()
            # Auto: the probe finds no QUIC and the session goes over TCP.
            entry = j.connection_file(transport="auto", quicport=relay_port, webport=j.port, authToken="demo-token",
                                      sessionid="demo")
            j.open_viewer(entry)
            j.wait_log("Display mapped: 1 heads")
            j.typed_key_reaches_the_server(j.window(), "the fall-back to the WebSocket")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"transport auto: the viewer ended with status {j.proc.returncode} on SIGTERM")
            link = f"zul://{j.url_host}:{relay_port}?authToken=demo-token&webPort={j.port}#demo"
            cases = (
                ("the file's transport=quic",
                 [j.connection_file(transport="quic", quicport=relay_port, webport=j.port, authToken="demo-token",
                                    sessionid="demo")], [], "set transport=auto there"),
                ("--transport quic", [link], ["--transport", "quic"], "--transport auto"),
            )
            for what, entries, args, change in cases:
                mark = j.mark()
                j.open_viewer(*entries, args=args)
                shown = j.wait(lambda: re.findall(r"Start screen: ([^\n]*)\n", j.log()),
                               f"showed the start screen with UDP blocked ({what})", timeout=45)
                said = shown[-1]
                needed = (f"Nothing answered over UDP at port {relay_port}", "may block UDP", change)
                missing = [w for w in needed if w not in said]
                if missing:
                    raise Failed(f"{what}: the start screen said {said!r}, without {missing!r}")
                j.wait(lambda: "".join(j.viewer_output), f"printed the failure line ({what})")
                line = "".join(j.viewer_output)
                if needed[0] not in line or change not in line:
                    raise Failed(f"{what}: the terminal line was {line!r}")
                if any(e.get("event") == "session_confirmed" for e in j.since(mark)):
                    raise Failed(f"{what}: a session reached the server over UDP through the blacked-out relay")
                print(f"  {what}: {said}")
                j.proc.send_signal(signal.SIGTERM)
                if j.wait_exit() != 0:
                    raise Failed(f"{what}: the viewer ended with status {j.proc.returncode} on SIGTERM")
        finally:
            end_process(relay, 10)


NETWORK_PATH_JOURNEYS = {
    "udp_blocked_says_what_to_do": udp_blocked_says_what_to_do,
}
