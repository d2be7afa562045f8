"""Journeys of the session window when a monitor goes away under it: the
window must come back whole onto a monitor that is left, showing the whole
desktop, and take keys there."""
import re
import subprocess
import time

from journey import TIMEOUT, Failed, Journey, need_tools
import steps  # noqa: E402
import screen_positions  # noqa: E402

# The first monitor stays, the second (right of it) is turned off.
LEFT, RIGHT = (1280, 1024), (1920, 1080)


def window_back_on_the_monitor_left(viewer, server):
    """The second of two monitors (1280x1024 and 1920x1080, X.Org's dummy
    outputs) turned off with xrandr while the session window is on it (a
    table of cases): in a window, and full screen there with F11 pressed
    afterwards. Each time the window ends up wholly on the monitor left
    (its frame within 1280x1024), the screen shows the whole pattern, a key
    typed reaches the server and Alt+F4 ends the viewer with status 0. The
    window manager (openbox) put the window back where it had been, with
    only its left 100 pixels on the monitor left: the person saw a strip
    of the header bar and of the desktop's first colour bar."""
    need_tools(("xrandr", "x11-xserver-utils"))
    results = []
    for full_screen in (False, True):
        what = "full screen on the monitor, then F11" if full_screen else "in a window on the monitor"
        with Journey(viewer, server, ["--pattern", "jpeg"], monitors=[LEFT, RIGHT]) as j:
            j.open_viewer()
            j.wait_log("Display mapped: 1 heads")
            window = j.window()
            j.activate(window)
            j.xdotool("windowmove", "--sync", window, str(LEFT[0] + 220), "100")
            j.wait(lambda: j.geometry(window)[0] >= LEFT[0], "moved the window onto the second monitor")
            if full_screen:
                j.key("F11")
                j.wait_log("Full screen: on")
                j.wait(lambda: j.geometry(window) == (LEFT[0], 0, *RIGHT), "filled the second monitor")
            outputs = re.findall(r"^(\S+) connected", subprocess.run(
                ["xrandr", "--current"], env=j.home.env, capture_output=True, text=True, timeout=TIMEOUT,
                check=True).stdout, re.M)
            if len(outputs) != 2:
                raise Failed(f"xrandr shows the outputs {outputs}, not two")
            subprocess.run(["xrandr", "--output", outputs[1], "--off"], env=j.home.env, check=True,
                           capture_output=True, timeout=TIMEOUT)
            j.wait(lambda: "3200 x" not in subprocess.run(["xrandr", "--current"], env=j.home.env,
                                                        capture_output=True, text=True, timeout=TIMEOUT).stdout,
                   "shrunk the screen to the first monitor")
            if full_screen:
                # Full screen follows onto the monitor left; F11 then puts the
                # window back where it was before it went full screen.
                j.wait(lambda: j.geometry(window) == (0, 0, *LEFT), "moved the full-screen window onto the first "
                       "monitor")
                j.activate(window)
                j.key("F11")
                j.wait_log("Full screen: off")

            def within():
                x, y, w, h = j.geometry(window)
                return x >= 0 and y >= 0 and x + w <= LEFT[0] and y + h <= LEFT[1]
            # The window manager puts the window back first; the viewer then
            # brings it on: waited for, as long as a loaded machine needs.
            end = time.monotonic() + 10
            while not within() and time.monotonic() < end:
                time.sleep(0.1)
            frame = j.geometry(window)
            results.append((f"{what}: the window at {frame[0]},{frame[1]} ({frame[2]}x{frame[3]}) lies on the "
                            f"{LEFT[0]}x{LEFT[1]} monitor left", within()))
            shown = j.shows_pattern("root")
            end = time.monotonic() + 10
            while not shown and within() and time.monotonic() < end:
                time.sleep(0.2)
                shown = j.shows_pattern("root")
            if not shown:
                j.screenshot(name="screen.png")
            results.append((f"{what}: the screen shows the whole pattern", shown))
            j.typed_key_reaches_the_server(window, what)
            results.append((f"{what}: a typed key reaches the server", True))
            j.closed_with_status_0(window, what)
    print("\n".join(f"{'ok  ' if ok else 'FAIL'} {what}" for what, ok in results))
    wrong = [what for what, ok in results if not ok]
    if wrong:
        raise Failed(f"the window after its monitor went: {wrong}")


def picked_monitor_unplugged_is_lit_no_more(viewer, server):
    """Three 1024x768 monitors (dummy outputs) and `--heads 3`: View > Full
    Screen > Monitor Selection… (clicked in the menu bar) shows the picker
    (a table of cases). The right monitor's tile clicked lights that
    monitor (its highlight window), then that monitor is turned off with
    xrandr: no highlight window stays, the middle monitor (where the window
    manager moved it) shows nothing of the session, and the picker has
    Apply off (nothing picked is left). Then, and in a second session with
    nothing picked or unplugged, its Cancel ends it: the session window
    shows the desktop again, a key typed without a click reaches the
    server, and Alt+F4 ends the viewer with status 0. The highlight of the
    monitor gone stayed, moved over the middle monitor, holding a frozen
    picture of the session window and the picker of three monitors; and
    after Cancel the keyboard stayed on the removed sheet's button (the
    menu's item it had before was gone with the menu): typing reached
    nothing until a click."""
    need_tools(("xrandr", "x11-xserver-utils"))
    for unplug in (True, False):
        what = "the picked monitor unplugged, then Cancel" if unplug else "Cancel"
        with Journey(viewer, server, ["--heads", "3"], monitors=[(1024, 768)] * 3) as j:
            window = steps.connect_and_focus(j)
            steps.choose_in_full_screen_menu(j, window, screen_positions.FULL_SCREEN_SELECTION_AT,
                                         lambda: "Monitor picker shown (3 tiles)" in j.log(),
                                         "showed the monitor picker from View > Full Screen > Monitor Selection…")
            if unplug:
                j.xdotool("mousemove", "--window", window, *map(str, screen_positions.PICKER_TILES_AT[2]), "click", "1")
                j.wait(lambda: len(j.windows("zul screen highlight")) == 1, "lit the right monitor")
                subprocess.run(["xrandr", "--output", "DUMMY2", "--off"], env=j.home.env, check=True,
                               capture_output=True, timeout=TIMEOUT)
                j.wait(lambda: "2048 x 768" in subprocess.run(["xrandr", "--current"], env=j.home.env,
                                                              capture_output=True, text=True,
                                                              timeout=TIMEOUT).stdout,
                       "shrunk the screen to two monitors")
                # The picker is rebuilt on the monitors left; a highlight
                # left over would stay however long one waits.
                end = time.monotonic() + 10
                while j.windows("zul screen highlight") and time.monotonic() < end:
                    time.sleep(0.1)
                left = [(h, j.geometry(h)) for h in j.windows("zul screen highlight")]
                if left:
                    j.screenshot(name="screen.png")
                    raise Failed(f"a highlight window stays after its monitor went: {left}")
                # The session window stays on the first monitor: nothing of
                # the session (the pattern's blue) is on the middle one.
                j.wait(lambda: steps.blue_share(steps.picture(j.home.env), (1024, 100, 1024, 500)) < 0.01,
                       "left the middle monitor without a picture of the session")
            buttons = j.wait(lambda: (b := steps.placed_buttons(j, "Sheet")) and "Apply" in b and "Cancel" in b and b,
                             "laid out the picker's buttons")
            if buttons["Apply"][2]:
                raise Failed(f"{what}: the picker's Apply is on with no monitor picked")
            j.xdotool("mousemove", "--window", window, *map(str, buttons["Cancel"][:2]), "click", "1")
            j.wait_log("Monitor picker dismissed")
            j.wait(lambda: steps.blue_share(steps.picture(j.home.env), (0, 100, 1024, 500)) > 0.15,
                   f"showed the desktop in the session window again ({what})")
            j.typed_key_reaches_the_server(window, f"the picker closed ({what})")
            j.closed_with_status_0(window, f"the picker closed ({what})")
            print(f"ok: {what}")


MONITORS_LEFT_JOURNEYS = {
    "window_back_on_the_monitor_left": window_back_on_the_monitor_left,
    "picked_monitor_unplugged_is_lit_no_more": picked_monitor_unplugged_is_lit_no_more,
}
