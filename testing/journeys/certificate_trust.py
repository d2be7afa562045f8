"""Journeys of the trust a person gives a server's certificate, as it lasts
beyond the moment: a certificate trusted for good that expires later, the
ports a trust holds for, the changed certificate's confirmation taken by the
keyboard, and the sign-in's password as a person writes it in a connection
file."""
import datetime
import json
import os
import re
import subprocess
import threading
import time

from journey import Failed, Journey
from signing_in import KNOWN_HOSTS, answer_prompt, endpoint_requests, known_hosts
import signal
import peer_needed  # noqa: E402
from journey import TIMEOUT  # noqa: E402
from steps import _soon, click_at, failure_line, placed_buttons, settled, trusted_fingerprints  # noqa: E402
from processes import end_process  # noqa: E402


def write_known_hosts(j, entries):
    """The viewer's known hosts as these entries ({"host:port": (date,
    fingerprint)}), in the form the viewer writes them."""
    folder = os.path.join(j.home.env["XDG_DATA_HOME"], KNOWN_HOSTS[0])
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, KNOWN_HOSTS[1])
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({k: {"date": d, "fingerprint": fp} for k, (d, fp) in entries.items()}, f)


def utc_text(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def prompted_or_connected(j, what, count=1):
    """Waits for the certificate prompt (the `count`th of this run); fails
    when the session came up without one."""
    def check():
        log = j.log()
        if log.count("Flow state: connected") >= count:
            raise Failed(f"{what}: the session came up without asking about the certificate")
        return log.count("Flow state: certificatePrompt") >= count
    j.wait(check, f"{what}: asked about the certificate", timeout=30)


def prompt_said(j):
    # Whole lines only: the log is read while the viewer writes it.
    said = re.findall(r"Certificate prompt: ([^\n]*)\n", j.log())
    return said[-1] if said else ""


# How the session is opened: by a link with the session's token (no sign-in),
# the same over QUIC, and by a connection file with the user and password
# (the sign-in's HTTPS comes first).
EXPIRED_SINCE_WAYS = ("token link", "over QUIC", "sign-in")


def trusted_certificate_expired_since_asks_again(viewer, server):
    """A certificate trusted for good while it was valid (the known hosts
    hold its fingerprint for the server's port, recorded nine and a half
    days ago) that has expired since (the server's ended nine days ago,
    `--certificate expired`), for each way in (a table of cases: a token
    link over the WebSocket and over QUIC, and a sign-in with the user and
    password in the connection file):
    the viewer asks again ("Trusted Certificate Expired", naming the day it
    was trusted and what to do) instead of connecting with no word of it,
    and nothing was signed in before the person answered; Escape turns it
    down and no session reaches the server; started again, Alt+T trusts it
    for this session (a typed key arrives) and the known hosts keep the
    entry as it was (its day and fingerprint: the trust file is the
    person's, the expired certificate is not stored anew)."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--certificate", "expired"], sign_in=True,
                 pixels=False) as j:
        trusted_on = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=9, hours=12)
        table = []
        for way in EXPIRED_SINCE_WAYS:
            j.stop_server()
            j.port = 0
            j.server_lines.clear()
            j.sign_in = way == "sign-in"
            quic = ["--quic"] if way == "over QUIC" else []
            j.server_args = ["--pattern", "jpeg", "--certificate", "expired", *quic]
            j.start_server()
            entries = {f"{j.host}:{j.port}": (utc_text(trusted_on), j.fingerprint)}
            write_known_hosts(j, entries)
            if way == "sign-in":
                entry = j.connection_file(user=j.credentials["user"], password=j.credentials["password"])
            elif way == "over QUIC":
                entry = j.connection_file(transport="quic", quicport=j.port, webport=j.port, authToken="demo-token",
                                          sessionid="demo")
            else:
                entry = j.connection_file(authToken="demo-token", sessionid="demo")
            before = len(j.server_lines)

            j.open_viewer(entry, pin=False)
            prompted_or_connected(j, way)
            j.wait(lambda: prompt_said(j), f"{way}: logged what the prompt says", timeout=10)
            said = prompt_said(j)
            if not said.startswith("Trusted Certificate Expired") or trusted_on.strftime("%Y-%m-%d") not in said \
                    or "renew" not in said:
                raise Failed(f"{way}: the prompt said {said!r}, not that the certificate trusted on "
                             f"{trusted_on:%Y-%m-%d} has expired since and what to do")
            posted = [r for r in endpoint_requests(j, before) if r.startswith("sign-in: POST")]
            if posted:
                raise Failed(f"{way}: signed in before the person answered: {posted}")
            answer_prompt(j, "Escape", f"{way}: the prompt")
            j.wait_log("Certificate rejected")
            j.wait_log("Start screen: Operation Cancelled")
            if any(e["event"] == "session_confirmed" for e in j.record()):
                raise Failed(f"{way}: turned down, a session still reached the server")
            j.proc.terminate()
            j.wait_exit()

            j.open_viewer(entry, pin=False)
            answer_prompt(j, "alt+t", f"{way}: the prompt at the next start")
            j.wait_log("Flow state: connected", timeout=20)
            j.typed_key_reaches_the_server(j.window(), f"{way}: the expired certificate was trusted again")
            if way == "over QUIC" and "with Quic transport" not in j.log():
                raise Failed("the session did not come up over QUIC")
            now = {k: (v["date"], v["fingerprint"]) for k, v in known_hosts(j).items()}
            if now != entries:
                raise Failed(f"{way}: the known hosts were {entries}, now {now}")
            j.proc.terminate()
            j.wait_exit()
            table.append((way, said.split(" | ")[0]))
        for way, title in table:
            print(f"  {way:10} asked ({title!r}), turned down, then trusted for the session; entry kept")



def window_rgb(j, window):
    """The window's pixels: (width, height, RGB bytes)."""
    shot = j.screenshot(window, "prompt.ppm")
    with open(shot, "rb") as f:
        parts = f.read().split(maxsplit=4)
    return int(parts[1]), int(parts[2]), parts[4]


def pixels_changed_in_row(before, after, y, half=12):
    """How many pixels differ between two shots in the band of rows around y."""
    w, h, a = before
    b = after[2]
    start, end = max(0, y - half) * w * 3, min(h, y + half) * w * 3
    return sum(1 for i in range(start, end, 3) if a[i:i + 3] != b[i:i + 3])


CONFIRMATION = "I have checked the new SHA-256 fingerprint with the server's administrator"


def confirmation_row(j):
    """The confirmation box's row in the window (the prompt's logged buttons),
    from buttons logged after the brand image was last shown or hidden over
    the screen (which moves the screen; the viewer logs its buttons again):
    on a loaded machine the image's check can come after the first log."""
    def placed():
        lines = j.log().splitlines()
        buttons = [i for i, ln in enumerate(lines) if "Certificate prompt buttons:" in ln]
        brand = [i for i, ln in enumerate(lines) if "Connection screen shown" in ln and "brand image" in ln]
        if not buttons or (brand and brand[-1] > buttons[-1]):
            return None
        found = re.search(r'"' + re.escape(CONFIRMATION) + r'" (\d+),(\d+)', lines[buttons[-1]])
        return int(found.group(2)) if found else None
    j.wait(lambda: placed() is not None, "laid out the confirmation box", timeout=10)
    return placed()


def changed_certificate_confirmed_by_keyboard(viewer, server):
    """The known hosts hold another certificate for the server's port than
    the one it shows (its certificate changed): the prompt says "Certificate
    Changed"; Alt+T does nothing while the confirmation is not ticked;
    Alt+H ticks it (the log's "confirmation on"), Alt+H again unticks it and
    Alt+T still does nothing, Alt+H once more and Alt+T trusts the new
    certificate: the session comes up and the known hosts hold the new
    fingerprint for the port. Alt held shows the box's letter underlined
    (its row's pixels change, as GTK draws mnemonics while Alt is down).
    The box had no Alt+letter, the only control of the prompt without one:
    the keyboard alone could not trust a changed certificate."""
    with Journey(viewer, server) as j:
        earlier = utc_text(datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=2))
        write_known_hosts(j, {f"{j.host}:{j.port}": (earlier, "ab" * 32)})
        j.open_viewer(pin=False)
        prompted_or_connected(j, "the changed certificate")
        if "The server's certificate changed" not in j.log():
            raise Failed("the prompt came without the certificate taken for a changed one")
        window = j.window()
        j.activate(window)
        j.wait_focus(window)
        plain = settled(j, lambda: window_rgb(j, window), "drew the prompt to the end")
        row = confirmation_row(j)
        j.xdotool("keydown", "alt")
        try:
            j.wait(lambda: pixels_changed_in_row(plain, window_rgb(j, window), row) > 3,
                   "underlined the confirmation box's letter while Alt is held", timeout=5)
        finally:
            j.xdotool("keyup", "alt")
        j.key("alt+t")

        def not_trusted_yet(what):
            # The key's effect, had it one, is logged at once: a moment for
            # a stray one to show.
            time.sleep(1.0)
            if "Certificate trusted" in j.log():
                raise Failed(f"Alt+T trusted the changed certificate {what}")
        not_trusted_yet("with the confirmation not ticked")
        for state in ("on", "off"):
            j.key("alt+h")
            j.wait_log(f"Certificate prompt: confirmation {state}", count=1, timeout=10)
        j.key("alt+t")
        not_trusted_yet("with the confirmation ticked and unticked again")
        j.key("alt+h")
        j.wait_log("Certificate prompt: confirmation on", count=2, timeout=10)
        j.key("alt+t")
        j.wait_log("Certificate trusted", timeout=10)
        j.wait_log("Flow state: connected", timeout=20)
        j.typed_key_reaches_the_server(window, "the changed certificate was trusted by keyboard")
        stored = {k: v["fingerprint"] for k, v in known_hosts(j).items()}
        if stored.get(f"{j.host}:{j.port}") != j.fingerprint:
            raise Failed(f"trusted, the known hosts hold {stored}, not {j.fingerprint} for the port")
        print("  Alt+T ignored until Alt+H ticked the confirmation; then trusted and kept for the port")


def other_server(j, identity=None, port=0):
    """Another demo server serving QUIC too: with `identity`, presenting the
    same certificate as the journey's (its identity file), else one of its
    own; on `port`, else a free one. (process, port, fingerprint)"""
    record = os.path.join(j.home.root, "other-record.jsonl")
    args = [j.server_bin, "--record", record, "--quic", "--pattern", "jpeg", "--frame-interval", "400"]
    if identity:
        args += ["--identity", identity]
    if port:
        args += ["--port", str(port)]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = proc.stdout.readline().strip()
    found = re.fullmatch(r"listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64})", line)
    if not found:
        proc.kill()
        raise Failed(f"the other server said {line!r}")
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    return proc, int(found.group(1)), found.group(2)


def certificate_trusted_for_the_port_it_was_shown_on(viewer, server):
    """A server's certificate trusted over the WebSocket on its port P, the
    viewer's QUIC port set to Q (`--quic-port`), where a second server with
    the same certificate listens: the known hosts hold the trust for P
    alone (it was stored for Q too, a port the person never saw it on);
    a QUIC connection to the first server's web port P and QUIC port Q
    comes up without asking (the same server's certificate, trusted on its
    web port); then another server with a certificate of its own on Q,
    reached over the WebSocket: a first visit's prompt, not "Certificate
    Changed" (the untrue warning that it showed another certificate when the
    person trusted it, with the confirmation a changed certificate takes),
    and Escape turns it down."""
    with Journey(viewer, server, ["--pattern", "jpeg"], pixels=False, keep_identity=True) as j:
        identity = os.path.join(j.home.root, "identity.pem")
        other, quic_port, fingerprint = other_server(j, identity)
        try:
            if fingerprint != j.fingerprint:
                raise Failed("the second server presents another certificate than its identity file's")
            args = ["--quic-port", str(quic_port)]
            j.open_viewer(f"zul://{j.url_host}:{j.port}?authToken=demo-token&transport=websocket#demo", pin=False,
                          args=args)
            answer_prompt(j, "alt+t", "the first visit's prompt")
            j.wait_log("Flow state: connected", timeout=20)
            stored = sorted(known_hosts(j))
            if stored != [f"{j.host}:{j.port}"]:
                raise Failed(f"trusted over the WebSocket on {j.port}, the known hosts hold {stored}")
            j.proc.terminate()
            j.wait_exit()

            j.open_viewer(f"zul://{j.url_host}:{quic_port}?authToken=demo-token&transport=quic&webPort={j.port}#demo",
                          pin=False, args=args)
            j.wait(lambda: "Flow state: connected" in j.log() or "Flow state: certificatePrompt" in j.log(),
                   "connected over QUIC or asked")
            if "Flow state: certificatePrompt" in j.log():
                raise Failed(f"over QUIC to port {quic_port} of the server trusted on its web port {j.port}: "
                             "asked again")
            if "with Quic transport" not in j.log():
                raise Failed("the session did not come up over QUIC")
            j.proc.terminate()
            j.wait_exit()

            end_process(other)
            other, _, _ = other_server(j, port=quic_port)
            j.open_viewer(f"zul://{j.url_host}:{quic_port}?authToken=demo-token&transport=websocket#demo", pin=False,
                          args=args)
            prompted_or_connected(j, f"another server on port {quic_port}")
            if "The server's certificate changed" in j.log():
                raise Failed(f"another server's certificate on {quic_port}, where the person trusted none, was "
                             "taken for a changed one")
            answer_prompt(j, "Escape", "the prompt")
            j.wait_log("Start screen: Operation Cancelled")
            print(f"  trusted on {j.port}: stored for it alone; QUIC on {quic_port} with web port {j.port}: unasked; "
                  f"another server on {quic_port}: a first visit")
        finally:
            end_process(other)


# Passwords as a person writes them after "password=" in a connection file,
# and the password they are: the text written, backslashes and all; a
# leading blank (which the key file drops after "=") written as its "\s",
# and then a backslash as "\\", the key file's escapes.
WRITTEN_PASSWORDS = (
    ("a backslash before s", r"pa\ss", r"pa\ss"),
    ("a Windows path", r"C:\dir\x", r"C:\dir\x"),
    ("#, ; and = inside, a trailing blank", "a#b;c=d==e ", "a#b;c=d==e "),
    ("leading and trailing blanks", r"\stwo words ", " two words "),
    ("all of them, escaped", r"\s#pa\\ss;=x ", " #pa\\ss;=x "),
)


def connection_file_passwords_as_written(viewer, server):
    """The sign-in's password in a connection file written by hand (a table
    of cases: a backslash before "s", a Windows path, "#", ";" and "="
    inside with a trailing blank, leading and trailing blanks, all of them):
    each signs in, the server getting the password exactly (its user
    signed in, `--sign-in-as`), and the password is on no line of the log
    or the terminal. Read as the key file's escapes, "pa\\ss" arrived as
    "pa ss" and "C:\\dir\\x" as no password at all, and the sign-in failed
    as a wrong or missing password with no word of the file."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        account = os.path.join(j.home.root, "account")
        table = []
        for what, written, password in WRITTEN_PASSWORDS:
            with open(account, "w", encoding="utf-8") as f:
                f.write(f"user=ann\npassword={password}\n")
            j.server_args = ["--pattern", "jpeg", "--sign-in-as", account]
            j.stop_server()
            j.port = 0
            j.server_lines.clear()
            j.start_server()
            path = os.path.join(j.home.root, "by hand.zul")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(f"[version]\nformat=1.0\n\n[connect]\nhost={j.host}\nport={j.port}\ntransport=websocket\n"
                        f"user=ann\npassword={written}\n")
            j.open_viewer(path, args=["--exit-on-failure"])
            j.wait(lambda: "Flow state: connected" in j.log() or "Flow state: authenticationPrompt" in j.log()
                   or j.proc.poll() is not None, f"signed in with {what}")
            signed_in = 'sign-in: POST sessions, user "ann": signed-in'
            if "Flow state: connected" in j.log():
                # The server's line is read beside the viewer's progress.
                j.wait(lambda: signed_in in endpoint_requests(j), "printed the sign-in", timeout=10)
            sent = endpoint_requests(j)
            if signed_in not in sent:
                raise Failed(f"the password with {what} ({written!r} in the file) did not sign in: the endpoint got "
                             f"{sent}")
            j.proc.terminate()
            j.wait_exit()
            told = [ln for ln in j.log().splitlines() + j.viewer_output if password.strip() in ln]
            if told:
                raise Failed(f"the password with {what} was logged or printed: {told[:2]}")
            table.append((what, written))
        for what, written in table:
            print(f"  {what:38} {written!r:22} signed in")


def strict_certificate_check_says_why(viewer, server):
    """The connection file asks for the strict certificate check
    (`certificatevalidationpolicy=strict`) and the server's certificate is
    one this computer does not trust (the demo server's self-signed one),
    reached by a token link and by a sign-in (a table of cases): no prompt
    shows, no session and no sign-in reach the server, and the start screen
    says that the strict check refused it and what to do (ask for a
    certificate from a trusted authority, or connect without the check), not
    to check the address and port, which were right."""
    with Journey(viewer, server, ["--pattern", "jpeg"], pixels=False) as j:
        table = []
        for way in ("token link", "sign-in"):
            j.stop_server()
            j.port = 0
            j.server_lines.clear()
            j.sign_in = way == "sign-in"
            j.start_server()
            keys = ({"user": j.credentials["user"], "password": j.credentials["password"]} if j.sign_in
                    else {"authToken": "demo-token", "sessionid": "demo"})
            entry = j.connection_file(certificatevalidationpolicy="strict", **keys)
            j.open_viewer(entry, pin=False)
            # Whole lines only: the log is read while the viewer writes it.
            j.wait(lambda: re.search(r"Start screen: [^\n]*\n", j.log()), "said why on the start screen", timeout=30)
            said = re.findall(r"Start screen: ([^\n]*)\n", j.log())[-1]
            if "Flow state: certificatePrompt" in j.log():
                raise Failed(f"{way}: the strict check asked about the certificate")
            if "strict" not in said or "trusted authority" not in said or "address and port" in said:
                raise Failed(f"{way}: the start screen said {said!r}, not that the strict check refused the "
                             "certificate and what to do")
            posted = [r for r in endpoint_requests(j) if r.startswith("sign-in: POST")]
            if posted or any(e["event"] == "session_confirmed" for e in j.record()):
                raise Failed(f"{way}: refused, yet {posted or 'a session'} reached the server")
            j.proc.terminate()
            j.wait_exit()
            table.append((way, said.split(" | ")[0]))
        for way, title in table:
            print(f"  {way:10} {title}: the strict check named, with what to do")


def changed_certificate_warns(viewer, server):
    """A server whose certificate is not the one trusted for it: the prompt
    is the distinct warning, Escape cancels without an error, and the trust
    stored for the server stays as it was."""
    with Journey(viewer, server, pixels=False) as j:
        j.pin()
        known = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul", "known_hosts.json")
        with open(known) as f:
            stored = json.load(f)
        stored["127.0.0.1"]["fingerprint"] = "ab" * 32
        with open(known, "w") as f:
            json.dump(stored, f)
        def trust():
            with open(known) as f:
                return {k: v["fingerprint"] for k, v in json.load(f).items()}
        before = trust()
        j.open_viewer(pin=False)
        j.wait_log("The server's certificate changed: trusted " + "ab" * 32)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.key("Return")  # never a one-key accept
        time.sleep(0.5)
        j.key("Escape")
        j.wait_log("Start screen: Operation Cancelled")
        if "Flow state: connected" in j.log():
            raise Failed("the changed certificate was accepted")
        if trust() != before:
            raise Failed(f"the known hosts changed without the user's trust: {trust()}")
        if failure_line(j):
            raise Failed(f"a cancel printed a failure: {failure_line(j)!r}")


def certificate_help_without_a_browser_says_so(viewer, server):
    """On a first visit's certificate prompt, "What is a TLS certificate?"
    clicked where no program opens web pages (every handler for https the
    system has is taken away in the private home's mimeapps.list, so that no
    real browser starts): a message window "The Page Cannot Be Opened" gives
    the page's address and what to do, and the log says why; Return closes
    it, the prompt is still up and Alt+T trusts the certificate: the session
    comes up. The click once did nothing at all (the failure went to the
    debug log only)."""
    with Journey(viewer, server) as j:
        env = j.home.env

        def https_handlers():
            out = subprocess.run(["gio", "mime", "x-scheme-handler/https"], env=env, capture_output=True, text=True,
                                 timeout=TIMEOUT).stdout
            return sorted(set(re.findall(r"[\w.+-]+\.desktop", out)))
        handlers = https_handlers()
        if handlers:
            with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
                f.write("[Removed Associations]\nx-scheme-handler/https=" + "".join(h + ";" for h in handlers) + "\n")
            if https_handlers():
                peer_needed.unavailable(f"the system's handlers for https ({https_handlers()}) cannot be taken away "
                                        "in a private home, and a browser would start")
        j.open_viewer(pin=False)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        link = "What is a TLS certificate?"
        j.wait(lambda: link in placed_buttons(j, "Certificate prompt"), "laid out the prompt with its link")
        x, y, _ = placed_buttons(j, "Certificate prompt")[link]
        title = "The Page Cannot Be Opened"

        def said():
            if not j.windows(title):
                click_at(j, window, x, y)
                time.sleep(1)
            return j.windows(title)
        message = j.wait(said, f"showed a message window {title!r} for the clicked link")
        j.wait_log("Cannot open https://")
        line = [ln for ln in j.log().splitlines() if "Cannot open https://" in ln][-1]
        if not line.split("Cannot open https://", 1)[1].split(": ", 1)[1:]:
            raise Failed(f"the log does not say why the page was not opened: {line!r}")
        j.activate(message[0])
        j.key("Return")
        j.wait(lambda: not j.windows(title), "closed the message with Return")
        if "Flow state: connected" in j.log():
            raise Failed("the session came up before the certificate was trusted")
        j.activate(window)

        def trusted():
            j.key("alt+t")
            time.sleep(1)
            return "Flow state: connected" in j.log()
        j.wait(trusted, "connected after Alt+T on the prompt")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session")


def certificate_first_visit_then_changed(viewer, server):
    """A first visit (nothing trusted): the prompt shows the server's
    certificate, a click on "Trust Certificate" opens the session and stores
    the trust, and the next visit goes straight in. The server then comes
    back with another certificate: the prompt is the changed-certificate
    warning, "Trust Certificate" is off until the user confirms, a click on
    it alone does nothing; confirmed, it opens the session and the new
    fingerprint replaces the old one."""
    with Journey(viewer, server, pixels=False) as j:
        j.open_viewer(pin=False)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the prompt")
        x, y, enabled = placed_buttons(j, "Certificate prompt")["Trust Certificate"]
        if not enabled:
            raise Failed("a first visit's Trust Certificate is off")
        if "certificate changed" in j.log():
            raise Failed("a first visit's prompt speaks of a changed certificate")
        # Clicked again while the prompt stays (a click a busy window missed).
        def trusted():
            if "Flow state: connected" not in j.log():
                click_at(j, window, x, y)
                _soon(lambda: "Flow state: connected" in j.log(), timeout=5)
            return "Flow state: connected" in j.log()
        j.wait(trusted, "connected after Trust Certificate")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session")
        if j.fingerprint not in trusted_fingerprints(j).values():
            raise Failed(f"the trusted certificate was not stored: {trusted_fingerprints(j)}")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()
        # The next visit: no prompt.
        j.open_viewer(pin=False)
        j.wait_log("Flow state: connected")
        if "Flow state: certificatePrompt" in j.log():
            raise Failed("the trusted certificate was asked about again")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()
        # Another certificate on the same port.
        old = j.fingerprint
        j.stop_server()
        j.start_server()
        if j.fingerprint == old:
            raise Failed("the server came back with the same certificate")
        j.open_viewer(pin=False)
        j.wait_log("The server's certificate changed: trusted " + old)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the warning")
        buttons = placed_buttons(j, "Certificate prompt")
        x, y, enabled = buttons["Trust Certificate"]
        confirm = [label for label in buttons if label not in ("Trust Certificate", "Cancel",
                                                                "What is a TLS certificate?")]
        if enabled or len(confirm) != 1:
            raise Failed(f"the changed certificate's prompt offers a one-click accept: {buttons}")
        click_at(j, window, x, y)
        time.sleep(0.8)
        if "Flow state: connected" in j.log() or j.fingerprint in trusted_fingerprints(j).values():
            raise Failed("a click on the insensitive Trust Certificate accepted the changed certificate")
        cx, cy, _ = buttons[confirm[0]]

        def confirmed():
            if "Certificate prompt: confirmation on" not in j.log():
                click_at(j, window, cx, cy)
                _soon(lambda: "Certificate prompt: confirmation on" in j.log(), timeout=5)
            return "Certificate prompt: confirmation on" in j.log()
        j.wait(confirmed, "ticked the confirmation")
        j.wait(trusted, "connected after the confirmed Trust Certificate")
        trusted = trusted_fingerprints(j)
        if j.fingerprint not in trusted.values() or old in trusted.values():
            raise Failed(f"the confirmed certificate did not replace the old one: {trusted}")
        print(f"first visit trusted {old[:16]}...; the changed one {j.fingerprint[:16]}... after the confirmation "
              f"{confirm[0]!r}")


CERTIFICATE_TRUST_JOURNEYS = {
    "strict_certificate_check_says_why": strict_certificate_check_says_why,
    "connection_file_passwords_as_written": connection_file_passwords_as_written,
    "trusted_certificate_expired_since_asks_again": trusted_certificate_expired_since_asks_again,
    "changed_certificate_confirmed_by_keyboard": changed_certificate_confirmed_by_keyboard,
    "certificate_trusted_for_the_port_it_was_shown_on": certificate_trusted_for_the_port_it_was_shown_on,
    "changed_certificate_warns": changed_certificate_warns,
    "certificate_help_without_a_browser_says_so": certificate_help_without_a_browser_says_so,
    "certificate_first_visit_then_changed": certificate_first_visit_then_changed,
}
