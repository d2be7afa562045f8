#!/usr/bin/env python3
"""An upgraded WebSocket that never sends its set-up request.

silent_websocket.py SERVER

Starts SERVER (zul-demo-server), opens a WebSocket to it with
python3-websockets (an independent client: the TLS upgrade and the close
are its own) and sends nothing. The server must close it within 20 s,
saying so on its terminal ("stream: no set-up request within 10 s,
closed"); it was held open for as long as the client liked (170 s seen).
Exit 0 on success, 1 on failure.
"""
import asyncio, os, re, ssl, subprocess, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_needed import unavailable

try:
    import websockets
except ImportError:
    unavailable("python3-websockets is not installed (Debian package python3-websockets)")


async def silent(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    started = time.monotonic()
    async with websockets.connect(f"wss://127.0.0.1:{port}/ws", ssl=ctx, subprotocols=["zul"]) as ws:
        try:
            await asyncio.wait_for(ws.wait_closed(), 20)
        except asyncio.TimeoutError:
            return None
        return time.monotonic() - started, ws.close_code


def main():
    server = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        port = None
        lines = []
        for line in server.stdout:
            lines.append(line)
            m = re.search(r"wss://127\.0\.0\.1:(\d+)/ws", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            print("the server printed no address:", "".join(lines))
            return 1
        ended = asyncio.run(silent(port))
        if ended is None:
            print("FAIL: the silent WebSocket was still open 20 s later")
            return 1
        seconds, code = ended
        print(f"the server closed the silent WebSocket after {seconds:.1f} s (close code {code})")
        return 0 if 8 <= seconds <= 20 else 1
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    sys.exit(main())
