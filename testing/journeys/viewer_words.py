"""Journeys of what the viewer says and shows as a person reads it: a
banner's whole text, shown long enough to be read; greyed menu items that
say why; what to do when this computer's USB service is missing or does not
answer; where a save panel opens."""
import os
import re
import time

from journey import Failed, Journey
import json
import peer_needed  # noqa: E402
import saving_connections  # noqa: E402
import shutil
import steps  # noqa: E402
import subprocess
from steps import bands_of, card_centre, read_ppm, text_bands  # noqa: E402
import screen_positions  # noqa: E402
from screen_positions import CARD_SIDE  # noqa: E402


def card_text_rows(j, window, centre):
    """The bands of rows with dark pixels (text, the icon) across the card
    around `centre` (window coordinates), top to bottom: a list of
    (first row, last row)."""
    width, height, rgb = read_ppm(j.screenshot(window, "banner.ppm"))
    return text_bands(width, height, rgb, centre)


def card_gone(j, window, centre):
    """Whether the pattern's colour bars show at full colour where the card
    lay (the card pales them): most pixels of its upper part saturated. The
    chequered box, black and white, may cover part of it."""
    width, _, rgb = read_ppm(j.screenshot(window, "banner.ppm"))
    cx, cy = centre
    total = saturated = 0
    for y in range(cy - CARD_SIDE // 2 + 10, cy + 20, 4):
        for x in range(cx - CARD_SIDE // 2 + 10, cx + CARD_SIDE // 2 - 10, 4):
            r, g, b = rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]
            total += 1
            saturated += max(r, g, b) - min(r, g, b) > 150
    return saturated > total * 0.3


def long_banner_read_whole(viewer, server):
    """With no smart card service the readers' banner comes up once
    Connection > Devices > Smartcard is clicked, "Smartcard Not Shared" and
    about 220 characters saying why and what to do ("Start it, for example
    with … then turn on Connection > Devices > Smartcard again."): the card
    shows the title and every line of the text (it showed two, the advice
    cut off), and it is still there 8 s later, gone within 20 s (it went
    after 4 s, whatever its length; the text takes about 14 s to read)."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"]) as j:
        steps.no_pcsc_service(j)
        window, _, _ = steps.session_before_the_smartcard_banner(j)
        steps.open_connection_submenu(j, window, screen_positions.MENU_DEVICES_AT, screen_positions.SMARTCARD_LABEL)
        steps.menu_click(j, window, screen_positions.MENU_SMARTCARD_AT)
        j.wait_log("Banner: Smartcard Not Shared", timeout=30)
        seen = time.monotonic()
        centre = card_centre(j)
        time.sleep(1)  # its fade-in and a frame
        bands = card_text_rows(j, window, centre)
        # The icon, the title, then the text's lines.
        lines = len(bands) - 2
        if lines < 6:
            j.screenshot(window, "banner-cut.png")
            raise Failed(f"the banner showed {lines} lines of its text (bands of dark rows {bands}); the text "
                         "needs six or more at the card's width")
        time.sleep(max(0.0, seen + 8 - time.monotonic()))
        later = card_text_rows(j, window, centre)
        if len(later) < 2 + lines:
            j.screenshot(window, "banner-gone.png")
            raise Failed(f"8 s after it came the banner was gone or cut ({len(later) - 2} lines), before a person "
                         "could read its text")
        j.wait(lambda: card_gone(j, window, centre), "took the banner away again",
               timeout=max(1.0, seen + 20 - time.monotonic()))
        print(f"  the banner showed {lines} lines of text, still 8 s later, gone after "
              f"{time.monotonic() - seen:.1f} s")
        j.closed_with_status_0(window, "the banner")


# Rows of the menus (the session window's pixels, the middle of each item's
# label) that the journeys below read: in View, "Metrics in Toolbar" and
# "File Storage…"; in Connection > Display, "High Pixel Density" and "High
# Color Accuracy" below it; in Connection > Devices, "Microphone" and the two
# rows under "Smartcard" and a divider.
VIEW_METRICS_ROW = 103
VIEW_FILE_STORAGE_ROW = 176
DISPLAY_DENSITY_ROW = 358
DISPLAY_COLOR_ROW = 388
DEVICES_MICROPHONE_ROW = 316
DEVICES_BELOW_SMARTCARD_ROWS = (443, 473)


def row_text(pic, popup, origin, row):
    """The pixels of text in the pop-up's item at `row` (window pixels, the
    label's middle): pixels darker than the menu's background and without
    colour (a label's, greyed or not), inside its frame, 7 rows above and
    below; 0 when the pop-up does not reach that row."""
    width, _, rgb = pic
    _, px, py, pw, ph = popup
    y = origin[1] + row
    if y - 7 < py + 6 or y + 7 > py + ph - 6:
        return 0
    count = 0
    for yy in range(y - 7, y + 8):
        line = rgb[(yy * width + px + 10) * 3:(yy * width + px + pw - 10) * 3]
        for i in range(0, len(line), 3):
            r, g, b = line[i], line[i + 1], line[i + 2]
            count += max(r, g, b) < 200 and max(r, g, b) - min(r, g, b) <= 12
    return count


def menu_rows(j, window, opener, rows, judge, what):
    """Opens a menu (`opener(window)`: the pop-up looked at) and reads the
    text of its `rows` until `judge(counts)` holds, opening it again a few
    times (the session's state reaches the menu a moment after it shows);
    returns the counts, or raises with the last ones and a screenshot."""
    origin = j.geometry(window)[:2]
    counts = None
    for _ in range(6):
        j.key("Escape")
        j.key("Escape")
        j.popups_gone()
        popup = opener(window)
        if popup:
            counts = [row_text(steps.picture(j.home.env), popup, origin, row) for row in rows]
            if judge(counts):
                j.key("Escape")
                j.key("Escape")
                return counts
        time.sleep(1.0)
    shot = j.screenshot(None, "menu-rows.png")
    raise Failed(f"{what} (the rows' text pixels {counts}; {shot})")


def open_view_menu(j):
    return lambda window: j.click_for_popup(window, screen_positions.VIEW_MENU_AT, over=screen_positions.MENU_METRICS_AT)


def open_connection_item(j, item_at, over):
    """Connection, then the submenu at `item_at`: the submenu's pop-up."""

    def opener(window):
        steps.open_connection_menu(j, window)
        return j.click_for_popup(window, item_at, over=over)
    return opener


def popover_text_bands(j, window, name):
    """Opens the header bar's popover `name` ("Devices") with a click and
    returns its bands of text rows (grey or darker pixels without colour,
    inside its frame), top to bottom, then closes it."""
    at = steps.header_button_at(j, name)
    for _ in range(5):
        j.key("Escape")
        j.popups_gone()
        popup = j.click_for_popup(window, at)
        if popup:
            break
    else:
        raise Failed(f"the {name} popover never showed")
    time.sleep(0.5)  # laid out and drawn
    width, _, rgb = steps.picture(j.home.env)
    _, px, py, pw, ph = popup

    def grey(y):
        line = rgb[(y * width + px + 12) * 3:(y * width + px + pw - 12) * 3]
        return any(max(line[i:i + 3]) < 170 and max(line[i:i + 3]) - min(line[i:i + 3]) <= 12
                   for i in range(0, len(line), 3))

    bands = bands_of(range(py + 10, py + ph - 10), grey)
    j.key("Escape")
    j.popups_gone()
    return bands


def greyed_items_say_why(viewer, server):
    """A session with a server that offers no file storage, on a screen at
    scale 1: View > "File Storage…" is greyed and says why on its own line
    ("File Storage… (not offered by this server)"), and Connection > Display
    > "High Pixel Density" likewise ("… (no effect at scale 1)"): each label
    reads wider than its neighbour of about its own length ("Metrics in
    Toolbar", "High Color Accuracy"), in the menus' pixels. The items were
    greyed with nothing to say why, and a person could not tell a fault
    from a feature the server or the screen does not have."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = steps.connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        metrics, storage = menu_rows(j, window, open_view_menu(j), [VIEW_METRICS_ROW, VIEW_FILE_STORAGE_ROW],
                                     lambda c: c[0] > 0 and c[1] > 1.2 * c[0],
                                     "View > File Storage… is greyed without saying why: its label is no wider "
                                     "than \"Metrics in Toolbar\"")
        density, colour = menu_rows(
            j, window, open_connection_item(j, screen_positions.MENU_DISPLAY_AT, screen_positions.MENU_AVSYNC_AT),
            [DISPLAY_DENSITY_ROW, DISPLAY_COLOR_ROW], lambda c: c[1] > 0 and c[0] > 1.2 * c[1],
            "Connection > Display > High Pixel Density is greyed without saying why: its label is no wider than "
            "\"High Color Accuracy\"")
        print(f"  text pixels: File Storage {storage} (Metrics in Toolbar {metrics}), High Pixel Density {density} "
              f"(High Color Accuracy {colour})")
        j.closed_with_status_0(window, "the greyed items")


def usb_service_missing_said_where_devices_are(viewer, server):
    """A server that offers USB redirection (`zul-demo-server --usb`) and
    this computer without the USB service (its socket folder,
    ZUL_USB_DAEMON_DIR, does not exist): Connection > Devices shows, below
    Smartcard, two greyed lines, "Removable devices: USB service isn't
    installed" and how to install it (in the submenu's pixels: rows with
    more text than "Microphone"'s: "Smartcard" above them says why it is
    greyed when the server offers no smart cards), and the Devices popover says so under
    Removable devices (three lines of text more than without USB offered:
    the heading, what is wrong, what to do). Then with the folder there and no service
    answering in it: the notice says the service isn't responding and how
    to start it ("sudo systemctl start ….service", the log's "Notice:"
    line), and the menu's lines and the popover say so too. Removable
    devices was left out of the menu and the popover, so a person never
    learnt that the server offered it; not answering, the popover said "No
    devices connected" and the notice "USB service isn't responding." and
    nothing to do."""
    # The popover's lines without USB offered, as the other lines are
    # counted against them.
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = steps.connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        alone = len(popover_text_bands(j, window, "Devices"))
        j.closed_with_status_0(window, "no USB offered")
    for case in ("not installed", "not responding"):
        with Journey(viewer, server, ["--pattern", "jpeg", "--usb"]) as j:
            folder = os.path.join(j.home.root, "usb-service")
            if case == "not responding":
                os.makedirs(folder, mode=0o700)
            j.home.env["ZUL_USB_DAEMON_DIR"] = folder
            window = steps.connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            counts = menu_rows(j, window, open_connection_item(j, screen_positions.MENU_DEVICES_AT, screen_positions.MENU_SMARTCARD_AT),
                               [DEVICES_MICROPHONE_ROW, *DEVICES_BELOW_SMARTCARD_ROWS],
                               lambda c: c[0] > 0 and all(n > 1.5 * c[0] for n in c[1:]),
                               f"USB service {case}: Connection > Devices says nothing about Removable devices "
                               "below Smartcard")
            print(f"  {case}: text pixels below Smartcard {counts[1:]} (Microphone {counts[0]})")
            # The Devices popover: under the lines it has without USB (the
            # speakers and the microphone), Removable devices, what is wrong
            # and what to do.
            lines = len(popover_text_bands(j, window, "Devices"))
            print(f"  {case}: the Devices popover's lines of text: {lines} ({alone} without USB offered)")
            if lines < alone + 3:
                shot = j.screenshot(None, "devices-popover.png")
                raise Failed(f"USB service {case}: the Devices popover has {lines} lines of text, {alone} without USB "
                             f"offered: not Removable devices, what is wrong and what to do ({shot})")
            notices = [line for line in j.log().splitlines() if "Notice: Removable devices: " in line]
            if case == "not installed" and notices:
                raise Failed(f"with no USB service installed a notice came as well, at every session: {notices}")
            if case == "not responding":
                notices = j.wait(lambda: [line for line in j.log().splitlines()
                                          if "Notice: Removable devices: " in line],
                                 "filed a notice that the USB service does not answer", timeout=10)
                if not re.search(r"USB service isn't responding\. Start it with \"sudo systemctl start \S+\.service\"",
                                 notices[-1]):
                    raise Failed(f"the notice does not say how to start the USB service: {notices[-1]!r}")
            j.closed_with_status_0(window, f"the USB service {case}")


def connection_saved_where_documents_are(viewer, server):
    """Connection > Save As… in a viewer started from a folder of its own
    (as a desktop starts programs wherever it likes): the panel opens in the
    person's documents folder (XDG_DOCUMENTS_DIR, ~/Documents here), so the
    proposed name taken with Return saves "127.0.0.1.zul" there, and nothing
    lands in the folder the viewer was started from. The panel opened in
    the working folder and the file went there, where nobody looks."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        home = j.home.env["HOME"]
        documents = os.path.join(home, "Documents")
        started = os.path.join(home, "started-here")
        os.makedirs(documents)
        os.makedirs(started)
        with open(os.path.join(j.home.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
        before = os.getcwd()
        os.chdir(started)
        try:
            window = steps.connect_and_focus(j)
        finally:
            os.chdir(before)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        j.activate(window)
        steps.choose_in_connection_menu(j, window, saving_connections.MENU_SAVE_AS_AT, lambda: j.windows("Save"),
                                           "opened the save panel")
        panel = j.windows("Save")[0]
        j.activate(panel)
        time.sleep(0.5)  # the panel takes the keyboard as it shows
        j.key("Return")
        j.wait(lambda: not j.windows("Save"), "closed the save panel on Return")
        j.wait(lambda: os.listdir(documents) or os.listdir(started), "saved the connection file", timeout=10)
        print(f"  ~/Documents: {os.listdir(documents)}, the starting folder: {os.listdir(started)}")
        if os.listdir(started):
            raise Failed(f"the file went into the folder the viewer was started from: {os.listdir(started)}")
        if os.listdir(documents) != ["127.0.0.1.zul"]:
            raise Failed(f"~/Documents holds {os.listdir(documents)}, not the proposed 127.0.0.1.zul")
        j.closed_with_status_0(window, "the saved connection")


# In the Dashboard window (its pixels): the Copy button, and the columns
# right of the charts' plots that their value axes' labels take.
DASHBOARD_COPY_AT = (390, 24)
# The value axis at its narrowest, right of the plot: a frame rate's labels
# ("12 fps") fit it, so its chart's drawing area ends this far right of its
# plot, and every chart's area ends there (the charts are as wide).
NARROWEST_AXIS = 56


def chart_rows(width, rgb, x_from, x_to, y_from, y_to):
    """The rows of the picture between `y_from` and `y_to` holding text
    (grey pixels, each channel under 170) between the columns `x_from` and
    `x_to`: {row: (first column, last column)}."""
    rows = {}
    for y in range(y_from, y_to):
        xs = []
        for x in range(x_from, x_to):
            r, g, b = rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]
            if max(r, g, b) < 170 and max(r, g, b) - min(r, g, b) < 20:
                xs.append(x)
        if xs:
            rows[y] = (xs[0], xs[-1])
    return rows


def dashboard_says_what_it_shows(viewer, server):
    """View > Dashboard… in a session of about 750 kbit/s (the pattern's
    frames every 250 ms): the Bandwidth Usage chart's value axis reads
    "1000 kbps" whole, the label ending inside the chart (its right end at
    least 3 pixels left of where the charts' drawing areas end, the frame
    rate's plot and its narrowest axis), where a fixed axis cut it to "1000
    kbp"; and Copy puts the session's JSON on the clipboard with the
    relative mouse mode under "relativeMouseMode" (it was "mouse", which
    says nothing of what it holds), read back with xclip."""
    if not shutil.which("xclip"):
        peer_needed.unavailable("xclip is not installed (scripts/deps/tests/usb.txt)")
    with Journey(viewer, server, ["--pattern", "jpeg"], frame_interval=250) as j:
        window = steps.connect_and_focus(j)
        panel = steps.open_dashboard(j, window, screen_positions.VIEW_MENU_AT, screen_positions.MENU_VIEW_DASHBOARD_AT)
        # The charts' labels in the window's right third: per chart the value
        # axis's five (4 pixels right of the plot), the time axis's "now"
        # (right-aligned to the plot's right edge) and the legend's "Peak"
        # over its value. The bandwidth chart comes first, the frame rate's
        # second.

        def measured():
            width, height, rgb = read_ppm(j.screenshot(panel, "dashboard.ppm"))
            rows = chart_rows(width, rgb, width * 2 // 3, width - 8, 150, min(height, 700))
            bands, start, last = [], None, None
            for y in sorted(rows):
                if start is None or y > last + 1:
                    if start is not None:
                        bands.append((start, last))
                    start = y
                last = y
            if start is not None:
                bands.append((start, last))
            if len(bands) < 14:
                return None
            extent = [(min(rows[y][0] for y in range(a, b + 1)), max(rows[y][1] for y in range(a, b + 1)))
                      for a, b in bands]
            # The same for 4 s on end: the rate's peak (and so the axis) has
            # grown to the stream's pace over the session's first seconds.
            now = time.monotonic()
            if not seen or seen[-1][1] != (extent[0], extent[13]):
                seen.append((now, (extent[0], extent[13])))
            return seen[-1][1] if now - seen[-1][0] >= 4 else None
        seen = []
        top, now_rate = j.wait(measured, "drew the Bandwidth Usage and Framerate charts, settled", timeout=30)
        area_end = now_rate[1] + NARROWEST_AXIS
        print(f"  the bandwidth axis's top label spans columns {top[0]}-{top[1]}; the charts' areas end at "
              f"{area_end}")
        if top[1] > area_end - 3:
            raise Failed(f"the bandwidth axis's top label runs to column {top[1]}, the edge of the chart's drawing "
                         f"area ({area_end}): cut off")
        subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], env=j.home.env, timeout=30)
        j.activate(panel)
        j.xdotool("mousemove", "--window", panel, *map(str, DASHBOARD_COPY_AT), "click", "1")

        def copied():
            out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=j.home.env, capture_output=True,
                                 text=True, timeout=30)
            try:
                return json.loads(out.stdout) if out.returncode == 0 and out.stdout.strip() else None
            except ValueError:
                return None
        info = j.wait(copied, "put the session's JSON on the clipboard with Copy", timeout=10)
        features = info.get("features", {})
        print(f"  the copied features: {features}")
        if "mouse" in features or features.get("relativeMouseMode") is not False:
            raise Failed(f"the copied JSON does not name the relative mouse mode as such: {features}")
        j.key("Escape")
        j.wait(lambda: not j.windows("Dashboard"), "closed the Dashboard with Escape")
        j.closed_with_status_0(window, "the Dashboard")


VIEWER_WORDS_JOURNEYS = {
    "long_banner_read_whole": long_banner_read_whole,
    "greyed_items_say_why": greyed_items_say_why,
    "usb_service_missing_said_where_devices_are": usb_service_missing_said_where_devices_are,
    "connection_saved_where_documents_are": connection_saved_where_documents_are,
    "dashboard_says_what_it_shows": dashboard_says_what_it_shows,
}
