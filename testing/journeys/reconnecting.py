"""A session lost and found again: the server killed, stopped or frozen mid-
session, a proxy down, TCP stalls and QUIC blackouts ridden out, the
reconnect strip and its Escape, the Connection menu during the outage, and
typing right after the session comes back."""
import datetime
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey, need_tools, STREAM_PACE, TIMEOUT  # noqa: E402
from processes import end_process  # noqa: E402
from steps import (_soon, click_at, closed_port, connect_and_focus, failure_line, KC, key_events,
                   let_speakers_banner_go, open_connection_menu, picture, placed_buttons, private_session_bus,
                   strip_shown, trusted_fingerprints, type_until_recorded)  # noqa: E402
from fixtures import TinyProxy  # noqa: E402


def proxy_down_says_check_the_proxy(viewer, server):
    """Connection Settings name a proxy that does not let the viewer
    through: an HTTP one not running, refusing the tunnel (tinyproxy
    answering 403), asking for a user name and password none was set for
    (407), turning down the ones set (401); a SOCKS one (microsocks) not
    running and turning down the user name and password set. An address
    typed on the start view (signed in there) and a session link both
    fail, and the start screen and the failure line point at the proxy in
    Connection Settings, never at the server, which was running: they said
    "Check the port, and that the server is running there" for the proxy
    that was down, and for the sign-in through an HTTP proxy that
    answered, "Protocol Error: Unexpected status 403" (407, 401) and that
    the address "is not a remote desktop server"; the SOCKS proxy's
    refusal read "password. (through the proxy ...)"."""
    need_tools(("tinyproxy", "tinyproxy"), ("microsocks", "microsocks"))
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        refusing = TinyProxy(j.home.root, "Allow 10.9.9.9")
        guarded = TinyProxy(j.home.root, "Allow 127.0.0.1\nBasicAuth alice proxy-secret")
        socks_port = closed_port()
        socks = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(socks_port), "-u", "alice", "-P",
                                  "proxy-secret"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with_user = "proxyRequirePassword=b:true\nproxyUsername=s:alice\nproxyPassword=s:not-the-proxy-secret\n"
        cases = [
            # the proxy, its type and port, what the typed address's sign-in must also say
            ("HTTP, not running", "http", closed_port(), "", ()),
            ("HTTP, refusing the tunnel", "http", refusing.port, "", ("refused",)),
            ("HTTP, wanting a password", "http", guarded.port, "", ("asks for a user name and password",)),
            ("HTTP, turning the password down", "http", guarded.port, with_user,
             ("did not accept the user name and password",)),
            ("SOCKS, not running", "socksv5", closed_port(), "", ()),
            ("SOCKS, turning the password down", "socksv5", socks_port, with_user, ("wrong username or password",)),
        ]
        try:
            for name, kind, port, extra, words in cases:
                with open(os.path.join(config, "defaults.ini"), "w") as f:
                    f.write(f"[defaults]\nproxyType=s:{kind}\nproxyHostname=s:127.0.0.1\nproxyPort=i:{port}\n{extra}")
                for entry in (None, f"zul://127.0.0.1:{j.port}?authToken=demo-token&transport=websocket#demo"):
                    what = f"the proxy {name}, " + ("the typed address" if entry is None else "the session link")
                    if entry is None:
                        j.open_viewer(start_view=True, args=["--exit-on-failure"])
                        window = j.window()
                        j.activate(window)
                        j.type(f"127.0.0.1:{j.port}")
                        j.key("Return")
                    else:
                        j.open_viewer(entry, args=["--exit-on-failure"])
                    status = j.wait_exit()
                    screen = [ln for ln in j.log().splitlines() if "Start screen: " in ln]  # this run's log
                    line = failure_line(j)
                    if status != 2 or not line:
                        raise Failed(f"{what}: exit status {status}, failure line {line!r}")
                    for said in (line, screen[-1] if screen else ""):
                        if ("Check the proxy in Connection Settings" not in said or "Check the port" in said
                                or "not a remote desktop server" in said or "Unexpected status" in said
                                or ". (" in said.split(" (log: ")[0]
                                or (entry is None and any(w not in said for w in words))):
                            raise Failed(f"{what}: the viewer said {said!r}")
                    if "proxy-secret" in j.log() or any("proxy-secret" in ln for ln in j.viewer_output):
                        raise Failed(f"{what}: the proxy password was logged")
                    print(f"{what}: {line.strip()}")
        finally:
            refusing.close()
            guarded.close()
            end_process(socks, TIMEOUT)


def server_gone_says_so(viewer, server):
    """The server goes away mid-session and stays away: the window tries to
    connect again for the time it was given (--reconnect-seconds 3), the
    strip over it saying so, then the start screen says the session was lost
    and what to do, one line on standard error, no GLib critical, and the
    program ends with the session-lost status under --exit-on-failure. The
    same without a session bus and on a private one."""
    bus = private_session_bus()
    try:
        for address in ["disabled:"] + ([bus[0]] if bus else []):
            with Journey(viewer, server, pixels=False) as j:
                j.home.env["DBUS_SESSION_BUS_ADDRESS"] = address
                j.open_viewer(args=["--exit-on-failure", "--reconnect-seconds", "3"])
                j.wait_log("Flow state: connected")
                j.stop_server(kill=True)
                j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
                got = j.wait_exit()
                output = "".join(j.viewer_output)
                where = "without a session bus" if address == "disabled:" else "on a private session bus"
                if got != 5:
                    raise Failed(f"{where}: exit status {got}, not 5: {output}")
                if "CRITICAL" in output:
                    raise Failed(f"{where}: GLib criticals on the way: {output}")
                line = failure_line(j)
                if not line or "Transport Error" not in line or "went away" not in line or "Tried to reconnect" not in line:
                    raise Failed(f"{where}: the failure line is {line!r}")
                if "Start screen: Disconnected: Transport Error | Tried to reconnect" not in j.log():
                    raise Failed(f"{where}: the start screen did not say the session was lost")
                print(f"{where}: {line.strip()}")
    finally:
        if bus:
            bus[1].terminate()
            bus[1].wait()


def session_comes_back(viewer, server):
    """The server goes away mid-session and comes back (the same one: its
    certificate kept) within the reconnect time: the strip shows over the
    window meanwhile (its pixels), the session comes back by itself (the
    restarted server records a new session and its channels, the window the
    desktop again, typing reaches it); gone for longer than that time, the
    start screen says so and its Connect Again brings the session back."""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "12"])
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
        window = j.window()
        j.wait(lambda: strip_shown(j, window), "showed the reconnect strip over the window")
        if "Start screen: Disconnected" in j.log():
            raise Failed("the window gave the session up at once")
        time.sleep(2)
        j.start_server()  # the same port, the same certificate
        j.wait_log("Reconnected after")
        j.wait_log("Reconnect strip: gone")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "recorded the session confirmed again")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                      "recorded the input channel opened again")
        window = j.window()
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again")
        j.activate(window)
        type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed after the session came back")
        if failure_line(j):
            raise Failed(f"a session that came back printed a failure: {failure_line(j)!r}")
        print("came back: " + [ln for ln in j.log().splitlines() if "Reconnected after" in ln][-1].split(" - ", 1)[1])

        # Away for longer than the reconnect time: the session is lost, the
        # start screen offers to connect again.
        j.stop_server(kill=True)
        j.wait_log("Reconnecting gave up after", timeout=40)
        j.wait_log("Start screen: Disconnected: Transport Error | Tried to reconnect")
        placed = j.wait(lambda: re.findall(r'Start screen button: "Connect Again" (\d+),(\d+)', j.log()),
                        "placed the Connect Again button")
        x, y = placed[-1]
        line = failure_line(j)
        if not line or "went away" not in line:
            raise Failed(f"the failure line is {line!r}")
        print("lost: " + line.strip())
        j.start_server()
        mark_connected = j.log().count("Flow state: connected")
        j.activate(window)
        j.xdotool("mousemove", "--window", window, x, y, "click", "1")
        j.wait_log("Connect again: ")
        j.wait_log("Flow state: connected", count=mark_connected + 1)
        j.wait_record(lambda e: e["event"] == "session_confirmed", "recorded the session after Connect Again")
        window = j.window()
        j.wait(lambda: j.shows_pattern(window), "showed the desktop after Connect Again")


def escape_stops_reconnecting_and_connect_again(viewer, server):
    """The server goes away mid-session: while the window tries to connect
    again (the strip and the loading screen over it), letters, Space and
    Return typed on stop nothing, Escape stops the attempts at once (the keyboard stayed with the desktop's view, taken
    away with the session, so Escape reached nothing), the start screen
    says the session was lost and its Connect Again, clicked once the
    server is back, brings the session back. Then the server goes away for
    longer than the window tries: the attempts give up by themselves and
    Connect Again works as well (the address field, given the keyboard
    instead, opened its suggestions over the button)."""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "8"])
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")

        def placements():
            return re.findall(r'Start screen button: "Connect Again" (\d+),(\d+)', j.log())

        def connect_again(what, before):
            placed = j.wait(lambda: placements()[before:], f"{what}: placed the Connect Again button")
            x, y = placed[-1]
            connected = j.log().count("Flow state: connected")
            mark = j.mark()
            j.activate(window)
            click_at(j, window, x, y)
            j.wait_log("Connect again: ")
            j.wait_log("Flow state: connected", count=connected + 1)
            j.wait_record(lambda e: e["event"] == "session_confirmed", f"{what}: recorded the session", mark)
            j.wait(lambda: j.shows_pattern(j.window()), f"{what}: showed the desktop after Connect Again")

        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
        window = j.window()
        j.wait(lambda: strip_shown(j, window), "showed the reconnect strip")
        before = len(placements())
        # Typing on into the window, Space and Return too, stops nothing:
        # only Escape (or a click on Cancel) does.
        j.activate(window)
        j.key("a", "space", "b", "Return")
        time.sleep(0.5)
        if "Reconnecting cancelled by the user" in j.log() or "Start screen: " in j.log():
            raise Failed("keys typed while the window reconnected stopped the reconnection")
        attempts = j.log().count("Reconnecting: attempt")
        j.key("Escape")
        j.wait_log("Reconnecting cancelled by the user", timeout=3)
        # ("Tried to reconnect" too once an attempt had started.)
        j.wait_log("Start screen: Disconnected: Transport Error")
        time.sleep(3)  # past the next attempt's pause
        if j.log().count("Reconnecting: attempt") > attempts + 1:
            raise Failed("the window went on trying after Escape")
        if strip_shown(j, window):
            raise Failed("the reconnect strip stayed after Escape")
        print("Escape stopped the reconnection after " + str(attempts) + " attempt(s)")
        j.start_server()  # the same port, the same certificate
        connect_again("after Escape", before)

        before = len(placements())
        j.stop_server(kill=True)
        j.wait_log("Reconnecting gave up after", timeout=30)
        j.start_server()
        connect_again("after giving up", before)
        print("Connect Again brought the session back after Escape and after the attempts gave up")


def reconnect_waits_for_the_user(viewer, server):
    """The server goes away mid-session and comes back at once, but the
    viewer's reconnection has to ask the user something: its certificate
    changed, or (a sign-in server started again) the password typed at the
    start is no longer taken. The question stays up past the reconnect time
    while the user reads it (it once went away when that time ran out, the
    start screen saying the server or the network went away), with no
    reconnect strip over it; answered, the session comes back."""
    limit = 5
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", str(limit)])
        old = j.fingerprint
        j.stop_server(kill=True)
        j.start_server()  # the same port, another certificate
        if j.fingerprint == old:
            raise Failed("the server came back with the same certificate")
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the warning")
        time.sleep(limit + 3)
        states = re.findall(r"Flow state: (\w+)", j.log())
        if "Reconnecting gave up" in j.log() or "Start screen: Disconnected" in j.log() or states[-1] != "certificatePrompt":
            raise Failed(f"the certificate prompt went away while the user read it (flow: {states[-3:]})")
        if strip_shown(j, window):
            raise Failed("the reconnect strip stays over the certificate prompt")
        buttons = placed_buttons(j, "Certificate prompt")
        confirm = [label for label in buttons if label not in ("Trust Certificate", "Cancel",
                                                                "What is a TLS certificate?")]
        j.activate(window)

        def confirmed():
            if "Certificate prompt: confirmation on" not in j.log():
                click_at(j, window, *buttons[confirm[0]][:2])
                _soon(lambda: "Certificate prompt: confirmation on" in j.log(), timeout=5)
            return "Certificate prompt: confirmation on" in j.log()
        j.wait(confirmed, "ticked the confirmation")
        connected = j.log().count("Flow state: connected")

        def trusted():
            if j.log().count("Flow state: connected") <= connected:
                x, y, _ = placed_buttons(j, "Certificate prompt")["Trust Certificate"]
                click_at(j, window, x, y)
                _soon(lambda: j.log().count("Flow state: connected") > connected, timeout=5)
            return j.log().count("Flow state: connected") > connected
        j.wait(trusted, "connected after the confirmed Trust Certificate")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "recorded the session on the new server")
        j.wait(lambda: j.shows_pattern(j.window()), "showed the desktop again")
        if j.fingerprint not in trusted_fingerprints(j).values():
            raise Failed(f"the confirmed certificate {j.fingerprint} was not stored: {trusted_fingerprints(j)} (before: {old})")
        if failure_line(j):
            raise Failed(f"a session that came back printed a failure: {failure_line(j)!r}")
        print("certificate: the prompt stayed past the reconnect time; trusted, the session came back")

    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True, keep_identity=True) as j:
        j.open_viewer(j.connection_file(user=j.credentials["user"], password=j.credentials["password"]),
                      args=["--reconnect-seconds", str(limit)])
        j.wait_log("Display mapped: 1 heads")
        old = j.credentials["password"]
        j.stop_server(kill=True)
        j.start_server()  # the same certificate, a new password
        if j.credentials["password"] == old:
            raise Failed("the server came back with the same password")
        j.wait_log("Flow state: authenticationPrompt")
        window = j.window()
        time.sleep(limit + 3)
        states = re.findall(r"Flow state: (\w+)", j.log())
        if "Reconnecting gave up" in j.log() or "Start screen: Disconnected" in j.log() or states[-1] != "authenticationPrompt":
            raise Failed(f"the credentials screen went away while the user read it (flow: {states[-3:]})")
        if strip_shown(j, window):
            raise Failed("the reconnect strip stays over the credentials screen")
        connected = j.log().count("Flow state: connected")
        j.activate(window)
        # The rejected password is focused (and selected): typed over.
        j.type(j.credentials["password"])
        j.key("Return")
        j.wait(lambda: j.log().count("Flow state: connected") > connected, "connected with the new password")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "recorded the session on the new server")
        j.wait(lambda: j.shows_pattern(j.window()), "showed the desktop again")
        print("credentials: the screen stayed past the reconnect time; the new password signed in")


def tcp_stall_ridden_out(viewer, server):
    """The server stops answering for 12 s (SIGSTOP, then SIGCONT), longer
    than the WebSocket streams' idle timeout: the session comes back by
    itself (ridden out or connected again), without a failure line, and
    typing reaches the server again."""
    with Journey(viewer, server, pixels=False) as j:
        window = connect_and_focus(j)
        j.server.send_signal(signal.SIGSTOP)
        try:
            time.sleep(12)
        finally:
            j.server.send_signal(signal.SIGCONT)
        j.wait(lambda: "Reconnect strip: gone" in j.log() or "Session lost" not in j.log(), "came back")
        window = j.window()
        j.activate(window)
        type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed after the stall")
        if failure_line(j) or "Start screen: Disconnected" in j.log():
            raise Failed(f"the stall ended the session: {failure_line(j)!r}")
        print("ridden out" if "Session lost" not in j.log() else
              "reconnected: " + [ln for ln in j.log().splitlines() if "Reconnected after" in ln][-1].split(" - ", 1)[1])


def quic_blackout_ridden_out(viewer, server):
    """Over QUIC, the network drops every datagram both ways for 8 s (the
    UDP relay between the viewer and the server blacked out), shorter than
    the idle timeout: the session stays up and typing reaches the server
    afterwards; then for 12 s, longer than it: the session is connected
    again by itself, and typing reaches the server again."""
    relay_bin = os.environ.get("ZUL_UDP_RELAY") or os.path.join(os.path.dirname(server), "..", "udp-relay",
                                                                "zul-udp-relay")
    with Journey(viewer, server, ["--quic"], pixels=False) as j:
        relay = subprocess.Popen([relay_bin, "--server", str(j.port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            relay_port = int(relay.stdout.readline().split()[1])
            entry = j.connection_file(transport="quic", quicport=relay_port, webport=j.port, authToken="demo-token",
                                      sessionid="demo")
            j.open_viewer(entry)
            j.wait_log("Display mapped: 1 heads")
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          "opened the input channel")
            window = j.window()
            j.activate(window)
            type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed over QUIC")
            relay.stdin.write("blackout on\n")
            relay.stdin.flush()
            time.sleep(8)
            relay.stdin.write("blackout off\n")
            relay.stdin.flush()
            type_until_recorded(j, KC["q"], j.mark(), "recorded a key typed after the blackout")
            if "Session lost" in j.log() or failure_line(j):
                raise Failed(f"the blackout ended the session: {failure_line(j)!r}")
            # 12 s, past the idle timeout: the connection is lost and made
            # again by itself once the datagrams pass.
            relay.stdin.write("blackout on\n")
            relay.stdin.flush()
            time.sleep(12)
            relay.stdin.write("blackout off\n")
            relay.stdin.flush()
            j.wait_log("Reconnected after")
            type_until_recorded(j, KC["e"], j.mark(), "recorded a key typed after the longer blackout")
            if failure_line(j):
                raise Failed(f"the longer blackout ended the session: {failure_line(j)!r}")
            came_back = [ln for ln in j.log().splitlines() if "Reconnected after" in ln][-1].split(" - ", 1)[1]
        finally:
            relay.terminate()
            counts = relay.communicate(timeout=30)[1]
        print("8 s ridden out; 12 s: " + came_back + "; relay: " + " | ".join(counts.strip().splitlines()))


def glib_complaints(j):
    """The GLib criticals and warnings the viewer printed (a freed widget
    used shows as "invalid unclassed pointer" and "assertion
    'GTK_IS_WIDGET (widget)' failed")."""
    return [ln.strip() for ln in j.viewer_output if "-CRITICAL **" in ln or "GObject-WARNING **" in ln]


def connection_menu_during_the_outage(viewer, server):
    """A person on a bad network reaches for the Connection menu: used once
    while the session runs, then the server frozen (SIGSTOP) for 5 s while
    a Shift chord is typed and the menu opened again (the window answers),
    then the server killed and started again on the same port while the
    menu is opened once more during the reconnection. The frozen server gets
    the chord once when it runs again (every key-down with its key-up, none
    twice, no reconnection); the session comes back by itself and typing
    reaches the new server; the viewer prints no GLib critical on the way
    (the menu bar kept pointing at the Connection item it had opened,
    removed when the menu's items changed with the session, and the next
    menu opened used the freed widget)."""
    # The menus used while the stream runs at its full pace.
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True, frame_interval=STREAM_PACE) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "30"])
        type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed in the session")
        open_connection_menu(j, window)
        j.key("Escape")
        time.sleep(0.5)
        j.activate(window)
        mark = j.mark()
        j.server.send_signal(signal.SIGSTOP)
        try:
            started = time.monotonic()
            j.keycode(KC["ShiftLeft"], True)
            for name in ("q", "e"):
                j.tap(KC[name])
                time.sleep(0.1)
            j.keycode(KC["ShiftLeft"], False)
            open_connection_menu(j, window)
            j.key("Escape")
            opened = time.monotonic() - started
            time.sleep(max(0.0, 5 - opened))
        finally:
            j.server.send_signal(signal.SIGCONT)
        want = [("down", "Shift"), ("down", "Q"), ("up", "Q"), ("down", "E"), ("up", "E"), ("up", "Shift")]
        # (The menu's Escape, pressed before it was open, reaches the desktop.)
        def chord():
            return [k[:2] for k in key_events(j.since(mark)) if k[1] != "Escape"]
        j.wait(lambda: chord() == want or len(chord()) > len(want), "recorded the chord typed while the server was frozen")
        time.sleep(0.5)
        got = chord()
        if got != want:
            raise Failed(f"the frozen server got {got}, not {want}")
        if "Session lost" in j.log():
            raise Failed("a 5 s freeze ended the session")
        print(f"frozen 5 s: the menu opened {opened:.1f} s into it; the chord arrived once, every key let go")

        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
        window = j.window()
        open_connection_menu(j, window, escape=False)
        j.key("Escape")  # closes the open menu; the reconnection goes on
        j.start_server()  # the same port, the same certificate
        j.wait_log("Reconnected after")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                      "recorded the input channel opened again")
        window = j.window()
        j.activate(window)
        mark = j.mark()
        type_until_recorded(j, KC["e"], mark, "recorded a key typed after the session came back")
        ups = {k[1] for k in key_events(j.since(mark)) if k[0] == "up"}
        downs = {k[1] for k in key_events(j.since(mark)) if k[0] == "down"}
        if ups - downs:
            raise Failed(f"the new session got key-ups without their key-down: {ups - downs}")
        complaints = glib_complaints(j)
        if complaints:
            raise Failed("the viewer complained on the way: " + " | ".join(complaints[:4]))
        print("killed and started again: the menu opened during the reconnection, the session came back, "
              "no GLib critical")


def log_time(line):
    """A log line's time in seconds (the log's local time)."""
    return datetime.datetime.strptime(line[:26], "%Y-%m-%d %H:%M:%S,%f").timestamp()


def frozen_server_reconnect_runs_its_time(viewer, server):
    """The server freezes mid-session (SIGSTOP) for longer than the viewer
    waits (`--reconnect-seconds 20`, `--exit-on-failure`): its kernel still
    takes the TCP connections, so every attempt's TLS handshake times out.
    The viewer keeps trying for the whole time it was given (it gave up at
    the first timed-out handshake, 11 s in, with "A secure connection could
    not be made. Check that the address and port are those of the server."
    and status 2, as if the address were wrong), then says the server or the
    network went away, and ends with the session-lost status 5. What the
    reconnect strip says meanwhile stays true: how long ago the connection
    was lost and when the window gives up, counted down each second."""
    with Journey(viewer, server, pixels=False) as j:
        connect_and_focus(j, args=["--exit-on-failure", "--reconnect-seconds", "20"])
        j.server.send_signal(signal.SIGSTOP)
        try:
            j.wait_log("Session lost", timeout=30)
            lost = time.monotonic()
            got = j.wait_exit(timeout=60)
            waited = time.monotonic() - lost
        finally:
            j.server.send_signal(signal.SIGCONT)
        line = failure_line(j) or ""
        attempts = re.findall(r"Reconnecting: attempt (\d+)", j.log())
        if got != 5:
            raise Failed(f"exit status {got}, not 5, {waited:.0f} s after the loss: {line!r}")
        if "went away" not in line or "Tried to reconnect" not in line or "Check that the address" in line:
            raise Failed(f"the failure line is {line!r}")
        if waited < 15:
            raise Failed(f"gave up {waited:.0f} s after the loss, not after the 20 s it was given")
        print(f"gave up {waited:.0f} s after the loss after {attempts[-1] if attempts else 0} attempts: {line.strip()}")
        # What the strip said was true while it showed, read each second:
        # when the connection was lost, and when the window gives up (an
        # attempt's TLS handshake takes 10 s against the frozen server, and
        # the strip said "the connection was lost 1 s, giving up in 18 s"
        # all along).
        stamped = [(log_time(ln), ln.split(" - ", 1)[1]) for ln in j.log().splitlines() if " - " in ln]
        lost_at = next(t for t, text in stamped if text.startswith("Session lost"))
        gave_up_at = next(t for t, text in stamped if text.startswith("Reconnecting gave up"))
        strip = [(t, text) for t, text in stamped if text.startswith("Reconnect strip: Reconnecting")]
        wrong = []
        at = strip[0][0]
        while at < gave_up_at - 1:
            shown = [text for t, text in strip if t <= at][-1]
            left = re.search(r"giving up in (\d+) s", shown)
            ago = re.search(r"lost (\d+) s ago", shown)
            if not left or abs(at + int(left.group(1)) - gave_up_at) > 2:
                wrong.append(f"{at - lost_at:.0f} s after the loss, {gave_up_at - at:.0f} s before it gave up: {shown!r}")
            elif "Connecting again" in shown and (not ago or abs(at - int(ago.group(1)) - lost_at) > 2):
                wrong.append(f"{at - lost_at:.0f} s after the loss: {shown!r}")
            at += 1
        if wrong:
            raise Failed("the strip said what was no longer true: " + " | ".join(wrong[:3]))
        print(f"the strip was told {len(strip)} times, each second true")



UNSTABLE_BANNER = "Banner: Connection Status: Unstable: Your network connection may cause some issues."


def box_samples(j, box):
    """Every second pixel of the screen's box (x, y, width, height)."""
    pw, _, rgb = picture(j.home.env)
    x, y, w, h = box
    return [tuple(rgb[(row * pw + col) * 3:(row * pw + col) * 3 + 3]) for row in range(y, y + h, 2)
            for col in range(x, x + w, 2)]


def changed_share(a, b):
    """The share of the samples that differ by more than 48 in a channel."""
    return sum(1 for p, q in zip(a, b) if max(abs(u - v) for u, v in zip(p, q)) > 48) / max(len(a), 1)


def frozen_server_said_until_it_answers(viewer, server):
    """The server freezes mid-session (SIGSTOP): within the viewer's
    warning time (5 s without an answer to the server's pings, which come
    every second) a banner over the frozen desktop says the connection is
    unstable (the log, and its title's pixels against the same place frozen
    before it), and the server going on (SIGCONT) takes it away within a
    few seconds while the session runs on (no loss, a typed key reaches the
    server). Frozen again until the transport gives up: the banner stays
    meanwhile, then goes with the session, so that no notice about a
    session that is gone stands over the reconnect strip, and the session
    comes back. The window said nothing before the transport gave up, 10 s
    in (only the Dashboard button's dot turned orange, at the same
    moment)."""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "40"])
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        x0, y0, _, _ = j.geometry(window)
        # The middle of the window, where the banner's icon and two lines
        # stand (a banner of more lines puts its title higher).
        title = (x0 + 340, y0 + 360, 340, 200)
        # Past the banner of the start (no sound server runs here).
        let_speakers_banner_go(j)

        def freeze_until_told(count):
            """Freezes the server; returns the seconds until the banner was
            told, the title's samples frozen before it and with it."""
            j.server.send_signal(signal.SIGSTOP)
            stopped = time.monotonic()
            time.sleep(3)  # the last frames are in: the desktop stands still
            frozen = box_samples(j, title)
            j.wait_log(UNSTABLE_BANNER, count=count, timeout=16)
            told = time.monotonic() - stopped
            time.sleep(0.3)  # its fade-in
            return told, frozen, box_samples(j, title)

        try:
            told, frozen, shown = freeze_until_told(1)
        finally:
            # At once: the streams give up 10 s after the freeze.
            j.server.send_signal(signal.SIGCONT)
        answered = time.monotonic()
        print(f"told {told:.1f} s after the freeze; {changed_share(frozen, shown):.2f} of the banner's place "
              "changed over the frozen desktop")
        if told > 8:
            raise Failed(f"the window said the server was not answering only {told:.1f} s after it froze")
        if changed_share(frozen, shown) < 0.05:
            raise Failed("no banner showed over the frozen desktop")
        j.wait(lambda: "Banner: gone" in j.log().rsplit(UNSTABLE_BANNER, 1)[1], "took the banner away", timeout=8)
        print(f"the banner went {time.monotonic() - answered:.1f} s after the server went on")
        j.activate(window)
        type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed once the server answered")
        if "Session lost" in j.log() or failure_line(j):
            raise Failed(f"the session was lost: {failure_line(j)!r}")

        # Frozen until the transport gives up: the notice stays until then,
        # and goes with the session.
        try:
            told, frozen, shown = freeze_until_told(2)
            time.sleep(2.5)
            later = box_samples(j, title)
            lost_by_then = "Session lost" in j.log()
            j.wait_log("Session lost", timeout=40)
            time.sleep(1)
            after = j.log().rsplit("Session lost", 1)[1]
            strip = strip_shown(j, j.window())
        finally:
            j.server.send_signal(signal.SIGCONT)
        print(f"frozen again: told after {told:.1f} s, {changed_share(frozen, later):.2f} of the middle changed 2.5 s "
              f"later{' (the session lost by then)' if lost_by_then else ''}")
        if not lost_by_then and changed_share(frozen, later) < 0.05:
            raise Failed("the banner went while the server still did not answer")
        if "Banner: gone" not in after:
            raise Failed("the unstable banner stayed after the session was lost")
        if not strip:
            raise Failed("no reconnect strip after the loss")
        print("lost: the banner went, the strip shows")
        j.wait(lambda: "Reconnected after" in j.log(), "reconnected", timeout=60)
        print("the session came back")


def escape_at_once_says_reconnecting_stopped(viewer, server):
    """The server goes away mid-session and Escape is pressed at once, while
    the strip says the window will try again in a second: the attempts stop
    before the first one, and the start screen (and the failure line) say
    that the session was lost and reconnecting stopped before its first
    attempt (it said only that the session was lost, as if reconnecting had
    never been on offer), and Connect Again brings the session back. (Should
    the first attempt start before Escape arrives, on a loaded machine, the
    session is brought back and lost again, up to three times.)"""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "30"])
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")

        def connect_again():
            placed = re.findall(r'Start screen button: "Connect Again" (\d+),(\d+)', j.log())
            connected = j.log().count("Flow state: connected")
            mark = j.mark()
            j.activate(j.window())
            click_at(j, j.window(), *placed[-1])
            j.wait_record(lambda e: e["event"] == "session_confirmed", "recorded the session after Connect Again",
                          mark)
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          "opened the input channel again", mark)
            # The server's channels open before the window's session runs: a
            # server gone in between fails the connection (nothing to
            # reconnect to yet), which is not what the next round shows.
            j.wait_log("Flow state: connected", count=connected + 1)
            j.wait(lambda: j.shows_pattern(j.window()), "showed the desktop after Connect Again")

        for round_ in range(3):
            start = len(j.log())
            j.stop_server(kill=True)
            j.wait(lambda: "Reconnect strip: Reconnecting to 127.0.0.1" in j.log()[start:], "showed the strip")
            j.key("Escape")
            j.wait(lambda: "Reconnecting cancelled by the user" in j.log()[start:], "stopped on Escape", timeout=3)
            j.wait(lambda: "Start screen: Disconnected" in j.log()[start:], "showed the start screen")
            time.sleep(2.5)  # past the first attempt's pause
            j.start_server()
            j.wait(lambda: 'Start screen button: "Connect Again"' in j.log()[start:], "placed Connect Again")
            if "Reconnecting: attempt" not in j.log()[start:]:
                break
            print(f"round {round_ + 1}: the first attempt started before Escape arrived; again")
            connect_again()
        else:
            raise Failed("the first attempt started before Escape each time")
        line = [ln for ln in j.log()[start:].splitlines() if "Start screen: Disconnected" in ln][-1].split(" - ", 1)[1]
        print(line)
        if "Reconnecting stopped before its first attempt" not in line or "went away" not in line:
            raise Failed(f"the start screen says {line!r}")
        said = failure_line(j) or ""
        if "Reconnecting stopped before its first attempt" not in said:
            raise Failed(f"the failure line is {said!r}")
        connect_again()
        print("Connect Again brought the session back")


ALPHABET = "qwertyuiopasdfghjklzxcvbnm"
# The letters' X keycodes on the US layout the journeys' X servers have.
LETTER_KEYCODES = {**{c: 24 + i for i, c in enumerate("qwertyuiop")}, **{c: 38 + i for i, c in enumerate("asdfghjkl")},
                   **{c: 52 + i for i, c in enumerate("zxcvbnm")}}


def typing_right_after_the_session_comes_back(viewer, server):
    """Over WebSocket and over QUIC: the server killed mid-session and
    started again on the same port (its certificate kept); once the session
    is back by itself and the desktop shows, the user types a word straight
    away, without clicking into the window, which never stopped being the
    active one (Shift was held as the server went, and the user typed on
    while the window reconnected): every key reaches the new server once,
    down then up, in order, with no Shift let go that the new session never
    saw pressed."""
    word = "qeqa"
    for transport in ("websocket", "quic"):
        with Journey(viewer, server, ["--pattern", "jpeg"] + (["--quic"] if transport == "quic" else []),
                     keep_identity=True) as j:
            entry = j.connection_file(transport=transport, quicport=j.port, webport=j.port, authToken="demo-token",
                                      sessionid="demo")
            j.open_viewer(entry, args=["--reconnect-seconds", "30"])
            j.wait_log("Display mapped: 1 heads")
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          "opened the input channel")
            window = j.window()
            j.activate(window)
            type_until_recorded(j, KC["a"], j.mark(), f"{transport}: recorded a key typed in the session")
            # Shift held as the server goes; the user goes on typing into
            # the window while it reconnects.
            j.keycode(KC["ShiftLeft"], True)
            time.sleep(0.3)
            j.stop_server(kill=True)
            time.sleep(0.5)
            for letter in "qe":
                j.tap(KC[letter])
                time.sleep(0.2)
            j.keycode(KC["ShiftLeft"], False)
            time.sleep(3)
            j.start_server()  # the same port, the same certificate
            j.wait(lambda: "Reconnected after" in j.log(), "reconnected", timeout=60)
            # Typed on at once, a letter every 50 ms, as the desktop comes
            # back (its view is made, and made again as the session's
            # settings bind): once a key arrives, every later one does,
            # each down then up, in order. (The word below is typed only
            # once the desktop shows, a second later: by then both views
            # had long been made.)
            mark = j.mark()
            typed = ALPHABET * 2
            for letter in typed:
                j.tap(LETTER_KEYCODES[letter], hold=0.02)
                time.sleep(0.03)
            time.sleep(1)
            got = [k[:2] for k in key_events(j.since(mark))]
            downs = "".join(name for action, name in got if action == "down")
            pairs = [(action, name) for name in downs for action in ("down", "up")]
            if not downs or got != pairs or not typed.endswith(downs):
                raise Failed(f"{transport}: typed {typed!r} as the session came back, the server got {got}")
            print(f"{transport}: typed on as the session came back, the last {len(downs)} of {len(typed)} "
                  "letters arrived, each down and up")
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          f"{transport}: recorded the input channel opened again")
            j.wait(lambda: j.shows_pattern(j.window()), f"{transport}: showed the desktop again")
            time.sleep(1)
            j.activate(j.window())
            mark = j.mark()
            for letter in word:
                j.tap(KC[letter])
                time.sleep(0.15)
            want = [(action, letter) for letter in word for action in ("down", "up")]
            _soon(lambda: len(key_events(j.since(mark))) >= len(want), timeout=5)
            time.sleep(0.5)
            got = [k[:2] for k in key_events(j.since(mark))]
            if got != want:
                raise Failed(f"{transport}: typed {word!r} after the session came back, the server got {got}")
            print(f"{transport}: {word!r} typed right after the session came back reached the server once")


def server_killed_mid_session(viewer, server):
    """The server killed (SIGKILL) mid-session: the viewer stays, back on
    the start view saying what happened (its pixels no longer the desktop);
    the server back on the same port with a new certificate, Connect Again
    asks about the changed certificate (never taken on by itself); SIGTERM
    then ends the viewer in order (status 0, or 5 for the lost session)."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        # Tried again for 2 s only: the new certificate is asked about on
        # Connect, not on a reconnection.
        window = connect_and_focus(j, args=["--reconnect-seconds", "2"])
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        j.stop_server(kill=True)
        j.wait_log("Flow state: start")
        j.wait_log("Start screen: Disconnected")
        if j.proc.poll() is not None:
            raise Failed(f"the viewer ended ({j.proc.returncode}) with the server")
        window = j.window()
        # The start view replaces the desktop once the window redraws.
        j.wait(lambda: not j.shows_pattern(window), "showed the start view instead of the desktop")
        j.start_server()
        j.activate(window)
        placed = j.wait(lambda: re.findall(r'Start screen button: "Connect Again" (\d+),(\d+)', j.log()),
                        "placed the Connect Again button")

        def asked():
            if "Flow state: certificatePrompt" not in j.log():
                j.xdotool("mousemove", "--window", window, *placed[-1], "click", "1")
                time.sleep(0.5)
            return "Flow state: certificatePrompt" in j.log()
        j.wait(asked, "asked about the server's changed certificate on Connect Again")
        j.proc.send_signal(signal.SIGTERM)
        # Ended by SIGTERM, or the documented 5 for the lost session.
        status = j.wait_exit()
        if status not in (0, 5):
            raise Failed(f"the viewer ended with status {status} on SIGTERM, not 0 or 5 (session lost)")
def server_stopped_while_configuring_says_so(viewer, server):
    """The server stopped (as on SIGTERM: it tells the viewer the session
    ends, with no error) while the viewer is still setting the session up:
    once the data channels are announced, and once the first data channel's
    opening is under way (`--stop-at`, its stream left unserved so that its
    opening fails as the server goes), with the viewer's retries and
    without. Each time, a fresh viewer: back on the
    start screen saying "Normal Disconnection", no reconnection, no error;
    the record has the session confirmed and ended; SIGTERM then ends the
    viewer with status 0. The session core once took such a failed opening
    for the session's end when it came while closing the session the server
    ended ("Generic Error", "Transport Error": zul-demo-connect one run in
    eight; the viewer without retries on two cores said "Disconnected:
    Generic Error" about one session in fifteen, with its retries it was not
    seen)."""
    with Journey(viewer, server, ["--stop-at", "announced"], pixels=False) as j:
        rounds = 0
        # Without retries (--connection-failure-retry-attempts 0, as a user
        # may set it) a data channel's failed opening is the session's end
        # at once, as it is after the last retry.
        for point, times, retries in (("announced", 4, "10"), ("data-channel", 4, "10"), ("data-channel", 6, "0")):
            for _ in range(times):
                rounds += 1
                if rounds > 1:
                    j.server_args = ["--stop-at", point]
                    j.start_server()
                j.open_viewer(args=["--connection-failure-retry-attempts", retries])
                # Whole lines only: the log may end in one being written.
                j.wait(lambda: re.findall(r"Start screen: ([^\n]*)\n", j.log()), "showed the start screen", timeout=30)
                j.wait(lambda: j.server.poll() is not None, "the server stopped", timeout=30)
                log = j.log()
                shown = re.findall(r"Start screen: ([^\n]*)\n", log)
                if shown[-1:] != ["Normal Disconnection"]:
                    raise Failed(f"stopped at {point}: the start screen said {shown!r}")
                if "Flow state: reconnecting" in log or "Reconnect" in "".join(shown):
                    raise Failed(f"stopped at {point}: the viewer reconnected to the stopped server")
                kinds = [e.get("event") for e in j.record()]
                if "session_confirmed" not in kinds or "session_ended" not in kinds:
                    raise Failed(f"stopped at {point}: the record has {kinds!r}")
                j.proc.send_signal(signal.SIGTERM)
                status = j.wait_exit()
                if status != 0:
                    raise Failed(f"stopped at {point}: the viewer ended with status {status} on SIGTERM")
        print(f"ok: {rounds} sessions ended by the server while configuring, each a normal disconnection")


RECONNECTING_JOURNEYS = {
    "proxy_down_says_check_the_proxy": proxy_down_says_check_the_proxy,
    "server_gone_says_so": server_gone_says_so,
    "session_comes_back": session_comes_back,
    "escape_stops_reconnecting_and_connect_again": escape_stops_reconnecting_and_connect_again,
    "reconnect_waits_for_the_user": reconnect_waits_for_the_user,
    "tcp_stall_ridden_out": tcp_stall_ridden_out,
    "quic_blackout_ridden_out": quic_blackout_ridden_out,
    "connection_menu_during_the_outage": connection_menu_during_the_outage,
    "frozen_server_reconnect_runs_its_time": frozen_server_reconnect_runs_its_time,
    "frozen_server_said_until_it_answers": frozen_server_said_until_it_answers,
    "escape_at_once_says_reconnecting_stopped": escape_at_once_says_reconnecting_stopped,
    "typing_right_after_the_session_comes_back": typing_right_after_the_session_comes_back,
    "server_killed_mid_session": server_killed_mid_session,
    "server_stopped_while_configuring_says_so": server_stopped_while_configuring_says_so,
}
