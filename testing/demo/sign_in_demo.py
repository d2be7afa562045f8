#!/usr/bin/env python3
"""zul-demo-server --sign-in FILE against a real HTTPS client and the demo's
client.

  sign_in_demo.py <zul-demo-server> <zul-demo-connect>

The server writes its one user and a fresh password into FILE (0600, a new
file: an existing one is refused, a link too); its sign-in endpoint turns
away a wrong password and gives the right one the one session with a token;
a session whose token the endpoint did not issue is refused ("authentication
failed", the client exits 1), and the file is gone once the server stops.
"""
import hashlib
import http.client
import json
import os
import re
import signal
import ssl
import stat
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scratch import scratch_folder, remove_scratch  # noqa: E402

TIMEOUT = 20
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def start(server, *args):
    proc = subprocess.Popen([server, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = proc.stdout.readline().strip()
    m = re.match(r"listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64})$", line)
    return proc, m, line


def pinned(port, fingerprint):
    """An HTTPS connection that takes the server's certificate only when its
    SHA-256 is the fingerprint the server printed."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=TIMEOUT)
    conn.connect()
    der = conn.sock.getpeercert(binary_form=True)
    if hashlib.sha256(der).hexdigest() != fingerprint:
        raise SystemExit("the sign-in endpoint presented another certificate than the server printed")
    return conn


def post_sessions(port, fingerprint, body):
    conn = pinned(port, fingerprint)
    conn.request("POST", "/zulauth/v1/sessions", body=json.dumps(body), headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    try:
        return reply.status, json.loads(data)
    except ValueError:
        return reply.status, data


def main():
    server, client = sys.argv[1], sys.argv[2]
    home = scratch_folder("zul-sign-in-")
    path = os.path.join(home, "sign-in")
    proc, m, line = start(server, "--sign-in", path, "--pattern", "jpeg")
    try:
        if not m:
            raise SystemExit(f"the server did not say where it listens: {line!r}")
        port, fingerprint = int(m.group(1)), m.group(2)
        mode = stat.S_IMODE(os.stat(path).st_mode)
        check(mode == 0o600, f"the sign-in file has mode {mode:o}, not 600")
        fields = dict(l.split("=", 1) for l in open(path).read().splitlines())
        check(fields.get("user") == "demo", f"the sign-in file names {fields.get('user')!r}")
        password = fields.get("password", "")
        check(re.fullmatch(r"[0-9a-f]{32}", password) is not None, "the password is not 16 random bytes in hex")
        said = [proc.stdout.readline().strip() for _ in range(2)]
        check(any(l.startswith("sign-in: user \"demo\"") and password not in l for l in said),
              f"the server's sign-in line is missing or shows the password: {said}")

        # The endpoint: who is there, a wrong password, the right one.
        conn = pinned(port, fingerprint)
        conn.request("GET", "/zulauth/v1/hello")
        check(conn.getresponse().status == 200, "GET hello did not answer 200")
        conn.close()
        status, body = post_sessions(port, fingerprint, {"username": "demo", "password": "not-" + password})
        check(status == 401 and body == {"error": "wrong-credentials"}, f"a wrong password got {status} {body}")
        status, body = post_sessions(port, fingerprint, {"username": "demo", "password": password})
        sessions = body.get("sessions", []) if isinstance(body, dict) else []
        check(status == 200 and len(sessions) == 1 and sessions[0].get("id") == "demo" and sessions[0].get("token"),
              f"the right password got {status} {body}")

        # A second run does not take over the first one's file.
        other = subprocess.run([server, "--sign-in", path], capture_output=True, text=True, timeout=TIMEOUT)
        out = other.stderr
        check(other.returncode == 1 and path in out, f"an existing sign-in file: status {other.returncode}, {out!r}")
        check(open(path).read().splitlines()[1] == "password=" + password, "the existing file was changed")
        link = os.path.join(home, "link")
        os.symlink(os.path.join(home, "target"), link)
        other = subprocess.run([server, "--sign-in", link], capture_output=True, text=True, timeout=TIMEOUT)
        out = other.stderr
        check(other.returncode == 1 and not os.path.exists(os.path.join(home, "target")),
              f"a link as the sign-in file: status {other.returncode}, {out!r}")

        # The demo's client brings no token from the endpoint: refused.
        c = subprocess.run([client, f"wss://127.0.0.1:{port}/ws", "--fingerprint", fingerprint, "--seconds", "0"],
                           capture_output=True, text=True, timeout=TIMEOUT)
        check(c.returncode == 1, f"a session without an issued token: client status {c.returncode}: {c.stderr!r}")
    finally:
        proc.send_signal(signal.SIGTERM)
        rest = proc.communicate(timeout=TIMEOUT)[0]
        gone = not os.path.exists(path)
        remove_scratch(home)
    check('refused (no token from the sign-in)' in rest, f"the server did not refuse the session: {rest!r}")
    check(proc.returncode == 0, f"the server ended with {proc.returncode}")
    check(gone, "the sign-in file outlived the server")
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok: sign-in")


if __name__ == "__main__":
    main()
