"""Journeys of a session shared with others and of the notices it brings:
other connections listed by the server (`zul-demo-server --collaborator
NAME`, `--collaborator-churn N`), each one's joining and leaving told to the
person in the window and on the desktop (python3-dbusmock's notification
daemon on a session bus of the journey's own), judged by what the daemon
was asked to show, the viewer's log, the server's record and the exit
status."""
import json
import os
import re
import signal
import subprocess
import sys
import time

from journey import Failed, Journey
import peer_needed
from processes import end_process

# The server's flood: this many more connections join, one list each, and
# leave again.
CHURN = 300


class NotificationDaemon:
    """python3-dbusmock's notification daemon on a private session bus: what
    the viewer asks the desktop to show."""

    def __init__(self, folder):
        # The daemon runs under Debian's python, where the package is.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        if subprocess.run([python, "-c", "import dbusmock"], capture_output=True).returncode != 0:
            peer_needed.unavailable("python3-dbusmock is not installed (Debian package python3-dbusmock)")
        peer_needed.need_program("dbus-daemon", "dbus-daemon")
        from journeys import private_session_bus
        bus = private_session_bus()
        if not bus:
            raise Failed("dbus-daemon printed no address")
        self.address, self.bus = bus
        self.log = os.path.join(folder, "notifications.log")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.proc = subprocess.Popen([python, "-m", "dbusmock", "--template", "notification_daemon", "-l", self.log,
                                      "-p", json.dumps({"capabilities": "body actions"})], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # On the bus once its name has an owner.
        end = time.monotonic() + 30
        while subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                              "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.Notifications"],
                             env=env, capture_output=True).returncode != 0:
            if self.proc.poll() is not None or time.monotonic() > end:
                self.close()
                raise Failed("the notification daemon did not take its name on the bus")
            time.sleep(0.05)

    def shown(self):
        """The Notify calls made, each with its arguments."""
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        calls = re.split(r"^(?=\d+\.\d+ )", text, flags=re.M)
        return [c for c in calls if re.match(r"\d+\.\d+ Notify ", c)]

    def close(self):
        end_process(self.proc)
        end_process(self.bus)


def collaborators_in_a_flood_leave_a_few_notices(viewer, server):
    """A shared session (alice beside the person's own connection) whose
    server then lists 300 more connections joining and leaving, one list
    each (600 changes in a burst, as a busy shared session or a hostile
    server sends): the desktop is asked to show at most a few notices of
    them (2 x the viewer's burst of 3), the window's list keeps the newest
    (at most 8 of the client's notices, the newest saying guest-1 left), a
    letter typed then reaches the server and SIGTERM ends the viewer with
    status 0. Every join and leave was a notice of its own, in the window and
    on the desktop: 600 notices popped up on the desktop, and each one kept
    made the viewer's every later change slower (2000 joins froze it for
    minutes, until the server dropped the session)."""
    from journeys import connect_and_focus
    with Journey(viewer, server, ["--collaborator", "alice", "--collaborator-churn", str(CHURN)], pixels=False) as j:
        daemon = NotificationDaemon(j.home.root)
        try:
            j.home.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.address
            # Not standalone: the one instance on the session bus, which is
            # what sends desktop notifications.
            window = connect_and_focus(j, standalone=False)
            j.wait(lambda: any("collaboration: " + str(CHURN) + " connections joined and left" in ln
                               for ln in j.server_lines), "saw the server send its flood of lists")
            j.wait_log("Collaborator 'guest-1' disconnected", timeout=60)
            j.typed_key_reaches_the_server(window, "the flood of joins and leaves")
            counts = [int(n) for n in re.findall(r"Client notices: (\d+)", j.log())]
            held = counts[-1] if counts else 0
            shown = [c for c in daemon.shown() if "New client connected." in c or "Client disconnected." in c]
            print(f"{2 * CHURN} joins and leaves: {len(shown)} notices asked of the desktop, {held} held in the "
                  f"window's list (at most {max(counts, default=0)})")
            if len(shown) > 6:
                raise Failed(f"the desktop was asked to show {len(shown)} notices of the {2 * CHURN} joins and "
                             f"leaves, not a few (the first: {shown[:2]})")
            if not shown:
                raise Failed("the desktop was asked to show no notice of the joins and leaves at all")
            if held > 8:
                raise Failed(f"the window's list holds {held} of the client's notices after the flood, not at most 8")
            if "Notice: Client disconnected.: Collaborator 'guest-1' has disconnected" not in j.log():
                raise Failed("the newest notice (guest-1 left) was never filed in the window")
            j.proc.send_signal(signal.SIGTERM)
            status = j.wait_exit()
            if status != 0:
                raise Failed(f"SIGTERM ended the viewer with status {status} after the flood")
        finally:
            daemon.close()


COLLABORATION_JOURNEYS = {
    "collaborators_in_a_flood_leave_a_few_notices": collaborators_in_a_flood_leave_a_few_notices,
}
