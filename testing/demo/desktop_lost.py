#!/usr/bin/env python3
"""A shared desktop whose X server goes away ends its session as a server
ends one, and the server stops.

  desktop_lost.py <zul-demo-server> <zul-demo-connect>

zul-demo-server --desktop (its own Xvfb with openbox, xterm and xclock);
a client stays connected; once the server streams the desktop to it, its
Xvfb is killed (SIGKILL, as a crash or an out-of-memory kill would). The
server must say the X server went away, tell the client that the session
ended (an internal server error), and exit 1 with one line on stderr; the
client must exit 1 saying the server ended the session. Before, the session
went on with a frozen picture (the client stayed until its --seconds ran
out, exit 0).
Skips (77; fails under CI=true) without Xvfb, openbox, xterm or xclock.
"""
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import peer_needed  # noqa: E402


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return found


def program(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def main():
    server, client = sys.argv[1], sys.argv[2]
    for name, package in (("Xvfb", "xvfb"), ("openbox", "openbox"), ("xterm", "xterm"), ("xclock", "x11-apps")):
        peer_needed.need_program(name, package)
    proc = subprocess.Popen([server, "--desktop", "--seconds", "90"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    first = None
    try:
        seen = []
        for _ in range(5):
            seen.append(proc.stdout.readline().strip())
            m = re.match(r"listening on (wss://\S+) fingerprint ([0-9a-f]{64})$", seen[-1])
            if m:
                break
        else:
            print(f"FAIL: the server never said where it listens: {seen}")
            return 1
        first = subprocess.Popen([client, m.group(1), "--fingerprint", m.group(2), "--seconds", "60"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        end = time.monotonic() + 40
        while time.monotonic() < end:
            seen.append(proc.stdout.readline().strip())
            if "display channel: ready, sharing the desktop" in seen[-1]:
                break
        else:
            print(f"FAIL: the server never streamed the desktop: {seen}")
            return 1
        xvfb = [p for p in children(proc.pid) if program(p) == "Xvfb"]
        if len(xvfb) != 1:
            print(f"FAIL: no one Xvfb among the server's children: {[(p, program(p)) for p in children(proc.pid)]}")
            return 1
        os.kill(xvfb[0], signal.SIGKILL)
        started = time.monotonic()
        try:
            client_out, _ = first.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            print("FAIL: the client was still connected 30 s after the desktop's X server was killed")
            return 1
        client_seconds = time.monotonic() - started
        try:
            rest, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            print("FAIL: the server still ran 30 s after its desktop's X server was killed")
            return 1
        server_out = "\n".join(seen) + "\n" + rest
        failures = []
        if first.returncode != 1 or "the server ended the session" not in client_out:
            failures.append(f"the client: status {first.returncode}, {client_out!r}")
        for want in (r"desktop: the X server :\d+ went away, ending the session",
                     r"main channel: session ended by the server \(internal-server-error\), the client told",
                     r"zul-demo-server: the shared desktop :\d+ went away"):
            if not re.search(want, server_out):
                failures.append(f"the server said no {want!r}: {rest!r}")
        if proc.returncode != 1:
            failures.append(f"the server's status {proc.returncode}, not 1")
        for f in failures:
            print("FAIL: " + f)
        if not failures:
            print(f"ok: the X server killed, the client told {client_seconds:.1f} s later, the server stopped (1)")
        return 1 if failures else 0
    finally:
        for p in (first, proc):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait(timeout=20)


if __name__ == "__main__":
    sys.exit(main())
