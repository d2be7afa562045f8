#!/usr/bin/env python3
# zul-demo-server --smartcard lists the client's card readers: the client
# (zul-demo-connect --smartcard) attaches them, the server's remote
# application establishes a context, lists the readers and releases the
# context through the client's pcscd, and prints the names. A virtual PIV
# card in the virtual reader's first slot is reported as a PIV card.
#
# Needs pcscd and the virtual reader driver (Debian: pcscd, vsmartcard-vpcd);
# exits 77 (skipped) without them, and fails under CI=true (peer_needed).
# When no pcscd answers, one is started with --foreground (with the virtual
# reader on ports of its own: testing/support/virtual_reader.py) and stopped
# at the end; the lock file keeps it from racing the smart-card tests, which
# do the same.
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_needed import unavailable  # noqa: E402
import virtual_reader  # noqa: E402

PIV_AID = bytes.fromhex("A00000030800001000")
CARD_ATR = bytes.fromhex("3B80800101")


class PivCard:
    """A card in the virtual reader's first slot: the driver's socket
    protocol (2-byte big-endian length, then the bytes; one byte is a power
    or ATR request, more an APDU). SELECT of the PIV application answers
    90 00, every other command 6A 82. `port`: the slot's."""

    def __init__(self, port):
        self.sock = None
        for _ in range(200):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect(("127.0.0.1", port))
                self.sock = s
                break
            except OSError:
                s.close()
                time.sleep(0.025)
        if self.sock is not None:
            self.thread = threading.Thread(target=self.serve, daemon=True)
            self.thread.start()

    def read_all(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def send(self, data):
        self.sock.sendall(len(data).to_bytes(2, "big") + data)

    def serve(self):
        try:
            while True:
                head = self.read_all(2)
                if head is None:
                    return
                msg = self.read_all(int.from_bytes(head, "big"))
                if msg is None:
                    return
                if len(msg) == 1:
                    if msg[0] == 4:
                        self.send(CARD_ATR)
                    continue
                select = len(msg) >= 5 and msg[1] == 0xA4 and msg[2] == 0x04 and msg[5:] == PIV_AID
                self.send(b"\x90\x00" if select else b"\x6a\x82")
        except OSError:
            return

    def remove(self):
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()


def main():
    server_bin, client_bin = sys.argv[1], sys.argv[2]
    pcscd = virtual_reader.pcscd_program()
    if pcscd is None or not os.path.exists(virtual_reader.DRIVER):
        unavailable("no pcscd or no virtual reader driver (Debian: pcscd, vsmartcard-vpcd)")
    lock = virtual_reader.take_lock()
    started = None
    card = None
    server = None
    try:
        port = virtual_reader.SYSTEM_PORT
        if not virtual_reader.pcscd_answers():
            try:
                started = virtual_reader.Pcscd(pcscd, stdout=subprocess.DEVNULL)
            except RuntimeError as e:
                unavailable(str(e))
            port = started.port
        card = PivCard(port)
        if card.sock is None:
            unavailable("the virtual reader's slot does not answer on port %d" % port)
        server = subprocess.Popen([server_bin, "--smartcard", "--seconds", "60"], stdout=subprocess.PIPE, text=True)
        first = server.stdout.readline().split()
        if len(first) < 5 or first[0] != "listening":
            print("unexpected first line:", first)
            return 1
        url, fingerprint = first[2], first[4]
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(server.stdout), daemon=True)
        reader.start()
        client = subprocess.run([client_bin, url, "--fingerprint", fingerprint, "--seconds", "2", "--smartcard"],
                                capture_output=True, text=True, timeout=60)
        print(client.stdout)
        print(client.stderr, file=sys.stderr)
        server.terminate()
        server.wait(timeout=10)
        reader.join(timeout=10)
        print("".join(lines))
        if client.returncode != 0:
            print("client exit status", client.returncode)
            return 1
        if "smartcard: status active" not in client.stdout.splitlines():
            print("the client never attached its readers")
            return 1
        said = [l.rstrip("\n") for l in lines]
        for wanted in ("smartcard: the client attached its readers", "smartcard: context released",
                       "smartcard: card types: PIV %s; MS-GIDS none" % CARD_ATR.hex().upper()):
            if wanted not in said:
                print("missing:", wanted)
                return 1
        readers = [l for l in said if l.startswith('smartcard: reader "')]
        if not readers or not any("Virtual PCD" in l for l in readers):
            print("the virtual reader was not listed")
            return 1
        if "smartcard: readers: %d" % len(readers) not in said:
            print("the reader count does not match the names")
            return 1
        return 0
    finally:
        if server is not None and server.poll() is None:
            server.terminate()
            server.wait(timeout=10)
        if card is not None:
            card.remove()
        if started is not None:
            started.close()
        lock.close()


if __name__ == "__main__":
    sys.exit(main())
