"""Checks of the journeys' own helpers that need no display, run by CTest
as one test: a helper that fails here would fail journeys at random."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey import complete_lines  # noqa: E402


def check_complete_lines(folder):
    path = os.path.join(folder, "record.jsonl")
    assert complete_lines(path) == [], "a record not started yet reads as empty"
    line = '{"text": "é"}\n'.encode()
    cut = line.index(b"\xa9")  # inside the two bytes of "é"
    with open(path, "wb") as f:
        f.write(line + line[:cut])
    got = complete_lines(path)
    assert got == ['{"text": "é"}'], f"a line cut inside a character: {got!r}"
    with open(path, "ab") as f:
        f.write(line[cut:])
    got = complete_lines(path)
    assert got == ['{"text": "é"}'] * 2, f"the same line once written whole: {got!r}"


def main():
    with tempfile.TemporaryDirectory() as folder:
        check_complete_lines(folder)
    print("journey helpers: whole lines only, a character cut at the end read next time")


if __name__ == "__main__":
    main()
