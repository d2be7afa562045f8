#!/usr/bin/env python3
"""Glass to glass on one machine: a key pressed at the client until its
echo's pixels change in the client's window, for our viewer and server and
for the remote-desktop programs Linux users run today.

  bench/glass/glass.py [--presses 200] [--runs 1] [--only NAMES] [--idle S]
                       [--moving S] [--cpus A,B,C] [--build DIR] [--json FILE]

--json FILE keeps the run (every system's figures, with the date, commit,
machine, cores and load) for scripts/bench-tables, which makes
the glass tables of docs/performance.md and docs/performance/glass.md
from it.

Each side has its own private X server: the server's (1280x720) holds
openbox and an xterm running a shell with a prompt; the client's (1600x1000)
holds the client. Systems (each skipped, saying so, when its programs are
missing):
  zul      zulviewer against zul-demo-server --desktop (this build)
  rdp      xfreerdp against freerdp-shadow-cli (Debian freerdp2-x11,
           freerdp2-shadow-x11)
  vnc      TigerVNC's xtigervncviewer against x11vnc (tigervnc-viewer, x11vnc)
  xpra     xpra attach against xpra shadow (xpra)
Every peer listens on 127.0.0.1 only. The server and its X server run pinned
to core A, the client and its X server to core B, the harness itself to core
C (default: the last three cores), the same for every system. The two X
servers take display numbers of their own (from 700 up, past those the tests'
servers pick), so a journey running beside the benchmark never shares one.

Latency: the harness clicks the client's window over the remote terminal,
finds the band of the client's screen where a typed character's echo shows
(a screenshot before and after one key), then per press sends the key
through XTest to the client's X server and polls that band (XGetImage)
until it changes; presses alternate "x" and BackSpace, so the line stays
where it is. --presses presses per system, after 10 unmeasured ones;
median and p99 in ms, and the bytes the server sent over those presses per
press (KB a key: the echo's pictures and whatever else it sent meanwhile).

Idle (--idle S seconds, default 20, 0 to skip): after the presses and two
seconds to settle, with nothing changing on the server's screen, the
client's CPU (CPU-s a minute, the process and its children), its wake-ups
(voluntary context switches of all their threads, a second) and the bytes on
the connection each way (B/s, the server's and the client's bytes acked).

Moving workload (--moving S seconds, 0 to skip): ffplay plays a generated
1280x720 clip (testsrc2, 30 fps) full screen on the server's display; over S
seconds the harness reads the server's and the client's CPU (user + system,
the process and its children, % of one core), the bytes on the TCP
connection (ss: the server's bytes acked, per second) and the frames the
client presents (changes of a 64x64 patch of the client's picture seen by a
poll every 4 ms: at most 250 a second).

Systems are interleaved: run 1 goes zul, rdp, vnc, xpra, run 2 the reverse,
and so on. Prints one table per run and a table of ratios (peer over ours:
above 1 means ours is lower, i.e. better, for latency, CPU and bytes; for
fps, ours over the peer's).
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "testing", "support"))
import xvfb  # noqa: E402
from processes import free_port  # noqa: E402
from processes import wait_port  # noqa: E402
sys.path.insert(0, HERE)
from figures import COLUMNS, SYSTEMS, ratios  # noqa: E402
from scratch import scratch_folder, remove_scratch  # noqa: E402

SERVER_SCREEN = "1280x720x24"
CLIENT_SCREEN = "1600x1000x24"
TIMEOUT = 60
# Rows of the band whose changes count the client's frames.
BAND_ROWS = 32
# The lowest channel value a pixel of the terminal's white may have.
NEAR_WHITE = 0xF0

# ---- Xlib through ctypes: key presses, clicks and screen reads -------------

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
ALL_PLANES = 0xFFFFFFFFFFFFFFFF
Z_PIXMAP = 2
DESTROY = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


class Screen:
    def __init__(self, name):
        self.d = x11.XOpenDisplay(name.encode())
        if not self.d:
            raise RuntimeError(f"cannot open {name}")
        self.root = x11.XDefaultRootWindow(self.d)

    def grab(self, x, y, w, h):
        """The pixels of a rectangle as bytes (4 a pixel)."""
        image = x11.XGetImage(self.d, self.root, x, y, w, h, ALL_PLANES, Z_PIXMAP)
        if not image:
            return b""
        data = ctypes.c_void_p.from_address(image + 16).value
        stride = ctypes.c_int.from_address(image + 44).value
        out = ctypes.string_at(data, stride * h)
        DESTROY(ctypes.c_void_p.from_address(image + 96).value)(image)
        return out

    def key(self, keysym):
        code = x11.XKeysymToKeycode(self.d, keysym)
        xtst.XTestFakeKeyEvent(self.d, code, 1, 0)
        xtst.XTestFakeKeyEvent(self.d, code, 0, 0)
        x11.XFlush(self.d)

    def click(self, x, y):
        xtst.XTestFakeMotionEvent(self.d, -1, x, y, 0)
        xtst.XTestFakeButtonEvent(self.d, 1, 1, 0)
        xtst.XTestFakeButtonEvent(self.d, 1, 0, 0)
        x11.XSync(self.d, 0)

    def close(self):
        x11.XCloseDisplay(self.d)


# ---- the systems ------------------------------------------------------------

class System:
    name = ""
    programs = ()
    click_first_row = False

    def missing(self):
        return [p for p in self.programs if not shutil.which(p) and not os.path.exists(p)]


class Zul(System):
    name = "zul"

    def __init__(self, build):
        self.server_bin = os.path.join(build, "testing", "demo", "zul-demo-server")
        self.viewer_bin = os.path.join(build, "viewer", "zulviewer")
        self.programs = (self.server_bin, self.viewer_bin)

    def start_server(self, env, port, pin):
        proc = subprocess.Popen(pin + [self.server_bin, "--desktop", env["DISPLAY"], "--port", str(port)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = proc.stdout.readline()
        m = re.search(r"fingerprint ([0-9a-f]{64})", line)
        if not m:
            raise RuntimeError(f"zul-demo-server said {line!r}")
        self.fingerprint = m.group(1)
        # The rest of its output is drained, so it never blocks on a full pipe.
        subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
        return proc

    def start_client(self, env, port, pin, work):
        home = os.path.join(work, "viewer-home")
        env = dict(env, HOME=home, GDK_BACKEND="x11", GTK_A11Y="none", NO_AT_BRIDGE="1",
                   DBUS_SESSION_BUS_ADDRESS="disabled:")
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                         ("XDG_RUNTIME_DIR", "run"), ("XDG_CACHE_HOME", "cache")):
            os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
            env[var] = os.path.join(home, sub)
        env["MESA_SHADER_CACHE_DIR"] = os.path.join(os.path.expanduser("~"), ".cache", "mesa_shader_cache")
        data = os.path.join(env["XDG_DATA_HOME"], "com.belvar.zul")
        os.makedirs(data, mode=0o700, exist_ok=True)
        with open(os.path.join(data, "known_hosts.json"), "w") as f:
            now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            json.dump({"127.0.0.1": {"date": now, "fingerprint": self.fingerprint}}, f)
        url = f"zul://127.0.0.1:{port}?authToken=demo-token&transport=websocket#demo"
        return subprocess.Popen(pin + [self.viewer_bin, "--standalone", url], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)


class Rdp(System):
    name = "rdp"
    programs = ("xfreerdp", "freerdp-shadow-cli")

    def start_server(self, env, port, pin):
        proc = subprocess.Popen(pin + ["freerdp-shadow-cli", f"/port:{port}", "/bind-address:127.0.0.1", "-auth",
                                       "/sec:tls"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port, proc, "freerdp-shadow-cli", TIMEOUT)
        return proc

    def start_client(self, env, port, pin, work):
        return subprocess.Popen(pin + ["xfreerdp", f"/v:127.0.0.1:{port}", "/cert:ignore", "/sec:tls", "/u:bench",
                                       "/p:bench", "/size:1280x720", "-grab-keyboard", "/log-level:ERROR"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Vnc(System):
    name = "vnc"
    programs = ("xtigervncviewer", "x11vnc")

    def start_server(self, env, port, pin):
        proc = subprocess.Popen(pin + ["x11vnc", "-display", env["DISPLAY"], "-rfbport", str(port), "-localhost",
                                       "-nopw", "-forever", "-shared", "-quiet"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port, proc, "x11vnc", TIMEOUT)
        return proc

    def start_client(self, env, port, pin, work):
        return subprocess.Popen(pin + ["xtigervncviewer", "-SecurityTypes", "None", f"127.0.0.1::{port}"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Xpra(System):
    name = "xpra"
    programs = ("xpra",)
    click_first_row = True
    # No shared memory between client and server: the bytes go over the
    # socket, as for the others.
    common = ["--mmap=no", "--mdns=no", "--notifications=no", "--speaker=no", "--microphone=no", "--webcam=no", "--printing=no",
              "--file-transfer=no", "--dbus-proxy=no", "--dbus-launch=", "--pulseaudio=no", "--tray=no",
              "--systemd-run=no"]

    def start_server(self, env, port, pin):
        env = dict(env, XPRA_SOCKET_DIR=env["XPRA_DIR"], XDG_RUNTIME_DIR=env["XPRA_DIR"])
        proc = subprocess.Popen(pin + ["xpra", "shadow", env["DISPLAY"], f"--bind-tcp=127.0.0.1:{port}",
                                       "--daemon=no", "--bind=none", "--socket-dirs=" + env["XPRA_DIR"]] +
                                self.common, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port, proc, "xpra shadow", TIMEOUT)
        return proc

    def start_client(self, env, port, pin, work):
        env = dict(env, XPRA_SOCKET_DIR=env["XPRA_DIR"], XDG_RUNTIME_DIR=env["XPRA_DIR"])
        return subprocess.Popen(pin + ["xpra", "attach", f"tcp://127.0.0.1:{port}", "--socket-dirs=" + env["XPRA_DIR"]]
                                + self.common, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---- one system's run -----------------------------------------------------------

def start_x(screen, cpu):
    """An Xvfb pinned to `cpu` on a display number of the benchmark's own
    (700 and up: the tests' servers pick the lowest free ones), with the
    options every test server takes; (process, display name)."""
    for number in range(700, 800):
        if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        proc = subprocess.Popen(["taskset", "-c", str(cpu), "Xvfb", f":{number}", "-screen", "0", screen] +
                                xvfb.OPTIONS, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + TIMEOUT
        while proc.poll() is None and time.monotonic() < end:
            # Up once it accepts clients on its socket.
            with socket.socket(socket.AF_UNIX) as s:
                if s.connect_ex(f"/tmp/.X11-unix/X{number}") == 0:
                    return proc, f":{number}"
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
        proc.wait()  # another server took the number meanwhile: the next one
    raise RuntimeError("no free display number from 700 to 799")


def whites_of(grab):
    """The indices (in pixels) of every 7th pixel of a grab that is white or
    nearly so."""
    return [i // 4 for i in range(0, len(grab), 4 * 7) if min(grab[i:i + 3]) >= NEAR_WHITE]


def cpu_seconds(pid):
    """User + system seconds of a process and its waited-for children."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0
    ticks = sum(int(fields[i]) for i in (11, 12, 13, 14))
    return ticks / os.sysconf("SC_CLK_TCK")


def tree_cpu(pid):
    return sum(cpu_seconds(p) for p in tree_pids(pid))


def bytes_acked(port, side="sport"):
    """The bytes acked on the connections of `port`: sent by the server
    (side "sport") or by the client ("dport")."""
    out = subprocess.run(["ss", "-tinH", "state", "established", f"( {side} = :{port} )"], capture_output=True,
                         text=True).stdout
    return sum(int(v) for v in re.findall(r"bytes_acked:(\d+)", out))


def tree_pids(pid):
    """A process and its descendants."""
    try:
        children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    except OSError:
        children = []
    return [pid] + [p for c in children for p in tree_pids(int(c))]


def tree_wakeups(pid):
    """The voluntary context switches (a sleep ended: a timer, a poll, a
    wait) of every thread of a process and its descendants."""
    total = 0
    for p in tree_pids(pid):
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{p}/task/{task}/status") as f:
                    total += int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M).group(1))
            except (OSError, AttributeError):
                pass  # a thread that ended meanwhile
    return total


def diff_box(a, b, width):
    """The rows and columns (in pixels) where two grabs differ."""
    rows = [y for y in range(len(a) // (width * 4)) if a[y * width * 4:(y + 1) * width * 4] != b[y * width * 4:(y + 1) * width * 4]]
    return rows


def clip_rows(screen, width, height):
    """The first and last rows (+1) of the client's screen that the playing
    clip changes: those that differ between grabs over two seconds; None
    when none did (a client that shows nothing of the clip: 0 fps)."""
    grabs = []
    for _ in range(20):
        grabs.append(screen.grab(0, 0, width, height))
        time.sleep(0.1)
    rows = set()
    for a, b in zip(grabs, grabs[1:]):
        rows.update(diff_box(a, b, width))
    if not rows:
        return None
    return min(rows), max(rows) + 1


# The cores the harness's own polls run on, and those of what it starts.
HARNESS_CPUS = ANY_CPUS = None


def polling(on):
    """Pins the harness to its core for its polls (on), or lets it run
    anywhere again before it starts a program (off), so that the programs
    it starts do not inherit its core."""
    if HARNESS_CPUS:
        os.sched_setaffinity(0, HARNESS_CPUS if on else ANY_CPUS)


def measure(system, args, work):
    cpus = args.cpus
    pin_server = ["taskset", "-c", str(cpus[0])]
    pin_client = ["taskset", "-c", str(cpus[1])]
    procs = []
    result = {"system": system.name}
    try:
        server_x, server_display = start_x(SERVER_SCREEN, cpus[0])
        procs.append(server_x)
        client_x, client_display = start_x(CLIENT_SCREEN, cpus[1])
        procs.append(client_x)
        xpra_dir = scratch_folder("glass-xpra-", dir=work)
        senv = dict(os.environ, DISPLAY=server_display, HOME=work, XPRA_DIR=xpra_dir, PS1="$ ")
        cenv = dict(os.environ, DISPLAY=client_display, HOME=work, XPRA_DIR=xpra_dir)
        procs.append(subprocess.Popen(["openbox"], env=senv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen(["openbox"], env=cenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.3)
        procs.append(subprocess.Popen(["xterm", "-geometry", "80x24+100+100", "-fa", "Monospace", "-fs", "14", "-e",
                                       "/bin/sh"], env=senv, cwd=work, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        port = free_port()
        server = system.start_server(senv, port, pin_server)
        procs.append(server)
        client = system.start_client(cenv, port, pin_client, work)
        procs.append(client)
        screen = Screen(client_display)
        width, height = (int(v) for v in CLIENT_SCREEN.split("x")[:2])
        # The client's window shows the remote desktop once its picture
        # holds the terminal's white.
        end = time.monotonic() + TIMEOUT
        while time.monotonic() < end:
            whites = whites_of(screen.grab(0, 0, width, height))
            # The terminal is 80x24 cells of 14 points: well over 100000 pixels.
            if len(whites) * 7 > 150000:
                break
            time.sleep(0.2)
        else:
            shot = os.path.join(tempfile.gettempdir(), f"glass-{system.name}-no-terminal.png")
            subprocess.run(["import", "-display", client_display, "-window", "root", shot], check=False)
            raise RuntimeError(f"the client never showed the remote terminal (its screen: {shot})")
        # Clients place and size their windows as they start: look again once
        # that settled.
        time.sleep(2.0)
        whites = whites_of(screen.grab(0, 0, width, height))
        # Where is the terminal? A click in it gives it the focus: in the
        # top left of the white, or, where a peer puts a box of its own in
        # the middle (xpra's session message), on the first line of the first
        # band of rows with white across 400 pixels.
        xs = sorted(p % width for p in whites)
        ys = sorted(p // width for p in whites)
        if system.click_first_row:
            per_row = {}
            for p in whites:
                per_row.setdefault(p // width, []).append(p % width)
            # A band, not a window frame's one-pixel highlight line.
            wide = {y for y, row in per_row.items() if len(row) * 7 > 400}
            first = min(y for y in wide if all(y + k in wide for k in range(1, 20)))
            screen.click(min(per_row[first]) + 60, first + 12)
        else:
            screen.click(xs[len(xs) // 4], ys[len(ys) // 10])
        time.sleep(2.0)
        # The echo band: rows that change when one key is typed. A key that
        # changed nothing (the click came while the client's window was
        # still busy with its start, a notice over it) is tried again after
        # another click, three times at most.
        for attempt in range(3):
            settle = screen.grab(0, 0, width, height)
            screen.key(ord("x"))
            time.sleep(1.5)
            after = screen.grab(0, 0, width, height)
            rows = diff_box(settle, after, width)
            if rows:
                break
            screen.click(xs[len(xs) // 4], ys[len(ys) // 10])
            time.sleep(2.0)
        if not rows:
            shot = os.path.join(tempfile.gettempdir(), f"glass-{system.name}-no-echo.png")
            subprocess.run(["import", "-display", client_display, "-window", "root", shot], check=False)
            raise RuntimeError(f"a key typed at the client changed nothing in its window (its screen: {shot})")
        top, bottom = rows[0], rows[-1] + 1
        screen.key(0xff08)
        time.sleep(0.5)
        samples = []
        keys = [ord("x"), 0xff08]
        key_bytes0 = None
        polling(True)
        for i in range(args.presses + 10):
            if i == 10:
                key_bytes0 = bytes_acked(port)
            before = screen.grab(0, top, width, bottom - top)
            t0 = time.perf_counter()
            screen.key(keys[i % 2])
            while True:
                now = screen.grab(0, top, width, bottom - top)
                if now != before:
                    break
                if time.perf_counter() - t0 > 2.0:
                    break
            dt = (time.perf_counter() - t0) * 1000
            if i >= 10:
                samples.append(dt)
            # The picture settles (cursor and all) before the next press.
            time.sleep(0.05)
        # What the server sent for the measured presses (their echoes and
        # whatever else went meanwhile), per press.
        result["key_kbytes"] = (bytes_acked(port) - key_bytes0) / max(1, args.presses) / 1000
        samples.sort()
        result["median_ms"] = statistics.median(samples)
        result["p99_ms"] = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
        result["lost"] = sum(1 for s in samples if s >= 2000)
        if args.idle > 0:
            time.sleep(2.0)
            cpu0, wake0 = tree_cpu(client.pid), tree_wakeups(client.pid)
            in0, out0 = bytes_acked(port), bytes_acked(port, "dport")
            t0 = time.monotonic()
            time.sleep(args.idle)
            elapsed = time.monotonic() - t0
            result["idle_cpu_s_min"] = (tree_cpu(client.pid) - cpu0) / elapsed * 60
            result["idle_wakeups_s"] = (tree_wakeups(client.pid) - wake0) / elapsed
            result["idle_in_bps"] = (bytes_acked(port) - in0) / elapsed
            result["idle_out_bps"] = (bytes_acked(port, "dport") - out0) / elapsed
        if args.moving > 0:
            clip = os.path.join(work, "clip.mp4")
            if not os.path.exists(clip):
                subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=1280x720:rate=30", "-t", "20", "-pix_fmt", "yuv420p", clip], check=True)
            polling(False)
            player = subprocess.Popen(["ffplay", "-loglevel", "error", "-fs", "-loop", "0", "-an", clip], env=senv,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(player)
            time.sleep(3)
            polling(True)
            rows = clip_rows(screen, width, height)
            band_y = min(height - BAND_ROWS, rows[0] + (rows[1] - rows[0]) * 3 // 4) if rows else None
            cpu0 = (tree_cpu(server.pid), tree_cpu(client.pid))
            bytes0 = bytes_acked(port)
            t0 = time.monotonic()
            frames, last = 0, None
            while time.monotonic() - t0 < args.moving:
                if band_y is None:
                    time.sleep(0.1)
                    continue
                patch = screen.grab(0, band_y, width, BAND_ROWS)
                if patch != last:
                    frames += 1
                    last = patch
                time.sleep(0.004)
            elapsed = time.monotonic() - t0
            cpu1 = (tree_cpu(server.pid), tree_cpu(client.pid))
            result["server_cpu_pct"] = (cpu1[0] - cpu0[0]) / elapsed * 100
            result["client_cpu_pct"] = (cpu1[1] - cpu0[1]) / elapsed * 100
            result["mbytes_per_s"] = (bytes_acked(port) - bytes0) / elapsed / 1e6
            result["fps"] = frames / elapsed
        screen.close()
    finally:
        polling(False)
        for p in reversed(procs):
            try:
                p.terminate()
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            except ProcessLookupError:
                pass
    return result


def table(rows):
    head = f"{'system':8}" + "".join(f"{label:>17}" for _, label, _ in COLUMNS)
    lines = [head]
    for r in rows:
        if "error" in r:
            lines.append(f"{r['system']:8}  {r['error']}")
            continue
        lines.append(f"{r['system']:8}" + "".join(f"{r[k]:17.1f}" if k in r else f"{'-':>17}" for k, _, _ in COLUMNS))
    return "\n".join(lines)


def load_average():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--presses", type=int, default=200)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--only", default="")
    parser.add_argument("--idle", type=float, default=20)
    parser.add_argument("--moving", type=float, default=10)
    parser.add_argument("--cpus", default="")
    parser.add_argument("--build", default=os.path.join(TOP, os.environ.get("ZUL_BUILD_DIR", "build")))
    parser.add_argument("--json", default="")
    args = parser.parse_args()
    n = os.cpu_count() or 2
    args.cpus = [int(c) for c in args.cpus.split(",")] if args.cpus else [n - 3, n - 2, n - 1]
    if len(args.cpus) == 2:
        args.cpus.append(args.cpus[1])
    if len(args.cpus) != 3:
        parser.error("--cpus takes A,B or A,B,C")
    # The harness's polls of the client's screen run on a core of their own
    # (only the harness: what it starts is pinned as said or runs anywhere).
    global HARNESS_CPUS, ANY_CPUS
    ANY_CPUS, HARNESS_CPUS = os.sched_getaffinity(0), {args.cpus[2]}
    systems = [Zul(args.build), Rdp(), Vnc(), Xpra()]
    assert [s.name for s in systems] == SYSTEMS
    if args.only:
        systems = [s for s in systems if s.name in args.only.split(",")]
    for s in list(systems):
        if s.missing():
            print(f"skipped {s.name}: {', '.join(s.missing())} not installed (scripts/deps/tests/glass.txt)")
            systems.remove(s)
    all_rows = []
    load_before = load_average()
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    for run in range(args.runs):
        order = systems if run % 2 == 0 else list(reversed(systems))
        rows = []
        for s in order:
            work = scratch_folder(f"glass-{s.name}-")
            try:
                r = measure(s, args, work)
            except Exception as e:  # a peer that fails is reported, the others still run
                r = {"system": s.name, "error": str(e)}
            finally:
                remove_scratch(work)
            r["run"] = run + 1
            rows.append(r)
            print(f"run {run + 1}: {r}", flush=True)
        all_rows += rows
        print(f"\nrun {run + 1} of {args.runs}\n" + table(sorted(rows, key=lambda r: [x.name for x in systems].index(r["system"]))) + "\n")
    # Ratios: each peer against ours, the median over the runs.
    print("ratios (peer / zul; fps: zul / peer; above 1: zul better), median over the runs")
    print(f"{'system':8}" + "".join(f"{label:>17}" for _, label, _ in COLUMNS))
    for name, got in ratios(all_rows, range(1, args.runs + 1)).items():
        print(f"{name:8}" + "".join(f"{got[k]:17.2f}" if k in got else f"{'-':>17}" for k, _, _ in COLUMNS))
    if args.json:
        # Kept as scripts/bench keeps its runs, so scripts/bench-tables can
        # make the document's tables from the file.
        commit = subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True, text=True,
                                cwd=TOP).stdout.strip() or "?"
        model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
        run = {"kind": "glass", "date": started, "end": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
               "commit": commit, "machine": f"{n} cores ({model})", "cpus": ",".join(map(str, args.cpus)),
               "repetitions": args.runs, "load": [load_before, load_average()],
               "command": shlex.join(["bench/glass/glass.py"] + sys.argv[1:]), "rows": all_rows}
        with open(args.json, "w") as f:
            json.dump(run, f, indent=1)


if __name__ == "__main__":
    main()
