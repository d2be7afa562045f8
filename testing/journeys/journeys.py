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


def super_ctrl_click_and_layout(viewer, server, defaults="", table=None):
    """Linux conventions by default: Super reaches the server as the
    Windows (Meta) key, Ctrl+click as a left click with Ctrl held (not a
    right click), and the keyboard layout arrives in the Linux field as
    XKB names it. `defaults` replaces the user defaults (for the table of
    other settings); `table` collects what the server got."""
    with Journey(viewer, server) as j:
        config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\n" + defaults)
        window = connect_and_focus(j)
        mark = j.mark()
        j.click_view(window)
        # A plain click: the number the protocol gives the left button.
        left = j.wait_record(lambda e: e["event"] == "button" and e["action"] == "down", "recorded a click",
                             mark)[0]["button"]
        layout = j.wait_record(lambda e: e["event"] == "keyboard_layout", "sent the keyboard layout")[-1]
        mark = j.mark()
        j.key("super")
        supers = j.wait_record(lambda e: e["event"] == "key" and e["action"] == "up", "recorded Super", mark)
        mark = j.mark()
        j.xdotool("keydown", "ctrl")
        j.wait_record(lambda e: e["event"] == "key" and e["action"] == "down", "recorded Ctrl", mark)
        j.xdotool("click", "1")
        j.xdotool("keyup", "ctrl")
        clicks = j.wait_record(lambda e: e["event"] == "button" and e["action"] == "up", "recorded the click", mark)
        down = [e for e in j.since(mark) if e["event"] == "button" and e["action"] == "down"]
        held = [e for e in j.since(mark) if e["event"] == "key" and e["action"] == "down"]
        row = {"super": supers[0].get("name") or supers[0].get("text"),
               "ctrl+click": f"button {down[0]['button'] if down else '?'} with {held[0]['name'] if held else 'nothing'} held",
               "layout": f"linux={layout['linux']!r} macos={layout.get('macos')!r} deprecated={layout.get('deprecated')!r}"}
        if table is not None:
            table.append(row)
            return
        if row["super"] not in ("OS", "Meta"):
            raise Failed(f"Super reached the server as {row['super']!r}, not the Windows (Meta) key")
        if not down or down[0]["button"] != left or not held or held[0]["name"] != "Control":
            raise Failed(f"Ctrl+click reached the server as {row['ctrl+click']}, not a left click with Ctrl held")
        if not layout["linux"] or layout.get("macos"):
            raise Failed(f"the layout went as {row['layout']}, not in the Linux field")
        print(row)


JOURNEYS = {
    "connected_shows_the_desktop": connected_shows_the_desktop,
    "super_ctrl_click_and_layout": super_ctrl_click_and_layout,
}

if __name__ == "__main__":
    sys.exit(run(JOURNEYS))
