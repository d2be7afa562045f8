"""Journeys of the viewer's menus, settings and the windows they open, as a
person uses them: what a setting does on the real session, whether it holds
after a restart, and what a value that cannot work is told."""
import os
import re
import time

from journey import Failed, Journey, Popups, SoundServer, need_tools
import re
import shlex
import shutil
import signal
import subprocess
from journey import STREAM_PACE, TIMEOUT  # noqa: E402
from steps import (_soon, choose_in_connection_menu, connect_and_focus, crop, dark_pixels, dark_share, label_darkness,
                   menu_click, no_pcsc_service, open_connection_menu, open_connection_submenu, picture,
                   placed_buttons)  # noqa: E402
import steps  # noqa: E402
from urllib.parse import unquote, urlparse
import screen_positions  # noqa: E402
from screen_positions import (DEVICES_BUTTON_AT, MENU_DEVICES_AT, MENU_METRICS_AT, MENU_SCREENSHOT_AT,
                              MENU_SMARTCARD_AT, VIEW_MENU_AT)  # noqa: E402
import fixtures  # noqa: E402
from fixtures import PcscService  # noqa: E402


def settings_file(j):
    return os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul", "defaults.ini")


def stored(j):
    path = settings_file(j)
    return open(path).read() if os.path.exists(path) else ""


def write_settings(j, lines):
    os.makedirs(os.path.dirname(settings_file(j)), mode=0o700, exist_ok=True)
    with open(settings_file(j), "w") as f:
        f.write("[defaults]\n" + "".join(f"{line}\n" for line in lines))


def open_settings(j, window):
    """Control+comma on the start view until Connection Settings show; the
    panel's window."""
    return j.open_by_key(window, "ctrl+comma", "Connection Settings",
                         "opened Connection Settings with Control+comma")[0]


def start_view(j):
    j.open_viewer(start_view=True)
    window = j.window()
    j.activate(window)
    j.wait_log("Header bar buttons: ")  # the start view is laid out
    return window


# From the transport's list, which has the focus as the panel opens: the
# TCP port, its two steppers, the UDP port, its two, then the proxy's type.
TABS_TO_PROXY_TYPE = 7
# The proxy types' list in its order: None, System, SOCKS, HTTP, HTTPS.
HTTP_IN_LIST = 3


def connection_settings_proxy_needs_its_host(viewer, server):
    """Connection Settings by keyboard: the proxy's type HTTP picked in its
    list, its host field emptied and Return: the panel stays, stores
    nothing and says the proxy has no host and what to enter (it applied
    the empty host, and each connection then failed with "Invalid server
    name (name: '')", naming neither the proxy nor the field); a host with
    a blank in it ("proxy 3128") is refused the same way, naming it. The
    host typed and Return apply HTTP with its usual port, 8080 (the panel
    kept SOCKS's 1080 and applied it). With the port of a running HTTP
    proxy (tinyproxy) typed in, a session link typed on the start view
    goes through that proxy and the server confirms the session, and so
    it does again after the viewer is started anew. A proxy stored without
    a host (an older viewer applied it) makes the start screen say that the
    proxy in Connection Settings has no host, where it said "Invalid server
    name (name: '')" alone."""
    need_tools(("tinyproxy", "tinyproxy"))
    with Journey(viewer, server, pixels=False) as j:
        proxy = fixtures.TinyProxy(j.home.root, "Allow 127.0.0.1")
        try:
            window = start_view(j)
            link = f"zul://127.0.0.1:{j.port}?authToken=demo-token&transport=websocket#demo"
            panel = lambda: j.windows("Connection Settings")  # noqa: E731

            def to_proxy_host():
                j.key(*["Tab"] * TABS_TO_PROXY_TYPE)
                j.key("Tab")

            open_settings(j, window)
            # The type's list opens on Space; Home, then down to HTTP.
            j.key(*["Tab"] * TABS_TO_PROXY_TYPE)
            j.key("space")
            j.wait(lambda: j.popups(), "opened the proxy types' list")
            j.key("Home", *["Down"] * HTTP_IN_LIST, "Return")
            j.wait(lambda: not j.popups(), "closed the proxy types' list")
            j.key("Tab", "ctrl+a", "BackSpace", "Return")
            said = "Connection Settings: The proxy has no host: enter its host name or IP address, or choose the type None."
            j.wait(lambda: said in j.log() or not panel(), "said the proxy has no host, or closed the panel")
            if not panel() or "proxyType" in stored(j):
                raise Failed(f"Return applied an HTTP proxy without a host: the panel closed, stored {stored(j)!r}")
            j.type("127.0.0.1")
            j.key("Return")
            j.wait(lambda: not panel(), "applied the proxy's host with Return (the panel stayed open)")
            j.wait(lambda: "proxyType=s:http" in stored(j), "stored the HTTP proxy")
            if "proxyHostname=s:127.0.0.1" not in stored(j) or "proxyPort=i:8080" not in stored(j):
                raise Failed(f"HTTP picked and applied with its port left as shown stored {stored(j)!r}, "
                             "not the host typed and HTTP's usual port 8080")

            # A blank inside the host: refused, naming it.
            open_settings(j, window)
            to_proxy_host()
            j.key("ctrl+a", "BackSpace")
            j.type("proxy 3128")
            j.key("Return")
            blank = 'Connection Settings: The proxy\'s host "proxy 3128" has a blank in it'
            j.wait(lambda: blank in j.log() or not panel(), "said the proxy's host has a blank, or closed the panel")
            if not panel() or "proxy 3128" in stored(j):
                raise Failed(f"Return applied the proxy host 'proxy 3128': stored {stored(j)!r}")
            j.key("Escape")
            j.wait(lambda: not panel(), "closed the panel with Escape")

            # The running proxy's port, then a session through it.
            open_settings(j, window)
            to_proxy_host()
            j.key("Tab", "ctrl+a", "BackSpace")
            j.type(str(proxy.port))
            j.key("Return")
            j.wait(lambda: f"proxyPort=i:{proxy.port}" in stored(j), f"stored the proxy's port {proxy.port}")
            for start in ("the first start", "a second start"):
                if start == "a second start":
                    j.proc.terminate()
                    j.wait_exit()
                    window = start_view(j)
                mark = j.mark()
                j.activate(window)
                j.type(link)
                j.key("Return")
                j.wait(lambda: "(proxy Http)" in j.log(), f"asked for the connection through the HTTP proxy at {start}")
                j.wait_record(lambda e: e["event"] == "session_confirmed",
                              f"confirmed the session opened through the proxy at {start}", mark)

            # A proxy stored without a host (by an older viewer, or by hand):
            # the start screen points at the proxy's host, not at the server.
            j.proc.terminate()
            j.wait_exit()
            write_settings(j, ["proxyType=s:http", "proxyHostname=s:", f"proxyPort=i:{proxy.port}"])
            window = start_view(j)
            j.type(link)
            j.key("Return")
            said = j.wait(lambda: [ln for ln in j.log().splitlines() if "Start screen: " in ln],
                          "said why the session through a proxy without a host did not open")[-1]
            if "The proxy in Connection Settings has no host" not in said:
                raise Failed(f"with the proxy's host empty the start screen said {said.split('Start screen: ')[-1]!r}, "
                             "not that the proxy in Connection Settings has no host")
        finally:
            proxy.close()


# The panel's rows that hold the transport's description (the 1280x1024
# screen, the theme's sizes), in its window's pixels.
DESCRIPTION_ROWS = (60, 150)


def panel_picture(j, panel):
    return steps.picture(j.home.env, panel)


def connection_settings_show_every_row(viewer, server):
    """Connection Settings on a 1280x1024 screen, opened by Control+comma
    over the start view (a table of cases: the stored proxy System, and
    HTTP with a password, which shows every row): all its rows show at
    once, so the wheel over the panel scrolls nothing (its pixels stay as
    they were), and Escape closes it. The panel was 360 pixels wide, which
    wrapped the transport's description into one line more than its height
    was measured for: its last row stood cut off above the buttons, to be
    scrolled to, while the screen had room below."""
    cases = [
        ("the system's proxy", []),
        ("an HTTP proxy with a password", ["proxyType=s:http", "proxyHostname=s:proxy.example",
                                           "proxyRequirePassword=b:true", "proxyUsername=s:ann"]),
    ]
    with Journey(viewer, server) as j:
        failures = []
        for what, lines in cases:
            write_settings(j, lines)
            window = start_view(j)
            panel = open_settings(j, window)
            _, _, w, h = j.geometry(panel)

            def description():
                """The rows of the transport's description, under the first
                row: the wheel scrolls them up if anything is cut off, and
                nothing there lights with the pointer or the focus (the
                transport's list, focused, draws its ring when the panel
                gets the keyboard, which on a loaded machine came late)."""
                pw, _, rgb = panel_picture(j, panel)
                return rgb[DESCRIPTION_ROWS[0] * pw * 3:DESCRIPTION_ROWS[1] * pw * 3]

            def settled():
                first = description()
                time.sleep(0.3)
                return first if description() == first else None

            # The pointer rests on the panel first: what it hovers is drawn
            # lit before the picture the wheel is judged against.
            j.xdotool("mousemove", "--window", panel, str(w // 2), str(h // 3))
            before = j.wait(settled, f"{what}: drew the panel")
            for _ in range(3):
                j.xdotool("click", "5")
            moved = steps._soon(lambda: description() != before, timeout=1.5)
            print(f"{what}: the panel {w}x{h}, {'scrolled' if moved else 'nothing to scroll'} under the wheel")
            if moved:
                failures.append(f"{what}: the panel ({w}x{h}) scrolled under the wheel: rows were cut off")
            j.key("Escape")
            j.wait(lambda: not j.windows("Connection Settings"), f"{what}: closed the panel with Escape")
            j.proc.terminate()
            j.wait_exit()
        if failures:
            raise Failed("; ".join(failures))


# The least height of a line of a banner's title (its larger letters) in
# pixels: the text's lines below it are lower.
TITLE_LINE_HEIGHT = 15


def title_lines(j, window):
    """The banner title's lines of text: the bands of rows holding dark
    pixels (each channel under 90) across the card's middle after its
    symbol's, as high as the title's letters make them (the card lays its
    texts out by their length: the text's lines below are lower); the
    height of each. None while no card is up."""
    centre = steps.card_centre(j, window)
    width, height, rgb = steps.read_ppm(j.screenshot(None, "banner-title.ppm"))
    if not steps.card_up(width, rgb, centre):
        return None
    lines = []
    for top, bottom in steps.text_bands(width, height, rgb, centre)[1:]:
        if bottom - top + 1 < TITLE_LINE_HEIGHT:
            break
        lines.append(bottom - top + 1)
    return lines


def settings_file_replaced_said_whole(viewer, server):
    """A defaults.ini holding a line written by hand that the key file does
    not take, and a session opened: the banner over the desktop reads its
    title whole, "Settings File Replaced" on the two lines the card's width
    needs (on one line it was cut to "Settings File Replac\u2026", as were
    "Connection Status: Unstable" and "Keyboard Forwarding Unavailable"),
    and its detail, which the banner has two lines for and takes away
    within seconds, is filed as a notice (the log's "Notice:" line, with
    where the old file is kept, which holds it byte for byte), so that the
    Connection button shows its orange dot (its pixels) and its popover
    keeps the whole text. Before, nothing but the cut banner said it."""
    # A sound server of its own: without one the speakers' banner would
    # take the place of the one judged.
    sound = SoundServer()
    try:
        settings_file_replaced_in_a_session(viewer, server, sound)
    finally:
        sound.close()


def settings_file_replaced_in_a_session(viewer, server, sound):
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        j.home.env["PULSE_SERVER"] = sound.server
        write_settings(j, [f"connectionWebPort=i:{j.port}", "proxyPort 3128 (written by hand)"])
        old = stored(j)
        j.open_viewer()
        window = j.window()
        j.wait_log("Banner: Settings File Replaced")
        seen = []

        def title_drawn():
            # Drawn once its lines stay the same from one look to the next
            # (the banner fades in).
            lines = title_lines(j, window)
            seen.append(lines)
            return lines if len(seen) > 1 and lines and lines == seen[-2] else None

        lines = j.wait(title_drawn, "drew the banner's title", timeout=4)
        print(f"the banner's title: {len(lines)} lines, {lines} pixels high")
        if len(lines) != 2:
            raise Failed(f"the banner's title \"Settings File Replaced\" shows on {len(lines)} lines, not the two "
                         "its words need at the card's width: cut off")

        notice = j.wait(lambda: [ln for ln in j.log().splitlines() if "Notice: Settings File Replaced: " in ln],
                        "filed the settings file's trouble as a notice", timeout=5)[0]
        kept = notice.split("The old file is kept as ", 1)[-1].split("; copy what you need from it.")[0]
        if not os.path.exists(kept) or open(kept).read() != old:
            raise Failed(f"the notice names {kept!r} as the old file, which does not hold it: {notice!r}")
        x0, y0, _, _ = j.geometry(window)

        def orange_dot():
            pic = steps.picture(j.home.env)
            flat = b"".join(steps.crop(pic, x0 + screen_positions.SESSION_DOT[0], y0 + screen_positions.SESSION_DOT[1],
                                          *screen_positions.SESSION_DOT[2:]))
            return sum(1 for i in range(0, len(flat), 3) if flat[i] > 200 and 80 < flat[i + 1] < 190 and flat[i + 2] < 90)
        j.wait(lambda: orange_dot() >= 8, "showed the Connection button's orange dot for the notice", timeout=5)


def client_place(j, window):
    """Where `window` lies on the screen: (x, y, width, height), as the X
    server has it (xwininfo's absolute upper-left corner; xdotool's
    position counts the frame's left and top once more)."""
    out = subprocess.run(["xwininfo", "-id", window], env=j.home.env, capture_output=True, text=True,
                         timeout=30).stdout
    value = lambda name: int(out.split(name + ":", 1)[1].split()[0])  # noqa: E731
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


def frame_extents(j, window):
    """The window manager's frame around `window`: (left, right, top,
    bottom) in pixels (_NET_FRAME_EXTENTS), none until it is framed."""
    out = subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], env=j.home.env, capture_output=True,
                         text=True, timeout=30).stdout
    if "=" not in out:
        return None
    return tuple(int(v) for v in out.split("=", 1)[1].split(","))


def framed_place(j, window, what):
    """Where `window` and the window manager's frame around it lie once it
    is mapped and framed (the same place from one look to the next, its
    frame known): the frame's (x, y, width, height), printed with the
    window's own."""
    seen = []

    def placed():
        seen.append((client_place(j, window), frame_extents(j, window)))
        return seen[-1] if len(seen) > 1 and seen[-1] == seen[-2] and seen[-1][1] else None

    (x, y, w, h), (left, right, top, bottom) = j.wait(placed, f"placed the {what}", timeout=10)
    frame = (x - left, y - top, w + left + right, h + top + bottom)
    print(f"{what}: {w}x{h} at {x},{y}, its frame {frame[2]}x{frame[3]} at {frame[0]},{frame[1]}")
    return frame


def dashboard_opens_on_the_screen(viewer, server):
    """The session window where a person leaves it at the screen's top
    (its place kept in the user defaults, as the viewer keeps it), View >
    Dashboard\u2026 clicked in the menu bar: the Dashboard window, centred over
    the session window as far as the screen allows, lies wholly on the
    1280x1024 screen with its title bar (its frame, as the window manager
    placed it); Escape closes it and a letter typed then reaches the
    server. Centred alone, its frame stood 51 pixels above the screen's top, its
    title bar and its tabs (Metrics, Connection, Extensions) out of reach."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        write_settings(j, ["windowFrame@Belvar ZUL=s:0 0 1024 768"])
        window = steps.connect_and_focus(j)
        x0, y0, _, _ = j.geometry(window)
        if y0 > 60:
            raise Failed(f"the session window opened at {x0},{y0}, not at the screen's top where it was kept")

        panel = steps.open_dashboard(j, window, screen_positions.VIEW_MENU_AT, screen_positions.MENU_VIEW_DASHBOARD_AT)
        frame = framed_place(j, panel, "Dashboard window")
        if frame[0] < 0 or frame[1] < 0 or frame[0] + frame[2] > 1280 or frame[1] + frame[3] > 1024:
            raise Failed(f"the Dashboard window's frame ({frame[2]}x{frame[3]} at {frame[0]},{frame[1]}) runs off "
                         "the 1280x1024 screen: its title bar or an edge is out of reach")
        j.activate(panel)
        j.key("Escape")
        j.wait(lambda: not j.windows("Dashboard"), "closed the Dashboard window on Escape")
        j.typed_key_reaches_the_server(window, "the Dashboard closed by Escape")


def dashboard_button_pressed_while_the_sidebar_shows(viewer, server):
    """The header bar's Dashboard button stands pressed (a toggle's darker
    face) while the dashboard shows beside the desktop, and not once it is
    hidden again: clicked on, then off, the button's face follows each
    time, with the pointer away from it (it kept the look it was made with,
    so nothing told the person the sidebar was the button's doing)."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = connect_and_focus(j)
        j.wait_log("Status changed to ConnectedStreaming")

        def header_line():
            found = re.findall(r'Header bar buttons: (.*"Dashboard".*)', j.log())
            return found[-1] if found else None
        placed = j.wait(header_line, "laid out the session's buttons in the header bar", timeout=15)
        # Laid out again as the session's buttons come: the place that held
        # for half a second.
        for _ in range(20):
            time.sleep(0.5)
            if header_line() == placed:
                break
            placed = header_line()
        bx, by = map(int, re.search(r'"Dashboard" (\d+),(\d+)', placed).groups())
        x0, y0, w, h = j.geometry(window)
        screen = Popups(j.home.env["DISPLAY"])

        def face():
            # The button's face around its centre: the mean of the green
            # channel, the label's own pixels the same either way.
            data = screen.area(x0 + bx - 20, y0 + by - 9, 40, 18)
            green = data[1::4]
            return sum(green) / len(green)

        def away():
            j.xdotool("mousemove", "--window", window, str(w // 2), str(h - 40))
            time.sleep(0.3)
        try:
            away()
            plain = face()
            faces = [("before", plain)]
            for n, (state, pressed) in enumerate((("shown", True), ("hidden", False), ("shown", True)), start=1):
                j.xdotool("mousemove", "--window", window, str(bx), str(by), "click", "1")
                j.wait(lambda: j.log().count(f"Dashboard sidebar {state}") >= (n + 1) // 2,
                       f"had the Dashboard sidebar {state} by the button")
                away()
                if pressed:
                    ok = j.wait(lambda: face() < plain - 6 and face(), f"drew the Dashboard button pressed with the "
                                f"sidebar {state} (face {face():.1f}, {plain:.1f} unpressed)", timeout=5)
                else:
                    ok = j.wait(lambda: abs(face() - plain) < 2 and face(),
                                f"drew the Dashboard button unpressed with the sidebar hidden (face {face():.1f}, "
                                f"{plain:.1f} before)", timeout=5)
                faces.append((state, ok))
        finally:
            screen.close()
        print("  the Dashboard button's face: " + ", ".join(f"{state} {value:.1f}" for state, value in faces))
def start_view_after_menus_by_keyboard(viewer, server):
    """The start view without the mouse, around its menus: F10 opens the
    first menu and Escape closes it, and the address typed then, as soon as
    the menu is gone, lands in the field whole (GTK left the keyboard on the
    menu bar's title, where it went nowhere; then the keyboard came back a
    moment after Escape, and the first letters typed before it were lost);
    F10 and Return open the About box, Escape closes it, and the address
    typed then connects: the server confirms the session."""
    with Journey(viewer, server, pixels=False) as j:
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        about = lambda: j.windows("About Belvar ZUL")  # noqa: E731
        address = f"127.0.0.1:{j.port}?authToken=demo-token&transport=websocket#demo"

        if not j.key_for_popup("F10", timeout=TIMEOUT):
            raise Failed("F10 showed no menu on the start view")
        j.key("Escape")
        if not j.popups_gone(timeout=TIMEOUT):
            raise Failed("Escape left the menu F10 opened on the start view")
        j.type("typed-after-the-menu")
        j.key("Return")
        j.wait_log("Connect requested: ")
        asked = re.findall(r"Connect requested: (\S*)", j.log())[-1]
        if asked != "typed-after-the-menu":
            raise Failed(f"the address typed as soon as Escape closed the menu arrived as {asked!r}, not "
                         "'typed-after-the-menu' (its first letters went to the menu bar)")
        j.wait_log("Start screen: Connection Error")  # no such host

        j.activate(window)
        if not j.key_for_popup("F10", timeout=TIMEOUT):
            raise Failed("F10 showed no menu on the start view after the failed connection")
        j.key("Return")  # the first item: About
        j.wait(about, "opened the About box with F10 and Return")
        j.key("Escape")
        j.wait(lambda: not about(), "closed the About box with Escape")
        j.activate(window)
        time.sleep(0.3)
        j.key("ctrl+a", "BackSpace")
        j.type(address)
        j.key("Return")
        j.wait_log("Flow state: connected")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session typed after the About box")
TOOLBAR_READOUT_ROWS = (16, 20)  # y and height
TOOLBAR_READOUT_UNTIL = 380


def metrics_in_toolbar_from_the_view_menu(viewer, server):
    """View > Metrics in Toolbar does what it says: off (the default), the
    header bar's Dashboard button shows no frame rate and latency; clicked
    in the menu bar, the readout shows ("NN fps NN ms" left of "Dashboard",
    the row's dark pixels grow); clicked again, it goes. The readout once
    showed whatever the toggle said, and the toggle changed nothing."""
    # Ten frames a second: the readout's two-figure frame rate is its ink.
    with Journey(viewer, server, ["--pattern", "jpeg"], frame_interval=STREAM_PACE) as j:
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        buttons = j.wait(lambda: (found := placed_buttons(j, "Header bar")) and "Dashboard" in found and found,
                         "laid out the header bar's Dashboard button")
        start = int(buttons["Input"][0]) + 26

        def readout_ink():
            time.sleep(1.0)  # the readout's figures come once a second
            x0, y0, _, _ = j.geometry(window)
            y, h = TOOLBAR_READOUT_ROWS
            # Up to past the Connection button's label, where the viewer
            # last logged it: the readout widens the Dashboard button and
            # moves the buttons after it right (further still when the
            # server's devices add a Devices button before them).
            connection = placed_buttons(j, "Header bar").get("Connection")
            until = max(TOOLBAR_READOUT_UNTIL, connection[0] + 45) if connection else TOOLBAR_READOUT_UNTIL
            return dark_pixels(crop(picture(j.home.env), x0 + start, y0 + y, until - start, h))

        def toggle(done):
            """Clicks View > Metrics in Toolbar (again, should the menu
            have opened a moment late) until the row's ink says `done`."""
            ink = None
            ink = None

            def reached():
                nonlocal ink
                ink = readout_ink()
                return done(ink)
            for _ in range(3):
                j.key("Escape")
                j.popups_gone()
                if not j.click_for_popup(window, VIEW_MENU_AT, over=MENU_METRICS_AT):
                    continue
                j.xdotool("mousemove", "--window", window, *map(str, MENU_METRICS_AT), "click", "1")
                if _soon(reached):
                    break
            return ink

        off = readout_ink()
        on = toggle(lambda ink: ink >= off + 40)
        off_again = toggle(lambda ink: abs(ink - off) <= 20)
        print(f"dark pixels in the header bar's row: {off} off, {on} with Metrics in Toolbar, {off_again} off again")
        if on < off + 40:
            raise Failed(f"View > Metrics in Toolbar added no readout to the toolbar (dark pixels {off} -> {on})")
        if abs(off_again - off) > 20:
            raise Failed(f"View > Metrics in Toolbar off left the readout (dark pixels {off}, on {on}, off again {off_again})")
MENU_MOUSE_AT = (243, 383)
MENU_CONTROL_CLICK_AT = (513, 397)
CONTROL_CLICK_CHECK = (392, 389, 16, 16)
CONTROL_CLICK_LABEL = (420, 392, 170, 10)


def settings_from_the_connection_menu(viewer, server):
    """The Connection menu's settings do what they say: Mouse > "Ctrl + Left
    Click as Right Click", clicked in the menu bar, makes a Ctrl+click reach
    the server as the right button (before: a left click with Ctrl) and the
    item shows its check mark when the menu opens again; Devices >
    "Smartcard" attaches the card readers (the server is told). The menu's
    toggles once changed nothing and showed no state. The readers are
    attached only where a PC/SC service answers: a pcscd (the one running,
    or one started for the journey)."""
    with PcscService(), Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"]) as j:
        j.home.env.pop("PCSCLITE_CSOCK_NAME", None)
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")

        def ctrl_click():
            mark = j.mark()
            j.xdotool("mousemove", "--window", window, "500", "600", "keydown", "ctrl", "click", "1", "keyup", "ctrl")
            j.wait_record(lambda e: e["event"] == "button" and e["action"] == "up", "recorded the Ctrl+click", mark)
            return [e["button"] for e in j.since(mark) if e["event"] == "button" and e["action"] == "down"]

        left = ctrl_click()
        pic, (x0, y0) = open_connection_submenu(j, window, MENU_MOUSE_AT, CONTROL_CLICK_LABEL)
        cx, cy, cw, ch = CONTROL_CLICK_CHECK
        unticked = dark_pixels(crop(pic, x0 + cx, y0 + cy, cw, ch))
        menu_click(j, window, MENU_CONTROL_CLICK_AT)
        time.sleep(0.5)
        right = ctrl_click()
        pic, _ = open_connection_submenu(j, window, MENU_MOUSE_AT, CONTROL_CLICK_LABEL)
        ticked = dark_pixels(crop(pic, x0 + cx, y0 + cy, cw, ch))
        j.key("Escape")
        print(f"Ctrl+click: buttons {left} before, {right} after the menu's toggle; "
              f"dark pixels at its check mark: {unticked} before, {ticked} after")
        if right != [3] or left == [3]:
            raise Failed(f"Ctrl+click reached the server as buttons {left}, then {right} after "
                         "Mouse > Ctrl + Left Click as Right Click: not a right click")
        if ticked < unticked + 8:
            raise Failed(f"the menu shows no check mark on the toggle it changed ({unticked} -> {ticked} dark pixels)")

        if any("smartcard: the client attached" in line for line in j.server_lines):
            raise Failed("the readers were attached before the menu asked for them")
        open_connection_submenu(j, window, MENU_DEVICES_AT, (MENU_SMARTCARD_AT[0] - 25, MENU_SMARTCARD_AT[1] - 5, 60, 10))
        menu_click(j, window, MENU_SMARTCARD_AT)
        j.wait(lambda: any("smartcard: the client attached its readers" in line for line in j.server_lines),
               "told the server that the card readers are attached after Devices > Smartcard", timeout=10)
        # The server's calls reach the local service: it lists the readers.
        j.wait(lambda: any("smartcard: readers: " in line for line in j.server_lines),
               "let the server list the local readers through the PC/SC service", timeout=10)


# The Devices button's tooltip under it (the session window's client
# area): where the popover's top is once it opens.
DEVICES_TOOLTIP = (4, 66, 60, 14)
# A point of the open popover's top row below that box (the window's).
DEVICES_POPOVER_ROW = (70, 107)


def devices_popover_not_covered_by_its_tooltip(viewer, server):
    """The header bar's Devices button (`zul-demo-server --smartcard`, so
    that it has a device to offer): resting on it shows its tooltip below
    it (a dark box); clicked, its popover opens there and the tooltip does
    not cover the popover's top, while the pointer rests and moves on the
    button and on the popover's top row. The tooltip once stayed over the
    popover. Judged once the popover's own pop-up is drawn: a busy viewer
    handles the click seconds late, and its tooltip rightly stays until
    then (judged at once, that tooltip over no popover failed the journey)."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"]) as j:
        no_pcsc_service(j)
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        x0, y0, _, _ = j.geometry(window)
        box = (x0 + DEVICES_TOOLTIP[0], y0 + DEVICES_TOOLTIP[1], *DEVICES_TOOLTIP[2:])
        bx, by = DEVICES_BUTTON_AT

        def hover_shows_tooltip():
            j.xdotool("mousemove", "--window", window, "400", "400")
            time.sleep(0.3)
            j.xdotool("mousemove", "--window", window, str(bx), str(by))
            time.sleep(1.5)
            return dark_share(j, box) > 0.4
        j.wait(hover_shows_tooltip, "showed the Devices button's tooltip while the pointer rested on it", timeout=20)
        # The popover's top row is judged once the popover is up. The
        # window's strip there is light before the click too, so its pixels
        # tell nothing: the popover's own pop-up window, mapped, drawn and
        # settled there, does. A busy viewer handles the click seconds
        # later, and until then the tooltip rightly stays over no popover.
        if not j.click_for_popup(window, (bx, by), over=DEVICES_POPOVER_ROW, timeout=TIMEOUT):
            raise Failed(f"never showed the Devices popover over its top row {DEVICES_POPOVER_ROW} within "
                         f"{TIMEOUT} s of the click on the button (no new pop-up mapped, drawn and settled there)")
        covered = []
        for at in ((bx + 2, by), (bx - 2, by + 1), (bx, by), (60, 92), (100, 95)):
            j.xdotool("mousemove", "--window", window, *map(str, at))
            time.sleep(1.5)
            share = dark_share(j, box)
            if share > 0.2:
                covered.append((at, round(share, 2)))
                # The pop-ups shown tell a tooltip (a small one of its own)
                # from a popover not drawn yet.
                print(f"tooltip box {round(share, 2)} dark with the pointer at {at}; pop-ups shown: {j.popups()}")
        shot = j.screenshot(None, "devices-popover.png")
        print(f"tooltip box dark shares over the open popover: {covered or 'none'} ({shot})")
        if covered:
            raise Failed(f"the Devices tooltip covered the top of its open popover with the pointer at {covered}")


def connection_settings_by_keyboard(viewer, server):
    """The Connection Settings panel without the mouse: Control+comma opens
    it over the start view, Tab reaches the TCP port, a port typed there and
    Return apply it (the panel closes, the port is stored, and a host typed
    on the start view is connected on that port); a text that is no port
    (above 65535, 0, negative, with a letter, nothing) and Return apply
    nothing: the panel stays and says which field holds what and how a port
    is written; Escape closes it and keeps the stored value. Return in a
    field once did nothing at all; 0 and -1 were stored and "80a" or an
    empty field applied the old port without a word."""
    with Journey(viewer, server) as j:
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        defaults = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul", "defaults.ini")
        stored = lambda: open(defaults).read() if os.path.exists(defaults) else ""  # noqa: E731
        panel = lambda: j.windows("Connection Settings")  # noqa: E731

        def open_panel():
            return j.open_by_key(window, "ctrl+comma", "Connection Settings",
                                 "opened Connection Settings with Control+comma")

        def type_port(text):
            # The transport's list has the focus; Tab goes to the TCP port.
            j.key("Tab")
            j.key("ctrl+a", "BackSpace")
            if text:
                j.xdotool("type", "--delay", "40", "--", text)  # "-1" is no option of xdotool's
            j.key("Return")

        for text in ("70000", "0", "-1", "80a", ""):
            open_panel()
            type_port(text)
            j.wait_log(f'Connection Settings: TCP Port "{text}" is no port: enter a whole number from 1 to 65535.')
            time.sleep(1)
            if not panel():
                raise Failed(f"Return with the TCP port {text!r} closed the panel (Apply takes 1 to 65535)")
            if "connectionWebPort" in stored():
                raise Failed(f"a TCP port typed as {text!r} was stored: {stored()!r}")
            j.key("Escape")
            j.wait(lambda: not panel(), "closed the panel with Escape")
            if "connectionWebPort" in stored():
                raise Failed(f"Escape stored the TCP port: {stored()!r}")

        open_panel()
        type_port(str(j.port))
        j.wait(lambda: not panel(), f"applied the TCP port {j.port} with Return in its field (the panel stayed open)")
        j.wait(lambda: f"connectionWebPort=i:{j.port}" in stored(), f"stored the TCP port {j.port}")

        open_panel()
        type_port("8443")
        j.key("Escape")
        j.wait(lambda: not panel(), "closed the panel with Escape")
        if f"connectionWebPort=i:{j.port}" not in stored():
            raise Failed(f"Escape changed the stored TCP port: {stored()!r}")

        # The start view's address field: a host alone goes to the stored port.
        j.activate(window)
        j.type("127.0.0.1")
        j.key("Return")
        j.wait_log(f"[127.0.0.1:{j.port}] Authenticating")


def settings_that_cannot_be_kept_say_so(viewer, server):
    """Connection Settings changed (a TCP port and Return) where the
    settings cannot be kept, or where the file held was unreadable (a table
    of cases; the viewer in a mount namespace of its own, `unshare -m`, so
    that even root meets the folder as a person does): the settings folder
    read-only, or on a full file system: a banner says "Settings Not Saved"
    with the file and the system's reason, and defaults.ini is as it was; a
    defaults.ini with a line a person wrote by hand that the key file does
    not take: the viewer starts, and on the change the old file is kept
    beside it byte for byte ("Settings File Replaced" says where) and the new
    one holds the port; the proxy's password typed with no keyring running
    is said not to be kept (and is written nowhere in clear). The change
    once looked applied and was gone at the next start, said only in the
    log, and the unreadable file, with every setting in it, was replaced
    without a copy."""
    need_tools(("unshare", "util-linux"), ("mount", "mount"))
    with Journey(viewer, server, pixels=False) as j:
        folder = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        defaults = os.path.join(folder, "defaults.ini")
        kept = f"[defaults]\nconnectionWebPort=i:{j.port}\nproxyHostname=s:proxy.example\n"
        broken = kept + "proxyPort 3128 (written by hand)\n"
        q = shlex.quote(folder)
        cases = [
            # what, the file first held, the mount, the banner's words, kept aside
            ("the settings folder read-only", kept, f"mount --bind {q} {q} && mount -o remount,bind,ro {q}",
             ["Settings Not Saved", defaults, "Read-only file system"], False),
            ("the settings on a full file system", None,
             f"mount -t tmpfs -o size=4k tmpfs {q} && (head -c 65536 /dev/zero > {q}/fill 2>/dev/null; true)",
             ["Settings Not Saved", defaults, "No space left on device"], False),
            ("a defaults.ini with a line by hand", broken, "true", ["Settings File Replaced", defaults], True),
        ]
        for what, content, mount, words, aside in cases:
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder, mode=0o700)
            if content is not None:
                with open(defaults, "w") as f:
                    f.write(content)
            j.open_viewer(start_view=True, wrap=["unshare", "-m", "sh", "-c", f"{mount} && exec \"$0\" \"$@\""])
            window = j.window()
            j.activate(window)
            j.wait_log("Header bar buttons: ")
            j.open_by_key(window, "ctrl+comma", "Connection Settings", "opened Connection Settings with Control+comma")
            j.key("Tab")
            j.key("ctrl+a", "BackSpace")
            j.type("8443")
            j.key("Return")
            j.wait(lambda: not j.windows("Connection Settings"), f"applied the TCP port with {what}")
            j.wait(lambda: any(all(w in ln for w in words) for ln in j.log().splitlines() if "Banner: " in ln),
                   f"showed a banner saying {words} with {what} (banners: "
                   f"{[ln.split('Banner: ', 1)[1] for ln in j.log().splitlines() if 'Banner: ' in ln]})")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer ended with status {j.proc.returncode} with {what}")
            if content is not None and not aside and open(defaults).read() != content:
                raise Failed(f"defaults.ini changed with {what}: {open(defaults).read()!r}")
            if aside:
                copies = [n for n in os.listdir(folder) if n.startswith("defaults.ini.unreadable-")]
                if len(copies) != 1 or open(os.path.join(folder, copies[0])).read() != content:
                    raise Failed(f"the unreadable defaults.ini was not kept beside the new one: {os.listdir(folder)}")
                if "connectionWebPort=i:8443" not in open(defaults).read():
                    raise Failed(f"the new defaults.ini lacks the port: {open(defaults).read()!r}")

        # The proxy's password typed with no keyring to keep it (this home
        # has no secret service): said, and never written in clear.
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder, mode=0o700)
        with open(defaults, "w") as f:
            f.write("[defaults]\nproxyType=s:http\nproxyRequirePassword=b:true\nproxyUsername=s:alice\n")
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")
        j.open_by_key(window, "ctrl+comma", "Connection Settings", "opened Connection Settings with Control+comma")
        time.sleep(0.5)
        # Back from the transport's list: Apply, Cancel, "Show password",
        # the password.
        j.key(*["shift+Tab"] * 4)
        j.type("Proxy-Secret-5")
        j.key("Return")
        j.wait(lambda: not j.windows("Connection Settings"), "applied the proxy password with Return")
        j.wait(lambda: any("Banner: Proxy Password Not Kept" in ln and "keyring" in ln for ln in j.log().splitlines()),
               "said that the proxy password is not kept without a keyring")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()
        written = [name for name in os.listdir(folder) if "Proxy-Secret-5" in open(os.path.join(folder, name)).read()]
        if written or any("Proxy-Secret-5" in ln for ln in j.log().splitlines() + j.viewer_output):
            raise Failed(f"the proxy password was written in clear ({written}) or logged")


# The menu bar's "Help" and its first item "Welcome" (the session
# window's client area, the theme's sizes).
HELP_MENU_AT = (291, 70)
MENU_WELCOME_AT = (320, 104)
MENU_TROUBLESHOOTING_AT = (320, 134)
MENU_RELEASE_NOTES_AT = (320, 164)


def help_opens_the_user_guide(viewer, server):
    """Help > Welcome, with the user guide's overview page set in the user
    defaults, opens that address with the desktop's handler for https (a
    handler of this journey's own, named in the private home's
    mimeapps.list, writes down what it was asked to open); Help >
    Troubleshooting, which no address is set for, opens the page installed
    with the viewer through the desktop's handler for HTML files (the same
    handler), and the log says how to set an address (the item was greyed
    out with nothing on screen saying why); a page whose address no
    application opens (Release Notes at an http address, when the system
    has no handler for http either) is said in a message window with the
    address."""
    with Journey(viewer, server) as j:
        env = j.home.env
        opened = os.path.join(j.home.root, "opened.txt")
        handler = os.path.join(j.home.root, "journey-browser")
        with open(handler, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {opened}\n")
        os.chmod(handler, 0o755)
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=journey-browser.desktop\n"
                    "text/html=journey-browser.desktop\n")
        with open(os.path.join(apps, "journey-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Journey Browser\n"
                    f"Exec={handler} %u\nMimeType=x-scheme-handler/https;text/html;\nNoDisplay=true\n")
        # The failure is tried only where nothing on the system opens http
        # (a real browser is never started).
        http = subprocess.run(["gio", "mime", "x-scheme-handler/http"], env=env, capture_output=True, text=True)
        no_http = http.returncode == 0 and "No default applications" in http.stdout and "Registered" not in http.stdout
        config = os.path.join(env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\nhelpWelcomeURL=s:https://guide.test/overview\n"
                    + ("helpReleaseNotesURL=s:http://guide.test/notes\n" if no_http else ""))
        window = connect_and_focus(j)
        j.wait_log('Help: "Welcome" opens https://guide.test/overview')
        for page, key in (("Troubleshooting", "helpTroubleshootingURL"),
                          *([] if no_http else [("Release Notes", "helpReleaseNotesURL")])):
            j.wait_log(f'Help: "{page}" opens file://')
            if "is disabled" in j.log():
                raise Failed(f"a Help item is disabled: {re.findall(r'Help: .* is disabled.*', j.log())}")
            if key not in j.log():
                raise Failed(f"the log does not say how to set {page}'s address ({key})")

        def asked():
            try:
                with open(opened) as f:
                    return f.read().split()
            except FileNotFoundError:
                return None

        def welcome():
            j.key("Escape")
            j.popups_gone()
            if not j.click_for_popup(window, HELP_MENU_AT, over=MENU_WELCOME_AT):
                return False
            j.xdotool("mousemove", "--window", window, *map(str, MENU_WELCOME_AT), "click", "1")
            return _soon(asked)
        j.wait(welcome, "had the URI handler open the Welcome page", timeout=60)
        time.sleep(0.5)
        if asked() != ["https://guide.test/overview"]:
            raise Failed(f"the handler was asked to open {asked()}, not the overview page once")
        j.wait_log('Help: opened "Welcome" (https://guide.test/overview)')

        # No address set: the page installed with the viewer.
        def troubleshooting():
            j.key("Escape")
            j.popups_gone()
            if not j.click_for_popup(window, HELP_MENU_AT, over=MENU_TROUBLESHOOTING_AT):
                return False
            j.xdotool("mousemove", "--window", window, *map(str, MENU_TROUBLESHOOTING_AT), "click", "1")
            return _soon(lambda: len(asked() or []) > 1)
        j.wait(troubleshooting, "had the HTML handler open the Troubleshooting page", timeout=60)
        time.sleep(0.5)
        page = (asked() or [])[1:]
        # A local file reaches a handler's %u as its path (GIO's way).
        if len(page) != 1 or not page[0].endswith("/help/troubleshooting.html"):
            raise Failed(f"Troubleshooting asked the handler to open {page}, not the installed page once")
        with open(unquote(urlparse(page[0]).path) if page[0].startswith("file:") else page[0], encoding="utf-8") as f:
            if "<title>Troubleshooting" not in f.read():
                raise Failed(f"{page[0]} is not the Troubleshooting page")
        if not no_http:
            print(f"the system opens http addresses ({http.stdout.strip()!r}): the failure is not tried")
            return

        def said():
            j.key("Escape")
            j.popups_gone()
            if not j.click_for_popup(window, HELP_MENU_AT, over=MENU_RELEASE_NOTES_AT):
                return False
            j.xdotool("mousemove", "--window", window, *map(str, MENU_RELEASE_NOTES_AT), "click", "1")
            return _soon(lambda: j.windows("Release Notes"))
        j.wait(said, "showed a message that Release Notes cannot be opened", timeout=60)
        message = j.windows("Release Notes")
        j.wait_log('Help: cannot open "Release Notes" (http://guide.test/notes)')
        if asked() != ["https://guide.test/overview", page[0]]:
            raise Failed(f"the handler for https was asked to open {asked()}")
        j.activate(message[0])
        j.key("Return")
        j.wait(lambda: not j.windows("Release Notes"), "closed the message with Return")
SCREENSHOT_LABEL = (218, 231, 120, 11)


def pattern_rgb(frame):
    """The demo server's JPEG pattern as the server draws it in `frame`
    (RGB rows, 1280x720): eight bars over the top two thirds, a grey ramp
    below, a 160x160 chequered box at 40 * (frame % 32) across the middle."""
    w, h = 1280, 720
    bars = [(235, 235, 235), (235, 235, 16), (16, 235, 235), (16, 235, 16), (235, 16, 235), (235, 16, 16),
            (16, 16, 235), (16, 16, 16)]
    bar_row = b"".join(bytes(bars[x // 160]) for x in range(w))
    ramp_row = b"".join(bytes([x * 255 // (w - 1)] * 3) for x in range(w))
    box_x = frame % 32 * 40
    rows = []
    for y in range(h):
        row = bar_row if y < h * 2 // 3 else ramp_row
        if 240 <= y < 400:
            box = b"".join(bytes([250 if ((x // 20) + (y - 240) // 20) % 2 == 0 else 5] * 3) for x in range(160))
            row = row[:box_x * 3] + box[:(w - box_x) * 3] + row[(box_x + 160) * 3:]
        rows.append(row[:w * 3])
    return b"".join(rows)


def png_facts(path):
    """(width, height, RGB bytes) of a PNG file; fails on anything else."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise Failed(f"{path} is no PNG file (it starts {head[:16]!r})")
    width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
    rgb = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, timeout=TIMEOUT,
                         check=True).stdout
    return width, height, rgb


def remote_screen(j, display):
    """The shared desktop's own screen (`import` on its X display): (width,
    height, RGB bytes)."""
    env = dict(j.home.env, DISPLAY=display)
    png = subprocess.run(["import", "-window", "root", "png:-"], env=env, capture_output=True, timeout=TIMEOUT,
                         check=True).stdout
    path = os.path.join(j.home.root, "remote.png")
    with open(path, "wb") as f:
        f.write(png)
    return png_facts(path)


def screenshot_saved_from_the_connection_menu(viewer, server):
    """Against servers whose screenshot service is active, the demo
    server's JPEG pattern and its shared desktop (--desktop, sized to the
    viewer's window): Connection > "Save Screenshot…" is enabled (its
    label's dark pixels; it was greyed out, the server never reporting the
    service), one click asks the server for a PNG (the record), the save
    panel proposes "Screenshot.png" in ~/Pictures (the XDG pictures folder)
    and Return saves it there: a PNG of the remote desktop's size holding
    its pixels (the pattern's frame the server took, exactly; the shared
    desktop's own screen, its clock's hands aside). A second screenshot is
    proposed as "Screenshot 2.png" and saved beside the first, which keeps
    its bytes."""
    def pattern_expected(j, taken):
        frame = int(re.search(r"of frame (\d+)", taken).group(1))
        return (1280, 720), pattern_rgb(frame), 0, f"the pattern's frame {frame}"

    def desktop_expected(j, taken):
        remote = re.search(r"a private X server at (:\d+)", "".join(j.server_lines)).group(1)
        width, height, rgb = remote_screen(j, remote)
        # xclock may move a hand between the two pictures.
        return (width, height), rgb, width * height // 200, f"the remote screen {remote}"

    cases = [("the JPEG pattern", ["--pattern", "jpeg"], pattern_expected),
             ("the shared desktop", ["--desktop"], desktop_expected)]
    for what, server_args, expected in cases:
        with Journey(viewer, server, server_args) as j:
            pictures = os.path.join(j.home.root, "Pictures")
            os.makedirs(pictures)
            with open(os.path.join(j.home.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
                f.write('XDG_PICTURES_DIR="$HOME/Pictures"\n')
            window = connect_and_focus(j)
            time.sleep(1)  # the shared desktop takes the window's size first
            saved = []
            for n, name in enumerate(("Screenshot.png", "Screenshot 2.png"), start=1):
                pic, origin = open_connection_menu(j, window)
                dark = label_darkness(pic, origin, SCREENSHOT_LABEL)
                if dark < 20:
                    j.screenshot(name="connection-menu.png")
                    raise Failed(f"{what}: Save Screenshot is greyed out in the Connection menu ({dark} dark pixels "
                                 "in its label)")
                j.key("Escape")
                mark = j.mark()
                requested = lambda: [e for e in j.since(mark) if e["event"] == "screenshot_request"]  # noqa: E731
                choose_in_connection_menu(j, window, MENU_SCREENSHOT_AT, requested, "recorded a screenshot request")
                if requested()[0]["format"] != "png":
                    raise Failed(f"{what}: the viewer asked for {requested()[0]['format']}, not a PNG")
                j.wait(lambda: j.windows("Save"), "opened the save panel")
                time.sleep(0.5)  # the panel takes the keyboard as it shows
                # Return takes what the panel proposes.
                j.key("Return")
                path = os.path.join(pictures, name)
                j.wait(lambda: os.path.exists(path) and f"Screenshot saved: {path}" in j.log(),
                       f"saved the screenshot as {path} ({what})")
                taken = [ln for ln in j.server_lines if "screenshot requested, sent" in ln][-1]
                size, want, allowed, source = expected(j, taken)
                width, height, rgb = png_facts(path)
                if (width, height) != size:
                    raise Failed(f"{what}: {name} is {width}x{height}, the remote desktop {size[0]}x{size[1]}")
                wrong = sum(1 for i in range(0, len(want), 3) if rgb[i:i + 3] != want[i:i + 3])
                if wrong > allowed:
                    raise Failed(f"{what}: {name} differs from {source} in {wrong} pixels")
                with open(path, "rb") as f:
                    saved.append((path, f.read()))
                print(f"{what}: saved {name}: {width}x{height}, {wrong} pixels off {source}, "
                      f"{len(saved[-1][1])} bytes")
            with open(saved[0][0], "rb") as f:
                if f.read() != saved[0][1]:
                    raise Failed(f"{what}: the second screenshot changed the first one's file")
            if sorted(os.listdir(pictures)) != ["Screenshot 2.png", "Screenshot.png"]:
                raise Failed(f"{what}: ~/Pictures holds {sorted(os.listdir(pictures))}")
            j.closed_with_status_0(window, "two screenshots")


MENUS_AND_SETTINGS_JOURNEYS = {
    "dashboard_button_pressed_while_the_sidebar_shows": dashboard_button_pressed_while_the_sidebar_shows,
    "connection_settings_proxy_needs_its_host": connection_settings_proxy_needs_its_host,
    "connection_settings_show_every_row": connection_settings_show_every_row,
    "settings_file_replaced_said_whole": settings_file_replaced_said_whole,
    "dashboard_opens_on_the_screen": dashboard_opens_on_the_screen,
    "start_view_after_menus_by_keyboard": start_view_after_menus_by_keyboard,
    "metrics_in_toolbar_from_the_view_menu": metrics_in_toolbar_from_the_view_menu,
    "settings_from_the_connection_menu": settings_from_the_connection_menu,
    "devices_popover_not_covered_by_its_tooltip": devices_popover_not_covered_by_its_tooltip,
    "connection_settings_by_keyboard": connection_settings_by_keyboard,
    "settings_that_cannot_be_kept_say_so": settings_that_cannot_be_kept_say_so,
    "help_opens_the_user_guide": help_opens_the_user_guide,
    "screenshot_saved_from_the_connection_menu": screenshot_saved_from_the_connection_menu,
}
