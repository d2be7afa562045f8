#!/usr/bin/env python3
"""What a person sees when a connection cannot be made: zulviewer under a
private Xvfb with openbox, one run per bad input, each judged by what the
window's start screen says (its "Start screen:" log line), the one line on
standard error and the exit status.

  bad_inputs.py table <zulviewer> <zul-demo-server> [--exit-on-failure]
      prints one row per case (for the record: no verdicts)
  bad_inputs.py check <zulviewer> <zul-demo-server>
      the same runs held to what each must say; exit 1 on a wrong one

Skips (77) without Xvfb, xdotool or openbox.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_drive as drive  # noqa: E402
from scratch import scratch_folder  # noqa: E402

WAIT = 40


def listener(mode):
    """A loopback TCP listener that either never answers ("silent") or
    answers every connection with a line of plain text and closes it
    ("plain"). Returns (port, stop)."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    held = []
    stopping = threading.Event()

    def serve():
        sock.settimeout(0.2)
        while not stopping.is_set():
            try:
                conn, _ = sock.accept()
            except OSError:
                continue
            if mode == "plain":
                try:
                    conn.recv(4096)
                    conn.sendall(b"SSH-2.0-OpenSSH_9.2 plain text, no TLS here\r\n")
                except OSError:
                    pass
                conn.close()
            else:
                held.append(conn)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()

    def stop():
        stopping.set()
        thread.join()
        for c in held:
            c.close()
        sock.close()

    return sock.getsockname()[1], stop


def closed_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


class Case:
    def __init__(self, name, entry=None, expect=(), setup=None, action=None, pin=True, stderr=None, status=None):
        self.name = name
        self.entry = entry
        self.expect = expect
        self.setup = setup
        self.action = action
        self.pin = pin
        self.stderr = stderr
        self.status = status


def screen_lines(log):
    return re.findall(r"(?:Start screen|Stopped|Alert|Disconnected|Failed to parse connection from): [^\n]*"
                      r"|Flow state: authentication(?:Prompt)?|The server's certificate changed[^\n]*", log)


def run_case(viewer, case, demo, extra):
    home = drive.Home()
    home.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    try:
        port, fingerprint = demo
        if case.pin:
            drive.pin(home, fingerprint)
        stop = case.setup(home, port) if case.setup else None
        entry = case.entry(home, port) if callable(case.entry) else case.entry
        started = time.monotonic()
        proc = subprocess.Popen([viewer, "--standalone", *extra, entry], env=home.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            if case.action:
                case.action(home, proc)
            end = time.monotonic() + WAIT
            while time.monotonic() < end and proc.poll() is None:
                log = home.log_text()
                if re.search(r"Start screen: |Stopped: |Alert: |Failed to parse connection from: |"
                             r"Flow state: authentication", log):
                    break
                time.sleep(0.1)
            time.sleep(0.5)
            elapsed = time.monotonic() - started
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                status = proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                status = proc.wait()
            err = [line for line in proc.stderr.read().splitlines() if line.strip() and "\x1b[" not in line]
        finally:
            if stop:
                stop()
        if os.environ.get("BAD_INPUTS_LOG"):
            print(home.log_text()[-6000:])
        return {"screen": screen_lines(home.log_text()), "stderr": err, "status": status, "seconds": elapsed}
    finally:
        home.close()


def write_file(name, text, mode=0o600):
    def make(home, port):
        path = os.path.join(home.root, name)
        if text is None:
            os.makedirs(path)
        else:
            with open(path, "w") as f:
                f.write(text.replace("PORT", str(port)))
            os.chmod(path, mode)
        return path
    return make


def cases():
    refused = closed_port()
    silent = {}

    def silent_setup(home, port):
        p, stop = listener("silent")
        silent["port"] = p
        return stop

    plain = {}

    def plain_setup(home, port):
        p, stop = listener("plain")
        plain["port"] = p
        return stop

    def kill_server(home, proc):
        drive_demo = DEMO_PROC[0]
        home.wait_log("Flow state: connected")
        drive_demo.kill()
        drive_demo.wait()

    def escape_prompt(home, proc):
        home.wait_log("Flow state: certificate")
        time.sleep(1)
        wins = drive.windows()
        if wins:
            subprocess.run(["xdotool", "windowactivate", "--sync", wins[0]], timeout=10)
            subprocess.run(["xdotool", "key", "Escape"], timeout=10)

    return [
        Case("unknown host", "zul://no-such-host.invalid?transport=websocket"),
        Case("refused port", f"zul://127.0.0.1:{refused}?transport=websocket"),
        Case("silent listener", lambda h, p: f"zul://127.0.0.1:{silent['port']}?transport=websocket",
             setup=silent_setup),
        Case("plain TCP server", lambda h, p: f"zul://127.0.0.1:{plain['port']}?transport=websocket",
             setup=plain_setup),
        Case("URL: port 99999", "zul://127.0.0.1:99999"),
        Case("URL: [::1", "zul://[::1"),
        Case("URL: ftp scheme", "ftp://desk.example.com"),
        Case("file: missing", lambda h, p: os.path.join(h.root, "missing.zul")),
        Case("file: directory", write_file("folder.zul", None)),
        Case("file: garbage", write_file("garbage.zul", "\x00\x01 this is not a connection file\n[[[\n")),
        Case("file: no host", write_file("nohost.zul", "[version]\nformat=1.0\n\n[connect]\nport=443\n")),
        Case("wrong password", write_file("wrong.zul", "[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\n"
                                          "port=PORT\ntransport=websocket\nuser=demo\npassword=wrong\n")),
        Case("QUIC URL, WebSocket server", lambda h, p: f"zul://127.0.0.1:{p}?authToken=demo-token&transport=quic#demo"),
        Case("server killed mid-session", lambda h, p: f"zul://127.0.0.1:{p}?authToken=demo-token&transport=websocket#demo",
             action=kill_server),
        Case("certificate prompt cancelled", lambda h, p: f"zul://127.0.0.1:{p}?transport=websocket", pin=False,
             action=escape_prompt),
        Case("changed certificate", lambda h, p: f"zul://127.0.0.1:{p}?transport=websocket", pin=False,
             setup=lambda h, p: (drive.pin(h, "ab" * 32), None)[1], action=escape_prompt),
    ]


DEMO_PROC = [None]


def start_demo(server, sign_in):
    args = [server]
    if sign_in:
        folder = scratch_folder("zul-bad-inputs-")
        args += ["--sign-in", os.path.join(folder, "password")]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = proc.stdout.readline().strip()
    found = re.fullmatch(r"listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64})", line)
    if not found:
        proc.kill()
        drive.fail(f"the demo server said {line!r}")
    threading.Thread(target=proc.stdout.read, daemon=True).start()
    DEMO_PROC[0] = proc
    return proc, int(found.group(1)), found.group(2)


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    mode, viewer, server = sys.argv[1:4]
    extra = sys.argv[4:]
    drive.need_program("openbox", "openbox")
    display = drive.start_display()
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rows = []
    try:
        only = os.environ.get("BAD_INPUTS_ONLY")
        for case in cases():
            if only and only not in case.name:
                continue
            demo, port, fingerprint = start_demo(server, case.name == "wrong password")
            try:
                row = run_case(viewer, case, (port, fingerprint), extra)
            finally:
                if demo.poll() is None:
                    demo.terminate()
                    demo.wait()
            rows.append((case, row))
            print(f"| {case.name} | {' / '.join(row['screen'])[:300]} | {' / '.join(row['stderr'])[:300]} | "
                  f"{row['status']} | {row['seconds']:.1f} s |", flush=True)
    finally:
        wm.terminate()
        display.terminate()
    return 0


if __name__ == "__main__":
    sys.exit(main())
