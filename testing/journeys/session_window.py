"""The session window as a person handles it: the desktop shown in it, its
title naming the server, minimised, maximised, moved, and its size and
place kept from one start to the next; the views built once per session."""
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import ALL_ON_GL, close_window, Failed, Journey, need_tools, TIMEOUT, WindowCloser  # noqa: E402
from steps import _soon, connect_and_focus, KC, switch_to_native_mode, type_until_recorded  # noqa: E402
from screen_positions import FILE_MENU_AT, NEW_WINDOW_AT  # noqa: E402


def connected_shows_the_desktop(viewer, server):
    """A session by token shows the server's pattern in the window, and its
    record holds the session and its channels."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        # The pattern is compared pixel for pixel: shown 1:1, not scaled to
        # the window (the setting is kept per host and port).
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write(f"[defaults]\ndisplayScaleToFit@127.0.0.1:{j.port}=b:false\n")
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the server's pattern in the window")
        # Shown 1:1 on software GL, the changes go from the head's memory
        # straight into the window (the pattern above is what they made).
        if not ALL_ON_GL and "GSK_RENDERER" not in os.environ:
            j.wait_log("puts its head's changes straight into its window")
        record = j.record()
        opened = {e["channel"] for e in record if e["event"] == "channel_open"}
        for channel in ("zul::display", "zul::input", "zul::clipboard"):
            if channel not in opened:
                raise Failed(f"the record shows no {channel} opening: {sorted(opened)}")
        if not any(e["event"] == "session_confirmed" for e in record):
            raise Failed("the record shows no confirmed session")


def stable_frames(j, window, seconds, every=0.1):
    """The window's pictures (digests) over `seconds`."""
    frames = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        shot = j.screenshot(window, "frame.ppm")
        with open(shot, "rb") as f:
            frames.append(__import__("hashlib").sha256(f.read()).hexdigest())
        time.sleep(every)
    return frames


def views_built_once_per_session(viewer, server):
    """The desktop's view is built once for each connection: the viewer's
    log says "Display mapped" once for the first session and once more when
    the session comes back after the server was killed and started again
    (it was twice each time, the second 5 to 40 ms after the first, taking
    the desktop down and up again as the session's collaborator list came
    in), the window showing the desktop each time. The server then ends the
    session: the start view is built once, and from
    half a second after the log's "Flow state: start" on the window does not
    change for two seconds (a "Normal Disconnection" banner lay over its
    status line and its Connect button until it faded, and a second start
    view replaced the first)."""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True) as j:
        window = connect_and_focus(j, args=["--reconnect-seconds", "12"])
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        time.sleep(2)  # the collaborator list comes a moment after the first picture
        built = j.log().count("Display mapped:")
        if built != 1:
            raise Failed(f"one connection built the desktop's view {built} times")
        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
        time.sleep(1)
        j.start_server()
        j.wait_log("Reconnected after")
        window = j.window()
        j.wait(lambda: j.shows_pattern(window), "showed the desktop again")
        time.sleep(2)
        built = j.log().count("Display mapped:")
        if built != 2:
            raise Failed(f"two connections built the desktop's view {built} times")

        starts, views = j.log().count("Flow state: start"), j.log().count("Start view built")
        j.stop_server()
        j.wait_log("Flow state: start", count=starts + 1)
        j.wait_log("Start screen: Normal Disconnection")
        time.sleep(0.5)
        frames = stable_frames(j, window, 2)
        changes = sum(1 for a, b in zip(frames, frames[1:]) if a != b)
        built = j.log().count("Start view built") - views
        print(f"after the end: {len(frames)} pictures, {changes} changes, start view built {built} times")
        if changes:
            j.screenshot(window, "start-view.png")
            raise Failed(f"the start screen changed {changes} times in the 2 s after the session ended "
                         "(a banner over its texts, a second start view)")
        if built != 1:
            raise Failed(f"the session's end built the start view {built} times")
        j.closed_with_status_0(window, "the session ended")


def title_says_which_server(viewer, server):
    """The session window's title, where window lists and Alt+Tab show it,
    read as a person goes through a session (a table of moments):
    "HOST:PORT - Belvar ZUL" (the port not the one an address without one
    gets) while the window connects (its server frozen, SIGSTOP) and
    once connected, every time it is read while the session reconnects
    after the server was killed and until it is back (it read "Belvar ZUL"
    there, with two sessions open not telling which one was reconnecting),
    and "Belvar ZUL" once the server ended the session and the start view
    shows."""
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        named = f"{j.host}:{j.port} - Belvar ZUL"
        seen = []

        def title(window):
            return subprocess.run(["xdotool", "getwindowname", window], env=j.home.env, capture_output=True,
                                  text=True, timeout=TIMEOUT).stdout.strip()

        def read(moment, window, want):
            got = title(window)
            seen.append((moment, got, want))
            return got == want

        j.server.send_signal(signal.SIGSTOP)
        try:
            j.open_viewer()
            j.wait_log("Flow state: connecting")
            window = j.window()
            time.sleep(0.3)
            read("connecting", window, named)
        finally:
            j.server.send_signal(signal.SIGCONT)
        j.wait_log("Display mapped: 1 heads")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        read("connected", window, named)
        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: Reconnecting")
        restart = time.monotonic() + 2
        while "Reconnected after" not in j.log():
            read("reconnecting", window, named)
            if restart and time.monotonic() > restart:
                j.start_server()
                restart = None
            if j.proc.poll() is not None:
                raise Failed(f"the viewer ended with status {j.proc.returncode} while reconnecting")
            time.sleep(0.2)
        j.wait_log("Display mapped: 1 heads", count=2)
        read("reconnected", window, named)
        j.stop_server()
        j.wait_log("Flow state: start")
        time.sleep(0.3)
        read("back on the start view", window, "Belvar ZUL")
        wrong = [(m, got, want) for m, got, want in seen if got != want]
        moments = sorted({m for m, _, _ in seen}, key=[m for m, _, _ in seen].index)
        print("\n".join(f"{m}: {sum(1 for x in seen if x[0] == m)} reads, "
                        f"{sorted({got for x, got, _ in seen if x == m})}" for m in moments))
        if wrong:
            raise Failed(f"the title read wrong at: {sorted({(m, got, want) for m, got, want in wrong})}")
        j.proc.send_signal(signal.SIGTERM)
        if j.wait_exit() != 0:
            raise Failed(f"SIGTERM ended the viewer with status {j.proc.returncode}")


def window_minimised_maximised_and_moved(viewer, server):
    """The session window handled as a person does, on two monitors
    (1280x1024 and 1600x900, X.Org's dummy outputs) against the shared
    desktop (`--desktop`, which takes the size the viewer asks for); a
    table of cases, each judged by the server's desktop size, the window's
    pixels and a typed key: minimised while the remote desktop changes (its
    background turned red) and restored, the window shows the change and
    takes keys with nothing held at the server; maximised (a double-click
    on the header bar) the desktop grows with the window, unmaximised it
    goes back to its first size; moved onto the second monitor by the
    window manager and maximised there, it takes that monitor's size."""
    need_tools(("xrandr", "x11-xserver-utils"), ("xsetroot", "x11-xserver-utils"))

    def sizes(j):
        found = [re.search(r"the desktop is (\d+)x(\d+) now", line) for line in j.server_lines]
        return [(int(m.group(1)), int(m.group(2))) for m in found if m]

    def red_share(j, window):
        shot = j.screenshot(window, "window.png")
        out = subprocess.run(["convert", shot, "-fuzz", "10%", "-fill", "black", "+opaque", "#c81e1e", "-fill",
                              "white", "-opaque", "#c81e1e", "-format", "%[fx:mean]", "info:"], capture_output=True,
                             text=True, timeout=TIMEOUT).stdout
        return float(out or 0)

    def maximise_toggle(j, window):
        # The header bar's free part, left of the window buttons.
        _, _, w, _ = j.geometry(window)
        j.activate(window)
        j.xdotool("mousemove", "--window", window, str(w - 200), "20", "click", "--repeat", "2", "--delay", "80", "1")

    with Journey(viewer, server, ["--desktop"], monitors=[(1280, 1024), (1600, 900)]) as j:
        j.wait(lambda: any("a private X server at" in line for line in j.server_lines), "started its desktop")
        remote = re.search(r"a private X server at (:\d+)", "".join(j.server_lines)).group(1)
        window = connect_and_focus(j)
        first = j.wait(lambda: sizes(j)[:1] and sizes(j)[0], "set the desktop to the window's size")
        j.wait_log(f"Display mapped: 1 heads, {first[0]}x{first[1]}")
        results = []

        # Minimised while the remote desktop changes, then restored.
        if red_share(j, window) > 0.01:
            raise Failed("the remote desktop showed red before it was turned red")
        j.xdotool("windowminimize", "--sync", window)
        j.wait_log("Window minimised")
        subprocess.run(["xsetroot", "-display", remote, "-solid", "#c81e1e"], timeout=TIMEOUT, check=True)
        time.sleep(1.0)
        j.activate(window)
        shown = _soon(lambda: red_share(j, window) > 0.1, timeout=10)
        results.append(("restored after the remote changed: shows the change", shown))
        mark = j.mark()
        type_until_recorded(j, KC["a"], mark, "recorded a key typed after the restore")
        held = [e for e in j.since(mark) if e["event"] == "key"][-1:]
        results.append(("restored: a typed key arrives, nothing held", bool(held) and not held[0].get("modifiers")))

        # Maximised and back.
        count = len(sizes(j))
        maximise_toggle(j, window)
        grown = _soon(lambda: len(sizes(j)) > count and sizes(j)[-1], timeout=10) and sizes(j)[-1]
        results.append((f"maximised: the desktop grows ({first} -> {grown})",
                        bool(grown) and grown[0] > first[0] and grown[1] > first[1]))
        count = len(sizes(j))
        maximise_toggle(j, window)
        back = _soon(lambda: len(sizes(j)) > count, timeout=10) and sizes(j)[-1]
        results.append((f"unmaximised: the desktop back to its first size ({back})", back == first))

        # Moved onto the second monitor, maximised there.
        j.xdotool("windowmove", "--sync", window, "1380", "60")
        j.wait(lambda: j.geometry(window)[0] >= 1280, "moved the window onto the second monitor")
        count = len(sizes(j))
        maximise_toggle(j, window)
        there = _soon(lambda: len(sizes(j)) > count, timeout=10) and sizes(j)[-1]
        on_second = j.geometry(window)[0] >= 1280
        # Wider than the first monitor allows, within the second one.
        results.append((f"maximised on the second monitor: the desktop takes its size ({there}, on the first "
                        f"{grown})", on_second and bool(there) and bool(grown) and grown[0] < there[0] <= 1600
                        and there[1] <= 900))
        mark = j.mark()
        type_until_recorded(j, KC["e"], mark, "recorded a key typed on the second monitor")
        results.append(("on the second monitor: a typed key arrives", True))
        print("\n".join(f"{'ok  ' if ok else 'FAIL'} {what}" for what, ok in results))
        wrong = [what for what, ok in results if not ok]
        if wrong:
            raise Failed(f"the window as a person handles it: {wrong}")
        j.closed_with_status_0(window, "minimising, maximising and moving the window")



def window_size_and_place_kept_across_starts(viewer, server):
    """The session window's frame kept from one start to the next, as a
    person leaves it (a table of cases, each window read with xdotool and
    xprop): resized and moved, then closed, it opens again at that size and
    place (File > New Window then opens one of that size elsewhere); moved,
    maximised and closed, it opens maximised, and unmaximised it has the
    size and place it had before; a size kept on a larger screen (1600x1000),
    the screen since set smaller (1280x720, xrandr), opens as large as that
    screen allows and wholly on it; a place off every monitor (written in
    the user defaults by hand) opens on the screen with the kept size;
    closed full screen, it opens in a window where it was before; closed
    while minimised, or ended while it was put away for Native Application
    Mode, where it was last shown; on
    two monitors, left on the second, which is turned off since, it opens
    on the first at its kept size. Each start opened a 1024x768 window
    wherever the window manager put it."""
    need_tools(("xrandr", "x11-xserver-utils"))

    def maximised(j, window):
        out = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env=j.home.env, capture_output=True,
                             text=True, timeout=TIMEOUT).stdout
        return "_NET_WM_STATE_MAXIMIZED_VERT" in out and "_NET_WM_STATE_MAXIMIZED_HORZ" in out

    def maximise_toggle(j, window):
        # A double-click on the header bar's free part, left of its buttons.
        _, _, w, _ = j.geometry(window)
        j.activate(window)
        j.xdotool("mousemove", "--window", window, str(w - 200), "16", "click", "--repeat", "2", "--delay", "80", "1")

    def start(j):
        j.open_viewer(start_view=True)
        window = j.window()
        j.wait_log("Window size ")
        # Once the window manager has mapped it (and the viewer moved it).
        j.wait(lambda: j.geometry(window)[2] > 1, "mapped the window")
        time.sleep(1.0)
        return window

    def settled(j, window, want, timeout=10):
        """The window's geometry once it equals `want` (or what it is after
        `timeout` seconds)."""
        _soon(lambda: j.geometry(window) == want, timeout=timeout)
        return j.geometry(window)

    def kept_text(j):
        path = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul", "defaults.ini")
        try:
            with open(path) as f:
                return next((line.strip() for line in f if line.startswith("windowFrame@")), None)
        except FileNotFoundError:
            return None

    results = []
    with Journey(viewer, server, screen="1920x1080x24", pixels=False) as j:
        for args in (["--newmode", "1280x720", "0", "1280", "0", "0", "0", "720", "0", "0", "0"],
                     ["--addmode", "screen", "1280x720"]):
            subprocess.run(["xrandr", *args], env=j.home.env, check=True, capture_output=True, timeout=TIMEOUT)

        # Resized and moved, closed, started again.
        window = start(j)
        j.xdotool("windowsize", "--sync", window, "1100", "700")
        j.xdotool("windowmove", "--sync", window, "300", "150")
        before = settled(j, window, (300, 150, 1100, 700))
        j.closed_with_status_0(window, "resizing and moving the window")
        print(f"kept: {kept_text(j)}")
        window = start(j)
        again = settled(j, window, before)
        results.append((f"resized and moved: opens at {again}, left at {before}", again == before == (300, 150, 1100,
                                                                                                        700)))

        # File > New Window while it shows: the kept size, the window
        # manager's place (not exactly over the first). Closed, it keeps its
        # own frame; the first one, closed last below, wins.
        def new_window():
            # The start view's header bar is 8 px lower than a session's.
            for dy in (-8, 0):
                j.key("Escape")
                j.popups_gone()
                at = (FILE_MENU_AT[0], FILE_MENU_AT[1] + dy)
                item = (NEW_WINDOW_AT[0], NEW_WINDOW_AT[1] + dy)
                if j.click_for_popup(window, at, over=item):
                    j.xdotool("mousemove", "--window", window, *map(str, item), "click", "1")
                    if _soon(lambda: [w for w in j.windows() if w != window], timeout=5):
                        return [w for w in j.windows() if w != window][0]
            return None
        second = j.wait(new_window, "opened a new window from File > New Window", timeout=60)
        j.wait(lambda: j.geometry(second)[2] > 1, "mapped the new window")
        time.sleep(1.0)
        other = j.geometry(second)
        results.append((f"a New Window while the first shows: {other}, the kept size elsewhere",
                        other[2:] == (1100, 700) and other[:2] != (300, 150)))
        close_window(j, WindowCloser(j.home.env["DISPLAY"]), second)

        # Moved a little, maximised, closed, started again: maximised, and
        # unmaximised back to that size and place.
        j.xdotool("windowmove", "--sync", window, "320", "170")
        settled(j, window, (320, 170, 1100, 700))
        maximise_toggle(j, window)
        _soon(lambda: maximised(j, window), timeout=10)
        results.append(("maximised by a double-click on the header bar", maximised(j, window)))
        j.closed_with_status_0(window, "maximising the window")
        print(f"kept: {kept_text(j)}")
        window = start(j)
        _soon(lambda: maximised(j, window), timeout=10)
        results.append(("maximised: opens maximised", maximised(j, window)))
        maximise_toggle(j, window)
        _soon(lambda: not maximised(j, window), timeout=10)
        back = settled(j, window, (320, 170, 1100, 700))
        results.append((f"maximised: unmaximised it has its size and place before ({back})",
                        back == (320, 170, 1100, 700)))

        # A size kept on the larger screen, the screen set smaller since.
        j.xdotool("windowsize", "--sync", window, "1600", "1000")
        j.xdotool("windowmove", "--sync", window, "200", "40")
        settled(j, window, (200, 40, 1600, 1000))
        j.closed_with_status_0(window, "making the window 1600x1000")
        print(f"kept: {kept_text(j)}")
        subprocess.run(["xrandr", "--output", "screen", "--mode", "1280x720"], env=j.home.env, check=True,
                       capture_output=True, timeout=TIMEOUT)
        window = start(j)
        x, y, w, h = settled(j, window, (0, 0, 1280, 720))
        results.append((f"kept 1600x1000, the screen 1280x720 now: opens at {(x, y, w, h)}, as large as the screen "
                        "and on it", (w, h) == (1280, 720) and x >= 0 and y >= 0 and x + w <= 1280 and y + h <= 720))
        j.closed_with_status_0(window, "opening on the smaller screen")

        # A place off every monitor, written by hand.
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\nwindowFrame@Belvar ZUL=s:5000 4000 900 600\n")
        window = start(j)
        _soon(lambda: j.geometry(window)[2:] == (900, 600), timeout=10)
        x, y, w, h = j.geometry(window)
        results.append((f"kept off every monitor: opens at {(x, y, w, h)}, its kept size on the screen",
                        (w, h) == (900, 600) and 0 <= x and x + w <= 1280 and 0 <= y and y + h <= 720))

        # Closed full screen: it opens in a window, at the size and place it
        # had before.
        windowed = j.geometry(window)
        j.activate(window)
        j.key("F11")
        _soon(lambda: j.geometry(window)[2:] == (1280, 720), timeout=10)
        results.append(("F11 on the start view: full screen", j.geometry(window)[2:] == (1280, 720)))
        j.closed_with_status_0(window, "closing the window full screen")
        print(f"kept: {kept_text(j)}")
        window = start(j)
        state = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env=j.home.env, capture_output=True,
                               text=True, timeout=TIMEOUT).stdout
        shown = settled(j, window, windowed)
        results.append((f"closed full screen: opens in a window ({shown}), as it was before ({windowed})",
                        "_NET_WM_STATE_FULLSCREEN" not in state and shown == windowed and shown[2:] == (900, 600)))

        # Moved, minimised and closed from the window list (its close
        # message): it opens where it was last shown.
        j.xdotool("windowmove", "--sync", window, "250", "90")
        settled(j, window, (250, 90, 900, 600))
        j.xdotool("windowminimize", "--sync", window)
        j.wait_log("Window minimised")
        # A minimised window is not viewable: the message is sent until the
        # viewer hears it.
        closer = WindowCloser(j.home.env["DISPLAY"])

        def asked():
            closer.close(window)
            return _soon(lambda: "Window close asked" in j.log(), timeout=2)
        j.wait(asked, "heard the close message of the minimised window")
        if j.wait_exit() != 0:
            raise Failed("the viewer closed while minimised did not end with status 0")
        print(f"kept: {kept_text(j)}")
        window = start(j)
        shown = settled(j, window, (250, 90, 900, 600))
        results.append((f"moved, minimised and closed: opens at {shown}, where it was last shown",
                        shown == (250, 90, 900, 600)))
        j.closed_with_status_0(window, "opening after a close while minimised")

    # Put away for Native Application Mode (the session window hidden while
    # the server's windows show), the viewer ended by SIGTERM: the next
    # start opens where the window was last shown.
    with Journey(viewer, server, ["--seamless"], pixels=False) as j:
        window = connect_and_focus(j, args=["--enable-seamless-windows-ui"])
        j.xdotool("windowmove", "--sync", window, "133", "111")
        shown = settled(j, window, (133, 111) + j.geometry(window)[2:])
        switch_to_native_mode(j, window)
        j.wait_log("Session window hidden for the seamless windows")
        j.proc.terminate()
        if j.wait_exit() != 0:
            raise Failed("SIGTERM in Native Application Mode did not end the viewer with status 0")
        print(f"kept: {kept_text(j)}")
        window = start(j)
        again = settled(j, window, shown)
        results.append((f"left for Native Application Mode at {shown}, ended by SIGTERM: opens at {again}",
                        again == shown))
        j.closed_with_status_0(window, "opening after Native Application Mode")

    # Two monitors, the window left on the second, which is turned off since.
    with Journey(viewer, server, monitors=[(1280, 1024), (1600, 900)], pixels=False) as j:
        window = start(j)
        j.xdotool("windowsize", "--sync", window, "1200", "800")
        j.xdotool("windowmove", "--sync", window, "1400", "60")
        left = settled(j, window, (1400, 60, 1200, 800))
        j.closed_with_status_0(window, "moving the window onto the second monitor")
        print(f"kept: {kept_text(j)}")
        subprocess.run(["xrandr", "--output", "DUMMY1", "--off"], env=j.home.env, check=True, capture_output=True,
                       timeout=TIMEOUT)
        window = start(j)
        _soon(lambda: j.geometry(window)[2:] == (1200, 800), timeout=10)
        x, y, w, h = j.geometry(window)
        results.append((f"left on the second monitor at {left}, that monitor turned off: opens at {(x, y, w, h)}, "
                        "its kept size on the first", (w, h) == (1200, 800) and 0 <= x and x + w <= 1280 and 0 <= y
                        and y + h <= 1024))
        print("\n".join(f"{'ok  ' if ok else 'FAIL'} {what}" for what, ok in results))
        wrong = [what for what, ok in results if not ok]
        if wrong:
            raise Failed(f"the window's frame across starts: {wrong}")
        j.closed_with_status_0(window, "opening with its monitor gone")


SESSION_WINDOW_JOURNEYS = {
    "connected_shows_the_desktop": connected_shows_the_desktop,
    "views_built_once_per_session": views_built_once_per_session,
    "title_says_which_server": title_says_which_server,
    "window_minimised_maximised_and_moved": window_minimised_maximised_and_moved,
    "window_size_and_place_kept_across_starts": window_size_and_place_kept_across_starts,
}
