"""Journeys of a session left running as people leave them: the server
going away and coming back many times in a row, the viewer reconnecting
each time, judged by what the viewer process holds afterwards (its open
files, threads and memory, read from /proc) and by its log."""
import os
import re
import time

from journey import Journey
from pointer_shapes import judged
import steps  # noqa: E402
from steps import held  # noqa: E402

# The viewer's line once a connection's property monitors are let go.
MONITORS_RELEASED = "Property monitors of the connection released"


def settled(pid, seconds=2.0):
    """What the process holds once the moment's helpers are gone: the
    fewest threads and open files seen over `seconds` (a reconnection's
    resolver thread or socket lives a moment), and the memory then."""
    end = time.monotonic() + seconds
    rss, threads, fds = held(pid)
    while time.monotonic() < end:
        time.sleep(0.1)
        now = held(pid)
        rss, threads, fds = now[0], min(threads, now[1]), min(fds, now[2])
    return rss, threads, fds


def reconnected(j, times_before):
    """Waits for the session to come back after the server was started
    again: the viewer says so and the new server opened its input channel."""
    j.wait_log("Reconnected after", count=times_before + 1, timeout=60)
    j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                  "recorded the input channel opened again")


# A connection's sockets and helper threads may still be going a moment
# after the next one is up (seen: two files either way): one kept by each
# reconnection would be `times` more.
SLACK = 4

# What the resident memory may grow by from the first reconnection to the
# last, in KiB: the GL driver's caches and the allocator's arenas settling.
# The allocator once kept every ended connection's freed pages: about 48 MB
# more after thirty, growing all the while.
MEMORY_SLACK_KIB = 16 * 1024


def reconnections_leave_nothing_behind(viewer, server, times=30):
    """The server killed and started again (same port and certificate)
    `times` times in a row, the session coming back by itself each time:
    every ended connection lets its property monitors go (the log says so
    once per connection: they, the connection's callbacks and what those
    held stayed for the rest of the process, a new set at every
    reconnection), and after the last one the viewer holds no more open
    files and threads than after the first, each settled, give or take
    the moment's few (SLACK), and its resident memory is within 16 MiB of
    what it was after the first (each settled; a table of the figures is
    printed): the pages an ended connection freed go back to the system."""
    with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True, pixels=False) as j:
        steps.connect_and_focus(j, args=["--reconnect-seconds", "30"])
        pid = j.proc.pid
        figures = []
        for n in range(times):
            back = j.log().count("Reconnected after")
            j.stop_server(kill=True)
            j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1", count=n + 1)
            j.start_server()
            reconnected(j, back)
            # Settled past the moment (2 s) at which an ended connection's
            # freed pages go back.
            figures.append(settled(pid, seconds=3.0) if n in (0, times - 1) else held(pid))
        end = time.monotonic() + 10
        while j.log().count(MONITORS_RELEASED) < times and time.monotonic() < end:
            time.sleep(0.2)
        released = j.log().count(MONITORS_RELEASED)
        print("reconnection  RSS KiB  threads  fds")
        for n, (rss, threads, fds) in enumerate(figures, 1):
            print(f"{n:12}  {rss:7}  {threads:7}  {fds:3}")
        (rss0, threads0, fds0), (rss1, threads1, fds1) = figures[0], figures[-1]
        results = [
            (f"each ended connection let its property monitors go ({released} of {times})", released >= times),
            (f"open files after the last within {SLACK} of the first ({fds0}, {fds1})", fds1 <= fds0 + SLACK),
            (f"threads after the last within {SLACK} of the first ({threads0}, {threads1})",
             threads1 <= threads0 + SLACK),
            (f"memory after the last within {MEMORY_SLACK_KIB // 1024} MiB of the first ({rss0} KiB, {rss1} KiB)",
             rss1 - rss0 < MEMORY_SLACK_KIB),
        ]
        judged(results, "after the reconnections")


def woken(pid, thread=None):
    """The times the process's threads (or the one `thread`) went to sleep
    and woke since they started (voluntary context switches: a timer, a
    wait, a poll)."""
    total = 0
    for task in [str(thread)] if thread else os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                total += int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            pass  # a thread that ended meanwhile
    return total


def idle_session_lets_the_viewer_sleep(viewer, server, seconds=5, most=60, most_main=12):
    """A session with nothing to show (the pattern's next frame ten seconds
    away, no gamepad plugged in): over five seconds the viewer's threads
    together wake fewer than 60 times a second (the gamepad watch polled
    SDL every millisecond, gamepad or not: about a thousand wake-ups a
    second for as long as the session ran, a laptop's battery spent on
    nothing; then the connection's traffic report ran every 10 ms with no
    datagram statistics to report, about 100 of some 125 a second; now it
    runs once a second while nothing comes, and the viewer wakes about 35
    times a second, most of them for what the server and the protocol ask
    for each second: the server's ping, the input channel's Idle), and its
    main thread, which runs GTK, fewer than 12 (the
    header bar's Dashboard button set its tooltip again at every second's
    figures, the same text, and GTK asked the X server where the pointer
    was at each, grabbing the whole server for it: about 30 wake-ups a
    second, three server grabs and a dozen round trips, while nothing
    changed; now about 3)."""
    with Journey(viewer, server, ["--pattern", "jpeg"], frame_interval=10000, pixels=False) as j:
        steps.connect_and_focus(j)
        j.wait_log("Gamepad discovery started")
        pid = j.proc.pid
        before, main_before, start = woken(pid), woken(pid, pid), time.monotonic()
        time.sleep(seconds)
        spent = time.monotonic() - start
        rate, main_rate = (woken(pid) - before) / spent, (woken(pid, pid) - main_before) / spent
        judged([(f"the idle viewer woke {rate:.0f} times a second (fewer than {most})", rate < most),
                (f"its main thread woke {main_rate:.0f} times a second (fewer than {most_main})",
                 main_rate < most_main)],
               "the idle session")


LONG_SESSION_JOURNEYS = {
    "reconnections_leave_nothing_behind": reconnections_leave_nothing_behind,
    "idle_session_lets_the_viewer_sleep": idle_session_lets_the_viewer_sleep,
}
