#!/usr/bin/env python3
"""zulviewer under a private Xvfb with a private XDG home.

  program_drive.py instance <zulviewer>   (run inside dbus-run-session)
      one instance per user: a second start with a bare host hands
      "zul://host" over and exits 0, one without arguments only activates;
      SIGTERM logs "Shutting down application" and leaves no temporary folder
  program_drive.py standalone <zulviewer>
      without a session bus the viewer runs standalone with a warning; an
      unreadable entry still opens a window; --version and --reset
  program_drive.py connect <zulviewer> <zul-demo-server>
      a URL with a token connects to the demo server whose certificate the
      known hosts pin: the flow goes connecting, configuring, connected, the
      display's head is mapped into the window and shows the server's
      pattern (ImageMagick's import), SIGTERM ends the session and the program;
      without the pin the certificate prompt shows and Escape rejects it
  program_drive.py start-full-screen <zulviewer> <zul-demo-server>
      --fullscreen puts the window full screen once the session's first
      layout is shown (openbox honours it); --use-all-monitors asks the
      server for the two described monitors' layout instead
  program_drive.py clipboard <zulviewer> <zul-demo-server>
      connected to the demo server, a text copied on the desktop (xclip)
      reaches the server when the viewer takes the focus, and the server's
      text is pasted on the desktop once the viewer loses it
  program_drive.py save-as <zulviewer> <zul-demo-server>   (inside dbus-run-session)
      connected to the demo server, the Connection menu's "Save As…" (its
      application action over the session bus) opens the save panel with
      "<host>.zul"; Return writes the connection file, 0600; the About box
      asked for twice is one window, centred on the screen
  program_drive.py close <zulviewer> <zul-demo-server>   (inside dbus-run-session)
      connected to the demo server, File's "Close Window" closes the window,
      the server sees the session end and the program stays; without
      reconnect prompts it asks first: Escape keeps the session, Return
      disconnects and the window closes
  program_drive.py resize <zulviewer> <zul-demo-server>
      connected to the demo server, the first layout asks for the window's
      size once; a drag (sizes in quick steps) asks for one layout per
      pause, the last size, and the server receives it; the server's end
      shows as a banner
  program_drive.py idle <zulviewer> <zul-demo-server>   (inside dbus-run-session)
      the demo server's idle warning: the viewer posts "Idle Timeout" to
      python3-dbusmock's notification daemon with a "Reset" button; the
      daemon's click on it resets the session's idle timer at the server
  program_drive.py gdk-thread <zulviewer> <zul-demo-server> <gdk_thread_check.so>
      connected to the demo server (the pattern shown), the viewer called
      GDK's GL context functions on GTK's thread only (the check preloaded)
  program_drive.py alert <zulviewer>
      an address the flow cannot read shows the "Invalid URL" alert over the
      start view; Return dismisses it and the address field takes text again
Skips (77) without Xvfb, xdotool, (connect) ImageMagick or (clipboard) xclip.
"""
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "support"))
import xvfb  # noqa: E402
from peer_needed import need_program, unavailable  # noqa: E402
from scratch import scratch_folder, remove_scratch  # noqa: E402

TIMEOUT = 20
TITLE = "Belvar ZUL"


def start_display():
    need_program("Xvfb", "xvfb")
    need_program("xdotool", "xdotool")
    proc = xvfb.start()
    return proc


def mesa_shader_cache():
    if os.environ.get("MESA_SHADER_CACHE_DIR"):
        return os.environ["MESA_SHADER_CACHE_DIR"]
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "mesa_shader_cache")


def gstreamer_registry():
    """GST_REGISTRY_1_0 and GST_REGISTRY_UPDATE for a program started in a
    private home: the registry of the caller's cache folder, and, while it
    is newer than the plugin folder (which a package adding or removing a
    plugin changes), no check of the plugins against it. GStreamer takes a
    new home's own plugin folders for a change, so each viewer started its
    plugin scanner over every installed plugin (about 0.7 CPU-s a start)."""
    path = os.environ.get("GST_REGISTRY_1_0")
    if not path:
        cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        path = os.path.join(cache, "gstreamer-1.0", "registry.x86_64.bin")
    env = {"GST_REGISTRY_1_0": path}
    if "GST_REGISTRY_UPDATE" in os.environ:
        return env
    try:
        current = all(os.path.getmtime(path) > os.path.getmtime(d) for d in GSTREAMER_PLUGIN_DIRS if os.path.isdir(d))
    except OSError:
        current = False
    if current:
        env["GST_REGISTRY_UPDATE"] = "no"
    return env


GSTREAMER_PLUGIN_DIRS = ("/usr/lib/x86_64-linux-gnu/gstreamer-1.0",)


class Home:
    """A private XDG home; the viewer's log and temporary folder live in it."""

    def __init__(self):
        self.root = scratch_folder("zulviewer-drive-")
        self.env = dict(os.environ, HOME=self.root, GDK_BACKEND="x11", GTK_A11Y="none", NO_AT_BRIDGE="1")
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                         ("XDG_RUNTIME_DIR", "run"), ("XDG_CACHE_HOME", "cache"), ("TMPDIR", "tmp")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            self.env[var] = path
        self.env.pop("ZUL_CONNECT_URL", None)
        # Mesa's shader cache stays in the caller's cache folder, where a
        # user's viewer finds it: in the empty private one, llvmpipe compiled
        # GTK's shaders again in every run (about 3 of the 5 CPU-seconds a
        # run took), which no check looks at.
        self.env["MESA_SHADER_CACHE_DIR"] = mesa_shader_cache()
        # GStreamer's plugin registry likewise (see gstreamer_registry).
        self.env.update(gstreamer_registry())
        self.log = os.path.join(self.root, "state", "com.belvar.zul", "logs", "viewer.log")
        self.temp_parent = os.path.join(self.root, "run", "com.belvar.zul")
        # Without XDG_RUNTIME_DIR the viewer's temporary folder is
        # com.belvar.zul-XXXXXX in TMPDIR.
        self.temp_fallback = os.path.join(self.root, "tmp")

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text):
        end = time.monotonic() + TIMEOUT
        while time.monotonic() < end:
            if text in self.log_text():
                return
            time.sleep(0.05)
        fail(f"the log never showed {text!r}:\n{self.log_text()}")

    def close(self):
        remove_scratch(self.root)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def windows():
    # "Belvar ZUL", or "host - Belvar ZUL" from the sign-in on.
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "(^| - )" + TITLE + "$"], capture_output=True,
                         text=True, timeout=TIMEOUT).stdout
    return [w for w in out.split() if w]


def wait_windows(count):
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end:
        if len(windows()) == count:
            return
        time.sleep(0.05)
    fail(f"expected {count} window(s), saw {len(windows())}")


def start(viewer, home, *args):
    return subprocess.Popen([viewer, *args], env=home.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run(viewer, home, *args):
    return subprocess.run([viewer, *args], env=home.env, capture_output=True, text=True, timeout=TIMEOUT)


def terminate(proc, home):
    proc.send_signal(signal.SIGTERM)
    rc = proc.wait(timeout=TIMEOUT)
    if rc != 0:
        fail(f"the viewer ended with {rc} after SIGTERM: {proc.stderr.read()}")
    if "Shutting down application" not in home.log_text():
        fail("SIGTERM did not log the shut-down:\n" + home.log_text())
    left = os.listdir(home.temp_parent) if os.path.isdir(home.temp_parent) else []
    left += [name for name in os.listdir(home.temp_fallback) if name.startswith("com.belvar.zul")]
    if left:
        fail(f"temporary folders left behind: {left}")


def instance(viewer):
    home = Home()
    try:
        primary = start(viewer, home)
        home.wait_log("Starting " + TITLE + " version")
        wait_windows(1)
        second = run(viewer, home, "desk.example.com")
        if second.returncode != 0:
            fail(f"the second instance ended with {second.returncode}: {second.stderr}")
        home.wait_log("Connect requested: zul://desk.example.com")
        wait_windows(2)
        if second.stderr.strip():
            fail(f"the second instance complained: {second.stderr}")
        # A file and a URL: each opens a window, as on a fresh start.
        path = os.path.join(home.root, "desk file.zul")
        with open(path, "w") as f:
            f.write("[version]\nformat=1.0\n\n[connect]\nhost=file-host.example\n")
        forwarded = run(viewer, home, path, "zul://second.example")
        if forwarded.returncode != 0:
            fail(f"the forwarding instance ended with {forwarded.returncode}: {forwarded.stderr}")
        home.wait_log("Connect requested: zul://file-host.example")
        home.wait_log("Connect requested: zul://second.example")
        wait_windows(4)
        third = run(viewer, home)
        if third.returncode != 0:
            fail(f"the activating instance ended with {third.returncode}: {third.stderr}")
        time.sleep(0.3)  # an activation would have shown a window by now
        wait_windows(4)
        if home.log_text().count("Starting " + TITLE) != 1:
            fail("a second instance started instead of handing over")
        terminate(primary, home)
        print("ok: instance")
    finally:
        home.close()


def standalone(viewer):
    home = Home()
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    # No user runtime folder either (a session started by su, say): the
    # temporary folder is made in TMPDIR, and a normal exit removes it too.
    del home.env["XDG_RUNTIME_DIR"]
    try:
        version = run(viewer, home, "--version", "--reset")
        if version.returncode != 0 or not version.stdout.startswith(TITLE + " "):
            fail(f"--version printed {version.stdout!r} ({version.returncode})")

        data = os.path.join(home.env["XDG_DATA_HOME"], "com.belvar.zul")
        os.makedirs(data)
        known = os.path.join(data, "known_hosts.json")
        with open(known, "w") as f:
            f.write("{}")
        reset = run(viewer, home, "--reset")
        if reset.returncode != 0 or reset.stdout != "Reset complete.\n" or os.path.exists(known):
            fail(f"--reset printed {reset.stdout!r} ({reset.returncode}); known hosts kept: {os.path.exists(known)}")

        proc = start(viewer, home, "zul://[::1")
        home.wait_log("No session bus")
        made = [name for name in os.listdir(home.temp_fallback) if name.startswith("com.belvar.zul-")]
        if len(made) != 1:
            fail(f"without XDG_RUNTIME_DIR the viewer made {made} in TMPDIR, not one temporary folder")
        home.wait_log("Failed to parse connection from: zul://[::1")
        wait_windows(1)
        terminate(proc, home)
        print("ok: standalone")
    finally:
        home.close()


def tree(root):
    """Every folder and file under root, as paths relative to it."""
    found = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def start_up_order(viewer):
    """The stores are read before the command line: --version and --help
    leave nothing on disk (no data, log or temporary folder), a broken
    history and certificate store are reported on standard error by
    --version and --help, and what their reading logs before the log is
    set up reaches the log of a run that starts, once, at the log's level
    (and standard error only as every line of the log does)."""
    home = Home()
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    try:
        empty = tree(home.root)
        for args, says in ((["--version"], TITLE + " "), (["--help"], "Usage: "), (["--version", "--reset"], TITLE + " ")):
            done = run(viewer, home, *args)
            if done.returncode != 0 or not done.stdout.startswith(says) or done.stderr.strip():
                fail(f"{args} printed {done.stdout[:80]!r}, {done.stderr!r} ({done.returncode})")
            if tree(home.root) != empty:
                fail(f"{args} made {sorted(set(tree(home.root)) - set(empty))}")

        # Without a display: one line naming it and what to do, status 1,
        # nothing made on disk (GTK's own "cannot open display" warning
        # said neither).
        saved = {key: home.env.pop(key, None) for key in ("DISPLAY", "WAYLAND_DISPLAY")}
        try:
            cases = (({}, "zulviewer: no display to open (DISPLAY and WAYLAND_DISPLAY are not set): "),
                     ({"DISPLAY": ":65000"}, 'zulviewer: cannot open the display ":65000": '))
            for env, says in cases:
                home.env.update(env)
                done = run(viewer, home, "--standalone")
                for key in env:
                    home.env.pop(key)
                advice = "start zulviewer in a desktop session, or set DISPLAY to a running X server\n"
                if done.returncode != 1 or done.stderr != says + advice or done.stdout:
                    fail(f"without a display ({env}) the viewer ended with {done.returncode}, saying "
                         f"{done.stderr!r} {done.stdout!r}")
                if tree(home.root) != empty:
                    fail(f"without a display ({env}) the viewer made {sorted(set(tree(home.root)) - set(empty))}")
        finally:
            home.env.update({key: value for key, value in saved.items() if value is not None})

        data = os.path.join(home.env["XDG_DATA_HOME"], "com.belvar.zul")
        os.makedirs(data)
        with open(os.path.join(data, "connections.plist"), "w") as f:
            f.write("<plist>not a list of connections")
        with open(os.path.join(data, "known_hosts.json"), "w") as f:
            f.write("{\"half\": ")
        broken = tree(home.root)
        # Each broken store named once, with its path and what is wrong.
        errors = ("ERROR ZUL:viewer - The recent-connections file " + os.path.join(data, "connections.plist") +
                  " cannot be used: not a property list.",
                  "ERROR ZUL:viewer - The trusted-certificates file " + os.path.join(data, "known_hosts.json") +
                  " cannot be used: it is not JSON")
        for args, says in ((["--version"], TITLE + " "), (["--help"], "Usage: ")):
            done = run(viewer, home, *args)
            if done.returncode != 0 or not done.stdout.startswith(says):
                fail(f"{args} with broken stores printed {done.stdout[:80]!r} ({done.returncode})")
            for line in errors:
                if done.stderr.count(line) != 1:
                    fail(f"{args} with broken stores did not say {line!r} once on standard error: {done.stderr!r}")
            if tree(home.root) != broken:
                fail(f"{args} with broken stores made {sorted(set(tree(home.root)) - set(broken))}")

        # The refusals are errors: in the log at every level, on standard
        # error only when the log goes there too.
        for args, on_stderr in (([], 0), (["--log-level", "debug"], 0), (["--log-to-stderr"], 1)):
            # Each run logs to a file of its own, which viewer.log links to
            # once the log is set up.
            before = os.path.realpath(home.log) if os.path.lexists(home.log) else None
            proc = start(viewer, home, "--standalone", *args)
            end = time.monotonic() + TIMEOUT
            while time.monotonic() < end and (not os.path.lexists(home.log) or os.path.realpath(home.log) == before):
                time.sleep(0.05)
            home.wait_log("Starting " + TITLE + " version")
            log = home.log_text()
            starting = log.index("Starting " + TITLE + " version")
            for line in errors:
                if log.count(line) != 1 or log.index(line) > starting:
                    fail(f"{args}: the log has {log.count(line)} of {line!r}, wanted one before the start:\n{log[:3000]}")
            wait_windows(1)
            terminate(proc, home)
            err = proc.stderr.read()
            for line in errors:
                if err.count(line) != on_stderr:
                    fail(f"{args}: standard error said {line!r} {err.count(line)} times, not {on_stderr}: {err!r}")
            print(f"ok: {args or 'default level'}: the stores' errors in the log once, before the start")
        print("ok: start-up order")
    finally:
        home.close()


def start_demo_server(server):
    # The pattern moves every 400 ms, not the server's 100 (as in the
    # journeys, testing/journeys/journey.py): the viewer decodes and draws
    # the whole head with each frame, most of a drive's CPU while it waits
    # on a window or a menu; nothing here judges the stream's pace.
    proc = subprocess.Popen([server, "--frame-interval", "400"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    line = proc.stdout.readline().strip()
    found = re.fullmatch(r"listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64})", line)
    if not found:
        proc.kill()
        fail(f"the demo server said {line!r}")
    return proc, int(found.group(1)), found.group(2)


def connect(viewer, server):
    need_program("import", "imagemagick")
    demo, port, fingerprint = start_demo_server(server)
    url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
    try:
        connect_pinned(viewer, url, fingerprint)
        connect_prompted(viewer, url)
        print("ok: connect")
    finally:
        demo.terminate()
        demo.wait()


def wait_pattern_shown(home):
    """The head's view in the middle of the window shows the pattern, not
    one colour (a view that never drew is the window's background)."""
    shot = os.path.join(home.root, "window.png")
    end = time.monotonic() + TIMEOUT
    colours = 0
    while time.monotonic() < end and colours < 8:
        subprocess.run(["import", "-window", windows()[0], shot], env=home.env, check=True, timeout=TIMEOUT)
        colours = int(subprocess.run(["convert", shot, "-gravity", "center", "-crop", "200x100+0+0", "-format", "%k",
                                      "info:"], capture_output=True, text=True, timeout=TIMEOUT).stdout or 0)
        time.sleep(0.1)
    if colours < 8:
        fail(f"the window's middle holds {colours} colour(s): the display is not shown")


def gdk_thread(viewer, server, check):
    """Connected to the demo server, the viewer makes GDK's GL contexts on
    GTK's thread only: `check` (gdk_thread_check.cc, preloaded) notes each
    call of GDK's GL context functions from another thread. The session's
    render system made its context on the framework's thread, as its
    display channel connected, racing GTK's own use of the display: now and
    then the viewer died with its heap corrupted."""
    need_program("import", "imagemagick")
    demo, port, fingerprint = start_demo_server(server)
    threading.Thread(target=lambda: [None for _ in iter(demo.stdout.readline, "")], daemon=True).start()
    url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
    home = Home()
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    calls = os.path.join(home.root, "gdk-calls.txt")
    home.env.update(LD_PRELOAD=check, ZUL_GDK_THREAD_LOG=calls)
    try:
        pin(home, fingerprint)
        proc = start(viewer, home, "--standalone", url)
        home.wait_log("Display mapped: 1 heads")
        home.wait_log("Status changed to ConnectedStreaming")
        wait_windows(1)
        wait_pattern_shown(home)
        terminate(proc, home)
        noted = read_text(calls)
        if "main gdk_gl_context_realize" not in noted:
            fail(f"the check saw no GL context realized on the main thread (not loaded?): {noted!r}")
        off = [line for line in noted.splitlines() if line.startswith("off-main ")]
        if off:
            fail("GDK's GL context used off GTK's thread: " + "; ".join(off))
        print("ok: gdk-thread")
    finally:
        home.close()
        demo.terminate()
        demo.wait()


def connect_pinned(viewer, url, fingerprint):
    home = Home()
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    try:
        # The pin: the server's fingerprint in the viewer's known hosts.
        data = os.path.join(home.env["XDG_DATA_HOME"], "com.belvar.zul")
        os.makedirs(data, mode=0o700)
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        with open(os.path.join(data, "known_hosts.json"), "w") as f:
            json.dump({"127.0.0.1": {"date": now, "fingerprint": fingerprint}}, f)
        # The metrics report each second in the log folder (--metrics).
        config = os.path.join(home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\nmetricsJsonReportInterval=i:1\n")
        proc = start(viewer, home, "--standalone", "--metrics", "jsonlogfile", url)
        home.wait_log("Display mapped: 1 heads, 256x128")
        home.wait_log("Status changed to ConnectedStreaming")
        states = re.findall(r"Flow state: (\w+)", home.log_text())
        if states != ["connecting", "configuring", "connected"]:
            fail(f"the flow went {states}")
        wait_windows(1)
        wait_pattern_shown(home)
        report = os.path.join(os.path.dirname(home.log), "viewer-metrics.json")
        presented = r'"MetricName":"frame_latency"[^{]*"StatisticValues":\{"SampleCount":[1-9]'
        end = time.monotonic() + TIMEOUT
        while time.monotonic() < end and not re.search(presented, read_text(report)):
            time.sleep(0.1)
        if not re.search(presented, read_text(report)):
            fail("the metrics report holds no presented frame:\n" + read_text(report)[:2000])
        terminate(proc, home)
        if "Flow state: start" not in home.log_text():
            fail("the session did not end with the program")
    finally:
        home.close()


def pin(home, fingerprint):
    data = os.path.join(home.env["XDG_DATA_HOME"], "com.belvar.zul")
    os.makedirs(data, mode=0o700)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    with open(os.path.join(data, "known_hosts.json"), "w") as f:
        json.dump({"127.0.0.1": {"date": now, "fingerprint": fingerprint}}, f)


def clipboard(viewer, server):
    need_program("xclip", "xclip")
    demo, port, fingerprint = start_demo_server(server)
    said = []
    reader = threading.Thread(target=lambda: said.extend(iter(demo.stdout.readline, "")), daemon=True)
    reader.start()
    url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
    home = Home()
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    try:
        pin(home, fingerprint)
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="copied on the desktop", text=True,
                       env=home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT, check=True)
        proc = start(viewer, home, "--standalone", url)
        home.wait_log("Status changed to ConnectedStreaming")
        wait_windows(1)
        window = windows()[0]
        # The viewer takes the focus: the user is active, the desktop's
        # clipboard goes to the server, which asks for the text.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=home.env, timeout=TIMEOUT, check=False)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=home.env,
                                  capture_output=True, text=True, timeout=TIMEOUT).stdout
        size = dict(re.findall(r"(WIDTH|HEIGHT)=(\d+)", geometry))
        # A click into the head's view gives it the keyboard focus.
        subprocess.run(["xdotool", "mousemove", "--window", window, str(int(size["WIDTH"]) // 2),
                        str(int(size["HEIGHT"]) // 2), "click", "1"], env=home.env, timeout=TIMEOUT, check=True)
        end = time.monotonic() + TIMEOUT
        while time.monotonic() < end and not any('the client sent "copied on the desktop"' in l for l in said):
            time.sleep(0.05)
        if not any('the client sent "copied on the desktop"' in l for l in said):
            fail(f"the server never got the desktop's text: {said}\n{home.log_text()}")
        # The focus goes to the desktop (the root window): the server's
        # text is offered there and pastes.
        subprocess.run(["xdotool", "mousemove", "1270", "1010"], env=home.env, timeout=TIMEOUT, check=True)
        shell = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=home.env, capture_output=True,
                               text=True, timeout=TIMEOUT).stdout
        root = re.search(r"WINDOW=(\d+)", shell).group(1)
        subprocess.run(["xdotool", "windowfocus", root], env=home.env, timeout=TIMEOUT, check=False)
        home.wait_log("Remote targets (1) propagated to local clipboard")
        pasted = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"], env=home.env,
                                capture_output=True, text=True, timeout=TIMEOUT).stdout
        if pasted != "Hello from the zul demo server":
            fail(f"the desktop pasted {pasted!r}:\n{home.log_text()}")
        terminate(proc, home)
        print("ok: clipboard")
    finally:
        home.close()
        demo.terminate()
        demo.wait()


def connect_prompted(viewer, url):
    """No pin: the certificate prompt shows, and its answer reaches the flow."""
    home = Home()
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    try:
        proc = start(viewer, home, "--standalone", url)
        home.wait_log("Flow state: certificatePrompt")
        wait_windows(1)
        window = windows()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=home.env, timeout=TIMEOUT, check=False)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], env=home.env, timeout=TIMEOUT, check=True)
        home.wait_log("Flow state: start")
        states = re.findall(r"Flow state: (\w+)", home.log_text())
        if states != ["connecting", "certificatePrompt", "start"]:
            fail(f"the rejected certificate's flow went {states}")
        terminate(proc, home)
    finally:
        home.close()


def press_until(home, window, key, text, count=1, heard=None):
    """Clicks into the remote display (its view takes the keyboard focus),
    types the key, and again each second until the log has `text` `count`
    times: under load the focus can come late. A key the viewer logs as
    heard (`heard`; F11 by default, "F11: entering/leaving full screen")
    is not typed again once heard, only waited for: a second F11 while the
    first one's full screen was still on its way turned it off again."""
    if heard is None and key == "F11":
        heard = "F11: "
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=home.env,
                              capture_output=True, text=True, timeout=TIMEOUT).stdout
    size = dict(line.split("=", 1) for line in geometry.split())
    end = time.monotonic() + TIMEOUT
    while home.log_text().count(text) < count:
        if time.monotonic() > end:
            fail(f"{key} never gave {text!r}:\n" + home.log_text())
        heard_before = home.log_text().count(heard) if heard else 0
        subprocess.run(["xdotool", "mousemove", "--window", window, str(int(size["WIDTH"]) // 2),
                        str(int(size["HEIGHT"]) // 2), "click", "1"], env=home.env, timeout=TIMEOUT, check=False)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "--delay", "120", key], env=home.env, timeout=TIMEOUT, check=True)
        wait_until = time.monotonic() + 1
        while home.log_text().count(text) < count and time.monotonic() < wait_until:
            time.sleep(0.1)
        if heard and home.log_text().count(heard) > heard_before:
            while home.log_text().count(text) < count and time.monotonic() < end:
                time.sleep(0.1)


def full_screen(viewer, server):
    """With the keyboard always taken and a full-screen accelerator, the
    connected window takes the keyboard with its two shortcuts registered;
    the accelerator typed into the remote display puts the window full
    screen (openbox honours it) with the floating toolbar, whose yellow light
    hides the session (out of full screen, minimised, the display paused)
    until the window is brought back, full screen again (the display
    resumed); the all-monitors accelerator asks the
    server for the two monitors' layout."""
    need_program("openbox", "openbox")
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    demo, port, fingerprint = start_demo_server(server)
    url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
    home = Home()
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    try:
        data = os.path.join(home.env["XDG_DATA_HOME"], "com.belvar.zul")
        os.makedirs(data, mode=0o700)
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        with open(os.path.join(data, "known_hosts.json"), "w") as f:
            json.dump({"127.0.0.1": {"date": now, "fingerprint": fingerprint}}, f)
        config = os.path.join(home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
        os.makedirs(config, mode=0o700, exist_ok=True)
        with open(os.path.join(config, "defaults.ini"), "w") as f:
            f.write("[defaults]\nkeyboardGrabMode=s:always\n")
        home.env["ZUL_TEST_MONITORS"] = "0,0,640,512;640,0,640,512"
        home.env["ZUL_TEST_MONITOR_NAMES"] = "LEFT,RIGHT"
        proc = start(viewer, home, "--standalone", "--fullscreen-keyboard-shortcut", "Shift+F11",
                     "--fullscreen-all-keyboard-shortcut", "Shift+F12", url)
        home.wait_log("Display mapped: 1 heads")
        wait_windows(1)
        window = windows()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", window], env=home.env, timeout=TIMEOUT, check=False)
        home.wait_log("Keyboard grab: taken (4 shortcuts registered)")  # relative mode, SAS, both full screens
        press_until(home, window, "shift+F11", "Full screen: on")
        # The yellow light hides the session: out of full screen, minimised;
        # brought back, it is full screen again.
        home.wait_log("Full-screen toolbar shown, minimise light at")
        light = re.findall(r"minimise light at (\d+) (\d+)", home.log_text())[-1]
        # The pointer on the top edge above the toolbar reveals it first; under
        # load the reveal can outlast the pause, so the edge and the click are
        # tried again until the window leaves full screen.
        end = time.monotonic() + TIMEOUT
        while "Full screen: off" not in home.log_text():
            if time.monotonic() > end:
                fail("the yellow light never took the window out of full screen:\n" + home.log_text())
            subprocess.run(["xdotool", "mousemove", light[0], "0"], env=home.env, timeout=TIMEOUT, check=True)
            time.sleep(0.5)
            subprocess.run(["xdotool", "mousemove", light[0], light[1], "click", "1"], env=home.env, timeout=TIMEOUT,
                           check=True)
            wait_until = time.monotonic() + 2
            while "Full screen: off" not in home.log_text() and time.monotonic() < wait_until:
                time.sleep(0.05)
        end = time.monotonic() + TIMEOUT
        while windows() and time.monotonic() < end:  # minimised: no longer viewable
            time.sleep(0.1)
        home.wait_log("Display paused")  # a minimised window's stream waits
        subprocess.run(["xdotool", "windowactivate", window], env=home.env, timeout=TIMEOUT, check=False)
        home.wait_log("Display resumed")
        end = time.monotonic() + TIMEOUT
        while home.log_text().count("Full screen: on") < 2:
            if time.monotonic() > end:
                fail("the restored window did not come back full screen:\n" + home.log_text())
            time.sleep(0.1)
        # All monitors: the two monitors' layout is asked of the server (the
        # demo server keeps its one head, so the mode waits for an answer).
        press_until(home, window, "shift+F12", "Requesting multi-monitor layout (2 screens)")
        terminate(proc, home)
        print("ok: full screen")
    finally:
        home.close()
        demo.terminate()
        demo.wait()
        wm.terminate()
        wm.wait()


def start_full_screen(viewer, server):
    need_program("openbox", "openbox")
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    demo, port, fingerprint = start_demo_server(server)
    url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
    try:
        for option, texts in (("--fullscreen", ["Start-up full screen: current monitor", "Full screen: on"]),
                              ("--use-all-monitors", ["Start-up full screen: all monitors",
                                                      "Requesting multi-monitor layout (2 screens)"])):
            home = Home()
            home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
            home.env["ZUL_TEST_MONITORS"] = "0,0,640,512;640,0,640,512"
            home.env["ZUL_TEST_MONITOR_NAMES"] = "LEFT,RIGHT"
            try:
                pin(home, fingerprint)
                proc = start(viewer, home, "--standalone", option, url)
                home.wait_log("Display mapped: 1 heads")
                for text in texts:
                    home.wait_log(text)
                if home.log_text().count("Start-up full screen") != 1:
                    fail(f"{option}: the start-up mode was applied more than once:\n" + home.log_text())
                terminate(proc, home)
            finally:
                home.close()
        print("ok: start full screen")
    finally:
        demo.terminate()
        demo.wait()
        wm.terminate()
        wm.wait()


def file_storage(viewer, server, via_menu=False):
    """Full screen (openbox), the floating toolbar's File Storage button
    opens the "File Storage" panel, which lists the demo server's offered
    folder through the framework client's file storage: three entries.
    With `via_menu` (on a session bus), the window stays as it is and the
    View menu's "File Storage…" opens the panel."""
    need_program("xdotool", "xdotool")
    if via_menu:
        need_program("gdbus", "libglib2.0-bin")
        wm = None
    else:
        need_program("openbox", "openbox")
        wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    home = Home()
    if not via_menu:
        home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    offered = os.path.join(home.root, "offered")
    os.makedirs(os.path.join(offered, "Photos"))
    for name, text in (("report.pdf", "p" * 1200), ("notes.txt", "notes")):
        with open(os.path.join(offered, name), "w") as f:
            f.write(text)
    demo = subprocess.Popen([server, "--files", offered], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    line = demo.stdout.readline().strip()
    found = re.fullmatch(r"listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64})", line)
    if not found:
        fail(f"the demo server said {line!r}")
    threading.Thread(target=lambda: [None for _ in iter(demo.stdout.readline, "")], daemon=True).start()
    url = f"zul://127.0.0.1:{found.group(1)}?authToken=demo-token&transport=websocket#demo"
    try:
        pin(home, found.group(2))
        if via_menu:
            proc = subprocess.Popen([viewer, url], env=home.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, cwd=home.root)
            home.wait_log("Display mapped: 1 heads")
            wait_windows(1)
            activate_until(home, "menu-view-file-storage", lambda: "File Storage shown" in home.log_text(),
                           "opened the panel")
            home.wait_log("Folder '' listed: 3 items")
            try:
                subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "(^| - )File Storage$"],
                               env=home.env, check=True, capture_output=True, timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                fail("no File Storage window:\n" + home.log_text())
            terminate(proc, home)
            print("ok: file storage from the menu")
            return
        proc = start(viewer, home, "--standalone", "--fullscreen", url)
        home.wait_log("Display mapped: 1 heads")
        home.wait_log("Full screen: on")
        home.wait_log("Full-screen toolbar shown, file storage button at")
        button = re.findall(r"file storage button at (\d+) (\d+)", home.log_text())[-1]
        # The pointer on the top edge reveals the toolbar first; under load
        # the reveal can outlast the pause, so both are tried again.
        end = time.monotonic() + TIMEOUT
        while "File Storage shown" not in home.log_text():
            if time.monotonic() > end:
                fail("the File Storage button never opened the panel:\n" + home.log_text())
            subprocess.run(["xdotool", "mousemove", button[0], "0"], env=home.env, timeout=TIMEOUT, check=True)
            time.sleep(0.5)
            subprocess.run(["xdotool", "mousemove", button[0], button[1], "click", "1"], env=home.env,
                           timeout=TIMEOUT, check=True)
            wait_until = time.monotonic() + 2
            while "File Storage shown" not in home.log_text() and time.monotonic() < wait_until:
                time.sleep(0.05)
        home.wait_log("Folder '' listed: 3 items")
        terminate(proc, home)
        print("ok: file storage")
    finally:
        home.close()
        demo.terminate()
        demo.wait()
        if wm:
            wm.terminate()
            wm.wait()


def save_as(viewer, server):
    need_program("gdbus", "libglib2.0-bin")
    demo, port, fingerprint = start_demo_server(server)
    url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
    home = Home()
    try:
        pin(home, fingerprint)
        proc = subprocess.Popen([viewer, url], env=home.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, cwd=home.root)
        home.wait_log("Display mapped: 1 heads")
        wait_windows(1)
        # The menu's entries are the application's actions, on the bus too;
        # the entry is enabled once the menu has been rebuilt for the session.
        bus = ["gdbus", "call", "--session", "--dest", "com.belvar.zul", "--object-path", "/com/belvar/zul",
               "--method"]
        end = time.monotonic() + TIMEOUT
        while True:
            described = subprocess.run(bus + ["org.gtk.Actions.Describe", "menu-connection-save-as"], env=home.env,
                                       capture_output=True, text=True, timeout=TIMEOUT).stdout
            if described.startswith("((true,"):
                break
            if time.monotonic() > end:
                fail(f"the Save As entry stayed {described!r}")
            time.sleep(0.1)
        subprocess.run(bus + ["org.gtk.Actions.Activate", "menu-connection-save-as", "[]", "{}"], env=home.env,
                       check=True, capture_output=True, timeout=TIMEOUT)
        try:
            subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Save$"], env=home.env,
                           check=True, capture_output=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("no save panel:\n" + home.log_text())
        time.sleep(0.3)  # mapped is not yet focused
        subprocess.run(["xdotool", "key", "--delay", "60", "Return"], env=home.env, check=True, timeout=TIMEOUT)
        saved = os.path.join(home.root, "127.0.0.1.zul")
        end = time.monotonic() + TIMEOUT
        while time.monotonic() < end and not os.path.exists(saved):
            time.sleep(0.05)
        if not os.path.exists(saved):
            fail(f"no connection file in {os.listdir(home.root)}")
        mode = os.stat(saved).st_mode & 0o777
        if mode != 0o600:
            fail(f"the connection file is {oct(mode)}")
        with open(saved) as f:
            text = f.read()
        if "[connect]" not in text or "host=127.0.0.1" not in text:
            fail(f"the connection file reads {text!r}")
        # The About box is one floating panel, however often it is asked for.
        for _ in range(2):
            subprocess.run(bus + ["org.gtk.Actions.Activate", "menu-app-about", "[]", "{}"], env=home.env, check=True,
                           capture_output=True, timeout=TIMEOUT)
            subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^About " + TITLE + "$"],
                           env=home.env, check=True, capture_output=True, timeout=TIMEOUT)
        about = subprocess.run(["xdotool", "search", "--name", "^About " + TITLE + "$"], env=home.env,
                               capture_output=True, text=True, timeout=TIMEOUT).stdout.split()
        if len(about) != 1:
            fail(f"{len(about)} About windows")
        # Without a parent it is centred on the screen (1280x1024).
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", about[0]], env=home.env,
                                  capture_output=True, text=True, timeout=TIMEOUT).stdout
        g = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        centre = (int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2)
        if abs(centre[0] - 640) > 1 or abs(centre[1] - 512) > 1:
            fail(f"the About box is not centred: {geometry!r}")
        terminate(proc, home)
        print("ok: save-as")
    finally:
        home.close()
        demo.terminate()
        demo.wait()


def session_bus_action(home, name, wait_enabled=True):
    bus = ["gdbus", "call", "--session", "--dest", "com.belvar.zul", "--object-path", "/com/belvar/zul",
           "--method"]
    end = time.monotonic() + TIMEOUT
    while wait_enabled:
        described = subprocess.run(bus + ["org.gtk.Actions.Describe", name], env=home.env, capture_output=True,
                                   text=True, timeout=TIMEOUT).stdout
        if described.startswith("((true,"):
            break
        if time.monotonic() > end:
            fail(f"the action {name} stayed {described!r}")
        time.sleep(0.1)
    subprocess.run(bus + ["org.gtk.Actions.Activate", name, "[]", "{}"], env=home.env, check=True,
                   capture_output=True, timeout=TIMEOUT)


def activate_until(home, name, done, what):
    """Activates the action, and again every 2 s until `done()`: the menu is
    rebuilt as the session's state changes, and an entry built before the
    window had the focus acts on no window."""
    end = time.monotonic() + TIMEOUT
    while not done():
        if time.monotonic() > end:
            fail(f"{name} never {what}:\n" + home.log_text())
        session_bus_action(home, name)
        wait_until = time.monotonic() + 2
        while not done() and time.monotonic() < wait_until:
            time.sleep(0.05)


def close_window(viewer, server):
    need_program("gdbus", "libglib2.0-bin")
    demo, port, fingerprint = start_demo_server(server)
    said = []
    reader = threading.Thread(target=lambda: said.extend(iter(demo.stdout.readline, "")), daemon=True)
    reader.start()
    url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
    ends = lambda: sum("main channel: ended" in line for line in said)

    def wait_ended(count, home):
        end = time.monotonic() + TIMEOUT
        while ends() < count and time.monotonic() < end:
            time.sleep(0.05)
        if ends() < count:
            fail(f"the server never saw the session end: {said}\n{home.log_text()}")

    try:
        # As configured by default (reconnect prompts on), the window closes
        # at once; the session ends with it, and the program with its last
        # window (status 0, shut down in order).
        home = Home()
        try:
            pin(home, fingerprint)
            proc = subprocess.Popen([viewer, url], env=home.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, cwd=home.root)
            home.wait_log("Display mapped: 1 heads")
            wait_windows(1)
            activate_until(home, "menu-file-close-window", lambda: not windows(), "closed the window")
            wait_ended(1, home)
            if "Sheet shown" in home.log_text():
                fail("the close asked first:\n" + home.log_text())
            try:
                rc = proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                fail("the program kept running after its last window closed:\n" + home.log_text())
            if rc != 0 or "Shutting down application" not in home.log_text():
                fail(f"the program ended with {rc} after its last window closed:\n" + home.log_text())
        finally:
            home.close()
        # Without reconnect prompts, the close asks first: Escape keeps the
        # session; asked again, Return disconnects and the window goes.
        home = Home()
        try:
            pin(home, fingerprint)
            proc = subprocess.Popen([viewer, "--disable-prompt-reconnect", url], env=home.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=home.root)
            home.wait_log("Display mapped: 1 heads")
            wait_windows(1)
            window = windows()[0]
            activate_until(home, "menu-file-close-window", lambda: "Sheet shown: confirmDisconnect" in home.log_text(),
                           "asked to confirm")
            subprocess.run(["xdotool", "windowfocus", "--sync", window], env=home.env, timeout=TIMEOUT, check=False)
            time.sleep(0.3)  # mapped is not yet focused
            subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], env=home.env, timeout=TIMEOUT,
                           check=True)
            time.sleep(0.5)
            if ends() != 1 or len(windows()) != 1 or "Flow state: start" in home.log_text():
                fail(f"Escape on the confirmation ended the session: {said}\n{home.log_text()}")
            activate_until(home, "menu-file-close-window",
                           lambda: home.log_text().count("Sheet shown: confirmDisconnect") >= 2, "asked again")
            subprocess.run(["xdotool", "windowfocus", "--sync", window], env=home.env, timeout=TIMEOUT, check=False)
            time.sleep(0.3)
            subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], env=home.env, timeout=TIMEOUT,
                           check=True)
            wait_windows(0)
            wait_ended(2, home)
            # Its last window gone, the program ends by itself (a SIGTERM
            # here would race its own shut-down).
            try:
                rc = proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                fail("the program kept running after its last window closed:\n" + home.log_text())
            if rc != 0 or "Shutting down application" not in home.log_text():
                fail(f"the program ended with {rc} after its last window closed:\n" + home.log_text())
        finally:
            home.close()
        print("ok: close")
    finally:
        demo.terminate()
        demo.wait()


def resize(viewer, server):
    demo, port, fingerprint = start_demo_server(server)
    said = []
    reader = threading.Thread(target=lambda: said.extend(iter(demo.stdout.readline, "")), daemon=True)
    reader.start()
    url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
    home = Home()
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"

    def requests():
        return re.findall(r"Requesting layout (\d+)x(\d+)", home.log_text())

    def wait_requests(count):
        end = time.monotonic() + TIMEOUT
        while len(requests()) < count:
            if time.monotonic() > end:
                fail(f"expected {count} layout request(s), saw {requests()}:\n{home.log_text()}")
            time.sleep(0.05)
        time.sleep(1.2)  # more than the pause: a second request would have come
        if len(requests()) != count:
            fail(f"expected {count} layout request(s), saw {requests()}")
        want = "display channel: layout requested {}x{}".format(*requests()[-1])
        end = time.monotonic() + TIMEOUT
        while not any(want in line for line in said):
            if time.monotonic() > end:
                fail(f"the server never got {want!r}: {said}")
            time.sleep(0.05)
        # The server answers with the layout it keeps: the session streams
        # again (its Display menu usable), not configuring for good.
        end = time.monotonic() + TIMEOUT
        while True:
            statuses = re.findall(r"Status changed to (\w+)", home.log_text())
            if statuses and statuses[-1] == "ConnectedStreaming":
                break
            if time.monotonic() > end:
                fail(f"the session did not stream again after its layout request: {statuses[-4:]}")
            time.sleep(0.05)

    try:
        pin(home, fingerprint)
        proc = start(viewer, home, "--standalone", url)
        home.wait_log("Display mapped: 1 heads")
        wait_windows(1)
        window = windows()[0]
        wait_requests(1)  # the first layout: the window's size
        # What the window's own frame takes (GTK's border around a header
        # bar without a compositor): the X window less the first request.
        first = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                               env=home.env, timeout=TIMEOUT).stdout
        frame = int(dict(line.split("=", 1) for line in first.split())["WIDTH"]) - int(requests()[0][0])
        if not 0 <= frame <= 16:
            fail(f"the first request {requests()[0]} is not the window's size ({first.split()})")
        for burst, widths in enumerate(((900, 940, 980, 1020), (1180, 1140, 1100)), start=2):
            for width in widths:
                subprocess.run(["xdotool", "windowsize", window, str(width), "800"], env=home.env, timeout=TIMEOUT,
                               check=True)
                time.sleep(0.08)
            wait_requests(burst)
            if int(requests()[-1][0]) != widths[-1] - frame:
                fail(f"the request after the drag asked for {requests()[-1]}, the window is {widths[-1]} wide "
                     f"with a frame of {frame}")
        # The server goes: the session's end is logged as a banner (the start
        # screen says it, so the window does not show it over that screen).
        demo.terminate()
        demo.wait()
        home.wait_log("Flow state: start")
        home.wait_log("Banner: ")
        terminate(proc, home)
        print("ok: resize")
    finally:
        home.close()
        demo.terminate()
        demo.wait()


def idle(viewer, server):
    need_program("gdbus", "libglib2.0-bin")
    try:
        import dbus
        import dbusmock  # noqa: F401 (the daemon below runs it)
    except ImportError:
        unavailable("python3-dbusmock is not installed (Debian package python3-dbusmock)")
    home = Home()
    log = os.path.join(home.root, "notifications.log")
    daemon = subprocess.Popen([sys.executable, "-m", "dbusmock", "--template", "notification_daemon", "-l", log,
                               "-p", json.dumps({"capabilities": "body actions"})],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    demo = subprocess.Popen([server, "--idle-warning", "125"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    line = demo.stdout.readline().strip()
    found = re.fullmatch(r"listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64})", line)
    if not found:
        fail(f"the demo server said {line!r}")
    said = []
    reader = threading.Thread(target=lambda: said.extend(iter(demo.stdout.readline, "")), daemon=True)
    reader.start()
    url = f"zul://127.0.0.1:{found.group(1)}?authToken=demo-token&transport=websocket#demo"

    def notified():
        """The daemon's Notify calls, each with its arguments (a body can
        span lines)."""
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        calls = re.split(r"^(?=\d+\.\d+ )", text, flags=re.M)
        return [c for c in calls if re.match(r"\d+\.\d+ Notify ", c)]

    try:
        pin(home, found.group(2))
        proc = subprocess.Popen([viewer, url], env=home.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, cwd=home.root)
        home.wait_log("Idle timeout in 2:0")
        # The daemon reports a click on the newest notice's "Reset" (the
        # daemon numbers the notices from 1); the server repeats its warning
        # until the reset comes, so a newer notice may take the click's place.
        bus = dbus.SessionBus()
        mock = bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
        reset = lambda: any("main channel: idle timeout reset" in l for l in said)
        end = time.monotonic() + TIMEOUT
        while not reset():
            if time.monotonic() > end:
                fail(f"the server never saw the reset: {notified()}\n{said}\n{home.log_text()}")
            calls = notified()
            idle_calls = [(i + 1, c) for i, c in enumerate(calls) if "Idle Timeout" in c]
            if not idle_calls:
                time.sleep(0.05)
                continue
            number, notice = idle_calls[-1]
            if "You'll be disconnected in 2:0" not in notice and "You'll be disconnected in 1:5" not in notice:
                fail(f"the idle notice reads {notice!r}")
            key = re.search(r'"(RESET_IDLE)", "Reset"', notice)
            if not key:
                fail(f"the idle notice has no reset button: {notice!r}")
            mock.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us", [dbus.UInt32(number), key.group(1)],
                            dbus_interface="org.freedesktop.DBus.Mock")
            wait_until = time.monotonic() + 1.5
            while not reset() and time.monotonic() < wait_until:
                time.sleep(0.05)
        home.wait_log("Idle timeout reset")
        terminate(proc, home)
        print("ok: idle")
    finally:
        home.close()
        demo.terminate()
        demo.wait()
        daemon.terminate()
        daemon.wait()


def alert(viewer):
    home = Home()
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    try:
        proc = start(viewer, home, "--standalone")
        wait_windows(1)
        window = windows()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=home.env, timeout=TIMEOUT, check=False)
        for count in (1, 2):
            end = time.monotonic() + TIMEOUT
            while home.log_text().count("Sheet shown: alert") < count:
                if time.monotonic() > end:
                    fail(f"no alert sheet ({count}):\n" + home.log_text())
                subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"], env=home.env,
                               timeout=TIMEOUT, check=True)
                subprocess.run(["xdotool", "type", "--delay", "40", "zul://[::1"], env=home.env, timeout=TIMEOUT,
                               check=True)
                subprocess.run(["xdotool", "key", "Return"], env=home.env, timeout=TIMEOUT, check=True)
                wait_until = time.monotonic() + 1.5
                while home.log_text().count("Sheet shown: alert") < count and time.monotonic() < wait_until:
                    time.sleep(0.05)
            if "Alert: Invalid URL: Could not parse URL" not in home.log_text():
                fail("the alert's text:\n" + home.log_text())
            time.sleep(0.3)
            subprocess.run(["xdotool", "key", "Return"], env=home.env, timeout=TIMEOUT, check=True)
            time.sleep(0.3)
        terminate(proc, home)
        print("ok: alert")
    finally:
        home.close()


def picker(viewer, server):
    """The menu's "Monitor Selection…" over two described monitors puts the
    picker as a sheet over the connected window: Escape (typed into the
    window, whose remote display had the keyboard) cancels it, and nothing
    is asked of the server."""
    need_program("gdbus", "libglib2.0-bin")
    demo, port, fingerprint = start_demo_server(server)
    url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
    home = Home()
    home.env["ZUL_TEST_MONITORS"] = "0,0,640,512;640,0,640,512"
    home.env["ZUL_TEST_MONITOR_NAMES"] = "LEFT,RIGHT"
    try:
        pin(home, fingerprint)
        proc = subprocess.Popen([viewer, url], env=home.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, cwd=home.root)
        home.wait_log("Display mapped: 1 heads")
        wait_windows(1)
        window = windows()[0]
        bus = ["gdbus", "call", "--session", "--dest", "com.belvar.zul", "--object-path", "/com/belvar/zul",
               "--method"]
        action = "menu-view-full-screen-selection"
        end = time.monotonic() + TIMEOUT
        while True:
            described = subprocess.run(bus + ["org.gtk.Actions.Describe", action], env=home.env,
                                       capture_output=True, text=True, timeout=TIMEOUT).stdout
            if described.startswith("((true,"):
                break
            if time.monotonic() > end:
                fail(f"the Monitor Selection entry stayed {described!r}")
            time.sleep(0.1)
        subprocess.run(bus + ["org.gtk.Actions.Activate", action, "[]", "{}"], env=home.env, check=True,
                       capture_output=True, timeout=TIMEOUT)
        home.wait_log("Monitor picker shown (2 tiles)")
        # A sheet, not a window of its own.
        if len(windows()) != 1:
            fail(f"{len(windows())} windows with the picker up")
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=home.env, timeout=TIMEOUT, check=False)
        end = time.monotonic() + TIMEOUT
        while "Monitor picker dismissed" not in home.log_text():
            if time.monotonic() > end:
                fail("Escape left the picker up:\n" + home.log_text())
            subprocess.run(["xdotool", "key", "Escape"], env=home.env, timeout=TIMEOUT, check=True)
            time.sleep(0.3)
        if "Requesting multi-monitor layout" in home.log_text():
            fail("the cancelled picker asked for a layout:\n" + home.log_text())
        terminate(proc, home)
        print("ok: picker")
    finally:
        home.close()
        demo.terminate()
        demo.wait()


def main():
    mode, viewer = sys.argv[1], sys.argv[2]
    display = start_display()
    try:
        if mode == "connect":
            connect(viewer, sys.argv[3])
        elif mode == "full-screen":
            full_screen(viewer, sys.argv[3])
        elif mode == "start-full-screen":
            start_full_screen(viewer, sys.argv[3])
        elif mode == "clipboard":
            clipboard(viewer, sys.argv[3])
        elif mode == "file-storage":
            file_storage(viewer, sys.argv[3])
        elif mode == "file-storage-menu":
            file_storage(viewer, sys.argv[3], via_menu=True)
        elif mode == "save-as":
            save_as(viewer, sys.argv[3])
        elif mode == "picker":
            picker(viewer, sys.argv[3])
        elif mode == "close":
            close_window(viewer, sys.argv[3])
        elif mode == "resize":
            resize(viewer, sys.argv[3])
        elif mode == "idle":
            idle(viewer, sys.argv[3])
        elif mode == "gdk-thread":
            gdk_thread(viewer, sys.argv[3], sys.argv[4])
        elif mode == "alert":
            alert(viewer)
        else:
            {"instance": instance, "standalone": standalone, "start-up-order": start_up_order}[mode](viewer)
    finally:
        display.terminate()
        display.wait()


if __name__ == "__main__":
    main()
