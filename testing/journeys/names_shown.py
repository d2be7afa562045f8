"""The journeys of the names and dates the viewer shows as a person reads
them: a right-to-left user name inside an address, a server's host written
in another case, two sessions to one host told apart by their ports, and
the File Storage window's dates in the person's locale."""
import os
import plistlib
import signal
import subprocess
import time

from journey import TIMEOUT, Failed, Journey
from processes import end_process
from scratch import scratch_tree  # noqa: E402
import file_storage  # noqa: E402
import json
import peer_needed  # noqa: E402
import shutil
import socket
import steps  # noqa: E402
from locales import day_written, person_in  # noqa: E402
from menus_and_settings import write_settings  # noqa: E402
import fixtures  # noqa: E402

NAMES_SHOWN_JOURNEYS = {}


def title(j, window):
    return subprocess.run(["xdotool", "getwindowname", window], env=j.home.env, capture_output=True, text=True,
                          timeout=TIMEOUT).stdout.strip()


def ink_columns(rows, dark=200):
    """The columns of a band of pixel rows holding text (a pixel darker than
    `dark` in every channel: the matched letters and the dimmed rest)."""
    width = len(rows[0]) // 3
    return [x for x in range(width) if any(max(row[3 * x:3 * x + 3]) < dark for row in rows)]


def text_lines(rows, dark=200):
    """The lines of text in a band of pixel rows, top to bottom: each the
    band's rows from its first to its last row with text."""
    inked = [y for y, row in enumerate(rows) if any(max(row[i:i + 3]) < dark for i in range(0, len(row), 3))]
    lines = []
    for y in inked:
        if lines and y - lines[-1][1] <= 3:
            lines[-1][1] = y
        else:
            lines.append([y, y])
    return [rows[top:bottom + 1] for top, bottom in lines]


def ink_mask(rows, x_from, x_to, dark=200):
    """The text's pixels between two columns, as a set of (x - x_from, y)."""
    return {(x - x_from, y) for y, row in enumerate(rows) for x in range(max(x_from, 0), x_to)
            if max(row[3 * x:3 * x + 3]) < dark}


def recent_connection_user_read_in_its_place(viewer, server):
    """The start view's recent connections of the users "\u05d3\u05e0\u05d9"
    (Hebrew) and "dan" on 127.0.0.1:443, "127" typed: each row reads
    "127.0.0.1 - zul://USER@127.0.0.1:443", so both end with ":443", their
    last letters' pixels alike (the Hebrew name drew its row as
    "zul://127.0.0.1:443@\u05d3\u05e0\u05d9": the URL's parts reordered by the
    name's direction, the row ending in the name)."""
    hebrew = "\u05d3\u05e0\u05d9"
    entries = [{"host": "127.0.0.1", "port": 443, "username": hebrew},
               {"host": "127.0.0.1", "port": 443, "username": "dan"}]
    with Journey(viewer, server) as j:
        window = steps.start_view_with_recent(j, entries)
        fx, fy = steps.address_field_at(j)
        band = (fx - 210, fy + 36, 420, 80)

        def rows():
            return steps.crop(steps.picture(j.home.env, window), *band)
        empty = rows()
        j.xdotool("mousemove", "--window", window, str(fx), str(fy), "click", "1")
        time.sleep(0.3)
        j.type("127")

        def both_rows():
            pic = rows()
            lines = text_lines(pic)
            return lines if pic != empty and len(lines) >= 2 else None
        first, second = steps.settled(j, both_rows, "showed the two recent connections")[:2]
        if os.environ.get("ZUL_JOURNEY_SHOTS"):
            shutil.copy(j.screenshot(window, "recent.png"), os.path.join(os.environ["ZUL_JOURNEY_SHOTS"],
                                                                         "recent-hebrew-user.png"))
        # The rows' last four letters (":443"), each row's own right end.
        tail = 26
        ends = [max(ink_columns(line)) + 1 for line in (first, second)]
        masks = [ink_mask(line, end - tail, end) for line, end in zip((first, second), ends)]
        differ = len(masks[0] ^ masks[1])
        total = len(masks[0] | masks[1])
        print(f"the rows end at x={ends[0]} and x={ends[1]}; their last {tail} columns differ in {differ} of "
              f"{total} text pixels")
        if differ > total // 5:
            raise Failed(f"the Hebrew user's row does not end as the other's (\":443\"): {differ} of {total} text "
                         f"pixels of their last {tail} columns differ; the URL's parts are reordered around the name")
        j.proc.send_signal(signal.SIGTERM)
        if j.wait_exit() != 0:
            raise Failed(f"the viewer ended with status {j.proc.returncode} on SIGTERM")


NAMES_SHOWN_JOURNEYS["recent_connection_user_read_in_its_place"] = recent_connection_user_read_in_its_place


def saved_entries(j):
    path = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul", "connections.plist")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return plistlib.load(f)


def recent_connection_one_per_host_whatever_its_case(viewer, server):
    """A recent connection of "LocalHost" on the demo server's port, and of
    the user "Dan" there; a session opened by a link to "localhost" at that
    port, the viewer ended (SIGTERM): the recent connections hold the server
    once, as last written ("localhost", at the front), and Dan's entry
    apart; "local" typed on the start view shows two rows (their text's
    pixels), not three. Host names are case-insensitive: "LocalHost" and
    "localhost" were two entries of one server."""
    with Journey(viewer, server, pixels=True) as j:
        entries = [{"host": "LocalHost", "port": j.port}, {"host": "LOCALHOST", "port": j.port, "username": "Dan"}]
        data = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul")
        os.makedirs(data, mode=0o700, exist_ok=True)
        with open(os.path.join(data, "connections.plist"), "wb") as f:
            plistlib.dump(entries, f, fmt=plistlib.FMT_BINARY)
        j.pin()
        # The certificate trusted for the name too, as a person who trusted
        # it there once.
        known = os.path.join(data, "known_hosts.json")
        with open(known) as f:
            hosts = json.load(f)
        hosts["localhost"] = hosts[j.host]
        with open(known, "w") as f:
            json.dump(hosts, f)
        j.open_viewer(f"zul://localhost:{j.port}?authToken=demo-token&transport=websocket#demo", pin=False)
        j.wait_log("Display mapped: 1 heads")
        j.proc.send_signal(signal.SIGTERM)
        if j.wait_exit() != 0:
            raise Failed(f"the viewer ended with status {j.proc.returncode} on SIGTERM")
        saved = [(e["host"], e.get("port"), e.get("username")) for e in saved_entries(j)]
        want = [("localhost", j.port, None), ("LOCALHOST", j.port, "Dan")]
        print(f"  the recent connections: {saved}")
        if saved != want:
            raise Failed(f"the recent connections are {saved}, not {want}: one server kept as two entries by the "
                         "case of its host")
        window = steps.start_view_with_recent(j, saved_entries(j))
        fx, fy = steps.address_field_at(j)
        band = (fx - 210, fy + 36, 420, 3 * 34 + 8)

        def rows():
            # (a count, never 0: a list not shown yet reads None)
            return len(text_lines(steps.crop(steps.picture(j.home.env, window), *band))) or None
        j.xdotool("mousemove", "--window", window, str(fx), str(fy), "click", "1")
        time.sleep(0.3)
        j.type("local")
        shown = steps.settled(j, rows, "showed the recent connections for \"local\"")
        if shown != 2:
            raise Failed(f"\"local\" typed shows {shown} rows in the list, not its two entries")
        j.proc.send_signal(signal.SIGTERM)
        if j.wait_exit() != 0:
            raise Failed(f"the viewer ended with status {j.proc.returncode} on SIGTERM")


NAMES_SHOWN_JOURNEYS["recent_connection_one_per_host_whatever_its_case"] = \
    recent_connection_one_per_host_whatever_its_case


def two_ports_one_host_named_apart(viewer, server):
    """Two sessions at once to 127.0.0.1, server A on the port Connection
    Settings give an address without one (`connectionWebPort`), server B on
    another: A's window reads "127.0.0.1 - Belvar ZUL", B's "127.0.0.1:PORT
    - Belvar ZUL"; B's server killed, B's reconnect strip says "Reconnecting
    to 127.0.0.1:PORT\u2026" (the log's "Reconnect strip:" line) and A's
    title is as it was; a first visit to a port that is not the default
    (`connectionWebPort` names another) reads "127.0.0.1:PORT - Belvar ZUL" while it
    asks about the certificate. Both windows read "127.0.0.1 - Belvar ZUL" and both
    strips "Reconnecting to 127.0.0.1\u2026": a person could not tell which
    session was which."""
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        b = fixtures.OtherServer(j, "B")
        try:
            write_settings(j, [f"connectionWebPort=i:{j.port}"])
            s = fixtures.Sessions(j, b)
            owner = s.open_windows(f"zul://127.0.0.1?authToken=demo-token&transport=websocket#demo", s.urls["B"])
            want = {"A": "127.0.0.1 - Belvar ZUL", "B": f"127.0.0.1:{b.port} - Belvar ZUL"}
            got = {n: title(j, w) for n, w in owner.items()}
            print(f"  the titles: {got}")
            if got != want:
                raise Failed(f"the session windows read {got}, not {want}")
            b.proc.kill()
            b.proc.wait()
            j.wait_log("Reconnect strip: Reconnecting")
            strips = [ln.split("Reconnect strip: ", 1)[1] for ln in j.log().splitlines() if "Reconnect strip: Rec" in ln]
            print(f"  the strip: {strips[-1]!r}")
            if not strips[-1].startswith(f"Reconnecting to 127.0.0.1:{b.port}\u2026"):
                raise Failed(f"B's reconnect strip says {strips[-1]!r}, without its port {b.port}")
            if title(j, owner["A"]) != want["A"] or title(j, owner["B"]) != want["B"]:
                raise Failed(f"while B reconnects the windows read {title(j, owner['A'])!r} and "
                             f"{title(j, owner['B'])!r}")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer ended with status {j.proc.returncode} on SIGTERM")
            # A first visit to A's port: the window asking about the
            # certificate names the session as it will be named.
            j.stop_server()
            j.start_server()
            os.unlink(os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul", "known_hosts.json"))
            write_settings(j, [f"connectionWebPort=i:{j.port + 1 if j.port < 65535 else j.port - 1}"])
            j.open_viewer(f"zul://127.0.0.1:{j.port}?authToken=demo-token&transport=websocket#demo", pin=False)
            j.wait_log("Certificate prompt: ")
            window = j.window()
            got = title(j, window)
            print(f"  asking about the certificate: {got!r}")
            if got != f"127.0.0.1:{j.port} - Belvar ZUL":
                raise Failed(f"the window asking about the certificate reads {got!r}, without the port {j.port}")
        finally:
            b.close()


NAMES_SHOWN_JOURNEYS["two_ports_one_host_named_apart"] = two_ports_one_host_named_apart


def date_width(j, window):
    """The width in pixels of the first row's last text, its date (the row
    at the File Storage window's FIRST_ROW_AT, its texts apart by gaps of
    ten pixels and more)."""
    _, y = file_storage.FIRST_ROW_AT

    def measured():
        pic = steps.picture(j.home.env, window)
        columns = ink_columns(steps.crop(pic, 0, y - 10, pic[0], 20))
        groups = []
        for x in columns:
            if groups and x - groups[-1][1] < 10:
                groups[-1][1] = x
            else:
                groups.append([x, x])
        return groups[-1][1] - groups[-1][0] + 1 if len(groups) >= 3 else None
    return j.wait(measured, "drew the first row's name, size and date", timeout=10)


def file_storage_dates_in_the_persons_form(viewer, server):
    """The share's file last changed on 1 March 2025 at 12:00 (its mtime),
    the File Storage window opened in German, Japanese and the C locale (a
    table of cases, a fresh viewer each): its row's date reads the day as
    `date +%x` writes it there ("01.03.2025" in German, "2025年03月01日" in
    Japanese) and "Mar 1, 2025" in the C locale, as the certificate prompt
    writes days (the log's "File Storage rows:" line), the date's text as
    wide in its pixels in no two of them; SIGTERM ends each viewer with
    status 0. The window wrote "2025-03-01 12:00" whatever the person's
    locale."""
    cases = [("de_DE", "%x"), ("ja_JP", "%x"), (None, "%b %-d, %Y")]
    with Journey(viewer, server, pixels=True) as j:
        share, _, _ = file_storage.serve_files(j)
        path = os.path.join(share, "report.txt")
        with open(path, "w") as f:
            f.write("the report\n")
        when = int(subprocess.run(["date", "-d", "2025-03-01 12:00", "+%s"], env=j.home.env, capture_output=True,
                                  text=True, timeout=TIMEOUT, check=True).stdout)
        os.utime(path, (when, when))
        plain = dict(j.home.env)
        shots, widths, said = [], [], []
        for name, form in cases:
            with person_in(j, name, plain):
                want = f"report.txt | {{}} | {day_written(j, when, form)}, 12:00"
                window = file_storage.connect(j)
                fs = file_storage.open_file_storage(j, window)
                shots.append(j.screenshot(fs, f"storage-{name or 'C'}.png"))
                widths.append(date_width(j, fs))
                # Drawn, so said (the line is written as the rows are set).
                shown = ([ln for ln in j.log().splitlines() if "File Storage rows: " in ln] or
                         ["File Storage rows: (none said)"])[-1].split("File Storage rows: ", 1)[1]
                j.proc.send_signal(signal.SIGTERM)
                status = j.wait_exit()
            print(f"  {name or 'C'}: {shown}")
            said.append((name or "C", shown, want))
            if status != 0:
                raise Failed(f"{name or 'C'}: the viewer ended with status {status} on SIGTERM")
        # As a person sees them: the days' texts are as wide as each other
        # only when the window wrote them all alike.
        print(f"  the date's text is {widths} pixels wide in {[name or 'C' for name, _ in cases]}")
        if len(set(widths)) != len(widths):
            raise Failed(f"the File Storage window's date is {widths} pixels wide in "
                         f"{[name or 'C' for name, _ in cases]}: written alike in every locale")
        for name, shown, want in said:
            head, _, tail = want.partition("{}")
            if not (shown.startswith(head) and tail in shown.split(";")[0]):
                raise Failed(f"{name}: the File Storage window's row reads {shown!r}, not the day as "
                             f"{want.replace('{}', 'SIZE')!r}")
        if os.environ.get("ZUL_JOURNEY_SHOTS"):
            for shot in shots:
                shutil.copy(shot, os.environ["ZUL_JOURNEY_SHOTS"])


NAMES_SHOWN_JOURNEYS["file_storage_dates_in_the_persons_form"] = file_storage_dates_in_the_persons_form


# The server's refusals of a session's set-up (`zul-demo-server
# --refuse-session NAME`): what the start screen's first line names, and
# words of what it says to do.
REFUSALS = [
    ("authentication-failed", "Sign-In Not Accepted", "token may have expired"),
    ("connection-limit-reached", "Connection Limit Reached", "try again later"),
    ("invalid-session-id", "Invalid Session", "no session by this connection's name"),
    ("invalid-connection-id", "Invalid Session", "Connect again"),
    ("gateway-busy", "Gateway Busy", "Try again in a few minutes"),
    ("server-unreachable", "Server Unreachable", "could not reach the remote computer behind it"),
    ("unsupported-credential", "Unsupported Credential", "does not take this way of signing in"),
    ("unsupervised-user-connection", "Supervision Required", "someone supervises"),
    ("client-ip-not-allowed", "Address Not Allowed", "network address"),
    ("internal-server-error", "Internal Server Error", "send the log file"),
    ("protocol-error", "Protocol Error", "too old for the other"),
    ("generic-error", "Refused by the Server", "without saying why"),
]


def server_refusals_say_why(viewer, server):
    """The server refuses the session's set-up (a table of its abort
    reasons, a fresh server and viewer each, a token link and
    --exit-on-failure): the viewer ends with status 2, and the start screen
    (its "Start screen:" log line) and the terminal's line name the cause
    ("Connection Error: Connection Limit Reached", "... Sign-In Not
    Accepted", "... Invalid Session") and say what to do; nothing reads
    "Generic Error" or "Unexpected Data". Most refusals read "Connection
    Error: Generic Error" (an expired token's too) and an unknown session
    "Unexpected Data", with nothing to do but the server's own words."""
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        wrong = []
        for name, detail, hint in REFUSALS:
            j.stop_server()
            j.server_args = ["--refuse-session", name]
            j.start_server()
            j.open_viewer(args=["--exit-on-failure"])
            try:
                status = j.wait_exit()
            finally:
                end_process(j.proc, 10)
            shown = [ln.split("Start screen: ", 1)[1] for ln in j.log().splitlines() if "Start screen: " in ln]
            said = "".join(j.viewer_output)
            terminal = [ln for ln in said.splitlines() if ln.startswith("zulviewer: ")]
            print(f"  {name}: status {status}; {shown[-1] if shown else None!r}")
            if status != 2:
                wrong.append(f"{name}: status {status}, not 2")
            if not shown or not shown[-1].startswith(f"Connection Error: {detail} | ") or hint not in shown[-1]:
                wrong.append(f"{name}: the start screen said {shown[-1] if shown else None!r}, not "
                             f"\"Connection Error: {detail}\" with {hint!r}")
            if not terminal or f"Connection Error: {detail}" not in terminal[-1] or hint not in terminal[-1]:
                wrong.append(f"{name}: the terminal said {terminal!r}")
            for words in ("Generic Error", "Unexpected Data"):
                if any(words in line for line in shown + terminal):
                    wrong.append(f"{name}: it says {words!r}")
            if any(e["event"] == "session_confirmed" for e in j.record()):
                wrong.append(f"{name}: a session was confirmed")
        if wrong:
            raise Failed("; ".join(wrong))


NAMES_SHOWN_JOURNEYS["server_refusals_say_why"] = server_refusals_say_why


def old_tls_server_said_so(viewer, server):
    """A server whose TLS is too old for the viewer (a table of cases, a
    fresh `openssl s_server` and viewer each, a token link with
    --exit-on-failure): TLS 1.0 alone, and TLS 1.2 with a NULL cipher
    alone. The viewer ends with status 2, and the start screen and the
    terminal say that the server offers only an old TLS version the viewer
    does not take, or that it turned the viewer's settings down and its
    settings may be too old, and to ask its administrator; without the
    framework's "(certificate validation error: N/A)". Both said only to
    check that the address and port were the server's, which they were."""
    if not __import__("shutil").which("openssl"):
        peer_needed.unavailable("openssl is not installed")
    cases = [(["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], "offers only an old version of TLS"),
             (["-tls1_2", "-cipher", "NULL-SHA256:@SECLEVEL=0"], "its TLS settings may be too old for this viewer")]
    with Journey(viewer, server, pixels=False) as j, scratch_tree() as folder:
        key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1"], capture_output=True, check=True, timeout=TIMEOUT)
        wrong = []
        for flags, want in cases:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            old = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", cert, "-key", key,
                                    *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
            try:
                said = [old.stdout.readline()]
                while "ACCEPT" not in said[-1]:
                    if not said[-1] or len(said) > 20:
                        raise Failed(f"openssl s_server {' '.join(flags)} did not start: {''.join(said)!r}")
                    said.append(old.stdout.readline())
                j.open_viewer(f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo",
                              args=["--exit-on-failure"])
                status = j.wait_exit()
            finally:
                end_process(j.proc, 10)
                end_process(old, 10)
            shown = [ln.split("Start screen: ", 1)[1] for ln in j.log().splitlines() if "Start screen: " in ln]
            terminal = [ln for ln in "".join(j.viewer_output).splitlines() if ln.startswith("zulviewer: ")]
            print(f"  {' '.join(flags)}: status {status}; {shown[-1] if shown else None!r}")
            if status != 2 or not shown or want not in shown[-1] or not terminal or want not in terminal[-1]:
                wrong.append(f"{' '.join(flags)}: status {status}, the start screen said "
                             f"{shown[-1] if shown else None!r} and the terminal {terminal!r}, without {want!r}")
            elif "N/A" in shown[-1]:
                wrong.append(f"{' '.join(flags)}: the start screen said {shown[-1]!r}")
        if wrong:
            raise Failed("; ".join(wrong))


NAMES_SHOWN_JOURNEYS["old_tls_server_said_so"] = old_tls_server_said_so


def missing_connection_file_said_so(viewer, server):
    """`zulviewer --exit-on-failure FILE` for a connection file that is not
    there (a table of cases: in English and in German, whose system words
    read "Datei oder Verzeichnis nicht gefunden"): status 4, and the
    terminal's line and the start screen name the file and say to check
    its name and folder, never "Correct it" (it said "No such file or
    directory. Correct it and connect again.": nothing to correct in a file
    that is not there)."""
    with Journey(viewer, server, pixels=False) as j:
        plain = dict(j.home.env)
        missing = os.path.join(j.home.root, "Office.zul")
        wrong = []
        for name in (None, "de_DE"):
            with person_in(j, name, plain):
                j.open_viewer(missing, args=["--exit-on-failure"])
                status = j.wait_exit()
            lines = [ln for ln in "".join(j.viewer_output).splitlines() if ln.startswith("zulviewer: ")]
            shown = [ln.split("Start screen: ", 1)[1] for ln in j.log().splitlines() if "Start screen: " in ln]
            said = (lines[-1:] or [""])[0]
            print(f"  {name or 'C'}: status {status}; {said!r}")
            for what, text in (("the terminal", said), ("the start screen", (shown[-1:] or [""])[0])):
                if "Office.zul" not in text or "check the name and the folder" not in text or "Correct it" in text:
                    wrong.append(f"{name or 'C'}: {what} said {text!r}")
            if status != 4:
                wrong.append(f"{name or 'C'}: status {status}, not 4")
        if wrong:
            raise Failed("; ".join(wrong))


NAMES_SHOWN_JOURNEYS["missing_connection_file_said_so"] = missing_connection_file_said_so
