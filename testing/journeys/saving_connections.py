"""Journeys of what the session window saves as files: a connection saved
(Connection > Save As…) and opened again, as a person keeps a connection
to come back to it (what the file holds, the session it opens, a save that
cannot be written), and a screenshot that finds the disk full."""
import os
import re
import shlex
import signal
import subprocess
import time

from journey import Failed, Journey
from processes import end_process
import peer_needed  # noqa: E402
import plistlib
import steps  # noqa: E402
from steps import private_session_bus  # noqa: E402
import screen_positions  # noqa: E402

# In the open Connection menu during a session, "Save As…" (under "Lock OS
# Session" and the divider) and its label (the session window's client
# area, the theme's sizes).
MENU_SAVE_AS_AT = (253, 207)
SAVE_AS_LABEL = (218, 201, 64, 11)


def relay_program(server):
    return os.environ.get("ZUL_UDP_RELAY") or os.path.join(os.path.dirname(server), "..", "udp-relay",
                                                           "zul-udp-relay")


def save_as(j, window, path):
    """Connection > Save As…, the path typed over the proposed name, Return;
    waits until the panel has closed."""
    j.activate(window)
    steps.choose_in_connection_menu(j, window, MENU_SAVE_AS_AT, lambda: j.windows("Save"), "opened the save panel")
    panel = j.windows("Save")[0]
    j.activate(panel)
    time.sleep(0.5)  # the panel takes the keyboard as it shows
    j.key("ctrl+a")
    j.type(path, delay=20)
    time.sleep(0.3)
    j.key("Return")
    j.wait(lambda: not j.windows("Save"), "closed the save panel on Return")


def sign_in_and_wait(j, password, what):
    """The credentials screen of a file with the user and no password: the
    password typed (the keyboard in its field at once), Return, connected."""
    j.wait_log("Flow state: authenticationPrompt", timeout=30)
    window = j.window()
    j.activate(window)
    j.wait_focus(window)
    j.type(password)
    j.key("Return")
    j.wait(lambda: "Flow state: connected" in j.log() or "Start screen: " in j.log(), f"signed in ({what})",
           timeout=45)
    if "Flow state: connected" not in j.log():
        said = re.findall(r"Start screen: ([^\n]*)", j.log())
        raise Failed(f"{what}: the session did not come up; the start screen said {said}")
    return window


def connection_saved_and_opened_again(viewer, server):
    """A session signed in over QUIC whose sign-in and fall-back go to a
    web port of their own (the server's QUIC reached through the UDP relay
    at another port than its web port), saved with Connection > Save As…:
    the file holds the host, the QUIC port, transport=quic, the web port and
    the user, never the password, and is the owner's alone (0600); opened
    in a fresh viewer it asks only the password and signs in over QUIC
    again, the server confirming a second session. The saved file left out
    the transport and the web port, so the file opened as a WebSocket
    session to the QUIC port, where nothing answers over TCP. Then the same
    save into a folder that cannot be written (read-only, or immutable for
    root): a banner says "Connection File Not Saved" with the path, the
    system's reason and what to do, where the failure was only logged."""
    with Journey(viewer, server, sign_in=True) as j:
        j.server_args = ["--pattern", "jpeg", "--quic"]
        j.stop_server()
        j.start_server()
        user, password = j.credentials["user"], j.credentials["password"]
        relay = subprocess.Popen([relay_program(server), "--server", str(j.port)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        locked = None
        try:
            relay_port = int(relay.stdout.readline().split()[1])
            j.open_viewer(j.connection_file(user=user, password=password, transport="quic", quicport=relay_port,
                                            webport=j.port))
            j.wait_log("Flow state: connected", timeout=45)
            if "with Quic transport" not in j.log():
                raise Failed("the first session did not come up over QUIC")
            j.wait_log("Display mapped: 1 heads")
            window = j.window()
            saved_dir = os.path.join(j.home.root, "Connections")
            os.makedirs(saved_dir)
            saved = os.path.join(saved_dir, "desk.zul")
            save_as(j, window, saved)
            j.wait(lambda: os.path.exists(saved) or "Failed to write .zul file" in j.log(), f"saved {saved}")
            if f"Connection file saved: {saved}" not in j.log():
                print(f"  (the log does not say that {saved} was saved)")
            if not os.path.exists(saved):
                raise Failed(f"nothing was written at {saved}; the log says "
                             f"{[ln for ln in j.log().splitlines() if '.zul' in ln][-2:]}")
            with open(saved, encoding="utf-8") as f:
                text = f.read()
            keys = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
            want = {"host": j.host, "port": str(relay_port), "transport": "quic", "webport": str(j.port),
                    "user": user}
            wrong = {k: (keys.get(k), v) for k, v in want.items() if keys.get(k) != v}
            if wrong:
                raise Failed(f"the saved file holds {wrong} (key: (held, wanted)); it is {text!r}")
            if password in text or "password" in keys:
                raise Failed("the saved file holds the password")
            mode = os.stat(saved).st_mode & 0o777
            if mode != 0o600:
                raise Failed(f"the saved file is mode {mode:o}, not 600")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the first viewer ended with status {j.proc.returncode} on SIGTERM")

            mark = j.mark()
            j.open_viewer(saved)
            window = sign_in_and_wait(j, password, "the saved file opened again")
            if j.log().count("with Quic transport") < 1:
                raise Failed("the saved file's session did not come up over QUIC")
            j.wait_record(lambda e: e["event"] == "session_confirmed" and e in j.since(mark),
                          "confirmed the saved file's session")
            print(f"  saved {sorted(want)} and opened again over QUIC through port {relay_port}")

            # The same save where the folder cannot be written.
            locked = saved_dir
            subprocess.run(["chattr", "+i", locked] if os.geteuid() == 0 else ["chmod", "0555", locked],
                           check=True, timeout=10)
            refused = os.path.join(saved_dir, "again.zul")
            save_as(j, window, refused)
            # EACCES for a person, EPERM for root on an immutable folder.
            words = ("Connection File Not Saved", f"{refused} was not saved: ", "Choose a folder you can write to")
            j.wait(lambda: any(all(w in ln for w in words) for ln in j.log().splitlines() if "Banner: " in ln),
                   f"showed a banner saying {words} (banners: "
                   f"{[ln.split('Banner: ', 1)[1] for ln in j.log().splitlines() if 'Banner: ' in ln]})")
            if os.path.exists(refused):
                raise Failed(f"{refused} was written into a folder that cannot be written")
            print("  the save into a folder that cannot be written: said in a banner")
            j.closed_with_status_0(window, "the saves")
        finally:
            if locked:
                subprocess.run(["chattr", "-i", locked] if os.geteuid() == 0 else ["chmod", "0755", locked],
                               timeout=10)
            end_process(relay, 10)


def screenshot_on_a_full_disk_says_why(viewer, server):
    """Connection > Save Screenshot… where the pictures folder's file system
    is full (a 64 KiB tmpfs over ~/Pictures, filled, in a mount namespace of
    the viewer's own so that even root meets it as a person does): Return on
    the proposed name; the banner says "Screenshot Failed" and "No space
    left on device", the system's words. It said "May lack permissions", as
    every error from outside the framework did, which sent a person to the
    folder's permissions instead of the disk."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        pictures = os.path.join(j.home.root, "Pictures")
        os.makedirs(pictures)
        with open(os.path.join(j.home.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_PICTURES_DIR="$HOME/Pictures"\n')
        q = shlex.quote(pictures)
        full = f"mount -t tmpfs -o size=64k tmpfs {q} && (head -c 131072 /dev/zero > {q}/fill 2>/dev/null; true)"
        window = steps.connect_and_focus(j, wrap=["unshare", "-m", "sh", "-c", f"{full} && exec \"$0\" \"$@\""])
        steps.choose_in_connection_menu(j, window, screen_positions.MENU_SCREENSHOT_AT, lambda: j.windows("Save"), "opened the save panel")
        j.activate(j.windows("Save")[0])
        time.sleep(0.5)  # the panel takes the keyboard as it shows
        j.key("Return")
        j.wait(lambda: not j.windows("Save"), "closed the save panel on Return")

        def banners():
            return [ln.split("Banner: ", 1)[1] for ln in j.log().splitlines() if "Banner: Screenshot Failed" in ln]
        j.wait(banners, "said that the screenshot was not saved")
        if "No space left on device" not in banners()[-1]:
            raise Failed(f"the screenshot on a full disk said {banners()[-1]!r}, not the system's reason")
        print(f"  the full disk: {banners()[-1]!r}")
        j.closed_with_status_0(window, "the screenshot on a full disk")


def recent_connection_found_in_the_desktop_search(viewer, server):
    """The desktop's search (GNOME Shell's search provider interface, asked
    with gdbus on the viewer's session bus as the Shell asks it) finds the
    recent connections the viewer keeps: "ÉCOLE" finds école.example (case
    folded beyond ASCII), "127.0.0.1" this server's entry and "nowhere"
    nothing; the result's name and address come with it, and opening it
    opens a window on that connection. Outside the viewer nothing could find
    an entry: the index was a recorder in the program's memory."""
    peer_needed.need_program("gdbus", "libglib2.0-bin")
    with Journey(viewer, server, []) as j:
        bus = private_session_bus()
        if not bus:
            raise Failed("dbus-daemon printed no address")
        try:
            j.home.env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
            support = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul")
            os.makedirs(support, mode=0o700, exist_ok=True)
            with open(os.path.join(support, "connections.plist"), "wb") as f:
                plistlib.dump([{"host": "école.example", "username": "zoë"},
                               {"host": "127.0.0.1", "port": j.port, "transport": "websocket"}], f,
                              fmt=plistlib.FMT_BINARY)
            j.open_viewer(start_view=True, standalone=False)
            j.window()

            def call(method, *args):
                out = subprocess.run(["gdbus", "call", "--session", "--dest", "com.belvar.zul", "--object-path",
                                      "/com/belvar/zul/SearchProvider", "--method",
                                      "org.gnome.Shell.SearchProvider2." + method, *args],
                                     env=j.home.env, capture_output=True, text=True, timeout=30)
                if out.returncode != 0:
                    raise Failed(f"{method} failed: {out.stderr.strip()}")
                return out.stdout.strip()

            found = {term: call("GetInitialResultSet", f"[{term!r}]") for term in ("ÉCOLE", "127.0.0.1", "nowhere")}
            print(f"the desktop's search: {found}")
            if "zoë@école.example" not in found["ÉCOLE"]:
                raise Failed(f"ÉCOLE did not find école.example: {found['ÉCOLE']}")
            entry = f"127.0.0.1:{j.port}"
            if entry not in found["127.0.0.1"] or "école" in found["127.0.0.1"]:
                raise Failed(f"127.0.0.1 found {found['127.0.0.1']}, not the server's entry alone")
            if found["nowhere"] != "(@as [],)":
                raise Failed(f"nowhere found {found['nowhere']}")
            metas = call("GetResultMetas", f"[{entry!r}]")
            print(f"its result: {metas}")
            if "'name': <'127.0.0.1'>" not in metas or f"zul://127.0.0.1:{j.port}" not in metas:
                raise Failed(f"the result's name and address: {metas}")
            call("ActivateResult", entry, "['127.0.0.1']", "0")
            j.wait_log("Search result opened: " + entry)
            # The entry keeps no token: the new window goes on to sign in.
            j.wait(lambda: re.search(r"Flow state: (authenticating|authenticationPrompt|connecting)", j.log()),
                   "opened a window on the found connection")
        finally:
            end_process(bus[1])


# A secret service that takes every call and never answers, as a locked
# keyring waiting on its unlock prompt does.
SILENT_KEYRING = """
import dbus, dbus.lowlevel, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
def swallow(bus, message):
    if message.get_type() == 1 and message.get_destination() in ("org.freedesktop.secrets", bus.get_unique_name()):
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
bus.add_message_filter(swallow)
bus.request_name("org.freedesktop.secrets")
print("owned", flush=True)
GLib.MainLoop().run()
"""


def keyring_never_answers(viewer, server):
    """With a session bus whose keyring never answers (locked, its prompt
    unanswered), the viewer reaches the desktop after the keyring's short
    deadline instead of waiting on it, and says once why stored passwords
    are not used this run."""
    with Journey(viewer, server, pixels=False) as j:
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        keyring = None
        try:
            address = bus.stdout.readline().strip()
            if not address:
                raise Failed("dbus-daemon printed no address")
            j.home.env["DBUS_SESSION_BUS_ADDRESS"] = address
            keyring = subprocess.Popen(["/usr/bin/python3", "-c", SILENT_KEYRING], env=j.home.env,
                                       stdout=subprocess.PIPE, text=True)
            if keyring.stdout.readline().strip() != "owned":
                raise Failed("the silent keyring did not take its name on the bus")
            start = time.monotonic()
            j.open_viewer()
            j.wait_log("Display mapped: 1 heads")
            took = time.monotonic() - start
            log = j.log()
            if log.count("The keyring did not answer within") != 1:
                raise Failed("the log does not say once that the keyring did not answer")
            # The bus's own call timeout is 25 s: the flow must not have waited on it.
            if took > 15:
                raise Failed(f"the desktop took {took:.1f} s behind a keyring that never answers")
            print(f"ok: desktop {took:.1f} s after start with a keyring that never answers")
        finally:
            for p in (keyring, bus):
                if p and p.poll() is None:
                    p.terminate()
                    p.wait()


SAVING_CONNECTION_JOURNEYS = {
    "recent_connection_found_in_the_desktop_search": recent_connection_found_in_the_desktop_search,
    "connection_saved_and_opened_again": connection_saved_and_opened_again,
    "screenshot_on_a_full_disk_says_why": screenshot_on_a_full_disk_says_why,
    "keyring_never_answers": keyring_never_answers,
}
