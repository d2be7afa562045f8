"""Ending a helper process a test started, one way for every Python test:
the signal (SIGTERM unless said), then SIGKILL when it has not gone within
the time given, so that a program that misses or ignores the first signal
never holds the test until CTest's time-out.

  from processes import end_process
  end_process(player, timeout=5)

And a port for a helper server to listen on, and the wait until it does
(`free_port`, `wait_port`).
"""
import signal
import socket
import subprocess
import time


def end_process(proc, timeout=10, sig=signal.SIGTERM):
    """Ends `proc` (a subprocess.Popen, or None) if it still runs."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def free_port():
    """A TCP port of the loopback that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, timeout, error=RuntimeError):
    """Waits until something listens on the loopback's `port`; raises
    `error` when `proc` ends first or `timeout` seconds pass."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise error(f"{what} ended with status {proc.returncode} before it listened")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise error(f"{what} never listened on port {port}")
