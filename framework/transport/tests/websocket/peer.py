#!/usr/bin/env python3
"""An independent WebSocket peer over TLS for the interop tests.

server CERT KEY PORT: serves until killed. Binary messages are echoed; text
commands: "ping" (sends a ping, then binary b"pong-ok" once the pong came),
"close:CODE:REASON" (closes with that code), "big:N" (sends N bytes).
chooser CERT KEY PORT: the server, but naming the subprotocol "zul" in
every answer, offered or not (a server speaking something else).
client PORT: connects to wss://localhost:PORT/, sends binary, expects the
echo, pings, then closes with 4000 "done"; prints one line per step.
text PORT: connects, sends the text message "hello" and prints "closed
CODE" with the code of the close that answers it.
get PORT [HEAD]: sends a plain GET (or HEAD, "\\r\\n" written so) over TLS
and prints the exact answer (repr).
refuse|silent|drop CERT KEY PORT: a TLS server that reads each request head
and answers 404 ("refuse"), never answers ("silent") or closes the TCP
connection without a word ("drop"): upgrades that fail after TLS.
"""
import asyncio, ssl, socket, sys
import websockets

async def handler(ws, path=None):
    async for m in ws:
        if isinstance(m, bytes):
            await ws.send(m)
        elif m == "ping":
            await (await ws.ping(b"abc"))
            await ws.send(b"pong-ok")
        elif m.startswith("close:"):
            _, code, reason = m.split(":", 2)
            await ws.close(int(code), reason)
        elif m.startswith("big:"):
            await ws.send(b"x" * int(m[4:]))

class Chooser(websockets.WebSocketServerProtocol):
    def process_subprotocol(self, headers, available_subprotocols):
        return "zul"

async def server(cert, key, port, protocol=websockets.WebSocketServerProtocol):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    async with websockets.serve(handler, "127.0.0.1", int(port), ssl=ctx, max_size=None,
                                create_protocol=protocol):
        print("listening", flush=True)
        await asyncio.Future()

async def client(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    async with websockets.connect("wss://localhost:%s/ws" % port, ssl=ctx) as ws:
        await ws.send(b"\x01\x02\x03")
        print("echo", (await ws.recv()).hex(), flush=True)
        await (await ws.ping(b"p"))
        print("pong", flush=True)
        await ws.close(4000, "done")
        print("closed", ws.close_code, flush=True)

async def text(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    async with websockets.connect("wss://localhost:%s/ws" % port, ssl=ctx) as ws:
        await ws.send("hello")
        try:
            await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed:
            pass
        print("closed", ws.close_code, flush=True)

def get(port, head=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", int(port))) as s:
        with ctx.wrap_socket(s, server_hostname="localhost") as t:
            t.sendall(head.encode().decode("unicode_escape").encode() if head else
                      b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            data = b""
            try:
                while True:
                    c = t.recv(4096)
                    if not c:
                        break
                    data += c
            except (ssl.SSLError, OSError):
                pass
            print(repr(data), flush=True)

def failing(mode, cert, key, port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv = socket.create_server(("127.0.0.1", int(port)))
    print("listening", flush=True)
    kept = []
    while True:
        c, _ = srv.accept()
        try:
            t = ctx.wrap_socket(c, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head:
                d = t.recv(4096)
                if not d:
                    break
                head += d
            if mode == "refuse":
                t.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                kept.append(t)
            elif mode == "silent":
                kept.append(t)
            else:
                t.close()  # the TCP connection ends without a TLS close
        except (ssl.SSLError, OSError):
            pass

if __name__ == "__main__":
    if sys.argv[1] in ("refuse", "silent", "drop"):
        failing(*sys.argv[1:6])
    elif sys.argv[1] == "server":
        asyncio.run(server(*sys.argv[2:5]))
    elif sys.argv[1] == "chooser":
        asyncio.run(server(*sys.argv[2:5], protocol=Chooser))
    elif sys.argv[1] == "client":
        asyncio.run(client(sys.argv[2]))
    elif sys.argv[1] == "text":
        asyncio.run(text(sys.argv[2]))
    else:
        get(*sys.argv[2:4])
