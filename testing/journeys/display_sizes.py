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
    import journeys
    window = journeys.connect_and_focus(j)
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
    import journeys
    pw, ph, _ = pic
    best = None
    for y in range(8, ph - h, 40):
        for x in range(0, pw - w, 80):
            rows = journeys.crop(pic, x, y, w, h)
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
    import journeys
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
            x, y, rows = detailed_block(journeys.picture(remote_env))
            return journeys.find_rows(journeys.picture(j.home.env, window), rows)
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
        for what, steps in (("one resize", [(width - 200, height - 100)]),
                            ("a drag", [(width - 200 + 10 * i, height - 100 + 6 * i) for i in range(1, 13)])):
            requests_before = len([e for e in j.record() if e["event"] == "layout_request"])
            mark = len(j.server_lines)
            log_mark = len(j.log())
            for w, h in steps:
                j.xdotool("windowsize", window, str(w), str(h))
                if len(steps) > 1:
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
    import journeys
    at = j.wait(lambda: re.findall(r'"Display" (\d+),(\d+)', j.log()), "logged the Display button")[-1]
    for _ in range(4):
        j.key("Escape")
        j.popups_gone()
        before = j.log().count('Popover "Display" switches:')
        popup = j.click_for_popup(window, (int(at[0]) * scale, int(at[1]) * scale))
        if not popup:
            continue
        found = {t: journeys.popover_switch_at(j, window, popup, "Display", t, before, scale=scale) for t in titles}
        if all(found.values()):
            return popup, found
    raise Failed(f"the Display popover did not open with the rows {titles}")


def switch_look(pic, centre, scale):
    """The switch's pixels around its centre (its track and knob)."""
    import journeys
    x, y = centre
    return journeys.crop(pic, x - 22 * scale, y - 11 * scale, 44 * scale, 22 * scale)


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
    import journeys
    hpd, avsync = "High Pixel Density", "Accurate Audio/Video Synchronization"
    results = []
    cases = (("scale 1, a resizable pattern", 1, ["--pattern", "jpeg"], False, "scale 1"),
             ("scale 2, a desktop that keeps its size", 2, ["--pattern", "jpeg", "--fixed-size"], False,
              "keeps its own size"),
             ("scale 2, the shared desktop that follows the window", 2, ["--desktop"], True, "(scale 2)"))
    for what, scale, args, usable, words in cases:
        with Journey(viewer, server, args) as j:
            j.home.env["GDK_SCALE"] = str(scale)
            window = journeys.connect_and_focus(j)
            j.wait(lambda: streaming(j), "streamed")
            popup, at = popover_rows(j, window, scale, (hpd, avsync))
            # The popover is a window of its own over the session window:
            # judged on the screen's pixels.
            x0, y0, _, _ = j.geometry(window)
            on_screen = {t: (x + x0, y + y0) for t, (x, y) in at.items()}
            # A popover drawn a moment after it opened: looked at again.
            end = time.monotonic() + 5
            while True:
                pic = journeys.picture(j.home.env)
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
    import journeys
    need_tools(("xrandr", "x11-xserver-utils"))
    results = []
    with Journey(viewer, server, ["--heads", "3"], monitors=[(1024, 768)] * 3) as j:
        window = journeys.connect_and_focus(j)
        for n in range(rounds):
            picked, other = n % 3, (n + 1) % 3
            what = f"round {n + 1}, monitor {picked + 1} picked" + (", the pointer moved on" if n % 2 else "")
            shown = j.log().count("Monitor picker shown")
            journeys.choose_in_full_screen_menu(j, window, journeys.FULL_SCREEN_SELECTION_AT,
                                                lambda: j.log().count("Monitor picker shown") > shown,
                                                "showed the monitor picker from View > Full Screen > Monitor "
                                                "Selection…")
            j.xdotool("mousemove", "--window", window, *map(str, journeys.PICKER_TILES_AT[picked]), "click", "1")
            j.wait(lambda: len(j.windows("zul screen highlight")) == 1, f"{what}: lit the monitor")
            if n % 2:
                j.xdotool("mousemove", "--window", window, *map(str, journeys.PICKER_TILES_AT[other]))

            def lit():
                pic = journeys.picture(j.home.env)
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
    from journeys import connect_and_focus
    from long_sessions import held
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


DISPLAY_SIZE_JOURNEYS = {
    "layout_past_what_the_server_announced_is_refused": layout_past_what_the_server_announced_is_refused,
    "monitor_picker_closed_by_escape": monitor_picker_closed_by_escape,
    "high_pixel_density_where_it_acts": high_pixel_density_where_it_acts,
    "desktop_resized_by_the_remote_follows_the_window": desktop_resized_by_the_remote_follows_the_window,
    "desktop_resize_asks_and_maps_once": desktop_resize_asks_and_maps_once,
}
