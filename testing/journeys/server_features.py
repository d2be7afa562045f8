"""Journeys of what the server side does to the person's session beyond the
desktop: the extensions it runs with the session (the scripted test
extension, `testing/extensions`, installed as a first-party extension of a
private install), the redirections it decides (the time zone's) and the
links it asks this computer to open, judged by what the server received,
the viewer's log, processes, menu and exit status."""
import os
import re
import signal
import time

import installed
from journey import Failed, Journey
from scratch import scratch_tree  # noqa: E402
from journey import TIMEOUT  # noqa: E402
from steps import (connect_and_focus, install_test_extension, run_scripted_extension,
                   test_extension_program)  # noqa: E402
from steps import crop, dark_pixels, open_connection_menu  # noqa: E402


def sigterm_ends_with_status_0(j, after):
    j.proc.send_signal(signal.SIGTERM)
    status = j.wait_exit()
    if status != 0:
        raise Failed(f"SIGTERM ended the viewer with status {status} after {after}")


def extension_that_ends_takes_its_watchdog_along(viewer, server):
    """An extension of the session ends by itself mid-session (it did its
    work, or crashed): the extensions' watchdog, which has nothing left to
    end, is gone within 8 s while the session goes on (a typed key reaches
    the server) and SIGTERM ends the viewer with status 0. The extension was
    handed the session's id for its log's lines ("ZUL_LOG_CONNECTION_TAG"
    "demo"), which the viewer's lines on it name too. The watchdog stayed for
    the rest of the connection, and every extension's log line read
    "[no_session]": the host handed an empty tag."""
    extension = test_extension_program(server)
    with Journey(viewer, server, pixels=False) as j:
        # The sleep long enough for the watchdog to take hold of it first.
        lines = run_scripted_extension(j, extension, "finisher", "ends by itself",
                                       "env ZUL_LOG_CONNECTION_TAG\nrequest 1 info\nexpect-response 1\n"
                                       "sleep 1500\nexit 0\n")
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
            sigterm_ends_with_status_0(j, "its extension ended")
            print(f"the extension {pid} ended by itself and its watchdog {watchdog} went with it")
        finally:
            if pid is not None and not installed.process_ended(pid):
                os.kill(pid, signal.SIGKILL)


# The Connection menu's last item, "Time Zone Redirection", in the session
# window (the theme's sizes): its label's box, and where a click takes it.
TIMEZONE_LABEL = (218, 405, 150, 13)
TIMEZONE_ITEM_AT = (290, 411)


def time_zones_sent(j):
    """The time zones the server received (the client's information)."""
    return [line.split("time zone: ", 1)[1].strip() for line in j.server_lines if "time zone: " in line
            and "(none)" not in line]


def ink(pixels):
    """The label's ink, dark or greyed alike: its pixels darker than halfway
    from the menu's white to the label's darkest (so that the same words
    greyed and dark have the same ink)."""
    flat = b"".join(pixels)
    levels = [max(flat[i:i + 3]) for i in range(0, len(flat), 3)]
    cut = (255 + min(levels)) // 2
    return {n for n, level in enumerate(levels) if level < cut}


def time_zone_redirection_says_what_the_server_decides(viewer, server):
    """The server decides whether the time zone is redirected
    (`zul-demo-server --timezone-setting`), a table of cases, a fresh server
    and viewer each: left to the person ("client"), the Connection menu's
    "Time Zone Redirection" is theirs (drawn dark) and a click on it sends
    the time zone; forced on ("on") with the person's setting off, the time
    zone reaches the server all the same and the item is greyed, its label
    another ("Time Zone: Redirected": its ink differs from the switch's);
    forced off ("off") with the person's setting on (`--redirect-timezone`),
    no time zone reaches the server and the item is greyed with the
    switch's label; the menu keeps its width throughout (its submenus their
    places) and a typed key reaches the server after each. The item showed
    the person's own setting, off while the server redirected and on while
    it refused, and took clicks that did nothing: the viewer never learnt
    what the server decided."""
    cases = [("client", [], "the person's"), ("off", ["--redirect-timezone"], "forced off"), ("on", [], "forced on")]
    seen, widths, inks = [], {}, {}
    for setting, args, what in cases:
        with Journey(viewer, server, ["--timezone-setting", setting]) as j:
            window = connect_and_focus(j, args=args)
            # The menu once the server's word is in: "Timezone redirection
            # setting changed" for on and client; off is the start's value.
            if setting != "off":
                j.wait_log("Timezone redirection setting changed to")
            if setting == "on":
                j.wait(lambda: time_zones_sent(j), "sent the time zone the server redirects")
            time.sleep(0.5)  # the menu bar rebuilt after the setting came
            pic, origin = open_connection_menu(j, window)
            width = max(w for _, _, _, w, _ in j.popups())
            widths[setting] = width
            x0, y0 = origin
            lx, ly, lw, lh = TIMEZONE_LABEL
            label = crop(pic, x0 + lx, y0 + ly, lw, lh)
            dark, inks[setting] = dark_pixels(label), ink(label)
            unlike = len(inks[setting] ^ inks["client"])
            if setting == "client":
                j.xdotool("mousemove", "--window", window, *map(str, TIMEZONE_ITEM_AT), "click", "1")
                j.wait(lambda: time_zones_sent(j), "sent the time zone once the person turned the redirection on")
            else:
                time.sleep(1.0)  # a time zone sent by mistake has come by now
                j.key("Escape")
            sent = time_zones_sent(j)
            seen.append((what, width, dark, len(inks[setting]), unlike, sent))
            print(f"{what}: the menu {width} px wide, the item's label {dark} dark pixels, {len(inks[setting])} "
                  f"of ink, {unlike} unlike the switch's; time zones sent {sent}")
            if setting == "client" and dark == 0:
                j.screenshot(name="connection-menu.png")
                raise Failed("Time Zone Redirection is greyed out though the server leaves it to the person")
            if setting != "client" and dark > 0:
                j.screenshot(name="connection-menu.png")
                raise Failed(f"with the time zone's redirection {what} by the server, the Connection menu offers "
                             f"\"Time Zone Redirection\" as the person's switch ({dark} dark pixels; table: {seen})")
            # A label is told apart from the switch's by a fifth of its ink
            # at least; the same words greyed differ by their edges alone.
            if setting == "on" and unlike < len(inks["client"]) // 5:
                j.screenshot(name="connection-menu.png")
                raise Failed(f"with the time zone's redirection forced on, the greyed item reads as the switch "
                             f"(\"Time Zone Redirection\", off), not that the time zone is redirected (table: {seen})")
            if setting == "off" and unlike >= len(inks["client"]) // 5:
                raise Failed(f"with the redirection forced off, the item's label is not the switch's (table: {seen})")
            if width != widths["client"]:
                raise Failed(f"the Connection menu is {width} px wide {what}, {widths['client']} otherwise: its "
                             f"submenus move (table: {seen})")
            if setting == "off" and sent:
                raise Failed(f"the time zone reached a server that refuses its redirection: {sent}")
            j.typed_key_reaches_the_server(window, f"the Connection menu ({what})")


# What the server asks the viewer to open (`zul-demo-server --url-open`), in
# order, and whether the desktop's handler must be asked to open it: web
# and mail links as they are, however their characters would read to a
# shell; never a local file, a script, a mail that attaches a local file,
# nor a link that hides a control character.
URL_TARGETS = [
    ("https://guide.test/a?q=$(touch%20{marker})&b=`touch {marker}`;touch {marker}", True),
    ("file:///etc/passwd", False),
    ("javascript:alert(1)", False),
    ("mailto:someone@guide.test?attach=/etc/passwd", False),
    ("mailto:someone@guide.test?subject=Hello%20there", True),
    ("https://guide.test/b\ttab", False),
    ("https://reader:s3cr3t-word@guide.test/private", True),
]


def links_the_server_opens_reach_only_the_handler(viewer, server):
    """A remote application opens links on this computer (the URL
    redirection, `zul-demo-server --url-open TARGET`, each in turn): the
    desktop's handler for https and mailto (one of this journey's own, named
    in the private home's mimeapps.list, that writes down each argument it
    was given) is asked exactly for the web and mail links, each as one
    argument as the server sent it (a link full of `$(...)`, backquotes and
    semicolons runs nothing: the marker file it names never appears), and
    the server hears success; a local file, a script, a mail link that
    attaches a local file and a link with a tab in it are refused (the
    server hears failure) and reach no handler; the password in a link
    never shows in the viewer's log; the session goes on (a typed key
    reaches the server) and SIGTERM ends the viewer with status 0."""
    # The marker a link would make if a shell ever read it: named in the
    # server's arguments, so outside the journey's home.
    with scratch_tree("zul-links-") as outside:
        marker = os.path.join(outside, "ran-a-command")
        targets = [(t.format(marker=marker), ok) for t, ok in URL_TARGETS]
        args = []
        for target, _ in targets:
            args += ["--url-open", target]
        _links_opened(viewer, server, args, targets, marker)


def _links_opened(viewer, server, args, targets, marker):
    with Journey(viewer, server, args, pixels=False) as j:
        env = j.home.env
        opened = os.path.join(j.home.root, "opened.txt")
        handler = os.path.join(j.home.root, "journey-handler")
        with open(handler, "w") as f:
            f.write(f"#!/bin/sh\nfor a in \"$@\"; do printf 'arg %s\\n' \"$a\" >> {opened}; done\n"
                    f"printf 'end\\n' >> {opened}\n")
        os.chmod(handler, 0o755)
        apps = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        schemes = ("https", "http", "mailto", "ftp")
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(f"x-scheme-handler/{s}=journey-handler.desktop\n"
                                                         for s in schemes))
        with open(os.path.join(apps, "journey-handler.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Journey Handler\n"
                    f"Exec={handler} %u\nMimeType={';'.join('x-scheme-handler/' + s for s in schemes)};\n"
                    "NoDisplay=true\n")
        window = connect_and_focus(j)

        def answers():
            found = {}
            for line in j.server_lines:
                m = re.search(r"url redirection: demo-open-(\d+) answered (\w+)", line)
                if m:
                    found[int(m.group(1))] = m.group(2)
            return found if len(found) == len(targets) else None
        got = j.wait(answers, "answered every link the server asked to open", timeout=60)

        def handled():
            try:
                with open(opened) as f:
                    text = f.read()
            except FileNotFoundError:
                return []
            calls, args_now = [], []
            for line in text.split("\n"):
                if line.startswith("arg "):
                    args_now.append(line[4:])
                elif line == "end":
                    calls.append(args_now)
                    args_now = []
            return calls
        wanted = [[t] for t, ok in targets if ok]
        j.wait(lambda: len(handled()) >= len(wanted), "had the handler open the links", timeout=30)
        time.sleep(1.0)  # a stray open has come by now
        calls = handled()
        table = [(t, ok, got.get(i + 1)) for i, (t, ok) in enumerate(targets)]
        for row in table:
            print(f"{row[0]!r}: {'opened' if row[1] else 'refused'} expected, the server heard {row[2]}")
        print(f"the handler was asked for {calls}")
        wrong = [(t, answer) for t, ok, answer in table if answer != ("success" if ok else "failure")]
        if wrong:
            raise Failed(f"the server heard the wrong answer for {wrong} (table: {table})")
        if calls != wanted:
            raise Failed(f"the handler was asked for {calls}, not exactly for {wanted}")
        if os.path.exists(marker):
            raise Failed("a link the server sent ran a command on this computer (the marker file exists)")
        if "s3cr3t-word" in j.log():
            raise Failed(f"the viewer's log shows a link's password: "
                         f"{[ln for ln in j.log().splitlines() if 's3cr3t-word' in ln]}")
        j.typed_key_reaches_the_server(window, "the links")
        sigterm_ends_with_status_0(j, "the links")


def time_zone_goes_with_the_sessions_first_information(viewer, server):
    """With the time zone's redirection on (`--redirect-timezone`) and the
    server leaving it to the person (`--timezone-setting client`), the
    client's very first information to the server carries this computer's
    time zone: the client is built with the redirection on, so nothing of
    the session runs without it. It was set only once the session's
    controls followed the setting, after the first information went out
    without a zone."""
    with Journey(viewer, server, ["--timezone-setting", "client"], pixels=False) as j:
        window = connect_and_focus(j, args=["--redirect-timezone"])
        j.wait(lambda: time_zones_sent(j), "sent the time zone")
        told = [line.split("time zone: ", 1)[1].strip() for line in j.server_lines if "time zone: " in line]
        print(f"the client's information, in order: {told}")
        if told[0] == "(none)":
            raise Failed(f"the session's first information had no time zone: {told}")
        j.typed_key_reaches_the_server(window, "the time zone")


def extension_sees_streaming_views(viewer, server):
    """An installed extension (the scripted test extension, as a first-party
    extension of a private install: its manifest, the program and the list
    of trusted programs under ZUL_DATA_DIR) starts with the session and asks
    for the streaming views: it gets the session window's view (one, where
    the window shows it), and when the window is resized it is told that
    the views changed ("streaming-views-changed"), with the new size."""
    extension = test_extension_program(server)
    with Journey(viewer, server, pixels=False) as j:
        data, program = install_test_extension(j, extension, "views", "streaming views")
        script, report = os.path.join(j.home.root, "extension.script"), os.path.join(j.home.root, "extension.report")
        # Each request reads what came before its answer, the change events
        # among it.
        steps = ["request 1 views", "expect-response 1"]
        for n in range(2, 40):
            steps += ["sleep 500", f"request {n} views", f"expect-response {n}"]
        with open(script, "w") as f:
            f.write("\n".join(steps + ["sleep 60000"]) + "\n")
        j.home.env.update({"ZUL_DATA_DIR": data, "ZUL_TEST_EXTENSION_SCRIPT": script,
                           "ZUL_TEST_EXTENSION_REPORT": report})
        lines = lambda: open(report).read().split("\n") if os.path.exists(report) else []  # noqa: E731
        window = connect_and_focus(j, args=j.extra_args) if hasattr(j, "extra_args") else connect_and_focus(j)
        j.wait(lambda: any(re.search(r"^response \d+ \d+ \d+ views=1$", line) for line in lines()),
               "answered the extension's request with one streaming view")
        before = len(lines())
        x, y, w, h = j.geometry(window)
        j.xdotool("windowsize", window, str(w - 120), str(h - 80))
        try:
            j.wait(lambda: "event views 1" in lines()[before:], "told the extension that the streaming views changed")
        except Failed:
            print("--- extension report:\n" + "\n".join(lines()[-20:]))
            raise
        print(f"extension report: {[line for line in lines() if 'event' in line or 'views=1' in line][:6]}")


def killed_viewer_ends_its_extensions(viewer, server):
    """The viewer runs an extension that ignores SIGTERM (the scripted test
    extension as a first-party extension of a private install, as above)
    and is killed with SIGKILL mid-session, as the OOM killer does: the
    extensions' watchdog sees the viewer's end, and within a few seconds
    the extension process is gone (SIGKILL after the grace it ignored
    SIGTERM through), as is the watchdog."""
    extension = test_extension_program(server)
    with Journey(viewer, server, pixels=False) as j:
        lines = run_scripted_extension(j, extension, "stubborn", "ignores SIGTERM",
                                       "ignore-sigterm\nrequest 1 info\nexpect-response 1\nsleep 120000\n")
        pid = None
        try:
            connect_and_focus(j)
            found = j.wait(lambda: re.search(r"Extension 'stubborn' started with id '\d+' \(PID: (\d+)\)", j.log()),
                           "started the extension")
            pid = int(found.group(1))
            j.wait(lambda: any(line.startswith("response 1 ") for line in lines()), "answered the extension")
            if "Failed to spawn watchdog" in j.log():
                raise Failed(f"the viewer could not start the extensions' watchdog: "
                             f"{[ln for ln in j.log().splitlines() if 'watchdog' in ln]}")
            watchdog = int(j.wait(lambda: re.search(r"Spawned watchdog \(PID: (\d+)\)", j.log()),
                                  "spawned the extensions' watchdog").group(1))
            j.proc.send_signal(signal.SIGKILL)
            j.proc.wait(timeout=TIMEOUT)
            end = time.monotonic() + 8
            while not installed.process_ended(pid):
                if time.monotonic() > end:
                    raise Failed(f"the extension (process {pid}) was still running 8 s after the viewer was killed")
                time.sleep(0.05)
            end = time.monotonic() + 8
            while not installed.process_ended(watchdog):
                if time.monotonic() > end:
                    raise Failed(f"the watchdog (process {watchdog}) was still running 8 s after its extension ended")
                time.sleep(0.05)
            print(f"the killed viewer's extension {pid} ended; "
                  f"{[ln.strip() for ln in j.viewer_output if 'zulextensionswatchdog' in ln]}")
        finally:
            if pid is not None and not installed.process_ended(pid):
                os.kill(pid, signal.SIGKILL)


SERVER_FEATURE_JOURNEYS = {
    "time_zone_goes_with_the_sessions_first_information": time_zone_goes_with_the_sessions_first_information,
    "extension_that_ends_takes_its_watchdog_along": extension_that_ends_takes_its_watchdog_along,
    "time_zone_redirection_says_what_the_server_decides": time_zone_redirection_says_what_the_server_decides,
    "links_the_server_opens_reach_only_the_handler": links_the_server_opens_reach_only_the_handler,
    "extension_sees_streaming_views": extension_sees_streaming_views,
    "killed_viewer_ends_its_extensions": killed_viewer_ends_its_extensions,
}
