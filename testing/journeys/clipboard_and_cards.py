"""The clipboard, smart cards and security keys as a person meets them
beyond plain text: pictures copied both ways (`zul-demo-server
--clipboard-offer zul/image=PNG --clipboard-ask zul/image`, the record
holding each picture the viewer sent in base64), judged by the pixels of
what arrived (ImageMagick's `compare`)."""
import base64
import os
import subprocess
import time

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
        j.stop_server()
        j.server_args = ["--clipboard-offer", f"zul/image={remote}", "--clipboard-ask", "zul/image"]
        j.start_server()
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


CLIPBOARD_AND_CARD_JOURNEYS = {
    "clipboard_pictures_both_ways": clipboard_pictures_both_ways,
}
