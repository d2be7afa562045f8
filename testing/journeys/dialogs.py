"""Dialogs journeys: the windows the viewer opens over a session, as a
person meets them: where they open, whether they take the keyboard without
a click, what Escape does, and whether the keyboard goes back to the
session once they close."""
import subprocess

from journey import Failed, Journey
import printing
from random_use import terminal_faults


def window_properties(j, window, *names):
    """The X properties `names` of `window` as xprop prints them."""
    return subprocess.run(["xprop", "-id", window, *names], env=j.home.env, capture_output=True, text=True).stdout


def print_dialog_over_the_session_window(viewer, server):
    """The session prints (`zul-demo-server --print-job PDF`, a private
    cupsd): the print dialog opens transient for the session window (its
    WM_TRANSIENT_FOR), modal (_NET_WM_STATE_MODAL), its middle over the
    session window's middle, and with the keyboard without a click; Escape
    cancels it: nothing printed, the viewer's terminal holds no GTK
    critical, a letter typed then reaches the server without a click into
    the desktop, and Alt+F4 ends the viewer with status 0. The dialog
    opened with no parent, wherever the window manager put new windows,
    and Escape printed "gtk_column_view_get_model: assertion ... failed"
    (the dialog was destroyed inside its own answer's handling)."""
    import journeys
    with printing.PrivateCups(["Office", "Annex"]) as cups:
        pdf = printing.job_document(cups)
        with Journey(viewer, server, ["--pattern", "jpeg", "--print-job", pdf]) as j:
            j.home.env["CUPS_SERVER"] = cups.socket
            window = journeys.connect_and_focus(j)
            dialog = j.wait(lambda: printing.print_dialog(j), "showed the print dialog of the job", timeout=30)
            transient = window_properties(j, dialog, "WM_TRANSIENT_FOR").strip()
            if not transient.endswith(hex(int(window))):
                raise Failed(f"the print dialog is not transient for the session window {hex(int(window))}: "
                             f"{transient}")
            state = window_properties(j, dialog, "_NET_WM_STATE")
            if "_NET_WM_STATE_MODAL" not in state:
                raise Failed(f"the print dialog is not modal: {state.strip()}")
            if not j.wait_focus(dialog, timeout=10):
                raise Failed("the print dialog did not take the keyboard as it opened")
            wx, wy, ww, wh = j.geometry(window)
            dx, dy, dw, dh = j.geometry(dialog)
            off = (abs((dx + dw / 2) - (wx + ww / 2)), abs((dy + dh / 2) - (wy + wh / 2)))
            # The title bars' heights apart, the middles meet.
            if off[0] > 8 or off[1] > 40:
                raise Failed(f"the print dialog ({dw}x{dh}+{dx}+{dy}) is not over the middle of the session "
                             f"window ({ww}x{wh}+{wx}+{wy}): {off[0]:.0f}, {off[1]:.0f} pixels off")
            mark = len(j.viewer_output)
            j.key("Escape")
            j.wait_log("Print operation was canceled", timeout=15)
            j.wait(lambda: not printing.print_dialog(j), "closed the print dialog on Escape")
            j.wait(lambda: j.wait_focus(window, timeout=1), "gave the keyboard back to the session window")
            key_mark = j.mark()
            j.key("x")
            j.wait_record(lambda e: e["event"] == "key" and e.get("text") == "x",
                          "typed into the session after the print dialog closed, without a click", key_mark)
            if cups.printed("Office") or cups.printed("Annex"):
                raise Failed("the cancelled job was printed")
            warned = terminal_faults(j, mark)
            if warned:
                raise Failed("Escape on the print dialog: the viewer's terminal holds: " + " | ".join(warned))
            print(f"the print dialog opened over the session window ({off[0]:.0f}, {off[1]:.0f} px off its "
                  "middle), modal, with the keyboard; Escape cancelled it quietly")
            j.closed_with_status_0(window, "the print dialog")


DIALOG_JOURNEYS = {
    "print_dialog_over_the_session_window": print_dialog_over_the_session_window,
}
