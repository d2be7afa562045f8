#!/usr/bin/env python3
"""A client that floods zul-demo-server with pings and never reads.

ping_flood.py SERVER [--seconds N] [--bound-mib M]

Starts SERVER (zul-demo-server) as a process of its own, opens a TLS
WebSocket connection to it over loopback and sends masked pings (125-byte
payloads) as fast as the server takes them for N seconds, without reading a
byte of what the server sends back. The server's resident size (VmRSS from
/proc) is sampled throughout; the test fails as soon as it grows more than
M MiB over its size before the flood. A connection the server ends is
replaced by a new one, so the pressure lasts the whole time. Afterwards a
fresh connection must still get its ping answered: the server shed the
flood, it did not stop serving.

Prints one line per phase; exit 0 on success, 1 on failure.
"""
import argparse, base64, os, re, select, socket, ssl, struct, subprocess, sys, time

PAYLOAD = bytes(range(125))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def frame(opcode, payload):
    key = os.urandom(4)
    masked = bytes(b ^ key[i & 3] for i, b in enumerate(payload))
    return struct.pack("!BB", 0x80 | opcode, 0x80 | len(payload)) + key + masked


def connect(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    t = ctx.wrap_socket(raw, server_hostname="localhost")
    key = base64.b64encode(os.urandom(16)).decode()
    t.sendall(("GET /ws HTTP/1.1\r\nHost: localhost:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        c = t.recv(1)  # byte by byte: nothing past the head is consumed
        if not c:
            raise RuntimeError("server closed during the upgrade: %r" % head)
        head += c
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("upgrade refused: %r" % head)
    return t


def read_frame(t):
    def exact(n):
        b = b""
        while len(b) < n:
            c = t.recv(n - len(b))
            if not c:
                raise RuntimeError("connection ended")
            b += c
        return b
    h = exact(2)
    n = h[1] & 0x7F
    if n == 126:
        n = struct.unpack("!H", exact(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", exact(8))[0]
    return h[0] & 0x0F, exact(n)


def flood(t, pid, baseline, bound_kib, until, stats):
    """Floods t until the deadline; False once the server is over the bound."""
    batch = frame(0x9, PAYLOAD) * 512  # 66 KiB of pings per write
    t.setblocking(False)
    while time.monotonic() < until:
        grown = rss_kib(pid) - baseline
        stats["peak"] = max(stats["peak"], grown)
        if grown > bound_kib:
            return False
        try:
            select.select([], [t], [], 0.1)
            sent = t.send(batch)
            stats["bytes"] += sent
        except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
            stats["blocked"] += 1
        except (ssl.SSLError, OSError):
            stats["ended"].append("%.1f" % (time.monotonic() - stats["start"]))  # the server ended it
            return True
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--bound-mib", type=int, default=64)
    a = ap.parse_args()

    proc = subprocess.Popen([a.server, "--seconds", str(int(a.seconds) + 60)], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        m = re.search(r"127\.0\.0\.1:(\d+)/ws", line)
        if not m:
            print("FAIL: no listening line from the server: %r" % line)
            return 1
        port = int(m.group(1))
        # The baseline is taken with a connection open and answered, so the
        # flood's growth is what the pings cost and nothing else.
        probe = connect(port)
        probe.sendall(frame(0x9, b"hello"))
        op, data = read_frame(probe)
        probe.close()
        baseline = rss_kib(proc.pid)
        bound = a.bound_mib * 1024
        print("server pid %d port %d: %d KiB before the flood, bound +%d MiB" % (proc.pid, port, baseline, a.bound_mib),
              flush=True)
        start = time.monotonic()
        stats = {"peak": 0, "bytes": 0, "blocked": 0, "ended": [], "connections": 0, "start": start}
        until = start + a.seconds
        held = []
        ok = True
        while ok and time.monotonic() < until:
            t = connect(port)
            held.append(t)  # kept open and unread until the end
            stats["connections"] += 1
            ok = flood(t, proc.pid, baseline, bound, until, stats)
        print("flood: %.1f MiB of pings sent over %d connection(s), %d write(s) found no room, ended by the server after %s s; "
              "peak growth %d KiB" % (stats["bytes"] / 2**20, stats["connections"], stats["blocked"], ", ".join(stats["ended"]) or "-",
                                      stats["peak"]), flush=True)
        if not ok:
            print("FAIL: the server grew by more than %d MiB (%d KiB) in %.1f s while its client did not read"
                  % (a.bound_mib, stats["peak"], time.monotonic() - start))
            return 1
        # The server still serves: a new connection's ping is answered.
        fresh = connect(port)
        fresh.settimeout(10)
        fresh.sendall(frame(0x9, b"after"))
        while True:
            op, data = read_frame(fresh)
            if op == 0xA and data == b"after":
                break
        fresh.close()
        for t in held:
            t.close()
        print("PASS: a fresh connection is answered after the flood")
        return 0
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    sys.exit(main())
