#!/usr/bin/env python3
"""The user journeys: each one what a person does with zulviewer, judged by
what the recording demo server received, the viewer's exit status and log,
and the window's pixels (see journey.py for the harness).

  journeys.py <journey> <zulviewer> <zul-demo-server>
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import Failed, Journey, run  # noqa: E402


def keys_of(events):
    return [e for e in events if e["event"] == "key"]


def connect_and_focus(j, **open_args):
    """Opens the demo session by token and waits for the desktop to show;
    returns the session window."""
    j.open_viewer(**open_args)
    j.wait_log("Display mapped: 1 heads")
    j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
    window = j.window()
    j.activate(window)
    return window


def connected_shows_the_desktop(viewer, server):
    """A session by token shows the server's pattern in the window, and its
    record holds the session and its channels."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the server's pattern in the window")
        record = j.record()
        opened = {e["channel"] for e in record if e["event"] == "channel_open"}
        for channel in ("zul::display", "zul::input", "zul::clipboard"):
            if channel not in opened:
                raise Failed(f"the record shows no {channel} opening: {sorted(opened)}")
        if not any(e["event"] == "session_confirmed" for e in record):
            raise Failed("the record shows no confirmed session")


JOURNEYS = {
    "connected_shows_the_desktop": connected_shows_the_desktop,
}

if __name__ == "__main__":
    sys.exit(run(JOURNEYS))
