"""Journeys of a remote web page's call redirected to this computer: the
session starts the built WebRTC extension (first party, from the build's
data folder through ZUL_DATA_DIR), which opens the "webrtc-signaling"
channel and loads its local page in a hidden web view. The server is
`zul-demo-server --webrtc-signaling-send TEXT`: once the channel opens it
sends TEXT as the remote page's first signaling message and prints every
message that comes back; the page, in its echo mode
(ZUL_WEBRTC_TEST_PAGE_QUERY=zul-test-echo), answers each message with its
own bytes. Judged by what the server printed, the extension's log, the
exit status and the processes left (ps)."""
import glob
import json
import os
import re
import signal
import subprocess
import time

from journey import TIMEOUT, Failed, Journey
import steps  # noqa: E402

OFFER = json.dumps({"type": "offer", "sdp": "v=0 o=- 1 1 IN IP4 127.0.0.1 s=zul-journey-call"},
                   separators=(",", ":"))
# The program names of a call's processes: the extension, its watchdog and
# the web view's WebKit processes with their sandbox.
CALL_PROGRAMS = ("zulwebrtcredirextension", "zulextensionswatchdog", "WebKitWebProcess", "WebKitNetworkProcess",
                 "WebKitGPUProcess", "xdg-dbus-proxy", "bwrap")


def extension_data(server):
    """The build's data folder holding the WebRTC extension's manifest,
    trusted list and page (as an install's share/ holds them)."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(server))))
    data = os.path.join(build, "webrtc-extension", "data")
    if not os.path.exists(os.path.join(data, "extensions", "zulwebrtcredirextension.json")):
        raise Failed(f"the WebRTC extension's data folder {data} is not built (target zulwebrtcredirextension)")
    return data


def call_processes(j):
    """The processes of this journey's home (its HOME in their environment)
    that belong to a call: [(pid, command line)]."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state == "Z" or ("HOME=" + j.home.root).encode() not in env:
            continue
        if any(name in cmd for name in CALL_PROGRAMS):
            found.append((int(pid), cmd[:160]))
    return found


def prepare_call(j, server, level=None):
    """The viewer's environment for a call: the extension's data folder,
    the page in its echo mode and, when given, the log level of the
    person's preferences. Returns the extension's log file (removed)."""
    j.home.env["ZUL_DATA_DIR"] = extension_data(server)
    j.home.env["ZUL_WEBRTC_TEST_PAGE_QUERY"] = "zul-test-echo"
    config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
    os.makedirs(config, mode=0o700, exist_ok=True)
    with open(os.path.join(config, "defaults.ini"), "w") as f:
        f.write("[defaults]\n" + (f"logLevel=s:{level}\n" if level else ""))
    log = os.path.join(j.home.root, "state", "com.belvar.zul", "logs", "zulwebrtcredirextension.log")
    if os.path.exists(log):
        os.unlink(log)
    return log


def offer_answered(j, mark):
    """Waits until the server's offer came back through the page (the
    server's lines after `mark`)."""
    j.wait(lambda: any(f"webrtc-signaling: {len(OFFER)} bytes: {OFFER}" in line for line in j.server_lines[mark:]),
           "had the remote page's offer answered by the local page (the server printed it back)")


def open_call(j, server, level=None):
    """A fresh viewer on the session by token, prepared for a call
    (`prepare_call`); waits until the server's offer came back through the
    page. Returns the extension's log file."""
    log = prepare_call(j, server, level)
    mark = len(j.server_lines)
    j.open_viewer()
    # The viewer's own log may hold no info line (the level asked for).
    offer_answered(j, mark)
    return log


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def extension_said(log):
    """The extension's log, the files it rotated at its exit included
    (<log>.<stamp>), oldest first."""
    return "".join(read(p) for p in sorted(glob.glob(glob.escape(log) + ".*"), key=os.path.getmtime) + [log])


def ended_leaving_nothing(j, what):
    """SIGTERM ends the viewer with status 0 and none of the call's
    processes outlives it (10 s)."""
    j.proc.send_signal(signal.SIGTERM)
    status = j.wait_exit()
    if status != 0:
        raise Failed(f"the viewer ended with status {status} on SIGTERM ({what})")
    end = time.monotonic() + 10
    while call_processes(j):
        if time.monotonic() > end:
            raise Failed(f"10 s after the viewer ended ({what}) these processes of its call still ran: "
                         f"{call_processes(j)}")
        time.sleep(0.1)


# The log level in the person's preferences, a line the extension's log
# must hold at it and a line it must not.
LEVELS = (
    ("debug", re.compile(r"\] +DEBUG \[.*Starting Virtual Channel auth token transfer"), None),
    ("warning", None, re.compile(r"\] +INFO \[")),
    ("info", re.compile(r"\] +INFO \[.*Page loaded"), re.compile(r"\] +DEBUG \[")),
)


def webrtc_extension_logs_at_the_viewers_level(viewer, server):
    """For each log level a person sets in the viewer's preferences (the
    "logLevel" default; a table of cases, a fresh viewer each), a
    redirected call's signaling runs (the server's offer answered through
    the local page) and the WebRTC extension's log follows that level: at
    debug it holds the extension's debug lines, at warning no info line, at
    info its info lines and no debug line. SIGTERM then ends the viewer with
    status 0 and no process of the call (the extension, its watchdog, the
    web view's WebKit processes) outlives it. The viewer's framework set
    the extensions' level to "info" whatever the person chose, so turning
    the log up to debug to find why a call fails showed nothing more of
    the extension."""
    with Journey(viewer, server, ["--webrtc-signaling-send", OFFER], pixels=False) as j:
        rows = []
        for level, must, must_not in LEVELS:
            log = open_call(j, server, level)
            text = read(log)
            if must is not None and not must.search(text):
                raise Failed(f"with logLevel {level} the WebRTC extension's log has no line like {must.pattern!r}: "
                             f"{text[-1200:]!r}")
            if must_not is not None and must_not.search(text):
                found = [ln for ln in text.splitlines() if must_not.search(ln)]
                raise Failed(f"with logLevel {level} the WebRTC extension's log has {len(found)} lines like "
                             f"{must_not.pattern!r}: {found[:3]}")
            rows.append((level, len(text.splitlines())))
            ended_leaving_nothing(j, f"logLevel {level}")
        print("extension log lines by the viewer's level: " + ", ".join(f"{lv} {n}" for lv, n in rows))


def web_page_crash_ends_the_redirection(viewer, server):
    """A call's signaling runs (the server's offer answered through the
    local page); the page's web process (WebKitWebProcess) is killed, as a
    crash or the out-of-memory killer does: the extension logs that the
    page's web process ended and ends, so the channel closes (the server
    sees it: the remote page learns the redirection is over and can fall
    back), and the extension and its web processes are gone within 10 s;
    the session goes on (a typed key reaches the server) and SIGTERM ends
    the viewer with status 0, leaving nothing. The extension went on
    without its page: the channel stayed open, every later message of the
    remote page went nowhere, nothing was logged."""
    with Journey(viewer, server, ["--webrtc-signaling-send", OFFER], pixels=False) as j:
        log = open_call(j, server)
        pages = [pid for pid, cmd in call_processes(j) if cmd.split()[0].endswith("/WebKitWebProcess")]
        if not pages:
            raise Failed(f"no web process of the page runs: {call_processes(j)}")
        mark = len(j.server_lines)
        os.kill(pages[0], signal.SIGKILL)
        j.wait(lambda: any("webrtc-signaling: the client closed the channel" in line for line in j.server_lines[mark:]),
               "closed the signaling channel after the page's web process was killed", timeout=10)
        said = "The page's web process ended (crashed)"
        j.wait(lambda: said in extension_said(log), f"logged {said!r} in the extension's log", timeout=10)
        # The watchdog stays with the connection; the call's own processes go.
        end = time.monotonic() + 10
        left = lambda: [p for p in call_processes(j) if "zulextensionswatchdog" not in p[1]]  # noqa: E731
        while left():
            if time.monotonic() > end:
                raise Failed(f"10 s after the page's web process was killed these processes of the call still ran: "
                             f"{left()}")
            time.sleep(0.1)
        window = j.window()
        j.activate(window)
        steps.type_until_recorded(j, 38, j.mark(), "typed a key that reached the server after the page was gone")
        ended_leaving_nothing(j, "after the page's web process was killed")
        print(f"the killed page ended the redirection: {said!r}; the channel closed; the session went on")


def viewable_windows(j, pid):
    """The X windows of process `pid` (_NET_WM_PID) that are mapped and
    viewable."""
    found = subprocess.run(["xdotool", "search", "--pid", str(pid)], env=j.home.env, capture_output=True, text=True,
                           timeout=TIMEOUT).stdout.split()
    viewable = []
    for window in found:
        info = subprocess.run(["xwininfo", "-id", window], env=j.home.env, capture_output=True, text=True,
                              timeout=TIMEOUT).stdout
        if "Map State: IsViewable" in info:
            viewable.append(int(window))
    return viewable


def call_window_leaves_the_keyboard_to_the_viewer(viewer, server):
    """The person starts the session and its window has the keyboard; the
    session starts the WebRTC extension, whose hidden 1x1 window maps as
    the call's signaling comes up (the server's offer answered through the
    page): the keyboard stays with the viewer's window (the X input focus
    and the window manager's active window) and a typed key reaches the
    server without a click. The extension presented its window, which asks
    the window manager to activate it: about half a second into every
    session with the extension (every installed viewer's) the invisible
    window took the keyboard, and what the person typed went nowhere until
    they clicked into the viewer."""
    with Journey(viewer, server, ["--webrtc-signaling-send", OFFER], pixels=False) as j:
        prepare_call(j, server)
        mark = len(j.server_lines)
        j.open_viewer()
        j.wait_log("Display mapped: 1 heads")
        window = j.window()
        j.activate(window)
        j.wait(lambda: steps.DESKTOP_SHOWN.search(j.log()), "drew the remote desktop in the window")
        found = j.wait(lambda: re.search(r"Extension 'zulwebrtcredirextension' started with id '\d+' \(PID: (\d+)\)",
                                         j.log()), "started the WebRTC extension")
        pid = int(found.group(1))
        offer_answered(j, mark)
        hidden = j.wait(lambda: viewable_windows(j, pid), "mapped the WebRTC extension's window")
        # Where the keyboard is once the extension's window is up.
        viewer_windows = {int(w) for w in j.windows()}
        focus = j.input_focus()
        if not viewer_windows & set(focus):
            raise Failed(f"the keyboard went from the viewer's window {sorted(viewer_windows)} to {focus} "
                         f"(the WebRTC extension's windows: {hidden})")
        mark = j.mark()
        steps.type_until_recorded(j, 38, mark, "typed a key that reached the server with the call's window up, no click")
        active = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=j.home.env, capture_output=True,
                                text=True, timeout=TIMEOUT).stdout
        got = re.search(r"window id # (0x[0-9a-f]+)", active)
        if not got or int(got.group(1), 16) in hidden:
            raise Failed(f"the window manager's active window is the WebRTC extension's: {active.strip()}")
        ended_leaving_nothing(j, "with the call's window up")
        print(f"the keyboard stayed with the viewer ({focus[:1]}) beside the extension's window {hidden}")


WEBRTC_CALL_JOURNEYS = {
    "call_window_leaves_the_keyboard_to_the_viewer": call_window_leaves_the_keyboard_to_the_viewer,
    "webrtc_extension_logs_at_the_viewers_level": webrtc_extension_logs_at_the_viewers_level,
    "web_page_crash_ends_the_redirection": web_page_crash_ends_the_redirection,
}
