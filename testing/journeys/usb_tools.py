"""Journeys of the USB side as a person meets it: `zul-usb-devices`, the
window that lists this computer's USB devices as the USB daemon (its
simulator, `ivousbd-sim`) sees them and copies a device's filter string,
driven as a person drives it and judged by its window's pixels, what lands
on the clipboard and its exit status; and the viewer's Removable devices
with devices the daemon reports as they are."""
import contextlib
import os
import shutil
import subprocess
import time

from journey import TIMEOUT, Failed, Journey
import peer_needed
from processes import end_process
from scratch import scratch_folder, remove_scratch  # noqa: E402
import steps  # noqa: E402
import screen_positions  # noqa: E402

TOOL_TITLE = "ZUL - USB devices"
# The simulated devices: a keyboard at 2-1 and a flash drive at 1-1, then
# the timeline's steps, each waiting for its file in the journey's folder.
KEYBOARD_DEVICE = """device 2-1
  device vid=0x046d pid=0xc31c product="Keyboard"
  config
  interface 0 class=3 subclass=1 protocol=1 function=keyboard
  endpoint 0x81 interrupt maxpacket=8 interval=10
end
"""
FLASH_DRIVE_DEVICE = """device 1-1
  device vid=0x0781 pid=0x5567 product="Flash Drive" manufacturer="SanDisk" serial="4C53"
  config
  interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage
  endpoint 0x81 bulk maxpacket=512
  endpoint 0x02 bulk maxpacket=512
end
"""
TOOL_DEVICES = KEYBOARD_DEVICE + FLASH_DRIVE_DEVICE
KEYBOARD_FILTER = "Keyboard,3,1,1,1133,49948,0,0"
# The table's Name column in the window's client area (below its header,
# above the status line), and the rows' pitch there.
NAME_COLUMN = (16, 250)
ROWS_TOP = 62
ROWS_BOTTOM_MARGIN = 62
ROW_PITCH = 32


def tool_program(server):
    tool = os.environ.get("ZUL_USB_DEVICES") or os.path.join(os.path.dirname(server), "..", "..", "usb-devices",
                                                             "zul-usb-devices")
    if not os.access(tool, os.X_OK):
        peer_needed.unavailable(f"zul-usb-devices is not built ({tool})")
    return tool


def simulator_program(server):
    sim = os.path.join(os.path.dirname(server), "..", "usb", "ivousbd-sim")
    if not os.access(sim, os.X_OK):
        peer_needed.unavailable(f"the USB daemon's simulator is not built ({sim})")
    return sim


class SimulatedDaemon:
    """The USB daemon's simulator in a private folder (sockets in run/, its
    state and log in state/), with `devices` and the timeline `steps`
    ("{folder}" in them names the folder); `start` starts it (again) and
    waits until it is ready, `kill` kills it as a crash does."""

    def __init__(self, server, devices, steps=""):
        self.program = simulator_program(server)
        self.folder = scratch_folder("zul-usb-tool-")
        os.chmod(self.folder, 0o755)
        os.mkdir(os.path.join(self.folder, "state"), 0o700)
        self.script = os.path.join(self.folder, "devices.sim")
        self.devices = devices
        with open(self.script, "w") as f:
            f.write(devices + steps.replace("{folder}", self.folder))
        self.run_dir = os.path.join(self.folder, "run")
        self.notify = os.path.join(self.folder, "notify")
        self.proc = None

    def start(self):
        if os.path.exists(self.notify):
            os.unlink(self.notify)
        self.proc = subprocess.Popen([self.program, "--socket-dir", self.run_dir, "--state-dir",
                                      os.path.join(self.folder, "state"), "--console-user", str(os.getuid()),
                                      "--notify-file", self.notify, "--sim-devices", self.script, "--log-file",
                                      os.path.join(self.folder, "state", "daemon.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + TIMEOUT
        while not (os.path.exists(self.notify) and "READY=1" in open(self.notify).read()):
            if self.proc.poll() is not None:
                raise Failed(f"the USB daemon's simulator ended with status {self.proc.returncode} as it started")
            if time.monotonic() > end:
                raise Failed("the USB daemon's simulator never said it was ready")
            time.sleep(0.05)

    def devices_only(self):
        """The next start has the devices without the timeline's steps."""
        with open(self.script, "w") as f:
            f.write(self.devices)

    def connections(self):
        """The control connections the daemon has taken so far (its log's
        "Control connection #N opened" lines)."""
        try:
            with open(os.path.join(self.folder, "state", "daemon.log"), encoding="utf-8", errors="replace") as f:
                return f.read().count("Control connection #")
        except FileNotFoundError:
            return 0

    def step(self, name):
        """Lets the timeline go on past its `await {folder}/NAME`."""
        open(os.path.join(self.folder, name), "w").close()

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def close(self):
        end_process(self.proc)
        remove_scratch(self.folder)


def start_tool(j, server, daemon):
    """zul-usb-devices on the journey's display against `daemon`, as the
    journey's process (a failed wait names its exit); its window."""
    env = dict(j.home.env, ZUL_USB_DAEMON_DIR=daemon.run_dir)
    j.viewer_output = []
    j.proc = subprocess.Popen([tool_program(server)], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
    return j.window(TOOL_TITLE)


def tool_output(j):
    """What the tool printed, once it has ended."""
    return j.proc.stdout.read() if j.proc.stdout else ""


def shown_rows(j, window):
    """The number of rows the table shows: bands of dark text in its Name
    column, from a screenshot of the window's client area (a selected row,
    light text on the selection's blue, is not counted)."""
    shot = j.screenshot(window, "usb-tool.ppm")
    with open(shot, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    if parts[0] != b"P6":
        raise Failed("the screenshot is no PPM")
    w, h, pixels = int(parts[1]), int(parts[2]), parts[4]
    dark_rows = []
    for y in range(ROWS_TOP, h - ROWS_BOTTOM_MARGIN):
        row = y * w * 3
        if any(max(pixels[row + 3 * x:row + 3 * x + 3]) < 110 for x in range(*NAME_COLUMN)):
            dark_rows.append(y)
    bands = 0
    last = None
    for y in dark_rows:
        if last is None or y > last + 1:
            bands += 1
        last = y
    return bands


def wait_rows(j, window, count, what, timeout=TIMEOUT):
    """Until the table shows `count` rows; a failure names what it showed
    and keeps the screenshot."""
    seen = []

    def shows():
        seen.append(shown_rows(j, window))
        return seen[-1] == count
    try:
        j.wait(shows, f"showed {count} rows {what}", timeout)
    except Failed as e:
        keep = os.path.abspath(f"usb-tool-{count}-rows.png")
        subprocess.run(["convert", os.path.join(j.home.root, "usb-tool.ppm"), keep], capture_output=True)
        raise Failed(f"{e} (it showed {seen[-1] if seen else '?'} rows: {keep})")


def clipboard(j):
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=j.home.env, capture_output=True, text=True,
                         timeout=TIMEOUT)
    return out.stdout if out.returncode == 0 else None


def copy_row(j, window, row):
    """A click on the table's row (0 the first) and Ctrl+C, as a person
    copies a device's filter string."""
    j.activate(window)
    j.xdotool("mousemove", "--window", window, str(NAME_COLUMN[0] + 40), str(ROWS_TOP + 16 + ROW_PITCH * row),
              "click", "1")
    j.key("ctrl+c")


def ended_after_another_copy(j):
    """Another program copies a text (the tool's copy is no longer
    wanted): the tool's exit status once it has ended."""
    other = subprocess.Popen(["xclip", "-i", "-selection", "clipboard"], env=j.home.env, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    other.stdin.write(b"another copy")
    other.stdin.close()
    try:
        try:
            status = j.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failed(f"the tool was still running {TIMEOUT} s after another program copied a text")
        if clipboard(j) != "another copy":
            raise Failed("the other program's copy did not reach the clipboard")
        return status
    finally:
        end_process(other)


def need_xclip():
    if not shutil.which("xclip"):
        peer_needed.unavailable("xclip is not installed (scripts/deps/tests/usb.txt)")


@contextlib.contextmanager
def tool_on_simulator(viewer, server, steps="", wait_for="at start", devices=TOOL_DEVICES):
    """A journey's display, the simulator with `devices` (two) and `steps`,
    and zul-usb-devices on it activated with both devices shown: (the
    journey, the daemon, the tool's window)."""
    need_xclip()
    daemon = SimulatedDaemon(server, devices, steps)
    try:
        with Journey(viewer, server, []) as j:
            daemon.start()
            window = start_tool(j, server, daemon)
            j.activate(window)
            wait_rows(j, window, 2, wait_for)
            yield j, daemon, window
    finally:
        daemon.close()


def closed_holding_the_copy(j, window, key="alt+F4"):
    """`key` closes the window; the tool, which holds a copy, ends with
    status 0 once another program copies."""
    j.activate(window)
    j.key(key)
    j.wait(lambda: not j.windows(TOOL_TITLE), f"closed the window on {key}")
    status = ended_after_another_copy(j)
    if status != 0:
        raise Failed(f"after {key} the tool ended with status {status}: {tool_output(j)}")


def ends_with_its_window(j, window):
    """Alt+F4 on the window of a tool that holds no copy: it ends, status 0."""
    j.activate(window)
    j.key("alt+F4")
    try:
        status = j.proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failed("closed without a copy, the tool was still running")
    if status != 0:
        raise Failed(f"closed without a copy, the tool ended with status {status}: {tool_output(j)}")


def usb_devices_list_follows_the_daemon(viewer, server):
    """zul-usb-devices open on the simulator's keyboard and flash drive:
    the keyboard pulled out, the window drops its row and plugged back in
    shows it again; the daemon killed, the list empties (its "isn't
    running" status) and the daemon started again, both devices come back;
    each without a click on Refresh and without leaving the window (the
    list followed nothing until Refresh or a new activation: a pulled-out
    device stayed listed and copyable). Then a click on the keyboard's row
    and Ctrl+C put its filter string on the clipboard; after Alt+F4 and
    another program's copy the tool ends with status 0."""
    with tool_on_simulator(viewer, server, "await {folder}/unplug\nunplug 2-1\nawait {folder}/plug\nplug 2-1\n",
                           "at start (the keyboard and the flash drive)") as (j, daemon, window):
        daemon.step("unplug")
        wait_rows(j, window, 1, "once the keyboard was pulled out")
        daemon.step("plug")
        wait_rows(j, window, 2, "once the keyboard was plugged back in")
        daemon.kill()
        wait_rows(j, window, 0, "once the USB daemon was killed")
        daemon.devices_only()
        daemon.start()
        wait_rows(j, window, 2, "once the USB daemon was started again")
        # The rows come in the simulator script's order: the flash drive (1-1), the keyboard (2-1).
        copy_row(j, window, 1)
        j.wait(lambda: clipboard(j) == KEYBOARD_FILTER, f"put {KEYBOARD_FILTER!r} on the clipboard")
        closed_holding_the_copy(j, window)
        print("ok: the list followed the keyboard pulled out and back and the daemon killed and back; "
              "the copy reached the clipboard; status 0")


def usb_devices_copy_outlives_the_window(viewer, server):
    """A filter string copied in zul-usb-devices is pasted after its
    window has closed, as a person pastes it into a server's USB
    allow-list (a table of cases, a fresh tool each: closed by Alt+F4 and
    by Quit's Ctrl+Q): with no clipboard manager on the desktop the text is
    still on the clipboard once the window is gone, and the tool ends with
    status 0 once another program copies something (the text went with the
    tool: the paste found nothing). Closed without a copy, the tool ends
    with its window."""
    with tool_on_simulator(viewer, server) as (j, daemon, window):
        for close_key in ("alt+F4", "ctrl+q"):
            if close_key != "alt+F4":
                window = start_tool(j, server, daemon)
                j.activate(window)
                wait_rows(j, window, 2, "at start")
            copy_row(j, window, 1)
            j.wait(lambda: clipboard(j) == KEYBOARD_FILTER, f"put {KEYBOARD_FILTER!r} on the clipboard")
            j.activate(window)
            j.key(close_key)
            j.wait(lambda: not j.windows(TOOL_TITLE), f"closed the window on {close_key}")
            pasted = clipboard(j)
            if pasted != KEYBOARD_FILTER:
                raise Failed(f"{close_key}: after the window closed the clipboard held {pasted!r}, not "
                             f"{KEYBOARD_FILTER!r} (tool's status: {j.proc.poll()})")
            if j.proc.poll() is not None:
                raise Failed(f"{close_key}: the tool ended (status {j.proc.returncode}) while it held the clipboard")
            status = ended_after_another_copy(j)
            if status != 0:
                raise Failed(f"{close_key}: the tool ended with status {status}: {tool_output(j)}")
            print(f"  {close_key}: pasted {pasted!r} after the window closed; status 0 once another program copied")
        # No copy: nothing to keep, the tool ends with its window.
        window = start_tool(j, server, daemon)
        j.activate(window)
        wait_rows(j, window, 2, "at start")
        ends_with_its_window(j, window)
        print("ok: the copied filter string outlived the window; without a copy the tool ended with it")


FLASH_DRIVE_FILTER = "Flash Drive,8,6,80,1921,21863,0,0"


def usb_devices_refreshed_by_key(viewer, server):
    """zul-usb-devices showing its two devices: F5 and Ctrl+R (a table of
    cases) each ask the daemon again, a new control connection in its log
    each, the rows staying (the Refresh button was the only way, the
    list's rows a stop of Tab each on the way to it). Alt+F4, status 0."""
    with tool_on_simulator(viewer, server) as (j, daemon, window):
        for key in ("F5", "ctrl+r"):
            # The watch's connection and the queries at start have settled
            # once no new one came for a moment.
            j.wait(lambda: settled(daemon), "let the tool's connections at start settle")
            before = daemon.connections()
            j.activate(window)
            j.key(key)
            j.wait(lambda: daemon.connections() > before, f"asked the daemon again on {key}")
            wait_rows(j, window, 2, f"after {key}")
            print(f"  {key}: {daemon.connections() - before} new control connection(s)")
        ends_with_its_window(j, window)
        print("ok: F5 and Ctrl+R asked the daemon again; status 0")


def settled(daemon, quiet=0.5):
    """Whether no new control connection reached the daemon for `quiet`
    seconds."""
    count = daemon.connections()
    time.sleep(quiet)
    return daemon.connections() == count
# A device whose strings are beyond ASCII (Latin letters, a dash, a symbol
# and one beyond the first plane), after the flash drive.
NAMED_BEYOND_ASCII = "Gerät – Zürich ✓ 𝄞"
BEYOND_ASCII_DEVICE = f"""device 1-3
  device vid=0x1234 pid=0x0001 product="{NAMED_BEYOND_ASCII}" manufacturer="Müller"
  config
  interface 0 class=3 subclass=1 protocol=1 function=keyboard
  endpoint 0x81 interrupt maxpacket=8 interval=10
end
"""


def usb_devices_names_beyond_ascii_copied(viewer, server):
    """The simulator's device named "Gerät – Zürich ✓ 𝄞" (its string
    descriptor in UTF-16, as a device writes it; the daemon reads it as the
    kernel gives sysfs a name, in UTF-8): zul-usb-devices lists it after the
    flash drive, and a click and Ctrl+C put "Gerät – Zürich ✓ 𝄞,3,1,1,4660,
    1,0,0" on the clipboard (each unit beyond ASCII was "?": the simulator
    wrote every byte of the name as a unit and the daemon read every unit
    beyond ASCII as "?", "Ger??t ??? ..."). Alt+F4 and another program's
    copy, status 0."""
    want = f"{NAMED_BEYOND_ASCII},3,1,1,4660,1,0,0"
    with tool_on_simulator(viewer, server, wait_for="at start (the flash drive and the named device)",
                           devices=FLASH_DRIVE_DEVICE + BEYOND_ASCII_DEVICE) as (j, daemon, window):
        copy_row(j, window, 1)
        j.wait(lambda: clipboard(j) == want, f"put {want!r} on the clipboard (it holds {clipboard(j)!r})")
        closed_holding_the_copy(j, window)
        print(f"ok: {want!r} copied as the device names itself; status 0")


def usb_devices_context_menu_by_keyboard(viewer, server):
    """The context menu of zul-usb-devices from the keyboard (a table of
    cases): the flash drive's row clicked, Down moves the focus to the
    keyboard's row, Shift+F10 opens the menu there (its pop-up shows) and
    Return on its "Copy filter string" puts the keyboard's filter string
    on the clipboard; Up and the Menu key then copy the flash drive's (the
    desktop's keys for a context menu did nothing: only a right-click
    opened it). Escape with the menu open copies nothing. Alt+F4 and
    another program's copy, status 0."""
    with tool_on_simulator(viewer, server) as (j, daemon, window):
        j.xdotool("mousemove", "--window", window, str(NAME_COLUMN[0] + 40), str(ROWS_TOP + 16), "click", "1")
        cases = (("Down", "shift+F10", KEYBOARD_FILTER), ("Up", "Menu", FLASH_DRIVE_FILTER))
        for move, menu_key, want in cases:
            j.key(move)
            # Escape first: the menu closes and nothing is copied.
            if not j.key_for_popup(menu_key):
                raise Failed(f"{menu_key} on a row after {move} opened no context menu")
            before = clipboard(j)
            j.key("Escape")
            j.popups_gone()
            if clipboard(j) != before:
                raise Failed(f"Escape in the context menu changed the clipboard to {clipboard(j)!r}")
            if not j.key_for_popup(menu_key):
                raise Failed(f"{menu_key} on a row after {move} opened no context menu the second time")
            j.key("Return")
            j.wait(lambda: clipboard(j) == want, f"put {want!r} on the clipboard by {move}, {menu_key} and "
                   f"Return (it holds {clipboard(j)!r})")
            print(f"  {move}, {menu_key}, Return: {want!r} on the clipboard")
        closed_holding_the_copy(j, window)
        print("ok: the context menu opened by Shift+F10 and the Menu key copied the focused rows; status 0")


# A device that names itself nowhere: no product or manufacturer string,
# and the daemon's port record has no name either.
NAMELESS_DEVICE = """device 1-4
  device vid=0x1234 pid=0x0002
  config
  interface 0 class=255 function=loopback
  endpoint 0x81 bulk maxpacket=512
  endpoint 0x02 bulk maxpacket=512
end
"""
# In Connection > Devices > Removable devices, the label of the item below
# the demo's flash drive (the session window's client area).
MENU_SECOND_DEVICE_LABEL = (620, 474, 100, 10)


def usb_nameless_device_named_in_the_viewer(viewer, server):
    """The USB daemon (its simulator) has the demo's flash drive at 1-1 and
    at 1-4 a device with no product, no manufacturer and no name for its
    port (a bare development board); `zul-demo-server --usb`:
    Connection > Devices > Removable devices lists it under the drive as
    "USB device 1-4", as zul-usb-devices names it (dark text in the item's
    label: it was an item without text, a switch with no name in the
    Devices popover too, and a person could not tell what it would share);
    Alt+F4 ends the viewer with status 0."""
    folder, sim = steps.usb_simulator(server, NAMELESS_DEVICE)
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            steps.usb_simulator_ready(j, folder)
            window = steps.connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            pic, (x0, y0) = steps.open_connection_submenu(j, window, [screen_positions.MENU_DEVICES_AT,
                                                                         screen_positions.MENU_REMOVABLE_AT],
                                                             screen_positions.MENU_DRIVE_LABEL)
            lx, ly, lw, lh = MENU_SECOND_DEVICE_LABEL
            text = steps.dark_pixels(steps.crop(pic, x0 + lx, y0 + ly, lw, lh))
            if text < 20:
                shot = os.path.abspath("usb-nameless-device-menu.png")
                subprocess.run(["import", "-window", "root", shot], env=j.home.env, capture_output=True)
                raise Failed(f"Removable devices showed the nameless device's item without text ({text} dark "
                             f"pixels in its label: {shot})")
            j.key("Escape", "Escape", "Escape")
            j.popups_gone()
            j.closed_with_status_0(window, "the Removable devices submenu")
            print(f"ok: the nameless device's item has its name ({text} dark pixels in its label); status 0")
    finally:
        end_process(sim)
        shutil.rmtree(folder, ignore_errors=True)


USB_TOOL_JOURNEYS = {
    "usb_devices_refreshed_by_key": usb_devices_refreshed_by_key,
    "usb_devices_names_beyond_ascii_copied": usb_devices_names_beyond_ascii_copied,
    "usb_devices_context_menu_by_keyboard": usb_devices_context_menu_by_keyboard,
    "usb_nameless_device_named_in_the_viewer": usb_nameless_device_named_in_the_viewer,
    "usb_devices_list_follows_the_daemon": usb_devices_list_follows_the_daemon,
    "usb_devices_copy_outlives_the_window": usb_devices_copy_outlives_the_window,
}
