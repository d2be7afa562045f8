"""The journeys of faults a person's random use found (testing/journeys/
monkey.py, scripts/monkey), each the few steps that matter replayed."""
import ctypes
import os
import shutil
import signal
import subprocess
import time

from journey import Failed, Journey, recorded_since, xlib
import peer_needed
from scratch import scratch_folder, remove_scratch  # noqa: E402
import steps  # noqa: E402
from dialogs import close_chooser_by_escape  # noqa: E402
from steps import GLIB_FAULT, terminal_faults  # noqa: E402
import screen_positions  # noqa: E402

# X keycodes (evdev + 8).
CONTROL_L, SHIFT_L, ALT_L = 37, 50, 64
LETTER = {"f": 41, "g": 42, "k": 45, "x": 53}


def key_events(events):
    return [(e["action"], e.get("name") or e.get("text")) for e in events if e["event"] == "key"]


def letter_let_go_after_its_modifiers(viewer, server):
    """A chord whose modifiers are let go before its letter (a table of
    cases; a person lifts the fingers in any order): the letter goes down
    and up with one name, the one its press sent ("f", the letter Control
    and Alt take as it is, with Shift held or not), and nothing stays held
    on the server. The release named the letter as typed without the
    modifiers ("F"), which a server typing characters never saw go down:
    "f" stayed held there."""
    cases = [
        ("Ctrl+Shift+F", [CONTROL_L, SHIFT_L], "f"),
        ("Alt+Shift+G", [ALT_L, SHIFT_L], "g"),
        ("Ctrl+Alt+Shift+K", [CONTROL_L, ALT_L, SHIFT_L], "k"),
    ]
    with Journey(viewer, server, ["--pattern", "jpeg"], pixels=False) as j:
        window = steps.connect_and_focus(j)
        j.click_view(window)
        problems = []
        for what, modifiers, letter in cases:
            j.activate(window)
            mark = j.mark()
            for code in modifiers:
                j.keycode(code, True)
                time.sleep(0.03)
            j.keycode(LETTER[letter], True)
            time.sleep(0.05)
            # The modifiers up first, the letter last.
            for code in reversed(modifiers):
                j.keycode(code, False)
                time.sleep(0.03)
            j.keycode(LETTER[letter], False)
            events = recorded_since(j, mark, key_events, 2 * len(modifiers) + 2, within=10)
            letters = [(action, name) for action, name in events if name.lower() == letter]
            held = [e for e in j.since(mark) if e["event"] == "key"][-1:]
            print(f"{what}, modifiers let go first: {events}")
            if letters != [("down", letter), ("up", letter)]:
                problems.append(f"{what}: the letter arrived as {letters}, not down and up as {letter!r}")
            if held and held[0].get("modifiers"):
                problems.append(f"{what}: {held[0]['modifiers']} left held")
        if problems:
            raise Failed("; ".join(problems))
        j.typed_key_reaches_the_server(window, "the chords")


def quit_by_ctrl_q_lets_go_of_control(viewer, server):
    """Ctrl+Q during a session with the keyboard on the window's controls
    (Ctrl+Alt, F10; on the desktop the keys are the remote's) (a table of
    the moments Control is let go:
    soon after q, a while after, only once the viewer has ended; a fresh
    viewer each): the viewer ends with status 0 and every key that went
    down on the server went up there too. Control went down to the server
    with the chord and the session ended before its release was read, so
    the remote desktop, which a later connection finds as it was left, kept
    Control held."""
    Q = 24
    cases = [("Control let go 50 ms after q", 0.05), ("Control let go 300 ms after q", 0.3),
             ("Control let go once the viewer has ended", None)]
    with Journey(viewer, server, ["--pattern", "jpeg"], pixels=False) as j:
        problems = []
        for what, after in cases:
            window = steps.connect_and_focus(j)
            j.click_view(window)
            # Ctrl+Q is the remote's while the desktop has the keyboard: on
            # the window's controls it quits.
            steps.keyboard_to_the_controls(j)
            mark = j.mark()
            j.keycode(CONTROL_L, True)
            time.sleep(0.05)
            j.keycode(Q, True)
            time.sleep(0.03)
            j.keycode(Q, False)
            if after is not None:
                time.sleep(after)
                j.keycode(CONTROL_L, False)
            status = j.wait_exit()
            if after is None:
                j.keycode(CONTROL_L, False)
            if status != 0:
                problems.append(f"{what}: the viewer ended with status {status}")
            j.wait_record(lambda e: e["event"] == "session_ended", f"{what}: recorded the session's end", mark=mark)
            events = key_events(j.since(mark))
            held = {}
            for action, name in events:
                held[name] = held.get(name, 0) + (1 if action == "down" else -1)
            left = sorted(name for name, n in held.items() if n > 0)
            print(f"{what}: the server got {events}")
            if left:
                problems.append(f"{what}: {', '.join(left)} left held on the server (it got {events})")
        if problems:
            raise Failed("; ".join(problems))


def heap_checked(viewer, folder):
    """The environment of a viewer whose heap AddressSanitizer checks,
    writing its reports into `folder` (asan.PID): its allocator preloaded
    into a plain build (every free checked and held back, a read of freed
    memory through the C library's string functions caught, as
    scripts/journey-heap-check does), the options alone for a build with
    the sanitizer."""
    env = {"ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0:alloc_dealloc_mismatch=0:halt_on_error=1:"
                           f"log_path={folder}/asan"}
    if "libasan" in subprocess.run(["ldd", viewer], capture_output=True, text=True).stdout:
        return env
    library = subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True,
                             text=True).stdout.strip() if shutil.which("gcc") else ""
    if not os.path.isabs(library) or not os.path.exists(library):
        peer_needed.unavailable("no libasan.so (Debian package libasan8) to check the viewer's heap")
    return {**env, "LD_PRELOAD": library}


def field_focused(j, window, field):
    """Whether the start view's address field (its centre `field` in the
    window) shows the keyboard's focus: its blue ring (GNOME's accent)
    around the field."""
    x0, y0, _, _ = j.geometry(window)
    fx, fy = field
    shot = j.screenshot(None, "field.png")
    out = subprocess.run(["convert", shot, "-crop", f"440x70+{x0 + fx - 220}+{y0 + fy - 35}",
                          "+repage", "-fuzz", "8%", "-fill", "black", "+opaque", "#3584e4", "-format",
                          "%[fx:mean*w*h]", "info:"], capture_output=True, text=True).stdout
    return float(out or 0) > 500


def ended_with_the_address_field_focused(viewer, server):
    """The viewer ended (a table of the ways: Ctrl+Q, Alt+F4, SIGTERM, a
    fresh viewer each) while its start view's address field has the
    keyboard, after the server ended the session: status 0 and no report
    of the heap checker (AddressSanitizer's allocator; a plain build runs
    with it preloaded). The window's end moved the focus away from the
    field after the window's state was freed, and the field drew itself
    again from it: a read of freed memory, and now and then an abort as
    the viewer ended."""
    ends = [
        ("Ctrl+Q", lambda j, w: j.key("ctrl+q")),
        ("Alt+F4", lambda j, w: j.alt_f4(w)),
        ("SIGTERM", lambda j, w: j.proc.send_signal(signal.SIGTERM)),
    ]
    reports = scratch_folder("zul-heap-")
    try:
        with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
            env = heap_checked(viewer, reports)
            for what, end in ends:
                steps.connect_and_focus(j, env=env)
                # The server ends the session: back on the start view.
                j.server.send_signal(signal.SIGUSR1)
                j.wait_log("Start view built")
                window = j.window()

                def focus_the_field():
                    j.activate(window)
                    field = steps.address_field_at(j)
                    j.xdotool("mousemove", "--window", window, *map(str, field), "click", "1")
                    until = time.monotonic() + 2
                    while time.monotonic() < until:
                        if field_focused(j, window, field):
                            return True
                        time.sleep(0.2)
                    return False
                j.wait(focus_the_field, "showed the address field focused after a click into it")
                end(j, window)
                status = j.wait_exit()
                found = sorted(f for f in os.listdir(reports) if f.startswith("asan."))
                if found:
                    with open(os.path.join(reports, found[0]), errors="replace") as f:
                        report = f.read()
                    raise Failed(f"{what} with the address field focused: the heap checker reported\n"
                                 + "\n".join(report.splitlines()[:30]))
                if status != 0:
                    raise Failed(f"{what} with the address field focused: the viewer ended with status {status}")
                print(f"{what} with the address field focused: status 0, nothing reported")
    finally:
        remove_scratch(reports)


def server_gone_warns_nothing_on_the_terminal(viewer, server):
    """The server goes away mid-session, the viewer reconnecting by itself
    (`--reconnect-seconds 40`), in the ways and at the moments a person
    meets (a table of cases): killed and started again on its port with
    its certificate, while the desktop streams and just after the window
    was resized (the new size's layout request waiting to go out), and
    stopped (SIGSTOP) until the viewer gives the connection up, then let
    go on: each time the session comes back, a typed key reaches the
    server, and the viewer's terminal holds no GLib warning; Alt+F4 ends
    it with status 0. The data channels, closed for the lost connection,
    warned there "Failed to receive message from server ... stream has
    been interrupted by the peer" (killed) or "... stream timed-out"
    (stopped), the loss the reconnection already handles."""

    def resized(j, window, n):
        before = j.log().count("Requesting new layout")
        subprocess.run(["xdotool", "windowsize", window, str(900 + 40 * n), str(640 + 20 * n)], env=j.home.env,
                       capture_output=True, timeout=10)
        j.wait(lambda: j.log().count("Requesting new layout") > before, "asked for the resized window's layout")

    def killed(j):
        j.stop_server(kill=True)
        return j.start_server

    def stopped(j):
        # Stopped (SIGSTOP, a machine that hangs), it answers nothing until
        # the viewer gives the connection up; then it goes on (SIGCONT).
        j.server.send_signal(signal.SIGSTOP)
        return lambda: j.server.send_signal(signal.SIGCONT)

    def nothing(j, window, n):
        pass

    moments = [
        ("killed while the desktop streams", nothing, killed),
        ("killed just after a resize", resized, killed),
        ("stopped while the desktop streams", nothing, stopped),
        ("killed while the desktop streams again", nothing, killed),
        ("killed just after another resize", resized, killed),
    ]
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True, pixels=False) as j:
        window = steps.connect_and_focus(j, args=["--reconnect-seconds", "40"])
        for n, (moment, before, away) in enumerate(moments, 1):
            before(j, window, n)
            back = away(j)
            # One line a loss (the strip says more as it counts down).
            j.wait_log("Session lost (", count=n, timeout=60)
            back()
            j.wait_log("Reconnected after", count=n, timeout=60)
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          "recorded the input channel opened again")
            window = j.window()
            j.typed_key_reaches_the_server(window, f"the server {moment}")
            # The reader threads' last lines are in by the time a key went
            # through the new session.
            warned = [line.strip() for line in j.viewer_output if any(f in line for f in GLIB_FAULT)]
            if warned:
                raise Failed(f"the server {moment}: the viewer's terminal holds: " + " | ".join(warned))
            print(f"the server {moment}: reconnected, a typed key arrived, nothing on the terminal")
        j.closed_with_status_0(window, "the server's kills and stop")


# The ring around a text field that has the keyboard (GNOME's accent, half
# seen through, over the field's white).
FOCUS_RING = "#99c1f1"


def focus_ring_pixels(j, window, left, width, height):
    """How many pixels of a focused field's ring the window shows in its
    top `height` pixels, from `left` for `width` (fractions of its
    width)."""
    w = j.geometry(window)[2]
    shot = j.screenshot(window, "ring.png")
    out = subprocess.run(["convert", shot, "-crop", f"{int(w * width)}x{height}+{int(w * left)}+0", "+repage",
                          "-fuzz", "6%", "-fill", "black", "+opaque", FOCUS_RING, "-format", "%[fx:mean*w*h]",
                          "info:"], capture_output=True, text=True).stdout
    return float(out or 0)


def file_chooser_find_in_the_list(viewer, server):
    """File > Open's chooser (GTK's own, the desktop having no file chooser
    portal) during a session: Ctrl+F, a name typed into its search field,
    a click into the list of what it found, Ctrl+F again there. No GLib
    critical on the viewer's terminal, no unstyled pop-up over the
    chooser; Escape closes it, a typed key reaches the server, Alt+F4 ends
    the viewer with status 0. The list's own find-as-you-type pop-up, put
    among its column headers' style nodes once the search's Location
    column was added, printed "gtk_css_node_insert_after: assertion ...
    failed" and came up as a black box."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = steps.connect_and_focus(j)
        # Ctrl+O is the remote's while the desktop has the keyboard.
        steps.keyboard_to_the_controls(j)
        chooser = j.open_by_key(window, "ctrl+o", "Open Connection File", "showed the file chooser on Ctrl+O")[0]
        if not j.wait_focus(chooser):
            j.activate(chooser)

        def field(on):
            # The search field, right of the chooser's places, with the
            # keyboard or not.
            return lambda: (focus_ring_pixels(j, chooser, 0.3, 0.6, 50) > 300) == on

        def search():
            # It opens with the keyboard in its search field (its recent
            # files); Ctrl+F puts it there otherwise.
            until = time.monotonic() + 2
            while time.monotonic() < until:
                if field(True)():
                    return True
                time.sleep(0.1)
            j.key("ctrl+f")
            return False
        j.wait(search, "showed the chooser's search field with the keyboard")
        j.type("zul", delay=60)
        _, _, w, h = j.geometry(chooser)

        def into_the_list():
            j.xdotool("mousemove", "--window", chooser, str(int(w * 0.6)), str(h // 2), "click", "1")
            until = time.monotonic() + 2
            while time.monotonic() < until:
                if field(False)():
                    return True
                time.sleep(0.1)
            return False
        j.wait(into_the_list, "gave the keyboard to the list of what the search found on a click into it")
        mark = len(j.viewer_output)
        popup = j.popup_after(lambda: j.key("ctrl+f"), None, timeout=3)
        if popup:
            _, x, y, pw, ph = popup
            shot = j.screenshot(None, "popup.png")
            black = subprocess.run(["convert", shot, "-crop", f"{pw}x{ph}+{x}+{y}", "+repage", "-fuzz", "10%",
                                    "-fill", "white", "+opaque", "black", "-format", "%[fx:1-mean]", "info:"],
                                   capture_output=True, text=True).stdout
            if float(black or 0) > 0.3:
                raise Failed(f"Ctrl+F in the chooser's list showed a pop-up {pw}x{ph} that is "
                             f"{float(black) * 100:.0f}% black (unstyled)")

        close_chooser_by_escape(j)
        # The keyboard went back to the window's controls with the chooser:
        # a click gives it to the desktop, as a person does.
        j.click_view(window)
        j.typed_key_reaches_the_server(window, "the file chooser")
        warned = terminal_faults(j, mark)
        if warned:
            raise Failed("Ctrl+F in the chooser's list: the viewer's terminal holds: " + " | ".join(warned))
        print("Ctrl+F in the chooser's list of found files: nothing on the terminal, no black pop-up")
        j.closed_with_status_0(window, "the file chooser")


def keyboard_taken_by_another_client(j):
    """Whether a program of the desktop could take the keyboard now (no
    other client holds it grabbed): XGrabKeyboard from a connection of our
    own, let go at once."""
    x = xlib()
    x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                ctypes.c_ulong]
    x.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    display = x.XOpenDisplay(j.home.env["DISPLAY"].encode())
    try:
        # GrabModeAsync both, CurrentTime; 0 is GrabSuccess.
        status = x.XGrabKeyboard(display, x.XDefaultRootWindow(display), 0, 1, 1, 0)
        x.XUngrabKeyboard(display, 0)
        x.XSync(display, 0)
        return status == 0
    finally:
        x.XCloseDisplay(display)


def full_screen_connection_lost_gives_the_keyboard_back(viewer, server):
    """Full screen (F11, the keyboard grabbed for the remote desktop) and
    the connection goes (a table of the ways, a fresh viewer each: the
    server killed with no reconnection, killed while the viewer reconnects
    by itself, the server ending the session): once the window has left
    full screen, the desktop has its keyboard again (another program can
    grab it) and the window manager's Alt+F4 ends the viewer with status
    0. The grab stayed with the lost connection's client, kept for the
    next one: the desktop's shortcuts went to the viewer's start view,
    Alt+F4 did nothing, until the window lost the focus."""

    def killed(j):
        j.stop_server(kill=True)

    def ended(j):
        j.server.send_signal(signal.SIGUSR1)

    cases = [
        ("the server killed", [], killed),
        ("the server killed, the viewer reconnecting", ["--reconnect-seconds", "30"], killed),
        ("the session ended by the server", [], ended),
    ]
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True, pixels=False) as j:
        for what, args, lose in cases:
            if j.server.poll() is not None:
                j.start_server()
            window = steps.connect_and_focus(j, args=args)
            j.click_view(window)
            j.key("F11")
            j.wait_log("Keyboard grab: taken")
            j.wait(lambda: not keyboard_taken_by_another_client(j), "held the keyboard in full screen")
            lose(j)
            j.wait_log("Full screen: off")
            j.wait_log("Keyboard grab: released")
            # Let go with the full screen, or a moment after.
            until = time.monotonic() + 3
            while not keyboard_taken_by_another_client(j):
                if time.monotonic() > until:
                    raise Failed(f"{what}: the viewer still holds the keyboard after leaving full screen "
                                 "(the desktop's shortcuts do not reach the desktop)")
                time.sleep(0.1)
            j.closed_with_status_0(j.window(), what)
            print(f"{what}: the keyboard given back to the desktop, Alt+F4 ended the viewer")


def disconnected_while_the_server_hangs_warns_nothing(viewer, server):
    """The server hangs (SIGSTOP) mid-session and the person disconnects
    at once (the Connection menu's Disconnect, before the viewer notices
    the loss itself): the start view shows, the session's close times out
    unanswered some twenty seconds later ("Connection closed" in the log),
    and the viewer's terminal holds no GLib warning; the server let go on,
    Alt+F4 ends the viewer with status 0. Each data channel warned "Failed
    to receive message from server ... stream timed-out" for the close the
    server never answered, long after the viewer had said the session
    ended (the monkey met it as a reconnection given up on a server
    stopped again)."""
    with Journey(viewer, server, ["--pattern", "jpeg"], pixels=False) as j:
        window = steps.connect_and_focus(j)
        j.server.send_signal(signal.SIGSTOP)
        try:
            if not j.click_for_popup(window, screen_positions.CONNECTION_MENU_AT, over=screen_positions.MENU_DISCONNECT_AT):
                raise Failed("a click on Connection in the menu bar showed no menu")
            j.xdotool("mousemove", "--window", window, *map(str, screen_positions.MENU_DISCONNECT_AT), "click", "1")
            j.wait_log("Flow state: start")
            j.wait_log("Connection closed with reason", timeout=90)
            # The channels' last lines come with the connection's end.
            time.sleep(0.5)
        finally:
            j.server.send_signal(signal.SIGCONT)
        warned = terminal_faults(j)
        if warned:
            raise Failed("disconnected from a hung server: the viewer's terminal holds: " + " | ".join(warned))
        print("disconnected from a hung server: the start view, the close timed out quietly")
        j.closed_with_status_0(j.window(), "the disconnect from a hung server")


RANDOM_USE_JOURNEYS = {
    "disconnected_while_the_server_hangs_warns_nothing": disconnected_while_the_server_hangs_warns_nothing,
    "full_screen_connection_lost_gives_the_keyboard_back": full_screen_connection_lost_gives_the_keyboard_back,
    "file_chooser_find_in_the_list": file_chooser_find_in_the_list,
    "server_gone_warns_nothing_on_the_terminal": server_gone_warns_nothing_on_the_terminal,
    "ended_with_the_address_field_focused": ended_with_the_address_field_focused,
    "letter_let_go_after_its_modifiers": letter_let_go_after_its_modifiers,
    "quit_by_ctrl_q_lets_go_of_control": quit_by_ctrl_q_lets_go_of_control,
}
