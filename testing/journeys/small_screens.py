"""The viewer's windows on a small or scaled screen: the Dashboard, the sign-
in windows and the sheets fit and keep their buttons reachable."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey, TIMEOUT, WindowCloser  # noqa: E402
from steps import _soon, click_at, connect_and_focus, crop, open_dashboard, picture, placed_buttons  # noqa: E402
from menus_and_settings import framed_place  # noqa: E402


# At GDK_SCALE=2 (the window maximal on a 1280x1024 screen, at 0,40): the
# menu bar's View and its "Dashboard…" item, in the window's pixels.
SCALED_VIEW_MENU_AT = (310, 140)
SCALED_MENU_DASHBOARD_AT = (420, 292)


def dashboard_fits_a_small_screen(viewer, server):
    """View > Dashboard… on a screen of 512 points in height (1280x1024 at
    GDK_SCALE=2, as a 1080p laptop at 200 % or a 1366x768 one has about as
    little): the Dashboard window opens within the screen, its bottom on it
    (its content scrolls), and Escape closes it, the session window active
    again. The panel once asked for 860 points in height and could not be
    made smaller: its lower half was off the screen and out of reach."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        j.home.env["GDK_SCALE"] = "2"
        window = connect_and_focus(j)
        screen_height = int(subprocess.run(["xdotool", "getdisplaygeometry"], env=j.home.env, capture_output=True,
                                           text=True, timeout=30).stdout.split()[1])

        panel = open_dashboard(j, window, SCALED_VIEW_MENU_AT, SCALED_MENU_DASHBOARD_AT)
        # Judged by its frame as the window manager placed it (xdotool's
        # position counts the frame's top once more).
        x, y, w, h = framed_place(j, panel, "Dashboard window")
        print(f"the screen is {screen_height} pixels high")
        if y < 0 or y + h > screen_height:
            raise Failed(f"the Dashboard window's frame ({w}x{h} at {x},{y}) does not fit the screen's "
                         f"{screen_height} pixels in height: its title bar or its bottom is out of reach")
        j.activate(panel)
        j.key("Escape")
        j.wait(lambda: not j.windows("Dashboard"), "closed the Dashboard window on Escape")
        j.wait_log(f"Panel closed with Escape: 127.0.0.1:{j.port} - Dashboard")


def fits_the_screen(j, window, what, screen):
    """The window's place, checked to lie on the screen (w, h)."""
    x, y, w, h = j.geometry(window)
    print(f"{what}: {w}x{h} at {x},{y} on the {screen[0]}x{screen[1]} screen")
    if x < 0 or y < 0 or x + w > screen[0] or y + h > screen[1]:
        raise Failed(f"{what} ({w}x{h} at {x},{y}) runs off the {screen[0]}x{screen[1]} screen: "
                     f"its edge is out of reach")
    return x, y, w, h


def scrolled_offset(j):
    """How far the connection screen is scrolled (points), as last logged."""
    found = re.findall(r"Connection screen scrolled: (\d+) of (\d+)", j.log())
    return (int(found[-1][0]), int(found[-1][1])) if found else (0, 0)


def leftmost(pic, box, pick):
    """The leftmost x in the box (x, y, w, h) of the picture whose pixel
    `pick` takes, or None."""
    bx, by, bw, bh = box
    pw, ph, _ = pic
    bx, by = max(0, bx), max(0, by)
    bw, bh = min(bw, pw - bx), min(bh, ph - by)
    best = None
    for r, row in enumerate(crop(pic, bx, by, bw, bh)):
        for c in range(0, len(row), 3):
            if best is not None and c // 3 >= best - bx:
                break
            if pick(row[c], row[c + 1], row[c + 2]):
                best = bx + c // 3
                break
    return best


def sign_in_windows_fit_a_small_screen(viewer, server, screen="1024x600x24", scale=1):
    """On a small screen (1024x600, or 1280x1024 at GDK_SCALE=2: 512 points
    high) every window a person meets signing in lies on the screen: the
    start view, About (F10, Return), Connection Settings (Control+comma),
    the changed certificate's prompt and the password prompt after a wrong
    password. The window is as small as its log says ("at least WxH"): the
    screens scroll instead of setting its height (the changed certificate's
    prompt once made it about 800 pixels high, past a 720-line screen). On
    the prompt, scrolled down with the wheel, "What is a TLS certificate?"
    starts in line with the texts above it (it stood 16 pixels in), the
    confirmation and "Trust Certificate" take clicks; a wrong password
    prints no GTK critical, the right one reaches the desktop."""
    size = tuple(int(v) for v in screen.split("x")[:2])
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True, screen=screen) as j:
        if scale != 1:
            j.home.env["GDK_SCALE"] = str(scale)
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")
        time.sleep(0.5)
        fits_the_screen(j, window, "the start view", size)
        about = lambda: j.windows("About Belvar ZUL")  # noqa: E731

        def about_opened():
            j.activate(window)
            j.key("Escape")  # a menu left open from a try before
            j.popups_gone()
            if not j.key_for_popup("F10"):
                return None
            j.key("Return")
            end = time.monotonic() + 3
            while time.monotonic() < end and not about():
                time.sleep(0.1)
            return about()
        panel = j.wait(about_opened, "opened About with F10 and Return")[0]
        time.sleep(1.0)  # placed once mapped
        fits_the_screen(j, panel, "the About window", size)
        j.activate(panel)
        j.key("Escape")
        j.wait(lambda: not about(), "closed About with Escape")
        panel = j.open_by_key(window, "ctrl+comma", "Connection Settings", "opened Connection Settings")[0]
        time.sleep(1.0)
        fits_the_screen(j, panel, "Connection Settings", size)
        j.activate(panel)
        j.key("Escape")
        j.wait(lambda: not j.windows("Connection Settings"), "closed Connection Settings with Escape")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()

        # Another certificate than the one trusted for the server.
        j.pin()
        known = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul", "known_hosts.json")
        with open(known) as f:
            stored = json.load(f)
        stored[j.host]["fingerprint"] = "ab" * 32
        with open(known, "w") as f:
            json.dump(stored, f)
        j.open_viewer(j.connection_file(), pin=False)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the prompt")
        time.sleep(0.5)
        _, _, first_w, first_h = fits_the_screen(j, window, "the changed certificate's prompt", size)
        # As small as the log says it can be made.
        least = re.search(r"Window size \d+x\d+, at least (\d+)x(\d+)", j.log())
        if not least:
            raise Failed("the log names no least window size")
        least = (int(least.group(1)) * scale, int(least.group(2)) * scale)
        j.xdotool("windowsize", window, "100", "100")
        time.sleep(1.0)
        _, _, w, h = fits_the_screen(j, window, "the prompt's window made as small as it goes", size)
        # The header bar's own decoration may add a few pixels.
        if w > least[0] + 8 * scale or h > least[1] + 8 * scale:
            raise Failed(f"the window goes down to {w}x{h} only, not to the {least[0]}x{least[1]} its log says")
        # Back to its first size, where the prompt's buttons were placed.
        j.xdotool("windowsize", window, str(first_w), str(first_h))
        time.sleep(1.0)
        _, _, w, h = j.geometry(window)

        # Down to the prompt's buttons with the wheel.
        j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
        for _ in range(40):
            j.xdotool("click", "5")
            time.sleep(0.05)
        time.sleep(0.5)
        offset, most = scrolled_offset(j)
        print(f"the prompt scrolled {offset} of {most} points")
        buttons = placed_buttons(j, "Certificate prompt")
        shown = {label: (x * scale, (y - offset) * scale, on) for label, (x, y, on) in buttons.items()}
        for label, (x, y, _) in shown.items():
            if not (0 < x < w and 0 < y < h):
                raise Failed(f"{label!r} is at {x},{y}, outside the {w}x{h} window after scrolling down: {shown}")

        # The link starts where the texts above and the buttons below do.
        link = "What is a TLS certificate?"
        lx, ly, _ = shown[link]
        pic = picture(j.home.env, window)
        if os.environ.get("ZUL_JOURNEY_SHOTS"):
            shutil.copy(j.screenshot(window, "prompt.png"), os.path.join(os.environ["ZUL_JOURNEY_SHOTS"], f"prompt-{scale}.png"))
        band = 7 * scale
        link_left = leftmost(pic, (0, ly - band, w, 2 * band), lambda r, g, b: b > r + 60)
        text_left = leftmost(pic, (0, ly - 130 * scale, w, 130 * scale - band), lambda r, g, b: max(r, g, b) < 140)
        print(f"the link starts at x={link_left}, the texts above it at x={text_left}")
        if link_left is None or text_left is None or abs(link_left - text_left) > 2 * scale:
            raise Failed(f"{link!r} starts at x={link_left}, not in line with the texts above it (x={text_left})")

        confirm = [label for label in shown if label not in ("Trust Certificate", "Cancel", link)]
        if len(confirm) != 1:
            raise Failed(f"the changed certificate's prompt shows no one confirmation: {shown}")
        cx, cy, _ = shown[confirm[0]]

        def confirmed():
            if "Certificate prompt: confirmation on" not in j.log():
                click_at(j, window, cx, cy)
                _soon(lambda: "Certificate prompt: confirmation on" in j.log(), timeout=5)
            return "Certificate prompt: confirmation on" in j.log()
        j.wait(confirmed, "ticked the confirmation, scrolled down on the small screen")
        def trusted():
            if "Flow state: authenticationPrompt" not in j.log():
                # Where the button is now: ticking the confirmation gives
                # the focus to its box, which the screen may scroll to.
                bx, by, _ = placed_buttons(j, "Certificate prompt")["Trust Certificate"]
                click_at(j, window, bx * scale, (by - scrolled_offset(j)[0]) * scale)
                _soon(lambda: "Flow state: authenticationPrompt" in j.log(), timeout=5)
            return "Flow state: authenticationPrompt" in j.log()
        j.wait(trusted, "asked for the password after Trust Certificate")

        # A wrong password, then the right one.
        time.sleep(0.5)
        j.activate(window)
        j.type(j.credentials["user"])
        j.key("Tab")
        j.type("not-the-password")
        j.key("Return")
        j.wait_log("Missing or wrong credentials")
        j.wait_log("Flow state: authenticationPrompt", count=2)
        time.sleep(1.0)
        fits_the_screen(j, window, "the password prompt after a wrong password", size)
        critical = [ln for ln in j.viewer_output if "CRITICAL" in ln or "Gtk-WARNING" in ln]
        if critical:
            raise Failed(f"the wrong password printed on the terminal: {critical}")
        j.activate(window)
        j.type(j.credentials["password"])
        j.key("Return")
        j.wait_log("Flow state: connected")
        j.wait_log("Display mapped: 1 heads")
        critical = [ln for ln in j.viewer_output if "CRITICAL" in ln or "Gtk-WARNING" in ln]
        if critical:
            raise Failed(f"signing in printed on the terminal: {critical}")


def sign_in_windows_fit_a_scaled_screen(viewer, server):
    """The same at GDK_SCALE=2 on a 1280x1024 screen (512 points high)."""
    sign_in_windows_fit_a_small_screen(viewer, server, screen="1280x1024x24", scale=2)


def sheet_reached(j, window, what, size, scale, press, settled=lambda buttons: True, timeout=TIMEOUT):
    """The window's sheet, with the window made as small as it goes: the
    window lies on the screen, and scrolled down with the wheel every button
    of the sheet lies inside the window (where the log places it once the
    scroll has settled); `press` is clicked there. `settled` says when the
    sheet's buttons are final (a running check still adds rows)."""
    j.xdotool("windowsize", window, "100", "100")
    time.sleep(1.0)
    _, _, w, h = fits_the_screen(j, window, f"{what}, the window made as small as it goes", size)
    end = time.monotonic() + timeout
    while True:
        before = j.log().count("Sheet buttons:")
        j.xdotool("mousemove", "--window", window, str(w // 2), str(h // 2))
        for _ in range(30):
            j.xdotool("click", "5")
            time.sleep(0.03)
        time.sleep(1.2)  # the scroll settles, then its buttons are logged
        buttons = placed_buttons(j, "Sheet")
        if settled(buttons) or time.monotonic() > end:
            break
        if j.log().count("Sheet buttons:") == before:
            time.sleep(1.0)
    shown = {label: (x * scale, y * scale, on) for label, (x, y, on) in buttons.items()}
    print(f"{what}: the {w}x{h} window, its sheet's buttons {shown}")
    if press not in shown:
        raise Failed(f"{what}: the sheet has no {press!r} button: {shown}")
    for label, (x, y, _) in shown.items():
        if not (0 < x < w and 0 < y < h):
            raise Failed(f"{what}: {label!r} is at {x},{y}, outside the {w}x{h} window after scrolling down "
                         f"(the sheet ran off the window): {shown}")
    if os.environ.get("ZUL_JOURNEY_SHOTS"):
        name = re.sub(r"[^a-z]+", "-", what.lower()).strip("-")
        shutil.copy(j.screenshot(window, "sheet.png"), os.path.join(os.environ["ZUL_JOURNEY_SHOTS"], f"{name}-{scale}.png"))
    x, y, _ = shown[press]
    mark = j.log().count("Sheet dismissed")
    click_at(j, window, x, y)
    j.wait(lambda: j.log().count("Sheet dismissed") > mark, f"{what}: dismissed the sheet with {press!r}")


def sheets_fit_a_small_screen(viewer, server, screen="1024x600x24", scale=1):
    """On a small screen (1024x600, or 1280x1024 at GDK_SCALE=2: 512 points
    high), the window made as small as it goes, each sheet a person meets
    keeps its buttons in reach: scrolled down with the wheel, every button
    lies inside the window and takes a click. The download folder's sheet
    (a connection file's download-path in ~/Documents: "Use Anyway", and
    the session comes up), the disconnect confirmation (Alt+F4 with
    --disable-prompt-reconnect: "Cancel" keeps the session, "Disconnect"
    ends the viewer with status 0) and the diagnostics sheet (Diagnose...
    after a failed connection: "Close" once its checks ran). The sheets
    once stood over the window's content uncut by it: their lower buttons
    lay below the window's edge, out of reach."""
    size = tuple(int(v) for v in screen.split("x")[:2])
    with Journey(viewer, server, ["--pattern", "jpeg"], screen=screen) as j:
        if scale != 1:
            j.home.env["GDK_SCALE"] = str(scale)
        entry = j.connection_file(authtoken="demo-token", sessionid="demo")
        with open(entry, "a") as f:
            f.write("\n[filestorage]\ndownload-path=~/Documents\n")
        j.open_viewer(entry, args=["--disable-prompt-reconnect"])
        j.wait_log("Sheet shown: unsafeDownloadPath")
        window = j.window()
        j.activate(window)
        time.sleep(0.8)
        sheet_reached(j, window, "the download folder's sheet", size, scale, "Use Anyway")
        j.wait_log("Flow state: connected")
        j.wait_log("Display mapped: 1 heads")
        time.sleep(1.0)

        # The window's close button (as the window manager presses it: with
        # the keyboard grabbed, Alt+F4 goes to the desktop).
        closer = WindowCloser(j.home.env["DISPLAY"])
        for press in ("Cancel", "Disconnect"):
            mark = j.log().count("Sheet shown: confirmDisconnect")
            closer.close(window)
            j.wait_log("Sheet shown: confirmDisconnect", count=mark + 1)
            time.sleep(0.8)
            sheet_reached(j, window, f"the disconnect confirmation ({press})", size, scale, press)
            if press == "Cancel":
                time.sleep(1.0)
                if j.proc.poll() is not None:
                    raise Failed("Cancel on the disconnect confirmation ended the viewer")
        status = j.wait_exit()
        if status != 0:
            raise Failed(f"the viewer ended with status {status} after Disconnect")
        critical = [ln for ln in j.viewer_output if "CRITICAL" in ln or "Gtk-WARNING" in ln]
        if critical:
            raise Failed(f"the sheets printed on the terminal: {critical[:3]}")

    # A session that signed in and then failed (the display refused), and
    # its diagnostics: every check runs against the demo server (the probes'
    # targets moved to it), so the sheet lists all of them.
    with Journey(viewer, server, ["--pattern", "jpeg", "--refuse-channel", "display"], sign_in=True,
                 screen=screen) as j:
        if scale != 1:
            j.home.env["GDK_SCALE"] = str(scale)
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write(f"[defaults]\ndiagnosticsInternetProbeHost=s:127.0.0.1\ndiagnosticsInternetProbePort=i:{j.port}\n"
                    "diagnosticsDnsName=s:localhost\n")
        j.open_viewer(j.connection_file(user=j.credentials["user"], password=j.credentials["password"]))
        j.wait_log("Start screen: Disconnected", timeout=30)
        window = j.window()
        j.activate(window)
        j.wait_log("Start screen buttons:")
        time.sleep(0.5)
        diagnose = placed_buttons(j, "Start screen")
        if "Diagnose\u2026" not in diagnose:
            raise Failed(f"the failed session's start screen offers no Diagnose\u2026: {diagnose}")
        x, y, _ = diagnose["Diagnose\u2026"]
        click_at(j, window, x * scale, y * scale)
        j.wait_log("Diagnostics requested")
        j.wait_log("Sheet buttons:")
        finished = lambda buttons: "Generate Report\u2026" in buttons and buttons["Generate Report\u2026"][2]  # noqa: E731
        sheet_reached(j, window, "the diagnostics sheet", size, scale, "Close", settled=finished, timeout=90)
        critical = [ln for ln in j.viewer_output if "CRITICAL" in ln or "Gtk-WARNING" in ln]
        if critical:
            raise Failed(f"the sheets printed on the terminal: {critical[:3]}")


def sheets_fit_a_scaled_screen(viewer, server):
    """The same at GDK_SCALE=2 on a 1280x1024 screen (512 points high)."""
    sheets_fit_a_small_screen(viewer, server, screen="1280x1024x24", scale=2)


SMALL_SCREENS_JOURNEYS = {
    "dashboard_fits_a_small_screen": dashboard_fits_a_small_screen,
    "sign_in_windows_fit_a_small_screen": sign_in_windows_fit_a_small_screen,
    "sign_in_windows_fit_a_scaled_screen": sign_in_windows_fit_a_scaled_screen,
    "sheets_fit_a_small_screen": sheets_fit_a_small_screen,
    "sheets_fit_a_scaled_screen": sheets_fit_a_scaled_screen,
}
