"""Runs one journey, as CTest does: run.py <name> <zulviewer> <zul-demo-server>
(the same arguments as journeys.py takes when run itself); `run.py --list`
prints every journey's name, one a line, the list CMake registers.

The registry is imported here rather than run as the program: Python keeps
the compiled form of a module it imports (in __pycache__, or where
PYTHONPYCACHEPREFIX says), never of the program it runs, and compiling
the journeys for every journey took most of the CPU each one spent before
its first step."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journeys  # noqa: E402

if sys.argv[1:] == ["--list"]:
    print("\n".join(sorted(journeys.JOURNEYS)))
    sys.exit(0)
sys.exit(journeys.run(journeys.JOURNEYS))
