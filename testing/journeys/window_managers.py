"""Journeys of the viewer under the window managers people's desktops run
beside openbox, every other journey's: mutter (GNOME's) and xfwm4 (Xfce's),
each deciding for itself which window gets the keyboard (mutter's
focus-stealing prevention), where a window goes and how large it is when
maximised or full screen (mutter's compositing overlay, GTK's client-side
shadows around the window). A journey here skips without its window
manager on a developer's machine and fails under CI=true."""
import subprocess
import time

from journey import TIMEOUT, Failed, Journey, WindowCloser
import steps  # noqa: E402
import fixtures  # noqa: E402

WINDOW_MANAGER_JOURNEYS = {}

# GTK's double-click time (gtk-double-click-time, 400 ms), with room.
DOUBLE_CLICK_TIME = 0.6


def session_as_a_person_under(window_manager):
    """The journey of a session handled as a person does under
    `window_manager`, without a click into the window unless a step says
    so; each step judged, the failures listed together: the certificate
    prompt of a server not trusted yet takes the keyboard as it shows
    (Alt+T trusts the certificate without a click), and a letter typed as
    the desktop shows reaches the server (down and up); F11 fills the
    screen and shows the whole desktop, a letter reaching the server, and
    F11 again gives the window back its size; maximised by a double-click
    on the header bar the window shows the whole desktop (the pattern's
    eight bars and grey ramp: no side cropped) and restored it is back to
    its size; Shift held while the window is minimised and let go there
    is not left down on the server, and a letter typed once the window is
    restored arrives without Shift; the window's close button ends the
    viewer with status 0."""
    def journey(viewer, server):
        with Journey(viewer, server, ["--pattern", "jpeg"], window_manager=window_manager) as j:
            wrong = []
            probe = fixtures.LetterProbe(j)

            def letter(after):
                typed, sent = probe.reaches()
                if not typed:
                    wrong.append(f"a letter ({sent!r}) typed {after} never reached the server")

            j.open_viewer(pin=False)
            j.wait_log("Certificate prompt: ")
            window = j.window()
            if not j.wait_focus(window, timeout=10):
                wrong.append("the window with the certificate prompt did not take the keyboard as it showed")
            shown = j.log().count("Certificate prompt: ")
            j.key("alt+t")
            j.wait(lambda: "Flow state: connected" in j.log() or j.log().count("Certificate prompt: ") > shown,
                   "trusted the certificate on Alt+T")
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                          "opened the input channel")
            j.wait(lambda: steps.DESKTOP_SHOWN.search(j.log()), "drew the remote desktop in the window")
            letter("as the desktop showed")
            windowed = j.geometry(window)

            screen = tuple(int(n) for n in subprocess.run(["xdotool", "getdisplaygeometry"], env=j.home.env,
                                                          capture_output=True, text=True, check=True,
                                                          timeout=TIMEOUT).stdout.split())
            j.key("F11")
            j.wait_log("Full screen: on")
            full = steps._soon(lambda: j.geometry(window)[2:] == screen, timeout=10)
            if not full:
                wrong.append(f"full screen (F11) the window is {j.geometry(window)[2:]}, not the screen's {screen}")
            if not steps._soon(lambda: j.shows_pattern(window), timeout=10):
                wrong.append("full screen the window did not show the whole desktop")
            letter("in full screen")
            j.key("F11")
            j.wait_log("Full screen: off")
            if not steps._soon(lambda: j.geometry(window)[2:] == windowed[2:], timeout=10):
                wrong.append(f"out of full screen the window is {j.geometry(window)}, not {windowed} as before")
            letter("out of full screen")

            last_click = [0.0]

            def double_click_header_bar(done):
                """Double-clicks the header bar's free part (right of its
                title); whether `done` came. Never sooner than GTK's
                double-click time after the last: two clicks more within it
                are a third and a fourth click of the same (GTK's gesture
                counts them on), which maximises or restores nothing."""
                while time.monotonic() - last_click[0] < DOUBLE_CLICK_TIME:
                    time.sleep(0.05)
                _, _, w, _ = j.geometry(window)
                j.activate(window)
                j.xdotool("mousemove", "--window", window, str(w // 2 + 120), "24", "click", "--repeat", "2",
                          "--delay", "80", "1")
                last_click[0] = time.monotonic()
                return steps._soon(done, timeout=10)
            if not double_click_header_bar(lambda: j.geometry(window)[2] > windowed[2] + 100):
                wrong.append(f"a double-click on the header bar did not maximise the window ({j.geometry(window)})")
            elif not steps._soon(lambda: j.shows_pattern(window), timeout=10):
                wrong.append(f"maximised ({j.geometry(window)}) the window did not show the whole desktop")
            if not double_click_header_bar(lambda: j.geometry(window)[2:] == windowed[2:]):
                wrong.append(f"restored the window is {j.geometry(window)}, not {windowed} as before")
            elif not steps._soon(lambda: j.shows_pattern(window), timeout=10):
                wrong.append("restored the window did not show the whole desktop")
            letter("once the window was restored from maximised")

            shift = steps.KC["ShiftLeft"]
            mark = j.mark()
            j.activate(window)
            j.keycode(shift, True)
            j.wait_record(lambda e: e["event"] == "key" and e.get("name") == "Shift" and e.get("action") == "down",
                          "recorded Shift held down", mark)
            j.xdotool("windowminimize", "--sync", window)
            j.keycode(shift, False)
            j.activate(window)
            j.wait_focus(window, timeout=10)
            letter("once the window was restored from minimised")
            shifts = [e["action"] for e in j.since(mark) if e["event"] == "key" and e.get("name") == "Shift"]
            if not shifts or shifts[-1] != "up":
                wrong.append(f"Shift let go while the window was minimised: the server's Shift events {shifts}")
            late = [e for e in j.since(mark) if e["event"] == "key" and e.get("location") == "standard"]
            if late and "ShiftLeft" in (late[-1].get("modifiers") or []):
                wrong.append("the letter typed after the restore reached the server with Shift held")

            WindowCloser(j.home.env["DISPLAY"]).close(window)
            try:
                status = j.wait_exit()
            except Failed as e:
                wrong.append(f"the close button: {e}")
                status = 0
            if status != 0:
                wrong.append(f"the close button ended the viewer with status {status}")
            if wrong:
                raise Failed(f"under {window_manager}: " + "; ".join(wrong))
    journey.__doc__ = session_as_a_person_under.__doc__.replace("`window_manager`", window_manager)
    return journey


for _name in ("xfwm4", "mutter"):
    WINDOW_MANAGER_JOURNEYS[f"session_as_a_person_under_{_name}"] = session_as_a_person_under(_name)
