"""Journeys of a person whose desktop is not set to English: the viewer run
in the person's locale (LANG), made without root by localedef into a
folder of the journey's own (LOCPATH), as the machines here generate only
the C locales."""
import contextlib
import os
import signal
import subprocess
import time

import peer_needed
from journey import TIMEOUT, Failed, Journey
from processes import end_process
from scratch import scratch_folder, remove_scratch  # noqa: E402
import ssl
import steps  # noqa: E402
from cryptography import x509  # noqa: E402


class Locale:
    """A locale made for the journey (`localedef -i NAME -f UTF-8` into a
    temporary folder: the `locales` package's sources); `env` runs a
    program in it, every category from LANG."""

    def __init__(self, name):
        peer_needed.need_program("localedef", "libc-bin")
        if not os.path.exists(os.path.join("/usr/share/i18n/locales", name)):
            peer_needed.unavailable(f"the locale source {name} is missing (package locales)")
        self.folder = scratch_folder("zul-locale-")
        self.name = f"{name}.UTF-8"
        made = subprocess.run(["localedef", "-i", name, "-f", "UTF-8", os.path.join(self.folder, self.name)],
                              capture_output=True, text=True, timeout=120)
        # localedef says "warnings" with status 1 for locales it makes all
        # the same; only a missing result is a failure.
        if not os.path.isdir(os.path.join(self.folder, self.name)):
            raise Failed(f"localedef could not make {self.name}: {made.stderr.strip()}")
        self.env = {"LOCPATH": self.folder, "LANG": self.name}

    def close(self):
        remove_scratch(self.folder)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def in_locale(j, locale):
    """The journey's viewers run in `locale`; the locale is checked to be
    the one the C library takes (a locale it cannot load falls back to C
    without a word, and the journey would judge nothing)."""
    for key in [k for k in j.home.env if k.startswith("LC_") or k == "LANGUAGE"]:
        del j.home.env[key]
    j.home.env.update(locale.env)
    probe = subprocess.run(["python3", "-c", "import locale; print(locale.setlocale(locale.LC_ALL, ''))"],
                           env=j.home.env, capture_output=True, text=True, timeout=30)
    if probe.returncode != 0 or locale.name not in probe.stdout:
        raise Failed(f"the locale {locale.name} does not load: {probe.stderr.strip() or probe.stdout.strip()}")


@contextlib.contextmanager
def person_in(j, name, plain):
    """The viewers started inside in the locale NAME (`Locale`, `in_locale`),
    or C.UTF-8 for None, the home's variables `plain` otherwise; the viewer
    ended and the locale's folder removed afterwards."""
    j.home.env = dict(plain)
    locale = Locale(name) if name else None
    try:
        if locale:
            in_locale(j, locale)
        else:
            j.home.env["LANG"] = "C.UTF-8"
        yield
    finally:
        end_process(j.proc, 10)
        if locale:
            locale.close()


def relay_program(server):
    return os.environ.get("ZUL_UDP_RELAY") or os.path.join(os.path.dirname(server), "..", "udp-relay",
                                                           "zul-udp-relay")


def connection_file_words_in_a_turkish_locale(viewer, server):
    """In Turkish (tr_TR.UTF-8), where the C library's tolower leaves "I"
    as it is (its lower case is the dotless "ı") and toupper leaves "i": a
    connection file that says transport=QUIC, as written by hand or by
    another program, with the viewer's own setting on WebSocket
    (defaults.ini): the session goes over QUIC, its datagrams through the
    journey's UDP relay both ways, and the server confirms it; SIGTERM ends
    the viewer with status 0. The file's words were folded with the
    locale's tolower: "QUIC" read as "quIc", no transport, and the session
    went over the WebSocket the settings name, the relay seeing nothing."""
    with Locale("tr_TR") as turkish, Journey(viewer, server, ["--quic"], pixels=False) as j:
        in_locale(j, turkish)
        settings = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(settings, mode=0o700, exist_ok=True)
        with open(os.path.join(settings, "defaults.ini"), "w") as f:
            f.write("[defaults]\nconnectionTransport=s:websocket\n")
        relay = subprocess.Popen([relay_program(server), "--server", str(j.port)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            relay_port = int(relay.stdout.readline().split()[1])
            entry = j.connection_file(transport="QUIC", quicport=relay_port, webport=j.port,
                                      authToken="demo-token", sessionid="demo")
            j.open_viewer(entry)
            j.wait_log("Display mapped: 1 heads")
            j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer ended with status {j.proc.returncode} on SIGTERM")
        finally:
            relay.terminate()
            counts = relay.communicate(timeout=30)[1]
            end_process(relay, 10)
        passed = {}
        for line in counts.splitlines():
            way, _, rest = line.partition(":")
            words = rest.split()
            if "forwarded" in words:
                passed[way.strip()] = int(words[words.index("forwarded") + 1])
        print(f"  transport=QUIC in {turkish.name}: the relay forwarded {passed}")
        if passed.get("to-server", 0) == 0 or passed.get("to-client", 0) == 0:
            said = [ln.split(" - ", 1)[-1] for ln in j.log().splitlines() if "connection for" in ln]
            raise Failed(f"the session did not go over QUIC (the relay forwarded {passed}): {said}")


def recent_connection_found_in_a_turkish_locale(viewer, server):
    """In Turkish (tr_TR.UTF-8), a recent connection of the user "IREM"
    (connections.plist) on the demo server's sign-in: "irem" typed on the
    start view, the list shows its row (pixels under the field), Down and
    Return open it (the log's "Connect requested: zul://IREM@..."), and the
    password typed on the credentials screen signs in as "IREM" (the
    server's sign-in line) and the session comes up. The search folded the
    entries with the locale's tolower ("IREM" as "Irem") and the query with
    GLib's Turkish rules ("IREM" as "ırem"): nothing was found, and Return
    opened the typed "irem" as a host."""
    with Locale("tr_TR") as turkish, Journey(viewer, server, sign_in=True) as j:
        in_locale(j, turkish)
        account = os.path.join(j.home.root, "account")
        with open(account, "w", encoding="utf-8") as f:
            f.write("user=IREM\npassword=gizli-parola\n")
        j.server_args = ["--sign-in-as", account]
        j.stop_server()
        j.start_server()
        window = steps.start_view_with_recent(j, [{"host": j.host, "port": j.port, "username": "IREM"},
                                                     {"host": "istanbul.example", "port": 443, "username": "ali"}])
        fx, fy = steps.address_field_at(j)
        band = (fx - 200, fy + 40, 400, 40)

        def list_pixels():
            return steps.crop(steps.picture(j.home.env, window), *band)
        empty = list_pixels()
        j.xdotool("mousemove", "--window", window, str(fx), str(fy), "click", "1")
        j.wait_focus(window)
        j.type("irem")
        j.wait(lambda: list_pixels() != empty, "showed the recent connection of \"IREM\" for \"irem\"", timeout=10)
        j.key("Down")
        j.key("Return")
        j.wait_log(f"Connect requested: zul://IREM@{j.url_host}:{j.port}")
        j.wait_log("Flow state: authenticationPrompt", timeout=20)
        j.activate(window)
        j.wait_focus(window)
        j.type("gizli-parola")
        j.key("Return")
        j.wait_log("Flow state: connected", timeout=20)
        said = [ln.strip() for ln in j.server_lines if ln.startswith("sign-in: POST sessions")]
        if said[-1:] != ['sign-in: POST sessions, user "IREM": signed-in']:
            raise Failed(f"the sign-in endpoint got {said}, not IREM signed in")
        j.proc.send_signal(signal.SIGTERM)
        if j.wait_exit() != 0:
            raise Failed(f"the viewer ended with status {j.proc.returncode} on SIGTERM")
        print("  \"irem\" typed found IREM's recent connection, signed in")


def port_beyond_the_last_refused_on_the_command_line(viewer, server):
    """The command line a person types with a port mistyped (a table of
    cases: --web-port 80800 for 8080, --quic-port=65536), in German
    (de_DE.UTF-8), on a link to the demo server and --exit-on-failure: the
    viewer ends at once with status 1 (bad options), saying on standard
    error which option has what and that a port is a whole number from 1
    to 65535, opens no window and nothing reaches the server. The port was
    clamped to 65535 without a word, and the session tried there: the
    connection refused at a port the person never typed (status 2)."""
    with Locale("de_DE") as german, Journey(viewer, server, pixels=False) as j:
        in_locale(j, german)
        link = f"zul://{j.url_host}:{j.port}?authToken=demo-token&transport=websocket#demo"
        for args, value in ((["--web-port", "80800"], "80800"), (["--quic-port=65536"], "65536")):
            flag = args[0].split("=")[0]
            j.open_viewer(link, args=[*args, "--exit-on-failure"])
            try:
                status = j.wait_exit()
            finally:
                end_process(j.proc, 10)
            want = (f"Invalid value for {flag}: '{value}' is not a port: a port is a whole number from 1 "
                    "to 65535")
            # The output's reader may still be taking the last line.
            end = time.monotonic() + 10
            while want not in "".join(j.viewer_output) and time.monotonic() < end:
                time.sleep(0.05)
            said = "".join(j.viewer_output)
            if status != 1 or want not in said:
                raise Failed(f"{' '.join(args)}: status {status}, said {said!r}; wanted status 1 and {want!r}")
            if j.windows():
                raise Failed(f"{' '.join(args)}: a window opened")
            if any(e["event"] == "session_confirmed" for e in j.record()):
                raise Failed(f"{' '.join(args)}: a session reached the server")
            print(f"  {' '.join(args)}: status 1, {said.strip()!r}")


def served_certificate_days(j):
    """The first and last day of the demo server's certificate, in seconds
    since the epoch, as its TLS handshake presents it."""
    pem = ssl.get_server_certificate((j.host, j.port), timeout=TIMEOUT)
    cert = x509.load_pem_x509_certificate(pem.encode())
    return [int(when.replace(tzinfo=__import__("datetime").timezone.utc).timestamp())
            for when in (cert.not_valid_before, cert.not_valid_after)]


def day_written(j, seconds, form):
    """`seconds` as GNU date writes it in the journey's locale and zone."""
    return subprocess.run(["date", "-d", f"@{seconds}", f"+{form}"], env=j.home.env, capture_output=True,
                          text=True, timeout=TIMEOUT, check=True).stdout.strip()


def certificate_dates_in_the_persons_form(viewer, server):
    """A server whose certificate expired (`--certificate expired`), visited
    for the first time in each locale (a table of cases, a fresh viewer
    each): the certificate prompt's Valid row (the log's "Certificate
    prompt:" line) gives its first and last day as the locale writes dates,
    "30.12.2026" in German, "2026年12月30日" in Japanese, "30-12-2026" in
    Turkish ("date +%x" there), and "Dec 30, 2026" in English and the C
    locale; SIGTERM ends each viewer, and nothing reaches the server.
    They read "Dez 30, 2026" and "12月 30, 2026": the month's name in the
    person's language in the English order."""
    cases = [("de_DE", "%x"), ("ja_JP", "%x"), ("tr_TR", "%x"), ("en_US", "%b %-d, %Y"), (None, "%b %-d, %Y")]
    with Journey(viewer, server, ["--certificate", "expired"], pixels=False) as j:
        first, last = served_certificate_days(j)
        plain = dict(j.home.env)
        for name, form in cases:
            with person_in(j, name, plain):
                want = f"Valid: {day_written(j, first, form)} \u2192 {day_written(j, last, form)}"
                j.open_viewer(j.connection_file(authtoken="demo-token", sessionid="demo"), pin=False)
                shown = j.wait(lambda: [ln for ln in j.log().splitlines() if "Certificate prompt: " in ln],
                               f"{name or 'C'}: asked about the certificate")[-1].split("Certificate prompt: ", 1)[1]
                j.proc.send_signal(signal.SIGTERM)
                j.wait_exit()
            print(f"  {name or 'C'}: {shown}")
            if want not in shown:
                raise Failed(f"{name or 'C'}: the prompt said {shown!r}, without {want!r}")
        if any(e["event"] == "session_confirmed" for e in j.record()):
            raise Failed("a session reached the server though the certificate was never trusted")


LOCALE_JOURNEYS = {
    "connection_file_words_in_a_turkish_locale": connection_file_words_in_a_turkish_locale,
    "recent_connection_found_in_a_turkish_locale": recent_connection_found_in_a_turkish_locale,
    "port_beyond_the_last_refused_on_the_command_line": port_beyond_the_last_refused_on_the_command_line,
    "certificate_dates_in_the_persons_form": certificate_dates_in_the_persons_form,
}
