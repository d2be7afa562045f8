#!/usr/bin/env python3
"""Independent peers of the HTTPS server tests.

raw PORT: sends the bytes of stdin over TLS in one write (or one write, so
one TLS record, per part between "<<RECORD>>" marks), then reads until
the server closes or stays silent for 1 s; prints what came, then
"<<CLOSED>>" or "<<OPEN>>".
head PORT: the same, but stops as soon as a whole response head has come
(prints "<<HEAD>>"): for a caller that looks only at the head and need not
sit out the silence of a connection the server keeps open.
lockstep PORT PATH COUNT: sends a GET for PATH and prints "head" once the
response head has come, then "got I" as soon as the chunked body holds
"chunkI;" (I from 0 to COUNT - 1), then "end" at the last chunk; "timeout"
when nothing new comes for 10 s. The server's host writes each chunk only
after the line for the one before, so nothing may wait for later data.
trickle PORT PATH LENGTH SENT GAP_MS: a POST to PATH declaring LENGTH body
bytes, of which it sends SENT, one every GAP_MS milliseconds, then waits;
it stops sending once an answer comes, and prints what came until the
server closed the connection (or "<<OPEN>>" after 10 s without a byte).
ws PORT PATH PROTO [HEADER=VALUE]: a python3-websockets client; offers the
subprotocol PROTO ("-" for none); prints "open PROTO", echoes every binary
message, prints "close CODE" at the end, or "status N" when refused.
"""
import asyncio, socket, ssl, sys

def tls_ctx():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx

def read_on(t, out, silence, head_only=False):
    """Reads until the server closes, stays silent for `silence` seconds or,
    with head_only, a whole response head has come; prints what came and how
    it ended."""
    t.settimeout(silence)
    state = "<<CLOSED>>"
    try:
        while True:
            c = t.recv(65536)
            if not c:
                break
            out += c
            if head_only and b"\r\n\r\n" in out:
                state = "<<HEAD>>"
                break
    except socket.timeout:
        state = "<<OPEN>>"
    except (ssl.SSLError, OSError):
        pass
    sys.stdout.buffer.write(out + b"\n" + state.encode() + b"\n")

def raw(port, head_only=False):
    data = sys.stdin.buffer.read()
    with socket.create_connection(("127.0.0.1", int(port))) as s:
        with tls_ctx().wrap_socket(s, server_hostname="localhost") as t:
            for part in data.split(b"<<RECORD>>"):
                t.sendall(part)
            read_on(t, b"", 1.0, head_only)

def lockstep(port, path, count):
    with socket.create_connection(("127.0.0.1", int(port))) as s:
        with tls_ctx().wrap_socket(s, server_hostname="localhost") as t:
            t.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path.encode())
            t.settimeout(10.0)
            out = b""
            wanted = [b"\r\n\r\n"] + [b"chunk%d;" % i for i in range(int(count))] + [b"\r\n0\r\n\r\n"]
            lines = ["head"] + ["got %d" % i for i in range(int(count))] + ["end"]
            try:
                for w, line in zip(wanted, lines):
                    while w not in out:
                        c = t.recv(65536)
                        if not c:
                            print("closed", flush=True)
                            return
                        out += c
                    print(line, flush=True)
            except socket.timeout:
                print("timeout", flush=True)

def trickle(port, path, length, sent, gap_ms):
    with socket.create_connection(("127.0.0.1", int(port))) as s:
        with tls_ctx().wrap_socket(s, server_hostname="localhost") as t:
            t.sendall(b"POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n" % (path.encode(), int(length)))
            out = b""
            # Each wait for an answer is also the pause before the next byte.
            t.settimeout(int(gap_ms) / 1000.0)
            for _ in range(int(sent)):
                try:
                    c = t.recv(65536)
                    out += c
                    break
                except socket.timeout:
                    t.sendall(b"a")
            read_on(t, out, 10.0)

async def ws(port, path, proto, headers):
    import websockets
    protos = None if proto == "-" else [proto]
    try:
        async with websockets.connect("wss://127.0.0.1:%s%s" % (port, path), ssl=tls_ctx(),
                                      subprotocols=protos, extra_headers=headers) as c:
            print("open", c.subprotocol or "-", flush=True)
            try:
                async for m in c:
                    await c.send(m)
            except websockets.ConnectionClosed:
                pass
            print("close", c.close_code, flush=True)
    except websockets.InvalidStatusCode as e:
        print("status", e.status_code, flush=True)

if __name__ == "__main__":
    if sys.argv[1] in ("raw", "head"):
        raw(sys.argv[2], sys.argv[1] == "head")
    elif sys.argv[1] == "trickle":
        trickle(*sys.argv[2:7])
    elif sys.argv[1] == "lockstep":
        lockstep(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        hdrs = [tuple(h.split("=", 1)) for h in sys.argv[5:]]
        asyncio.run(ws(sys.argv[2], sys.argv[3], sys.argv[4], hdrs))
