"""Dialogs journeys: the windows the viewer opens over a session, as a
person meets them: where they open, whether they take the keyboard without
a click, what Escape does, and whether the keyboard goes back to the
session once they close."""
import os
import subprocess
import time

from journey import Failed, Journey, WindowCloser, need_tools
import printing
from steps import terminal_faults  # noqa: E402
import re
import signal
from journey import open_storage_in_full_screen, STREAM_PACE, TIMEOUT  # noqa: E402
from steps import (_soon, active_window, connect_and_focus, KC, key_events, LETTERS, other_windows,
                   type_until_recorded)  # noqa: E402
import steps  # noqa: E402
from screen_positions import APP_MENU_AT, MENU_ABOUT_AT, MENU_VIEW_DASHBOARD_AT, VIEW_MENU_AT  # noqa: E402
from fixtures import BusyCore, LetterProbe  # noqa: E402


def window_properties(j, window, *names):
    """The X properties `names` of `window` as xprop prints them."""
    return subprocess.run(["xprop", "-id", window, *names], env=j.home.env, capture_output=True, text=True).stdout


# The keyboard grab's settings the print dialog is met with: as it comes
# (on full screen) and always, where the session window holds the keyboard.
PRINT_DIALOG_GRABS = (None, "always")


def print_dialog_over_the_session_window(viewer, server):
    """The session prints (`zul-demo-server --print-job PDF`, a private
    cupsd), with the keyboard grab as it comes and set to always (a fresh
    viewer each): the print dialog opens transient for the session window
    (its WM_TRANSIENT_FOR), modal (_NET_WM_STATE_MODAL), its middle over
    the session window's middle, and with the keyboard without a click;
    letters typed then go to it and not to the server; Escape cancels it:
    nothing printed, the viewer's terminal holds no GTK critical, a letter
    typed then reaches the server without a click into the desktop, and
    the viewer ends with status 0 (Alt+F4; the window's close button while
    the session holds the keyboard). The dialog opened with no parent,
    wherever the window manager put new windows; with the grab set to
    always the session window took the keyboard back from it and the
    letters typed into the dialog reached the remote; and Escape printed
    "gtk_column_view_get_model: assertion ... failed" (the dialog was
    destroyed inside its own answer's handling)."""
    for grab in PRINT_DIALOG_GRABS:
        with printing.PrivateCups(["Office", "Annex"]) as cups:
            pdf = printing.job_document(cups)
            with Journey(viewer, server, ["--pattern", "jpeg", "--print-job", pdf]) as j:
                if grab:
                    write_defaults(j, f"keyboardGrabMode=s:{grab}")
                j.home.env["CUPS_SERVER"] = cups.socket
                print_dialog_met(j, steps.connect_and_focus(j), cups, grab or "as it comes")


def write_defaults(j, *lines):
    """The viewer's user defaults in the journey's home, before it starts."""
    config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
    os.makedirs(config, mode=0o700, exist_ok=True)
    with open(os.path.join(config, "defaults.ini"), "w") as f:
        f.write("[defaults]\n" + "".join(line + "\n" for line in lines))


def print_dialog_met(j, window, cups, grab):
    case = f"(the keyboard grab {grab})"
    dialog = j.wait(lambda: printing.print_dialog(j), f"showed the print dialog of the job {case}", timeout=30)
    transient = window_properties(j, dialog, "WM_TRANSIENT_FOR").strip()
    if not transient.endswith(hex(int(window))):
        raise Failed(f"the print dialog is not transient for the session window {hex(int(window))} {case}: "
                     f"{transient}")
    state = window_properties(j, dialog, "_NET_WM_STATE")
    if "_NET_WM_STATE_MODAL" not in state:
        raise Failed(f"the print dialog is not modal {case}: {state.strip()}")
    if not j.wait_focus(dialog, timeout=10):
        raise Failed(f"the print dialog did not take the keyboard as it opened {case}")
    wx, wy, ww, wh = j.geometry(window)
    dx, dy, dw, dh = j.geometry(dialog)
    off = (abs((dx + dw / 2) - (wx + ww / 2)), abs((dy + dh / 2) - (wy + wh / 2)))
    # The title bars' heights apart, the middles meet.
    if off[0] > 8 or off[1] > 40:
        raise Failed(f"the print dialog ({dw}x{dh}+{dx}+{dy}) is not over the middle of the session window "
                     f"({ww}x{wh}+{wx}+{wy}) {case}: {off[0]:.0f}, {off[1]:.0f} pixels off")
    mark = len(j.viewer_output)
    typed_mark = j.mark()
    j.type("qwe", delay=40)
    j.key("Escape")
    j.wait_log("Print operation was canceled", timeout=15)
    j.wait(lambda: not printing.print_dialog(j), f"closed the print dialog on Escape {case}")
    j.wait(lambda: j.wait_focus(window, timeout=1), f"gave the keyboard back to the session window {case}")
    key_mark = j.mark()
    j.key("x")
    j.wait_record(lambda e: e["event"] == "key" and e.get("text") == "x",
                  f"typed into the session after the print dialog closed, without a click {case}", key_mark)
    reached = [e.get("text") for e in j.since(typed_mark) if e["event"] == "key" and e.get("text") in ("q", "w", "e")]
    if reached:
        raise Failed(f"letters typed into the print dialog reached the server {case}: {reached}")
    if cups.printed("Office") or cups.printed("Annex"):
        raise Failed(f"the cancelled job was printed {case}")
    warned = terminal_faults(j, mark)
    if warned:
        raise Failed(f"Escape on the print dialog {case}: the viewer's terminal holds: " + " | ".join(warned))
    print(f"{case}: the print dialog opened over the session window ({off[0]:.0f}, {off[1]:.0f} px off its "
          "middle), modal, with the keyboard; the letters typed stayed in it; Escape cancelled it quietly")
    if grab == "always":
        # Alt+F4 goes to the remote while the session holds the keyboard:
        # the window's close button, as the window manager presses it.
        WindowCloser(j.home.env["DISPLAY"]).close(window)
        status = j.wait_exit()
        if status != 0:
            raise Failed(f"the viewer ended with status {status} after the print dialog {case}")
    else:
        j.closed_with_status_0(window, "the print dialog")


def close_chooser_by_escape(j, title="Open Connection File"):
    """Escape until the chooser named `title` is gone (its search field,
    when searching, takes the first Escape to end the search)."""
    def closed():
        j.key("Escape")
        end = time.monotonic() + 2
        while time.monotonic() < end:
            if not j.windows(title):
                return True
            time.sleep(0.05)
        return False
    j.wait(closed, f"closed {title!r} on Escape")


def clipboard_text(j):
    """The clipboard's text on the journey's display ("" when none)."""
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=j.home.env, capture_output=True,
                          text=True, timeout=10).stdout


# Fresh viewers, each with "abc" typed as its first chooser opens: GTK
# dropped the second letter in one of four to twelve of them (a chooser
# shown again in the same viewer met it far less often).
SEARCH_ROUNDS = 8


def file_chooser_search_takes_every_letter(viewer, server):
    """File > Open (Ctrl+O) on the start view of a fresh viewer, "abc" typed
    as soon as the chooser shows, as a person types a name at once,
    SEARCH_ROUNDS viewers in turn: the chooser's search field holds "abc"
    each time (Ctrl+A, Ctrl+C in it, the clipboard read with xclip), Escape
    closes the chooser and Alt+F4 ends the viewer with status 0. GTK's
    chooser moves the keyboard into its search field at the first letter,
    and the field now and then dropped the next one ("ac")."""
    need_tools(("xclip", "xclip"))
    with Journey(viewer, server, ["--pattern", "jpeg"], pixels=False) as j:
        got = []
        for _ in range(SEARCH_ROUNDS):
            j.open_viewer(start_view=True)
            window = j.window()
            j.activate(window)
            j.open_by_key(window, "ctrl+o", "Open Connection File", "showed the file chooser on Ctrl+O")
            j.type("abc", delay=60)
            subprocess.run(["xclip", "-i", "-selection", "clipboard", "/dev/null"], env=j.home.env, timeout=10)

            def copied():
                j.key("ctrl+a", "ctrl+c")
                end = time.monotonic() + 1
                while time.monotonic() < end:
                    text = clipboard_text(j)
                    if text:
                        return text
                    time.sleep(0.05)
                return None
            got.append(j.wait(copied, "copied the chooser's search text", timeout=15))

            close_chooser_by_escape(j)
            j.closed_with_status_0(window, "the file chooser")
        print("the chooser's search field in each viewer:", got)
        lost = [t for t in got if t != "abc"]
        if lost:
            raise Failed(f"{len(lost)} of {SEARCH_ROUNDS} viewers lost a letter of \"abc\" typed as the chooser "
                         f"opened: {got}")


def file_chooser_header_clicked_with_nothing_listed(viewer, server):
    """File > Open (Ctrl+O) during a session in a home with no recent files:
    the chooser shows Recent with nothing listed, and a click on its Name
    column's header (the top of its list) prints nothing on the viewer's
    terminal; Escape closes the chooser, a letter typed then reaches the
    server, Alt+F4 ends the viewer with status 0. The click sorted a list
    that had no model: "gtk_tree_sortable_get_sort_column_id: assertion
    ... failed" and three more criticals."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = steps.connect_and_focus(j)
        # Ctrl+O is the remote's while the desktop has the keyboard.
        steps.keyboard_to_the_controls(j)
        chooser = j.open_by_key(window, "ctrl+o", "Open Connection File", "showed the file chooser on Ctrl+O")[0]
        j.wait_focus(chooser)
        _, _, w, _ = j.geometry(chooser)
        mark = len(j.viewer_output)
        # The header row is the list's top (Recent shows no path bar above
        # it), right of the places.
        for y in (14, 20, 26):
            j.xdotool("mousemove", "--window", chooser, str(int(w * 0.35)), str(y), "click", "1")
        # The clicks are handled before the Escape that closes the chooser.

        close_chooser_by_escape(j)
        warned = terminal_faults(j, mark)
        if warned:
            raise Failed("a click on the empty chooser's Name header: the viewer's terminal holds: " +
                         " | ".join(warned))
        # The keyboard went back to the window's controls with the chooser:
        # a click gives it to the desktop, as a person does.
        j.click_view(window)
        j.typed_key_reaches_the_server(window, "the file chooser")
        j.closed_with_status_0(window, "the file chooser")


def viewer_windows(j):
    """The X windows of the viewer's program, shown or not."""
    out = subprocess.run(["xdotool", "search", "--pid", str(j.proc.pid)], env=j.home.env, capture_output=True,
                         text=True, timeout=TIMEOUT).stdout.split()
    return {int(w) for w in out}


def letter_typed_as_soon_as_it_closes(viewer, server):
    """A letter typed at once after what the header bar or a menu opened
    over the session closes reaches the server down and up, once, without
    a click into the desktop (a table of cases, each several times, the
    viewer on one core with a busy loop beside it): the Dashboard sidebar
    shown and hidden again by a second click on its button, the Devices
    popover closed by a second click on its button, and, typed as soon as
    the window manager has made the session window active again, the File
    Storage window (its header bar button) closed by its close button, the
    Dashboard window (View > Dashboard…) and About (the application menu)
    closed by Escape, and the same windows (File Storage by its close button
    and by Escape) with the letter typed 0.15 s after the close, without
    waiting for the window manager, and typed while the viewer is stopped
    (SIGSTOP from before the close until the letter is in), and the
    Dashboard window closed by Escape with the viewer stopped, the letter
    pressed while the closing window has the keyboard and let go while no
    window has it (the window manager's moment between the two), the
    session window made active then; in full screen, the full-screen
    toolbar's Dashboard button clicked twice. (In a session Connection Settings is not offered:
    the menu greys it out and the header bar has no button for it.) A letter
    typed straight after the second click on Dashboard, or on Devices, never
    reached the server: the click left the keyboard on the button until the
    focus was given back a moment later (half a second on the busy core);
    on the full-screen toolbar it was never given back. Typed 0.15 s after
    Escape or the close button, while the busy viewer had not yet acted on
    the close, the letter went to the closing window and never reached the
    server. A letter let go between the two windows stayed down on the
    server: its release reached neither window, and the session window
    kept the keyboard."""
    busy = BusyCore()
    try:
        with Journey(viewer, server, frame_interval=STREAM_PACE) as j:
            share = os.path.join(j.home.root, "share")
            os.makedirs(share)
            j.stop_server()
            j.server_args = ["--files", share]
            j.start_server()
            window = connect_and_focus(j, wrap=busy.prefix())
            buttons = {name: (x, y) for name, x, y in re.findall(r'"([^"]+)" (\d+),(\d+)', j.wait(
                lambda: re.findall(r'Header bar buttons: (.*"File Storage".*"Devices".*"Dashboard".*)', j.log()),
                "logged where the header bar's buttons are")[-1])}
            type_until_recorded(j, KC["1"], j.mark(), "recorded a key typed into the activated window")
            closer = WindowCloser(j.home.env["DISPLAY"])

            def click(at):
                j.xdotool("mousemove", "--window", window, *map(str, at), "click", "1")

            def sidebar_shown():
                # The log is written a moment late: each show and hide counted.
                log = j.log()
                return log.count("Dashboard sidebar shown") > log.count("Dashboard sidebar hidden")

            def sidebar():
                def shown():
                    if not sidebar_shown():
                        click(buttons["Dashboard"])
                    return _soon(sidebar_shown, timeout=2)
                j.wait(shown, "showed the Dashboard sidebar from its button")
                # As a person clicks again once the sidebar is there.
                time.sleep(0.5)
                return lambda: click(buttons["Dashboard"])

            def popover(name):
                def opened():
                    j.popups_gone()
                    if not j.click_for_popup(window, buttons[name]):
                        raise Failed(f"the header bar's {name} button opened no popover")
                    return lambda: click(buttons[name])
                return opened

            def panel(title, open_it, by_escape=True, after=None):
                def opened():
                    def shown():
                        if not j.windows(title):
                            j.key("Escape")
                            j.popups_gone()
                            open_it()
                            _soon(lambda: j.windows(title), timeout=3)
                        return j.windows(title)
                    w = j.wait(shown, f"opened the {title!r} window")[0]
                    # Closed once the window manager has made it the active
                    # window (its Escape then goes to it).
                    j.wait(lambda: active_window(j) == w, f"made the {title!r} window the active one")

                    def close():
                        if after in ("stopped", "let go nowhere"):
                            # The viewer stopped (SIGSTOP) from before the
                            # close until the letter is typed, as a busy
                            # machine holds it: it acts on the close only
                            # after the letter reached the closing window.
                            j.proc.send_signal(signal.SIGSTOP)
                        if by_escape:
                            j.key("Escape")
                        else:
                            closer.close(w)
                        if after == "stopped":
                            time.sleep(0.15)
                            return lambda: j.proc.send_signal(signal.SIGCONT)
                        if after == "let go nowhere":
                            # Pressed while the closing window still has the
                            # keyboard, let go while no window has it (the
                            # window manager between the two), then the
                            # session window made active: its release never
                            # reaches the viewer.
                            def typed(keycode):
                                try:
                                    j.keycode(keycode, True)
                                    j.focus_nothing()
                                    j.keycode(keycode, False)
                                    j.activate(window)
                                finally:
                                    # A viewer left stopped by a step that
                                    # failed would hold the journey's end.
                                    j.proc.send_signal(signal.SIGCONT)
                            typed.types = True
                            return typed
                        if after is not None:
                            # As a person types on: `after` seconds later,
                            # while the busy viewer may not have acted on
                            # the close yet and the window manager still
                            # gives the keys to the closing window.
                            time.sleep(after)
                            return
                        # The letter follows as soon as the window manager
                        # has given the session window the keyboard again
                        # (before that the keys are the window's or the
                        # window manager's).
                        j.wait(lambda: active_window(j) == window, f"made the session window active after {title!r}",
                               timeout=10)
                    return close
                return opened

            def from_menu(menu, item):
                def open_it():
                    if j.click_for_popup(window, menu, over=item):
                        click(item)
                return open_it

            def full_screen():
                j.key("F11")
                j.wait_log("Full screen: on")
                j.wait(lambda: re.findall(r"toolbar shown, dashboard button at", j.log()),
                       "laid out the full-screen toolbar")

            def on_toolbar(name):
                """Clicks the full-screen toolbar's button `name` where the
                log last placed it, revealed first (the pointer on the
                screen's top edge)."""
                x, y = re.findall(rf"Full-screen toolbar shown, {name} button at (\d+) (\d+)", j.log())[-1]
                j.xdotool("mousemove", x, "0")
                time.sleep(0.5)
                j.xdotool("mousemove", x, y, "click", "1")

            def toolbar_sidebar():
                placed = j.log().count("dashboard button at")

                def shown():
                    if not sidebar_shown():
                        on_toolbar("dashboard")
                    return _soon(sidebar_shown, timeout=2)
                j.wait(shown, "showed the Dashboard sidebar from the full-screen toolbar")
                # The toolbar stays centred over the narrower desktop.
                j.wait(lambda: j.log().count("dashboard button at") > placed, "placed the full-screen toolbar again")
                return lambda: on_toolbar("dashboard")

            # Each group after its set-up, with its way to hide a sidebar a
            # failed case left: in the window, then in full screen (the
            # keyboard grabbed there).
            groups = [(None, lambda: click(buttons["Dashboard"]), [
                ("the Dashboard sidebar hidden by a second click on its button", sidebar, 8),
                ("the Devices popover closed by a second click on its button", popover("Devices"), 4),
                ("File Storage closed by its close button",
                 panel("File Storage", lambda: click(buttons["File Storage"]), by_escape=False), 3),
                ("the Dashboard window (View > Dashboard…) closed by Escape",
                 panel("Dashboard", from_menu(VIEW_MENU_AT, MENU_VIEW_DASHBOARD_AT)), 3),
                ("About closed by Escape", panel("About Belvar ZUL", from_menu(APP_MENU_AT, MENU_ABOUT_AT)), 3),
                # Typed 0.15 s after the close, not waiting for the window
                # manager: the keys still reach the closing window then.
                ("File Storage closed by its close button, typed 0.15 s later",
                 panel("File Storage", lambda: click(buttons["File Storage"]), by_escape=False, after=0.15), 4),
                ("File Storage closed by Escape, typed 0.15 s later",
                 panel("File Storage", lambda: click(buttons["File Storage"]), after=0.15), 4),
                ("the Dashboard window (View > Dashboard…) closed by Escape, typed 0.15 s later",
                 panel("Dashboard", from_menu(VIEW_MENU_AT, MENU_VIEW_DASHBOARD_AT), after=0.15), 4),
                ("About closed by Escape, typed 0.15 s later",
                 panel("About Belvar ZUL", from_menu(APP_MENU_AT, MENU_ABOUT_AT), after=0.15), 4),
                ("File Storage closed by its close button, typed while the viewer is stopped",
                 panel("File Storage", lambda: click(buttons["File Storage"]), by_escape=False, after="stopped"), 2),
                ("File Storage closed by Escape, typed while the viewer is stopped",
                 panel("File Storage", lambda: click(buttons["File Storage"]), after="stopped"), 2),
                ("the Dashboard window (View > Dashboard…) closed by Escape, typed while the viewer is stopped",
                 panel("Dashboard", from_menu(VIEW_MENU_AT, MENU_VIEW_DASHBOARD_AT), after="stopped"), 2),
                ("About closed by Escape, typed while the viewer is stopped",
                 panel("About Belvar ZUL", from_menu(APP_MENU_AT, MENU_ABOUT_AT), after="stopped"), 2),
                ("the Dashboard window (View > Dashboard…) closed by Escape, the letter let go while no window has"
                 " the keyboard", panel("Dashboard", from_menu(VIEW_MENU_AT, MENU_VIEW_DASHBOARD_AT),
                                        after="let go nowhere"), 2),
            ]), (full_screen, lambda: on_toolbar("dashboard"), [
                ("the full-screen toolbar's Dashboard sidebar hidden by a second click on its button", toolbar_sidebar,
                 4),
            ])]
            probe = 0
            bad = []
            for set_up, hide_sidebar, group in groups:
                if set_up:
                    set_up()
                for what, open_it, repeats in group:
                    n = nowhere = 0
                    while n < repeats:
                        close = open_it()
                        keycode, letter = LETTERS[probe % len(LETTERS)]
                        probe += 1
                        mark = j.mark()
                        resume = close()
                        focus = []
                        if getattr(resume, "types", False):
                            resume(keycode)
                        else:
                            focus.append(j.input_focus())
                            j.tap(keycode)
                            focus.append(j.input_focus())
                            if resume:
                                resume()
                        _soon(lambda: ("up", letter, "standard") in key_events(j.since(mark)), timeout=4)
                        time.sleep(0.3)
                        got = key_events(j.since(mark))
                        ok = got == [("down", letter, "standard"), ("up", letter, "standard")]
                        # Typed without waiting for the window manager, a
                        # letter may find the keyboard on none of the
                        # viewer's windows (the window manager's moment
                        # between the two, long on a busy machine): X gives
                        # it to no window of the viewer, and no program
                        # could type it. That try is made again. (The
                        # focus on the root alone gives keys to the window
                        # under the pointer, which may be the viewer's.)
                        ours = viewer_windows(j)
                        if not got and focus and nowhere < 3 and \
                                all(not chain or (len(chain) > 1 and not set(chain) & ours) for chain in focus):
                            nowhere += 1
                            print(f"     {letter!r} typed as {what} ({n + 1}) while no window of the viewer had the "
                                  f"keyboard (X's focus before and after: {focus}): typed again")
                        else:
                            n += 1
                            print(f"{'ok  ' if ok else 'LOST'} {letter!r} typed as {what} ({n}): {got}")
                            if not ok:
                                bad.append(f"{what} ({n}): {got}")
                        # What stayed open (a case that failed) is closed before the next.
                        j.popups_gone()
                        left = other_windows(j, window)
                        for w in left:
                            closer.close(w)
                        if left:
                            j.activate(window)
                        if not _soon(lambda: not sidebar_shown(), timeout=5):
                            hide_sidebar()
                            j.wait(lambda: not sidebar_shown(), "hid the Dashboard sidebar")
            clicks = [e for e in j.record() if e["event"] == "button"]
            if bad or clicks:
                raise Failed(f"a letter typed at once did not reach the server down and up once after: {bad}" +
                             (f"; clicks reached the desktop: {clicks}" if clicks else ""))
    finally:
        busy.close()


def closed_by_escape_and_a_second_click(viewer, server):
    """What the session opens closes the way a person closes it (a table of
    cases): the File Storage window (its header bar button, and in full
    screen the full-screen toolbar's), the Dashboard window (View >
    Dashboard…) and About (the application menu) by Escape once they are
    the active window; in full screen each popover of the full-screen
    toolbar (Display, Input, Connection) by a second click on its button.
    Each is gone within a few seconds and a letter typed then reaches the
    server down and up, without a click into the desktop. File Storage
    ignored Escape, and the full-screen toolbar's Display popover stayed
    open on the second click (Escape closed it)."""
    with Journey(viewer, server) as j:
        share = os.path.join(j.home.root, "share")
        os.makedirs(share)
        with open(os.path.join(share, "notes.txt"), "w") as f:
            f.write("notes\n")
        j.stop_server()
        j.server_args = ["--files", share]
        j.start_server()
        window = connect_and_focus(j)
        buttons = {name: (x, y) for name, x, y in re.findall(r'"([^"]+)" (\d+),(\d+)', j.wait(
            lambda: re.findall(r'Header bar buttons: (.*"File Storage".*"Dashboard".*)', j.log()),
            "logged where the header bar's buttons are")[-1])}
        type_until_recorded(j, KC["1"], j.mark(), "recorded a key typed into the activated window")
        probe = LetterProbe(j)
        closer = WindowCloser(j.home.env["DISPLAY"])
        results = []

        def by_escape(what, title, open_it):
            def shown():
                if not j.windows(title):
                    j.popups_gone()
                    open_it()
                    _soon(lambda: j.windows(title), timeout=3)
                return j.windows(title)
            w = j.wait(shown, f"opened the {title!r} window")[0]
            j.wait(lambda: active_window(j) == w, f"made the {title!r} window the active one")
            j.key("Escape")
            closed = _soon(lambda: not j.windows(title), timeout=5)
            if not closed:
                closer.close(w)
                j.wait(lambda: not j.windows(title), f"closed the {title!r} window by its close button")
            j.wait(lambda: active_window(j) == window, f"made the session window active after {title!r}", timeout=10)
            results.append((what, closed, *probe.reaches()))

        def click(at):
            j.xdotool("mousemove", "--window", window, *map(str, at), "click", "1")

        def from_menu(menu, item):
            def open_it():
                if j.click_for_popup(window, menu, over=item):
                    click(item)
            return open_it

        windows = [("File Storage", lambda: click(buttons["File Storage"])),
                   ("Dashboard", from_menu(VIEW_MENU_AT, MENU_VIEW_DASHBOARD_AT)),
                   ("About Belvar ZUL", from_menu(APP_MENU_AT, MENU_ABOUT_AT))]
        for title, open_it in windows:
            by_escape(f"the {title} window closed by Escape", title, open_it)

        j.key("F11")
        j.wait_log("Full screen: on")
        j.wait(lambda: re.findall(r"toolbar shown, connection button at", j.log()), "laid out the full-screen toolbar")

        def toolbar_button(name):
            x, y = re.findall(rf"Full-screen toolbar shown, {name} button at (\d+) (\d+)", j.log())[-1]
            return x, y

        for name in ("display", "input", "connection"):
            for n in (1, 2):
                x, y = toolbar_button(name)

                def opened():
                    j.popups_gone()
                    j.xdotool("mousemove", x, "0")  # the toolbar revealed
                    time.sleep(0.5)
                    return j.popup_after(lambda: j.xdotool("mousemove", x, y, "click", "1"), None, 3)
                j.wait(opened, f"opened the full-screen toolbar's {name} popover")
                time.sleep(0.5)  # as a person clicks again once it is there
                j.xdotool("mousemove", x, y, "click", "1")
                closed = j.popups_gone(timeout=3)
                if not closed:
                    j.key("Escape")
                    j.wait(lambda: j.popups_gone(timeout=1), f"closed the {name} popover by Escape")
                results.append((f"the full-screen toolbar's {name} popover closed by a second click ({n})", closed,
                                *probe.reaches()))

        def storage_from_toolbar():
            open_storage_in_full_screen(j)
        by_escape("the File Storage window (the full-screen toolbar's) closed by Escape", "File Storage",
                  storage_from_toolbar)

        for what, closed, typed, letter in results:
            print(f"{'closed' if closed else 'OPEN  '} {'typed' if typed else 'LOST '} {letter!r}: {what}")
        open_ = [what for what, closed, _, _ in results if not closed]
        lost = [what for what, _, typed, _ in results if not typed]
        clicks = [e for e in j.record() if e["event"] == "button"]
        if open_ or lost or clicks:
            raise Failed(f"stayed open: {open_}; a letter typed afterwards did not reach the server after: {lost}" +
                         (f"; clicks reached the desktop: {clicks}" if clicks else ""))


DIALOG_JOURNEYS = {
    "file_chooser_header_clicked_with_nothing_listed": file_chooser_header_clicked_with_nothing_listed,
    "file_chooser_search_takes_every_letter": file_chooser_search_takes_every_letter,
    "print_dialog_over_the_session_window": print_dialog_over_the_session_window,
    "letter_typed_as_soon_as_it_closes": letter_typed_as_soon_as_it_closes,
    "closed_by_escape_and_a_second_click": closed_by_escape_and_a_second_click,
}
