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
    import journeys as J
    flat = b"".join(J.crop(J.picture(j.home.env), x0 + J.SESSION_DOT[0], y0 + J.SESSION_DOT[1], *J.SESSION_DOT[2:]))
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
    import journeys as J
    need_tools(("xclip", "xclip"), ("xterm", "xterm"), ("compare", "imagemagick"))
    with Journey(viewer, server) as j:
        folder = j.home.root
        remote = make_picture(folder, "remote.png", "PNG")
        with open(remote, "rb") as f:
            remote_bytes = f.read()
        serve_picture(j, remote)
        other = J.OtherProgram(j)
        try:
            window = J.connect_and_focus(j)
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
    import journeys as J
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server) as j:
        big = os.path.join(j.home.root, "big.png")
        size = large_png(big, 2700, 2700)
        serve_picture(j, big)
        other = J.OtherProgram(j)
        try:
            window = J.connect_and_focus(j)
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
    import journeys as J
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
            J.remote_clipboard_server(j, remote_text, ["--clipboard-policy", policy])
            other = J.OtherProgram(j)
            try:
                J.copy_locally(j, f"Copied here ({policy})")
                window = J.connect_and_focus(j)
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
                    j.wait(lambda: J.local_clipboard(j) == remote_text, f"pasted the remote's text here ({policy})")
                else:
                    J._soon(lambda: J.local_clipboard(j) == remote_text, timeout=2)
                pasted = J.local_clipboard(j)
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
    import journeys as J
    told = ("Alert: Security key removed: The security key was removed before the request was complete, so it was "
            "stopped. Insert the key and try again from the remote computer.")
    rows = []
    for case in ("at the touch prompt", "at the PIN prompt"):
        with Journey(viewer, server, ["--pattern", "jpeg", "--security-key", "1"]) as j:
            key = J.SoftSecurityKey(j, J.SOFT_KEY_PIN)
            window, mark, at = J.security_key_first_pin_prompt(j, key)
            if case == "at the touch prompt":
                j.type(J.SOFT_KEY_PIN)
                j.key("Return")
                at = J.security_key_prompt_laid_out(j, window, "Security key asked for (1): demo.zul.test",
                                                    '"Cancel"', at)
            open(os.path.join(key.folder, "pull-out"), "w").close()
            j.wait(lambda: not os.path.exists(os.path.join(key.folder, "pull-out")), "pulled the key out")
            if case == "at the PIN prompt":
                j.type(J.SOFT_KEY_PIN)
                j.key("Return")
            answer = J.security_key_answer(j, "demo-1", mark, f"heard the end of the request ({case})")
            error = answer.get("response", {}).get("error", "")
            if not error:
                raise Failed(f"the request with the key pulled out {case} was answered {answer}, with no error")
            J.security_key_prompt_laid_out(j, window, told, '"OK"', at)
            j.key("Return")
            j.wait(lambda: j.shows_pattern(window), f"showed the desktop again after the alert ({case})")
            J.no_secret_typed_reached_the_remote(j, mark, J.SOFT_KEY_PIN, case)
            j.closed_with_status_0(window, f"the key pulled out {case}")
            rows.append(f"{case:20} alert shown, the server heard {error!r}")
    print("\n".join(rows))


CLIPBOARD_AND_CARD_JOURNEYS = {
    "clipboard_pictures_both_ways": clipboard_pictures_both_ways,
    "clipboard_too_large_says_so": clipboard_too_large_says_so,
    "clipboard_policy_of_the_server_said": clipboard_policy_of_the_server_said,
    "security_key_pulled_out_says_so": security_key_pulled_out_says_so,
}
