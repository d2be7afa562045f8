"""Runs one journey, as CTest does: run.py <name> <zulviewer> <zul-demo-server>
(the same arguments as journeys.py takes when run itself); `run.py --list`
prints every journey's name, one a line, the list CMake registers.

journeys.py is imported here rather than run as the program: Python keeps
the compiled form of a module it imports (in __pycache__, or where
PYTHONPYCACHEPREFIX says), never of the program it runs, and compiling
that file's 11,000 lines took about 0.2 of the 0.3 CPU-seconds each
journey spent before its first step. The journey modules that import
journeys for its helpers get this same module, not a second copy."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journeys  # noqa: E402

if sys.argv[1:] == ["--list"]:
    print("\n".join(sorted(journeys.JOURNEYS)))
    sys.exit(0)
sys.exit(journeys.run(journeys.JOURNEYS))
