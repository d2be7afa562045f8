"""What a test does when a program it needs is missing, one way for every
Python test: on a developer's machine it skips (exit 77, which CTest's
SKIP_RETURN_CODE counts as skipped) with the reason; under CI=true, where
every package is installed, the same is a failure (exit 1), so a missing
package cannot pass for a green run.

  from peer_needed import need_program, unavailable
  need_program("Xvfb", "xvfb")

A shell test ends the same way with `python3 peer_needed.py REASON`.
"""
import os
import shutil
import sys

SKIP = 77


def in_ci():
    return os.environ.get("CI", "").lower() in ("true", "1", "yes")


def unavailable(reason):
    """Ends the test: skipped with `reason`, or failed under CI."""
    if in_ci():
        print(f"FAIL: {reason} (CI installs every package the tests need)")
        sys.exit(1)
    print(f"skipped: {reason}")
    sys.exit(SKIP)


def need_program(program, package):
    """Ends the test as `unavailable` when `program` is not on PATH."""
    # The administrators' folders count too: a program installed in sbin
    # is installed, whether or not the caller's PATH names sbin.
    if not shutil.which(program) and not shutil.which(program, path="/usr/sbin:/sbin"):
        unavailable(f"{program} is not installed (Debian package {package})")


if __name__ == "__main__":
    unavailable(" ".join(sys.argv[1:]) or "a program this test needs is missing")
