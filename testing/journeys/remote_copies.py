"""The remote computer's copies as a person pastes them here when things
go wrong: the connection lost or the session ended after a copy on the
remote (the text still pastes, a large picture is still fetched only when
pasted), a copy that comes empty (refused to the pasting program, not
handed over as nothing), and the server's clipboard policy changed during
the session (`zul-demo-server --clipboard-policy-file`), judged by what
local programs paste (xclip), the server's record, the session's notices
and the viewer's exit status."""
import os
import signal
import subprocess

from clipboard_and_cards import clipboard_out, large_png
from journey import TIMEOUT, Failed, Journey, need_tools
import steps  # noqa: E402
import fixtures  # noqa: E402


def targets_here(j):
    """The formats the local clipboard offers (xclip), as a list."""
    return (clipboard_out(j, "TARGETS") or b"").decode("ascii", "replace").split()


def paste(j, target):
    """What a local program pasting `target` gets: (exit status, bytes)."""
    got = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target], env=j.home.env,
                         capture_output=True, timeout=TIMEOUT)
    return got.returncode, got.stdout


def image_requests(j, mark=0):
    return [e for e in j.since(mark) if e["event"] == "clipboard_request" and e["target"] == "zul/image"]


def clipboard_remote_copy_pastes_through_a_lost_connection(viewer, server):
    """Texts copied on the remote beside a 5 MB picture (a table of cases,
    each after the session came up again): copied while the person is in
    the session window and the connection lost (the server killed) before
    they go to another program; copied, the person gone to another program
    and the connection lost before they paste; copied and the session ended
    by the server (its start view). Each time the text pastes here whole
    (xclip, as UTF8_STRING and as STRING) and the picture is no longer
    offered; while the session ran the picture was asked of the server only
    when a program pasted it, and pasted whole. A newer copy with no text
    (the picture beside an empty text) lost in the session window empties
    the local clipboard: the earlier copy is not pasted as if it were the
    last. The local clipboard was
    emptied as the connection went: the copy was lost until the session
    came back. Alt+F4 ends the viewer with status 0."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server, pixels=False, keep_identity=True) as j:
        big = os.path.join(j.home.root, "big.png")
        large_png(big, 1400, 1200)
        with open(big, "rb") as f:
            big_bytes = f.read()
        remote_file = steps.remote_clipboard_server(j, "first", ["--clipboard-offer", f"zul/image={big}",
                                                             "--end-reason", "no-error"])
        other = fixtures.OtherProgram(j)
        rows = []
        try:
            window = steps.connect_and_focus(j, args=["--reconnect-seconds", "60"])
            for case, text in (("lost in the session window", "Kopie im Fenster: café ½ €"),
                               ("lost after going to another program", "Zweite Kopie: Łódź → done"),
                               ("a newer copy with no text, lost in the window", ""),
                               ("the session ended", "Dritte Kopie: naïve 東京")):
                mark = j.mark()
                fetched = f"Fetched the remote copy's zul/text ({len(text.encode())} bytes)"
                before = j.log().count(fetched)
                steps.copied_on_the_remote(j, window, remote_file, text, f"the text ({case})")
                # The copy has reached the viewer (the connection may go now;
                # a viewer that does not fetch it says nothing, and fails
                # below).
                if text:
                    steps._soon(lambda: j.log().count(fetched) > before, timeout=10)
                else:
                    steps._soon(lambda: any(e["event"] == "clipboard_request" and e["target"] == "zul/text"
                                        for e in j.since(mark)), timeout=10)
                if "lost in the" not in case:
                    other.activate()
                    j.wait(lambda: steps.local_clipboard(j) == text, f"pasted the remote's text here ({case})")
                    if image_requests(j, mark):
                        raise Failed(f"the picture was asked of the server before any program pasted it ({case})")
                    status, png = paste(j, "image/png")
                    if status != 0 or png != big_bytes:
                        raise Failed(f"the picture pasted as {len(png)} bytes (status {status}), not the remote's "
                                     f"{len(big_bytes)} ({case})")
                lost = j.log().count("Session lost")
                ended = j.log().count("Start screen: ")
                if case == "the session ended":
                    j.server.send_signal(signal.SIGUSR1)
                    j.wait(lambda: j.log().count("Start screen: ") > ended, "showed the start screen", timeout=30)
                else:
                    j.stop_server(kill=True)
                    j.wait(lambda: j.log().count("Session lost") > lost, f"noticed the lost connection ({case})",
                           timeout=30)
                other.activate()
                if not text:
                    # The earlier copy is not pasted as if it were the last.
                    j.wait(lambda: steps.local_clipboard(j) is None and not targets_here(j),
                           f"emptied the local clipboard of the earlier copy ({case}; it holds "
                           f"{steps.local_clipboard(j)!r})", timeout=10)
                    rows.append(f"{case:38} nothing pasted, nothing offered")
                    j.start_server()
                    j.wait_log("Reconnected after ", count=len(rows), timeout=60)
                    j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::clipboard",
                                  f"opened the clipboard channel again ({case})")
                    j.activate(window)
                    continue
                pasted = j.wait(lambda: steps.local_clipboard(j) == text and steps.local_clipboard(j),
                                f"pasted the remote's text here once the session was gone ({case}; the clipboard "
                                f"holds {steps.local_clipboard(j)!r})", timeout=10)
                status, latin1 = paste(j, "STRING")
                if status != 0 or latin1 != text.encode("latin-1", "replace"):
                    raise Failed(f"pasted as STRING the kept text gave {latin1!r} (status {status}) ({case})")
                offered = targets_here(j)
                if "image/png" in offered:
                    raise Failed(f"the picture is still offered with the session gone ({case}): {offered}")
                status, png = paste(j, "image/png")
                if status == 0 and png:
                    raise Failed(f"the picture pasted {len(png)} bytes with the session gone ({case})")
                rows.append(f"{case:38} pasted {pasted!r} (also as STRING); offered {' '.join(offered)}")
                if case != "the session ended":
                    j.start_server()
                    j.wait_log("Reconnected after ", count=len(rows), timeout=60)
                    j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::clipboard",
                                  f"opened the clipboard channel again ({case})")
                    j.activate(window)
            j.closed_with_status_0(window, "the copies kept through the lost sessions")
        finally:
            other.close()
        print("\n".join(rows))


def clipboard_empty_remote_picture_not_pasted_as_nothing(viewer, server):
    """A picture copied on the remote that comes empty (`--clipboard-offer
    zul/image=` an empty file) beside a text: a local program pasting it (a
    table of cases: xclip as image/png, as image/tiff) is refused, with a
    failing status and no bytes, as a program is when a copy cannot be had
    (it got 0 bytes and a success: an empty picture pasted); the text beside
    it still pastes, a key typed in the session reaches the server and
    Alt+F4 ends the viewer with status 0."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    with Journey(viewer, server, pixels=False) as j:
        empty = os.path.join(j.home.root, "empty.png")
        open(empty, "wb").close()
        j.stop_server()
        j.server_args = ["--clipboard-offer", f"zul/image={empty}"]
        j.start_server()
        other = fixtures.OtherProgram(j)
        rows = []
        try:
            window = steps.connect_and_focus(j)
            other.activate()
            j.wait(lambda: "image/png" in targets_here(j), f"offered the remote's picture here ({targets_here(j)})")
            for target in ("image/png", "image/tiff"):
                mark = j.mark()
                status, data = paste(j, target)
                j.wait_record(lambda e: e["event"] == "clipboard_request" and e["target"] == "zul/image",
                              f"asked the server for the picture ({target})", mark)
                if status == 0 or data:
                    raise Failed(f"pasted as {target} the empty picture gave {len(data)} bytes with status {status}, "
                                 "a success")
                rows.append(f"{target:10} refused (status {status}, no bytes)")
            text = steps.local_clipboard(j)
            if text != "Hello from the zul demo server":
                raise Failed(f"the remote's text beside the empty picture pasted as {text!r}")
            j.activate(window)
            j.typed_key_reaches_the_server(window, "the refused pastes")
            j.closed_with_status_0(window, "the refused pastes")
        finally:
            other.close()
        print("\n".join(rows))


def clipboard_remote_text_not_utf8_pasted_as_utf8(viewer, server):
    """A text the server sends that is no UTF-8 (bytes of another encoding
    among UTF-8: "café" in Latin-1, a lone 0xFF, a cut three-byte sequence)
    pastes here as valid UTF-8, each byte that begins no character as
    U+FFFD (a table of local programs: xclip as UTF8_STRING, as STRING in
    Latin-1 with "?" for what it lacks, and a GTK program); the bytes went to
    local programs as they came, which GTK showed as escapes ("caf\\E9");
    the next text, valid, pastes as it is."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    sent = "Grüße ".encode() + b"caf\xe9 \xff 5 \xe2\x82 \xe2\x82\xac"
    want = "Grüße caf\ufffd \ufffd 5 \ufffd\ufffd €"
    with Journey(viewer, server, pixels=False) as j:
        remote_file = steps.remote_clipboard_server(j, "before")
        other = fixtures.OtherProgram(j)
        rows = []
        try:
            window = steps.connect_and_focus(j)
            j.activate(window)
            offers = j.server_lines.count("clipboard: offering a text\n")
            with open(remote_file, "wb") as f:
                f.write(sent)
            j.wait(lambda: j.server_lines.count("clipboard: offering a text\n") > offers, "offered the bytes")
            other.activate()
            j.wait(lambda: steps.local_clipboard(j) not in (None, "before"), "put the remote's text here")
            # xclip's bytes as they are (a decoding would mend them).
            status, raw = paste(j, "UTF8_STRING")
            if status != 0 or raw != want.encode("utf-8"):
                raise Failed(f"pasted as UTF8_STRING the remote's bytes gave {raw!r} (status {status}), not "
                             f"{want.encode('utf-8')!r}")
            rows.append(f"{'xclip':13} {raw!r}")
            for how, expected in (("xclip STRING", "Grüße caf? ? 5 ?? ?"), ("gtk", want)):
                got = steps.paste_locally(j, how)
                if got != expected:
                    raise Failed(f"pasted by {how} the remote's bytes gave {got!r}, not {expected!r}")
                rows.append(f"{how:13} {got!r}")
            steps.copied_on_the_remote(j, window, remote_file, "Jetzt gültig: ½ €", "a valid text")
            other.activate()
            j.wait(lambda: steps.local_clipboard(j) == "Jetzt gültig: ½ €", "pasted the valid text as it is")
            j.closed_with_status_0(window, "the remote's bytes")
        finally:
            other.close()
        print("\n".join(rows))


def clipboard_policy_changed_mid_session_said(viewer, server):
    """The server's clipboard policy changed during the session
    (`zul-demo-server --clipboard-policy-file`, its new lists sent with no
    new iteration), a table of steps in one session from sharing both ways:
    off, then to-client, then both again. Each change is said once in the
    session's notices ("Clipboard Not Shared", "Clipboard Shared One Way"
    with which way, "Clipboard Shared" when it shares both ways again), and
    a text copied here and brought to the session window reaches the server
    only while the policy takes one. The change was heard and nothing was
    said: copy and paste just stopped working."""
    need_tools(("xclip", "xclip"), ("xterm", "xterm"))
    told = {"off": "Notice: Clipboard Not Shared: The remote computer does not share the clipboard in this session",
            "to-client": "Notice: Clipboard Shared One Way: The remote computer takes nothing copied on this computer",
            "both": "Notice: Clipboard Shared: The remote computer shares its clipboard again"}
    with Journey(viewer, server, pixels=False) as j:
        policy_file = os.path.join(j.home.root, "policy")
        with open(policy_file, "w") as f:
            f.write("both\n")
        j.stop_server()
        j.server_args = ["--clipboard-policy-file", policy_file]
        j.start_server()
        other = fixtures.OtherProgram(j)
        rows = []
        try:
            window = steps.connect_and_focus(j)
            j.wait_log("Server clipboard policy: ", timeout=10)
            for n, policy in enumerate(("off", "to-client", "both")):
                said = j.server_lines.count(f"clipboard: policy now {policy}\n")
                with open(policy_file, "w") as f:
                    f.write(policy + "\n")
                j.wait(lambda: j.server_lines.count(f"clipboard: policy now {policy}\n") > said,
                       f"the server changed its policy to {policy}")
                j.wait_log(told[policy], timeout=10)
                # A copy here brought to the session: taken only where the
                # policy takes one.
                other.activate()
                mark = j.mark()
                text = f"Copied here under {policy} ({n})"
                steps.copy_locally(j, text)
                j.activate(window)
                j.wait_record(lambda e: e["event"] == "clipboard_offer", f"offered the local text ({policy})", mark)
                if policy == "both":
                    j.wait_record(lambda e: e["event"] == "clipboard_data" and e.get("text") == text,
                                  f"sent the local text ({policy})", mark)
                elif steps._soon(lambda: any(e["event"] == "clipboard_data" for e in j.since(mark)), timeout=2):
                    raise Failed(f"the server got a text while its policy was {policy}")
                rows.append(f"{policy:10} said: {told[policy].split(': ', 2)[1]!r}")
            log = j.log()
            counts = {p: log.count(line) for p, line in told.items()}
            if any(c != 1 for c in counts.values()):
                raise Failed(f"the changes were said {counts} times, not once each")
            j.closed_with_status_0(window, "the policy changes")
        finally:
            other.close()
        print("\n".join(rows))


REMOTE_COPY_JOURNEYS = {
    "clipboard_remote_text_not_utf8_pasted_as_utf8": clipboard_remote_text_not_utf8_pasted_as_utf8,
    "clipboard_empty_remote_picture_not_pasted_as_nothing": clipboard_empty_remote_picture_not_pasted_as_nothing,
    "clipboard_policy_changed_mid_session_said": clipboard_policy_changed_mid_session_said,
    "clipboard_remote_copy_pastes_through_a_lost_connection": clipboard_remote_copy_pastes_through_a_lost_connection,
}
