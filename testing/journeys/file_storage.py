"""File-storage journeys: files uploaded and downloaded through the session's
File Storage window (its toolbar, the upload panel, the row and the Download
button, the transfer list), against `zul-demo-server --files DIR`, judged by
what the share and the download folder hold afterwards (the bytes compared),
the server's record and the viewer's log; and the same with the server killed
during each transfer."""
import hashlib
import os
import re
import shutil
import subprocess
import time

from journey import Failed, Journey, WindowCloser, close_window, open_storage_in_full_screen
from scratch import scratch_folder, remove_scratch  # noqa: E402
import signal
import steps  # noqa: E402
from collaboration import NotificationDaemon  # noqa: E402
import screen_positions  # noqa: E402

MiB = 1 << 20
# The sizes a person moves: a byte, a short text, a large file.
SIZES = (("one.bin", 1), ("twenty-four.txt", 24), ("big.bin", 200 * MiB))
# The demo server's pace (--files-rate) for a journey that acts while a
# large transfer runs: 200 MiB last 5 s however fast the machine.
PACED_MIB_PER_SECOND = 40

# Where the File Storage window's controls are (its client area, the
# theme's sizes under Xvfb): Upload, Download, Search, and the first row
# below the column titles.
UPLOAD_AT = (181, 21)
DOWNLOAD_AT = (221, 21)
SEARCH_AT = (480, 21)
FIRST_ROW_AT = (100, 120)


def make_file(path, size):
    """A file of `size` bytes that differ (a pattern from its name), so a
    shifted or truncated copy does not compare equal."""
    seed = hashlib.sha256(os.path.basename(path).encode()).digest()
    block = (seed * (MiB // len(seed) + 1))[:MiB]
    with open(path, "wb") as f:
        left = size
        n = 0
        while left > 0:
            piece = block[n % 7:] + block[:n % 7]
            f.write(piece[:min(left, MiB)])
            left -= min(left, MiB)
            n += 1


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(4 * MiB), b""):
            h.update(piece)
    return h.hexdigest()


def listing(folder):
    """The folder's entries with their sizes, hidden ones included."""
    return sorted((name, os.path.getsize(os.path.join(folder, name))) for name in os.listdir(folder))


def connect(j, args=()):
    j.open_viewer(args=args)
    j.wait_log("Display mapped: 1 heads")
    window = j.window()
    j.activate(window)
    return window


def serve_files(j, mib_per_second=None):
    """The home's share, local and Downloads folders (the first two made),
    the server started again serving the share (at most at the rate given
    each way)."""
    share, local, downloads = (os.path.join(j.home.root, d) for d in ("share", "local", "Downloads"))
    for d in (share, local):
        os.makedirs(d)
    j.stop_server()
    j.server_args = ["--files", share]
    if mib_per_second:
        j.server_args += ["--files-rate", str(mib_per_second)]
    j.start_server()
    return share, local, downloads


def open_file_storage(j, window):
    """The File Storage button in the session window's header bar, clicked
    until its window shows; returns that window once its folder is listed."""
    def at():
        # The newest place: a line written before the header bar was laid
        # out has every button at the same spot.
        return re.findall(r'Header bar buttons: "File Storage" (\d+),(\d+)', j.log())[-1:]
    j.wait(at, "showed the File Storage button")

    def shown():
        if not j.windows("File Storage"):
            x, y = at()[0]
            j.xdotool("mousemove", "--window", window, x, y, "click", "1")
            time.sleep(0.5)
        return (j.windows("File Storage") or [None])[0]
    fs = j.wait(shown, "opened the File Storage window")
    j.wait_log("Folder '' listed")
    time.sleep(0.3)
    return fs


def click(j, window, at):
    j.activate(window)
    j.xdotool("mousemove", "--window", window, str(at[0]), str(at[1]), "click", "1")


def choose_upload(j, fs, path):
    """Upload, then the file's path typed into the panel's location field."""
    click(j, fs, UPLOAD_AT)
    panel = j.wait(lambda: (j.windows("Upload") or [None])[0], "opened the upload panel")
    j.activate(panel)
    j.key("ctrl+l")
    time.sleep(0.6)
    j.type(path, delay=20)
    time.sleep(0.4)
    j.key("Return")
    j.wait(lambda: not j.windows("Upload"), "closed the upload panel on Return")


def searched(j, name, before):
    """Until the File Storage window's list shows what the search for `name`
    found (the search waits for typing to pause; its log line says how many
    items it shows). `before`: that line's count before the search was
    typed; a search for the text the field already held changes nothing
    and says nothing again."""
    said = f"File Storage search '{name}': "
    if _soon(lambda: j.log().count(said) > before, timeout=10):
        return
    last = re.findall(r"File Storage search '(.*)': \d+ of \d+ items shown", j.log())[-1:]
    if last != [name]:
        raise Failed(f"the File Storage window's search never showed what it found for {name!r} (last: {last})")


def _soon(done, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.05)
    return False


def start_download(j, fs, name):
    """The file found with the search field, its row selected, Download."""
    before = j.log().count(f"File Storage search '{name}': ")
    click(j, fs, SEARCH_AT)
    j.key("ctrl+a")
    j.type(name, delay=20)
    searched(j, name, before)
    click(j, fs, FIRST_ROW_AT)
    time.sleep(0.3)
    click(j, fs, DOWNLOAD_AT)


def upload_and_download(viewer, server):
    """Each size uploaded through the window lands in the share with its
    bytes; each downloaded through the window lands in ~/Downloads with its
    bytes, and the viewer says where it went; nothing else is left in
    either folder."""
    with Journey(viewer, server) as j:
        share, local, downloads = serve_files(j)
        for name, size in SIZES:
            make_file(os.path.join(local, name), size)
        window = connect(j)
        fs = open_file_storage(j, window)
        rows = []
        for n, (name, size) in enumerate(SIZES, 1):
            started = time.monotonic()
            choose_upload(j, fs, os.path.join(local, name))
            j.wait_log("Upload complete", count=n, timeout=120)
            seconds = time.monotonic() - started
            stored = os.path.join(share, name)
            if not os.path.exists(stored) or digest(stored) != digest(os.path.join(local, name)):
                raise Failed(f"the share does not hold {name} with its bytes: {listing(share)}")
            j.wait_record(lambda e: e["event"] == "file_request" and e.get("command") == "store"
                          and e.get("path", "").endswith(name) and e.get("size") == size, f"recorded the store of {name}")
            rows.append((name, size, "upload", round(seconds, 1)))
        if listing(share) != sorted((name, size) for name, size in SIZES):
            raise Failed(f"the share holds more than the uploads: {listing(share)}")
        for n, (name, size) in enumerate(SIZES, 1):
            started = time.monotonic()
            start_download(j, fs, name)
            saved = os.path.join(downloads, name)
            j.wait_log(f"Downloaded {name} to {saved}", timeout=120)
            seconds = time.monotonic() - started
            if digest(saved) != digest(os.path.join(share, name)):
                raise Failed(f"{saved} does not hold the share's bytes")
            rows.append((name, size, "download", round(seconds, 1)))
        if listing(downloads) != sorted((name, size) for name, size in SIZES):
            raise Failed(f"the download folder holds more than the downloads: {listing(downloads)}")
        if "Transfer failed" in j.log():
            raise Failed("a transfer failed on the way")
        for row in rows:
            print("transfer: %-16s %10d bytes %-8s %5.1f s" % row)
        print("share:", listing(share))
        print("downloads:", listing(downloads))


def transfers_with_the_server_killed(viewer, server):
    """The server killed (SIGKILL) during an upload and during a download of
    each size: neither the share nor the download folder holds a partial
    file afterwards, and the viewer says the transfer was cut off by the
    lost connection (not that it was cancelled). The small transfers are
    held by the server (--files-hold) so that the kill comes during them."""
    with Journey(viewer, server, pixels=False) as j:
        share, local, downloads = (os.path.join(j.home.root, d) for d in ("share", "local", "Downloads"))
        for d in (share, local, downloads):
            os.makedirs(d)
        for name, size in SIZES:
            make_file(os.path.join(local, name), size)
            make_file(os.path.join(share, "remote-" + name), size)
        table = []
        for name, size in SIZES:
            for direction in ("upload", "download"):
                j.stop_server()
                # The small transfers held, the large one paced (200 MiB at
                # 40 MiB/s lasts 5 s): on a fast machine it went in a
                # moment, before the kill.
                held = ["--files-rate", str(PACED_MIB_PER_SECOND)] if size > MiB else ["--files-hold", "1"]
                j.server_args = ["--files", share, *held]
                j.start_server()
                # The lost session ends at once instead of being tried
                # again (a server killed for good).
                window = connect(j, args=("--reconnect-seconds", "0"))
                fs = open_file_storage(j, window)
                mark = j.mark()
                share_before = listing(share)
                if direction == "upload":
                    choose_upload(j, fs, os.path.join(local, name))
                    if size <= MiB:
                        j.wait(lambda: any("file storage: holding" in line for line in j.server_lines),
                               f"held the upload of {name}")
                    else:
                        j.wait_record(lambda e: e["event"] == "file_chunk", "received chunks of the upload",
                                      mark=mark)
                else:
                    remote = "remote-" + name
                    start_download(j, fs, remote)
                    if size <= MiB:
                        j.wait(lambda: any("file storage: holding" in line for line in j.server_lines),
                               f"held the download of {remote}")
                    else:
                        # Under way: the download's part file grows.
                        j.wait(lambda: any(e.startswith(remote) and e.endswith(".part") and
                                           os.path.getsize(os.path.join(downloads, e)) > 0
                                           for e in os.listdir(downloads)), f"started saving {remote}")
                j.server_lines.clear()
                j.stop_server(kill=True)
                j.wait_log("Flow state: start")
                kind = "Upload" if direction == "upload" else "Download"
                shown = name if direction == "upload" else "remote-" + name
                words = f"The connection to the server was lost before the {direction} finished."
                j.wait_log(f"Transfer failed: {kind} Failed: {shown} ({words})")
                time.sleep(0.5)
                share_after, downloads_after = listing(share), listing(downloads)
                if share_after != share_before:
                    raise Failed(f"the share changed after the killed {direction} of {name}: {share_after}")
                if any(e.endswith(".part") for e, _ in downloads_after) or downloads_after:
                    raise Failed(f"the download folder holds {downloads_after} after the killed {direction}")
                said = re.findall(r"Transfer failed: (.*)", j.log())[-1]
                table.append((name, size, direction, share_after, downloads_after, said))
                j.proc.terminate()
                j.wait_exit()
        for name, size, direction, share_after, downloads_after, said in table:
            print(f"killed during the {direction} of {name} ({size} bytes): share {share_after}, "
                  f"downloads {downloads_after}; the viewer: {said}")


def failed_download_is_retried(viewer, server):
    """A download the server never answers fails in the window after its
    5 s wait, with its reason, in the transfer list that opens by itself;
    Retry there asks again, and the file arrives."""
    with Journey(viewer, server) as j:
        share, downloads = (os.path.join(j.home.root, d) for d in ("share", "Downloads"))
        os.makedirs(share)
        make_file(os.path.join(share, "retry.txt"), 24)
        j.stop_server()
        j.server_args = ["--files", share, "--files-hold", "1"]
        j.start_server()
        window = connect(j)
        fs = open_file_storage(j, window)
        start_download(j, fs, "retry.txt")
        j.wait_log("Transfer failed: Download Failed: retry.txt (Download request for retry.txt timed out)",
                   timeout=20)
        j.wait_log("Transfer list shown with 1 failed", timeout=10)
        # Left in the working folder (the build's, under CTest) to be looked at.
        shot = os.path.abspath("file-storage-failed.png")
        shutil.copy(j.screenshot("root", "failed.png"), shot)
        if os.path.exists(os.path.join(downloads, "retry.txt")):
            raise Failed("the held download was saved")

        def retried():
            if "Retrying the download of retry.txt" not in j.log():
                j.key("space")
                time.sleep(0.5)
            return "Retrying the download of retry.txt" in j.log()
        j.wait(retried, "retried the download from the transfer list")
        j.wait_log(f"Downloaded retry.txt to {os.path.join(downloads, 'retry.txt')}")
        if digest(os.path.join(downloads, "retry.txt")) != digest(os.path.join(share, "retry.txt")):
            raise Failed("the retried download's bytes differ")
        print("ok: the failure showed in the transfer list (", shot, ") and Retry downloaded the file")


NEW_FOLDER_AT = (142, 21)


def red_pixels(j, window):
    """The pixels of the window in the theme's error red (its text)."""
    shot = j.screenshot(window, "file-storage.ppm")
    with open(shot, "rb") as f:
        data = f.read()
    _, w, h, _, pixels = data.split(maxsplit=4)
    return sum(1 for i in range(0, int(w) * int(h) * 3, 3)
               if pixels[i] > 150 and pixels[i + 1] < 90 and pixels[i + 2] < 90)


def failed_action_says_why(viewer, server):
    """A File Storage action that fails says so in the File Storage window:
    New Folder with the name of a folder the share holds ("Photos") fails
    at the server, and the window shows "Create Folder Failed: ..." in the
    theme's error red above its status line (the share keeps its one
    folder). The failure went only to the session window's banner, in the
    middle of the session window, where the File Storage window stands
    over it: nothing showed."""
    share = scratch_folder("journey-share-")
    os.makedirs(os.path.join(share, "Photos"))
    try:
        with Journey(viewer, server, ["--files", share]) as j:
            window = connect(j)
            fs = open_file_storage(j, window)
            before = red_pixels(j, fs)
            for _ in range(3):
                click(j, fs, NEW_FOLDER_AT)
                time.sleep(1.0)
                j.type("Photos", delay=30)
                j.key("Return")
                try:
                    j.wait_log("Create Folder Failed", timeout=5)
                    break
                except Failed:
                    j.key("Escape")
            j.wait_log("Create Folder Failed")
            time.sleep(0.5)
            after = red_pixels(j, fs)
            print(f"error-red pixels in the File Storage window: {before} before, {after} after the failure")
            if after < before + 40:
                raise Failed(f"the File Storage window did not say that New Folder failed "
                             f"(error-red pixels {before} -> {after})")
            if listing(share) != [("Photos", os.path.getsize(os.path.join(share, "Photos")))]:
                raise Failed(f"the share changed: {listing(share)}")
    finally:
        remove_scratch(share)


def new_folder_lands_in_the_shown_folder(viewer, server):
    """In a folder opened in the File Storage window (a double click on
    "Photos"), New Folder "Trip" makes the folder there, in the share's
    Photos, and not in the share's top folder. The window sends the name
    alone; the framework sent it unresolved, and every new folder landed
    at the top whatever folder was shown."""
    share = scratch_folder("journey-share-")
    os.makedirs(os.path.join(share, "Photos"))
    try:
        with Journey(viewer, server, ["--files", share]) as j:
            window = connect(j)
            fs = open_file_storage(j, window)
            click(j, fs, FIRST_ROW_AT)
            time.sleep(0.3)
            j.xdotool("click", "--repeat", "2", "--delay", "80", "1")
            j.wait_log("Folder 'Photos' listed")
            time.sleep(0.3)
            click(j, fs, NEW_FOLDER_AT)
            time.sleep(1.0)
            j.type("Trip", delay=30)
            j.key("Return")
            made = os.path.join(share, "Photos", "Trip")
            j.wait(lambda: os.path.isdir(made) or os.path.isdir(os.path.join(share, "Trip")),
                   "made the new folder somewhere in the share", timeout=10)
            if not os.path.isdir(made):
                raise Failed(f"New Folder in Photos made the folder in the share's top folder: {listing(share)}")
            print(f"ok: the new folder is {made}")
    finally:
        remove_scratch(share)


def session_panels_go_with_the_session(viewer, server):
    """A session with the Dashboard sidebar shown (its Metrics tab pressed, in
    the window's pixels) and its File Storage window open, then the server
    stopped (SIGTERM, `--reconnect-seconds 0`): the start screen comes back
    without either, the X server no longer maps the File Storage window and
    the sidebar's tabs are gone from the window's pixels. Both stayed open
    over the start screen, showing a session that had ended."""

    with Journey(viewer, server) as j:
        share, _, _ = serve_files(j)
        with open(os.path.join(share, "notes.txt"), "w") as f:
            f.write("kept")
        window = connect(j, args=["--reconnect-seconds", "0"])
        j.wait_log("Status changed to ConnectedStreaming")
        def dashboard_at():
            found = re.findall(r'Header bar buttons: (.*"Dashboard".*)', j.log())
            return dict((name, (int(x), int(y))) for name, x, y in
                        re.findall(r'"([^"]+)" (\d+),(\d+)', found[-1]))["Dashboard"] if found else None
        j.wait(dashboard_at, "laid out the Dashboard button in the header bar")
        metrics_tab = screen_positions.DASHBOARD_TABS["Metrics"][1]

        def tab_pressed():
            x0, y0, _, _ = j.geometry(window)
            x, y, w, h = metrics_tab
            return steps.pressed_share(steps.picture(j.home.env), (x0 + x, y0 + y, w, h)) > 0.8

        def sidebar_shown():
            if j.log().count("Dashboard sidebar shown") <= j.log().count("Dashboard sidebar hidden"):
                j.activate(window)
                x, y = dashboard_at()
                j.xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")
                time.sleep(0.5)
            return tab_pressed()
        j.wait(sidebar_shown, "showed the Dashboard sidebar on its Metrics tab (in the window's pixels)")
        hidden_before = j.log().count("Dashboard sidebar hidden")
        # File Storage second: its window may stand over the sidebar's tabs.
        fs = open_file_storage(j, window)
        closer = WindowCloser(j.home.env["DISPLAY"])
        if not closer.shown(fs):
            raise Failed("the File Storage window was not mapped after it opened")

        j.server.send_signal(signal.SIGTERM)
        j.wait(lambda: re.findall(r"Start screen: ([^\n|]*)", j.log()), "showed the start screen", timeout=30)
        j.wait(lambda: j.log().count("Dashboard sidebar hidden") > hidden_before,
               "hid the Dashboard sidebar as the session ended")
        j.wait(lambda: not closer.shown(fs), "unmapped the File Storage window as the session ended (X's record)")
        time.sleep(0.5)  # a frame for the start screen
        if tab_pressed():
            j.screenshot(None, "start-screen-with-dashboard.png")
            raise Failed("the start screen still shows the Dashboard sidebar's tabs")
        print("ok: the start screen came back without the File Storage window and the Dashboard sidebar")


FILE_STORAGE_JOURNEYS = {
    "file_upload_and_download": upload_and_download,
    "file_transfers_with_the_server_killed": transfers_with_the_server_killed,
    "file_download_failed_and_retried": failed_download_is_retried,
    "file_storage_failed_action_says_why": failed_action_says_why,
    "file_storage_new_folder_lands_in_the_shown_folder": new_folder_lands_in_the_shown_folder,
    "session_panels_go_with_the_session": session_panels_go_with_the_session,
}


def part_left_by_a_killed_viewer_is_removed(viewer, server):
    """The viewer killed (SIGKILL) during a 200 MiB download leaves its part
    file in ~/Downloads; a start a while later (the file's time set back two
    minutes: one that has just been written may be a finished download on
    its way to its name) removes it (and says so in its log), and nothing
    else there."""
    with Journey(viewer, server, pixels=False) as j:
        share, downloads = (os.path.join(j.home.root, d) for d in ("share", "Downloads"))
        for d in (share, downloads):
            os.makedirs(d)
        make_file(os.path.join(share, "big.bin"), 200 * MiB)
        make_file(os.path.join(downloads, "kept.txt"), 24)
        j.stop_server()
        # Paced, so that the kill comes while it runs however fast the
        # machine saves 200 MiB.
        j.server_args = ["--files", share, "--files-rate", str(PACED_MIB_PER_SECOND)]
        j.start_server()
        window = connect(j)
        fs = open_file_storage(j, window)
        start_download(j, fs, "big.bin")
        parts = j.wait(lambda: [e for e in os.listdir(downloads) if e.startswith("big.bin.") and e.endswith(".part")
                                and os.path.getsize(os.path.join(downloads, e)) > 0], "started saving big.bin")
        j.proc.kill()
        j.proc.wait()
        left = sorted(os.listdir(downloads))
        if parts[0] not in left:
            raise Failed(f"the killed download left no part file to clean: {left}")
        then = time.time() - 120
        os.utime(os.path.join(downloads, parts[0]), (then, then))
        j.open_viewer()
        j.wait_log(f"Removed a leftover of an earlier run: {os.path.join(downloads, parts[0])}")
        if sorted(os.listdir(downloads)) != ["kept.txt"]:
            raise Failed(f"the download folder holds {sorted(os.listdir(downloads))} after the start")
        print(f"ok: the killed run left {left}; the next start kept {sorted(os.listdir(downloads))}")


FILE_STORAGE_JOURNEYS["file_part_left_by_a_killed_viewer_is_removed"] = part_left_by_a_killed_viewer_is_removed


def typed_keys(events):
    return [e for e in events if e["event"] == "key"]


def storage_typed_in_grabbed_full_screen(viewer, server):
    """In full screen with the keyboard grabbed (F11), the File Storage
    window opened from the full-screen toolbar gets the keyboard: it has the
    input focus as it opens, a word typed into its search field filters its
    listing (the log's count of the items shown) and none of its keys reach
    the server, and the desktop's keys work on it (Alt+F4 closes it, not
    sent to the server). Closed, the grab is back and keys reach the server.
    The grab once stayed on the session window while the other window was
    in front: its keys never reached the desktop."""
    with Journey(viewer, server, pixels=False) as j:
        share = os.path.join(j.home.root, "share")
        os.makedirs(os.path.join(share, "Photos"))
        for name in ("report.pdf", "notes.txt"):
            with open(os.path.join(share, name), "w") as f:
                f.write(name)
        j.stop_server()
        j.server_args = ["--files", share]
        j.start_server()
        window = connect(j)
        j.xdotool("mousemove", "--window", window, "400", "400", "click", "1")
        j.wait_record(lambda e: e["event"] == "button", "recorded the click into the desktop")
        taken = j.log().count("Keyboard grab: taken")
        j.key("F11")
        j.wait_log("Full screen: on")
        j.wait(lambda: j.log().count("Keyboard grab: taken") > taken, "took the keyboard grab in full screen")
        released = j.log().count("Keyboard grab: released")
        fs = open_storage_in_full_screen(j)

        def focused():
            out = subprocess.run(["xdotool", "getwindowfocus"], env=j.home.env, capture_output=True, text=True,
                                 timeout=10).stdout.strip()
            return out == fs
        # A window that opens takes the keyboard (the X server's input focus
        # moves to it), as it does out of full screen.
        j.wait(focused, "gave the keyboard to the File Storage window as it opened", timeout=10)
        mark = j.mark()
        # As a person does it: a click into the search field (no window
        # activation through the window manager's messages first).
        j.xdotool("mousemove", "--window", fs, str(SEARCH_AT[0]), str(SEARCH_AT[1]), "click", "1")
        time.sleep(0.5)
        j.type("report", delay=60)
        time.sleep(1.0)
        leaked = typed_keys(j.since(mark))
        if leaked:
            raise Failed(f"{len(leaked)} key events typed into File Storage reached the server: "
                         f"{[e.get('text') or e.get('key') for e in leaked][:12]}")
        j.wait_log("File Storage search 'report': 1 of 3 items shown", timeout=10)
        # The desktop's own keys work on it again: Alt+F4, the window
        # manager's close, closes it (while the grab was kept the window
        # manager never saw the keys) and does not reach the server.
        taken = j.log().count("Keyboard grab: taken")
        mark = j.mark()
        closer = WindowCloser(j.home.env["DISPLAY"])
        j.key("alt+F4")
        end = time.monotonic() + 5
        while closer.shown(fs) and time.monotonic() < end:
            time.sleep(0.1)
        if closer.shown(fs):
            close_window(j, closer, fs)
            raise Failed("Alt+F4 did not close the File Storage window: the desktop never saw the keys")
        leaked = typed_keys(j.since(mark))
        if leaked:
            raise Failed(f"Alt+F4 on the File Storage window reached the server: {[e.get('key') for e in leaked]}")
        if j.log().count("Keyboard grab: released") <= released:
            raise Failed("the keyboard grab was kept while the File Storage window had the keyboard")
        j.wait(lambda: j.log().count("Keyboard grab: taken") > taken,
               "took the keyboard grab back once File Storage was closed")
        if "Full screen: off" in j.log():
            raise Failed("the window left full screen")
        mark = j.mark()

        def reached():
            j.key("x")
            time.sleep(0.3)
            return [e for e in typed_keys(j.since(mark)) if e.get("text") == "x"]
        j.wait(reached, "typed into the remote desktop again after File Storage was closed", timeout=10)
        print("ok: the search field took the typing (1 of 3 items shown), the server none of it; "
              "the grab and the typing came back after closing")


FILE_STORAGE_JOURNEYS["file_storage_typed_in_grabbed_full_screen"] = storage_typed_in_grabbed_full_screen


def download_notices_say_what_a_click_does(viewer, server):
    """Two files downloaded through the window, a text and a shell script,
    each told to the desktop's notification service (python3-dbusmock's on
    a bus of the journey's own) as "Download Complete": the text's notice
    offers "Open" and "Show in Folder"; the script's, which a click shows
    in its folder and never opens, labels nothing "Open" and says it may be
    unsafe. The script's notice offered "Open" for the click that only
    showed it. Each comes with the desktop's notification sound (the
    sound theme's "message-new-instant")."""
    with Journey(viewer, server, pixels=False) as j:
        share, local, downloads = serve_files(j)
        for name in ("notes.txt", "setup.sh"):
            with open(os.path.join(share, name), "w") as f:
                f.write("#!/bin/sh\n" if name.endswith(".sh") else "notes\n")
        daemon = NotificationDaemon(j.home.root)
        try:
            j.home.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.address
            j.open_viewer(standalone=False)
            j.wait_log("Display mapped: 1 heads")
            window = j.window()
            j.activate(window)
            fs = open_file_storage(j, window)
            notices = {}
            for name in ("notes.txt", "setup.sh"):
                start_download(j, fs, name)
                j.wait_log(f"Downloaded {name} to {os.path.join(downloads, name)}", timeout=60)
                notices[name] = j.wait(lambda: [c for c in daemon.shown() if "Download Complete" in c and name in c],
                                       f"saw the desktop asked to show the download of {name}", timeout=20)[-1]
            trusted, untrusted = notices["notes.txt"], notices["setup.sh"]
            if '"default", "Open"' not in trusted or '"SHOW_IN_FINDER", "Show in Folder"' not in trusted:
                raise Failed(f"the text's notice does not offer Open and Show in Folder: {trusted!r}")
            if '"Open"' in untrusted:
                raise Failed(f"the script's notice labels its click Open, which only shows it: {untrusted!r}")
            if '"default", "Show in Folder"' not in untrusted or "may be unsafe" not in untrusted:
                raise Failed(f"the script's notice does not say what its click does or that it may be unsafe: "
                             f"{untrusted!r}")
            for notice in (trusted, untrusted):
                if '"sound-name": "message-new-instant"' not in notice:
                    raise Failed(f"a download's notice comes without the notification sound: {notice!r}")
            print("ok: the text's notice offers Open and Show in Folder, the script's Show in Folder alone; "
                  "both with the notification sound")
        finally:
            daemon.close()


FILE_STORAGE_JOURNEYS["file_download_notices_say_what_a_click_does"] = download_notices_say_what_a_click_does


# Names people give files: quotes, an apostrophe, letters beyond ASCII and
# CJK, shell and URL characters, a backslash, a leading dash.
ODD_NAMES = ('Quarterly report (final) "v2".txt', "it's Grüße €5 日本.txt", "100% & $HOME; `x`.txt",
             "#tag?q=1&x=%20.txt", "back\\slash.txt", "-rf.txt")


def paste(j, text):
    """Puts `text` into the focused field as a person pastes it (xclip owns
    the X clipboard, Control+V): XTest types only the characters the
    keyboard map has, and letters beyond it come out as others."""
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text.encode(), env=j.home.env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10, check=True)
    time.sleep(0.2)
    j.key("ctrl+v")


def odd_names_uploaded_and_downloaded(viewer, server):
    """Files whose names hold quotes, an apostrophe, letters beyond ASCII,
    shell, URL and percent characters, a backslash or a leading dash,
    uploaded through the File Storage window and downloaded back: the share
    and ~/Downloads hold each under its very name with its bytes, and
    nothing else."""
    with Journey(viewer, server, pixels=False) as j:
        share, local, downloads = serve_files(j)
        for n, name in enumerate(ODD_NAMES):
            make_file(os.path.join(local, name), 100 + n)
        window = connect(j)
        fs = open_file_storage(j, window)
        for n, name in enumerate(ODD_NAMES, 1):
            click(j, fs, UPLOAD_AT)
            panel = j.wait(lambda: (j.windows("Upload") or [None])[0], "opened the upload panel")
            j.activate(panel)
            j.key("ctrl+l")
            time.sleep(0.6)
            paste(j, os.path.join(local, name))
            time.sleep(0.4)
            j.key("Return")
            j.wait(lambda: not j.windows("Upload"), "closed the upload panel on Return")
            j.wait(lambda: j.log().count("Upload complete") >= n or "Transfer failed" in j.log(),
                   f"finished the upload of {name!r}", timeout=30)
            if "Transfer failed" in j.log():
                raise Failed(f"the upload of {name!r} failed: "
                             f"{[l for l in j.log().splitlines() if 'failed' in l.lower()][-2:]}")
            stored = os.path.join(share, name)
            if not os.path.exists(stored) or digest(stored) != digest(os.path.join(local, name)):
                raise Failed(f"the share does not hold {name!r} with its bytes: {listing(share)}")
        if listing(share) != sorted((name, 100 + n) for n, name in enumerate(ODD_NAMES)):
            raise Failed(f"the share holds other names than the uploads: {listing(share)}")
        for n, name in enumerate(ODD_NAMES, 1):
            before = j.log().count(f"File Storage search '{name}': ")
            click(j, fs, SEARCH_AT)
            j.key("ctrl+a")
            paste(j, name)
            searched(j, name, before)
            click(j, fs, FIRST_ROW_AT)
            time.sleep(0.3)
            click(j, fs, DOWNLOAD_AT)
            saved = os.path.join(downloads, name)
            j.wait(lambda: os.path.exists(saved) and f"Downloaded {name} to {saved}" in j.log(),
                   f"downloaded {name!r} to {saved}", timeout=30)
            if digest(saved) != digest(os.path.join(share, name)):
                raise Failed(f"{saved!r} does not hold the share's bytes")
        if listing(downloads) != listing(share):
            raise Failed(f"the download folder holds other names than the share: {listing(downloads)}")
        print("ok: names kept both ways:", [name for name, _ in listing(downloads)])


FILE_STORAGE_JOURNEYS["file_odd_names_uploaded_and_downloaded"] = odd_names_uploaded_and_downloaded


# Names on the server's disk in another encoding than UTF-8: Latin-1 (one
# byte for the é), and a UTF-8 character cut after two of its three bytes.
NAMES_NOT_UTF8 = (b"caf\xe9.txt", b"cut\xe2\x82.txt")


def names_not_utf8_listed(viewer, server):
    """A share holding files whose names are not UTF-8 beside ordinary ones,
    opened in the File Storage window: every file is listed, the two odd
    names with U+FFFD in place of their invalid bytes, and the session and
    its file storage stay up (the folder is listed again). One such name
    cost the whole batch of the listing, which the viewer dropped: the
    window showed an empty folder."""
    with Journey(viewer, server, pixels=False) as j:
        share, _, _ = serve_files(j)
        for name in (b"a.txt", *NAMES_NOT_UTF8, b"z.txt"):
            with open(os.path.join(share.encode(), name), "wb") as f:
                f.write(b"x" * 10)
        window = connect(j)
        fs = open_file_storage(j, window)
        said = j.wait(lambda: re.findall(r"Folder '' listed: (\d+) items", j.log())[-1:], "listed the share")
        if said != ["4"]:
            raise Failed(f"the share's 4 files listed as {said[0]} items "
                         f"({[l for l in j.log().splitlines() if 'filestorage' in l.lower()][-3:]})")
        rows = j.wait(lambda: re.findall(r"File Storage rows: (.*) \(4 in all\)", j.log())[-1:], "showed the rows")
        shown = [row.split(" | ")[0] for row in rows[0].split("; ")]
        expected = ["a.txt", "caf\ufffd.txt", "cut\ufffd.txt", "z.txt"]
        if sorted(shown) != expected:
            raise Failed(f"the window shows {shown}, not {expected}")
        j.wait_log("have names that are not UTF-8, shown with U+FFFD in place of their invalid bytes")
        # Shown again, the folder is listed again: the channel is still up.
        close_window(j, WindowCloser(j.home.env["DISPLAY"]), fs)
        fs = open_file_storage(j, window)
        j.wait(lambda: j.log().count("Folder '' listed: 4 items") >= 2, "listed the share again")
        print("ok: rows shown:", shown)


FILE_STORAGE_JOURNEYS["file_names_not_utf8_listed"] = names_not_utf8_listed


def transfers_stopped_mid_way(viewer, server):
    """A person stops a large download and a large upload from the transfer
    list while it runs (the transfer button, then the row's Stop, pressed
    and let go as a hand does it): the viewer says it was cancelled, neither
    the download folder nor the share keeps any of it (no part file), no
    failure is listed (a stop is no failure), and the session goes on: a
    small file downloads afterwards. The list was made again on every progress step, its Stop
    button replaced between the press and the release: the click did
    nothing and the transfer ran to its end."""
    size = 300 * MiB
    with Journey(viewer, server) as j:
        # Each way at 40 MiB/s lasts about 7 s: on a fast machine the whole
        # 300 MiB went in under a second, before the hand reached Stop.
        share, local, downloads = serve_files(j, mib_per_second=40)
        make_file(os.path.join(share, "remote-big.bin"), size)
        make_file(os.path.join(share, "after.txt"), 24)
        make_file(os.path.join(local, "big.bin"), size)
        window = connect(j)
        fs = open_file_storage(j, window)
        x, y, width, _ = j.geometry(fs)
        # The transfer button ends the toolbar; its list opens below it,
        # centred on it, the row's Stop at its right end (the rows keep one
        # width whatever their texts say).
        transfers_at = (width - 30, 21)
        stop_at = (x + transfers_at[0] + 182, y + transfers_at[1] + 44)

        def stopped(said, running, direction):
            """Stop pressed as a hand presses it (down, a moment, up) while
            the transfer runs, again each half second until the viewer
            says it stopped; a failure once the transfer ended anyway."""
            presses = 0
            while running():
                j.xdotool("mousemove", str(stop_at[0]), str(stop_at[1]))
                time.sleep(0.1)
                j.xdotool("mousedown", "1")
                time.sleep(0.15)
                j.xdotool("mouseup", "1")
                presses += 1
                end = time.monotonic() + 0.5
                while said not in j.log() and time.monotonic() < end:
                    time.sleep(0.05)
                if said in j.log():
                    return presses
            # Stopped or ended: the log line of a stop may come a moment
            # after the transfer's files went.
            try:
                j.wait_log(said, timeout=3)
            except Failed:
                left = listing(downloads) if direction == "download" else listing(share)
                raise Failed(f"Stop, pressed {presses} times during the {direction}, did not stop it "
                             f"(the folder then: {left})")
            return presses

        def saving():
            names = os.listdir(downloads)
            return "remote-big.bin" not in names and any(e.startswith("remote-big.bin") and e.endswith(".part")
                                                         for e in names)

        table = []
        for direction in ("download", "upload"):
            if direction == "download":
                start_download(j, fs, "remote-big.bin")
                time.sleep(0.3)
                click(j, fs, transfers_at)
                # The bytes flow: the part file grows.
                j.wait(lambda: saving() and any(os.path.getsize(os.path.join(downloads, e)) > 0
                                                for e in os.listdir(downloads) if e.endswith(".part")),
                       "started saving remote-big.bin")
                presses = stopped("Download cancelled: remote-big.bin", saving, direction)
            else:
                mark = j.mark()
                choose_upload(j, fs, os.path.join(local, "big.bin"))
                j.wait_record(lambda e: e["event"] == "file_chunk", "received chunks of the upload", mark=mark)
                click(j, fs, transfers_at)
                time.sleep(0.3)
                presses = stopped("Upload cancelled: big.bin", lambda: "Upload complete" not in j.log(), direction)
            time.sleep(1.0)
            kept = [e for e in listing(downloads)] if direction == "download" else \
                [e for e in listing(share) if e[0] not in ("remote-big.bin", "after.txt")]
            table.append((direction, presses, kept))
            if kept:
                raise Failed(f"the stopped {direction} left {kept}")
            if "Transfer failed" in j.log():
                raise Failed(f"the stopped {direction} was reported as a failure: "
                             f"{re.findall(r'Transfer failed: .*', j.log())}")
            # Escape closes the transfer list; when the list went by itself
            # as its transfer stopped, Escape, with nothing left to cancel,
            # closes the window as it does: then it is opened again.
            closed = j.log().count(f"Panel closed with Escape: 127.0.0.1:{j.port} - File Storage")
            j.key("Escape")
            time.sleep(0.3)
            if _soon(lambda: j.log().count(f"Panel closed with Escape: 127.0.0.1:{j.port} - File Storage") > closed, timeout=2):
                j.wait(lambda: not j.windows("File Storage"), "hid the File Storage window")
                fs = open_file_storage(j, window)
        start_download(j, fs, "after.txt")
        saved = os.path.join(downloads, "after.txt")
        j.wait_log(f"Downloaded after.txt to {saved}", timeout=30)
        if digest(saved) != digest(os.path.join(share, "after.txt")):
            raise Failed("the download after the stops does not hold the share's bytes")
        if "Download complete: remote-big.bin" in j.log() or "Upload complete" in j.log():
            raise Failed("a stopped transfer completed all the same")
        for direction, presses, kept in table:
            print(f"stopped the {direction} with {presses} press(es) on Stop: left {kept}")
        print("ok: both stopped, nothing kept, the next download arrived")


FILE_STORAGE_JOURNEYS["file_transfers_stopped_mid_way"] = transfers_stopped_mid_way


def conflict_window(j):
    return (j.windows("File Already Exists") or [None])[0]


def answer_conflict(j, keys):
    """The question shown over File Storage, answered by its keys."""
    dialog = j.wait(lambda: conflict_window(j), "asked before replacing the remote file (File Already Exists)")
    j.activate(dialog)
    time.sleep(0.3)
    j.key(*keys)
    j.wait(lambda: not conflict_window(j), "closed the question once answered")


def stores_since(j, mark):
    return [e for e in j.since(mark) if e["event"] == "file_request" and e.get("command") == "store"]


def upload_asks_before_replacing(viewer, server):
    """A file uploaded into a folder that holds its name (the share's 300 kB
    report.txt, the local 1 kB one): the viewer asks ("File Already Exists")
    before anything is sent, and the share keeps its file until the answer.
    Escape (Cancel) sends nothing; Keep Both stores the upload as
    "report (2).txt" beside the untouched remote file; Replace, asked again,
    stores the upload's bytes as report.txt. A download of report.txt into
    ~/Downloads, which holds a report.txt of its own, keeps that file and
    saves the remote one beside it. The upload replaced the remote file
    without a word: 300 kB became 1 kB."""
    with Journey(viewer, server) as j:
        share, local, downloads = serve_files(j)
        make_file(os.path.join(share, "report.txt"), 300 * 1000)
        mine = os.path.join(local, "report.txt")
        with open(mine, "wb") as f:
            f.write(b"the local report, 1 kB\n" * 44)
        remote_digest, local_digest = digest(os.path.join(share, "report.txt")), digest(mine)
        window = connect(j)
        fs = open_file_storage(j, window)

        mark = j.mark()
        choose_upload(j, fs, mine)
        dialog = j.wait(lambda: conflict_window(j), "asked before replacing the remote file (File Already Exists)")
        shot = os.path.abspath("file-upload-conflict.png")
        shutil.copy(j.screenshot("root", "conflict.png"), shot)
        time.sleep(1.0)
        if stores_since(j, mark) or digest(os.path.join(share, "report.txt")) != remote_digest:
            raise Failed(f"the upload was sent before the answer: {listing(share)}")
        j.activate(dialog)
        time.sleep(0.3)
        j.key("Escape")
        j.wait(lambda: not conflict_window(j), "closed the question on Escape")
        j.wait_log("Upload cancelled before it started: report.txt")
        time.sleep(1.0)
        if stores_since(j, mark) or listing(share) != [("report.txt", 300 * 1000)]:
            raise Failed(f"Cancel still sent the upload: {listing(share)}")

        choose_upload(j, fs, mine)
        answer_conflict(j, ["alt+k"])
        j.wait_log("Upload complete", timeout=30)
        kept = os.path.join(share, "report (2).txt")
        if digest(os.path.join(share, "report.txt")) != remote_digest:
            raise Failed("Keep Both replaced the remote report.txt")
        if not os.path.exists(kept) or digest(kept) != local_digest:
            raise Failed(f"Keep Both did not store the upload as 'report (2).txt': {listing(share)}")

        choose_upload(j, fs, mine)
        answer_conflict(j, ["alt+r"])
        j.wait_log("Upload complete", count=2, timeout=30)
        if digest(os.path.join(share, "report.txt")) != local_digest:
            raise Failed("Replace did not store the upload's bytes as report.txt")
        if digest(kept) != local_digest or len(listing(share)) != 2:
            raise Failed(f"Replace touched more than report.txt: {listing(share)}")
        if "Transfer failed" in j.log():
            raise Failed("a transfer failed on the way")

        # A download never takes the place of a local file either.
        os.makedirs(downloads, exist_ok=True)
        ours = os.path.join(downloads, "report.txt")
        with open(ours, "wb") as f:
            f.write(b"a local file of the same name\n")
        ours_digest = digest(ours)
        start_download(j, fs, "report.txt")
        j.wait_log("Downloaded report", timeout=30)
        time.sleep(0.5)
        saved = [e for e in os.listdir(downloads) if e != "report.txt" and not e.endswith(".part")]
        if digest(ours) != ours_digest:
            raise Failed("the download replaced the local report.txt")
        if len(saved) != 1 or digest(os.path.join(downloads, saved[0])) != local_digest:
            raise Failed(f"the download was not saved beside the local file: {listing(downloads)}")
        print(f"ok: asked first ({shot}); Cancel sent nothing, Keep Both and Replace did what they say:",
              listing(share), "; the download went to", saved[0], "beside the local file")


FILE_STORAGE_JOURNEYS["file_upload_asks_before_replacing"] = upload_asks_before_replacing


def upload_refused_says_why(viewer, server):
    """An upload into a share the server may not write (its folder made
    read-only, or immutable for root): the viewer's failure says why in the
    server's words ("Permission denied", "Operation not permitted"); it
    said only "Cannot store the file". The share holds what it held, and
    the local file is kept."""
    with Journey(viewer, server) as j:
        share, local, _ = serve_files(j)
        make_file(os.path.join(share, "kept.txt"), 24)
        mine = os.path.join(local, "new.txt")
        make_file(mine, 1000)
        before = listing(share)
        # Root writes through a mode of 0555: the folder is made immutable
        # for it instead.
        locked = ["chattr", "+i", share] if os.geteuid() == 0 else ["chmod", "0555", share]
        subprocess.run(locked, check=True, timeout=10)
        try:
            window = connect(j)
            fs = open_file_storage(j, window)
            choose_upload(j, fs, mine)
            j.wait_log("Transfer failed: Upload Failed: new.txt", timeout=30)
            said = re.findall(r"Transfer failed: (.*)", j.log())[-1]
            if "Permission denied" not in said and "Operation not permitted" not in said:
                raise Failed(f"the failure does not say why: {said}")
            if listing(share) != before:
                raise Failed(f"the share changed: {listing(share)}")
            if not os.path.exists(mine):
                raise Failed("the local file went")
            print("ok: the viewer said:", said)
        finally:
            subprocess.run(["chattr", "-i", share] if os.geteuid() == 0 else ["chmod", "0755", share], timeout=10)


FILE_STORAGE_JOURNEYS["file_upload_refused_says_why"] = upload_refused_says_why


def drag_files_onto(j, target, paths):
    """The files dragged by a person from a file manager's window (the
    journeys' drag source) onto the window `target`, released at a point of
    it that the source does not cover."""
    program = os.environ.get("ZUL_DRAG_FILES")
    if not program or not os.path.exists(program):
        raise Failed("no drag source program (ZUL_DRAG_FILES)")
    source = subprocess.Popen([program, *paths], env=j.home.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
    try:
        window = j.wait(lambda: (j.windows("Drag Files") or [None])[0], "showed the drag source")
        j.activate(window)
        time.sleep(0.5)
        sx, sy, sw, sh = j.geometry(window)
        tx, ty, tw, th = j.geometry(target)
        # The target's point farthest from the source's middle.
        px = tx + tw // 6 if sx + sw // 2 > tx + tw // 2 else tx + tw * 5 // 6
        py = ty + th * 2 // 3
        j.xdotool("mousemove", str(sx + sw // 2), str(sy + sh // 2))
        time.sleep(0.2)
        j.xdotool("mousedown", "1")
        steps = 12
        for n in range(1, steps + 1):
            x = sx + sw // 2 + (px - sx - sw // 2) * n // steps
            y = sy + sh // 2 + (py - sy - sh // 2) * n // steps
            j.xdotool("mousemove", str(x), str(y))
            time.sleep(0.08)
        time.sleep(0.5)
        j.xdotool("mouseup", "1")
        time.sleep(0.5)
    finally:
        source.terminate()
        try:
            said = source.communicate(timeout=10)[0]
        except subprocess.TimeoutExpired:
            source.kill()
            said = source.communicate()[0]
    return said


def dropped_files_ask_before_replacing(viewer, server):
    """Three files dragged from a file manager onto the session window, two
    of whose names the share holds: File Storage opens and asks once, with
    "Apply to all", before anything is stored; Keep Both for all (Alt+A,
    Alt+K) stores the two as "a (2).txt" and "b (2).txt" beside the
    untouched remote files and the third under its own name. The drop
    replaced both remote files without a word."""
    with Journey(viewer, server) as j:
        share, local, _ = serve_files(j)
        remote = {}
        for name in ("a.txt", "b.txt"):
            make_file(os.path.join(share, name), 300 * 1000)
            remote[name] = digest(os.path.join(share, name))
        mine = []
        for name in ("a.txt", "b.txt", "c.txt"):
            path = os.path.join(local, name)
            with open(path, "wb") as f:
                f.write(f"the local {name}\n".encode() * 40)
            mine.append(path)
        window = connect(j)
        mark = j.mark()
        said = drag_files_onto(j, window, mine)
        j.wait_log("Files dropped on the window: 3 of this machine", timeout=10)
        dialog = j.wait(lambda: conflict_window(j), "asked before replacing the remote files (File Already Exists)")
        time.sleep(1.0)
        if stores_since(j, mark) or any(digest(os.path.join(share, n)) != d for n, d in remote.items()):
            raise Failed(f"the drop was stored before the answer: {listing(share)}")
        j.activate(dialog)
        time.sleep(0.3)
        j.key("alt+a")
        time.sleep(0.3)
        j.key("alt+k")
        j.wait(lambda: not conflict_window(j), "closed the question once answered")
        j.wait_log("Upload complete", timeout=30)
        if "Upload conflict answered: Keep Both for 'a.txt' (and the others)" not in j.log():
            raise Failed("Apply to all was not taken")
        if j.log().count("Upload conflict window shown") != 1:
            raise Failed("asked more than once")
        for name, d in remote.items():
            if digest(os.path.join(share, name)) != d:
                raise Failed(f"the remote {name} was replaced")
        for stored, path in (("a (2).txt", mine[0]), ("b (2).txt", mine[1]), ("c.txt", mine[2])):
            if not os.path.exists(os.path.join(share, stored)) or digest(os.path.join(share, stored)) != digest(path):
                raise Failed(f"the share does not hold {stored} with the dropped bytes: {listing(share)}")
        if len(listing(share)) != 5:
            raise Failed(f"the share holds more than it should: {listing(share)}")
        print("ok: the drag source said", said.split("\n"), "; the share:", listing(share))


FILE_STORAGE_JOURNEYS["file_dropped_on_the_window_asks_before_replacing"] = dropped_files_ask_before_replacing


def tree(folder):
    """Every file below `folder` (relative path, SHA-256), hidden ones included."""
    out = []
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            out.append((os.path.relpath(path, folder), digest(path)))
    return sorted(out)


def folder_dropped_on_the_window(viewer, server):
    """Folders dragged from a file manager: "New", which the share does not
    hold, dropped on the session window, arrives with its files and its
    sub-folder; "Trip", which the share holds, dropped on the File Storage
    window that the first drop opened, is asked about ("Folder Already Exists":
    Keep Both and Cancel, no Replace, since a folder cannot take another's
    place) before anything is stored, and Keep Both (Return, the default)
    stores it as "Trip (2)" with its tree, the share's "Trip" untouched.
    The dropped "Trip" failed at the server ("File exists") after the
    question was never asked."""
    with Journey(viewer, server) as j:
        share, local, _ = serve_files(j)
        os.makedirs(os.path.join(share, "Trip"))
        make_file(os.path.join(share, "Trip", "day1.jpg"), 5000)
        for folder in ("New", "Trip"):
            os.makedirs(os.path.join(local, folder, "more"))
            make_file(os.path.join(local, folder, "day1.jpg"), 700)
            make_file(os.path.join(local, folder, "more", "day2.jpg"), 900)
        remote_trip = tree(os.path.join(share, "Trip"))
        window = connect(j)

        mark = j.mark()
        drag_files_onto(j, window, [os.path.join(local, "New")])
        j.wait_log("Files dropped on the window: 1 of this machine", timeout=10)
        j.wait_log("Upload complete", timeout=30)
        if conflict_window(j) or "Upload conflict window shown" in j.log():
            raise Failed("asked about a folder the share does not hold")
        if tree(os.path.join(share, "New")) != tree(os.path.join(local, "New")):
            raise Failed(f"the share's New does not hold the dropped tree: {tree(os.path.join(share, 'New'))}")

        # Now onto the File Storage window that the first drop opened.
        fs = j.wait(lambda: (j.windows("File Storage") or [None])[0], "opened File Storage for the drop")
        drag_files_onto(j, fs, [os.path.join(local, "Trip")])
        j.wait_log("Uploading 1 file(s) to", count=2, timeout=10)
        dialog = j.wait(lambda: (j.windows("Folder Already Exists") or [None])[0],
                        "asked before storing over the share's folder (Folder Already Exists)")
        j.wait_log("Upload conflict window shown: Trip (Keep Both, Cancel)")
        time.sleep(1.0)
        if len(stores_since(j, mark)) != 2 or tree(os.path.join(share, "Trip")) != remote_trip:
            raise Failed("the dropped folder was stored before the answer")
        j.activate(dialog)
        time.sleep(0.3)
        j.key("Return")
        j.wait(lambda: not j.windows("Folder Already Exists"), "closed the question on Return")
        j.wait_log("Upload complete", count=2, timeout=30)
        if tree(os.path.join(share, "Trip")) != remote_trip:
            raise Failed("the share's Trip changed")
        if tree(os.path.join(share, "Trip (2)")) != tree(os.path.join(local, "Trip")):
            raise Failed(f"Keep Both did not store the tree as 'Trip (2)': {sorted(os.listdir(share))}")
        if "Transfer failed" in j.log():
            raise Failed("a transfer failed on the way")
        print("ok: New arrived unasked, Trip was asked about and kept both:", sorted(os.listdir(share)))


FILE_STORAGE_JOURNEYS["file_folder_dropped_on_the_window"] = folder_dropped_on_the_window


def local_file_changed_during_upload(viewer, server):
    """A 200 MiB upload through the File Storage window whose local file is
    deleted once its chunks flow: the share gets the whole file (what was
    opened is read to its end); one whose local file is cut to 1 MiB once
    its chunks flow: the viewer says the upload failed, and the share holds
    no part of it."""
    with Journey(viewer, server) as j:
        # Paced: the change comes while the chunks flow however fast the
        # machine sends 200 MiB (unpaced, the whole file could be stored
        # before it was cut).
        share, local, _ = serve_files(j, mib_per_second=PACED_MIB_PER_SECOND)
        window = connect(j)
        fs = open_file_storage(j, window)
        table = []
        for n, (name, change) in enumerate((("deleted.bin", "delete"), ("cut.bin", "truncate")), 1):
            path = os.path.join(local, name)
            make_file(path, 200 * MiB)
            whole = digest(path)
            mark = j.mark()
            choose_upload(j, fs, path)
            j.wait_record(lambda e: e["event"] == "file_chunk", f"received chunks of {name}", mark=mark)
            if change == "delete":
                os.unlink(path)
            else:
                os.truncate(path, MiB)
            j.wait(lambda: j.log().count("Upload complete") + j.log().count("Transfer failed") >= n,
                   f"ended the upload of {name}", timeout=120)
            time.sleep(0.5)
            stored = os.path.join(share, name)
            if change == "delete":
                if not os.path.exists(stored) or digest(stored) != whole:
                    raise Failed(f"the deleted file's upload did not store its bytes: {listing(share)}")
                table.append((name, change, "stored whole"))
            else:
                said = re.findall(r"Transfer failed: (.*)", j.log())
                if not said or name not in said[-1]:
                    raise Failed(f"the cut file's upload did not fail: {listing(share)}")
                if os.path.exists(stored) or any(e.endswith(".part") for e, _ in listing(share)):
                    raise Failed(f"the share holds part of the cut file: {listing(share)}")
                table.append((name, change, said[-1]))
        for row in table:
            print("local file %s (%s) during its upload: %s" % row)


FILE_STORAGE_JOURNEYS["file_local_file_changed_during_upload"] = local_file_changed_during_upload
