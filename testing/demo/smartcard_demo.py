#!/usr/bin/env python3
# zul-demo-server --smartcard lists the client's card readers: the client
# (zul-demo-connect --smartcard) attaches them, the server's remote
# application establishes a context, lists the readers and releases the
# context through the client's pcscd, and prints the names. A virtual PIV
# card in the virtual reader's first slot is reported as a PIV card.
#
# Needs pcscd and the virtual reader driver (Debian: pcscd, vsmartcard-vpcd);
# exits 77 (skipped) without them, and fails under CI=true (peer_needed).
# When no pcscd answers, one is started with --foreground and stopped at
# the end; the lock file keeps it from racing the smart-card tests, which
# do the same.
import fcntl
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_needed import unavailable  # noqa: E402

PCSCD_SOCKET = "/run/pcscd/pcscd.comm"
VPCD_PORT = 35963
PIV_AID = bytes.fromhex("A00000030800001000")
CARD_ATR = bytes.fromhex("3B80800101")


def pcscd_answers():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(PCSCD_SOCKET)
        return True
    except OSError:
        return False
    finally:
        s.close()


class PivCard:
    """A card in the virtual reader's first slot: the driver's socket
    protocol (2-byte big-endian length, then the bytes; one byte is a power
    or ATR request, more an APDU). SELECT of the PIV application answers
    90 00, every other command 6A 82."""

    def __init__(self):
        self.sock = None
        for _ in range(200):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect(("127.0.0.1", VPCD_PORT))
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


def wait_for_vpcd_port():
    """Whether the driver's port can be listened on as the driver does it
    (any address, SO_REUSEADDR), within 10 s."""
    for _ in range(400):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", VPCD_PORT))
            s.listen(1)
            return True
        except OSError:
            time.sleep(0.025)
        finally:
            s.close()
    return False


def stop_pcscd(process):
    process.terminate()
    process.wait(timeout=10)


def main():
    server_bin, client_bin = sys.argv[1], sys.argv[2]
    pcscd = shutil.which("pcscd") or ("/usr/sbin/pcscd" if os.access("/usr/sbin/pcscd", os.X_OK) else None)
    if pcscd is None or not os.path.exists("/usr/lib/pcsc/drivers/serial/libifdvpcd.so"):
        unavailable("no pcscd or no virtual reader driver (Debian: pcscd, vsmartcard-vpcd)")
    lock = open("/tmp/zul-smartcard-pcscd-test.lock", "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    started = None
    card = None
    server = None
    try:
        if pcscd_answers():
            card = PivCard()
        else:
            # The driver listens on its fixed port when pcscd starts, and
            # pcscd runs on without the reader if that fails ("Address
            # already in use"). The port lies in the range the system hands
            # out to other tests' sockets, so one may hold it for a moment:
            # wait for it, and start again when the slot does not answer.
            for _ in range(3):
                if not wait_for_vpcd_port():
                    unavailable("port %d, where the virtual reader listens, stayed taken by another socket for 10 s "
                                "(ss -tanp 'sport = %d' shows whose)" % (VPCD_PORT, VPCD_PORT))
                started = subprocess.Popen([pcscd, "--foreground"], stdout=subprocess.DEVNULL)
                for _ in range(200):
                    if pcscd_answers():
                        break
                    time.sleep(0.025)
                if not pcscd_answers():
                    unavailable("pcscd started but did not answer within 5 s")
                card = PivCard()
                if card.sock is not None:
                    break
                stop_pcscd(started)
                started = None
        if card is None or card.sock is None:
            unavailable("the virtual reader's slot does not answer on port %d" % VPCD_PORT)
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
            stop_pcscd(started)
        lock.close()


if __name__ == "__main__":
    sys.exit(main())
