#!/usr/bin/env python3
"""The pattern modes serve every client connected at once.

  pattern_many_clients.py <zul-demo-server> <zul-demo-connect> [COUNT]

zul-demo-server (the LZ4 pattern) and COUNT (default 50) zul-demo-connect
--need-display started together: each must see its display ready (the
server announced its channels and streams to it) and exit 0. Before, the
server announced the channels only to the newest of the sessions confirmed
in one turn of its loop and freed the older sessions' channels as soon as a
newer one came: 12 of 50 streamed, and the others exited 0 all the same.
"""
import re
import subprocess
import sys
import time


def main():
    server, client = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    proc = subprocess.Popen([server, "--seconds", "170"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    clients = []
    try:
        line = proc.stdout.readline().strip()
        m = re.match(r"listening on (wss://\S+) fingerprint ([0-9a-f]{64})$", line)
        if not m:
            print(f"FAIL: the server never said where it listens ({line!r})")
            return 1
        # The server's lines are not read meanwhile: it must not block on them.
        subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
        started = time.monotonic()
        for _ in range(count):
            clients.append(subprocess.Popen(
                [client, m.group(1), "--fingerprint", m.group(2), "--seconds", "5", "--need-display"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        failures = []
        streamed = 0
        for i, c in enumerate(clients):
            try:
                out, _ = c.communicate(timeout=max(1, 150 - (time.monotonic() - started)))
            except subprocess.TimeoutExpired:
                c.kill()
                out, _ = c.communicate()
                failures.append(f"client {i + 1} did not finish: {out[-300:]!r}")
                continue
            if c.returncode == 0 and "display: ready" in out:
                streamed += 1
            else:
                failures.append(f"client {i + 1}: status {c.returncode}, {out[-300:]!r}")
        for f in failures[:10]:
            print("FAIL: " + f)
        print(f"{'ok' if not failures else 'FAIL'}: {streamed} of {count} clients connected at once were streamed to "
              f"({time.monotonic() - started:.1f} s)")
        return 1 if failures else 0
    finally:
        for c in clients:
            if c.poll() is None:
                c.kill()
        proc.terminate()
        proc.wait(timeout=20)


if __name__ == "__main__":
    sys.exit(main())
