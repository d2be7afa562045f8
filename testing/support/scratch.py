"""Temporary folders for Python tests, one way for every test:

  from scratch import scratch_folder, scratch_tree, remove_scratch
  home = scratch_folder("zul-cups-")      # removed by remove_scratch(home)
  with scratch_tree("zul-links-") as d:   # removed when the block ends
      ...
  out = scratch_folder("zul-monkey-", kept=True)  # the run's output: stays

Every folder made here is also removed when the process exits, so a test
that fails before its own clean-up leaves nothing in /tmp. With
ZUL_KEEP_SCRATCH=1 in the environment nothing is removed and each folder's
path is printed to stderr, to look at what a failed run left.
"""
import atexit
import contextlib
import os
import shutil
import sys
import tempfile

_made = set()


def _keep():
    return os.environ.get("ZUL_KEEP_SCRATCH", "") not in ("", "0")


def scratch_folder(prefix="zul-test-", dir=None, kept=False):
    """A new empty folder of this user's only (0700), removed by
    `remove_scratch` or at the latest when the process exits; a `kept`
    one is the run's output and stays."""
    path = tempfile.mkdtemp(prefix=prefix, dir=dir)
    if kept:
        return path
    _made.add(path)
    if _keep():
        print(f"scratch folder kept: {path}", file=sys.stderr)
    return path


def remove_scratch(path):
    """Removes a folder `scratch_folder` made (nothing under ZUL_KEEP_SCRATCH)."""
    _made.discard(path)
    if not _keep():
        shutil.rmtree(path, ignore_errors=True)


@contextlib.contextmanager
def scratch_tree(prefix="zul-test-", dir=None):
    """A scratch folder for the length of a `with` block."""
    path = scratch_folder(prefix, dir)
    try:
        yield path
    finally:
        remove_scratch(path)


@atexit.register
def _remove_left():
    for path in list(_made):
        remove_scratch(path)
