"""USB drives shared with the session (a simulated USB service): shared from
the menu and the popover, unplugged and replugged, the service gone or
stopped while shared, a share the server refuses and its notices cleared."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey, need_tools, STREAM_PACE  # noqa: E402
from processes import end_process  # noqa: E402
from scratch import remove_scratch  # noqa: E402
from steps import (connect_and_focus, crop, dark_pixels, menu_click, open_connection_submenu, picture,
                   start_usb_simulator, usb_simulator, usb_simulator_ready)  # noqa: E402
from screen_positions import (DEVICES_BUTTON_AT, MENU_DEVICES_AT, MENU_DRIVE_LABEL, MENU_REMOVABLE_AT,
                              SESSION_DOT)  # noqa: E402
from fixtures import BusyCore  # noqa: E402

MENU_DRIVE_AT = (672, 459)
# Below the popover's Speakers and Microphone rows (the demo server offers
# both).
DRIVE_SWITCH_AT = (177, 339)
DRIVE_SWITCH = (160, 332, 30, 14)


def usb_drive_shared_from_menu_and_popover(viewer, server):
    """A flash drive on the USB daemon (its simulator) against
    `zul-demo-server --usb`: Connection > Devices > Removable devices lists
    it, and clicking it shares it (the server accepts the drive and reads
    its capacity through it); the toolbar's Devices popover then shows its
    switch on, and switching it off gives the drive back (the server sees
    it removed). The menu once had no USB section at all."""
    folder, sim = usb_simulator(server)
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            menu_click(j, window, MENU_DRIVE_AT)
            j.wait(lambda: said("'Demo Flash Drive' 0781:5567 accepted"),
                   "shared the drive after a click on it in Connection > Devices > Removable devices", timeout=15)
            j.wait(lambda: said("capacity: 65536 blocks of 512 bytes"), "let the server read the shared drive")
            x0, y0, _, _ = j.geometry(window)

            def switch_blue():
                pic = picture(j.home.env)
                flat = b"".join(crop(pic, x0 + DRIVE_SWITCH[0], y0 + DRIVE_SWITCH[1], *DRIVE_SWITCH[2:]))
                return sum(1 for i in range(0, len(flat), 3) if flat[i + 2] > 180 and flat[i] < 120)

            def popover_open():
                j.xdotool("mousemove", "--window", window, *map(str, DEVICES_BUTTON_AT), "click", "1")
                time.sleep(1.0)
                return switch_blue() > 40
            j.wait(popover_open, "showed the shared drive's switch on in the Devices popover", timeout=20)
            j.xdotool("mousemove", "--window", window, *map(str, DRIVE_SWITCH_AT), "click", "1")
            j.wait(lambda: said("usb: virtual device 1 removed"), "gave the drive back after its switch was turned off",
                   timeout=15)
            j.wait(lambda: switch_blue() < 10, "showed the drive's switch off")
    finally:
        sim.terminate()
        sim.wait()
        remove_scratch(folder)


def switch_off_drawn(pixels):
    """Pixels of the place where the drive's switch is: the off switch's grey
    track drawn there (the desktop's pattern behind has none of it), and no
    blue (an on switch)."""
    flat = b"".join(pixels)
    rgb = [flat[i:i + 3] for i in range(0, len(flat), 3)]
    grey = sum(1 for r, g, b in rgb if 190 <= min(r, g, b) and max(r, g, b) <= 220 and r - b <= 16)
    blue = sum(1 for r, g, b in rgb if b > 180 and r < 120)
    return grey >= 60 and blue < 10


def usb_drive_unplugged_while_shared(viewer, server, busy=False):
    """The shared flash drive is pulled out (the simulator's timeline
    unplugs it when the journey says so): the server is told the virtual
    device is gone, Connection > Devices > Removable devices says "No
    devices connected", greyed out like a disabled item (it was drawn like
    an enabled one), and the Devices popover has no switch for it; plugged
    back in, it is listed again, unshared (the demo server's allow-list does
    not share automatically), one click shares it again (a new virtual
    device, its capacity read), and Alt+F4 ends the viewer with status 0.
    With `busy` the viewer runs on one core beside a busy loop and the
    drive is shared again from Connection > Devices > Removable devices
    opened at once after the replug: the submenu stays open and one click
    on the drive shares it."""
    folder, sim = usb_simulator(server, "await {folder}/unplug\nunplug 1-1\nawait {folder}/plug\nplug 1-1\n")
    unplug, plug = os.path.join(folder, "unplug"), os.path.join(folder, "plug")
    if busy:
        need_tools(("taskset", "util-linux"))
    load = BusyCore() if busy else None
    try:
        # Under load at the stream's full pace; without it the pattern only
        # has to show.
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"],
                     **({"frame_interval": STREAM_PACE} if busy else {})) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j, wrap=load.prefix() if load else ())
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            # The header bar has the session's buttons only a moment after
            # the desktop shows: a click before that opens the start
            # screen's Connection Settings.
            j.wait_log('Header bar buttons: "Devices"', timeout=20)
            said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
            x0, y0, _, _ = j.geometry(window)

            def drive_label():
                """The pixels where Removable devices shows the drive's name
                ("No devices connected" is drawn there without it)."""
                pic, (mx, my) = open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
                return crop(pic, mx + MENU_DRIVE_LABEL[0], my + MENU_DRIVE_LABEL[1], *MENU_DRIVE_LABEL[2:])

            def share_from_menu(n):
                listed = drive_label()
                j.screenshot(None, os.path.abspath(f"usb-menu-{n}.png"))
                menu_click(j, window, MENU_DRIVE_AT)
                j.wait(lambda: said(f"usb: virtual device {n} 'Demo Flash Drive' 0781:5567 accepted"),
                       f"shared the drive (virtual device {n}) after one click on it in Connection > Devices > "
                       "Removable devices", timeout=15)
                j.wait(lambda: said(f"usb: device {n} capacity: 65536 blocks of 512 bytes"),
                       f"let the server read the shared drive (virtual device {n})")
                return listed

            def same(a, b):
                a, b = b"".join(a), b"".join(b)
                return sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3]) * 3 < len(a) * 0.05

            def switch_place():
                return crop(picture(j.home.env), x0 + DRIVE_SWITCH[0], y0 + DRIVE_SWITCH[1], *DRIVE_SWITCH[2:])

            def switch_blue():
                flat = b"".join(switch_place())
                return sum(1 for i in range(0, len(flat), 3) if flat[i + 2] > 180 and flat[i] < 120)

            def popover_lists_it_off():
                """The Devices popover opened (again: it may open a moment
                after the click) until it shows the drive's switch, off."""
                j.key("Escape")
                time.sleep(0.3)
                j.xdotool("mousemove", "--window", window, *map(str, DEVICES_BUTTON_AT), "click", "1")
                time.sleep(1.0)
                return switch_off_drawn(switch_place())

            # Before it is shared, the popover lists the drive, its switch off.
            j.wait(popover_lists_it_off, "listed the drive, unshared, in the Devices popover", timeout=30)
            j.key("Escape")
            time.sleep(0.5)
            listed = share_from_menu(1)
            open(unplug, "w").close()
            j.wait(lambda: said("usb: virtual device 1 removed"), "told the server that the pulled-out drive is gone",
                   timeout=15)
            j.wait_log("Device removed: 1-1", timeout=10)
            time.sleep(1.0)
            gone = drive_label()
            j.screenshot(None, os.path.abspath("usb-menu-unplugged.png"))
            j.key("Escape")
            time.sleep(0.3)
            j.key("Escape")
            j.xdotool("mousemove", "--window", window, *map(str, DEVICES_BUTTON_AT), "click", "1")
            time.sleep(1.0)
            switch = switch_blue()
            j.screenshot(None, os.path.abspath("usb-popover-unplugged.png"))
            j.key("Escape")
            # The label's text: dark while it names the drive, light grey
            # (a disabled item's) once it says "No devices connected".
            print(f"menu label dark pixels: listed {dark_pixels(listed)}, unplugged {dark_pixels(gone)}; "
                  f"popover switch {switch} blue pixels once the drive was pulled out")
            if dark_pixels(listed) < 20:
                raise Failed("Connection > Devices > Removable devices did not show the drive's name in dark text "
                             "(usb-menu-1.png)")
            if same(gone, listed):
                raise Failed("Connection > Devices > Removable devices still lists the pulled-out drive "
                             "(usb-menu-unplugged.png)")
            if dark_pixels(gone) > 0:
                raise Failed(f"\"No devices connected\" is drawn like an enabled item ({dark_pixels(gone)} dark "
                             "pixels in its label; a disabled item has none: usb-menu-unplugged.png)")
            if switch > 10:
                raise Failed("the Devices popover still shows the pulled-out drive's switch on")
            # The service ran all along: no notice may say otherwise (each
            # session started with "USB service isn't responding.").
            if "Notice: Removable devices" in j.log():
                raise Failed("the window said the USB service is not responding while it ran: "
                             + [l for l in j.log().splitlines() if "Notice: Removable devices" in l][0])

            open(plug, "w").close()
            if busy:
                # At once, as the list changes: the submenu opens, stays open
                # and takes one click.
                j.wait_log("Device enumeration complete (1 devices)", count=2, timeout=20)
                share_from_menu(2)
            else:
                j.wait_log("Device enumeration complete (1 devices)", count=2, timeout=20)
                time.sleep(1.0)
                if said("usb: virtual device 2"):
                    raise Failed("the drive plugged back in was shared without being asked (the allow-list does not "
                                 "share automatically)")
                # Back in, the popover lists it with its switch off; one
                # click on it shares it again.
                j.wait(popover_lists_it_off, "listed the drive plugged back in, unshared, in the Devices popover",
                       timeout=20)
                j.xdotool("mousemove", "--window", window, *map(str, DRIVE_SWITCH_AT), "click", "1")
                j.wait(lambda: said("usb: virtual device 2 'Demo Flash Drive' 0781:5567 accepted"),
                       "shared the drive again after one click on its switch", timeout=15)
                j.wait(lambda: said("usb: device 2 capacity: 65536 blocks of 512 bytes"),
                       "let the server read the drive shared again")
                j.wait(lambda: switch_blue() > 40, "showed the drive's switch on")
                j.key("Escape")
            mark = len(j.server_lines)
            j.closed_with_status_0(window, "the drive came and went")
            print(f"ok: the drive pulled out while shared, plugged in and shared again with one click; status 0 "
                  f"(server after the end: {[l.rstrip() for l in j.server_lines[mark:]][-3:]})")
    finally:
        if load:
            load.close()
        end_process(sim)
        remove_scratch(folder)


def usb_drive_replugged_under_load(viewer, server):
    usb_drive_unplugged_while_shared(viewer, server, busy=True)


usb_drive_replugged_under_load.__doc__ = usb_drive_unplugged_while_shared.__doc__


def usb_service_gone_while_shared(viewer, server, stopped=False):
    """The USB daemon ends (SIGKILL) while the drive is shared: the server
    is told the virtual device is gone, the window's notices say
    "Removable devices: USB service isn't responding." once (it said
    nothing) and carry the framework's "USB redirection stopped."; the
    daemon started again, the drive is listed again; Alt+F4 ends the
    viewer with status 0. With `stopped` the daemon is stopped as systemd
    stops it (SIGTERM): besides, it ends by itself with status 0, says
    "Daemon stopped" in its log and leaves no socket behind (its control
    and data sockets removed, the lock and the exit-code file kept)."""
    folder, sim = usb_simulator(server)
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            menu_click(j, window, MENU_DRIVE_AT)
            j.wait(lambda: said("capacity: 65536 blocks of 512 bytes"), "shared the drive and let the server read it",
                   timeout=15)
            j.key("Escape")
            if stopped:
                sim.terminate()
                try:
                    status = sim.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    raise Failed("the USB service did not end within 10 s of SIGTERM with a drive shared")
                if status != 0:
                    raise Failed(f"the USB service stopped by SIGTERM ended with status {status}, not 0")
                left = sorted(os.listdir(os.path.join(folder, "run")))
                if left != ["daemon.lock", "exitcode"]:
                    raise Failed(f"the stopped USB service left {left} in its socket directory")
                if "Daemon stopped" not in open(os.path.join(folder, "state", "daemon.log")).read():
                    raise Failed("the stopped USB service's log does not say \"Daemon stopped\"")
            else:
                sim.kill()
                sim.wait()
            j.wait(lambda: said("usb: virtual device 1 removed"), "told the server that the drive is no longer shared "
                   "once the USB service ended", timeout=15)
            j.wait_log("Notice: Removable devices: USB service isn't responding.", timeout=10)
            if j.log().count("Notice: Removable devices") != 1:
                raise Failed("the USB service's notice was posted more than once")
            # The framework's own notice about the share it lost.
            j.wait_log("Notice: USB redirection stopped.: The USB redirection service on this computer is no longer "
                       "running, so 1 device(s) are no longer shared with the remote session.", timeout=10)
            sim2 = start_usb_simulator(server, folder, "daemon2.log")
            try:
                j.wait_log("Device enumeration complete (1 devices)", count=2, timeout=20)
                # Back, the drive is listed and shared again with one click
                # (a new virtual device, its capacity read).
                open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
                menu_click(j, window, MENU_DRIVE_AT)
                j.wait(lambda: said("usb: virtual device 2 'Demo Flash Drive' 0781:5567 accepted"),
                       "shared the drive again after the USB service came back", timeout=15)
                j.wait(lambda: said("usb: device 2 capacity: 65536 blocks of 512 bytes"),
                       "let the server read the drive shared again")
                j.key("Escape")
            finally:
                end_process(sim2)
            j.closed_with_status_0(window, "the USB service went away")
            print(f"ok: the USB service {'stopped' if stopped else 'went away'} with the drive shared; the server was "
                  "told, status 0")
    finally:
        end_process(sim)
        remove_scratch(folder)


def usb_service_stopped_while_shared(viewer, server):
    usb_service_gone_while_shared(viewer, server, stopped=True)


usb_service_stopped_while_shared.__doc__ = usb_service_gone_while_shared.__doc__


# A second drive on the simulator, one row below the first in Connection >
# Devices > Removable devices.
SECOND_DRIVE_SIM = """device 1-2
  device vid=0x0781 pid=0x5581 product="Second Flash Drive" manufacturer="Demo" serial="0002"
  config
  interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage blocks=65536 blocksize=512
  endpoint 0x81 bulk maxpacket=512
  endpoint 0x02 bulk maxpacket=512
end
"""
MENU_SECOND_DRIVE_AT = (672, 489)
# The toolbar's Connection button, and under it the part of its popover
# where the commands end and the notices follow.
SESSION_BUTTON_AT = (317, 31)
SESSION_POPOVER = (180, 70, 300, 600)


def usb_share_refused_by_the_server(viewer, server):
    """Two flash drives on the USB daemon (its simulator); the demo server
    takes one device at a time, so sharing the second after the first is
    refused by the server. The window then files, once, the framework's
    notice "Could not share 'NAME'." with "The remote session refused the
    device." (the log's `Notice:` line) and the Connection button's dot
    turns orange; before, the refusal reached no one. Alt+F4 ends the
    viewer with status 0."""
    folder, sim = usb_simulator(server, SECOND_DRIVE_SIM)
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            j.wait_log("Device enumeration complete (2 devices)", timeout=20)
            said = lambda text: [line for line in j.server_lines if text in line]  # noqa: E731
            x0, y0, _, _ = j.geometry(window)

            def popover_light():
                """The Connection popover's light pixels: it grows by a
                row for each notice it lists."""
                j.key("Escape")
                time.sleep(0.3)
                j.xdotool("mousemove", "--window", window, *map(str, SESSION_BUTTON_AT), "click", "1")
                time.sleep(1.0)
                flat = b"".join(crop(picture(j.home.env), x0 + SESSION_POPOVER[0], y0 + SESSION_POPOVER[1],
                                     *SESSION_POPOVER[2:]))
                j.key("Escape")
                time.sleep(0.3)
                return sum(1 for i in range(0, len(flat), 3) if min(flat[i:i + 3]) > 235)

            before = popover_light()
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            menu_click(j, window, MENU_DRIVE_AT)
            j.wait(lambda: said("' 0781:55") and said(" accepted"), "shared the first drive", timeout=15)
            accepted = said(" accepted")[0]
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            j.screenshot(None, os.path.abspath("usb-two-drives-menu.png"))
            menu_click(j, window, MENU_SECOND_DRIVE_AT)
            refused = "Second Flash Drive" if "Demo Flash Drive" in accepted else "Demo Flash Drive"
            line = f"Notice: Could not share '{refused}'.: The remote session refused the device."
            j.wait_log(line, timeout=15)
            time.sleep(1.5)
            if j.log().count("Notice: Could not share") != 1:
                raise Failed("the refusal's notice was filed more than once")
            j.key("Escape")

            def orange_dot():
                flat = b"".join(crop(picture(j.home.env), x0 + SESSION_DOT[0], y0 + SESSION_DOT[1], *SESSION_DOT[2:]))
                return sum(1 for i in range(0, len(flat), 3)
                           if flat[i] > 200 and 80 < flat[i + 1] < 190 and flat[i + 2] < 90)
            # Without the popover opened: the dot follows the board.
            j.wait(lambda: orange_dot() >= 8, "showed the Connection button's orange dot for the warning", timeout=5)
            after = popover_light()
            j.xdotool("mousemove", "--window", window, *map(str, SESSION_BUTTON_AT), "click", "1")
            time.sleep(1.0)
            j.screenshot(None, os.path.abspath("usb-share-refused.png"))
            j.key("Escape")
            time.sleep(0.3)
            print(f"Connection popover light pixels {before} -> {after}")
            if after < before + 3000:
                raise Failed(f"the Connection popover lists no notice after the refusal ({before} -> {after}, "
                             "usb-share-refused.png)")
            j.closed_with_status_0(window)
            print(f"ok: the server refused '{refused}' and the window said so; status 0")
    finally:
        end_process(sim)
        remove_scratch(folder)


def usb_two_drives_pulled_out_one_by_one(viewer, server):
    """Two flash drives on the USB daemon (its simulator), the first shared
    (the demo server takes one device at a time): the second, not shared,
    pulled out leaves the first shared (the server is told nothing, the
    Devices popover shows its switch still on); the first pulled out then is
    removed at the server and Connection > Devices > Removable devices says
    "No devices connected", greyed out; both plugged back in, both are
    listed again and one click on the first shares it again (a new virtual
    device, its capacity read); Alt+F4 ends the viewer with status 0."""
    timeline = (SECOND_DRIVE_SIM + "await {folder}/unplug-1-2\nunplug 1-2\nawait {folder}/unplug-1-1\nunplug 1-1\n"
                "await {folder}/plug\nplug 1-1\nplug 1-2\n")
    folder, sim = usb_simulator(server, timeline)
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            j.wait_log("Device enumeration complete (2 devices)", timeout=20)
            j.wait_log('Header bar buttons: "Devices"', timeout=20)
            said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
            x0, y0, _, _ = j.geometry(window)

            def first_row_shared_from_menu(n):
                open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
                j.screenshot(None, os.path.abspath(f"usb-two-drives-{n}.png"))
                menu_click(j, window, MENU_DRIVE_AT)
                j.wait(lambda: said(f"usb: virtual device {n} '"), f"shared the first drive listed (virtual device {n})",
                       timeout=15)
                line = [l for l in j.server_lines if f"usb: virtual device {n} '" in l][0]
                if "'Demo Flash Drive' 0781:5567 accepted" not in line:
                    raise Failed(f"the first row of Removable devices was not the drive at 1-1: {line.strip()} "
                                 f"(usb-two-drives-{n}.png)")
                j.wait(lambda: said(f"usb: device {n} capacity: 65536 blocks of 512 bytes"),
                       f"let the server read the shared drive (virtual device {n})")
                j.key("Escape")
                time.sleep(0.3)
                j.key("Escape")

            def first_switch_blue():
                j.key("Escape")
                time.sleep(0.3)
                j.xdotool("mousemove", "--window", window, *map(str, DEVICES_BUTTON_AT), "click", "1")
                time.sleep(1.0)
                flat = b"".join(crop(picture(j.home.env), x0 + DRIVE_SWITCH[0], y0 + DRIVE_SWITCH[1],
                                     *DRIVE_SWITCH[2:]))
                return sum(1 for i in range(0, len(flat), 3) if flat[i + 2] > 180 and flat[i] < 120)

            first_row_shared_from_menu(1)
            open(os.path.join(folder, "unplug-1-2"), "w").close()
            j.wait_log("Device removed: 1-2", timeout=15)
            time.sleep(2.0)
            if said("usb: virtual device 1 removed"):
                raise Failed("pulling out the drive that was not shared took the shared one from the server")
            j.wait(lambda: first_switch_blue() > 40, "showed the shared drive's switch still on in the Devices popover "
                   "after the other drive was pulled out", timeout=20)
            j.screenshot(None, os.path.abspath("usb-two-drives-one-left.png"))
            j.key("Escape")
            open(os.path.join(folder, "unplug-1-1"), "w").close()
            j.wait(lambda: said("usb: virtual device 1 removed"), "told the server that the shared drive is gone",
                   timeout=15)
            j.wait_log("Device removed: 1-1", timeout=10)
            time.sleep(1.0)
            pic, (mx, my) = open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            label = crop(pic, mx + MENU_DRIVE_LABEL[0], my + MENU_DRIVE_LABEL[1], *MENU_DRIVE_LABEL[2:])
            j.screenshot(None, os.path.abspath("usb-two-drives-none.png"))
            j.key("Escape")
            time.sleep(0.3)
            j.key("Escape")
            if dark_pixels(label) > 0:
                raise Failed("Removable devices does not show a greyed-out \"No devices connected\" once both "
                             "drives are out (usb-two-drives-none.png)")
            open(os.path.join(folder, "plug"), "w").close()
            j.wait_log("Device enumeration complete (2 devices)", count=2, timeout=20)
            time.sleep(1.0)
            if said("usb: virtual device 2"):
                raise Failed("a drive plugged back in was shared without being asked")
            first_row_shared_from_menu(2)
            j.closed_with_status_0(window, "the drives came and went")
            print("ok: two drives pulled out one by one and plugged back in; the shared one shared again; status 0")
    finally:
        end_process(sim)
        remove_scratch(folder)


def refused_share_notices_cleared(viewer, server):
    """The refused share of usb_share_refused_by_the_server, tried twice:
    two notices "Could not share 'NAME'." in the Connection popover, the
    button's dot orange. "Clear All" there (the popover's red button, found
    by its pixels) dismisses both, and they leave the client's own
    notification store as well (the log's "Client notices: 0" after two
    "Client notice dismissed:"; before, the store kept them while the
    window had let them go); the dot goes, and a third refusal files only
    its own notice. Alt+F4 ends the viewer with status 0."""
    folder, sim = usb_simulator(server, SECOND_DRIVE_SIM)
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            usb_simulator_ready(j, folder)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            j.wait_log("Device enumeration complete (2 devices)", timeout=20)
            said = lambda text: [line for line in j.server_lines if text in line]  # noqa: E731
            x0, y0, _, _ = j.geometry(window)
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            menu_click(j, window, MENU_DRIVE_AT)
            j.wait(lambda: said("' 0781:55") and said(" accepted"), "shared the first drive", timeout=15)
            for attempt in (1, 2):
                open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
                menu_click(j, window, MENU_SECOND_DRIVE_AT)
                j.wait(lambda: j.log().count("Notice: Could not share") >= attempt,
                       f"filed the refusal's notice ({attempt})", timeout=15)
                time.sleep(1.0)
                j.key("Escape")
            j.wait(lambda: "Client notices: 2" in j.log(), "heard the store hold both notices")

            def orange_dot():
                flat = b"".join(crop(picture(j.home.env), x0 + SESSION_DOT[0], y0 + SESSION_DOT[1], *SESSION_DOT[2:]))
                return sum(1 for i in range(0, len(flat), 3)
                           if flat[i] > 200 and 80 < flat[i + 1] < 190 and flat[i + 2] < 90)
            j.wait(lambda: orange_dot() >= 8, "showed the Connection button's orange dot", timeout=5)

            j.xdotool("mousemove", "--window", window, *map(str, SESSION_BUTTON_AT), "click", "1")
            time.sleep(1.0)
            px, py, pw, ph = x0 + SESSION_POPOVER[0], y0 + SESSION_POPOVER[1], *SESSION_POPOVER[2:]
            pic = picture(j.home.env)
            red = [(px + c // 3, py + r) for r, row in enumerate(crop(pic, px, py, pw, ph))
                   for c in range(0, len(row), 3) if row[c] > 170 and row[c + 1] < 90 and row[c + 2] < 90]
            j.screenshot(None, os.path.abspath("notices-clear-all.png"))
            if len(red) < 100:
                raise Failed(f"the Connection popover shows no red Clear All button ({len(red)} red pixels, "
                             "notices-clear-all.png)")
            cx = sorted(x for x, _ in red)[len(red) // 2]
            cy = sorted(y for _, y in red)[len(red) // 2]
            mark = j.log().count("Client notices: 0")
            j.xdotool("mousemove", str(cx), str(cy), "click", "1")
            j.wait(lambda: j.log().count("Client notice dismissed:") >= 2, "dismissed both notices with Clear All")
            j.wait(lambda: j.log().count("Client notices: 0") > mark,
                   "took the dismissed notices out of the client's store (its list heard empty)", timeout=5)
            j.key("Escape")
            time.sleep(0.5)
            j.wait(lambda: orange_dot() < 3, "took the Connection button's orange dot away", timeout=5)

            # A third refusal: only its own notice comes.
            open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_REMOVABLE_AT], MENU_DRIVE_LABEL)
            menu_click(j, window, MENU_SECOND_DRIVE_AT)
            j.wait(lambda: j.log().count("Notice: Could not share") >= 3, "filed the third refusal's notice",
                   timeout=15)
            time.sleep(1.0)
            j.key("Escape")
            last = re.findall(r"Client notices: (\d+)", j.log())[-1]
            if last != "1":
                raise Failed(f"after the third refusal the client's store holds {last} notices, not 1")
            j.closed_with_status_0(window)
    finally:
        end_process(sim)
        remove_scratch(folder)


USB_DRIVES_JOURNEYS = {
    "usb_drive_shared_from_menu_and_popover": usb_drive_shared_from_menu_and_popover,
    "usb_drive_unplugged_while_shared": usb_drive_unplugged_while_shared,
    "usb_drive_replugged_under_load": usb_drive_replugged_under_load,
    "usb_service_gone_while_shared": usb_service_gone_while_shared,
    "usb_service_stopped_while_shared": usb_service_stopped_while_shared,
    "usb_share_refused_by_the_server": usb_share_refused_by_the_server,
    "usb_two_drives_pulled_out_one_by_one": usb_two_drives_pulled_out_one_by_one,
    "refused_share_notices_cleared": refused_share_notices_cleared,
}
