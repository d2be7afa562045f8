"""The viewer as a person installs it: `cmake --install` of the build into a
prefix, and the installed programs started from there with nothing of the
build tree around them (no variable, no library path, the build folder not
on PATH)."""
import os
import re
import signal
import subprocess
import sys
import time

from journey import TIMEOUT, Failed, Journey, need_tools

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.realpath(os.path.join(HERE, "..", ".."))
CHECK_TRUSTED = os.path.join(SOURCE, "framework", "features", "extensions", "check-trusted-executables")


def cache_value(build, name):
    """A setting of the build's CMake cache, or None."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
        for line in f:
            found = re.match(re.escape(name) + r":[A-Z]+=(.*)$", line.rstrip("\n"))
            if found:
                return found.group(1)
    return None


class Installed:
    """The build installed into `prefix` (every component): where its files
    are, by what they are."""

    def __init__(self, prefix, libdir):
        self.prefix = prefix
        self.private = os.path.join(prefix, libdir, "zulviewer")
        self.viewer = os.path.join(prefix, "bin", "zulviewer")
        self.usb_devices = os.path.join(prefix, "bin", "zul-usb-devices")
        self.daemon = os.path.join(prefix, "sbin", "ivousbd-IOUSBHost")
        self.extension = os.path.join(self.private, "libexec", "zulwebrtcredirextension")
        # What an installation holds, relative to the prefix: the programs
        # a person starts, the private library folder, the viewer's data,
        # the desktop's files; no header, no test or bench program.
        self.expected = {
            "bin/zulviewer", "bin/zul-usb-devices", "sbin/ivousbd-IOUSBHost",
            f"{libdir}/zulviewer/libZulCocoaFramework.so.0", f"{libdir}/zulviewer/libzulauth.so.1",
            f"{libdir}/zulviewer/libexec/zulwebrtcredirextension",
            f"{libdir}/zulviewer/libexec/zulextensionswatchdog",
            f"{libdir}/zulviewer/share/extensions/zulwebrtcredirextension.json",
            f"{libdir}/zulviewer/share/webrtcredir/zul-webrtc-redir-client.html",
            f"{libdir}/zulviewer/share/trusted-executables",
            "share/applications/com.belvar.zul.desktop", "share/mime/packages/com.belvar.zul.xml",
            "share/gnome-shell/search-providers/com.belvar.zul.search-provider.ini",
        }
        # The viewer's data: what the build copies beside its program.
        resources = os.path.join(SOURCE, "viewer", "ui", "resources")
        for root, _, names in os.walk(resources):
            self.expected |= {os.path.join("share", "zulviewer", os.path.relpath(os.path.join(root, n), resources))
                              for n in names}

    def files(self):
        """Every file and link below the prefix, relative to it; a versioned
        library and its soname link count as the soname."""
        out = set()
        for root, _, names in os.walk(self.prefix):
            for name in names:
                rel = os.path.relpath(os.path.join(root, name), self.prefix)
                out.add(re.sub(r"(\.so\.\d+)(\.\d+)+$", r"\1", rel))
        return out


def install(build, prefix):
    """`cmake --install <build> --prefix <prefix>`, all components, as a
    person runs it."""
    done = subprocess.run([os.environ.get("ZUL_CMAKE", "cmake"), "--install", build, "--prefix", prefix],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise Failed(f"cmake --install {build} --prefix {prefix} failed: {done.stdout}{done.stderr}")
    libdir = cache_value(build, "CMAKE_INSTALL_LIBDIR") or "lib"
    return Installed(prefix, libdir)


def build_folder():
    build = os.environ.get("ZUL_BUILD_DIR")
    if not build:
        raise Failed("ZUL_BUILD_DIR (the build folder to install from) is not set")
    return build


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def check_installed_files(inst, build):
    """The install holds what it should and nothing else, and no installed
    program or library looks for libraries in the build tree or the
    sources: every RUNPATH entry is relative to the file ($ORIGIN), and the
    framework library each program needs is found through it inside the
    prefix. Returns a line per ELF file for the journey's output."""
    files = inst.files()
    missing, extra = sorted(inst.expected - files), sorted(files - inst.expected)
    if missing or extra:
        raise Failed(f"the install's files differ from what an installation holds: missing {missing}, extra {extra}")
    forbidden = {os.path.realpath(build), SOURCE}
    lines, faults = [], []
    real_files = sorted(os.path.relpath(os.path.join(root, n), inst.prefix) for root, _, names in os.walk(inst.prefix)
                        for n in names)
    for rel in real_files:
        path = os.path.join(inst.prefix, rel)
        if os.path.islink(path):
            continue
        if not is_elf(path):
            with open(path, "rb") as f:
                text = f.read()
            faults += [f"{rel} names {f}" for f in forbidden if f.encode() in text]
            continue
        dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, timeout=TIMEOUT).stdout
        paths = [p for m in re.finditer(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
                 for p in m.group(1).split(":")]
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
        lines.append(f"{rel}: RUNPATH {':'.join(paths) or '(none)'}")
        for p in paths:
            if not p.startswith("$ORIGIN") or any(f in p for f in forbidden):
                faults.append(f"{rel} has the RUNPATH entry {p!r}")
        for lib in needed:
            if not lib.startswith(("libZulCocoaFramework", "libzulauth")):
                continue
            here = os.path.dirname(path)
            found = [p.replace("$ORIGIN", here) for p in paths if os.path.exists(os.path.join(p.replace("$ORIGIN", here), lib))]
            if not found or not os.path.realpath(found[0]).startswith(os.path.realpath(inst.prefix) + os.sep):
                faults.append(f"{rel} needs {lib}, which its RUNPATH {paths} does not find in the prefix")
    for program in (inst.viewer, inst.extension):
        if f"{os.path.relpath(program, inst.prefix)}: RUNPATH (none)" in lines:
            faults.append(f"{os.path.relpath(program, inst.prefix)} has no RUNPATH")
    if faults:
        raise Failed("; ".join(faults))
    # The extension host starts the installed extension only when the
    # installed list names it with its digest.
    trusted = subprocess.run([sys.executable, CHECK_TRUSTED, os.path.join(inst.private, "share")], capture_output=True,
                             text=True, timeout=TIMEOUT)
    if trusted.returncode != 0:
        raise Failed(f"check-trusted-executables on the installed data folder: {trusted.stdout}{trusted.stderr}")
    return lines


def clean_env(env, inst):
    """The environment a user's session has: nothing of the build (no ZUL_*
    variable, no library path or preload), PATH the prefix's bin/ and the
    system's."""
    out = {k: v for k, v in env.items() if not k.startswith(("ZUL_", "LD_", "GIO_", "GST_", "XDG_DATA_DIRS"))}
    out["PATH"] = os.pathsep.join((os.path.join(inst.prefix, "bin"), "/usr/local/bin", "/usr/bin", "/bin"))
    return out


def mapped_files(pid):
    try:
        with open(f"/proc/{pid}/maps") as f:
            return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
    except OSError:
        return set()


def check_runs_from_prefix(pid, inst, build, libraries):
    """The process runs the installed program on the installed libraries,
    nothing mapped from the build tree."""
    exe = os.path.realpath(f"/proc/{pid}/exe")
    if exe != os.path.realpath(inst.viewer):
        raise Failed(f"the viewer running is {exe}, not the installed {inst.viewer}")
    mapped = mapped_files(pid)
    prefix = os.path.realpath(inst.prefix) + os.sep
    for lib in libraries:
        if not any(os.path.basename(m).startswith(lib) and m.startswith(prefix) for m in mapped):
            raise Failed(f"the installed viewer has no {lib} of the prefix loaded: "
                         f"{sorted(m for m in mapped if 'zul' in m.lower())}")
    build_tree = os.path.realpath(build) + os.sep
    from_build = sorted(m for m in mapped if m.startswith(build_tree))
    if from_build:
        raise Failed(f"the installed viewer has files of the build tree loaded: {from_build}")


def unprivileged(command):
    """The command as a user without root (nobody when the journey runs as
    root), on a terminal (script), so that the daemon says why it stops
    there whether or not a journal listens."""
    if os.geteuid() == 0:
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
    return ["script", "-qec", " ".join(f"'{c}'" for c in command), "/dev/null"]


def process_ended(pid):
    """Whether the process is gone (or a zombie nobody reaped yet)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (OSError, IndexError):
        return True


def until(done, what, timeout):
    """Waits for `done` whatever became of the viewer (Journey.wait stops
    at a viewer that ended with an error, as a killed one does)."""
    end = time.monotonic() + timeout
    while not done():
        if time.monotonic() > end:
            raise Failed(f"never {what} (within {timeout} s)")
        time.sleep(0.05)


def sign_in_installed(j, build):
    """Installs the build into the journey's home and signs in with the
    installed viewer, started in a user's clean environment; returns the
    install and the process ids of the WebRTC extension the session
    started and of the watchdog watching it."""
    # Others may enter the folders on the way to the prefix (nobody runs
    # the daemon from there); they list nothing.
    os.chmod(j.home.root, 0o711)
    inst = install(build, os.path.join(j.home.root, "prefix"))
    for line in check_installed_files(inst, build):
        print(line)
    j.home.env = clean_env(j.home.env, inst)
    j.viewer_bin = inst.viewer
    j.open_viewer(j.connection_file())
    j.wait_log("Flow state: authenticationPrompt")
    window = j.window()
    j.activate(window)
    j.type(j.credentials["user"])
    j.key("Tab")
    j.type(j.credentials["password"])
    j.key("Return")
    j.wait_log("Flow state: connected")
    j.wait_log("Display mapped: 1 heads")
    j.wait(lambda: any(e["event"] == "session_confirmed" for e in j.record()), "confirmed the session")
    j.wait(lambda: j.shows_pattern(window), "showed the desktop in the installed viewer's window")
    found = j.wait(lambda: re.search(r"Extension 'zulwebrtcredirextension' started with id '\d+' \(PID: (\d+)\)",
                                     j.log()), "started the installed WebRTC extension")
    extension = int(found.group(1))
    j.extensions = getattr(j, "extensions", []) + [extension]
    if "Failed to spawn watchdog" in j.log():
        raise Failed("the viewer could not start the extensions' watchdog: "
                     f"{[ln for ln in j.log().splitlines() if 'watchdog' in ln]}")
    watchdog = int(j.wait(lambda: re.search(r"Spawned watchdog \(PID: (\d+)\)", j.log()),
                          "spawned the extensions' watchdog").group(1))
    return inst, window, extension, watchdog


def end_leftovers(j):
    """Ends the extensions a failed journey may have left running."""
    for pid in getattr(j, "extensions", []):
        if not process_ended(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def installed_viewer_signs_in(viewer, server):
    """The build installed as a person installs it (`cmake --install build
    --prefix DIR`, every component): the install holds the programs, the
    private library folder, the viewer's data and the desktop's files and
    nothing else (no header, no test or bench program); every RUNPATH is
    relative to its file and no installed file names the build tree. The
    installed zulviewer, started from the prefix with a user's clean
    environment (no ZUL_ variable, no library path, PATH the prefix's
    bin/), signs in to the demo server by typing the user and password:
    the server confirms the session, the window shows the desktop, and the
    process runs the installed program on the installed framework and
    authentication library with nothing of the build tree mapped; the
    session starts the installed WebRTC extension (the prefix's program,
    trusted by the installed list), which connects its channel and loads
    its installed page. The installed `zul-usb-devices --help` lists its options, and the installed
    `ivousbd-IOUSBHost` started without root says it needs root (status
    108)."""
    need_tools(("readelf", "binutils"), ("script", "bsdutils"), ("setpriv", "util-linux"))
    build = build_folder()
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True) as j:
        inst, window, extension_pid, watchdog_pid = sign_in_installed(j, build)
        check_runs_from_prefix(j.proc.pid, inst, build, ("libZulCocoaFramework.so", "libzulauth.so"))
        watchdog = os.path.realpath(f"/proc/{watchdog_pid}/exe")
        if watchdog != os.path.realpath(os.path.join(inst.private, "libexec", "zulextensionswatchdog")):
            raise Failed(f"the extensions' watchdog running is {watchdog!r}, not the installed one")
        first_party = os.path.join(os.path.realpath(inst.private), "share", "extensions")
        if f"Looking for 1st party extensions inside folder: '{first_party}'" not in j.log():
            found = [ln for ln in j.log().splitlines() if "1st party extensions" in ln]
            raise Failed(f"the installed viewer did not look for its extensions in {first_party}: {found}")
        # The session starts the installed WebRTC extension (first party,
        # trusted by the installed list), which finds its installed page.
        extension = os.path.realpath(f"/proc/{extension_pid}/exe")
        if extension != os.path.realpath(inst.extension):
            raise Failed(f"the WebRTC extension running is {extension!r}, not the installed {inst.extension}")
        j.wait_log("webrtc-signaling' - Extension connected")
        page = os.path.join(os.path.realpath(inst.private), "share", "webrtcredir", "zul-webrtc-redir-client.html")
        extension_log = os.path.join(j.home.root, "state", "com.belvar.zul", "logs", "zulwebrtcredirextension.log")

        def extension_said():
            try:
                with open(extension_log, encoding="utf-8", errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        try:
            j.wait(lambda: f"Loading webrtc static content from: file://{page}" in extension_said(),
                   f"loaded the installed page {page} in the WebRTC extension")
        except Failed as e:
            raise Failed(f"{e} (its log: {extension_said()[-800:]!r})")
        j.proc.send_signal(signal.SIGTERM)
        status = j.wait_exit()
        if status != 0:
            raise Failed(f"the installed viewer ended with status {status} on SIGTERM")
        # Ended normally, it leaves neither its extension nor the watchdog
        # behind.
        until(lambda: process_ended(extension_pid) and process_ended(watchdog_pid),
              "saw the WebRTC extension and the watchdog end with the viewer", timeout=10)
        output = "".join(j.viewer_output)
        if "External plugin loader failed" in output:
            raise Failed(f"GStreamer could not run its plugin scanner: {output[-800:]!r}")
        print(f"the installed viewer signed in and showed the desktop from {inst.prefix}")

        tool = subprocess.run([inst.usb_devices, "--help"], env=j.home.env, capture_output=True, text=True,
                              timeout=TIMEOUT)
        if tool.returncode != 0 or "Usage:" not in tool.stdout or "zul-usb-devices" not in tool.stdout:
            raise Failed(f"the installed zul-usb-devices --help: status {tool.returncode}: {tool.stdout}{tool.stderr}")
        daemon = subprocess.run(unprivileged([inst.daemon]), env=j.home.env, capture_output=True, text=True,
                                timeout=TIMEOUT)
        said = daemon.stdout + daemon.stderr
        if daemon.returncode != 108 or "daemon can not work without root privileges" not in said:
            raise Failed(f"the installed ivousbd-IOUSBHost without root: status {daemon.returncode}: {said}")
        print(f"zul-usb-devices --help: {tool.stdout.splitlines()[0]} {tool.stdout.splitlines()[1].strip()}; "
              f"ivousbd-IOUSBHost without root: {[ln for ln in said.splitlines() if 'root' in ln][0].strip()}")


def installed_viewer_killed_ends_its_extension(viewer, server):
    """The installed viewer signed in, its session running the installed
    WebRTC extension under the installed watchdog, is killed (SIGKILL, as
    the OOM killer does): within a few seconds the extension process is
    gone (the watchdog saw its input close and ended it) and so is the
    watchdog."""
    need_tools(("readelf", "binutils"))
    build = build_folder()
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True) as j:
        try:
            _, _, extension_pid, watchdog_pid = sign_in_installed(j, build)
            j.wait_log("webrtc-signaling' - Extension connected")
            j.proc.send_signal(signal.SIGKILL)
            j.proc.wait(timeout=TIMEOUT)
            try:
                until(lambda: process_ended(extension_pid), "saw the WebRTC extension end after the viewer was killed",
                      timeout=8)
            except Failed as e:
                raise Failed(f"{e}: process {extension_pid} was left running without its host "
                             f"(watchdog {watchdog_pid} ended: {process_ended(watchdog_pid)})")
            until(lambda: process_ended(watchdog_pid), "saw the watchdog end after the extension", timeout=8)
            said = [ln.strip() for ln in j.viewer_output if "zulextensionswatchdog" in ln]
            print(f"the killed viewer's extension {extension_pid} ended; the watchdog said {said}")
        finally:
            end_leftovers(j)


INSTALLED_JOURNEYS = {
    "installed_viewer_signs_in": installed_viewer_signs_in,
    "installed_viewer_killed_ends_its_extension": installed_viewer_killed_ends_its_extension,
}
