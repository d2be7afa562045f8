"""The remote desktop on all monitors (X.Org's dummy outputs): shown on every
monitor, left as a monitor changes and as before a reconnect, typing on
each monitor, and the monitor picker choosing two of three."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey, need_tools, TIMEOUT, WindowCloser  # noqa: E402
from steps import blue_share, choose_in_full_screen_menu, picture, placed_buttons  # noqa: E402
from screen_positions import FULL_SCREEN_SELECTION_AT, PICKER_TILES_AT  # noqa: E402


def desktop_on_all_monitors(viewer, server):
    """Two 1920x1080 monitors side by side (X.Org's dummy outputs: RandR
    monitors GTK sees) and a server with two heads: `--use-all-monitors`
    asks the server for one head per monitor where the monitors are (the
    record), shows each head full screen on its monitor (the pattern's blue
    on both halves of the screen) with no "Can't Enter Full Screen"; F11
    leaves the mode: the server is asked for the window's one head, the
    right monitor is left empty and the window shows the desktop. The
    server's answer was judged against the layout the display still had
    (the one before it), so a server giving every head asked for was told
    "The server doesn't support this mode"; and F11 left the second
    monitor's window over it, black. The server writes the second head's
    stream start and its tiles at once, each message with a call of its
    own, behind the first head's whole picture: the transport let later
    calls go ahead of waiting ones, the tiles came before their stream's
    start ("Could not find the stream data for stream id: 2") and the head
    stayed black."""
    need_tools(("xrandr", "x11-xserver-utils"))
    monitors = [(1920, 1080), (1920, 1080)]
    with Journey(viewer, server, ["--heads", "2"], monitors=monitors) as j:
        j.open_viewer(args=("--use-all-monitors",))
        wished = [{"x": 0, "y": 0, "width": 1920, "height": 1080}, {"x": 1920, "y": 0, "width": 1920, "height": 1080}]
        j.wait_record(lambda e: e["event"] == "layout_request" and e["heads"] == wished,
                      "asked the server for a head on each monitor")
        j.wait_log("Display mapped over 2 monitors")
        j.wait_log("Full screen: on")
        left, right = (0, 100, 1920, 980), (1920, 100, 1920, 980)

        def both_shown():
            pic = picture(j.home.env)
            return blue_share(pic, left) > 0.15 and blue_share(pic, right) > 0.15
        j.wait(both_shown, "showed the desktop's heads on both monitors")
        if "Can't Enter Full Screen" in j.log():
            raise Failed("the viewer said it can't enter full screen: " + j.log().split("Can't Enter Full Screen")[1][:200])
        # The server starts the second head's stream and sends its tiles in
        # one go, behind the first head's whole picture: every tile must
        # find its stream started.
        if "Could not find the stream data" in j.log():
            raise Failed("tiles reached the viewer before their stream's start: "
                         + j.log().split("Could not find the stream data")[1][:120])
        window = j.window()
        mark = j.mark()
        j.activate(window)
        j.key("F11")
        j.wait_log("Exiting multi-monitor")
        j.wait_record(lambda e: e["event"] == "layout_request" and len(e["heads"]) == 1, "asked for the window's one head",
                      mark=mark)

        def windowed():
            x, y, w, h = j.geometry(window)
            if w >= 1920:
                return False
            pic = picture(j.home.env)
            inside = (x + w // 4, y + h // 3, w // 2, h // 3)
            return blue_share(pic, right) < 0.01 and blue_share(pic, inside) > 0.15
        j.wait(windowed, "left the right monitor empty and showed the desktop in the window")
        j.closed_with_status_0(window, "leaving the monitors by F11")

def all_monitors_left_when_a_monitor_changes(viewer, server):
    """On all monitors (two 1280x1024 dummy outputs, `--heads 2`), the
    second monitor changed as a person changes it in the display settings:
    set to 1024x768, and, in a second session, turned off. Either way the
    monitors no longer match the layout the server was asked for: the mode
    ends ("Exiting multi-monitor"), the second monitor's window closes, the
    session window leaves full screen and shows the desktop, and the server
    is asked for the window's one head. The monitor set to another
    resolution went unnoticed (the viewer watched only monitors coming and
    going): the server kept its 1280x1024 head, shown squeezed into
    1024x768 between black bars, and nothing said so."""
    need_tools(("xrandr", "x11-xserver-utils"))
    cases = (("set to 1024x768", ["--output", "DUMMY1", "--mode", "1024x768"]),
             ("turned off", ["--output", "DUMMY1", "--off"]))
    for what, change in cases:
        with Journey(viewer, server, ["--heads", "2"], monitors=[(1280, 1024), (1280, 1024)]) as j:
            j.open_viewer(args=("--use-all-monitors",))
            j.wait_log("Display mapped over 2 monitors")
            j.wait_log("Full screen: on")
            j.wait(lambda: len(j.windows("zul head DUMMY1")) == 1, "opened the second monitor's window")
            window = j.window()
            mark = j.mark()
            subprocess.run(["xrandr", *change], env=j.home.env, check=True, capture_output=True, timeout=TIMEOUT)
            j.wait_log("Exiting multi-monitor", timeout=20)
            j.wait_record(lambda e: e["event"] == "layout_request" and len(e["heads"]) == 1,
                          f"asked for the window's one head once the second monitor was {what}", mark=mark)
            j.wait(lambda: not j.windows("zul head DUMMY1"), f"closed the second monitor's window ({what})")

            def windowed():
                x, y, w, h = j.geometry(window)
                if w >= 1280:
                    return False
                pic = picture(j.home.env)
                return blue_share(pic, (x + w // 4, y + h // 3, w // 2, h // 3)) > 0.15
            j.wait(windowed, f"left full screen and showed the desktop in the window ({what})")
            # The window's close button, as the window manager presses it
            # (Alt+F4 right after the mode ended sometimes never reached
            # the window manager: reported apart).
            WindowCloser(j.home.env["DISPLAY"]).close(window)
            status = j.wait_exit()
            if status != 0:
                raise Failed(f"the viewer ended with status {status} after the second monitor was {what}")
FULL_SCREEN_ALL_AT = (352, 286)


def all_monitors_as_before_the_reconnect(viewer, server):
    """Two 1280x1024 dummy outputs and `--heads 2`; the server killed and
    started again (same port and certificate) while the window shows the
    session, each way a person may have it then: started with
    `--use-all-monitors` and back in the window by F11, the reconnected
    session stays in the window (the server is asked for the window's one
    head, never two; no second monitor's window); started in the window and
    put on all monitors by View > Full Screen > All Monitors, it comes
    back on both monitors (the server asked for a head on each, the
    pattern's blue on both halves). A reconnection once applied the
    start-up mode again: the first person was thrown back onto every
    monitor, the second one left in a window."""
    need_tools(("xrandr", "x11-xserver-utils"))
    halves = (0, 100, 1280, 800), (1280, 100, 1280, 800)
    wished = [{"x": 0, "y": 0, "width": 1280, "height": 1024}, {"x": 1280, "y": 0, "width": 1280, "height": 1024}]
    cases = (("left by F11", ("--use-all-monitors",), False),
             ("entered from the View menu", (), True))
    for what, args, on_all in cases:
        with Journey(viewer, server, ["--heads", "2"], monitors=[(1280, 1024), (1280, 1024)],
                     keep_identity=True) as j:
            j.open_viewer(args=args)
            j.wait_log("Display mapped: 1 heads")
            window = j.window()
            if not on_all:
                j.wait_log("Display mapped over 2 monitors")
                j.wait_log("Full screen: on")
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          "opened the input channel")
            j.activate(window)
            if on_all:
                choose_in_full_screen_menu(j, window, FULL_SCREEN_ALL_AT,
                                           lambda: "Display mapped over 2 monitors" in j.log(),
                                           "put the session on all monitors from View > Full Screen > All Monitors")
            else:
                def pressed():
                    # Again should the window take the keyboard a moment late.
                    j.key("F11")
                    time.sleep(1.5)
                    return "Exiting multi-monitor" in j.log()
                j.wait(pressed, "left the monitors by F11")
            j.wait(lambda: j.windows("zul head DUMMY1") == [] if not on_all else len(j.windows("zul head DUMMY1")) == 1,
                   f"showed the session as asked ({what})")
            mapped = j.log().count("Display mapped over 2 monitors")
            j.stop_server(kill=True)
            j.wait_log("Session lost")
            j.start_server()  # the same port, the same certificate; its record starts over
            j.wait_log("Reconnected after")
            if on_all:
                j.wait_record(lambda e: e["event"] == "layout_request" and e["heads"] == wished,
                              f"asked the new server for a head on each monitor ({what})")
                j.wait_log("Display mapped over 2 monitors", count=mapped + 1)
                j.wait(lambda: all(blue_share(picture(j.home.env), box) > 0.15 for box in halves),
                       f"showed the heads on both monitors again ({what})")
            else:
                j.wait_record(lambda e: e["event"] == "layout_request" and len(e["heads"]) == 1,
                              f"asked the new server for the window's one head ({what})")
                many = [e["heads"] for e in j.record() if e["event"] == "layout_request" and len(e["heads"]) > 1]
                if many or j.windows("zul head DUMMY1"):
                    raise Failed(f"the reconnected session went onto every monitor again ({what}): {many}")
                x, y, w, h = j.geometry(window)
                if w >= 1280:
                    raise Failed(f"the reconnected session's window is full screen again ({what}): {w}x{h}")
                j.closed_with_status_0(window, f"the reconnect ({what})")


def typed_on_each_monitor(j, monitors):
    """For each (monitor, window): the window activated and clicked, the
    click reaches the server, then a letter typed reaches it down and up
    once."""
    for monitor, win in monitors:
        mark = j.mark()
        j.activate(win)
        j.xdotool("mousemove", "--window", win, "640", "512", "click", "1")
        j.wait_record(lambda e: e["event"] == "button" and e["action"] == "up", f"took a click on {monitor}",
                      mark=mark)
        mark = j.mark()
        j.key("x")
        ups = j.wait_record(lambda e: e["event"] == "key" and e.get("text") == "x" and e["action"] == "up",
                            f"typed a letter on {monitor}", mark=mark)
        time.sleep(0.3)
        downs = [e for e in j.since(mark) if e["event"] == "key" and e["action"] == "down"]
        if len(downs) != 1 or len(ups) != 1:
            raise Failed(f"the letter typed on {monitor} reached the server {len(downs)} times down, "
                         f"{len(ups)} up")


def typing_on_all_monitors(viewer, server):
    """Two 1280x1024 dummy outputs and `--heads 2`, the session started with
    `--use-all-monitors`: on either monitor (its window activated, then
    clicked: the click reaches the server) a letter typed reaches the
    server, down and up once, the second monitor first and again after the
    first; then F11 leaves the mode, a letter typed in the window arrives
    and Alt+F4 (openbox's) ends the viewer with status 0. The keyboard
    grab of full screen was held by the session window's surface whichever
    window was active: X then told of the focus moving to the second
    monitor's window only "while grabbed", which GDK does not follow, so
    that window never became active and dropped every key (the click,
    which no grab holds, arrived)."""
    need_tools(("xrandr", "x11-xserver-utils"))
    with Journey(viewer, server, ["--heads", "2"], monitors=[(1280, 1024), (1280, 1024)], pixels=False) as j:
        j.open_viewer(args=("--use-all-monitors",))
        j.wait_log("Display mapped over 2 monitors")
        j.wait_log("Full screen: on")
        window = j.window()
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        head = j.wait(lambda: (j.windows("zul head DUMMY1") or [None])[0], "opened the second monitor's window")
        typed_on_each_monitor(j, (("the second monitor", head), ("the first monitor", window),
                                  ("the second monitor again", head)))
        left_by_f11_then_typed_and_closed(j, window, "leaving the monitors", "typing on all monitors")


def left_by_f11_then_typed_and_closed(j, window, typed, closed):
    """F11 in the session window ends the multi-monitor mode (pressed again
    until the viewer says so) and closes the second monitor's window; a
    letter typed in the window then arrives, and Alt+F4 ends the viewer with
    status 0."""
    j.activate(window)

    def left():
        j.key("F11")
        time.sleep(1.5)
        return "Exiting multi-monitor" in j.log()
    j.wait(left, "left the monitors by F11")
    j.wait(lambda: not j.windows("zul head DUMMY1"), "closed the second monitor's window")
    j.typed_key_reaches_the_server(window, typed)
    j.closed_with_status_0(window, closed)


def typing_on_all_monitors_from_the_menu(viewer, server):
    """Two 1280x1024 dummy outputs and `--heads 2`, the session started in
    its window and put on all monitors by View > Full Screen > All Monitors
    (clicked in the menu bar): on either monitor (its window activated,
    then clicked) the click and a letter typed reach the server, the
    letter down and up once; F11 leaves the mode, a letter typed in the
    window arrives and Alt+F4 ends the viewer with status 0. A menu of the
    bar was still open as full screen hid the bar: it kept GTK's grab,
    every click and key went to it and none reached the session, on either
    monitor and after F11 too."""
    need_tools(("xrandr", "x11-xserver-utils"))
    with Journey(viewer, server, ["--heads", "2"], monitors=[(1280, 1024), (1280, 1024)], pixels=False) as j:
        j.open_viewer()
        j.wait_log("Display mapped: 1 heads")
        window = j.window()
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        j.activate(window)
        choose_in_full_screen_menu(j, window, FULL_SCREEN_ALL_AT,
                                   lambda: "Display mapped over 2 monitors" in j.log(),
                                   "put the session on all monitors from View > Full Screen > All Monitors")
        j.wait_log("Full screen: on")
        head = j.wait(lambda: (j.windows("zul head DUMMY1") or [None])[0], "opened the second monitor's window")
        typed_on_each_monitor(j, (("the first monitor", window), ("the second monitor", head),
                                  ("the first monitor again", window)))
        left_by_f11_then_typed_and_closed(j, window, "leaving the monitors entered from the menu",
                                          "all monitors entered from the menu")


def monitor_picker_two_of_three(viewer, server):
    """Three 1024x768 monitors (dummy outputs) and `--heads 3`: View > Full
    Screen > Monitor Selection… (clicked in the menu bar) shows the picker
    with three tiles and Apply off until one is picked; the middle and the
    right tiles clicked and Apply (where the log's "Sheet buttons:" places
    it; each picked monitor lit meanwhile): the server is asked for two
    heads side by side, the session window covers the middle monitor, a
    window of its own the right one, each shows its head (the pattern's
    blue) and the left monitor stays empty."""
    need_tools(("xrandr", "x11-xserver-utils"))
    with Journey(viewer, server, ["--heads", "3"], monitors=[(1024, 768)] * 3) as j:
        j.open_viewer()
        j.wait_log("Display mapped: 1 heads")
        window = j.window()
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        j.activate(window)
        choose_in_full_screen_menu(j, window, FULL_SCREEN_SELECTION_AT,
                                   lambda: "Monitor picker shown (3 tiles)" in j.log(),
                                   "showed the monitor picker from View > Full Screen > Monitor Selection…")
        apply_at = j.wait(lambda: (b := placed_buttons(j, "Sheet")) and "Apply" in b and b["Apply"],
                          "laid out the picker's buttons")
        if apply_at[2]:
            raise Failed("the picker's Apply was on with no monitor picked")
        for picked, at in enumerate(PICKER_TILES_AT[1:], 1):
            j.xdotool("mousemove", "--window", window, *map(str, at), "click", "1")
            # Each picked monitor is lit by a highlight window of its own.
            j.wait(lambda: len(j.windows("zul screen highlight")) == picked, f"lit the {picked} picked monitor(s)")
        j.xdotool("mousemove", "--window", window, str(apply_at[0]), str(apply_at[1]), "click", "1")
        wished = [{"x": 0, "y": 0, "width": 1024, "height": 768}, {"x": 1024, "y": 0, "width": 1024, "height": 768}]
        j.wait_record(lambda e: e["event"] == "layout_request" and e["heads"] == wished,
                      "asked the server for the two picked monitors' heads")
        j.wait_log("Display mapped over 2 monitors")
        j.wait(lambda: j.geometry(window) == (1024, 0, 1024, 768), "put the session window over the middle monitor")
        heads = j.wait(lambda: j.windows("zul head DUMMY2"), "opened the right monitor's window")
        if j.geometry(heads[0]) != (2048, 0, 1024, 768):
            raise Failed(f"the right monitor's window is at {j.geometry(heads[0])}")

        def shown():
            pic = picture(j.home.env)
            shares = [blue_share(pic, (i * 1024, 100, 1024, 500)) for i in range(3)]
            return shares[0] < 0.01 and shares[1] > 0.15 and shares[2] > 0.15
        j.wait(shown, "showed a head on the middle and the right monitor, the left one empty")


ALL_MONITORS_JOURNEYS = {
    "desktop_on_all_monitors": desktop_on_all_monitors,
    "all_monitors_left_when_a_monitor_changes": all_monitors_left_when_a_monitor_changes,
    "all_monitors_as_before_the_reconnect": all_monitors_as_before_the_reconnect,
    "typing_on_all_monitors": typing_on_all_monitors,
    "typing_on_all_monitors_from_the_menu": typing_on_all_monitors_from_the_menu,
    "monitor_picker_two_of_three": monitor_picker_two_of_three,
}
