"""Journeys of the viewer opened on a file, as the desktop or a command
line opens it: the files a person may be handed that are no connection
file, each answered at once with what is wrong."""
import os

from journey import Failed, Journey

# A viewer refusing a file ends within seconds; one stuck on it never ends.
REFUSED_WITHIN = 20


def odd_connection_files_say_why(viewer, server):
    """The viewer started on what is no connection file saved on disk, with
    --exit-on-failure (a table of cases): a named pipe (a FIFO), a `.zul`
    link to one, /dev/zero, a file of 2 MiB, an empty file and one written
    by hand without its [version] group. Each ends
    within seconds with status 4 (invalid connection data), the one line
    on standard error and the start screen naming the file and what is
    wrong. The pipe blocked the viewer in its open with no window, for as
    long as no program wrote into it; /dev/zero was read without end, the
    viewer's memory growing until it was killed; an empty file and the one
    written by hand were said as 'Key file does not have group "version"'."""
    with Journey(viewer, server, pixels=False) as j:
        root = j.home.root
        fifo = os.path.join(root, "pipe.zul")
        os.mkfifo(fifo)
        link = os.path.join(root, "link.zul")
        os.symlink(fifo, link)
        large = os.path.join(root, "large.zul")
        with open(large, "w") as f:
            f.write(f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\nport={j.port}\n")
            f.write("; padding\n" * ((2 << 20) // 10))
        empty = os.path.join(root, "empty.zul")
        open(empty, "w").close()
        # Written by hand, its first two lines left out.
        by_hand = os.path.join(root, "by-hand.zul")
        with open(by_hand, "w") as f:
            f.write(f"[connect]\nhost=127.0.0.1\nport={j.port}\n")
        cases = [
            # entry, words the line and the screen must hold
            (fifo, ["pipe.zul", "Not a regular file", "a connection file saved on disk"]),
            (link, ["link.zul", "Not a regular file"]),
            ("/dev/zero", ["/dev/zero", "Not a regular file"]),
            (large, ["large.zul", "Too large for a connection file"]),
            (empty, ["empty.zul", "The file is empty", "[connect]"]),
            (by_hand, ["by-hand.zul", "No [version] group with format=1.0"]),
        ]
        for entry, words in cases:
            j.open_viewer(entry, args=["--exit-on-failure"])
            try:
                status = j.wait_exit(timeout=REFUSED_WITHIN)
            except Failed:
                j.proc.kill()
                j.proc.wait()
                raise Failed(f"{entry}: the viewer had not ended {REFUSED_WITHIN} s after it started on it")
            lines = [ln for ln in j.viewer_output if ln.startswith("zulviewer: ")]
            line = lines[-1] if lines else ""
            if status != 4:
                raise Failed(f"{entry}: exit status {status}, not 4; output: {j.viewer_output}")
            if any(w not in line for w in words):
                raise Failed(f"{entry}: the failure line {line!r} lacks one of {words}")
            screen = [ln for ln in j.log().splitlines() if "Start screen: " in ln]
            if not screen or any(w not in screen[-1] for w in words[1:]):
                raise Failed(f"{entry}: the start screen said {screen[-1:]}, not all of {words[1:]}")
            print(f"{os.path.basename(entry)}: {line.split(': ', 2)[2].split(' (log: ')[0]}")


OPENING_FILES_JOURNEYS = {
    "odd_connection_files_say_why": odd_connection_files_say_why,
}
