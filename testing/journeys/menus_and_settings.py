"""Journeys of the viewer's menus, settings and the windows they open, as a
person uses them: what a setting does on the real session, whether it holds
after a restart, and what a value that cannot work is told."""
import os
import re
import time

from journey import Failed, Journey, Popups, SoundServer, need_tools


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
    import journeys
    with Journey(viewer, server, pixels=False) as j:
        proxy = journeys.TinyProxy(j.home.root, "Allow 127.0.0.1")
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
    import journeys
    return journeys.picture(j.home.env, panel)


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
            import journeys
            moved = journeys._soon(lambda: description() != before, timeout=1.5)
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
    import viewer_words
    centre = viewer_words.card_centre(j, window)
    width, height, rgb = viewer_words.read_ppm(j.screenshot(None, "banner-title.ppm"))
    if not viewer_words.card_up(width, rgb, centre):
        return None
    lines = []
    for top, bottom in viewer_words.text_bands(width, height, rgb, centre)[1:]:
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
    import journeys
    # A sound server of its own: without one the speakers' banner would
    # take the place of the one judged.
    sound = SoundServer()
    try:
        settings_file_replaced_in_a_session(viewer, server, sound, journeys)
    finally:
        sound.close()


def settings_file_replaced_in_a_session(viewer, server, sound, journeys):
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
            pic = journeys.picture(j.home.env)
            flat = b"".join(journeys.crop(pic, x0 + journeys.SESSION_DOT[0], y0 + journeys.SESSION_DOT[1],
                                          *journeys.SESSION_DOT[2:]))
            return sum(1 for i in range(0, len(flat), 3) if flat[i] > 200 and 80 < flat[i + 1] < 190 and flat[i + 2] < 90)
        j.wait(lambda: orange_dot() >= 8, "showed the Connection button's orange dot for the notice", timeout=5)


def client_place(j, window):
    """Where `window` lies on the screen: (x, y, width, height), as the X
    server has it (xwininfo's absolute upper-left corner; xdotool's
    position counts the frame's left and top once more)."""
    import subprocess
    out = subprocess.run(["xwininfo", "-id", window], env=j.home.env, capture_output=True, text=True,
                         timeout=30).stdout
    value = lambda name: int(out.split(name + ":", 1)[1].split()[0])  # noqa: E731
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


def frame_extents(j, window):
    """The window manager's frame around `window`: (left, right, top,
    bottom) in pixels (_NET_FRAME_EXTENTS), none until it is framed."""
    import subprocess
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
    import journeys
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        write_settings(j, ["windowFrame@Belvar ZUL=s:0 0 1024 768"])
        window = journeys.connect_and_focus(j)
        x0, y0, _, _ = j.geometry(window)
        if y0 > 60:
            raise Failed(f"the session window opened at {x0},{y0}, not at the screen's top where it was kept")

        panel = journeys.open_dashboard(j, window, journeys.VIEW_MENU_AT, journeys.MENU_VIEW_DASHBOARD_AT)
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
    import journeys
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = journeys.connect_and_focus(j)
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


MENUS_AND_SETTINGS_JOURNEYS = {
    "dashboard_button_pressed_while_the_sidebar_shows": dashboard_button_pressed_while_the_sidebar_shows,
    "connection_settings_proxy_needs_its_host": connection_settings_proxy_needs_its_host,
    "connection_settings_show_every_row": connection_settings_show_every_row,
    "settings_file_replaced_said_whole": settings_file_replaced_said_whole,
    "dashboard_opens_on_the_screen": dashboard_opens_on_the_screen,
}
