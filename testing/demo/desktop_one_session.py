#!/usr/bin/env python3
"""The shared desktop serves one session at a time, and a session that ends
frees the desktop for the next one.

  desktop_one_session.py <zul-demo-server> <zul-demo-connect>

zul-demo-server --desktop (its own Xvfb with openbox, xterm and xclock);
a first client stays connected 5 s; a second one, meanwhile, must fail
(exit 1) with "Maximum number of connections reached" (the server aborts its
setup with "connection limit reached") while the first is served on; once
the first has left, a third connects and disconnects normally (exit 0).
Skips (77; fails under CI=true) without Xvfb, openbox, xterm or xclock.
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import peer_needed  # noqa: E402


def main():
    server, client = sys.argv[1], sys.argv[2]
    for program, package in (("Xvfb", "xvfb"), ("openbox", "openbox"), ("xterm", "xterm"), ("xclock", "x11-apps")):
        peer_needed.need_program(program, package)
    proc = subprocess.Popen([server, "--desktop", "--seconds", "60"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    try:
        line = ""
        for _ in range(5):
            line = proc.stdout.readline().strip()
            m = re.match(r"listening on (wss://\S+) fingerprint ([0-9a-f]{64})$", line)
            if m:
                break
        else:
            print(f"FAIL: the server never said where it listens (last line {line!r})")
            return 1
        url, fingerprint = m.group(1), m.group(2)
        args = [url, "--fingerprint", fingerprint]
        first = subprocess.Popen([client, *args, "--seconds", "5"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True)
        # The first is in once the server has confirmed its session.
        end = time.monotonic() + 30
        seen = []
        while time.monotonic() < end:
            seen.append(proc.stdout.readline().strip())
            if 'session "demo" confirmed' in seen[-1]:
                break
        else:
            print(f"FAIL: the first client's session was never confirmed: {seen}")
            return 1
        second = subprocess.run([client, *args, "--seconds", "1"], capture_output=True, text=True, timeout=40)
        out = second.stdout + second.stderr
        failures = []
        if second.returncode != 1 or "Maximum number of connections reached" not in out:
            failures.append(f"a second client while the desktop is in use: status {second.returncode}, {out!r}")
        first_out, _ = first.communicate(timeout=40)
        if first.returncode != 0:
            failures.append(f"the first client (served on): status {first.returncode}, {first_out!r}")
        third = subprocess.run([client, *args, "--seconds", "1"], capture_output=True, text=True, timeout=40)
        if third.returncode != 0 or "status: Connected" not in third.stdout:
            failures.append(f"a client after the first left: status {third.returncode}, {third.stdout + third.stderr!r}")
        for f in failures:
            print("FAIL: " + f)
        if not failures:
            print("ok: one session at a time, the desktop free again once it ended")
        return 1 if failures else 0
    finally:
        proc.terminate()
        proc.wait(timeout=20)


if __name__ == "__main__":
    sys.exit(main())
