"""Journeys of addresses typed by hand on the start view, as a person
writes them, mistakes included."""
from journey import Failed, Journey
import json
import os
import signal
import socket
import subprocess
import threading
import time
from journey import need_tools  # noqa: E402
from steps import address_field_at, closed_port, copy_locally, failure_line  # noqa: E402
import http.server
import ssl


def typed_address_with_a_space_says_so(viewer, server):
    """On the start view of a sign-in server, addresses typed with a space
    inside (a table of cases): "127.0.0.1 :PORT" and "my host". The start
    screen says that the address has a space in it and how it is written
    (host:port), nothing is asked of the server (no sign-in starts) and
    the window stays; the alert over it says the same, and Return
    dismisses it. The typed text is kept: End, Left past the port and
    BackSpace take the space out of the first, and Return then reaches
    the server's sign-in screen. (The screen said "Invalid domain
    character", naming neither the character nor what to type.)"""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        port = str(j.port)
        for typed, fix in ((f"127.0.0.1 :{port}", True), ("my host", False)):
            j.open_viewer(start_view=True)
            window = j.window()
            j.activate(window)
            j.wait_log("Header bar buttons: ")  # the start view is laid out
            j.type(typed)
            j.key("Return")
            j.wait_log("Start screen: Connection Error: Invalid Connection Data")
            said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1]
            for words in (f"\u201c{typed}\u201d has a space in it", "host:port"):
                if words not in said:
                    raise Failed(f"{typed!r}: the start screen said {said!r}, without {words!r}")
            if "Flow state: authenticating" in j.log():
                raise Failed(f"{typed!r}: a sign-in started for an address with a space")
            if j.proc.poll() is not None:
                raise Failed(f"{typed!r}: the viewer ended ({j.proc.returncode})")
            # The alert over the start view says it too; Return dismisses it.
            j.wait_log("Sheet buttons: ")
            alert = j.log().split("Alert: ")[-1]
            if f"\u201c{typed}\u201d has a space in it" not in alert:
                raise Failed(f"{typed!r}: the alert said {alert[:300]!r}")
            j.key("Return")
            j.wait_log("Sheet dismissed")
            if fix:
                j.key("End", *["Left"] * (len(port) + 1), "BackSpace", "Return")
                j.wait_log("Flow state: authenticationPrompt")
                asked = [ln for ln in j.log().splitlines() if "Connect requested: " in ln]
                if not asked or not asked[-1].endswith(f"Connect requested: 127.0.0.1:{port}"):
                    raise Failed(f"the corrected address was asked for as {asked[-1:]}")
            print(f"{typed!r}: {said.split('Start screen: ', 1)[1]}")
            j.proc.terminate()
            if j.wait_exit() != 0:
                raise Failed(f"{typed!r}: the viewer ended with status {j.proc.returncode} on SIGTERM")


def international_host_named_as_written(viewer, server):
    """The viewer opened (`--exit-on-failure`) on a link to a host name
    beyond ASCII that does not exist, "\u00e9t\u00e9-zul.invalid": it ends
    with status 2 and the failure line and the start screen say that
    "\u00e9t\u00e9-zul.invalid" could not be found and to check the host
    name, never its ASCII form "xn--t-zul-9rab.invalid", which the person
    never wrote (the resolver's form was said)."""
    host = "\u00e9t\u00e9-zul.invalid"
    with Journey(viewer, server, pixels=False) as j:
        j.open_viewer(f"zul://{host}?transport=websocket", pin=False, args=["--exit-on-failure"])
        status = j.wait_exit()
        lines = [ln for ln in j.viewer_output if ln.startswith("zulviewer: ")]
        line = lines[-1] if lines else ""
        screen = [ln for ln in j.log().splitlines() if "Start screen: " in ln]
        said = screen[-1] if screen else ""
        if status != 2:
            raise Failed(f"exit status {status}, not 2; output: {j.viewer_output}")
        for where, text in (("failure line", line), ("start screen", said)):
            if f"\u201c{host}\u201d" not in text or "Check the host name." not in text or "xn--" in text:
                raise Failed(f"the {where} said {text!r}, not the host as written with what to do")
        print(said.split("Start screen: ", 1)[1])


class Relay:
    """Connections to [::1]:port passed on to 127.0.0.1:port, where the demo
    server listens (it listens on 127.0.0.1 only): the server reached over
    IPv6 as a person's would be."""

    def __init__(self, port):
        self.listener = socket.socket(socket.AF_INET6)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("::1", port))
        self.listener.listen(16)
        self.port = port
        self.accepted = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            try:
                upstream = socket.create_connection(("127.0.0.1", self.port))
            except OSError:
                client.close()
                continue
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def typed_addresses_reach_the_server(viewer, server):
    """Addresses typed on the start view as people write them: an IPv6
    address without brackets, alone (the stored TCP port) and with a port,
    a scheme in capitals, a scheme missing a slash, blanks around, each
    with the token a link hands out: each session reaches the server at
    the host and port meant (over ::1 for the IPv6 ones) and the server
    confirms it. An IPv6 address whose last group may be a port is refused
    with both ways to write it, and the field takes the next address.
    These once read as "Empty host", the host "zul" or an unsupported
    scheme "ZUL"."""
    with Journey(viewer, server, pixels=False) as j:
        relay = Relay(j.port)
        try:
            data = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul")
            j.pin()
            with open(os.path.join(data, "known_hosts.json")) as f:
                hosts = json.load(f)
            for name in ("::1", "[::1]"):
                hosts[name] = hosts["127.0.0.1"]
            with open(os.path.join(data, "known_hosts.json"), "w") as f:
                json.dump(hosts, f)
            # A host without a port goes to the stored TCP port.
            config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
            os.makedirs(config, mode=0o700, exist_ok=True)
            with open(os.path.join(config, "defaults.ini"), "w") as f:
                f.write(f"[defaults]\nconnectionWebPort=i:{j.port}\n")

            def start_view():
                j.open_viewer(start_view=True, pin=False)
                window = j.window()
                j.activate(window)
                j.wait_log("Header bar buttons: ")  # the start view is laid out
                return window

            def enter(window, text):
                j.activate(window)
                j.xdotool("mousemove", "--window", window, *map(str, address_field_at(j)), "click", "1")
                time.sleep(0.3)
                j.key("ctrl+a", "BackSpace")
                j.type(text)
                j.key("Return")

            token = "?authToken=demo-token&transport=websocket#demo"
            cases = [
                # typed, the host and port the flow goes to, over the relay
                ("  ::1" + token + "  ", f"[::1]:{j.port}", True),
                (f"::1:{j.port}" + token, f"[::1]:{j.port}", True),
                (f"ZUL://127.0.0.1:{j.port}" + token, f"127.0.0.1:{j.port}", False),
                (f"zul:/127.0.0.1:{j.port}" + token, f"127.0.0.1:{j.port}", False),
            ]
            for typed, where, over_ipv6 in cases:
                window = start_view()
                confirmed = len([e for e in j.record() if e["event"] == "session_confirmed"])
                accepted = relay.accepted
                enter(window, typed)
                j.wait(lambda: "Alert: Invalid URL" in j.log() or f"[{where}] Connecting" in j.log()
                       or f"[{where}] Authenticating" in j.log(), f"went to {where} for {typed!r}")
                if "Alert: Invalid URL" in j.log():
                    said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1:]
                    raise Failed(f"{typed!r} was refused: {said}")
                j.wait_log("Flow state: connected")
                j.wait(lambda: len([e for e in j.record() if e["event"] == "session_confirmed"]) > confirmed,
                       f"confirmed the session for {typed!r}")
                if over_ipv6 and relay.accepted == accepted:
                    raise Failed(f"the session for {typed!r} did not come over [::1]")
                # Logged as the flow reads it, the IPv6 address in brackets.
                requested = [ln.split("Connect requested: ", 1)[1] for ln in j.log().splitlines()
                             if "Connect requested: " in ln]
                if over_ipv6 and (not requested or "[::1]" not in requested[0]):
                    raise Failed(f"{typed!r} was logged as requested {requested[:1]}, the address not in brackets ([::1])")
                j.proc.send_signal(signal.SIGTERM)
                j.wait_exit()

            # Ambiguous: the address ::1:8443, or ::1 with the port 8443.
            window = start_view()
            enter(window, "::1:8443")
            j.wait_log("Alert: Invalid URL")
            said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1]
            if "[::1:8443]" not in said or "[::1]:8443" not in said:
                raise Failed(f"the ambiguous address was refused without both ways to write it: {said}")
            j.key("Return")  # the alert's OK
            time.sleep(0.5)
            enter(window, f"[::1]:{j.port}" + token)
            j.wait_log("Flow state: connected")
        finally:
            relay.close()


def pasted_long_address_keeps_the_window_working(viewer, server):
    """A very long text pasted into the address field (3000 characters
    without a blank, as a botched copy gives) and Return: the start screen
    says the host cannot be found, and the window goes on working: the next
    address typed connects (the server confirms the session). The failure's
    message, quoting the host, once froze the window for minutes (GTK
    measuring the wrapped label, one CPU at 100 %)."""
    need_tools(("xclip", "xclip"))
    with Journey(viewer, server) as j:
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        j.xdotool("mousemove", "--window", window, *map(str, address_field_at(j)), "click", "1")
        copy_locally(j, "a" * 3000 + ".invalid")
        j.key("ctrl+v")
        time.sleep(0.5)
        j.key("Return")
        j.wait_log("Start screen: Connection Error")
        time.sleep(1)
        j.activate(window)
        j.xdotool("mousemove", "--window", window, *map(str, address_field_at(j)), "click", "1")
        j.key("ctrl+a", "BackSpace")
        j.type(f"127.0.0.1:{j.port}?authToken=demo-token&transport=websocket#demo")
        j.key("Return")
        j.wait_log("Flow state: connected")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session typed after the long address")


def bad_entries_say_why(viewer, server):
    """An address or connection file that cannot work: the start screen and
    one line on standard error say what failed and what to do, the line
    names the log file, and with --exit-on-failure the program ends with
    the documented status; a mistyped link's password and token are on no
    line of the log, the terminal or the screen (they once were, in clear)."""
    with Journey(viewer, server, pixels=False) as j:
        folder = os.path.join(j.home.root, "folder.zul")
        os.mkdir(folder)
        garbage = os.path.join(j.home.root, "garbage.zul")
        with open(garbage, "w") as f:
            f.write("[[[ not a connection file\n")
        # A port that is no number: once left out, and the default port
        # tried ("Connection refused. Check the port").
        bad_port = os.path.join(j.home.root, "bad-port.zul")
        with open(bad_port, "w") as f:
            f.write(f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\nport={j.port}x\n")
        # A password on a line that is no key=value, and in a group's name:
        # GLib's parser quoted the line, and it went to the log three times,
        # the terminal and the screen.
        broken = {}
        for name, line in (("no-equals.zul", "password pw-SECRET"), ("group.zul", "[a[pw-SECRET]")):
            broken[name] = os.path.join(j.home.root, name)
            with open(broken[name], "w") as f:
                f.write(f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\n{line}\n")
        cases = [
            # entry, exit status, what the line and the screen must hold
            ("zul://no-such-host.invalid?transport=websocket", 2, ["no-such-host.invalid", "Check the host name."]),
            (f"zul://127.0.0.1:{closed_port()}?transport=websocket", 2, ["Connection refused", "Check the port"]),
            ("zul://127.0.0.1:99999", 4, ["Invalid port number", "Correct it"]),
            (os.path.join(j.home.root, "missing.zul"), 4, ["missing.zul", "No such file or directory"]),
            # The colon left out: read as a file for its slash, which the
            # line and the screen say, with how an address is written.
            (f"zul//127.0.0.1:{j.port}", 4, [f"zul//127.0.0.1:{j.port}", "No such file or directory",
                                             "an address is written as zul://host:port"]),
            # The same with a user's password and a token: said without them.
            (f"zul//alice:PassWord77@127.0.0.1:{j.port}?authToken=TokSecret99", 4,
             [f"zul//alice:***@127.0.0.1:{j.port}?authToken=***", "alice:***@127.0.0.1", "No such file or directory"]),
            (folder, 4, ["folder.zul", "Not a regular file"]),
            (garbage, 4, ["garbage.zul", "not a key-value pair"]),
            (bad_port, 4, ["bad-port.zul", f"port={j.port}x", "Correct it"]),
            (broken["no-equals.zul"], 4, ["no-equals.zul", "ine 6 is not a key-value pair"]),
            (broken["group.zul"], 4, ["group.zul", "ine 6 is no [group] name"]),
        ]
        for entry, status, words in cases:
            j.open_viewer(entry, args=["--exit-on-failure"])
            got = j.wait_exit()
            line = failure_line(j)
            if got != status:
                raise Failed(f"{entry}: exit status {got}, not {status}; output: {j.viewer_output}")
            if not line or "(log: " not in line or any(w not in line for w in words):
                raise Failed(f"{entry}: the failure line {line!r} lacks one of {words} or the log file")
            log_file = line.rsplit("(log: ", 1)[1].rstrip(")\n")
            if not os.path.isfile(log_file):
                raise Failed(f"{entry}: the line names the log {log_file}, which is not there")
            screen = [ln for ln in j.log().splitlines() if "Start screen: " in ln]
            if not screen or "Authentication" in screen[-1] or not all(w.lower() in screen[-1].lower() for w in words[1:]):
                raise Failed(f"{entry}: the start screen said {screen}")
            told = [ln for ln in j.log().splitlines() + j.viewer_output + screen
                    if "PassWord77" in ln or "TokSecret99" in ln or "pw-SECRET" in ln]
            if told:
                raise Failed(f"{entry}: a secret of the entry was logged or printed: {told[:3]}")


class WebServer:
    """An HTTP server on 127.0.0.1 that is no sign-in server: every request
    gets 404 Not Found, as a web server without the endpoint answers. With
    `tls` it speaks HTTPS with a certificate of its own, trusted for
    127.0.0.1 in the viewer's known hosts (see `pin`), so the request is
    made and answered."""

    def __init__(self, folder, tls):

        class NotFound(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_error(404)
            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
        self.port = self.httpd.server_address[1]
        self.fingerprint = None
        if tls:
            key, cert = os.path.join(folder, "web-key.pem"), os.path.join(folder, "web-cert.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
            der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                                 capture_output=True).stdout
            self.fingerprint = __import__("hashlib").sha256(der).hexdigest()
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def pin(self, j):
        data = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul")
        os.makedirs(data, mode=0o700, exist_ok=True)
        with open(os.path.join(data, "known_hosts.json"), "w") as f:
            json.dump({"127.0.0.1": {"date": "2026-01-01T00:00:00Z", "fingerprint": self.fingerprint}}, f)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def typed_address_failures_say_what_to_do(viewer, server):
    """Addresses typed on the start view that reach no server of this kind,
    with --exit-on-failure: an unknown host, a port nothing listens on, and
    a web server over HTTPS without the sign-in endpoint (404). The start
    screen and the one line on standard error name what failed and what to
    do, never the title twice (they read "Connection Error: Connection
    Error"; the 404 only "Unexpected status 404."), and the status is 2."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        web = WebServer(j.home.root, tls=True)
        plain = WebServer(j.home.root, tls=False)
        try:
            cases = [
                # typed, words the screen and the line must hold, words they must not
                ("no-such-host.invalid", ["Connection Error: DNS Name Not Found", "Check the host name."], []),
                (f"127.0.0.1:{closed_port()}", ["Connection Error: Server Unreachable", "Connection refused",
                                                 "Check the port, and that the server is running there."], []),
                (f"127.0.0.1:{web.port}", ["Connection Error: Protocol Error", "Unexpected status 404",
                                           "not a remote desktop server. Check the address and the port."], []),
                # The server's own address as its start-up line prints it, its scheme left out (which alone
                # is refused, with how to write it) and its path kept: the server is one, the path is what
                # to drop (it said "not a remote desktop server").
                (f"127.0.0.1:{j.port}/ws", ["Connection Error: Protocol Error",
                                                   'Nothing answers at the path "/ws" of this address.',
                                                   "Type the address without the path (host:port)"],
                 ["not a remote desktop server"]),
                (f"127.0.0.1:{plain.port}", ["Connection Error: TLS Handshake Error",
                                             "A secure connection could not be made."], []),
            ]
            for typed, words, never in cases:
                # The demo server's certificate trusted for its own address, the web server's for the others.
                j.pin() if f":{j.port}/" in typed else web.pin(j)
                j.open_viewer(start_view=True, pin=False, args=["--exit-on-failure"])
                window = j.window()
                j.activate(window)
                j.wait_log("Header bar buttons: ")  # the start view is laid out
                j.type(typed)
                j.key("Return")
                status = j.wait_exit()
                line = failure_line(j) or ""
                screen = [ln for ln in j.log().splitlines() if "Start screen: " in ln]
                said = screen[-1] if screen else ""
                if status != 2:
                    raise Failed(f"{typed}: exit status {status}, not 2; output: {j.viewer_output}")
                for where, text in (("failure line", line), ("start screen", said)):
                    if (any(w not in text for w in words) or any(w in text for w in never)
                            or "Connection Error: Connection Error" in text):
                        raise Failed(f"{typed}: the {where} said {text!r}, not all of {words} (or one of {never})")
                print(f"{typed}: {said.split('Start screen: ', 1)[1]}")
        finally:
            web.close()
            plain.close()


def scoped_address_says_why(viewer, server):
    """A link-local IPv6 address with its scope (the interface after "%"),
    from a connection file and typed on the start view: the session could
    not go there (it names the server without the scope), so nothing is
    sent and no password asked for; the start screen, the alert and the
    terminal say why and what to do instead. It once went through the
    sign-in, which failed with "Not a usable address", the scope's "%"
    read as a broken escape of the sign-in's URL."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        j.open_viewer(j.connection_file(host="fe80::1%lo"), pin=False)
        j.wait_log("Invalid Connection Data | ")
        said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1]
        if "is an IPv6 address with a scope" not in said or "the server's name" not in said:
            raise Failed(f"the start screen does not say why the scoped address cannot be used: {said}")
        if "Flow state: authenticating" in j.log() or j.record():
            raise Failed("the viewer went to the scoped address")
        j.wait(lambda: failure_line(j), "printed the failure on the terminal")
        if "[fe80::1%lo]" not in failure_line(j) or "with a scope" not in failure_line(j):
            raise Failed(f"the terminal line does not say why: {failure_line(j)!r}")
        window = j.window()
        j.activate(window)
        j.xdotool("mousemove", "--window", window, *map(str, address_field_at(j)), "click", "1")
        time.sleep(0.3)
        j.key("ctrl+a", "BackSpace")
        j.type("fe80::2%lo")
        j.key("Return")
        j.wait_log("Alert: Invalid URL")
        said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1]
        if "\u201cfe80::2%lo\u201d is an IPv6 address with a scope" not in said:
            raise Failed(f"the typed scoped address was refused without saying why: {said}")


TYPED_ADDRESS_JOURNEYS = {
    "international_host_named_as_written": international_host_named_as_written,
    "typed_address_with_a_space_says_so": typed_address_with_a_space_says_so,
    "typed_addresses_reach_the_server": typed_addresses_reach_the_server,
    "pasted_long_address_keeps_the_window_working": pasted_long_address_keeps_the_window_working,
    "bad_entries_say_why": bad_entries_say_why,
    "typed_address_failures_say_what_to_do": typed_address_failures_say_what_to_do,
    "scoped_address_says_why": scoped_address_says_why,
}
