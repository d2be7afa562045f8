"""Ending a helper process a test started, one way for every Python test:
the signal (SIGTERM unless said), then SIGKILL when it has not gone within
the time given, so that a program that misses or ignores the first signal
never holds the test until CTest's time-out.

  from processes import end_process
  end_process(player, timeout=5)
"""
import signal
import subprocess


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
