"""The clipboard, smart cards and security keys as a person meets them
beyond plain text: pictures copied both ways (`zul-demo-server
--clipboard-offer zul/image=PNG --clipboard-ask zul/image`, the record
holding each picture the viewer sent in base64), judged by the pixels of
what arrived (ImageMagick's `compare`); copies too large for the session,
judged by the session's notices (the log's "Notice:" lines) and the
Connection button's orange dot; the software security key pulled out during
a request (a file "pull-out" in its folder)."""
import base64
import os
import struct
import subprocess
import zlib

from journey import TIMEOUT, Failed, Journey, need_tools
import ctypes
import re
import sys
import time
import peer_needed  # noqa: E402
from journey import xlib  # noqa: E402
from processes import end_process  # noqa: E402
from steps import (_soon, active_window, banner_said, banner_title_shown, connect_and_focus, copied_on_the_remote,
                   copy_locally, crop, dark_pixels, KC, local_clipboard, menu_click, no_pcsc_service,
                   open_connection_submenu, paste_locally, remote_clipboard_server,
                   session_before_the_smartcard_banner, type_until_recorded)  # noqa: E402
import steps  # noqa: E402
from file_storage import SEARCH_AT, open_file_storage  # noqa: E402
# The demo server's own pieces the journeys judge by.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo"))
from smartcard_demo import CARD_ATR, PivCard  # noqa: E402
import screen_positions  # noqa: E402
from screen_positions import MENU_DEVICES_AT, MENU_SMARTCARD_AT, SMARTCARD_LABEL  # noqa: E402
import fixtures  # noqa: E402
from fixtures import OtherProgram, PcscService  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def make_picture(folder, name, fmt):
    """A 64x48 picture with four quadrants of their own colours over a
    gradient (a decoder that swaps channels, flips or cuts it shows), saved
    as `fmt` (an ImageMagick format: PNG, JPEG, BMP3, GIF); its path."""
    path = os.path.join(folder, name)
    subprocess.run(["convert", "-size", "64x48", "gradient:red-blue",
                    "-fill", "yellow", "-draw", "rectangle 0,0 31,23",
                    "-fill", "lime", "-draw", "rectangle 32,24 63,47",
                    "-depth", "8", f"{fmt}:{path}"], check=True, timeout=TIMEOUT, capture_output=True)
    return path


def same_pixels(a, b, fuzz="3%"):
    """Whether the pictures at `a` and `b` have the same size and the same
    pixels, each within `fuzz` (a JPEG decoded by two libraries differs by a
    level or two); the number of pixels that differ otherwise."""
    got = subprocess.run(["compare", "-metric", "AE", "-fuzz", fuzz, a, b, "null:"], capture_output=True, text=True,
                         timeout=TIMEOUT)
    # 0 same, 1 different, 2 an error (sizes differ, not a picture).
    if got.returncode == 0:
        return True, 0
    return False, got.stderr.strip()


def clipboard_out(j, target):
    """What a local program pasting `target` gets (xclip), or None."""
    got = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target], env=j.home.env,
                         capture_output=True, timeout=TIMEOUT)
    return got.stdout if got.returncode == 0 else None


def copy_file_locally(j, path, target):
    """Copies the file's bytes as a local program offering `target` alone
    does (xclip owns the clipboard in the background until another program
    takes it)."""
    with open(path, "rb") as f:
        subprocess.run(["xclip", "-i", "-selection", "clipboard", "-t", target], stdin=f, env=j.home.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10, check=True)


def serve_picture(j, path):
    """The journey's server started again with the PNG at `path` on the
    remote clipboard beside its text, asking for any picture the viewer
    offers."""
    j.stop_server()
    j.server_args = ["--clipboard-offer", f"zul/image={path}", "--clipboard-ask", "zul/image"]
    j.start_server()


def orange_dot_pixels(j, x0, y0):
    """The orange pixels of the Connection button's dot (a warning in the
    session's notices) in the session window at x0, y0."""
    flat = b"".join(steps.crop(steps.picture(j.home.env), x0 + screen_positions.SESSION_DOT[0], y0 + screen_positions.SESSION_DOT[1], *screen_positions.SESSION_DOT[2:]))
    return sum(1 for i in range(0, len(flat), 3) if flat[i] > 200 and 80 < flat[i + 1] < 190 and flat[i + 2] < 90)


def clipboard_pictures_both_ways(viewer, server):
    """A picture copied on the remote is on the local clipboard as PNG (the
    remote's bytes) and as TIFF (the same pixels) once the person goes to
    another program; pictures copied locally by programs that offer one
    format each reach the server as a PNG of the same pixels when the
    person comes back to the viewer (a table of cases): PNG (its very
    bytes), JPEG, BMP and GIF (a JPEG, as an image viewer or a browser's
    "Copy Image" may offer alone, was no format the viewer knew: the remote
    was told the clipboard is empty and the picture never arrived)."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"), ("compare", "imagemagick"))
    with Journey(viewer, server) as j:
        folder = j.home.root
        remote = make_picture(folder, "remote.png", "PNG")
        with open(remote, "rb") as f:
            remote_bytes = f.read()
        serve_picture(j, remote)
        other = fixtures.OtherProgram(j)
        try:
            window = steps.connect_and_focus(j)
            # Remote to local: offered as the remote's PNG and as TIFF.
            other.activate()
            j.wait(lambda: b"image/png" in (clipboard_out(j, "TARGETS") or b"").split(b"\n"),
                   f"offered the remote's picture locally (the clipboard lists {clipboard_out(j, 'TARGETS')!r})")
            png = clipboard_out(j, "image/png")
            if png != remote_bytes:
                raise Failed(f"pasted as image/png the local program got {len(png or b'')} bytes, not the remote's "
                             f"{len(remote_bytes)}")
            tiff = clipboard_out(j, "image/tiff")
            tiff_path = os.path.join(folder, "pasted.tiff")
            with open(tiff_path, "wb") as f:
                f.write(tiff or b"")
            same, why = same_pixels(remote, tiff_path, fuzz="0")
            if not same:
                raise Failed(f"pasted as image/tiff the picture is not the remote's ({why})")
            # Local to remote, one program and format at a time.
            rows = []
            for fmt, target, suffix in (("PNG", "image/png", "png"), ("JPEG", "image/jpeg", "jpg"),
                                        ("BMP3", "image/bmp", "bmp"), ("GIF", "image/gif", "gif")):
                local = make_picture(folder, f"local.{suffix}", fmt)
                other.activate()
                mark = j.mark()
                copy_file_locally(j, local, target)
                j.activate(window)
                offer = j.wait_record(lambda e: e["event"] == "clipboard_offer", f"announced the {target} copy",
                                      mark)[-1]
                if "zul/image" not in offer["targets"]:
                    raise Failed(f"a picture copied as {target} was announced to the remote as {offer['targets']!r}, "
                                 "not as a picture")
                data = j.wait_record(lambda e: e["event"] == "clipboard_data" and e["target"] == "zul/image",
                                     f"sent the {target} picture", mark)[-1]
                sent = base64.b64decode(data.get("base64", ""))
                if not sent.startswith(PNG_SIGNATURE):
                    raise Failed(f"the {target} picture reached the server as {sent[:8]!r}..., not as a PNG")
                sent_path = os.path.join(folder, f"sent-{suffix}.png")
                with open(sent_path, "wb") as f:
                    f.write(sent)
                same, why = same_pixels(local, sent_path)
                if not same:
                    raise Failed(f"the {target} picture reached the server with other pixels ({why})")
                if target == "image/png":
                    with open(local, "rb") as f:
                        if f.read() != sent:
                            raise Failed("the PNG copied locally did not reach the server byte for byte")
                rows.append(f"{target:11} -> zul/image, {len(sent)} bytes of PNG, same pixels")
        finally:
            other.close()
        print("remote PNG pasted locally as image/png (its bytes) and image/tiff (its pixels)")
        print("\n".join(rows))


def large_png(path, width, height):
    """A PNG of `width` x `height` grey rows stored without compression (its
    size about 3 bytes a pixel: made in a moment, whatever its size)."""
    row = b"\x00" + bytes(range(256)) * (width * 3 // 256) + b"\x80" * (width * 3 % 256)
    raw = row * height

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))
    return os.path.getsize(path)


def clipboard_too_large_says_so(viewer, server):
    """A picture over the 20 MiB a copy may be (22 MB), copied on the
    remote and pasted in a local program, and copied locally and pasted in
    the remote session: neither passes, and each is said once in the
    session's notices, with the picture's size, the limit and what to do
    ("Remote Copy Not Pasted": "The picture copied in the remote session is
    21.9 MB, more than the 21.0 MB ...", "Copy Not Sent to the Remote
    Session": "The picture you copied is more than the 21.0 MB ..."), the
    Connection button's dot turning orange (its pixels); the
    remote's text beside the picture still pastes, and a typed key reaches
    the server. Both were refused with a line in the log alone: the paste
    came out empty and the remote pasted nothing, and nobody knew why."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server) as j:
        big = os.path.join(j.home.root, "big.png")
        size = large_png(big, 2700, 2700)
        serve_picture(j, big)
        other = fixtures.OtherProgram(j)
        try:
            window = steps.connect_and_focus(j)
            x0, y0, _, _ = j.geometry(window)

            def orange_dot():
                return orange_dot_pixels(j, x0, y0)
            dot_before = orange_dot()
            if dot_before >= 8:
                raise Failed(f"the Connection button's dot was orange ({dot_before} pixels) before any copy")
            # The remote's picture pasted here, as PNG and as TIFF (a program
            # asks for one, then the other).
            other.activate()
            j.wait(lambda: b"image/png" in (clipboard_out(j, "TARGETS") or b"").split(b"\n"),
                   "offered the remote's picture locally")
            pasted = clipboard_out(j, "image/png")
            clipboard_out(j, "image/tiff")
            if pasted:
                raise Failed(f"a local paste got {len(pasted)} bytes of a picture over the limit")
            pasted_line = ("Notice: Remote Copy Not Pasted: The picture copied in the remote session is "
                           f"{size / 1e6:.1f}\u00a0MB, more than the 21.0\u00a0MB this computer takes from it")
            j.wait_log(pasted_line, timeout=10)
            text = clipboard_out(j, "UTF8_STRING")
            if text != b"Hello from the zul demo server":
                raise Failed(f"the remote's text beside the picture pasted as {text!r}")
            # A picture as large copied here and pasted in the remote session.
            mark = j.mark()
            copy_file_locally(j, big, "image/png")
            j.activate(window)
            sent = j.wait_record(lambda e: e["event"] == "clipboard_data" and e["target"] == "zul/image",
                                 "answered the server's request for the picture", mark)[-1]
            if sent.get("bytes") or not sent.get("error"):
                raise Failed(f"the server got {sent.get('bytes')} bytes of a picture over the limit "
                             f"(error {sent.get('error')})")
            sent_line = ("Notice: Copy Not Sent to the Remote Session: The picture you copied is more than the "
                         "21.0\u00a0MB a copy to the remote session may be")
            j.wait_log(sent_line, timeout=10)
            j.wait(lambda: orange_dot() >= 8, f"showed the Connection button's orange dot (it had {dot_before} "
                   "orange pixels before)", timeout=5)
            log = j.log()
            counts = (log.count("Notice: Remote Copy Not Pasted"), log.count("Notice: Copy Not Sent"))
            if counts != (1, 1):
                raise Failed(f"the notices were filed {counts} times, not once each")
            j.typed_key_reaches_the_server(window, "the refused copies")
        finally:
            other.close()
        print(f"a {size} byte picture: refused both ways, each said once (the Connection button's dot orange: "
              f"{dot_before} pixels before, {orange_dot()} after); the remote's text still pasted")


def clipboard_policy_of_the_server_said(viewer, server):
    """The server's clipboard policy as a person meets it (a table of cases,
    a fresh server and viewer each: `--clipboard-policy off`, `to-client`,
    `to-server`, `both`): the session's notices say once what the remote
    computer shares ("Clipboard Not Shared", "Clipboard Shared One Way"
    with which way, nothing when it shares both ways) and the Connection
    button's dot turns orange (its pixels); a text copied here reaches the
    server only where it takes one, and the remote's text is pasted here
    only where it lets one out. Copy and paste once just did nothing, and
    nothing said why."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    told = {"off": "Notice: Clipboard Not Shared: The remote computer does not share the clipboard in this session",
            "to-client": "Notice: Clipboard Shared One Way: The remote computer takes nothing copied on this computer",
            "to-server": "Notice: Clipboard Shared One Way: The remote computer lets nothing copied there out",
            "both": None}
    remote_text = "Copied on the remote, café"
    rows = []
    for policy, line in told.items():
        to_here = policy in ("both", "to-client")
        to_there = policy in ("both", "to-server")
        with Journey(viewer, server) as j:
            steps.remote_clipboard_server(j, remote_text, ["--clipboard-policy", policy])
            other = fixtures.OtherProgram(j)
            try:
                steps.copy_locally(j, f"Copied here ({policy})")
                window = steps.connect_and_focus(j)
                x0, y0, _, _ = j.geometry(window)
                # Said once the server's lists are in (both ways: heard, and
                # nothing said).
                j.wait_log(line or "Server clipboard policy: ", timeout=10)

                if line:
                    j.wait(lambda: orange_dot_pixels(j, x0, y0) >= 8,
                           f"showed the Connection button's orange dot ({policy})", timeout=5)
                # Copied here before the session: taken only where the
                # server takes it. The offer always goes (formats only).
                j.wait_record(lambda e: e["event"] == "clipboard_offer", f"offered the local text ({policy})")
                if to_there:
                    j.wait_record(lambda e: e["event"] == "clipboard_data", f"sent the local text ({policy})")
                # Pasted here after going to another program.
                other.activate()
                if to_here:
                    j.wait(lambda: steps.local_clipboard(j) == remote_text, f"pasted the remote's text here ({policy})")
                else:
                    steps._soon(lambda: steps.local_clipboard(j) == remote_text, timeout=2)
                pasted = steps.local_clipboard(j)
                sent = [e.get("text") for e in j.record() if e["event"] == "clipboard_data"]
                notices = j.log().count("Notice: Clipboard ")
            finally:
                other.close()
            if (pasted == remote_text) != to_here:
                raise Failed(f"with the policy {policy} the local clipboard holds {pasted!r}")
            if bool(sent) != to_there:
                raise Failed(f"with the policy {policy} the server got {sent!r}")
            if notices != (1 if line else 0):
                raise Failed(f"with the policy {policy} the clipboard's notice was filed {notices} times")
            rows.append(f"{policy:10} notice {'yes' if line else 'no '}  pasted here {pasted == remote_text!s:5}  "
                        f"sent there {bool(sent)}")
    print("\n".join(rows))


def security_key_pulled_out_says_so(viewer, server):
    """The software key pulled out in the middle of a sign-in (a table of
    cases, a fresh viewer each: at the touch prompt after the right PIN, and
    at "PIN required" with the PIN typed after it was pulled out): the
    prompt gives way to the alert "Security key removed" saying the request
    was stopped and to insert the key and try again (the desktop's pattern
    gone from the window), the server hears the request's error (libfido2's
    own), Return dismisses the alert, the desktop comes back and Alt+F4 ends
    the viewer with status 0. The prompt just vanished: nothing said why
    the sign-in failed."""
    told = ("Alert: Security key removed: The security key was removed before the request was complete, so it was "
            "stopped. Insert the key and try again from the remote computer.")
    rows = []
    for case in ("at the touch prompt", "at the PIN prompt"):
        with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "1"]) as j:
            key = fixtures.SoftSecurityKey(j, steps.SOFT_KEY_PIN)
            window, mark, at = steps.security_key_first_pin_prompt(j, key)
            if case == "at the touch prompt":
                j.type(steps.SOFT_KEY_PIN)
                j.key("Return")
                at = steps.security_key_prompt_laid_out(j, window, "Security key asked for (1): demo.zul.test",
                                                    '"Cancel"', at)
            open(os.path.join(key.folder, "pull-out"), "w").close()
            j.wait(lambda: not os.path.exists(os.path.join(key.folder, "pull-out")), "pulled the key out")
            if case == "at the PIN prompt":
                j.type(steps.SOFT_KEY_PIN)
                j.key("Return")
            answer = steps.security_key_answer(j, "demo-1", mark, f"heard the end of the request ({case})")
            error = answer.get("response", {}).get("error", "")
            if not error:
                raise Failed(f"the request with the key pulled out {case} was answered {answer}, with no error")
            steps.security_key_prompt_laid_out(j, window, told, '"OK"', at)
            j.key("Return")
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop again after the alert ({case})")
            steps.no_secret_typed_reached_the_remote(j, mark, steps.SOFT_KEY_PIN, case)
            j.closed_with_status_0(window, f"the key pulled out {case}")
            rows.append(f"{case:20} alert shown, the server heard {error!r}")
    print("\n".join(rows))


# Copied on either side: beyond ASCII (Latin accents, the euro, CJK, an
# emoji outside the basic plane) and over two lines.
LOCAL_TEXT = "Grüße aus Köln: 5 € – naïve café\n東京 ✓ 🙂"
REMOTE_TEXT = "Ça va? Ελληνικά, Русский, 日本語 ½ ✂"
REMOTE_TEXT_2 = "Zweite Kopie: ÄÖÜ ß → done"
LOCAL_TEXT_2 = "Nochmals: øæå ŁŻ ğ"
# Copied by a program that offers the X target STRING alone: Latin-1.
LOCAL_LATIN1_TEXT = "Déjà vu: naïve façade, 5 £ ½"


def clipboard_both_ways(viewer, server):
    """Text copied locally (an X program owns the clipboard) reaches the
    server when the user goes to the viewer; text copied on the remote is
    in the local clipboard when the user goes to another program; both
    again after the first round, all beyond ASCII, byte for byte; a text a
    program offers as STRING alone (Latin-1) reaches the server as the same
    characters."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server) as j:
        remote_file = remote_clipboard_server(j, REMOTE_TEXT)
        other = OtherProgram(j)
        try:
            copy_locally(j, LOCAL_TEXT)
            window = connect_and_focus(j)
            sent = lambda text: lambda e: e["event"] == "clipboard_data" and e.get("text") == text  # noqa: E731
            got = j.wait_record(lambda e: e["event"] == "clipboard_data", "sent the local clipboard to the server")
            if not any(sent(LOCAL_TEXT)(e) for e in got):
                raise Failed(f"the server got {[e.get('text') for e in got]!r}, not {LOCAL_TEXT!r}")
            # In the other program: the remote text is the local clipboard's.
            other.activate()
            j.wait(lambda: local_clipboard(j) == REMOTE_TEXT,
                   f"put the remote text in the local clipboard (it holds {local_clipboard(j)!r})")
            # Copied on the remote while the user is back in the viewer,
            # then pasted in the other program.
            copied_on_the_remote(j, window, remote_file, REMOTE_TEXT_2, "the second text")
            other.activate()
            j.wait(lambda: local_clipboard(j) == REMOTE_TEXT_2,
                   f"put the second remote text in the local clipboard (it holds {local_clipboard(j)!r})")
            # Copied in the other program again, then back to the viewer.
            mark = j.mark()
            copy_locally(j, LOCAL_TEXT_2)
            j.activate(window)
            j.wait_record(sent(LOCAL_TEXT_2), f"sent the second local text {LOCAL_TEXT_2!r}", mark)
            # Copied in a program that offers STRING only (Latin-1): the
            # server gets the same characters (they once arrived as U+FFFD).
            other.activate()
            mark = j.mark()
            copy_locally(j, LOCAL_LATIN1_TEXT, "STRING")
            j.activate(window)
            got = j.wait_record(lambda e: e["event"] == "clipboard_data", "sent the Latin-1 text", mark)
            if not any(sent(LOCAL_LATIN1_TEXT)(e) for e in got):
                raise Failed(f"the text copied as STRING reached the server as {[e.get('text') for e in got]!r}, "
                             f"not {LOCAL_LATIN1_TEXT!r}")
        finally:
            other.close()
        print(f"local {LOCAL_TEXT!r}, {LOCAL_TEXT_2!r} and {LOCAL_LATIN1_TEXT!r} (as STRING) reached the server; "
              f"remote {REMOTE_TEXT!r} and {REMOTE_TEXT_2!r} reached the local clipboard")


# About 1 MiB of text beyond ASCII, over many lines.
LARGE_REMOTE_TEXT = "".join(f"{i:06d} Ça va? Ελληνικά, Русский ½\n" for i in range(26000))


def clipboard_large_text_and_the_file_storage_window(viewer, server):
    """The clipboard with large text and with the File Storage window in
    front: a remote text of about 1 MiB beyond ASCII is the local
    clipboard's whole once the user goes to another program; a text copied
    on the remote is pasted into the File Storage window's search field (a
    window of the session, but not the desktop); a text copied there
    (Control+A, Control+C) reaches the server when the user goes back to
    the desktop."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server) as j:
        share = os.path.join(j.home.root, "share")
        os.makedirs(share)
        remote_file = remote_clipboard_server(j, REMOTE_TEXT, ("--files", share))
        other = OtherProgram(j)
        rows = []
        sent = lambda text: lambda e: e["event"] == "clipboard_data" and e.get("text") == text  # noqa: E731
        try:
            window = connect_and_focus(j)
            type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed into the activated window")
            # 1 MiB from the remote.
            other.activate()
            j.wait(lambda: local_clipboard(j) == REMOTE_TEXT, "put the remote text in the local clipboard")
            copied_on_the_remote(j, window, remote_file, LARGE_REMOTE_TEXT, "the large text")
            other.activate()
            ok = _soon(lambda: local_clipboard(j) == LARGE_REMOTE_TEXT, timeout=15)
            held = local_clipboard(j)
            rows.append((f"remote {len(LARGE_REMOTE_TEXT.encode())} bytes to the local clipboard",
                         len(held) if held is not None else None, ok))
            # The File Storage window: paste the remote text, copy from it.
            copied_on_the_remote(j, window, remote_file, REMOTE_TEXT_2, "the second text")
            fs = open_file_storage(j, window)
            j.activate(fs)
            j.xdotool("mousemove", "--window", fs, str(SEARCH_AT[0]), str(SEARCH_AT[1]), "click", "1")
            time.sleep(0.5)
            j.key("ctrl+v")
            # The search runs once the typing pauses.
            searched = lambda: re.findall(r"File Storage search '([^']*)'", j.log())  # noqa: E731
            ok = _soon(lambda: REMOTE_TEXT_2 in searched(), timeout=10)
            rows.append(("remote text pasted into File Storage's search", searched()[-1:] or None, ok))
            mark = j.mark()
            j.key("ctrl+a")
            j.type("fromstorage", delay=30)
            time.sleep(0.3)
            j.key("ctrl+a", "ctrl+c")
            time.sleep(0.5)
            j.activate(window)
            ok = _soon(lambda: [e for e in j.since(mark) if sent("fromstorage")(e)], timeout=8)
            rows.append(("text copied in File Storage to the server",
                         [e.get("text") for e in j.since(mark) if e["event"] == "clipboard_data"], ok))
        finally:
            other.close()
        for label, got, ok in rows:
            print(f"{'ok  ' if ok else 'FAIL'} {label:50} {str(got)[:200]}")
        bad = [label for label, _, ok in rows if not ok]
        if bad:
            raise Failed(f"the clipboard went wrong: {bad}")


# A copied text of about a megabyte beyond ASCII: CJK, an emoji outside the
# basic plane, accents, over many lines.
LARGE_LOCAL_LINE = "東京 ✓ 🙂 Grüße, naïve café – 日本語の行\n"


def large_local_text(n, size):
    """Copy `n`'s text of `size` bytes in UTF-8 (cut at a character)."""
    head = f"copy {n}: "
    body = (head + LARGE_LOCAL_LINE * (size // len(LARGE_LOCAL_LINE.encode()) + 1)).encode()[:size]
    text = body.decode("utf-8", "ignore")
    return text + "." * (size - len(text.encode()))


class GtkCopy:
    """A GTK program in which the person copied: it owns the clipboard with
    the text (or, with `text=None`, hangs: it offers a text and never
    answers a paste) until another program takes it. A `slow` one is busy
    for 3 s after the copy: what it holds (its TARGETS) is known only then."""

    def __init__(self, j, text, slow=False):
        program = os.environ.get("ZUL_COPY_TEXT")
        if not program:
            raise Failed("no copying program (ZUL_COPY_TEXT)")
        args = ["--never-answer"]
        if text is not None:
            path = os.path.join(j.home.root, "gtk-copy.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            args = ["--slow-targets", path] if slow else [path]
        self.proc = subprocess.Popen([program] + args, env=j.home.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "copied":
            raise Failed("the GTK program did not take the clipboard")

    def close(self):
        end_process(self.proc)


def clipboard_large_local_copies_reach_the_server(viewer, server):
    """Large texts copied one after another on this computer (a table of
    cases), by xclip, which sends a text over its largest single X request
    (1 MiB) in parts, and by a GTK program, each reach the server whole
    when the user goes back to the viewer: sizes just under, at and over
    the size sent in parts, and about 1.08 MB again and again. GTK's own
    X11 read lost the end of about every second text sent in parts: the
    viewer logged "Retrieving zul/text" and nothing came, and the paste on
    the remote gave the text copied before. Then a program that hangs
    after the copy (it never answers the paste): within seconds the
    session's notices say the copy did not reach the remote session
    (nothing was said before), the server gets an error and no text, and
    a typed key still reaches the server."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server, pixels=False) as j:
        other = OtherProgram(j)
        rows, owners = [], []
        try:
            window = connect_and_focus(j)
            type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed into the activated window")
            cases = [("xclip", 1_080_000), ("gtk", 200_000), ("xclip", 1_048_575), ("xclip", 1_048_576),
                     ("xclip", 1_080_000), ("xclip", 2_200_000), ("gtk", 250_000), ("xclip", 1_080_000),
                     ("xclip", 1_080_000), ("xclip", 1_080_000)]
            for n, (owner, size) in enumerate(cases):
                text = large_local_text(n, size)
                other.activate()
                j.wait(lambda: active_window(j) == other.window, "activated the other program")
                mark = j.mark()
                if owner == "xclip":
                    copy_locally(j, text)
                else:
                    owners.append(GtkCopy(j, text))
                j.activate(window)
                sent = lambda: [e for e in j.since(mark) if e["event"] == "clipboard_data"]  # noqa: E731
                ok = _soon(lambda: any(e.get("text") == text for e in sent()), timeout=10)
                got = [len(e["text"].encode()) if e.get("text") is not None else e.get("error") for e in sent()]
                rows.append((f"{owner} {len(text.encode())} bytes", got, ok))
            # A program that hangs after the copy.
            other.activate()
            j.wait(lambda: active_window(j) == other.window, "activated the other program")
            mark = j.mark()
            notices = j.log().count("Notice: Copy Not Sent to the Remote Session")
            owners.append(GtkCopy(j, None))
            j.activate(window)
            told = _soon(lambda: j.log().count("Notice: Copy Not Sent to the Remote Session") > notices, timeout=20)
            got = [(e.get("text"), e.get("error")) for e in j.since(mark) if e["event"] == "clipboard_data"]
            rows.append(("a program that never answers: the person is told", got,
                         told and bool(got) and all(text is None and error for text, error in got)))
            j.typed_key_reaches_the_server(window, "the copy that was never answered")
        finally:
            for o in owners:
                o.close()
            other.close()
        for label, got, ok in rows:
            print(f"{'ok  ' if ok else 'FAIL'} {label:50} {str(got)[:200]}")
        bad = [label for label, _, ok in rows if not ok]
        if bad:
            raise Failed(f"local copies did not reach the server: {bad}")



def clipboard_slow_owner_copied_as_the_viewer_is_activated(viewer, server):
    """A text copied in a busy program (it answers what it holds, its
    TARGETS, 3 s late) just as the person goes to the viewer reaches the
    server, and the remote clipboard is never emptied on the way: the
    viewer took the new owner's formats, not yet known, for an empty
    clipboard, sent that to the server, and dropped the real formats that
    came after its first second in the window, so the copied text was lost
    on the remote. Rounds with a new text each: copied just before the
    window is activated, and just after (the viewer sees the new owner
    after the activation)."""
    need_tools(("xterm", "xterm"))
    with Journey(viewer, server, pixels=False) as j:
        other = OtherProgram(j)
        owners, rows = [], []
        try:
            window = connect_and_focus(j)
            rounds = [("copied, then the viewer activated", False), ("the viewer activated, then copied", True),
                      ("copied, then the viewer activated", False), ("the viewer activated, then copied", True)]
            for n, (label, copy_after) in enumerate(rounds):
                text = f"Slow copy {n + 1}: Grüße, 東京 ✓"
                other.activate()
                j.wait(lambda: active_window(j) == other.window, "activated the other program")
                mark = j.mark()
                if copy_after:
                    j.activate(window)
                owners.append(GtkCopy(j, text, slow=True))
                if not copy_after:
                    j.activate(window)
                ok = _soon(lambda: any(e["event"] == "clipboard_data" and e.get("text") == text
                                       for e in j.since(mark)), timeout=12)
                offers = [e["targets"] for e in j.since(mark) if e["event"] == "clipboard_offer"]
                sent = [e.get("text") for e in j.since(mark) if e["event"] == "clipboard_data"]
                rows.append((f"{n + 1}: {label}", offers, sent, ok and offers and all(offers)))
        finally:
            for o in owners:
                o.close()
            other.close()
        for label, offers, sent, ok in rows:
            print(f"{'ok  ' if ok else 'FAIL'} {label:40} offered {offers}, sent {sent}")
        bad = [label for label, _, _, ok in rows if not ok]
        if bad:
            raise Failed(f"the remote clipboard was emptied or the copy was lost: {bad}")



class StalledPaste:
    """A local program that asks for the clipboard's text, takes its first
    part when it comes in parts and then stops reading (it deletes no
    further part), over an X connection of its own kept open until
    `close`. `in_parts` tells whether the text came in parts."""

    SELECTION_NOTIFY, PROPERTY_NOTIFY, PROPERTY_CHANGE_MASK = 31, 28, 1 << 22

    class SelectionEvent(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                    ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]

    class PropertyEvent(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("atom", ctypes.c_ulong),
                    ("time", ctypes.c_ulong), ("state", ctypes.c_int)]

    def __init__(self, j, timeout=30):
        x = self.x11 = xlib()
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XConvertSelection.argtypes = [ctypes.c_void_p] + [ctypes.c_ulong] * 5
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XDeleteProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(j.home.env["DISPLAY"].encode())
        if not self.dpy:
            raise Failed("the stalled paste could not open the display")
        atom = lambda name: x.XInternAtom(self.dpy, name.encode(), 0)  # noqa: E731
        self.window = x.XCreateSimpleWindow(self.dpy, x.XDefaultRootWindow(self.dpy), 0, 0, 1, 1, 0, 0, 0)
        x.XSelectInput(self.dpy, self.window, self.PROPERTY_CHANGE_MASK)
        prop, incr = atom("ZUL_STALLED_PASTE"), atom("INCR")
        x.XConvertSelection(self.dpy, atom("CLIPBOARD"), atom("UTF8_STRING"), prop, self.window, 0)
        x.XFlush(self.dpy)
        self.in_parts = False
        answer = self.wait_event(self.SELECTION_NOTIFY, self.SelectionEvent, timeout)
        if answer is None or answer.property == 0:
            raise Failed("the viewer did not answer the stalled paste")
        if self.property_type(prop) == incr:
            # Deleting the INCR marker asks for the first part; none after it.
            x.XDeleteProperty(self.dpy, self.window, prop)
            x.XFlush(self.dpy)
            while True:
                e = self.wait_event(self.PROPERTY_NOTIFY, self.PropertyEvent, timeout)
                if e is None:
                    raise Failed("the first part of the stalled paste never came")
                if e.atom == prop and e.state == 0:
                    self.in_parts = True
                    break

    def wait_event(self, kind, layout, timeout):
        buf = ctypes.create_string_buffer(192)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            while self.x11.XPending(self.dpy):
                self.x11.XNextEvent(self.dpy, buf)
                e = layout.from_buffer_copy(buf.raw[:ctypes.sizeof(layout)])
                if e.type == kind:
                    return e
            time.sleep(0.02)
        return None

    def property_type(self, prop):
        kind, fmt, n, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        self.x11.XGetWindowProperty(self.dpy, self.window, prop, 0, 0, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                                    ctypes.byref(n), ctypes.byref(after), ctypes.byref(data))
        if data:
            self.x11.XFree(data)
        return kind.value

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None

def clipboard_large_remote_copies_pasted_locally(viewer, server):
    """Large texts beyond ASCII copied on the remote one after another (a
    table of cases: under and over the size a single X answer may carry,
    about 256 KiB, and over a megabyte), each pasted in local programs once
    the user goes to another window: by xclip and by a GTK program, each
    gets the whole text and ends; then a typed key still reaches the server.
    A program that stops reading the 3 MB text after its first part has its
    paste given up after the stall time, while it still holds its
    connection: GDK's transfer ends (the log) and the next paste works. GTK's own serving of a text sent
    in parts hung: xclip waited for ever and the GTK program got nothing;
    and GDK kept the stopped paste's whole text for as long as the viewer
    ran."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server, pixels=False) as j:
        remote_file = remote_clipboard_server(j, REMOTE_TEXT)
        other = OtherProgram(j)
        rows = []
        try:
            window = connect_and_focus(j)
            type_until_recorded(j, KC["a"], j.mark(), "recorded a key typed into the activated window")
            for n, size in enumerate((200_000, 300_000, 1_100_000, 3_000_000, 300_000)):
                text = large_local_text(n, size)
                copied_on_the_remote(j, window, remote_file, text, f"a text of {size} bytes")
                other.activate()
                j.wait(lambda: active_window(j) == other.window, "activated the other program")
                # STRING holds Latin-1: a character it lacks is "?".
                latin1 = text.encode("latin-1", "replace").decode("latin-1")
                for how, want in (("xclip", text), ("gtk", text), ("xclip STRING", latin1), ("xclip", text)):
                    got = paste_locally(j, how)
                    rows.append((f"{size} bytes pasted by {how}",
                                 len(got.encode()) if got.startswith("copy ") else got, got == want))
                    if got.startswith("hung"):
                        break
                if got.startswith("hung"):
                    # The viewer serves nothing more: what follows would wait as long.
                    break
            if any(str(got).startswith("hung") for _, got, _ in rows):
                raise Failed(f"a local paste hung: {[(label, got) for label, got, ok in rows if not ok]}")
            # A program that stops reading after the first part of the 3 MB
            # text: the others still get it whole, during and after it.
            text = large_local_text(9, 3_000_000)
            copied_on_the_remote(j, window, remote_file, text, "the text read by a stopped program")
            other.activate()
            j.wait(lambda: active_window(j) == other.window, "activated the other program")
            stalled = StalledPaste(j)
            try:
                rows.append(("the stopped reader got the text in parts", stalled.in_parts, stalled.in_parts))
                for how in ("gtk", "xclip"):
                    got = paste_locally(j, how)
                    rows.append((f"pasted by {how} while another reader stopped",
                                 len(got.encode()) if got.startswith("copy ") else got, got == text))
                # The stopped reader still holds its connection: the viewer
                # gives its paste up after the stall time (8 s without a
                # part taken), GDK's transfer ends and lets the text go; the
                # next paste works.
                try:
                    j.wait_log("Local paste given up: its transfer ended", timeout=30)
                    gave_up = [line for line in j.log().splitlines() if "its transfer ended" in line][-1]
                    rows.append(("the stopped reader's paste given up", gave_up.split(" - ", 1)[-1], True))
                except Failed:
                    rows.append(("the stopped reader's paste given up", "its transfer still open 30 s later", False))
                got = paste_locally(j, "xclip")
                rows.append(("pasted by xclip after the stopped paste was given up",
                             len(got.encode()) if got.startswith("copy ") else got, got == text))
            finally:
                stalled.close()
            text = large_local_text(10, 1_100_000)
            copied_on_the_remote(j, window, remote_file, text, "the text after the stopped program")
            other.activate()
            j.wait(lambda: active_window(j) == other.window, "activated the other program")
            got = paste_locally(j, "xclip")
            rows.append(("the next copy pasted after the stopped reader left",
                         len(got.encode()) if got.startswith("copy ") else got, got == text))
            j.typed_key_reaches_the_server(window, "the large pastes")
        finally:
            other.close()
        for label, got, ok in rows:
            print(f"{'ok  ' if ok else 'FAIL'} {label:40} {str(got)[:200]}")
        bad = [label for label, _, ok in rows if not ok]
        if bad:
            raise Failed(f"large remote copies did not reach local programs whole: {bad}")


# On the remote clipboard: Latin-1 letters and a character Latin-1 lacks.
REMOTE_LATIN_TEXT = "Café crème à 5 € ½"


def clipboard_for_local_x_programs(viewer, server):
    """A text copied on the remote, pasted in a local X program that asks
    for it in one of the X text targets: UTF8_STRING gives its UTF-8 bytes,
    STRING, TEXT and COMPOUND_TEXT (Latin-1, as the X conventions have
    them) the same characters in Latin-1, a character Latin-1 lacks as "?",
    and no NUL after them (GDK's own conversion gave "CafÃ© crÃ¨me..." and a
    NUL); UTF8_STRING asked again after them is still the UTF-8 text."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server) as j:
        remote_file = remote_clipboard_server(j, REMOTE_LATIN_TEXT)
        other = OtherProgram(j)
        try:
            connect_and_focus(j)
            other.activate()
            j.wait(lambda: local_clipboard(j) == REMOTE_LATIN_TEXT,
                   f"put the remote text in the local clipboard (it holds {local_clipboard(j)!r})")
            latin1 = REMOTE_LATIN_TEXT.replace("€", "?").encode("latin-1")
            rows = []
            # COMPOUND_TEXT starts in Latin-1: its Latin-1 letters are those bytes.
            for target, want in (("UTF8_STRING", REMOTE_LATIN_TEXT.encode()), ("STRING", latin1), ("TEXT", latin1),
                                 ("COMPOUND_TEXT", latin1), ("UTF8_STRING", REMOTE_LATIN_TEXT.encode())):
                got = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target], env=j.home.env,
                                     capture_output=True, timeout=10).stdout
                rows.append((target, got, want))
            complaints = [line for line in j.viewer_output
                          if re.search(r"(Gdk|GLib|GLib-GIO)-(CRITICAL|WARNING)", line)]
            if complaints:
                raise Failed(f"the viewer complained while serving the clipboard: {complaints}")
        finally:
            other.close()
    for target, got, want in rows:
        print(f"{'ok  ' if got == want else 'FAIL'} {target:12} {got!r}")
    wrong = [target for target, got, want in rows if got != want]
    if wrong:
        raise Failed(f"the remote text reached local programs wrong as {wrong}")


def smartcard_inserted_and_removed_in_the_session(viewer, server):
    """A card put into the reader during the session: with Connection >
    Devices > "Smartcard" attached while the (virtual) reader is empty, the
    server lists the reader; a PIV card inserted then is identified and the
    server is told its type with its ATR; pulled out and put back, the
    session goes on (a typed key reaches the server), and Alt+F4 ends the
    viewer with status 0 within seconds (the reader monitor waits in
    PC/SC for the next change and must be cancelled). Needs pcscd and the
    virtual reader driver (Debian: pcscd, vsmartcard-vpcd)."""
    if not os.path.exists("/usr/lib/pcsc/drivers/serial/libifdvpcd.so"):
        peer_needed.unavailable("no virtual reader driver (Debian: vsmartcard-vpcd)")
    card = None
    with PcscService() as service, Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"]) as j:
        try:
            j.home.env.pop("PCSCLITE_CSOCK_NAME", None)
            window = connect_and_focus(j)
            j.wait(lambda: j.shows_pattern(window), "showed the desktop")
            said = lambda text: [line for line in j.server_lines if text in line]  # noqa: E731
            open_connection_submenu(j, window, MENU_DEVICES_AT,
                                    (MENU_SMARTCARD_AT[0] - 25, MENU_SMARTCARD_AT[1] - 5, 60, 10))
            menu_click(j, window, MENU_SMARTCARD_AT)
            j.wait(lambda: said("smartcard: the client attached its readers"),
                   "told the server that the card readers are attached after Devices > Smartcard", timeout=10)
            j.wait(lambda: said("smartcard: readers: "), "let the server list the local readers", timeout=10)
            if not said("Virtual PCD"):
                raise Failed(f"the virtual reader was not listed: {said('smartcard: reader')}")
            if said("smartcard: card types: PIV "):
                raise Failed(f"a card type was reported with the reader empty: {said('card types')}")
            card = PivCard(service.port)
            if card.sock is None:
                peer_needed.unavailable("the virtual reader's slot does not answer on its port")
            want = "smartcard: card types: PIV %s; MS-GIDS none" % CARD_ATR.hex().upper()
            j.wait(lambda: said(want), "told the server the type of the card inserted during the session",
                   timeout=15)
            card.remove()
            card = None
            time.sleep(1.5)
            card = PivCard(service.port)
            time.sleep(1.5)
            j.typed_key_reaches_the_server(window, "the card came and went")
            warnings = [l for l in j.log().splitlines() if "smartcard" in l.lower() and " WARN" in l.upper()]
            started = time.monotonic()
            j.alt_f4(window)
            status = j.wait_exit(timeout=20)
            seconds = time.monotonic() - started
            if status != 0:
                raise Failed(f"the viewer ended with status {status} after the card came and went")
            print(f"ok: card type reported once inserted ({len(said('card types'))} report(s)), "
                  f"ended with status 0 in {seconds:.1f} s; smart-card warnings: {warnings[-3:]}")
        finally:
            if card is not None:
                card.remove()


# The Smartcard item's check mark in Connection > Devices (the session
# window's client area).
SMARTCARD_CHECK = (388, 394, 16, 16)


def smartcard_without_pcsc_service_says_so(viewer, server):
    """Connection > Devices > "Smartcard" with no PC/SC service reachable
    (`zul-demo-server --smartcard`, the viewer's pcsclite pointed at a
    socket that does not exist): the readers are not attached (the server
    is told nothing and makes no call), the item shows no check mark when
    the menu opens again, and the window says what failed and what to do
    (its banner's pixels and the log: pcscd, 0x8010001D). The item once
    stayed ticked while every call of the server failed with 0x8010001D
    and the viewer said nothing."""
    with Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"]) as j:
        no_pcsc_service(j)
        window, x0, y0 = session_before_the_smartcard_banner(j)
        open_connection_submenu(j, window, MENU_DEVICES_AT, SMARTCARD_LABEL)
        menu_click(j, window, MENU_SMARTCARD_AT)
        said = lambda text: any(text in line for line in j.server_lines)  # noqa: E731
        # The viewer's answer (pcsclite gives up on the missing socket after
        # a few seconds), or the server's calls failing.
        j.wait(lambda: "Smartcard not attached" in j.log() or said("failed: 0x8010001D"),
               "either said that the readers are not attached or let the server's calls fail", timeout=20)
        # The banner goes after a while: looked at now, judged below.
        banner = banner_title_shown(j, window, 5)
        shot = j.screenshot(None, "smartcard-banner.png")
        pic, _ = open_connection_submenu(j, window, MENU_DEVICES_AT, SMARTCARD_LABEL)
        cx, cy, cw, ch = SMARTCARD_CHECK
        check = dark_pixels(crop(pic, x0 + cx, y0 + cy, cw, ch))
        j.key("Escape")
        time.sleep(1.0)
        print(f"dark pixels at the Smartcard item's check mark: {check}")
        if said("smartcard: the client attached its readers"):
            raise Failed("the readers were attached with no PC/SC service to serve the server's calls "
                         f"(server: {[line.strip() for line in j.server_lines if 'smartcard' in line]})")
        if check > 8:
            raise Failed(f"Devices > Smartcard shows its check mark ({check} dark pixels) though nothing is shared")
        j.wait_log("Banner: Smartcard Not Shared: The smart card service of this computer (pcscd) is not running: "
                   "establishing a context failed (0x8010001D). Start it")
        print(f"dark share at the banner's title: {banner:.2f} ({shot})")
        if banner <= 0.06:
            raise Failed("the window showed no banner saying why the readers are not shared")


def smartcard_service_stopped_in_the_session(viewer, server):
    """The readers shared (Connection > Devices > "Smartcard", a pcscd of
    the journey's own under the smart-card tests' lock), then pcscd stopped
    in the middle of the session: within seconds the window says so, a
    banner "Smartcard Not Shared" saying pcscd is not running and how to
    start it (its title's pixels, the log), the server is told the readers
    are released and the item shows no check mark; a typed key still
    reaches the server and Alt+F4 ends the viewer with status 0. Smartcard
    stayed ticked with no reader behind it and nothing was said."""
    with PcscService() as service, Journey(viewer, server, ["--pattern", "jpeg", "--smartcard"]) as j:
        if service.proc is None:
            peer_needed.unavailable("the pcscd that runs is the system's: this journey stops its own pcscd only")
        j.home.env.pop("PCSCLITE_CSOCK_NAME", None)
        window, x0, y0 = session_before_the_smartcard_banner(j)
        said = lambda text: [line for line in j.server_lines if text in line]  # noqa: E731
        open_connection_submenu(j, window, MENU_DEVICES_AT, SMARTCARD_LABEL)
        menu_click(j, window, MENU_SMARTCARD_AT)
        j.wait(lambda: said("smartcard: readers: "), "let the server list the local readers", timeout=15)
        end_process(service.proc)
        service.proc = None
        stopped = time.monotonic()
        seconds, banner = banner_said(
            j, "Banner: Smartcard Not Shared: The smart card service of this computer (pcscd) is not running",
            lambda: "pcscd stopped 30 s ago and the window said nothing (log: "
                    f"{[l for l in j.log().splitlines() if 'smartcard' in l.lower()][-2:]})",
            window, timeout=30, since=stopped)
        if banner <= 0.06:
            raise Failed("the log says the readers are not shared, but no banner shows it")
        j.wait(lambda: said("smartcard: the client released its readers"),
               "told the server the readers are released", timeout=10)
        pic, _ = open_connection_submenu(j, window, MENU_DEVICES_AT, SMARTCARD_LABEL)
        cx, cy, cw, ch = SMARTCARD_CHECK
        check = dark_pixels(crop(pic, x0 + cx, y0 + cy, cw, ch))
        j.key("Escape")
        j.key("Escape")
        time.sleep(0.5)
        if check > 8:
            raise Failed(f"Devices > Smartcard keeps its check mark ({check} dark pixels) with pcscd gone")
        j.typed_key_reaches_the_server(window, "pcscd stopped")
        j.closed_with_status_0(window, "pcscd stopped in the session")
        print(f"ok: said {seconds:.1f} s after pcscd stopped (banner share {banner:.2f}, check mark {check})")


CLIPBOARD_AND_CARD_JOURNEYS = {
    "clipboard_pictures_both_ways": clipboard_pictures_both_ways,
    "clipboard_too_large_says_so": clipboard_too_large_says_so,
    "clipboard_policy_of_the_server_said": clipboard_policy_of_the_server_said,
    "security_key_pulled_out_says_so": security_key_pulled_out_says_so,
    "clipboard_both_ways": clipboard_both_ways,
    "clipboard_large_text_and_the_file_storage_window": clipboard_large_text_and_the_file_storage_window,
    "clipboard_large_local_copies_reach_the_server": clipboard_large_local_copies_reach_the_server,
    "clipboard_slow_owner_copied_as_the_viewer_is_activated": clipboard_slow_owner_copied_as_the_viewer_is_activated,
    "clipboard_large_remote_copies_pasted_locally": clipboard_large_remote_copies_pasted_locally,
    "clipboard_for_local_x_programs": clipboard_for_local_x_programs,
    "smartcard_inserted_and_removed_in_the_session": smartcard_inserted_and_removed_in_the_session,
    "smartcard_without_pcsc_service_says_so": smartcard_without_pcsc_service_says_so,
    "smartcard_service_stopped_in_the_session": smartcard_service_stopped_in_the_session,
}
