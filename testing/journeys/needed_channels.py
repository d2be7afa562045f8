"""Journeys of a session that cannot go on: the server refuses the display
channel, which the session needs."""
import time

from journey import Failed, Journey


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


NEEDED_CHANNEL_JOURNEYS = {
    "display_refused_ends_the_session": display_refused_ends_the_session,
}
