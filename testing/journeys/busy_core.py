"""The session on a busy core, as a person on a loaded machine meets it
(`BusyCore`): the menus walked as the session starts, the controls
following the session, and Quit from the menu."""
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey, need_tools, STREAM_PACE  # noqa: E402
from steps import (_soon, connect_and_focus, dark_share, light_share, picture, pressed_share,
                   quit_from_the_app_menu)  # noqa: E402
from screen_positions import CONNECTION_MENU_AT, DASHBOARD_TABS, MENU_AVSYNC_AT, MENU_DISPLAY_AT  # noqa: E402
from fixtures import BusyCore  # noqa: E402


# A blank stretch of the Connection menu's first row, right of its label.
MENU_FIRST_ROW_BLANK = (310, 97, 50, 12)


def menu_walked_as_the_session_starts(viewer, server, delays=(0.2, 0.6, 1.0, 1.5, 2.2)):
    """Connection > Display > "Accurate Audio/Video Synchronization" walked
    with the mouse as the session comes up, the viewer on one core with a
    busy loop beside it: Connection clicked at moments from 0.2 to 2.2 s
    after the input channel opened (as the session's size, the first
    item's Disconnect and the speakers' "Not Shared" banner come in and the
    menu bar follows), Display rested on once it is no longer greyed out
    (the desktop streams), the item clicked. Each time the menu stays open,
    the click sets the setting (the log) and no click reaches the desktop.
    A change of one item rebuilt the whole open Connection menu (its click
    lost, or gone to the desktop), and the window's late activation took
    the focus from the open menu, which closed it."""
    need_tools(("taskset", "util-linux"))
    # The menu walked while the stream's full load reaches the busy core.
    with Journey(viewer, server, frame_interval=STREAM_PACE) as j:
        busy = BusyCore()
        try:
            rounds = []
            for delay in delays:
                j.open_viewer(args=(), wrap=busy.prefix())
                mark = 0
                j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                              "opened the input channel")
                window = j.window()
                time.sleep(delay)
                set_before = j.log().count("Menu: enhancedAvsync set")
                replaced_before = j.log().count("Menu bar: the \"Connection\" menu's")
                streaming = "Status changed to ConnectedStreaming" in j.log()
                x0, y0, _, _ = j.geometry(window)

                def menu_open():
                    # The menu's light background right of its first item
                    # (whatever that item says while the session comes up).
                    return light_share(j, (x0 + MENU_FIRST_ROW_BLANK[0], y0 + MENU_FIRST_ROW_BLANK[1],
                                           *MENU_FIRST_ROW_BLANK[2:])) > 0.95

                def submenu_open():
                    return light_share(j, (x0 + MENU_AVSYNC_AT[0] - 60, y0 + MENU_DISPLAY_AT[1] + 20, 120, 80)) > 0.9
                log_before = len(j.log())
                j.xdotool("mousemove", "--window", window, *map(str, CONNECTION_MENU_AT), "click", "1")
                outcome = "set"
                if not _soon(menu_open, timeout=5):
                    outcome = "the menu never opened"
                else:
                    # Display is greyed out until the desktop streams: a
                    # person waits with the menu open until it is not, then
                    # rests on it until its submenu shows.
                    j.wait_log("Status changed to ConnectedStreaming")
                    time.sleep(0.3)
                    def display_opened():
                        # Moved on the entry again each second, as a person
                        # does when it stays shut (it may have been greyed
                        # out a moment more as the pointer came).
                        for step, nudge in enumerate((0, 3, -3, 0, 3, -3, 0, 3, -3, 0)):
                            j.xdotool("mousemove", "--window", window, str(MENU_DISPLAY_AT[0] + nudge),
                                      str(MENU_DISPLAY_AT[1]))
                            if step in (3, 6, 9):
                                # Still shut: a click on the entry opens it too.
                                j.xdotool("click", "1")
                            if _soon(submenu_open, timeout=1):
                                return True
                            if not menu_open():
                                return False
                        return False
                    if not menu_open():
                        outcome = "the menu closed by itself"
                    elif not display_opened():
                        outcome = "the menu closed by itself" if not menu_open() else "Display never opened"
                    else:
                        j.xdotool("mousemove", "--window", window, str(MENU_AVSYNC_AT[0]), str(MENU_DISPLAY_AT[1] + 8))
                        time.sleep(0.3)
                        j.xdotool("mousemove", "--window", window, *map(str, MENU_AVSYNC_AT))
                        time.sleep(0.3)
                        j.xdotool("click", "1")
                        if not _soon(lambda: j.log().count("Menu: enhancedAvsync set") > set_before, timeout=4):
                            outcome = "the click set nothing"
                clicks = [e for e in j.since(mark) if e["event"] == "button"]
                replaced = j.log().count("Menu bar: the \"Connection\" menu's") - replaced_before
                rounds.append((delay, outcome, len(clicks), replaced, streaming))
                if outcome != "set":
                    print(f"--- {delay:.1f} s in, {outcome}: the log meanwhile")
                    print("\n".join(line for line in j.log()[log_before:].splitlines()
                                    if re.search(r"Display mapped|display view \(|Focus|Menu|Status changed|keyboard focus",
                                                 line))[:3000])
                j.key("Escape")
                j.proc.send_signal(signal.SIGTERM)
                j.wait_exit()
                j.stop_server()
                j.start_server()
            for delay, outcome, clicks, replaced, streaming in rounds:
                print(f"{delay:.1f} s in ({'streaming' if streaming else 'not streaming yet'} as the menu opened): "
                      f"{outcome}, {clicks} click(s) on the desktop, the Connection menu's items replaced "
                      f"{replaced} time(s) while it was open")
            lost = [(d, outcome, c) for d, outcome, c, _, _ in rounds if outcome != "set" or c]
            if lost:
                raise Failed(f"the menu walk failed at {lost} (s in, what happened, clicks on the desktop)")
        finally:
            busy.close()


def controls_follow_the_session_on_a_busy_core(viewer, server):
    """The viewer on one core with a busy loop beside it, the desktop
    streaming (the 1280x720 JPEG pattern, ten frames a second): the header
    bar shows the session's buttons (the log says where they are laid out,
    and the Dashboard button's label is in the window's pixels there); its
    Dashboard opens the sidebar on the Metrics tab, and each tab clicked
    then (Connection, Extensions, Metrics, Connection) is the one shown
    within a person's wait, its own segment pressed and the others not (a
    table of the clicks is printed). Both were read again from idle
    callbacks, which a main loop drawing the desktop without a pause never
    ran: the header bar kept the start screen's one button for the whole
    session (glibmm leaves an idle callback asked for the default priority
    at the idle one), and a clicked tab went down beside the last one, the
    content as it was."""
    need_tools(("taskset", "util-linux"))
    # Decoding and drawing the JPEG desktop keep the busy core's main loop
    # from ever going idle.
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        busy = BusyCore()
        try:
            window = connect_and_focus(j, wrap=busy.prefix())
            j.wait_log("Status changed to ConnectedStreaming")
            def header_line():
                found = re.findall(r'Header bar buttons: (.*"Dashboard".*)', j.log())
                return found[-1] if found else None
            placed = j.wait(header_line,
                            "laid out the session's buttons in the header bar (the log's \"Header bar buttons\")",
                            timeout=15)
            # The header bar is laid out again as the session's buttons come
            # (Connection after the others moves Dashboard): the place
            # clicked is the latest one, once it held for half a second (the
            # first one, taken at once, was clicked after the move and missed).
            for _ in range(20):
                time.sleep(0.5)
                latest = header_line()
                if latest == placed:
                    break
                placed = latest
            buttons = {name: (int(x), int(y)) for name, x, y in re.findall(r'"([^"]+)" (\d+),(\d+)', placed)}
            x0, y0, _, _ = j.geometry(window)
            bx, by = buttons["Dashboard"]
            label = dark_share(j, (x0 + bx - 25, y0 + by - 8, 50, 16))
            print(f"header bar: {sorted(buttons)}; the Dashboard label's dark share {label:.3f}")
            if label < 0.02:
                j.screenshot(None, "header-bar.png")
                raise Failed(f"the header bar shows no Dashboard button where the log placed it ({bx},{by}): "
                             f"dark share {label:.3f}")
            j.xdotool("mousemove", "--window", window, str(bx), str(by), "click", "1")
            j.wait_log("Dashboard sidebar shown")

            def pressed():
                pic = picture(j.home.env)
                return {name: pressed_share(pic, (x0 + tx, y0 + ty, tw, th)) > 0.8
                        for name, (_, (tx, ty, tw, th)) in DASHBOARD_TABS.items()}
            j.wait(lambda: pressed() == {"Metrics": True, "Connection": False, "Extensions": False},
                   "showed the Dashboard sidebar on its Metrics tab")
            rows = []
            for name in ("Connection", "Extensions", "Metrics", "Connection"):
                j.xdotool("mousemove", "--window", window, *map(str, DASHBOARD_TABS[name][0]), "click", "1")
                want = {tab: tab == name for tab in DASHBOARD_TABS}
                shown = _soon(lambda: pressed() == want, timeout=5)
                rows.append((name, shown, pressed()))
            for name, shown, seen in rows:
                down = [tab for tab, on in seen.items() if on]
                print(f"{'ok  ' if shown else 'LATE'} {name} clicked: pressed {down}")
            late = [name for name, shown, _ in rows if not shown]
            if late:
                j.screenshot(None, "dashboard-tabs.png")
                raise Failed(f"the Dashboard tabs clicked {late} were not shown within 5 s (another tab stayed "
                             f"pressed): the sidebar did not follow its tabs on a busy main loop")
        finally:
            busy.close()


def quit_from_the_menu_on_a_busy_core(viewer, server):
    """The viewer on one core with a busy loop beside it, the JPEG desktop
    streaming: the application menu's Quit, clicked, ends the viewer with
    status 0 within 10 s (the log's "Shutting down application") and the
    server records the session's end. The shut-down Quit asked for waited
    for an idle main loop, which one drawing the desktop without a pause
    never has: the viewer went on, its session too."""
    need_tools(("taskset", "util-linux"))
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        busy = BusyCore()
        try:
            window = connect_and_focus(j, wrap=busy.prefix())
            j.wait_log("Status changed to ConnectedStreaming")
            quit_from_the_app_menu(j, window)
            got = j.wait_exit(timeout=10)
            if got != 0:
                raise Failed(f"Quit ended the viewer with status {got}, not 0")
            j.wait_log("Shutting down application")
            j.wait_record(lambda e: e["event"] == "session_ended", "recorded the session's end after Quit")
        finally:
            busy.close()


BUSY_CORE_JOURNEYS = {
    "menu_walked_as_the_session_starts": menu_walked_as_the_session_starts,
    "controls_follow_the_session_on_a_busy_core": controls_follow_the_session_on_a_busy_core,
    "quit_from_the_menu_on_a_busy_core": quit_from_the_menu_on_a_busy_core,
}
