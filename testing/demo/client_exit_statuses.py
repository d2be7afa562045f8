#!/usr/bin/env python3
"""The client's exit statuses against a real demo server: 3 for a refused
certificate (another fingerprint than the server's), 130 for SIGINT while
connected (after a normal disconnect), 2 for bad arguments, 0 for --version;
1 with the reason the server gave when it stops mid-session, at any point
of the client's configuration; the framework's
log with -v and --log-file; and the server's
one plain line for a busy port or a frame interval it does not take."""
import os
import re
import signal
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from scratch import scratch_tree  # noqa: E402


def run(client, args):
    done = subprocess.run([client] + args, capture_output=True, text=True, timeout=40)
    return done.returncode, done.stdout + done.stderr


def main():
    server, client = sys.argv[1], sys.argv[2]
    proc = subprocess.Popen([server, "--seconds", "50"], stdout=subprocess.PIPE, text=True)
    failures = []
    try:
        line = proc.stdout.readline()
        m = re.match(r"listening on (wss://\S+) fingerprint ([0-9a-f]{64})$", line.strip())
        if not m:
            print("FAIL: no listening line from the server: %r" % line)
            return 1
        url, fingerprint = m.group(1), m.group(2)
        other = "".join("0123456789abcdef"[("0123456789abcdef".index(c) + 1) % 16] for c in fingerprint)

        status, output = run(client, [url, "--fingerprint", other, "--seconds", "0"])
        # The refusal says what the server's certificate is, and how to trust it.
        if status != 3 or "the server's certificate changed" not in output \
                or "SHA-256 fingerprint: " + fingerprint not in output or "--fingerprint " + fingerprint not in output:
            failures.append("another fingerprint: status %d, output %r" % (status, output))

        for args in ([url], [url, "--fingerprint", "xyz"], ["--fingerprint", fingerprint]):
            status, output = run(client, args)
            if status != 2:
                failures.append("%s: status %d, output %r" % (args, status, output))

        # The framework's log: -v on standard error, --log-file in a file.
        status, output = run(client, [url, "--fingerprint", fingerprint, "--seconds", "0", "-v"])
        if status != 0 or "DEBUG ZUL:zul-transport: " not in output:
            failures.append("-v: status %d, output %r" % (status, output[:2000]))
        with scratch_tree() as folder:
            log = os.path.join(folder, "logs", "client.log")
            status, output = run(client, [url, "--fingerprint", fingerprint, "--seconds", "0", "--log-file", log])
            text = open(log).read() if os.path.exists(log) else ""
            if status != 0 or " INFO  client - Starting ZUL Connection" not in text or "INFO" in output:
                failures.append("--log-file: status %d, output %r, file %r" % (status, output, text[:2000]))

        status, output = run(client, ["--version"])
        if status != 0 or not output.startswith("zul-demo-connect "):
            failures.append("--version: status %d, output %r" % (status, output))

        # SIGINT once the session is up: a normal disconnect, then 130.
        c = subprocess.Popen([client, url, "--fingerprint", fingerprint.upper(), "--seconds", "40"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        seen = []
        for out in c.stdout:
            seen.append(out)
            if out.startswith("status: Connected"):
                c.send_signal(signal.SIGINT)
                break
        rest = c.communicate(timeout=40)[0]
        seen.append(rest)
        if c.returncode != 130 or "status: Disconnected" not in rest:
            failures.append("SIGINT: status %d, output %r" % (c.returncode, "".join(seen)))

        # A second server on the same port: one plain line, status 1.
        port = re.match(r"wss://127\.0\.0\.1:(\d+)/", url).group(1)
        status, output = run(server, ["--port", port, "--seconds", "1"])
        if status != 1 or not output.startswith("zul-demo-server: 127.0.0.1:%s: cannot listen: " % port) \
                or output.count("\n") != 1 or "Failure" in output or ".cc:" in output:
            failures.append("busy port: status %d, output %r" % (status, output))

        # The server's frame interval out of range, or with a shared
        # desktop (whose frames follow its changes): status 2, one line.
        for args, says in ((["--frame-interval", "9"], "--frame-interval must be 10 to 10000 milliseconds"),
                           (["--frame-interval", "10001"], "--frame-interval must be 10 to 10000 milliseconds"),
                           (["--frame-interval", "250", "--desktop=:99"], "--frame-interval is the test pattern's"),
                           (["--heads", "0"], "--heads must be 1 to 4"),
                           (["--heads", "5"], "--heads must be 1 to 4"),
                           (["--heads", "2", "--pattern", "jpeg"], "--heads is the lz4 pattern's"),
                           (["--heads", "2", "--head-size", "512x256"], "--heads is the lz4 pattern's"),
                           (["--drop-channel", "input"], "--drop-channel must be NAME:COUNT"),
                           (["--drop-channel", ":3"], "--drop-channel must be NAME:COUNT"),
                           (["--drop-channel", "input:0"], "--drop-channel must be NAME:COUNT"),
                           (["--drop-channel", "input:2x"], "--drop-channel must be NAME:COUNT"),
                           (["--drop-channel", "input:1001"], "--drop-channel must be NAME:COUNT")):
            status, output = run(server, args + ["--seconds", "1"])
            if status != 2 or says not in output or output.count("\n") != 1:
                failures.append("server %s: status %d, output %r" % (" ".join(args), status, output))

        # The server stopped mid-session: it tells the client the session
        # ends; status 1, the reason by its name, whatever the client was
        # still setting up. SIGTERM at the first "status: Connected..." line
        # races the client's configuration; --stop-at stops the server at
        # one point of it: no data channel announced yet, announced but none
        # opened, a data channel's opening under way (left unserved, so it
        # fails as the server goes, while the client is closing the session
        # the server ended). Those racing are run several times: a failed
        # data channel once turned the server's normal end into "generic
        # error" or "transport error" about one run in eight. Then both
        # sides at once: SIGINT to the client as the server stops is either
        # end, each told as it was (never an error).
        for how, stop_args, rounds in (("SIGTERM while configuring", [], 6),
                                       ("stopped once confirmed", ["--stop-at", "confirmed"], 1),
                                       ("stopped once announced", ["--stop-at", "announced"], 6),
                                       ("stopped with a data channel opening", ["--stop-at", "data-channel"], 6),
                                       ("SIGTERM and SIGINT at once", [], 4)):
            for _ in range(rounds):
                other_server = subprocess.Popen([server, "--seconds", "50"] + stop_args,
                                                stdout=subprocess.PIPE, text=True)
                m2 = re.match(r"listening on (wss://\S+) fingerprint ([0-9a-f]{64})$",
                              other_server.stdout.readline().strip())
                c = subprocess.Popen([client, m2.group(1), "--fingerprint", m2.group(2), "--seconds", "40"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                seen = []
                for out in c.stdout:
                    seen.append(out)
                    if out.startswith("status: Connected") and not stop_args:
                        other_server.terminate()
                        if how == "SIGTERM and SIGINT at once":
                            c.send_signal(signal.SIGINT)
                        break
                seen.append(c.communicate(timeout=40)[0])
                other_server.wait(timeout=20)
                text = "".join(seen)
                server_end = c.returncode == 1 and "the server ended the session: reason normal" in text
                client_end = c.returncode == 130 and "status: Disconnected" in text
                if not (server_end or (client_end and how == "SIGTERM and SIGINT at once")):
                    failures.append("server %s: status %d, output %r" % (how, c.returncode, text))
                    break
    finally:
        proc.terminate()
        proc.wait(timeout=20)
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
