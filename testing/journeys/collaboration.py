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
import subprocess
import sys
import threading
import time

from journey import Failed, Journey
import peer_needed
from processes import end_process
from server_features import sigterm_ends_with_status_0
from steps import held  # noqa: E402
from monkey import Pinger  # noqa: E402
from steps import connect_and_focus, private_session_bus  # noqa: E402

# The server's flood: this many more connections join, one list each, and
# leave again, over this many milliseconds: several of the viewer's list
# intervals (it takes the newest list at most every 250 ms), so that it sees
# guests come in some lists and go in others. All at once, the flood landed
# between two of its looks: one list that showed no change, and nothing to
# judge.
CHURN = 300
CHURN_MS = 2500
# The viewer's own rule for the client's notices: the first 3 within 10 s
# go to the desktop, the rest of a burst stays in the window's list, which
# keeps the newest 8 of the collaboration's.
DESKTOP_BURST = 3
WINDOW_KEPT = 8


def dbusmock_on_a_bus_of_its_own():
    """The python that runs python3-dbusmock (Debian's, where the package
    is), a bus of the journey's own (dbus-daemon --session) and its
    address: (python, address, daemon). Skips (fails under CI) without
    python3-dbusmock or dbus-daemon."""
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    if subprocess.run([python, "-c", "import dbusmock"], capture_output=True).returncode != 0:
        peer_needed.unavailable("python3-dbusmock is not installed (Debian package python3-dbusmock)")
    peer_needed.need_program("dbus-daemon", "dbus-daemon")
    bus = private_session_bus()
    if not bus:
        raise Failed("dbus-daemon printed no address")
    return python, bus[0], bus[1]


class NotificationDaemon:
    """python3-dbusmock's notification daemon on a private session bus: what
    the viewer asks the desktop to show."""

    def __init__(self, folder, capabilities="body actions"):
        python, self.address, self.bus = dbusmock_on_a_bus_of_its_own()
        self.log = os.path.join(folder, "notifications.log")
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        env = self.env
        self.proc = subprocess.Popen([python, "-m", "dbusmock", "--template", "notification_daemon", "-l", self.log,
                                      "-p", json.dumps({"capabilities": capabilities})], env=env,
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

    def dismiss(self, number):
        """The person closes the daemon's notice NUMBER (numbered from 1) on
        the desktop: the service's NotificationClosed, reason 2."""
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                        "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                        "org.freedesktop.Notifications", "NotificationClosed", "uu", f"[<uint32 {number}>, <uint32 2>]"],
                       env=self.env, check=True, capture_output=True, timeout=30)

    def close(self):
        end_process(self.proc)
        end_process(self.bus)


class DockListener:
    """What docks and panels hear of the viewer's count badge: the
    com.canonical.Unity.LauncherEntry signals on the bus (dbus-monitor)."""

    def __init__(self, address, folder):
        peer_needed.need_program("dbus-monitor", "dbus-bin")
        self.path = os.path.join(folder, "launcher.log")
        self.out = open(self.path, "w")
        self.proc = subprocess.Popen(["dbus-monitor", "--address", address,
                                      "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
                                     stdout=self.out, stderr=subprocess.DEVNULL)

    def counts(self):
        """Each Update's count, None where it hides the badge."""
        with open(self.path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        out = []
        for update in re.split(r"^signal ", text, flags=re.M)[1:]:
            count = re.search(r'string "count"\s+variant\s+int64 (\d+)', update)
            visible = re.search(r'string "count-visible"\s+variant\s+boolean (\w+)', update)
            if count and visible:
                out.append(int(count.group(1)) if visible.group(1) == "true" else None)
        return out

    def close(self):
        end_process(self.proc)
        self.out.close()


# Collaborators' names as a hostile server sends them: a link to a local
# file, a picture to fetch and a giant font, and one name of 20,000 bytes
# (what a command line takes).
HOSTILE_NAMES = ['<a href="file:///etc/passwd">passwd</a>',
                 '<img src="file:///tmp/zul-probe.png"/><span size="100000">big</span>',
                 "n" * 20000]


def collaborator_names_reach_the_desktop_as_text(viewer, server):
    """A shared session whose server names its collaborators with markup
    and one with a name of 20,000 bytes, the desktop's notification service
    one that renders markup (python3-dbusmock's, with "body-markup"): each
    joining is a notice whose body the service got escaped (no "<a", "<img"
    or "<span" of the server's) and cut (at most 2,100 bytes); the dock hears
    the count 3 (LauncherEntry); the person then closes the three notices on
    the desktop: within a few seconds they leave the window's list and the
    dock's count goes. The names went to the service raw, a megabyte name
    made a megabyte's body, and a notice closed on the desktop stayed in
    the list and the badge for the window's life."""
    args = []
    for name in HOSTILE_NAMES:
        args += ["--collaborator-joins", name]
    with Journey(viewer, server, args, pixels=False) as j:
        daemon = NotificationDaemon(j.home.root, capabilities="body body-markup actions")
        dock = None
        try:
            dock = DockListener(daemon.address, j.home.root)
            j.home.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.address
            connect_and_focus(j, standalone=False)
            joined = lambda: [c for c in daemon.shown() if "New client connected." in c]
            j.wait(lambda: len(joined()) >= 3, "saw the desktop asked to show the three collaborators joining",
                   timeout=60)
            bodies = joined()
            for body in bodies:
                print(f"body asked of the desktop ({len(body)} bytes): {body[:300]!r}")
            for raw in ("<a ", "<img", "<span"):
                if any(raw in b for b in bodies):
                    raise Failed(f"a notice's body reached the markup-rendering service with {raw!r}: {bodies}")
            if not any("&lt;a href=" in b for b in bodies):
                raise Failed(f"no body holds the escaped link: {bodies}")
            if any(len(b) > 2100 for b in bodies):
                raise Failed(f"a notice's body is {max(len(b) for b in bodies)} bytes, not cut")
            j.wait(lambda: 3 in dock.counts(), "saw the dock hear the count 3")
            # The daemon numbers its notices from 1, in the order asked.
            numbers = [i + 1 for i, c in enumerate(daemon.shown()) if "New client connected." in c]
            for number in numbers:
                daemon.dismiss(number)
            j.wait(lambda: j.log().count("Notice gone from the desktop: New client connected.") >= 3,
                   "saw the closed notices leave the window's list", timeout=20)
            j.wait(lambda: dock.counts() and dock.counts()[-1] is None, "saw the dock's count go", timeout=20)
            print(f"notices {numbers} closed on the desktop: the dock heard {dock.counts()}")
            sigterm_ends_with_status_0(j, "the notices closed on the desktop")
        finally:
            if dock:
                dock.close()
            daemon.close()


COLLABORATION_JOURNEYS_FIRST = {
    "collaborator_names_reach_the_desktop_as_text": collaborator_names_reach_the_desktop_as_text,
}


def collaborators_in_a_flood_leave_a_few_notices(viewer, server):
    """A shared session (alice beside the person's own connection) whose
    server then lists 300 more connections joining and leaving, one list
    each, over 2.5 s (600 changes, as a busy shared session or a hostile
    server sends): the viewer sees guests join and leave across several of
    its lists (its log tells of both), the desktop is asked to show the
    first joins, the viewer's burst of 3 and at most twice that, the
    window's list keeps at most 8 of the client's notices, the session
    button lists alice alone again, a letter typed then reaches the server
    and SIGTERM ends the viewer with status 0. Every join and leave was a
    notice of its own, in the window and on the desktop: 600 notices popped
    up on the desktop, and each one kept made the viewer's every later
    change slower (2000 joins froze it for minutes, until the server dropped
    the session)."""
    args = ["--collaborator", "alice", "--collaborator-churn", str(CHURN), "--collaborator-churn-ms", str(CHURN_MS)]
    with Journey(viewer, server, args, pixels=False) as j:
        daemon = NotificationDaemon(j.home.root)
        try:
            j.home.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.address
            # Not standalone: the one instance on the session bus, which is
            # what sends desktop notifications.
            window = connect_and_focus(j, standalone=False)
            # The server's ping behind the flood answered: the viewer read
            # every list of it.
            j.wait(lambda: any("collaboration: the client answered behind the lists" in ln
                               for ln in j.server_lines), "saw the viewer read the server's flood of lists")
            # The last list waits a quarter of a second at most, then the
            # window shows it.
            time.sleep(1)
            said = (re.findall(r"Session button: (.*)", j.log()) or [""])[-1]
            if said != "user demo, badge 1, collaborators alice":
                raise Failed(f"the session button says {said!r} after the flood, not alice alone beside the person")
            j.typed_key_reaches_the_server(window, "the flood of joins and leaves")
            log = j.log()
            counts = [int(n) for n in re.findall(r"Client notices: (\d+)", log)]
            held = counts[-1] if counts else 0
            joins = [c for c in daemon.shown() if "New client connected." in c]
            leaves = [c for c in daemon.shown() if "Client disconnected." in c]
            shown = joins + leaves
            # What the window kept to itself once the desktop had its burst.
            kept = re.findall(r"Notice kept in the window \(.*\): (New client connected|Client disconnected)\.", log)
            kept_joins = kept.count("New client connected")
            kept_leaves = kept.count("Client disconnected")
            print(f"{2 * CHURN} joins and leaves over {CHURN_MS} ms: {len(joins)} joins and {len(leaves)} leaves "
                  f"asked of the desktop, {kept_joins} joins and {kept_leaves} leaves kept in the window, {held} "
                  f"held in the window's list (at most {max(counts, default=0)})")
            if len(shown) < DESKTOP_BURST:
                raise Failed(f"the desktop was asked to show {len(shown)} notices of the {2 * CHURN} joins and leaves, "
                             f"not the first {DESKTOP_BURST} of them (the viewer's burst)")
            if len(shown) > 2 * DESKTOP_BURST:
                raise Failed(f"the desktop was asked to show {len(shown)} notices of the {2 * CHURN} joins and "
                             f"leaves, not a few (the first: {shown[:2]})")
            if not all(re.search(r"Collaborator 'guest-\d+' has connected to this session", c) for c in joins):
                raise Failed(f"a join asked of the desktop names no guest: {joins}")
            if not (joins or kept_joins) or not (leaves or kept_leaves):
                raise Failed(f"the viewer told {len(joins) + kept_joins} joins and {len(leaves) + kept_leaves} leaves "
                             "of the flood: its lists did not show guests both coming and going")
            if held > WINDOW_KEPT:
                raise Failed(f"the window's list holds {held} of the client's notices after the flood, not at most "
                             f"{WINDOW_KEPT}")
            sigterm_ends_with_status_0(j, "the flood")
        finally:
            daemon.close()


class HeldWatch:
    """While it runs: the viewer's resident memory (/proc, every 100 ms) and
    how long its main loop took to answer the window manager's ping
    (_NET_WM_PING through the X server, every 50 ms), the longest of each."""

    def __init__(self, j, window):
        self.pid, self.window = j.proc.pid, window
        self.pinger = Pinger(j.home.env["DISPLAY"])
        self.rss_kib = self.longest_ping = 0
        self.unanswered = 0
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._memory, daemon=True),
                        threading.Thread(target=self._pings, daemon=True)]
        for t in self.threads:
            t.start()

    def _memory(self):
        while not self.done.is_set():
            try:
                self.rss_kib = max(self.rss_kib, held(self.pid)[0])
            except (OSError, AttributeError):
                return
            time.sleep(0.1)

    def _pings(self):
        while not self.done.is_set():
            took = self.pinger.answer_time(self.window, seconds=30)
            if took is None:
                self.unanswered += 1
            else:
                self.longest_ping = max(self.longest_ping, took)
            time.sleep(0.05)

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(timeout=40)
        self.pinger.close()


def collaborator_floods_leave_the_viewer_responsive(viewer, server):
    """A server's collaborator lists that would exhaust the viewer (a table
    of cases, a fresh server and viewer each, after a baseline session that
    lists alice alone): 3,000 connections joining and leaving one list each
    (6,000 lists of up to 3,002 names), and one list of 20,001 names. The
    session button ends up counting the others as the server's last list
    has them, the viewer's resident memory stays within 50 MB of the
    baseline's, its main loop answers the window manager's ping within
    100 ms (beyond the baseline's own longest wait) throughout, the
    session is never opened again, a letter typed then reaches the server
    and SIGTERM ends the viewer with status 0. The churn took the viewer
    to 1.8-2.5 GB and dropped the session; the long list held the main
    loop 11 s and 820 MB (every list rebuilt the closed popover, 8 widgets
    a row)."""
    many = [a for i in range(20000) for a in ("--collaborator", f"guest-{i}")]
    # The churn's 135 MB of lists arrive faster than the SDK thread takes
    # them: what the transport reads ahead of it is bounded in bytes, the
    # rest waits on the server's side (the reader once held 1,024 of them,
    # 67 MB, and the viewer rose 110-150 MB).
    cases = [
        # what, the server's options, its line once sent (the churn's: once the viewer read every list), the
        # button's last word, said only after another word (the churn ends as it began: its last word is its
        # first, told before any guest was taken), MiB allowed over the baseline
        ("alice alone (the baseline)", ["--collaborator", "alice"], "collaboration: 2 connections listed",
         "user demo, badge 1, collaborators alice", False, 0),
        ("3,000 connections joining and leaving", ["--collaborator", "alice", "--collaborator-churn", "3000"],
         "collaboration: the client answered behind the lists", "user demo, badge 1, collaborators alice", True, 50),
        ("one list of 20,001 names", many, "collaboration: 20001 connections listed",
         "user demo, badge 20000, collaborators guest-0 guest-1 ", False, 50),
    ]
    baseline = None
    faults = []
    for what, args, sent, said, after_another, allowed_mib in cases:
        with Journey(viewer, server, args, pixels=False) as j:
            window = connect_and_focus(j)
            watch = HeldWatch(j, window)
            words = lambda: re.findall(r"Session button: (.*)\n", j.log())  # noqa: E731
            last = lambda: (words() or [""])[-1]  # noqa: E731
            try:
                j.wait(lambda: any(sent in ln for ln in j.server_lines), f"saw the server's line of {what}", timeout=120)
                j.wait(lambda: last().startswith(said)
                       and (not after_another or any(not w.startswith(said) for w in words())),
                       f"said {said!r} on the session button after {what}"
                       + (" and the guests counted before" if after_another else ""), timeout=120)
                # A list still on its way would change the word yet.
                time.sleep(3)
            finally:
                watch.stop()
            if not last().startswith(said):
                raise Failed(f"the session button said {last()[:200]!r} 3 s after it said {said!r} ({what})")
            opened = [e for e in j.record() if e["event"] == "channel_open" and e["channel"] == "zul::input"]
            print(f"{what}: resident {watch.rss_kib // 1024} MiB at most, main loop answered within "
                  f"{watch.longest_ping * 1000:.0f} ms ({watch.unanswered} pings unanswered), input channel opened "
                  f"{len(opened)} time(s); the button said {last()[:120]!r}")
            # Every case's figures are told before a fault ends the journey.
            if baseline is None:
                baseline = watch
            else:
                if watch.rss_kib - baseline.rss_kib > allowed_mib * 1024:
                    faults.append(f"{what} took the viewer to {watch.rss_kib // 1024} MiB, more than {allowed_mib} MiB "
                                  f"over the baseline's {baseline.rss_kib // 1024} MiB")
                if watch.unanswered or watch.longest_ping > 0.1 + baseline.longest_ping:
                    faults.append(f"{what} held the viewer's main loop {watch.longest_ping * 1000:.0f} ms "
                                  f"({watch.unanswered} pings unanswered; the baseline's longest wait "
                                  f"{baseline.longest_ping * 1000:.0f} ms)")
            if len(opened) != 1:
                raise Failed(f"the session was opened {len(opened)} times during {what}, not kept")
            j.typed_key_reaches_the_server(window, what)
            sigterm_ends_with_status_0(j, what)
    if faults:
        raise Failed("; ".join(faults))


COLLABORATION_JOURNEYS = {
    "collaborators_in_a_flood_leave_a_few_notices": collaborators_in_a_flood_leave_a_few_notices,
    "collaborator_floods_leave_the_viewer_responsive": collaborator_floods_leave_the_viewer_responsive,
    **COLLABORATION_JOURNEYS_FIRST,
}


class PowerDaemons:
    """python3-dbusmock's UPower (its display device a battery: `battery`,
    the keyword arguments of `set_battery`) and power-profiles daemons on a
    bus of the journey's own, which the viewer takes for its system bus
    (DBUS_SYSTEM_BUS_ADDRESS in `env`)."""

    DEVICE = "org.freedesktop.UPower.Device"

    def __init__(self, folder, **battery):
        peer_needed.need_program("gdbus", "libglib2.0-bin")
        python, self.address, self.bus = dbusmock_on_a_bus_of_its_own()
        self.env = {"DBUS_SYSTEM_BUS_ADDRESS": self.address}
        self.daemon_env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.procs = []
        try:
            for template, name in (("upower", "org.freedesktop.UPower"),
                                   ("power_profiles_daemon", "net.hadess.PowerProfiles")):
                self.procs.append(subprocess.Popen([python, "-m", "dbusmock", "--system", "--template", template],
                                                   env=self.daemon_env, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL))
                end = time.monotonic() + 30
                while self.gdbus("call", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                 "--method", "org.freedesktop.DBus.GetNameOwner", name, check=False).returncode != 0:
                    if self.procs[-1].poll() is not None or time.monotonic() > end:
                        raise Failed(f"the mock of {name} did not take its name on the bus")
                    time.sleep(0.05)
            # The display device a battery (UpDeviceKind 2), present.
            self.set_battery(Type="uint32 2", IsPresent="true", **battery)
        except BaseException:
            self.close()
            raise

    def gdbus(self, *args, check=True):
        done = subprocess.run(["gdbus", *args[:1], "--system", *args[1:]], env=self.daemon_env, capture_output=True,
                              text=True, timeout=30)
        if check and done.returncode != 0:
            raise Failed(f"gdbus {' '.join(args)} failed: {done.stderr.strip()}")
        return done

    def set(self, destination, path, interface, name, value):
        self.gdbus("call", "--dest", destination, "--object-path", path, "--method",
                   "org.freedesktop.DBus.Properties.Set", interface, name, f"<{value}>")

    def set_battery(self, **properties):
        """The display device's properties (GVariant text: "double 55")."""
        for name, value in properties.items():
            self.set("org.freedesktop.UPower", "/org/freedesktop/UPower/devices/DisplayDevice", self.DEVICE, name,
                     value)

    def on_battery(self, value):
        self.set("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.UPower", "OnBattery",
                 "true" if value else "false")

    def power_saver(self, value):
        self.set("net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles",
                 "ActiveProfile", "'power-saver'" if value else "'balanced'")

    def close(self):
        for p in reversed(self.procs):
            end_process(p)
        end_process(self.bus)


def battery_state_follows_the_local_power(viewer, server):
    """The server wants battery readings (`--redirection`: the battery
    service available) and this computer runs on a battery at 80 %, 95
    minutes left (UPower's display device, python3-dbusmock's on the
    viewer's own system bus): the server receives that reading; then, as
    the battery drains to 55 %, power saving turns on (power-profiles'
    "power-saver"), and the charger is plugged in (UPower on AC, charging,
    20 minutes until full), each change reaches the server as a new reading
    within 10 s, and no reading is sent twice in a row; SIGTERM ends the
    viewer with status 0."""
    with Journey(viewer, server, ["--redirection"], pixels=False) as j:
        power = PowerDaemons(j.home.root, State="uint32 2", Percentage="double 80", TimeToEmpty="int64 5700")
        try:
            power.on_battery(True)
            j.open_viewer(env=power.env)
            readings = lambda: [ln.strip() for ln in j.server_lines if ln.startswith("battery: ")]  # noqa: E731
            steps = [
                ("the session starts", None,
                 "battery: 80% state 2 remaining 5700 s until full 0 s energy saver off"),
                ("the battery drains to 55 %", lambda: power.set_battery(Percentage="double 55"),
                 "battery: 55% state 2 remaining 5700 s until full 0 s energy saver off"),
                ("power saving turns on", lambda: power.power_saver(True),
                 "battery: 55% state 2 remaining 5700 s until full 0 s energy saver on"),
                ("the charger is plugged in", lambda: (power.on_battery(False),
                                                      power.set_battery(State="uint32 1", TimeToEmpty="int64 0",
                                                                        TimeToFull="int64 1200")),
                 "battery: 55% state 1 remaining 0 s until full 1200 s energy saver on"),
            ]
            for what, act, expected in steps:
                had = len(readings())
                if act:
                    act()
                j.wait(lambda: readings()[-1:] == [expected] and len(readings()) > had,
                       f"sent the reading after {what}: {expected!r} (the server received: {readings()[had:]})",
                       timeout=30 if act is None else 10)
                print(f"{what}: {expected}")
            # A reading only when it changed: the same one twice in a row
            # would have come by now. (The charger's four properties may
            # come in two bursts, so a reading in between is no fault.)
            time.sleep(1)
            sent = readings()
            again = [a for a, b in zip(sent, sent[1:]) if a == b]
            if again:
                raise Failed(f"the server received an unchanged reading again: {again} (all: {sent})")
            sigterm_ends_with_status_0(j, "the battery's changes")
        finally:
            power.close()


COLLABORATION_JOURNEYS["battery_state_follows_the_local_power"] = battery_state_follows_the_local_power


def shared_session_by_token_names_the_person(viewer, server):
    """A session opened with a token alone (no sign-in, so no user name
    typed) that the server lists as shared (a table of cases, a fresh
    server and viewer each): with alice, the session button names the
    person as the server's list does ("demo"), its badge counts alice's one
    client and its list holds alice alone; with a second client of the
    person's own ("demo" twice), the badge counts that one client and the
    list holds "demo" (2 clients); with nobody else, no badge and no list.
    The viewer knew no name of its own: the person counted among the
    others (a badge of 2 beside alice, and "demo" listed as a collaborator,
    with a header naming nobody)."""
    cases = [
        # the server's other connections, what the session button must say
        (["alice"], "user demo, badge 1, collaborators alice"),
        (["demo"], "user demo, badge 1, collaborators demo"),
        ([], "user demo, badge 0, collaborators"),
    ]
    for others, expected in cases:
        args = [a for name in others for a in ("--collaborator", name)]
        if not others:
            # A list of the person's own connection alone.
            args = ["--collaborator-churn", "1"]
        with Journey(viewer, server, args, pixels=False) as j:
            window = connect_and_focus(j)
            said = lambda: re.findall(r"Session button: (.*)", j.log())  # noqa: E731
            j.wait(lambda: "collaborators" in (said() or [""])[-1] and
                   any("collaboration: " in ln for ln in j.server_lines) and said()[-1] == expected,
                   f"said {expected!r} on the session button with {others or 'nobody else'} sharing the session "
                   f"(it said: {said()})", timeout=15)
            print(f"{others or 'nobody else'}: {said()[-1]}")
            j.typed_key_reaches_the_server(window, "the session's list")
            sigterm_ends_with_status_0(j, f"the session's list with {others or 'nobody else'}")


COLLABORATION_JOURNEYS["shared_session_by_token_names_the_person"] = shared_session_by_token_names_the_person


def notices_go_with_a_notification_service_that_ends(viewer, server):
    """A collaborator's joining told to the desktop's notification service
    (python3-dbusmock's on a bus of the journey's own), the dock's count 1;
    the service then ends (it crashed, or the desktop's shell started again),
    which takes its notices with it and says nothing of them: within a few
    seconds the notice leaves the window's list and the dock's count goes.
    They stayed in the list and the badge for the window's life."""
    with Journey(viewer, server, ["--collaborator-joins", "alice"], pixels=False) as j:
        daemon = NotificationDaemon(j.home.root)
        dock = None
        try:
            dock = DockListener(daemon.address, j.home.root)
            j.home.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.address
            connect_and_focus(j, standalone=False)
            j.wait(lambda: any("New client connected." in c for c in daemon.shown()),
                   "saw the desktop asked to show the collaborator joining", timeout=60)
            j.wait(lambda: 1 in dock.counts(), "saw the dock hear the count 1")
            end_process(daemon.proc)
            j.wait_log("The desktop's notification service left the bus", timeout=20)
            j.wait(lambda: "Notice gone from the desktop: New client connected." in j.log(),
                   "saw the notice leave the window's list with the service", timeout=20)
            j.wait(lambda: dock.counts() and dock.counts()[-1] is None, "saw the dock's count go", timeout=20)
            print(f"the service ended: the notice left the list, the dock heard {dock.counts()}")
            sigterm_ends_with_status_0(j, "the notification service's end")
        finally:
            if dock:
                dock.close()
            daemon.close()


COLLABORATION_JOURNEYS["notices_go_with_a_notification_service_that_ends"] = \
    notices_go_with_a_notification_service_that_ends


def time_zone_failing_again_and_again_files_one_notice(viewer, server):
    """The server says 50 times at once that this computer's time zone
    could not be set (`--timezone-failures 50`: the user has no
    permission), as a server failing to apply it again and again: the
    window's list holds one notice of it ("Time Zone Redirection." and the
    server's reason) and the desktop is asked to show it once; a letter typed
    then reaches the server and SIGTERM ends the viewer with status 0. Each
    failure filed a notice of its own: 50 identical ones in the list, and on
    the desktop as many as it was sent."""
    reason = "This user does not have permission to perform this operation."
    with Journey(viewer, server, ["--timezone-failures", "50"], pixels=False) as j:
        daemon = NotificationDaemon(j.home.root)
        try:
            j.home.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.address
            window = connect_and_focus(j, standalone=False)
            j.wait(lambda: any("time zone: 50 failures sent" in ln for ln in j.server_lines),
                   "saw the server send its 50 failures")
            j.wait_log("Notice: Time Zone Redirection.: " + reason)
            j.typed_key_reaches_the_server(window, "the failures")
            # Notices still on their way would be filed by now.
            time.sleep(2)
            filed = j.log().count("Notice: Time Zone Redirection.: " + reason)
            counts = [int(n) for n in re.findall(r"Client notices: (\d+)", j.log())]
            shown = [c for c in daemon.shown() if "Time Zone Redirection." in c]
            print(f"50 failures: {filed} notices filed, {counts[-1] if counts else 0} held in the window's list, "
                  f"{len(shown)} asked of the desktop")
            if filed != 1 or (counts[-1] if counts else 0) != 1:
                raise Failed(f"the window filed {filed} notices of the same failure and holds "
                             f"{counts[-1] if counts else 0} of the client's notices, not one")
            if len(shown) != 1:
                raise Failed(f"the desktop was asked to show the failure {len(shown)} times, not once")
            sigterm_ends_with_status_0(j, "the failures")
        finally:
            daemon.close()


COLLABORATION_JOURNEYS["time_zone_failing_again_and_again_files_one_notice"] = \
    time_zone_failing_again_and_again_files_one_notice
