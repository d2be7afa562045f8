"""Journeys of the viewer opened on a file, as the desktop or a command
line opens it: the files a person may be handed that are no connection
file, each answered at once with what is wrong."""
import os

from journey import Failed, Journey
import re
import shutil
import signal
import subprocess
import time
import installed  # noqa: E402
from journey import need_tools, TIMEOUT  # noqa: E402
from processes import end_process  # noqa: E402
from steps import failure_line, private_session_bus  # noqa: E402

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


def opened_from_the_desktop(viewer, server):
    """The viewer installed as a user installs it (`cmake --install` of
    every component into ~/.local, here the private home's, its bin/ on
    PATH as a user's ~/.local/bin is): the desktop entry validates, the
    desktop's MIME database knows a .zul file (by its name, and one without
    the suffix by its first line) as the viewer's connection file, and the
    viewer is the default for that type and for zul:// links; a .zul file
    and a zul:// link opened as the file manager and a browser open them
    (`gio open`) each start the installed viewer through the entry's
    `Exec=zulviewer %u`, whose session the server confirms; so does the
    file given as its file:// URI, as other launchers hand a local file to
    the entry's %u."""
    need_tools(("desktop-file-validate", "desktop-file-utils"), ("update-desktop-database", "desktop-file-utils"),
               ("update-mime-database", "shared-mime-info"), ("xdg-mime", "xdg-utils"), ("gio", "libglib2.0-bin"))
    build = installed.build_folder()
    with Journey(viewer, server) as j:
        inst = installed.install(build, os.path.join(j.home.root, "local"))
        share = os.path.join(inst.prefix, "share")
        entry = os.path.join(share, "applications", "com.belvar.zul.desktop")
        for path in (entry, os.path.join(share, "mime", "packages", "com.belvar.zul.xml"), inst.viewer):
            if not os.path.isfile(path):
                raise Failed(f"the install left no {os.path.relpath(path, inst.prefix)}")
        validate = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=TIMEOUT)
        if validate.returncode != 0 or validate.stdout.strip():
            raise Failed(f"desktop-file-validate: {validate.stdout}{validate.stderr}")
        # The user's session: nothing of the build tree, the prefix's bin/
        # on PATH; the user's data folder is where the install went, and the
        # viewer's own files (the known hosts) live there too.
        env = j.home.env = installed.clean_env(j.home.env, inst)
        j.viewer_bin = inst.viewer
        env["XDG_DATA_HOME"] = share
        env["XDG_CURRENT_DESKTOP"] = "GNOME"
        for tool, folder in (("update-mime-database", "mime"), ("update-desktop-database", "applications")):
            done = subprocess.run([tool, os.path.join(share, folder)], env=env, capture_output=True, text=True,
                                  timeout=TIMEOUT)
            if done.returncode != 0:
                raise Failed(f"{tool} failed: {done.stdout}{done.stderr}")
        j.pin()
        path = j.connection_file(authtoken="demo-token", sessionid="demo")
        bare = os.path.join(j.home.root, "connection")
        shutil.copyfile(path, bare)

        def query(*args):
            done = subprocess.run(["xdg-mime", "query", *args], env=env, capture_output=True, text=True,
                                  timeout=TIMEOUT)
            return done.stdout.strip() or f"(nothing; status {done.returncode}: {done.stderr.strip()})"
        answers = [(("filetype", path), "application/x-zul"), (("filetype", bare), "application/x-zul"),
                   (("default", "application/x-zul"), "com.belvar.zul.desktop"),
                   (("default", "x-scheme-handler/zul"), "com.belvar.zul.desktop")]
        wrong = [f"xdg-mime query {' '.join(a)}: {query(*a)!r}, not {want!r}" for a, want in answers
                 if query(*a) != want]
        if wrong:
            raise Failed("; ".join(wrong))

        installed_viewer = os.path.realpath(inst.viewer)

        def viewers():
            """The installed viewers running (the prefix is this journey's
            own), oldest first, with their arguments."""
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.path.realpath(f"/proc/{pid}/exe") != installed_viewer:
                        continue
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        args = [a.decode(errors="replace") for a in f.read().split(b"\0")[1:-1]]
                    with open(f"/proc/{pid}/stat") as f:
                        started = int(f.read().rsplit(")", 1)[1].split()[19])
                except OSError:
                    continue
                found.append((started, int(pid), " ".join(args)))
            return [(pid, args) for _, pid, args in sorted(found)]
        url = f"zul://{j.url_host}:{j.port}?authToken=demo-token&transport=websocket#demo"
        seen = []
        try:
            for count, (target, what) in enumerate(((path, "the .zul file"), (url, "the zul:// link")), 1):
                # The viewer gio starts inherits its output: a file, not a
                # pipe that would stay open while the viewer runs.
                output = os.path.join(j.home.root, f"gio-open-{count}.txt")
                with open(output, "w") as out:
                    opened = subprocess.run(["gio", "open", target], env=env, stdout=out, stderr=subprocess.STDOUT,
                                            timeout=TIMEOUT)
                if opened.returncode != 0:
                    raise Failed(f"gio open {what} failed: {open(output).read()}")
                j.wait(lambda: len(viewers()) >= count, f"started the installed viewer on {what}")
                seen = viewers()
                j.wait(lambda: len([e for e in j.record() if e["event"] == "session_confirmed"]) >= count,
                       f"confirmed the session of {what} (the viewer was started with {seen[-1][1]!r})")
                print(f"{what}: the installed viewer was started with {seen[-1][1]!r}")
            # GLib hands a local file to %u as its path; other launchers may
            # hand its file:// URI, which must open the same file.
            j.open_viewer(f"file://{path}", pin=False)
            j.wait(lambda: len([e for e in j.record() if e["event"] == "session_confirmed"]) >= 3,
                   "confirmed the session of the .zul file given as its file:// URI")
        finally:
            started = [pid for pid, _ in viewers() if not j.proc or pid != j.proc.pid]
            for pid in started:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            for pid in started:
                end = time.monotonic() + TIMEOUT
                while os.path.exists(f"/proc/{pid}") and time.monotonic() < end:
                    time.sleep(0.05)
                if os.path.exists(f"/proc/{pid}"):
                    os.kill(pid, signal.SIGKILL)


def opened_from_the_desktop_while_it_runs(viewer, server):
    """With the viewer already running (the one instance on the session
    bus), connection files opened from the desktop (xdg-open, as a file
    manager's double-click does, through the viewer's desktop entry and
    MIME type in the home's databases) and from a terminal go to the running
    viewer, and each entry is handled as a fresh start handles it: a good
    file connects, a broken one gets a window saying why, a file that is
    not there says so (it is never taken for a host name), two files at
    once open two sessions; every start that handed over ends with status
    0 and only the first viewer runs on. The running viewer once opened
    only the first entry that read and did nothing at all for a broken
    file or a missing one (a missing path went over as "zul://gone.zul")."""
    need_tools(("xdg-open", "xdg-utils"), ("update-mime-database", "shared-mime-info"),
               ("update-desktop-database", "desktop-file-utils"), ("dbus-daemon", "dbus"))
    with Journey(viewer, server, pixels=False) as j:
        bus = private_session_bus()
        if not bus:
            raise Failed("dbus-daemon printed no address")
        address, daemon = bus
        try:
            env = j.home.env
            env["DBUS_SESSION_BUS_ADDRESS"] = address
            env["XDG_CURRENT_DESKTOP"] = "GNOME"
            source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "viewer", "data")
            share = env["XDG_DATA_HOME"]
            os.makedirs(os.path.join(share, "mime", "packages"))
            os.makedirs(os.path.join(share, "applications"))
            shutil.copy(os.path.join(source, "com.belvar.zul.xml"), os.path.join(share, "mime", "packages"))
            with open(os.path.join(source, "com.belvar.zul.desktop")) as f:
                entry = f.read().replace("Exec=zulviewer ", f"Exec={os.path.realpath(viewer)} ")
            with open(os.path.join(share, "applications", "com.belvar.zul.desktop"), "w") as f:
                f.write(entry)
            for tool, folder in (("update-mime-database", "mime"), ("update-desktop-database", "applications")):
                done = subprocess.run([tool, os.path.join(share, folder)], env=env, capture_output=True, text=True,
                                      timeout=TIMEOUT)
                if done.returncode != 0:
                    raise Failed(f"{tool} failed: {done.stdout}{done.stderr}")

            j.open_viewer(start_view=True, standalone=False)
            j.window()
            j.wait_log("Header bar buttons: ")  # the start view is up: the instance is on the bus
            good = j.connection_file(authtoken="demo-token", sessionid="demo")
            other = os.path.join(j.home.root, "other.zul")
            shutil.copyfile(good, other)
            broken = os.path.join(j.home.root, "broken port.zul")
            with open(broken, "w") as f:
                f.write(f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\nport={j.port}x\n")
            log = j.home.log_text
            confirmed = lambda: len([e for e in j.record() if e["event"] == "session_confirmed"])  # noqa: E731
            screens = lambda: [ln for ln in log().splitlines() if "Start screen: " in ln]  # noqa: E731
            cases = [
                # what, the command, sessions confirmed after it, what a new start screen must say
                ("xdg-open of a good file", ["xdg-open", good], 1, None),
                ("xdg-open of a file whose port is no number", ["xdg-open", broken], 1,
                 ["broken port.zul", f"port={j.port}x"]),
                ("a missing file named on the command line", [viewer, "gone.zul"], 1,
                 ["gone.zul", "No such file or directory"]),
                ("two files on the command line", [viewer, "journey.zul", other], 3, None),
            ]
            for n, (what, command, sessions, words) in enumerate(cases):
                shown = len(screens())
                output = os.path.join(j.home.root, f"start-{n}.txt")
                with open(output, "w") as out:
                    done = subprocess.run(command, env=env, cwd=j.home.root, stdout=out, stderr=subprocess.STDOUT,
                                          timeout=TIMEOUT)
                if done.returncode != 0:
                    raise Failed(f"{what}: {command[0]} ended with status {done.returncode}: {open(output).read()}")
                if words:
                    j.wait(lambda: any(all(w in ln for w in words) for ln in screens()[shown:]),
                           f"showed a window saying {words} for {what} (the running viewer's start screens since: "
                           f"{screens()[shown:]}; connects asked: {re.findall(r'Connect requested: (.*)', log())})")
                j.wait(lambda: confirmed() >= sessions, f"confirmed {sessions} sessions after {what}")
                if j.proc.poll() is not None:
                    raise Failed(f"the running viewer ended (status {j.proc.returncode}) after {what}")
            time.sleep(1)
            if confirmed() != 3:
                raise Failed(f"the server confirmed {confirmed()} sessions, not 3")
            mine = os.path.realpath(viewer)
            running = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.path.realpath(f"/proc/{pid}/exe") == mine and \
                            f"DBUS_SESSION_BUS_ADDRESS={address}".encode() in open(f"/proc/{pid}/environ", "rb").read():
                        running.append(int(pid))
                except OSError:
                    continue
            if running != [j.proc.pid]:
                raise Failed(f"viewers of this bus running: {running}, not only the first ({j.proc.pid})")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the running viewer ended with status {j.proc.returncode} on SIGTERM")
        finally:
            end_process(daemon, TIMEOUT)


def connection_files_as_editors_save_them(viewer, server):
    """A connection file carrying the sign-in user and password, as people
    and their editors save it (a table of cases): line feeds, CR LF, a UTF-8
    byte order mark, UTF-16 with its mark (a Windows editor's "Unicode"),
    and keys the viewer does not know, a key twice (the last one counts)
    and a group of another program: each signs in and the server confirms
    its session, and the password is on no line of the log or the terminal.
    The marked files once failed with "[version]" (its mark unseen) or a
    line of garbage being "not a key-value pair"."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        user, password = j.credentials["user"], j.credentials["password"]
        text = (f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\nport={j.port}\ntransport=websocket\n"
                f"user={user}\npassword={password}\n")
        cases = [
            ("line feeds", text.encode()),
            ("CR LF", text.replace("\n", "\r\n").encode()),
            ("a UTF-8 byte order mark", b"\xef\xbb\xbf" + text.encode()),
            ("UTF-16 with its mark and CR LF", text.replace("\n", "\r\n").encode("utf-16")),
            ("unknown and doubled keys, another program's group",
             (text.replace("host=127.0.0.1\n", "host=not-this-one.invalid\nhost=127.0.0.1\ncolour=blue\n")
              + "[other program]\nwindow=3\n").encode()),
        ]
        for n, (what, data) in enumerate(cases, 1):
            path = os.path.join(j.home.root, f"case {n}.zul")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            j.open_viewer(path, args=["--exit-on-failure"])
            j.wait(lambda: "Flow state: connected" in j.log() or j.proc.poll() is not None,
                   f"signed in with the file saved with {what}")
            if j.proc.poll() is not None:
                raise Failed(f"the file saved with {what} did not connect: status {j.proc.returncode}, "
                             f"{failure_line(j)!r}")
            j.wait(lambda: len([e for e in j.record() if e["event"] == "session_confirmed"]) >= n,
                   f"confirmed the session of the file saved with {what}")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer of the file saved with {what} ended with status {j.proc.returncode}")
            told = [ln for ln in j.log().splitlines() + j.viewer_output if password in ln]
            if told:
                raise Failed(f"the password of the file saved with {what} was logged or printed: {told[:2]}")


def open_connection_file_from_the_file_menu(viewer, server):
    """File > Open (Control+O, as the menu shows it) on the start view: the
    file chooser opens; Escape cancels it and nothing is connected; a file
    whose port is no number says so on the start view (the alert names the
    file) and the field takes the next entry; a good file (the session's
    token in it) connects in the same window: the server confirms the
    session and no second window opens."""
    with Journey(viewer, server) as j:
        bad = os.path.join(j.home.root, "bad-port.zul")
        with open(bad, "w") as f:
            f.write(f"[version]\nformat=1.0\n\n[connect]\nhost=127.0.0.1\nport={j.port}x\n")
        good = j.connection_file(authtoken="demo-token", sessionid="demo")
        j.open_viewer(start_view=True)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        chooser = lambda: j.windows("Open Connection File")  # noqa: E731

        def open_chooser():
            return j.open_by_key(window, "ctrl+o", "Open Connection File", "opened the file chooser with Control+O")[0]

        def choose(path):
            dialog = open_chooser()
            j.activate(dialog)
            time.sleep(0.5)
            j.key("ctrl+l")  # the location field
            time.sleep(0.3)
            j.type(path)
            time.sleep(0.3)
            j.key("Return")
            j.wait(lambda: not chooser(), "closed the file chooser")

        dialog = open_chooser()
        j.activate(dialog)
        time.sleep(0.5)
        j.key("Escape")
        j.wait(lambda: not chooser(), "cancelled the file chooser with Escape")
        j.wait_log("Open Connection File cancelled")

        choose(bad)
        j.wait_log("Alert: Invalid Connection File")
        said = [ln for ln in j.log().splitlines() if "Start screen: " in ln][-1]
        if "bad-port.zul" not in said or f"port={j.port}x" not in said:
            raise Failed(f"the start screen did not name the file and its port: {said}")
        j.key("Return")  # the alert's OK
        time.sleep(0.5)

        choose(good)
        j.wait_log("Flow state: connected")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session of the opened file")
        if len(j.windows()) != 1:
            raise Failed(f"opening the file showed {len(j.windows())} windows, not the one it was asked from")


OPENING_FILES_JOURNEYS = {
    "odd_connection_files_say_why": odd_connection_files_say_why,
    "opened_from_the_desktop": opened_from_the_desktop,
    "opened_from_the_desktop_while_it_runs": opened_from_the_desktop_while_it_runs,
    "connection_files_as_editors_save_them": connection_files_as_editors_save_them,
    "open_connection_file_from_the_file_menu": open_connection_file_from_the_file_menu,
}
