"""Journeys of the remote desktop's size as a person meets it: the shared
desktop (zul-demo-server --desktop, its private Xvfb with RandR) follows
the window while the resolution is Auto, one request per resize, and is
asked again when it takes a size of its own; the Display popover's High
Pixel Density offered only where it acts, saying why where it cannot; the
monitor picker lighting the monitors picked and closed by Escape."""
import re
import subprocess
import time

from journey import TIMEOUT, Failed, Journey, need_tools
from scratch import remove_scratch, scratch_folder  # noqa: E402
from steps import _soon, connect_and_focus, crop, dark_pixels, picture, popover_switch_at  # noqa: E402
import steps  # noqa: E402
from steps import held  # noqa: E402
import screen_positions  # noqa: E402
from screen_positions import CONNECTION_MENU_AT, MENU_DISPLAY_AT  # noqa: E402


def remote_display(j):
    j.wait(lambda: any("a private X server at" in line for line in j.server_lines), "started its desktop")
    return re.search(r"a private X server at (:\d+)", "".join(j.server_lines)).group(1)


def remote_size(display):
    out = subprocess.run(["xrandr", "--current", "-display", display], capture_output=True, text=True,
                         timeout=TIMEOUT).stdout
    found = re.search(r"current (\d+) x (\d+)", out)
    return (int(found.group(1)), int(found.group(2))) if found else None


def sizes_in(lines, pattern):
    found = [re.search(pattern, line) for line in lines]
    return [(int(m.group(1)), int(m.group(2))) for m in found if m]


def streaming(j):
    return re.findall(r"Status changed to (\w+)", j.log())[-1:] == ["ConnectedStreaming"]


def connected_on_its_size(j):
    """The session on the shared desktop, the desktop at the window's size
    and streaming: the session window and that size."""
    window = steps.connect_and_focus(j)
    first = j.wait(lambda: (sizes_in(j.server_lines, r"the desktop is (\d+)x(\d+) now") or [None])[0],
                   "set the desktop to the viewer's size")
    j.wait_log(f"Display mapped: 1 heads, {first[0]}x{first[1]}")
    j.wait(lambda: streaming(j), "went back to streaming after the desktop took the window's size")
    return window, first


def shown_scales(log):
    return [(int(m.group(1)), int(m.group(2)), m.group(3), float(m.group(4)))
            for m in re.finditer(r"Remote desktop (\d+)x(\d+) shown (fitted|1:1) in \S+: scale ([\d.]+)", log)]


def detailed_block(pic, w=240, h=24):
    """A block of the remote screen with much detail (a terminal's or a
    title bar's text), as rows of RGB bytes, and where it is."""
    pw, ph, _ = pic
    best = None
    for y in range(8, ph - h, 40):
        for x in range(0, pw - w, 80):
            rows = steps.crop(pic, x, y, w, h)
            score = sum(len(set(r)) for r in rows[::4])
            if best is None or score > best[0]:
                best = (score, x, y, rows)
    return best[1], best[2], best[3]


def desktop_resized_by_the_remote_follows_the_window(viewer, server):
    """With the resolution on Auto, the remote desktop changes its own size
    (xrandr on the shared desktop's X server, as a person or program there
    changes its resolution): the viewer asks for the window's size again
    (the server's record holds a second request of that size and the
    desktop takes it), maps a head of the window's size and shows it 1:1
    (the log's scale 1.000, and a detailed block of the remote screen found
    pixel for pixel in the viewer's window). The viewer once kept the
    remote's new size, scaled into a letterbox (0.97 and blurred)."""
    need_tools(("xrandr", "x11-xserver-utils"))
    with Journey(viewer, server, ["--desktop"]) as j:
        remote = remote_display(j)
        window, first = connected_on_its_size(j)
        requests_before = len([e for e in j.record() if e["event"] == "layout_request"])
        # The private desktop starts at 1280x720: that mode is there to go
        # back to, and it is no size a 1024x768 window asks for.
        own = (1280, 720)
        if first == own:
            raise Failed(f"the window asked for {first}, the desktop's own first size: nothing would change")
        output = re.search(r"^(\S+) connected", subprocess.run(
            ["xrandr", "--current", "-display", remote], capture_output=True, text=True, timeout=TIMEOUT,
            check=True).stdout, re.M).group(1)
        mark = len(j.server_lines)
        log_mark = len(j.log())
        subprocess.run(["xrandr", "-display", remote, "--output", output, "--mode", f"{own[0]}x{own[1]}"],
                       check=True, capture_output=True, timeout=TIMEOUT)
        j.wait(lambda: f"layout sent {own[0]}x{own[1]}" in "".join(j.server_lines[mark:]),
               f"told the viewer the desktop is {own[0]}x{own[1]} now")
        j.wait(lambda: f"Display mapped: 1 heads, {own[0]}x{own[1]}" in j.log()[log_mark:],
               "mapped the remote's own size")

        def asked_again():
            asked = [e for e in j.record() if e["event"] == "layout_request"][requests_before:]
            return any([(h["width"], h["height"]) for h in e["heads"]] == [first] for e in asked)
        end = time.monotonic() + 8
        while not asked_again() and time.monotonic() < end:
            time.sleep(0.2)
        if not asked_again():
            shown = shown_scales(j.log()[log_mark:])
            raise Failed(f"the remote took {own[0]}x{own[1]} by itself and the viewer asked for nothing within 8 s: "
                         f"it shows {shown[-1] if shown else 'nothing logged'} in a window that asks for {first}")
        j.wait(lambda: remote_size(remote) == first, f"set the remote X screen back to {first}")
        j.wait(lambda: f"Display mapped: 1 heads, {first[0]}x{first[1]}" in j.log()[log_mark:],
               "mapped the window's size again")
        j.wait(lambda: (s := shown_scales(j.log()[log_mark:])) and s[-1][:2] == first and s[-1][3] == 1.0,
               f"showed the {first[0]}x{first[1]} desktop at scale 1.000")
        j.wait(lambda: streaming(j), "went back to streaming")
        # Pixel for pixel: a block of the remote screen, as it is, in the
        # viewer's window (a scaled picture holds no such rows).
        remote_env = dict(j.home.env, DISPLAY=remote)

        def block_found():
            x, y, rows = detailed_block(steps.picture(remote_env))
            return steps.find_rows(steps.picture(j.home.env, window), rows)
        at = j.wait(block_found, "showed a block of the remote screen pixel for pixel in the viewer's window")
        print(f"ok: the remote took {own[0]}x{own[1]} by itself; the viewer asked for {first[0]}x{first[1]} again "
              f"and shows it 1:1 (a block of the remote screen at {at} in the window)")


def desktop_resize_asks_and_maps_once(viewer, server):
    """One resize of the window, then a drag (the window's size changed
    every 50 ms, as a person drags its corner): each sends one request, for
    its final size (the server's record), the server sends the viewer one
    layout (its lines) and the viewer maps the display once (its log), and
    the remote X screen is never at a size in between. Each resize once
    sent the old layout between two of the new one, and the viewer mapped
    the display three times."""
    need_tools(("xrandr", "x11-xserver-utils"))
    with Journey(viewer, server, ["--desktop"]) as j:
        remote = remote_display(j)
        window, first = connected_on_its_size(j)
        _, _, width, height = j.geometry(window)
        results = []
        for what, moves in (("one resize", [(width - 200, height - 100)]),
                            ("a drag", [(width - 200 + 10 * i, height - 100 + 6 * i) for i in range(1, 13)])):
            requests_before = len([e for e in j.record() if e["event"] == "layout_request"])
            mark = len(j.server_lines)
            log_mark = len(j.log())
            for w, h in moves:
                j.xdotool("windowsize", window, str(w), str(h))
                if len(moves) > 1:
                    time.sleep(0.05)
            # The final size: the one the server set; then a pause longer than
            # the viewer's wait for a resize to end, for a late request.
            final = j.wait(lambda: (sizes_in(j.server_lines[mark:], r"the desktop is (\d+)x(\d+) now") or [None])[-1],
                           f"set the desktop after {what}")
            j.wait_log(f"Display mapped: 1 heads, {final[0]}x{final[1]}")
            j.wait(lambda: streaming(j), f"went back to streaming after {what}")
            time.sleep(1.5)
            asked = [[(h["width"], h["height"]) for h in e["heads"]]
                     for e in [e for e in j.record() if e["event"] == "layout_request"][requests_before:]]
            sent = sizes_in(j.server_lines[mark:], r"layout sent (\d+)x(\d+)")
            set_to = sizes_in(j.server_lines[mark:], r"the desktop is (\d+)x(\d+) now")
            mapped = sizes_in(j.log()[log_mark:].splitlines(), r"Display mapped: 1 heads, (\d+)x(\d+)")
            if remote_size(remote) != final:
                raise Failed(f"{what}: the remote X screen is {remote_size(remote)}, the server said {final}")
            results.append((f"{what}: requests {asked}", asked == [[final]]))
            results.append((f"{what}: the desktop set to {set_to}", set_to == [final]))
            results.append((f"{what}: layouts sent to the viewer {sent}", sent == [final]))
            results.append((f"{what}: display mapped {mapped}", mapped == [final]))
        print("\n".join(f"{'ok  ' if ok else 'FAIL'} {line}" for line, ok in results))
        if not all(ok for _, ok in results):
            raise Failed("a resize asked, sent or mapped more than once, or a size in between: "
                         + "; ".join(line for line, ok in results if not ok))


def popover_rows(j, window, scale, titles):
    """Opens the header bar's Display popover (clicked again until it
    shows) and returns it with the window-pixel centres of the switches
    of the rows `titles` (the log's "Popover "Display" switches:" line)."""
    at = j.wait(lambda: re.findall(r'"Display" (\d+),(\d+)', j.log()), "logged the Display button")[-1]
    for _ in range(4):
        j.key("Escape")
        j.popups_gone()
        before = j.log().count('Popover "Display" switches:')
        popup = j.click_for_popup(window, (int(at[0]) * scale, int(at[1]) * scale))
        if not popup:
            continue
        found = {t: steps.popover_switch_at(j, window, popup, "Display", t, before, scale=scale) for t in titles}
        if all(found.values()):
            return popup, found
    raise Failed(f"the Display popover did not open with the rows {titles}")


def switch_look(pic, centre, scale):
    """The switch's pixels around its centre (its track and knob)."""
    x, y = centre
    return steps.crop(pic, x - 22 * scale, y - 11 * scale, 44 * scale, 22 * scale)


def subtitle_pixels(pic, popup_left, centre, scale):
    """Text pixels under a row's title, left of its switch: its subtitle's
    (a row without one has none there, its title sits above)."""
    pw, _, rgb = pic
    x, y = centre
    count = 0
    for row in range(y - 4 * scale, y + 8 * scale):
        for col in range(popup_left + 20 * scale, x - 30 * scale):
            i = (row * pw + col) * 3
            if max(rgb[i:i + 3]) < 200:
                count += 1
    return count


def high_pixel_density_where_it_acts(viewer, server):
    """The Display popover's "High Pixel Density" as a person meets it (a
    table of cases, each judged by the popover's pixels on the screen): at
    GDK_SCALE=1 it is greyed out (its switch drawn unlike the usable
    "Accurate Audio/Video Synchronization" one, both off) with a reason
    under its title (text pixels there, none under the other row's title);
    at GDK_SCALE=2 against a server whose desktop keeps its size
    (`--fixed-size`: no size is ever asked) greyed with its reason; at
    GDK_SCALE=2 on the shared desktop, which follows the window, usable
    (drawn as the other switch) and saying what it does; the viewer's log
    names the state and the words. It was offered everywhere and said
    nothing, doing nothing at scale 1 nor against a desktop that keeps its
    size."""
    hpd, avsync = "High Pixel Density", "Accurate Audio/Video Synchronization"
    results = []
    cases = (("scale 1, a resizable pattern", 1, ["--pattern", "jpeg"], False, "scale 1"),
             ("scale 2, a desktop that keeps its size", 2, ["--pattern", "jpeg", "--fixed-size"], False,
              "keeps its own size"),
             ("scale 2, the shared desktop that follows the window", 2, ["--desktop"], True, "(scale 2)"))
    for what, scale, args, usable, words in cases:
        with Journey(viewer, server, args) as j:
            j.home.env["GDK_SCALE"] = str(scale)
            window = steps.connect_and_focus(j)
            j.wait(lambda: streaming(j), "streamed")
            popup, at = popover_rows(j, window, scale, (hpd, avsync))
            # The popover is a window of its own over the session window:
            # judged on the screen's pixels.
            x0, y0, _, _ = j.geometry(window)
            on_screen = {t: (x + x0, y + y0) for t, (x, y) in at.items()}
            # A popover drawn a moment after it opened: looked at again.
            end = time.monotonic() + 5
            while True:
                pic = steps.picture(j.home.env)
                same = switch_look(pic, on_screen[hpd], scale) == switch_look(pic, on_screen[avsync], scale)
                said = subtitle_pixels(pic, popup[1], on_screen[hpd], scale)
                other = subtitle_pixels(pic, popup[1], on_screen[avsync], scale)
                ok = same == usable and said > 20 * scale and other == 0
                if ok or time.monotonic() > end:
                    break
                time.sleep(0.3)
            logged = re.findall(r"High Pixel Density (offered|greyed out): (.*)", j.log())
            state = "offered" if usable else "greyed out"
            results.append((f"{what}: the switch {'usable' if same else 'greyed out'}, {said} text pixels under its "
                            f"title ({other} under the other row's)", ok))
            results.append((f"{what}: the log says {logged[-1] if logged else 'nothing'}",
                            bool(logged) and logged[-1][0] == state and words in logged[-1][1]))
            j.key("Escape")
    print("\n".join(f"{'ok  ' if ok else 'FAIL'} {line}" for line, ok in results))
    if not all(ok for _, ok in results):
        raise Failed("High Pixel Density offered where it does nothing, or greyed without a reason: "
                     + "; ".join(line for line, ok in results if not ok))


def highlight_colour(p):
    """The highlight's colour, the theme's selection blue (53,132,228)."""
    return abs(p[0] - 53) < 16 and abs(p[1] - 132) < 16 and abs(p[2] - 228) < 16


def lit_edges(pic, left, width=1024, height=768):
    """The share of the highlight's colour along a monitor's four edges (a
    frame 3 pixels inside them), and in its middle."""
    pw, _, rgb = pic

    def at(x, y):
        i = (y * pw + x) * 3
        return rgb[i:i + 3]
    edge = [at(left + x, 3) for x in range(0, width, 7)] + [at(left + x, height - 4) for x in range(0, width, 7)]
    edge += [at(left + 3, y) for y in range(0, height, 7)] + [at(left + width - 4, y) for y in range(0, height, 7)]
    middle = [at(left + x, y) for x in range(200, width - 200, 23) for y in range(200, height - 200, 23)]
    return (sum(map(highlight_colour, edge)) / len(edge), sum(map(highlight_colour, middle)) / len(middle))


def monitor_picker_closed_by_escape(viewer, server, rounds=4):
    """Three 1024x768 monitors (dummy outputs) and `--heads 3`: View >
    Full Screen > Monitor Selection…, a monitor's tile clicked (each in
    turn, the session window's own first), the pointer left over it or
    moved onto another tile, then Escape, `rounds` times: each time the monitor picked
    is lit (a frame in the highlight's blue along its edges, its middle
    still seen, the other monitors not lit: without a compositor a
    translucent tint cannot be drawn, an opaque one would hide the picker
    on its own monitor), Escape closes the picker at once (the log's
    "Monitor picker dismissed"), the highlight goes, the server is asked
    for no layout, and a letter typed then reaches the server. The window
    manager gave a new highlight the keyboard: Escape went to it and the
    picker stayed open (a second Escape too), and the lit monitor showed
    whatever had been on it (the highlight's colour was not one GTK's theme
    has, and an empty window is not painted)."""
    need_tools(("xrandr", "x11-xserver-utils"))
    results = []
    with Journey(viewer, server, ["--heads", "3"], monitors=[(1024, 768)] * 3) as j:
        window = steps.connect_and_focus(j)
        for n in range(rounds):
            picked, other = n % 3, (n + 1) % 3
            what = f"round {n + 1}, monitor {picked + 1} picked" + (", the pointer moved on" if n % 2 else "")
            shown = j.log().count("Monitor picker shown")
            steps.choose_in_full_screen_menu(j, window, screen_positions.FULL_SCREEN_SELECTION_AT,
                                                lambda: j.log().count("Monitor picker shown") > shown,
                                                "showed the monitor picker from View > Full Screen > Monitor "
                                                "Selection…")
            j.xdotool("mousemove", "--window", window, *map(str, screen_positions.PICKER_TILES_AT[picked]), "click", "1")
            j.wait(lambda: len(j.windows("zul screen highlight")) == 1, f"{what}: lit the monitor")
            if n % 2:
                j.xdotool("mousemove", "--window", window, *map(str, screen_positions.PICKER_TILES_AT[other]))

            def lit():
                pic = steps.picture(j.home.env)
                shares = [lit_edges(pic, i * 1024) for i in range(3)]
                return (shares[picked][0] > 0.95 and shares[picked][1] < 0.5 and shares[other][0] < 0.05
                        and shares)
            end = time.monotonic() + 5
            shares = lit()
            while not shares and time.monotonic() < end:
                time.sleep(0.2)
                shares = lit()
            results.append((f"{what}: the picked monitor lit, the others not", bool(shares)))
            mark = j.mark()
            dismissed = j.log().count("Monitor picker dismissed")
            j.key("Escape")
            end = time.monotonic() + 5
            while j.log().count("Monitor picker dismissed") == dismissed and time.monotonic() < end:
                time.sleep(0.1)
            closed = j.log().count("Monitor picker dismissed") > dismissed
            results.append((f"{what}: Escape closed the picker", closed))
            if not closed:
                break
            j.wait(lambda: not j.windows("zul screen highlight"), f"{what}: took the highlight away")
            j.typed_key_reaches_the_server(window, f"{what}, the picker closed by Escape")
            asked = [e for e in j.since(mark) if e["event"] == "layout_request"]
            results.append((f"{what}: no layout asked ({len(asked)})", not asked))
    print("\n".join(f"{'ok  ' if ok else 'FAIL'} {line}" for line, ok in results))
    if not all(ok for _, ok in results):
        raise Failed("the monitor picker: " + "; ".join(line for line, ok in results if not ok))


def layout_past_what_the_server_announced_is_refused(viewer, server):
    """A server that announced one head of at most 3840x2160 sends, a second
    into the session, a layout of 16 heads of 4096x4096 (inside every cap
    of its own, 2^28 pixels): the viewer refuses it as a protocol error of
    the display channel, its resident memory stays where it was (within
    50 MB) and it goes on running. The viewer took the layout and held
    2.4 GB for it. The window tells the person (a banner naming the remote
    screen, why and what to do: the refusal was only logged) and the
    session stays: a key typed afterwards still reaches the server."""
    with Journey(viewer, server, ["--oversized-layout", "4096x4096x16"], pixels=False) as j:
        connect_and_focus(j)
        before = held(j.proc.pid)[0]
        j.wait(lambda: any("sent a layout of 16 heads of 4096x4096" in ln for ln in j.server_lines),
               "saw the server send its layout of 16 heads")
        # The budget's refusal comes first (2^28 pixels), the announced
        # head count's next; either is the display channel's protocol error.
        said = lambda: [ln for ln in j.log().splitlines() + j.viewer_output  # noqa: E731
                        if "Display layout refused: " in ln]
        j.wait(said, "refused the layout")
        j.wait_log("Disconnected channel zul::display with reason protocol-error")
        most = before
        end = time.monotonic() + 5
        while time.monotonic() < end and j.proc.poll() is None:
            most = max(most, held(j.proc.pid)[0])
            time.sleep(0.1)
        told = lambda: [ln.split("Banner: ", 1)[1] for ln in j.log().splitlines()  # noqa: E731
                        if "Banner: Remote Screen Stopped: " in ln]
        j.wait(told, "told the person in a banner that the remote screen stopped")
        print(f"{said()[0].strip()}; resident {before // 1024} MiB before, {most // 1024} MiB at most after; "
              f"the window said: {told()[-1]}")
        if most - before > 50 * 1024:
            raise Failed(f"the refused layout took the viewer from {before // 1024} MiB to {most // 1024} MiB")
        if j.proc.poll() is not None:
            raise Failed(f"the viewer ended with status {j.proc.returncode} after refusing the layout")
        banner = told()[-1]
        for words in ("Display layout refused: ", "Disconnect and connect again"):
            if words not in banner:
                raise Failed(f"the banner does not say {words!r}: {banner}")
        window = j.window()
        j.typed_key_reaches_the_server(window, "the refused layout")
        if "Start screen" in j.log().split("Banner: Remote Screen Stopped: ", 1)[1]:
            raise Failed("the viewer left the session for the start screen after the refusal")


def desktop_follows_the_window_size(viewer, server):
    """The shared desktop takes the size of the viewer's window: with the
    resolution left automatic, the viewer asks for its view's size and the
    server's private desktop (zul-demo-server --desktop: Xvfb, RandR) is set
    to it (read back with xrandr there); the window made smaller, the
    desktop follows again, the viewer maps a head of that size and the
    session is streaming again (it stayed configuring)."""
    need_tools(("xrandr", "x11-xserver-utils"))

    def remote_size(display):
        out = subprocess.run(["xrandr", "--current", "-display", display], capture_output=True, text=True,
                             timeout=10).stdout
        found = re.search(r"current (\d+) x (\d+)", out)
        return (int(found.group(1)), int(found.group(2))) if found else None

    def resized_to(j, count):
        lines = [re.search(r"the desktop is (\d+)x(\d+) now", line) for line in j.server_lines]
        sizes = [(int(m.group(1)), int(m.group(2))) for m in lines if m]
        return sizes[count - 1] if len(sizes) >= count else None

    with Journey(viewer, server, ["--desktop"]) as j:
        j.wait(lambda: any("a private X server at" in line for line in j.server_lines), "started its desktop")
        remote = re.search(r"a private X server at (:\d+)", "".join(j.server_lines)).group(1)
        window = connect_and_focus(j)
        first = j.wait(lambda: resized_to(j, 1), "set the desktop to the viewer's size")
        if remote_size(remote) != first:
            raise Failed(f"the server said {first}, the remote X screen is {remote_size(remote)}")
        j.wait_log(f"Display mapped: 1 heads, {first[0]}x{first[1]}")
        # Smaller by a visible step: the request follows the window.
        j.xdotool("windowsize", window, str(first[0] - 200), str(first[1] - 100))
        second = j.wait(lambda: (s := resized_to(j, 2)) and s != first and s, "followed the smaller window")
        if second[0] >= first[0] or second[1] >= first[1]:
            raise Failed(f"the window made smaller gave the desktop {second}, from {first}")
        j.wait(lambda: remote_size(remote) == second, f"showed {second} on the remote X screen")
        j.wait_log(f"Display mapped: 1 heads, {second[0]}x{second[1]}")
        # The session is streaming again once the new size shows (Connection >
        # Display is offered only then).
        j.wait(lambda: re.findall(r"Status changed to (\w+)", j.log())[-1:] == ["ConnectedStreaming"],
               "went back to streaming after the resize")
        print(f"ok: the desktop followed the window: {first} then {second}; the session streams again")


# In the open Connection menu: Display > Resolution, and there (the session
# window's client area, the theme's sizes, a 1014x679 desktop in a
# 1024x768 window) the radio marks of "Auto" and of the session's current
# size, and the built-in "1280x720" below the divider.
MENU_RESOLUTION_AT = (450, 329)
# The radio marks of Auto and of the current size in the Resolution
# submenu: 20 pixels right of its left edge (the submenu opens at the right
# of Display's, as wide as its labels make it), their rows in the window's
# pixels.
RESOLUTION_MARK_DX = 20
MENU_RESOLUTION_AUTO_MARK = (328, 14, 14)
MENU_RESOLUTION_CURRENT_MARK = (358, 14, 14)
MENU_RESOLUTION_1280_AT = (744, 498)
# In the Display popover of a window with the File Storage button (the
# popover under the second button): the Resolution picker and its first
# row, "Auto".
POPOVER_RESOLUTION_AT = (209, 110)
POPOVER_RESOLUTION_AUTO_AT = (209, 164)


def desktop_resolution_chosen(viewer, server):
    """The resolution is the user's choice: on the shared desktop (which
    follows the window's size while the resolution is Auto), Connection >
    Display > Resolution offers the session's size and the built-in sizes,
    a click on "1280x720" there sets the remote desktop to 1280x720 (the
    server's line, the viewer's mapped head) and the menu's radio mark then
    sits on the session's size; "Auto" in the Display popover's Resolution
    picker gives the desktop the window's size again. The choices once
    offered only "Auto", and a choice asked the server for nothing."""

    def sizes(j):
        found = [re.search(r"the desktop is (\d+)x(\d+) now", line) for line in j.server_lines]
        return [(int(m.group(1)), int(m.group(2))) for m in found if m]

    offered = scratch_folder("journey-resolution-files-")
    try:
        with Journey(viewer, server, ["--desktop", "--files", offered]) as j:
            window = connect_and_focus(j)
            first = j.wait(lambda: (sizes(j) or [None])[0], "set the desktop to the viewer's size")
            j.wait_log(f"Display mapped: 1 heads, {first[0]}x{first[1]}")
            # Connection > Display is offered once the session streams again
            # after its first layouts (greyed out while it configures).
            j.wait(lambda: re.findall(r"Status changed to (\w+)", j.log())[-1:] == ["ConnectedStreaming"],
                   "went back to streaming after the desktop took the window's size (Connection > Display stays "
                   "greyed out while the session configures)")

            def resolution_menu():
                """Connection > Display > Resolution, each opened by a click
                once the one before shows over the next click's point;
                whether the Resolution submenu showed."""
                j.key("Escape")  # a menu left open from a try before
                j.popups_gone()
                return j.open_menu(window, [CONNECTION_MENU_AT, MENU_DISPLAY_AT, MENU_RESOLUTION_AT])

            def through_menu(tries=4):
                for _ in range(tries):
                    submenu = resolution_menu()
                    point = submenu and j.menu_item_on_row(submenu, window, MENU_RESOLUTION_1280_AT)
                    if not point:
                        continue
                    # Along the submenu's rows to the item, as a hand moves.
                    x, y = point
                    j.xdotool("mousemove", str(x - 20), str(y))
                    time.sleep(0.3)
                    j.xdotool("mousemove", str(x), str(y), "click", "1")
                    if _soon(lambda: (1280, 720) in sizes(j), timeout=10):
                        return
                raise Failed(f"Connection > Display > Resolution > 1280x720 never resized the desktop "
                             f"(its sizes: {sizes(j)})")

            through_menu()
            j.wait_log("Display mapped: 1 heads, 1280x720")

            # The menu's mark: on the session's size (now 1280x720), not on Auto.
            x0, y0, _, _ = j.geometry(window)
            marks = None

            def marked(submenu):
                nonlocal marks
                pic = picture(j.home.env)
                marks = [dark_pixels(crop(pic, submenu[1] + RESOLUTION_MARK_DX, y0 + by, bw, bh))
                         for by, bw, bh in (MENU_RESOLUTION_AUTO_MARK, MENU_RESOLUTION_CURRENT_MARK)]
                return marks[1] >= 8 and marks[0] < marks[1] // 2
            # The submenu shown, its pixels are looked at until its radio
            # marks are drawn (a moment after it maps).
            for _ in range(4):
                submenu = resolution_menu()
                if submenu and _soon(lambda: marked(submenu), timeout=5):
                    break
            j.key("Escape")
            j.key("Escape")
            j.popups_gone()
            if not (marks and marks[1] >= 8 and marks[0] < marks[1] // 2):
                raise Failed(f"the Resolution menu's mark is not on the session's size (dark pixels at Auto's and "
                             f"the current size's radio: {marks})")

            # The Display popover's picker, back to Auto: the window's size.
            at = j.wait(lambda: re.findall(r'"Display" (\d+),(\d+)', j.log()), "logged the Display button")[-1]
            count = len(sizes(j))
            for _ in range(4):
                if j.click_for_popup(window, at, over=POPOVER_RESOLUTION_AT) and \
                        j.click_for_popup(window, POPOVER_RESOLUTION_AT, over=POPOVER_RESOLUTION_AUTO_AT):
                    j.xdotool("mousemove", "--window", window, *map(str, POPOVER_RESOLUTION_AUTO_AT), "click", "1")
                    if _soon(lambda: len(sizes(j)) > count, timeout=10):
                        break
                j.key("Escape")
                j.popups_gone()
            back = sizes(j)[count:]
            if back[-1:] != [first]:
                raise Failed(f"Auto in the Display popover gave the desktop {back}, not the window's size {first}")
            j.wait(lambda: re.findall(r"Display mapped: 1 heads, (\d+x\d+)", j.log())[-1:] == [f"{first[0]}x{first[1]}"],
                   "mapped the window's size again")
            print(f"ok: the desktop was {first}, 1280x720 from the menu (its mark on it), {first} again with Auto")
    finally:
        remove_scratch(offered)


def desktop_quick_resizes_stream_again(viewer, server):
    """Quick window resizes leave the session usable: on the shared desktop
    (Auto resolution), the window is made wider and back again in quick
    succession; the server's record shows the layouts it was asked for, the
    session goes back to streaming, and Connection > Display > Resolution >
    "1280x720" then resizes the desktop. The desktop answers each resize
    with in-between sizes (its RandR reports the old size between the new
    one), and the viewer may draw the new layout together with its first
    frame: the session once stayed configuring after that (it waited for a
    layout equal to the one replaced, or for the drawing to go incomplete
    and complete again), which left Connection > Display greyed out."""

    def sizes(j):
        found = [re.search(r"the desktop is (\d+)x(\d+) now", line) for line in j.server_lines]
        return [(int(m.group(1)), int(m.group(2))) for m in found if m]

    def streaming(j):
        return re.findall(r"Status changed to (\w+)", j.log())[-1:] == ["ConnectedStreaming"]

    with Journey(viewer, server, ["--desktop"]) as j:
        window = connect_and_focus(j)
        first = j.wait(lambda: (sizes(j) or [None])[0], "set the desktop to the viewer's size")
        j.wait_log(f"Display mapped: 1 heads, {first[0]}x{first[1]}")
        j.wait(lambda: streaming(j), "streamed after the first layout")
        _, _, w, h = j.geometry(window)
        # Wider and back, each step a moment after the one before: the
        # requests go out one after another and their answers cross.
        for width in (w + 266, w, w + 266, w):
            j.xdotool("windowsize", window, str(width), str(h))
            time.sleep(1.5)
        j.wait(lambda: j.geometry(window)[2:] == (w, h), "took its first size again")
        j.wait(lambda: len(sizes(j)) >= 2, "asked the server for the wider desktop")
        print(f"the server's desktop sizes: {sizes(j)}")
        j.wait(lambda: streaming(j) and sizes(j)[-1] == first,
               "went back to streaming on the window's size after the quick resizes (Connection > Display stays "
               "greyed out while the session configures)", timeout=30)
        count = len(sizes(j))
        for _ in range(4):
            j.key("Escape")
            j.popups_gone()
            submenu = j.open_menu(window, [CONNECTION_MENU_AT, MENU_DISPLAY_AT, MENU_RESOLUTION_AT])
            point = submenu and j.menu_item_on_row(submenu, window, MENU_RESOLUTION_1280_AT)
            if not point:
                continue
            x, y = point
            j.xdotool("mousemove", str(x - 20), str(y))
            time.sleep(0.3)
            j.xdotool("mousemove", str(x), str(y), "click", "1")
            if _soon(lambda: (1280, 720) in sizes(j)[count:], timeout=10):
                break
        else:
            raise Failed(f"Connection > Display > Resolution > 1280x720 did nothing after the quick resizes "
                         f"(the desktop's sizes: {sizes(j)})")
        j.wait_log("Display mapped: 1 heads, 1280x720")
        print(f"ok: after quick resizes ({sizes(j)[:count]}) the session streams and the menu set 1280x720")


def desktop_high_pixel_density(viewer, server):
    """On a screen of two pixels a point (GDK_SCALE=2), the shared desktop
    first takes the window's size in points and is drawn twice as large;
    "High Pixel Density" switched on in the Display popover asks for the
    window's size in pixels (twice the first), and the desktop is drawn 1:1,
    pixel for pixel (the viewer's fitted scale 1.000). The switch once only
    redrew the old desktop, which stayed at the size in points."""

    def sizes(j):
        found = [re.search(r"the desktop is (\d+)x(\d+) now", line) for line in j.server_lines]
        return [(int(m.group(1)), int(m.group(2))) for m in found if m]

    with Journey(viewer, server, ["--desktop"], pixels=False) as j:
        j.home.env["GDK_SCALE"] = "2"
        window = connect_and_focus(j)
        first = j.wait(lambda: (sizes(j) or [None])[0], "set the desktop to the viewer's size")
        j.wait_log(f"Display mapped: 1 heads, {first[0]}x{first[1]}")
        at = j.wait(lambda: re.findall(r'"Display" (\d+),(\d+)', j.log()), "logged the Display button")[-1]
        want = (first[0] * 2, first[1] * 2)
        for _ in range(4):
            j.key("Escape")
            j.popups_gone()
            # The log's places are in points: two pixels each. The switch
            # clicked where the open popover has it.
            before = j.log().count('Popover "Display" switches:')
            popup = j.click_for_popup(window, (int(at[0]) * 2, int(at[1]) * 2))
            switch = popup and popover_switch_at(j, window, popup, "Display", "High Pixel Density", before, scale=2)
            if not switch:
                continue
            j.xdotool("mousemove", "--window", window, *map(str, switch), "click", "1")
            if _soon(lambda: len(sizes(j)) >= 2, timeout=10):
                break
        j.key("Escape")
        if sizes(j)[1:2] != [want]:
            raise Failed(f"High Pixel Density on gave the desktop the sizes {sizes(j)[1:]}, not the window's pixels "
                         f"{want} (first {first})")
        j.wait_log(f"Display mapped: 1 heads, {want[0]}x{want[1]}")
        j.wait(lambda: re.findall(r"Remote desktop \S+ shown fitted in \S+: scale ([\d.]+)", j.log())[-1:] == ["1.000"],
               "drew the desktop pixel for pixel")
        print(f"ok: the desktop was {first} (points), {want} with High Pixel Density, drawn 1:1")


DISPLAY_SIZE_JOURNEYS = {
    "layout_past_what_the_server_announced_is_refused": layout_past_what_the_server_announced_is_refused,
    "monitor_picker_closed_by_escape": monitor_picker_closed_by_escape,
    "high_pixel_density_where_it_acts": high_pixel_density_where_it_acts,
    "desktop_resized_by_the_remote_follows_the_window": desktop_resized_by_the_remote_follows_the_window,
    "desktop_resize_asks_and_maps_once": desktop_resize_asks_and_maps_once,
    "desktop_follows_the_window_size": desktop_follows_the_window_size,
    "desktop_resolution_chosen": desktop_resolution_chosen,
    "desktop_quick_resizes_stream_again": desktop_quick_resizes_stream_again,
    "desktop_high_pixel_density": desktop_high_pixel_density,
}
