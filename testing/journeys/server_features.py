"""Journeys of what the server side does to the person's session beyond the
desktop: the extensions it runs with the session (the scripted test
extension, `testing/extensions`, installed as a first-party extension of a
private install), judged by what the server received, the viewer's log
and processes and its exit status."""
import os
import re
import signal
import time

import installed
from journey import Failed, Journey


def extension_that_ends_takes_its_watchdog_along(viewer, server):
    """An extension of the session ends by itself mid-session (it did its
    work, or crashed): the extensions' watchdog, which has nothing left to
    end, is gone within 8 s while the session goes on (a typed key reaches
    the server) and SIGTERM ends the viewer with status 0. The extension was
    handed the session's id for its log's lines ("ZUL_LOG_CONNECTION_TAG"
    "demo"), which the viewer's lines on it name too. The watchdog stayed for
    the rest of the connection, and every extension's log line read
    "[no_session]": the host handed an empty tag."""
    # Imported here: journeys.py imports this module.
    from journeys import connect_and_focus, install_test_extension, test_extension_program
    extension = test_extension_program(server)
    with Journey(viewer, server, pixels=False) as j:
        data, _ = install_test_extension(j, extension, "finisher", "ends by itself")
        script, report = os.path.join(j.home.root, "extension.script"), os.path.join(j.home.root, "extension.report")
        with open(script, "w") as f:
            # Long enough for the watchdog to take hold of it first.
            f.write("env ZUL_LOG_CONNECTION_TAG\nrequest 1 info\nexpect-response 1\nsleep 1500\nexit 0\n")
        j.home.env.update({"ZUL_DATA_DIR": data, "ZUL_TEST_EXTENSION_SCRIPT": script,
                           "ZUL_TEST_EXTENSION_REPORT": report})
        lines = lambda: open(report).read().split("\n") if os.path.exists(report) else []  # noqa: E731
        pid = None
        try:
            window = connect_and_focus(j)
            found = j.wait(lambda: re.search(r"Extension 'finisher' started with id '\d+' \(PID: (\d+)\) "
                                             r"\[cid: \d+, connection: '([^']*)'\]", j.log()),
                           "started the extension")
            pid = int(found.group(1))
            if found.group(2) != "demo":
                raise Failed(f"the viewer's line on the extension names the connection {found.group(2)!r}, "
                             f"not the session \"demo\"")
            if "Failed to spawn watchdog" in j.log():
                raise Failed(f"the viewer could not start the extensions' watchdog: "
                             f"{[ln for ln in j.log().splitlines() if 'watchdog' in ln]}")
            watchdog = int(j.wait(lambda: re.search(r"Spawned watchdog \(PID: (\d+)\)", j.log()),
                                  "spawned the extensions' watchdog").group(1))
            j.wait(lambda: any(line.startswith("response 1 ") for line in lines()), "answered the extension")
            handed = [line for line in lines() if line.startswith("env ZUL_LOG_CONNECTION_TAG")]
            if handed != ["env ZUL_LOG_CONNECTION_TAG demo"]:
                raise Failed(f"the extension was handed {handed} for its log's tag, not the session \"demo\"")
            j.wait(lambda: installed.process_ended(pid), "saw the extension end by itself")
            end = time.monotonic() + 8
            while not installed.process_ended(watchdog):
                if time.monotonic() > end:
                    raise Failed(f"the watchdog (process {watchdog}) was still running 8 s after the only "
                                 f"extension it watched ended, the session still on")
                if j.proc.poll() is not None:
                    raise Failed(f"the viewer ended with status {j.proc.returncode} while its extension ended")
                time.sleep(0.05)
            j.typed_key_reaches_the_server(window, "the extension ended")
            said = [ln.strip() for ln in j.viewer_output if "zulextensionswatchdog" in ln]
            if said:
                raise Failed(f"the watchdog spoke on the terminal as it went: {said}")
            j.proc.send_signal(signal.SIGTERM)
            status = j.wait_exit()
            if status != 0:
                raise Failed(f"SIGTERM ended the viewer with status {status} after its extension ended")
            print(f"the extension {pid} ended by itself and its watchdog {watchdog} went with it")
        finally:
            if pid is not None and not installed.process_ended(pid):
                os.kill(pid, signal.SIGKILL)


SERVER_FEATURE_JOURNEYS = {
    "extension_that_ends_takes_its_watchdog_along": extension_that_ends_takes_its_watchdog_along,
}
