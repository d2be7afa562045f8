"""Accessibility journeys: the viewer as a person meets it with only the
keyboard, or through a screen reader. `ScreenReader` is a D-Bus session bus
of the journey's own with the accessibility bus at-spi2-core starts on it;
the viewers started with its `env` publish their widgets there (GTK's
AT-SPI backend), and the journey reads their tree (`tree`: each element's
name, role, description, states and labelling) and listens to the events a
screen reader would be told of (`listen`), both through python3-pyatspi in
a helper process of its own (`screen_reader_helper.py tree PID` or
`listen PID`: the library keeps one connection a process, made from the
environment it starts in). The tree read so counts as the window's truth
for names and roles; typing is still judged by what the server received.
"""
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import importlib.util  # noqa: E402
import peer_needed  # noqa: E402
from journey import Failed, Journey  # noqa: E402
from processes import end_process  # noqa: E402

# The helper program that reads the tree and hears the events through
# python3-pyatspi (the library keeps one connection a process, made from
# the environment it starts in).
SCREEN_READER_HELPER = os.path.join(HERE, "screen_reader_helper.py")

class ScreenReader:
    """A session bus of the journey's own (dbus-daemon on a socket in the
    home), on which the viewer's GTK finds the accessibility bus (at-spi2-core's
    launcher, started by the bus as a desktop's session starts it); `env`
    is what a viewer needs to publish its widgets there."""

    def __init__(self, home):
        for program, package in (("dbus-daemon", "dbus-daemon"), ("/usr/libexec/at-spi-bus-launcher", "at-spi2-core")):
            if not any(os.access(os.path.join(d, program), os.X_OK) for d in os.environ.get("PATH", "").split(":")) \
                    and not os.access(program, os.X_OK):
                peer_needed.unavailable(f"{program} is not installed (Debian package {package})")
        if importlib.util.find_spec("pyatspi") is None:  # python3-pyatspi, which the helper process uses
            peer_needed.unavailable("python3-pyatspi is not installed (Debian package python3-pyatspi)")
        self.home = home
        self.socket = os.path.join(home.root, "session-bus")
        self.env = dict(home.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + self.socket, GTK_A11Y="atspi")
        self.env.pop("NO_AT_BRIDGE", None)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + self.socket], env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while not os.path.exists(self.socket):
            if self.bus.poll() is not None or time.monotonic() > end:
                raise RuntimeError("the journey's session bus did not start")
            time.sleep(0.02)
        self.listeners = []

    def viewer_env(self):
        """The variables a viewer started for this reader needs (over the
        home's)."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.env["DBUS_SESSION_BUS_ADDRESS"], "GTK_A11Y": "atspi"}

    def _helper(self, mode, pid, **kw):
        return subprocess.Popen([sys.executable, SCREEN_READER_HELPER, mode, str(pid)], env=self.env,
                                stdout=subprocess.PIPE, text=True, **kw)

    def tree(self, pid):
        """The viewer's accessible tree now: a list of elements (dicts:
        name, role, description, states, labelled_by, path)."""
        helper = self._helper("tree", pid)
        out, _ = helper.communicate(timeout=60)
        try:
            return json.loads(out or "[]")
        except ValueError:
            return []

    def wait_tree(self, pid, ready, what, timeout=30):
        """Reads the tree again until `ready(tree)` gives a true value (the
        application shows on the bus before its window's contents do);
        returns that value."""
        end = time.monotonic() + timeout
        last = []
        while time.monotonic() < end:
            last = self.tree(pid)
            value = ready(last)
            if value:
                return value
            time.sleep(0.2)
        raise Failed(f"the accessible tree never {what}; it held:\n" + "\n".join(describe(n) for n in last))

    def listen(self, pid=0):
        """Starts listening to the viewer's events (with `pid` 0, those of
        every program, each with its `pid`: a listener started before the
        viewer hears its first words); returns the list the events are added
        to as they come (dicts as `tree`'s, with `event`)."""
        helper = self._helper("listen", pid)
        heard = []
        ready = threading.Event()

        def read():
            for line in iter(helper.stdout.readline, ""):
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if event.get("event") == "listening":
                    ready.set()
                else:
                    heard.append(event)
        threading.Thread(target=read, daemon=True).start()
        self.listeners.append(helper)
        if not ready.wait(30):
            raise Failed("the screen reader's listener did not start")
        return heard

    def close(self):
        for helper in self.listeners:
            end_process(helper, 5)
        # The bus's children (the accessibility bus's launcher, its bus and
        # registry) end as their session bus goes; the launcher is asked by
        # its id first.
        children = _children(self.bus.pid)
        end_process(self.bus, 5)
        for pid in children:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass


def _children(pid):
    """The ids of the processes `pid` started (and theirs)."""
    found = []
    try:
        entries = os.listdir("/proc")
    except OSError:
        return found
    parents = {}
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
    todo = [pid]
    while todo:
        p = todo.pop()
        for child, parent in parents.items():
            if parent == p:
                found.append(child)
                todo.append(child)
    return found


def describe(node):
    return (f"{'  ' * min(len(node.get('path', [])), 30)}{node['role']} {node['name']!r}"
            + (f" ({node['description']!r})" if node.get("description") else "")
            + (f" labelled by {node['labelled_by']}" if node.get("labelled_by") else "")
            + f" [{' '.join(s for s in node['states'] if s in ('focused', 'focusable', 'showing', 'sensitive'))}]")


def focused(tree):
    """The element that has the keyboard (its dict), or None."""
    return next((n for n in tree if "focused" in n["states"]), None)


def key_events(j, mark):
    return [(e["action"], e.get("name", e.get("text"))) for e in j.since(mark) if e["event"] == "key"]


# The session header bar's buttons, in their order.
HEADER_BUTTONS = ("Devices", "Display", "Input", "Dashboard", "Connection")


def wait_focus_on(j, reader, what, pick):
    """Until the element with the keyboard is one `pick` accepts; it."""
    return reader.wait_tree(j.proc.pid, lambda t: (lambda f: f if f and pick(f) else None)(focused(t)), what)


def session_on_the_desktop(j, reader):
    """A viewer for the reader, its session shown and typed into: the
    window and the element that has the keyboard (the remote desktop)."""
    j.open_viewer(env=reader.viewer_env())
    j.wait_log("Flow state: connected")
    window = j.window()
    j.typed_key_reaches_the_server(window, "the session began")
    desktop = wait_focus_on(j, reader, "gave the keyboard to the remote desktop",
                            lambda f: f["role"] not in ("push button", "menu item"))
    return window, desktop


def keys_to_controls(j, reader):
    """Ctrl+Alt, then F10, as a person without a mouse takes the keyboard
    from the remote desktop to the header bar; waits until a button there
    has it. The record's mark from before the keys, and that button."""
    mark = j.mark()
    j.key("ctrl+alt")
    j.key("F10")
    button = wait_focus_on(j, reader, "put the keyboard on the header bar after Ctrl+Alt, F10",
                           lambda f: f["role"] == "push button")
    if button["name"] != HEADER_BUTTONS[0]:
        raise Failed(f"Ctrl+Alt, F10 put the keyboard on {button['name']!r}, not the header bar's first button")
    return mark


def no_keys_sent(j, mark, what):
    """Fails when a key other than the chord's reached the server since `mark`."""
    sent = [k for k in key_events(j, mark) if k[1] not in ("Control", "Alt")]
    if sent:
        raise Failed(f"keys meant for {what} reached the server: {sent}")


def menu_from_the_controls(j, reader, key, item=None):
    """Ctrl+Alt, F10, then `key` (F10 again, or a menu's Alt key) opens a
    menu: a pop-up shows, a menu item (`item` when given) has the keyboard,
    and no key reached the server."""
    mark = keys_to_controls(j, reader)
    if not j.key_for_popup(key):
        raise Failed(f"{key} on the header bar opened no menu")
    wait_focus_on(j, reader, f"put the keyboard in the menu {key} opened",
                  lambda f: f["role"] == "menu item" and f["name"] == (item or f["name"]))
    no_keys_sent(j, mark, "the menus")


def controls_reached_by_keyboard(viewer, server):
    """A person with no mouse in a session window (not full screen, the
    keyboard not grabbed), read through a screen reader (the accessible
    tree): the remote desktop has the keyboard and reads "Remote Desktop",
    its description saying that keys go to the remote and that Ctrl+Alt,
    then F10, reach this viewer's controls (it read as its type name,
    "ZulGtkDisplayView"); F10 alone reaches the remote (down and up), as a
    remote program's menu key; Ctrl+Alt, then F10, puts the keyboard on
    the header bar's first button ("Devices"), and no F10 reaches the
    server; Tab walks to "Display"; Return opens its popover and Escape
    closes it, the keyboard staying on the button; Escape gives the
    keyboard back to the remote desktop, where a letter reaches the
    server; Ctrl+Alt, F10 and F10 again open the menu bar's first menu (a
    pop-up shows, a menu item has the keyboard, no F10 at the server);
    Escape closes it, the keyboard staying in the bars, and Escape again
    gives it to the desktop, where a letter reaches the server (before,
    every key went to the remote desktop: the header bar, its popovers and
    the menus were out of reach without a mouse, and the keyboard put on
    the header bar went back to the desktop within a tenth of a second)."""
    with Journey(viewer, server, pixels=False) as j:
        reader = ScreenReader(j.home)
        try:
            window, desktop = session_on_the_desktop(j, reader)
            if desktop["name"] != "Remote Desktop" or "Ctrl+Alt, then F10" not in desktop["description"]:
                raise Failed(f"the remote desktop reads as {desktop['role']} {desktop['name']!r} "
                             f"({desktop['description']!r}), not \"Remote Desktop\" with the way to the controls")

            mark = j.mark()
            j.key("F10")
            j.wait_record(lambda e: e["event"] == "key" and e.get("name") == "F10" and e["action"] == "up",
                          "F10 typed into the desktop reached the remote", mark)

            mark = keys_to_controls(j, reader)
            j.key("Tab")
            wait_focus_on(j, reader, "moved to the Display button with Tab", lambda f: f["name"] == "Display")
            if not j.key_for_popup("Return"):
                raise Failed("Return on the Display button opened no popover")
            j.key("Escape")
            if not j.popups_gone():
                raise Failed("Escape left the Display popover open")
            wait_focus_on(j, reader, "kept the keyboard on the Display button after its popover closed",
                          lambda f: f["name"] == "Display")
            no_keys_sent(j, mark, "the header bar")
            j.key("Escape")
            wait_focus_on(j, reader, "gave the keyboard back to the desktop with Escape",
                          lambda f: f["name"] == "Remote Desktop")
            j.typed_key_reaches_the_server(window, "Escape on the header bar")

            menu_from_the_controls(j, reader, "F10")
            j.key("Escape")
            if not j.popups_gone():
                raise Failed("Escape left the menu open")
            back = wait_focus_on(j, reader, "kept the keyboard in the window's bars after the menu closed",
                                 lambda f: f["role"] in ("push button", "menu item"))
            j.key("Escape")
            wait_focus_on(j, reader, "gave the keyboard back to the desktop with Escape after the menu",
                          lambda f: f["name"] == "Remote Desktop")
            j.typed_key_reaches_the_server(window, "the menu closed by Escape and Escape again")
            print("ok: the desktop reads \"Remote Desktop\"; Ctrl+Alt, F10 reached the header bar, its popover and "
                  f"the menus (back on {back['role']} {back['name']!r} after the menu), Escape came back to the desktop; "
                  "F10 alone stays the remote's")
        finally:
            reader.close()


def alerts_heard(heard, pid):
    """The alerts a screen reader was told of as they came up in the
    program `pid`: the names of the alerts added (GTK tells of an element
    shown so)."""
    return [e["child"]["name"] for e in list(heard)
            if e.get("pid") == pid and e["event"].startswith("object:children-changed:add")
            and e.get("child", {}).get("role") == "alert"]


def session_changes_told_to_a_screen_reader(viewer, server):
    """A person who hears the session through a screen reader (AT-SPI's
    events, as a screen reader listens to them; the address typed on the
    start view once it was read): the speakers' quiet notice at the start ("Speakers Not Shared", no sound server), the strip as the
    server goes away ("Reconnecting to 127.0.0.1…") and the banner as it
    comes back ("Reconnected") each come up as an alert with its text,
    which a screen reader reads out as it shows, and the tree holds the
    banner's alert with its advice as the description (the banner and the
    strip were plain boxes of labels: what went wrong was shown to the eye
    alone)."""
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        reader = ScreenReader(j.home)
        try:
            heard = reader.listen()
            pid = j.open_viewer(start_view=True, env=reader.viewer_env()).pid
            j.wait_log("Header bar buttons: ")  # the start view is laid out
            # A screen reader reads the window as it comes up (GTK tells of
            # changes only in what was read), and the address is typed then.
            reader.wait_tree(pid, lambda t: any(n["role"] == "frame" for n in t), "showed the start view")
            j.activate(j.window())
            j.type(f"zul://{j.url_host}:{j.port}?authToken=demo-token&transport=websocket#demo")
            j.key("Return")
            j.wait_log("Flow state: connected")
            j.wait(lambda: "Speakers Not Shared" in alerts_heard(heard, pid), "told of the speakers' notice as an alert")
            tree = reader.tree(j.proc.pid)
            banner = next((n for n in tree if n["role"] == "alert" and n["name"] == "Speakers Not Shared"), None)
            if not banner or "sound server" not in banner["description"]:
                raise Failed(f"the speakers' alert in the tree says {banner}, not what to do")
            j.stop_server(kill=True)
            j.wait(lambda: any(a.startswith("Reconnecting to ") for a in alerts_heard(heard, pid)),
                   "told of the reconnection as an alert")
            j.start_server()
            j.wait(lambda: "Reconnected" in alerts_heard(heard, pid), "told of the session back as an alert")
            print(f"ok: alerts told: {alerts_heard(heard, pid)}")
        finally:
            reader.close()


# The names GTK gives an element that has none of its own: its type's.
def unnamed(node):
    name = node["name"]
    return not name.strip() or name.startswith(("Gtk", "gtkmm__", "Zul"))


# Roles a person operates (the focusable ones a screen reader names).
CONTROL_ROLES = ("push button", "toggle button", "check box", "combo box", "radio button", "slider", "spin button",
                 "text", "entry", "password text", "menu item", "switch")


def controls_reached_in_the_popovers_say_what_they_are(viewer, server):
    """The header bar's popovers and the Dashboard sidebar as a screen
    reader reads them, reached with the keyboard alone (Ctrl+Alt, F10,
    Tab, Return): every control there (a table of cases: Devices, Display,
    Input, the Dashboard sidebar) has a name of its own, read from its row's
    title ("Speakers", "Resolution", "Alt Key", "High Pixel Density") or
    given to an icon ("Copy", "Open in separate window"); the drop-downs'
    buttons, which take the keyboard, read as their row's title too (the
    switches and drop-downs beside their titles read as their type names,
    "gtkmm__GtkSwitch", "GtkToggleButton", the Dashboard's icon buttons as
    "gtkmm__GtkButton" and "GtkImage"; a table of every control read is
    printed)."""
    with Journey(viewer, server, pixels=False) as j:
        reader = ScreenReader(j.home)
        try:
            session_on_the_desktop(j, reader)
            keys_to_controls(j, reader)
            # Each popover's own controls: those below its button's, in it.
            cases = (("Devices", "Speakers"), ("Display", "Resolution"), ("Input", "Alt Key"),
                     ("Dashboard", "Copy"))
            faults, table = [], []
            for i, (button, one) in enumerate(cases):
                if i:
                    j.key("Tab")
                    wait_focus_on(j, reader, f"moved to {button} with Tab", lambda f, b=button: f["name"] == b)
                j.key("Return")

                last = []

                def shown(tree):
                    # The popover's controls, once two reads agree (it fills
                    # its rows as it opens).
                    found = [(n["role"], n["name"]) for n in tree if n["role"] in CONTROL_ROLES
                             and "focusable" in n["states"] and n["name"] not in HEADER_BUTTONS
                             and n["role"] != "menu item" and n["name"] not in ("Minimize", "Maximize", "Close")]
                    ready = found and found == last
                    last[:] = found
                    return found if ready else None
                controls = reader.wait_tree(j.proc.pid, shown, f"showed {button}'s controls")
                for role, name in controls:
                    table.append((button, role, name))
                    if unnamed({"name": name}):
                        faults.append(f"{button}: a {role} reads {name!r}")
                if not any(name == one for _, name in controls):
                    faults.append(f"{button}: no control reads {one!r}")
                if button != "Dashboard":
                    j.key("Escape")
                    if not j.popups_gone():
                        raise Failed(f"Escape left the {button} popover open")
                    wait_focus_on(j, reader, f"kept the keyboard on {button}", lambda f, b=button: f["name"] == b)
            for row in table:
                print(f"  {row[0]:<10} {row[1]:<14} {row[2]!r}")
            if faults:
                raise Failed("controls without a name of their own: " + "; ".join(faults))
            print(f"ok: {len(table)} controls of the popovers and the sidebar read by their names")
        finally:
            reader.close()


def brand_image_named_for_a_screen_reader(viewer, server):
    """A screen reader reading the start view (AT-SPI's tree, as a screen
    reader reads the window as it comes up) finds the image above the
    address field as an image named as the program ("Belvar ZUL", the
    window's title on the start view), not an unnamed picture, and one
    such image only."""
    with Journey(viewer, server, pixels=False) as j:
        reader = ScreenReader(j.home)
        try:
            pid = j.open_viewer(start_view=True, env=reader.viewer_env()).pid
            j.wait_log("Start view address field at")  # laid out
            images = reader.wait_tree(pid, lambda t: [n for n in t if n["role"] == "image" and n["name"]],
                                      "showed a named image on the start view")
            named = [n for n in images if n["name"] == "Belvar ZUL"]
            print(f"named images: {[n['name'] for n in images]}")
            if len(named) != 1:
                raise Failed(f"the start view's image is not named as the program once: {[describe(n) for n in images]}")
        finally:
            reader.close()


ACCESSIBILITY_JOURNEYS = {
    "controls_reached_by_keyboard_in_a_session": controls_reached_by_keyboard,
    "session_changes_told_to_a_screen_reader": session_changes_told_to_a_screen_reader,
    "controls_in_the_popovers_say_what_they_are": controls_reached_in_the_popovers_say_what_they_are,
    "brand_image_named_for_a_screen_reader": brand_image_named_for_a_screen_reader,
}
