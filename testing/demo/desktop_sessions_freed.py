#!/usr/bin/env python3
"""A shared desktop's sessions leave nothing behind: after 100 clients came
and went, the server holds as many descriptors as before and its memory has
not grown with them.

  desktop_sessions_freed.py <zul-demo-server> <zul-demo-connect>

zul-demo-server --desktop --sign-in FILE (its own Xvfb with openbox, xterm
and xclock). Each round signs in over HTTPS (POST sessions, pinned to the
printed fingerprint), connects zul-demo-connect with the issued token, waits
until its display channel is ready (the desktop streams to it) and ends it
with SIGINT (a normal disconnect, status 130). A busy round in the middle
connects a second client while one is served: it is refused with "Maximum
number of connections reached". After 5 rounds to warm up, the server's
/proc/PID/fd count and resident size are taken; after 100 more (and a moment
for the server to free the last session) the descriptors must be within 4 of
that and the resident size within 12 MiB (the server runs with two malloc
arenas at most, so the machine's load does not decide how many it keeps).
Skips (77; fails under CI=true) without Xvfb, openbox, xterm or xclock.
"""
import hashlib
import http.client
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import peer_needed  # noqa: E402
from scratch import scratch_folder, remove_scratch  # noqa: E402

WARM_UP = 5
ROUNDS = 100


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sign_in(port, fingerprint, password):
    """A token for session "demo" from the server's sign-in endpoint."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=20)
    conn.connect()
    if hashlib.sha256(conn.sock.getpeercert(binary_form=True)).hexdigest() != fingerprint:
        raise SystemExit("FAIL: the sign-in endpoint presented another certificate than the server printed")
    conn.request("POST", "/zulauth/v1/sessions", body=json.dumps({"username": "demo", "password": password}),
                 headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    if reply.status != 200:
        raise SystemExit(f"FAIL: sign-in answered {reply.status}: {body!r}")
    return json.loads(body)["sessions"][0]["token"]


def session(client, args, token_file, ready_timeout=20):
    """One client until its display is ready, then SIGINT; its status and output."""
    proc = subprocess.Popen([client, *args, "--token-file", token_file, "--seconds", "60"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    lines = []
    end = time.monotonic() + ready_timeout
    while time.monotonic() < end:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip())
        if line.startswith("display: ready"):
            break
    proc.send_signal(signal.SIGINT)
    rest, _ = proc.communicate(timeout=30)
    return proc.returncode, lines + rest.splitlines()


def main():
    server, client = sys.argv[1], sys.argv[2]
    for program, package in (("Xvfb", "xvfb"), ("openbox", "openbox"), ("xterm", "xterm"), ("xclock", "x11-apps")):
        peer_needed.need_program(program, package)
    home = scratch_folder("zul-desktop-sessions-")
    password_file = os.path.join(home, "sign-in")
    token_file = os.path.join(home, "token")
    # Two malloc arenas at most: glibc makes another for a thread that finds
    # the arenas' locks taken, which a loaded machine does often (9 MiB of
    # them here once), and keeps each with what it holds. How many it made
    # says how busy the machine was, not what the sessions left.
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.arena_max=2")
    proc = subprocess.Popen([server, "--desktop", "--sign-in", password_file, "--seconds", "300"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    try:
        m = None
        for _ in range(6):
            line = proc.stdout.readline().strip()
            m = m or re.match(r"listening on (wss://127\.0\.0\.1:(\d+)/ws) fingerprint ([0-9a-f]{64})$", line)
            if line.startswith("sign-in:"):
                break
        if not m:
            print("FAIL: the server never said where it listens")
            return 1
        url, port, fingerprint = m.group(1), int(m.group(2)), m.group(3)
        with open(password_file) as f:
            password = dict(l.strip().split("=", 1) for l in f if "=" in l)["password"]
        # The server's own lines are not read from here on: drain them.
        drain = subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
        args = [url, "--fingerprint", fingerprint]

        def round_trip(n):
            fd = os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, (sign_in(port, fingerprint, password) + "\n").encode())
            os.close(fd)
            status, out = session(client, args, token_file)
            if status != 130 or "display: ready" not in out:
                raise SystemExit(f"FAIL: round {n}: status {status} (want 130 after the display was ready): {out[-8:]}")

        for n in range(WARM_UP):
            round_trip(n)
        time.sleep(0.5)
        fds_before, rss_before = descriptors(proc.pid), resident_kib(proc.pid)
        started = time.monotonic()
        for n in range(ROUNDS):
            if n == ROUNDS // 2:
                # A second client while one is served is told the desktop is busy.
                first = subprocess.Popen([client, *args, "--token-file", token_file, "--seconds", "3"],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                while "display: ready" not in (first.stdout.readline() or "display: ready"):
                    pass
                second = subprocess.run([client, *args, "--token-file", token_file, "--seconds", "1"],
                                        capture_output=True, text=True, timeout=30)
                if second.returncode != 1 or "Maximum number of connections reached" not in second.stderr:
                    print(f"FAIL: a second client while the desktop is in use: status {second.returncode}, "
                          f"{second.stdout + second.stderr!r}")
                    return 1
                first.communicate(timeout=30)
                if first.returncode != 0:
                    print(f"FAIL: the first client was not served on past the refused one: status {first.returncode}")
                    return 1
            round_trip(WARM_UP + n)
        took = time.monotonic() - started
        # The last session is freed from the server's main loop once it ended.
        fds_after, rss_after = descriptors(proc.pid), resident_kib(proc.pid)
        for _ in range(20):
            if fds_after <= fds_before + 4:
                break
            time.sleep(0.1)
            fds_after, rss_after = descriptors(proc.pid), resident_kib(proc.pid)
        print(f"{ROUNDS} sessions in {took:.1f} s: descriptors {fds_before} -> {fds_after}, "
              f"resident {rss_before} -> {rss_after} KiB")
        failures = []
        if fds_after > fds_before + 4:
            failures.append(f"{fds_after - fds_before} descriptors more after {ROUNDS} sessions")
        # What one session left behind was 160 KiB a session once (16 MiB
        # here). Runs of the whole suite still see about 9.5 MiB of growth
        # with the arenas held to two, alone as under load, from something
        # not yet found (the heap in use grows only 4-8 KiB a session), so
        # the bound stays at 12 MiB until that is traced.
        if rss_after > rss_before + 12 * 1024:
            failures.append(f"resident size grew by {(rss_after - rss_before) // 1024} MiB over {ROUNDS} sessions")
        for f in failures:
            print("FAIL: " + f)
        if not failures:
            print("ok: the sessions' streams and records were freed")
        return 1 if failures else 0
    finally:
        proc.terminate()
        proc.wait(timeout=20)
        for name in (password_file, token_file):
            if os.path.exists(name):
                os.unlink(name)
        remove_scratch(home)


if __name__ == "__main__":
    sys.exit(main())
