"""A pcscd for the tests, with the virtual reader driver (Debian:
vsmartcard-vpcd), as the C++ smart-card tests start theirs
(framework/features/smartcard/tests/pcscd_peer.hpp): one at a time on the
machine, under the lock every user of a test pcscd takes.

The driver listens on one port per slot (two slots) when pcscd starts, and
pcscd runs on without the reader when one of them is taken ("Address
already in use"). The system's configuration puts them at 35963 and 35964,
in the range the system hands out to outgoing connections, where any other
test's connection may hold one for as long as it lives. A pcscd started
here gets a configuration of its own, in a temporary folder, with ports that
can be listened on below that range.
"""
import fcntl
import os
import shutil
import socket
import subprocess
import time
from scratch import scratch_folder, remove_scratch  # noqa: E402

PCSCD_SOCKET = "/run/pcscd/pcscd.comm"
LOCK = "/tmp/zul-smartcard-pcscd-test.lock"
SYSTEM_CONFIG = "/etc/reader.conf.d/vpcd"
DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
SYSTEM_PORT = 35963
SLOTS = 2


def pcscd_program():
    """pcscd's path, or None."""
    return shutil.which("pcscd") or ("/usr/sbin/pcscd" if os.access("/usr/sbin/pcscd", os.X_OK) else None)


def pcscd_answers():
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(PCSCD_SOCKET)
            return True
        except OSError:
            return False


def take_lock(timeout=None):
    """The lock's open file, held; None when `timeout` seconds passed first."""
    f = open(LOCK, "a")
    end = None if timeout is None else time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | (0 if end is None else fcntl.LOCK_NB))
            return f
        except BlockingIOError:
            if time.monotonic() > end:
                f.close()
                return None
            time.sleep(0.2)


def can_listen(port):
    """Whether `port` can be listened on as the driver does it (any
    address, SO_REUSEADDR)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
            s.listen(1)
            return True
        except OSError:
            return False


def free_base(below=None):
    """A base port whose slots' ports can all be listened on now, below the
    outgoing range, tried from the top of that gap down (below `below` when
    given); None when none."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    top = low - SLOTS if low >= 1024 + 2 * SLOTS else 65535 - SLOTS
    if below is not None and below <= top:
        top = below - SLOTS
    base = top
    for _ in range(2000):
        if base < 1024:
            break
        if all(can_listen(base + s) for s in range(SLOTS)):
            return base
        base -= SLOTS
    return None


def write_config(folder, base):
    """The driver's entry in `folder`, as the system's names it but with
    the slots from `base` up."""
    library = DRIVER
    try:
        with open(SYSTEM_CONFIG) as f:
            for line in f:
                if line.strip().startswith("LIBPATH"):
                    library = line.strip()[len("LIBPATH"):].strip()
    except OSError:
        pass
    with open(os.path.join(folder, "vpcd"), "w") as f:
        f.write(f'FRIENDLYNAME "Virtual PCD"\nDEVICENAME   /dev/null:0x{base:X}\n'
                f"LIBPATH      {library}\nCHANNELID    0x{base:X}\n")


def listens(pid, port):
    """Whether process `pid` listens on TCP `port` (/proc/net/tcp: its
    listening sockets' inodes among the process's descriptors)."""
    inodes = set()
    try:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(f"socket:[{fields[9]}]")
        folder = f"/proc/{pid}/fd"
        return any(os.readlink(os.path.join(folder, fd)) in inodes for fd in os.listdir(folder))
    except OSError:
        return False


class NotStarted(RuntimeError):
    """pcscd did not start or did not answer (no reader tried)."""


class Pcscd:
    """pcscd started with a configuration of its own: `port` is the first
    slot's, `proc` the process (None once stopped). Raises NotStarted when
    pcscd does not answer, RuntimeError when it comes up without the
    reader, each with what went wrong."""

    def __init__(self, program, stdout=subprocess.DEVNULL, stderr=None):
        self.proc = None
        self.folder = scratch_folder("zul-pcscd-")
        below = None
        why = "not tried"
        for _ in range(3):
            base = free_base(below)
            if base is None:
                why = f"no {SLOTS} neighbouring free ports for the virtual reader below the outgoing range"
                break
            below = base
            write_config(self.folder, base)
            self.proc = subprocess.Popen([program, "--foreground", "--config", self.folder], stdout=stdout,
                                         stderr=stderr)
            end = time.monotonic() + 10
            while not pcscd_answers() and self.proc.poll() is None and time.monotonic() < end:
                time.sleep(0.025)
            if not pcscd_answers():
                self.close()
                raise NotStarted("pcscd started but did not answer within 10 s (it creates /run/pcscd: run as "
                                 "root, or start the system's pcscd)")
            # The reader is up before pcscd answers: its driver listens on
            # the first slot's port then, or it failed.
            if listens(self.proc.pid, base):
                self.port = base
                return
            why = (f"pcscd started without its Virtual PCD reader three times (the driver could not listen on "
                   f"the ports it was given, last {base} and {base + 1}: ss -tanp 'sport = {base}' shows whose)")
            self.stop()
        remove_scratch(self.folder)
        raise RuntimeError(why)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def close(self):
        self.stop()
        remove_scratch(self.folder)
