#!/usr/bin/env python3
"""Independent peers of the HTTPS server tests.

raw PORT: sends the bytes of stdin over TLS in one write (or one write, so
one TLS record, per part between "<<RECORD>>" marks), then reads until
the server closes or stays silent for 1 s; prints what came, then
"<<CLOSED>>" or "<<OPEN>>".
head PORT: the same, but stops as soon as a whole response head has come
(prints "<<HEAD>>"): for a caller that looks only at the head and need not
sit out the silence of a connection the server keeps open.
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

def raw(port, head_only=False):
    data = sys.stdin.buffer.read()
    with socket.create_connection(("127.0.0.1", int(port))) as s:
        with tls_ctx().wrap_socket(s, server_hostname="localhost") as t:
            for part in data.split(b"<<RECORD>>"):
                t.sendall(part)
            t.settimeout(1.0)
            out = b""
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
    else:
        hdrs = [tuple(h.split("=", 1)) for h in sys.argv[5:]]
        asyncio.run(ws(sys.argv[2], sys.argv[3], sys.argv[4], hdrs))
