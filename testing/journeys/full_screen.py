"""Full screen as a person uses it: the full-screen key every time, the
toolbar following a new screen size, and the keyboard grab's hint shown
once per full screen."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import (close_window, Failed, Journey, need_tools, open_storage_in_full_screen, TIMEOUT,
                     WindowCloser)  # noqa: E402
from scratch import remove_scratch, scratch_folder  # noqa: E402
from steps import _soon, connect_and_focus, dark_share, light_share, release_by_chord, resized_count  # noqa: E402
from screen_positions import GRAB_HINT_BOX  # noqa: E402


def full_screen_toolbar_follows_a_new_screen_size(viewer, server):
    """Full screen on a 1920x1080 screen, then the screen set to 1280x720
    (xrandr, as a person changing the display's resolution): the window
    follows, and the pointer on the top edge's middle reveals the
    full-screen toolbar there, at the new screen's top centre (its light
    capsule over the pattern's green and magenta bars left of the middle).
    The toolbar kept the centre of the 1920 wide screen: off centre, out of
    reach of the top edge's middle, which only showed a sliver of it at the
    right."""
    need_tools(("xrandr", "x11-xserver-utils"))
    with Journey(viewer, server, ["--pattern", "jpeg"], screen="1920x1080x24") as j:
        for args in (["--newmode", "1280x720", "0", "1280", "0", "0", "0", "720", "0", "0", "0"],
                     ["--addmode", "screen", "1280x720"]):
            subprocess.run(["xrandr", *args], env=j.home.env, check=True, capture_output=True, timeout=TIMEOUT)
        window = connect_and_focus(j)
        j.key("F11")
        j.wait_log("Full-screen toolbar shown")
        j.wait(lambda: j.geometry(window)[2:] == (1920, 1080), "filled the 1920x1080 screen")
        subprocess.run(["xrandr", "--output", "screen", "--mode", "1280x720"], env=j.home.env, check=True,
                       capture_output=True, timeout=TIMEOUT)
        j.wait(lambda: j.geometry(window)[2:] == (1280, 720), "followed the screen to 1280x720")
        j.wait_log("Remote desktop 1280x720 shown fitted in 1280x720")
        # Left of the middle, over the green and magenta bars.
        box = (470, 8, 160, 22)

        def revealed_at_the_middle():
            j.xdotool("mousemove", "640", "300")
            time.sleep(0.3)
            j.xdotool("mousemove", "640", "0")
            time.sleep(1)
            return light_share(j, box) > 0.5
        j.wait(revealed_at_the_middle, "revealed the full-screen toolbar at the top edge's middle of the new screen")


HINT_SHOWN = "Keyboard hint shown: Press Ctrl+Alt to release the keyboard"


def keyboard_grab_hint_once_per_full_screen(viewer, server):
    """The hint saying how to release the keyboard shows once as full
    screen takes the keyboard: the full-screen toolbar's Display popover
    opened and closed, twice (the grab let go for the popover and taken
    again), shows it no more (the log; the screen where it shows has no
    dark box after each close); full screen entered again after Ctrl+Alt
    gave the keyboard back shows it again."""
    with Journey(viewer, server) as j:
        window = connect_and_focus(j)
        j.click_view(window)
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
        j.key("F11")
        j.wait_log(HINT_SHOWN)
        found = j.wait(lambda: re.findall(r"display button at (\d+) (\d+)", j.log()),
                       "logged where the full-screen toolbar's Display button is")
        x, y = found[-1]
        j.wait(lambda: dark_share(j, GRAB_HINT_BOX) < 0.05, "took the hint away after a few seconds", timeout=10)
        for round in (1, 2):
            released = j.log().count("Keyboard grab: released")

            def opened():
                j.xdotool("mousemove", x, "0")  # the toolbar revealed
                time.sleep(0.6)
                j.xdotool("mousemove", x, y, "click", "1")
                return _soon(lambda: j.log().count("Keyboard grab: released") > released, 2)
            j.wait(opened, f"opened the Display popover ({round}), the grab let go for it")
            time.sleep(0.8)
            j.key("Escape")
            for wait in (0.5, 1.0):
                time.sleep(wait)
                share = dark_share(j, GRAB_HINT_BOX)
                if share > 0.05:
                    j.screenshot(name=f"hint-after-popover-{round}.png")
                    raise Failed(f"the hint showed again after the popover ({round}) closed: {share:.2f} of its box dark")
            shown = j.log().count(HINT_SHOWN)
            if shown != 1:
                raise Failed(f"the hint was shown {shown} times in one full screen, popover {round} closed")
        release_by_chord(j)
        j.wait_log("Keyboard released by Ctrl+Alt")
        j.wait_log("Full screen: off")
        j.activate(window)
        j.key("F11")
        j.wait_log("Full screen: on", count=2)
        j.wait_log(HINT_SHOWN, count=2)
        j.wait(lambda: dark_share(j, GRAB_HINT_BOX) > 0.5, "showed the hint's box again for the new full screen")


def desktop_full_screen_key_every_time(viewer, server, cycles=12):
    """On the shared desktop (zul-demo-server --desktop, which follows the
    window's size), full screen and back with F11 `cycles` times, the File
    Storage window opened from the full-screen toolbar and closed between:
    each F11 changes full screen at its first press. The second F11 of each
    cycle comes while the desktop is being resized to the full screen's
    size and the viewer replaces its display view (a press made then was
    lost: nothing logged, the window stayed full screen), at a time after
    the server's resize that moves on each cycle."""
    offered = scratch_folder("journey-f11-files-")
    os.makedirs(os.path.join(offered, "Photos"))
    for name in ("report.pdf", "notes.txt"):
        with open(os.path.join(offered, name), "w") as f:
            f.write(name)
    try:
        with Journey(viewer, server, ["--desktop", "--files", offered], pixels=False) as j:
            window = connect_and_focus(j)
            j.wait(lambda: resized_count(j) >= 1, "set the desktop to the viewer's size")
            x = WindowCloser(j.home.env["DISPLAY"])
            missed = []
            for n in range(cycles):
                on, off = j.log().count("Full screen: on"), j.log().count("Full screen: off")
                resized = resized_count(j)
                j.activate(window)
                j.key("F11")
                j.wait(lambda: j.log().count("Full screen: on") > on, f"entered full screen with F11 (cycle {n + 1})")
                panel = open_storage_in_full_screen(j)
                close_window(j, x, panel)
                # The desktop follows the full screen's size: F11 again as
                # the viewer takes the new size (0 to 330 ms after the
                # server's resize, a step further each cycle).
                j.wait(lambda: resized_count(j) > resized, "resized the desktop to the full screen")
                time.sleep((n % 12) * 0.03)
                j.activate(window)
                j.key("F11")
                until = time.monotonic() + 5
                while j.log().count("Full screen: off") <= off and time.monotonic() < until:
                    time.sleep(0.05)
                if j.log().count("Full screen: off") <= off:
                    missed.append(n + 1)
                    # Out of full screen for the next cycle.
                    j.key("F11")
                    j.wait(lambda: j.log().count("Full screen: off") > off, "left full screen with another F11")
                # Back at the window's size before the next cycle.
                j.wait(lambda: resized_count(j) > resized + 1, "resized the desktop back to the window")
            if missed:
                raise Failed(f"F11 did not leave full screen at its first press in cycles {missed} of {cycles}")
            print(f"ok: F11 changed full screen at its first press in all {cycles} cycles")
    finally:
        remove_scratch(offered)


FULL_SCREEN_JOURNEYS = {
    "full_screen_toolbar_follows_a_new_screen_size": full_screen_toolbar_follows_a_new_screen_size,
    "keyboard_grab_hint_once_per_full_screen": keyboard_grab_hint_once_per_full_screen,
    "desktop_full_screen_key_every_time": desktop_full_screen_key_every_time,
}
