"""What a person meets on the way: a download from a server whose
certificate the person trusted at the prompt, the same download cut off,
the certificate prompt answered by keyboard, the failures a script sees
with --exit-on-failure, an option mistyped, the viewer's secondary windows
destroyed by another program, and stored files broken by hand, judged by
what lands on disk, the exit status, standard error and the log."""
import glob
import json
import os
import re
import socket
import struct
import subprocess
import time

import file_storage
from bad_networks import TcpPath
from journey import Failed, Journey, WindowCloser, close_window
from file_storage import _soon
import steps  # noqa: E402
import screen_positions  # noqa: E402

MiB = file_storage.MiB


def trust_at_the_prompt(j):
    """The certificate prompt of a viewer started without the certificate
    kept, answered by Alt+T; the session comes up."""
    j.wait_log("Flow state: certificatePrompt", timeout=30)
    window = j.window()
    j.activate(window)
    j.wait_focus(window)
    j.key("alt+t")
    j.wait_log("Certificate trusted", timeout=15)
    j.wait_log("Display mapped: 1 heads", timeout=30)
    return window


def download_after_trusting_at_the_prompt_lands_whole(viewer, server):
    """Nothing trusted beforehand: the session's URL opened, the prompt's
    Alt+T trusts the certificate (kept for the host and port), a 50 MiB
    file of the demo's shared folder downloaded through the File Storage
    window lands whole in ~/Downloads (its bytes compared), and no transfer
    failed. The download's own HTTPS connection looked the certificate up
    under the host alone, found nothing, refused the server
    ("PeerCertificateRejected") ten times and said "Download Failed: May
    lack permissions"."""
    with Journey(viewer, server, pixels=False) as j:
        share, _, downloads = file_storage.serve_files(j)
        name, size = "fifty.bin", 50 * MiB
        file_storage.make_file(os.path.join(share, name), size)
        j.open_viewer(pin=False)
        window = trust_at_the_prompt(j)
        j.activate(window)
        fs = file_storage.open_file_storage(j, window)
        started = time.monotonic()
        file_storage.start_download(j, fs, name)
        saved = os.path.join(downloads, name)
        j.wait(lambda: f"Downloaded {name} to {saved}" in j.log() or "Transfer failed" in j.log()
               or "Download Failed" in j.log(), "ended the download", timeout=120)
        failed = re.findall(r"(?:Transfer failed|Download Failed)[^\n]*", j.log())
        if failed:
            raise Failed(f"the download failed: {failed[:2]}")
        if file_storage.digest(saved) != file_storage.digest(os.path.join(share, name)):
            raise Failed(f"{saved} does not hold the share's bytes")
        if file_storage.listing(downloads) != [(name, size)]:
            raise Failed(f"the download folder holds {file_storage.listing(downloads)}")
        print(f"  {name} ({size} bytes) downloaded whole in {time.monotonic() - started:.1f} s")


def cut(path, number):
    """Resets the path's connection `number` (from 1) at both ends."""
    with path.lock:
        pair = path.sockets[2 * (number - 1):2 * number]
    for s in pair:
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        except OSError:
            pass


def cut_download_says_the_connection_was_lost(viewer, server):
    """A 50 MiB download over a slow path (`TcpPath`, 4 MB/s) whose HTTPS
    connection is reset half way: the banner says "Download Failed" with
    "Connection Lost" and the transfer's row the same cause ("The
    connection to the server was lost before the download finished."),
    and no part file is left in ~/Downloads; the session goes on. The
    banner said "May lack permissions" while the row said the connection
    was lost."""
    with Journey(viewer, server, pixels=False) as j:
        share, _, downloads = file_storage.serve_files(j)
        name = "fifty.bin"
        file_storage.make_file(os.path.join(share, name), 50 * MiB)
        path = TcpPath(j.port, rate=4_000_000)
        try:
            j.open_viewer(f"zul://127.0.0.1:{path.port}?authToken=demo-token&transport=websocket#demo")
            j.wait_log("Display mapped: 1 heads")
            window = j.window()
            j.activate(window)
            fs = file_storage.open_file_storage(j, window)
            before = path.connections
            file_storage.start_download(j, fs, name)
            j.wait(lambda: glob.glob(os.path.join(downloads, "*.part")) and path.connections > before,
                   "began writing the download", timeout=60)
            time.sleep(1.0)
            cut(path, path.connections)
            j.wait(lambda: "Transfer failed" in j.log(), "said the download failed", timeout=60)
            j.wait_log("Banner: Download Failed", timeout=10)
            banner = re.findall(r"Banner: Download Failed[^\n]*", j.log())[-1]
            row = re.findall(r"Transfer failed: [^\n]*", j.log())[-1]
            print(f"  banner: {banner}\n  row:    {row}")
            if "Connection Lost" not in banner or "lost before the download finished" not in row:
                raise Failed(f"the banner and the row do not both say the connection was lost: {banner!r} / {row!r}")
            if "May lack permissions" in banner:
                raise Failed("the banner blames permissions")
            left = glob.glob(os.path.join(downloads, "*.part"))
            if left:
                raise Failed(f"the cut download left {left}")
            # The File Storage window, shown again with the failure, closed
            # by its close button: the session goes on.
            close_window(j, WindowCloser(j.home.env["DISPLAY"]), fs)
            j.typed_key_reaches_the_server(window, "the download was cut")
        finally:
            path.close()


def certificate_trusted_by_return_on_its_button(viewer, server):
    """The certificate prompt by keyboard: the focus starts on no button
    (Return then trusts nothing and cancels nothing), the prompt says how to
    trust by keyboard (the log's prompt line); Tab until the log says the
    focus is on "Trust Certificate", and one Return trusts the certificate
    and the session comes up. Return was swallowed wherever the focus was:
    on the focused button it did nothing and said nothing."""
    with Journey(viewer, server, pixels=False) as j:
        j.open_viewer(pin=False)
        j.wait_log("Flow state: certificatePrompt", timeout=30)
        window = j.window()
        j.activate(window)
        j.wait_focus(window)
        time.sleep(0.5)
        j.key("Return")
        time.sleep(1.0)
        if "Certificate trusted" in j.log() or "Certificate rejected" in j.log():
            raise Failed("Return with the focus on no button answered the prompt")
        tabs = 0

        def focused():
            return re.findall(r"Certificate prompt: focus on ([^\n]+)", j.log())

        # The log is written up to a second late: each Tab waits for what it
        # did to be logged (a Tab over a row logs nothing) before the next.
        while focused()[-1:] != ["Trust Certificate"]:
            if tabs >= 12:
                raise Failed(f"twelve Tabs never reached \"Trust Certificate\" (focus logged: {focused()})")
            before = len(focused())
            j.key("Tab")
            tabs += 1
            _soon(lambda: len(focused()) > before, timeout=1.5)
        j.key("Return")
        j.wait_log("Certificate trusted", timeout=10)
        j.wait_log("Display mapped: 1 heads", timeout=30)
        j.typed_key_reaches_the_server(window, "the certificate was trusted by Return")
        print(f"  {tabs} Tab(s) to \"Trust Certificate\", then one Return trusted it")


def stderr_lines(text):
    return [ln for ln in text.splitlines() if ln.startswith("zulviewer:")]


def run_to_its_end(j, args, timeout=45):
    """The viewer run as a script runs it: its status and its standard
    error (kept apart from its output)."""
    proc = subprocess.Popen([j.viewer_bin, "--standalone", *args], env=j.home.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        return f"still running {timeout} s later", err
    return proc.returncode, err


def failures_end_a_script_with_their_status(viewer, server):
    """`zulviewer --exit-on-failure` as a script runs it (a table of cases):
    a wrong password in the connection file ends with status 3, a closed
    port with 2, a connection file that names no server with 4, each with
    one line on standard error naming the failure; an unknown option ends
    with 1 and says to see --help. A wrong password showed "Incorrect
    username or password." and waited: closed, the viewer ended with 0 and
    nothing on standard error."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        j.pin()
        wrong = j.connection_file(user=j.credentials["user"], password="not-the-password")
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        closed.close()
        shut = os.path.join(j.home.root, "closed.zul")
        with open(shut, "w") as f:
            f.write(f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\nport={closed_port}\ntransport=websocket\n")
        bad = os.path.join(j.home.root, "bad.zul")
        with open(bad, "w") as f:
            f.write("[version]\nformat=1.0\n\n[connect]\ntransport=websocket\n")
        cases = (
            ("a wrong password", ["--exit-on-failure", wrong], 3),
            ("a closed port", ["--exit-on-failure", shut], 2),
            ("a file that names no server", ["--exit-on-failure", bad], 4),
            ("an unknown option", ["--bogus"], 1),
        )
        table, wrong_rows = [], []
        for what, args, status in cases:
            got, err = run_to_its_end(j, args)
            lines = [ln for ln in err.splitlines() if ln.strip() and not ln.startswith("(")]
            said = stderr_lines(err) if status != 1 else [ln for ln in lines if "Unknown option" in ln]
            table.append((what, got, said))
            if got != status or len(said) != 1 or (status == 1 and "--help" not in said[0]):
                wrong_rows.append(f"{what}: status {got} (not {status}), standard error {err!r}")
        for what, got, said in table:
            print(f"  {what:30} status {got}  {said[0] if said else '(nothing on standard error)'}")
        if wrong_rows:
            raise Failed("; ".join(wrong_rows))


def secondary_windows_destroyed_from_outside(viewer, server):
    """Each of the session's secondary windows (File Storage, the Dashboard
    window from View > Dashboard..., About) destroyed by another program
    (`xdotool windowclose`, XDestroyWindow, as some window managers and
    tools do): the viewer goes on (a letter typed reaches the server) and
    the window opens again; Alt+F4 then ends it with status 0. Destroying
    the File Storage window aborted the whole viewer ("Gdk:ERROR ...
    assertion failed: (priv->egl_native_window == NULL)")."""
    with Journey(viewer, server) as j:
        file_storage.serve_files(j)
        window = steps.connect_and_focus(j)
        done = []
        for name, opener in (
                ("File Storage", lambda: file_storage.open_file_storage(j, window)),
                ("Dashboard", lambda: open_from_menu(j, window, screen_positions.VIEW_MENU_AT, screen_positions.MENU_VIEW_DASHBOARD_AT,
                                                     "Dashboard")),
                ("About Belvar ZUL", lambda: open_from_menu(j, window, screen_positions.APP_MENU_AT, screen_positions.MENU_ABOUT_AT,
                                                            "About Belvar ZUL")),
        ):
            for attempt in (1, 2):
                other = opener()
                j.xdotool("windowclose", other)
                j.wait(lambda: not j.windows(name), f"let the destroyed {name} window go", timeout=10)
                time.sleep(1.0)
                if j.proc.poll() is not None:
                    raise Failed(f"the viewer ended with status {j.proc.returncode} once {name} was destroyed")
                j.typed_key_reaches_the_server(window, f"the {name} window was destroyed ({attempt})")
            done.append(name)
        j.closed_with_status_0(window, "its secondary windows were destroyed from outside")
        for name in done:
            print(f"  {name}: destroyed twice from outside, the session went on")


def open_from_menu(j, window, menu, item, title):
    """A menu's item clicked until the window `title` shows; returns it."""
    def shown():
        if not j.windows(title):
            j.key("Escape")
            j.popups_gone()
            j.activate(window)
            if j.click_for_popup(window, menu, over=item):
                j.xdotool("mousemove", "--window", window, *map(str, item), "click", "1")
            time.sleep(1.0)
        return (j.windows(title) or [None])[0]
    return j.wait(shown, f"opened the {title} window", timeout=30)


def write(path, data):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def broken_stored_files_kept_aside_and_named(viewer, server):
    """The stored files broken by hand (a table of cases: a known_hosts.json
    holding [1,2], one that is no JSON, a recent-connections history that
    is no property list): the viewer says once which file cannot be used
    and what is wrong with it, keeps it aside byte for byte (renamed) before
    it writes its own (the trusted certificate at the prompt, the recent
    connection as the session ends: Alt+F4, status 0), and the new
    known_hosts.json holds the certificate. The viewer said "Failed to load
    certificate store: -2" and wrote its own store over the person's file."""
    with Journey(viewer, server, pixels=False) as j:
        data = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul")
        cases = (
            ("known_hosts.json", b"[1,2]", True),
            ("known_hosts.json", b"not json {", True),
            ("connections.plist", b"this is no property list", False),
        )
        table = []
        for name, broken, certificate in cases:
            for old in glob.glob(os.path.join(data, "*")):
                os.unlink(old)
            path = os.path.join(data, name)
            write(path, broken)
            j.open_viewer(pin=False)
            window = trust_at_the_prompt(j)
            # The recent connection is saved as the session ends.
            j.closed_with_status_0(window, f"a broken {name}")
            said = [ln for ln in j.log().splitlines() if path + " cannot be used" in ln]
            kept = sorted(p for p in glob.glob(path + ".broken*"))
            if len(said) != 1:
                raise Failed(f"{name} holding {broken!r}: the log said {len(said)} times that it cannot be used: {said}")
            if len(kept) != 1 or open(kept[0], "rb").read() != broken:
                raise Failed(f"{name} holding {broken!r} was not kept aside byte for byte: {kept} (the folder holds "
                             f"{os.listdir(data)}, known_hosts.json {open(path, 'rb').read()[:300]!r}; the log says {[ln for ln in j.log().splitlines() if name in ln]})")
            if certificate:
                stored = json.load(open(path))
                if stored.get(f"{j.host}:{j.port}", {}).get("fingerprint") != j.fingerprint:
                    raise Failed(f"the new known_hosts.json holds {stored}")
            table.append((name, broken, said[0].split("] ", 1)[-1], os.path.basename(kept[0])))
        for name, broken, said, kept in table:
            print(f"  {name} holding {broken!r}: kept as {kept}; said: {said}")


def typed_word_arrives(j, word, what):
    """`word` typed a letter at a time into the session (no click first):
    the server's record holds each letter's press and release, in order."""
    codes = {letter: code for code, letter in steps.LETTERS}
    mark = j.mark()
    for letter in word:
        j.tap(codes[letter])
    want = [(action, letter) for letter in word for action in ("down", "up")]

    def got():
        return [(a, n) for a, n, _ in steps.key_events(j.since(mark)) if n in word]
    if not _soon(lambda: got() == want, timeout=8):
        raise Failed(f"typed {word!r} {what}: the server received {got()}, not every key down and up")
    print(f"  {word!r} typed {what}: every key reached the server, down and up")


def keys_arrive_while_each_notice_shows(viewer, server):
    """A word typed while each kind of notice shows, with no click first
    (a table of cases): the quiet line at the window's foot that says the
    speakers are not shared (no sound server on this computer), the card of
    an error banner ("Smartcard Not Shared", no smart card service, after
    Connection > Devices > Smartcard) and the banner of a session back
    after its server went away ("Reconnected"): the server's record holds
    every key, down and up, and no notice lies over the desktop's middle
    but the banners' cards. The speakers' notice is said once: not again
    when the session comes back (it was a card over the middle of the
    desktop at every connect and reconnect, for 15 s, and a key typed while
    it showed once changed nothing)."""
    # The server started again keeps its certificate: the session comes back without a prompt.
    with Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"], keep_identity=True) as j:
        steps.no_pcsc_service(j)
        window = steps.connect_and_focus(j)
        j.wait_log("Notice: Speakers Not Shared", timeout=20)
        share = steps.notice_strip_shown(j, window, 3)
        if share <= 0.5:
            raise Failed(f"the log says the speakers are not shared, but no notice shows it (dark share {share:.2f})")
        steps.no_card_over_the_desktop(j, window, "the speakers' notice")
        typed_word_arrives(j, "speakers", "under the speakers' quiet notice")
        if "Notice: gone" in j.log():
            raise Failed("the speakers' notice went before the word was typed: nothing was typed under it")

        steps.open_connection_submenu(j, window, screen_positions.MENU_DEVICES_AT, screen_positions.SMARTCARD_LABEL)
        steps.menu_click(j, window, screen_positions.MENU_SMARTCARD_AT)
        j.wait_log("Banner: Smartcard Not Shared", timeout=30)
        if steps.banner_title_shown(j, window, 3) <= 0.06:
            raise Failed("the log says the readers are not shared, but no banner shows it")
        typed_word_arrives(j, "smartcard", "under the smart card's banner")

        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: ", timeout=20)
        j.start_server()
        at = len(j.log())
        j.wait(lambda: "Banner: Reconnected" in j.log()[at:], "said the session is back", timeout=60)
        typed_word_arrives(j, "back", "under the \"Reconnected\" banner")
        # The session's audio comes back with it: nothing more is said of the speakers.
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::audio",
                      "opened the audio channel again")
        time.sleep(3)
        told = j.log().count("Notice: Speakers Not Shared")
        if told != 1:
            raise Failed(f"the speakers' notice was shown {told} times, not once")
        if "Banner: Speakers Not Shared" in j.log():
            raise Failed("the missing sound server was shown as a banner's card over the desktop")
        j.closed_with_status_0(window, "the notices")


PERSON_JOURNEYS = {
    "download_after_trusting_at_the_prompt_lands_whole": download_after_trusting_at_the_prompt_lands_whole,
    "cut_download_says_the_connection_was_lost": cut_download_says_the_connection_was_lost,
    "certificate_trusted_by_return_on_its_button": certificate_trusted_by_return_on_its_button,
    "failures_end_a_script_with_their_status": failures_end_a_script_with_their_status,
    "secondary_windows_destroyed_from_outside": secondary_windows_destroyed_from_outside,
    "broken_stored_files_kept_aside_and_named": broken_stored_files_kept_aside_and_named,
    "keys_arrive_while_each_notice_shows": keys_arrive_while_each_notice_shows,
}
