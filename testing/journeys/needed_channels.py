"""Journeys of a session that misses a channel it needs: the server refuses
the display channel, which ends the session; the input channel does not
open at first, which the window tells until it opens."""
import time

from journey import Failed, Journey
from steps import DESKTOP_SHOWN  # noqa: E402


def display_refused_ends_the_session(viewer, server):
    """The server refuses to open the display channel (zul-demo-server
    --refuse-channel display): the session ends at once with the reason,
    back on the start screen saying it was disconnected, instead of waiting
    with no desktop; the log names the display and the server's refusal."""
    with Journey(viewer, server, ["--refuse-channel", "display"], pixels=False) as j:
        started = time.monotonic()
        j.open_viewer()
        j.wait_log("Ending the session: its display channel zul::display could not be opened (Internal server error)")
        j.wait_log("Start screen: Disconnected", timeout=15)
        seconds = time.monotonic() - started
        if "Flow state: connected" in j.log():
            raise Failed("the flow went on to connected without a display")
        if not any("zul::display refused" in line for line in j.server_lines):
            raise Failed("the server never refused the display channel")
        if j.proc.poll() is not None:
            raise Failed(f"the viewer ended ({j.proc.returncode}) instead of showing the start screen")
        print(f"ok: the session ended {seconds:.1f} s after the start, on the start screen")


def input_that_does_not_open_is_told_until_it_opens(viewer, server):
    """The input channel's first four openings end unanswered
    (zul-demo-server --drop-channel input:4, as when this computer or the
    server has no file descriptor left for it) and the viewer makes three
    quick attempts (--connection-failure-retry-attempts 2): the window
    says at once that keyboard and mouse do not work, why and what to do,
    the channel is tried again a second and then two seconds later, and
    once it opens the window says it works again, the warning goes and a
    typed key reaches the server. It was only logged: typed keys went
    nowhere for the rest of the session."""
    with Journey(viewer, server, ["--drop-channel", "input:4"], pixels=False) as j:
        started = time.monotonic()
        j.open_viewer(args=["--connection-failure-retry-attempts", "2"])
        j.wait_log("Display mapped: 1 heads")
        missing = "Banner: Keyboard and Mouse Not Available: "
        j.wait_log(missing)
        told_after = time.monotonic() - started
        banner = [ln for ln in j.log().splitlines() if missing in ln][-1].split("Banner: ", 1)[1]
        for words in ("What you type and click does not reach the remote desktop", "The viewer keeps trying"):
            if words not in banner:
                raise Failed(f"the banner does not say {words!r}: {banner}")
        if any(e["event"] == "channel_open" and e["channel"] == "zul::input" for e in j.record()):
            raise Failed("the input channel opened while the banner said it was not available")
        j.wait_log("Banner: Keyboard and Mouse Working Again", timeout=20)
        restored_after = time.monotonic() - started
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        dropped = [ln for ln in j.server_lines if "zul::input closed unanswered" in ln]
        if len(dropped) != 4:
            raise Failed(f"the server closed {len(dropped)} openings of the input channel, not 4")
        after = j.log().split("Banner: Keyboard and Mouse Working Again", 1)[1]
        if missing in after:
            raise Failed("the warning came back after the channel opened")
        j.wait(lambda: DESKTOP_SHOWN.search(j.log()), "drew the remote desktop in the window")
        window = j.window()
        j.typed_key_reaches_the_server(window, "the input channel opened late")
        j.wait(lambda: "Banner: gone" in j.log().split("Banner: Keyboard and Mouse Working Again", 1)[1],
               "took the banner away", timeout=8)
        print(f"ok: told {told_after:.1f} s after the start ({banner}); working again after {restored_after:.1f} s")


NEEDED_CHANNEL_JOURNEYS = {
    "display_refused_ends_the_session": display_refused_ends_the_session,
    "input_that_does_not_open_is_told_until_it_opens": input_that_does_not_open_is_told_until_it_opens,
}
