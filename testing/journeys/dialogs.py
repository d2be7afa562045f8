"""Dialogs journeys: the windows the viewer opens over a session, as a
person meets them: where they open, whether they take the keyboard without
a click, what Escape does, and whether the keyboard goes back to the
session once they close."""
import os
import subprocess
import time

from journey import Failed, Journey, WindowCloser, need_tools
import printing
from random_use import terminal_faults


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
    import journeys
    for grab in PRINT_DIALOG_GRABS:
        with printing.PrivateCups(["Office", "Annex"]) as cups:
            pdf = printing.job_document(cups)
            with Journey(viewer, server, ["--pattern", "jpeg", "--print-job", pdf]) as j:
                if grab:
                    write_defaults(j, f"keyboardGrabMode=s:{grab}")
                j.home.env["CUPS_SERVER"] = cups.socket
                print_dialog_met(j, journeys.connect_and_focus(j), cups, grab or "as it comes")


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
    import journeys
    from random_use import terminal_faults
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = journeys.connect_and_focus(j)
        # Ctrl+O is the remote's while the desktop has the keyboard.
        journeys.keyboard_to_the_controls(j)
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


DIALOG_JOURNEYS = {
    "file_chooser_header_clicked_with_nothing_listed": file_chooser_header_clicked_with_nothing_listed,
    "file_chooser_search_takes_every_letter": file_chooser_search_takes_every_letter,
    "print_dialog_over_the_session_window": print_dialog_over_the_session_window,
}
