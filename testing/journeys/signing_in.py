"""Journeys of signing in where a person must judge or type something
unusual: a server whose self-signed certificate has expired, is not valid
yet or names another host (`zul-demo-server --certificate KIND`), met with
the sign-in's user and password in the connection file, so that what
reaches the server's sign-in endpoint shows whether a byte of them went out
before the person trusted the certificate; and a user name and password
beyond ASCII (`--sign-in-as`), typed and pasted."""
import json
import os
import re
import subprocess
import threading
import time

from journey import Failed, Journey, Popups, need_tools
import plistlib
import shutil
import signal
import threading
from journey import STREAM_PACE, TIMEOUT, WindowCloser  # noqa: E402
from processes import end_process  # noqa: E402
from steps import (_soon, address_field_at, click_at, copy_locally, crop, failure_line, picture, placed_buttons,
                   start_view_with_recent, trusted_fingerprints)  # noqa: E402
from screen_positions import FILE_MENU_AT, NEW_WINDOW_AT  # noqa: E402
from fixtures import LetterProbe  # noqa: E402

KNOWN_HOSTS = ("com.belvar.zul", "known_hosts.json")


def known_hosts(j):
    """The viewer's trusted fingerprints ({"host:port": {...}}), {} when none."""
    path = os.path.join(j.home.env["XDG_DATA_HOME"], *KNOWN_HOSTS)
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


def endpoint_requests(j, since=0):
    """What reached the sign-in endpoint since the server's line `since`:
    the server's "sign-in: GET hello: ..." and "sign-in: POST sessions, user
    "...": ..." lines (the user name it got and its answer, never the
    password)."""
    return [line.strip() for line in j.server_lines[since:]
            if line.startswith("sign-in: GET") or line.startswith("sign-in: POST")]


def answer_prompt(j, key, what):
    """Waits for this viewer's certificate prompt, then presses `key` in its
    focused window (the keyboard alone)."""
    prompts = j.log().count("Flow state: certificatePrompt")
    j.wait_log("Flow state: certificatePrompt", count=max(prompts, 1), timeout=20)
    window = j.window()
    j.activate(window)
    j.wait_focus(window)
    j.key(key)
    return window


# The faulty certificates, the key that turns each down (Escape, or Cancel
# by its Alt+letter) and whether trusting it is kept for the next start: an
# expired certificate is trusted for its session alone.
FAULTY = (
    ("expired", "Escape", False),
    ("other-name", "alt+c", True),
    ("not-yet-valid", "Escape", True),
)


def faulty_certificates_turned_down_send_nothing(viewer, server):
    """For each faulty certificate (a table of cases: expired, for another
    name, not valid yet), a fresh server and a connection file with the user
    and the password, nothing trusted: the prompt shows and the keyboard
    alone turns it down (Escape, Alt+C): the start screen says the operation
    was cancelled and nothing reached the sign-in endpoint (no request, so
    no user name nor password went out); started again, Alt+T trusts it and
    only then does the sign-in arrive, with the user, and the session comes
    up; started a third time, the certificate for another name and the one
    not valid yet are not asked about again (their fingerprint stored),
    the expired one is (trusted for its session alone, never stored) and
    Escape turns it down again with nothing sent."""
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True, pixels=False) as j:
        table = []
        for kind, refuse, kept in FAULTY:
            j.server_args = ["--pattern", "jpeg", "--certificate", kind]
            j.stop_server()
            j.port = 0
            j.server_lines.clear()
            j.start_server()
            entry = j.connection_file(user=j.credentials["user"], password=j.credentials["password"])

            j.open_viewer(entry, pin=False)
            answer_prompt(j, refuse, f"the {kind} certificate's prompt")
            j.wait_log("Certificate rejected")
            j.wait_log("Start screen: Operation Cancelled")
            # The endpoint's handlers run as the request arrives: a request
            # sent before the refusal has been printed by now.
            time.sleep(0.5)
            sent = endpoint_requests(j)
            if sent:
                raise Failed(f"{kind}: turned down by {refuse}, the sign-in endpoint still got {sent}")
            j.proc.terminate()
            j.wait_exit()

            j.open_viewer(entry, pin=False)
            answer_prompt(j, "alt+t", f"the {kind} certificate's prompt")
            j.wait_log("Flow state: connected", timeout=20)
            sent = endpoint_requests(j)
            signed_in = f'sign-in: POST sessions, user "{j.credentials["user"]}": signed-in'
            if signed_in not in sent:
                raise Failed(f"{kind}: trusted, the session came up but the endpoint got {sent}")
            stored = {k: v["fingerprint"] for k, v in known_hosts(j).items()}
            here = stored.get(f"{j.host}:{j.port}")
            if kept and here != j.fingerprint:
                raise Failed(f"{kind}: trusted, the known hosts hold {stored}, not {j.fingerprint} for the port")
            if not kept and j.fingerprint in stored.values():
                raise Failed(f"{kind}: trusting it stored it for later starts: {stored}")
            j.proc.terminate()
            j.wait_exit()

            before = len(j.server_lines)
            j.open_viewer(entry, pin=False)
            if kept:
                j.wait_log("Flow state: connected", timeout=20)
                if "Flow state: certificatePrompt" in j.log():
                    raise Failed(f"{kind}: trusted before, the next start asked about it again")
            else:
                answer_prompt(j, "Escape", f"the {kind} certificate's prompt at the next start")
                j.wait_log("Start screen: Operation Cancelled")
                time.sleep(0.5)
                sent = endpoint_requests(j, before)
                if sent:
                    raise Failed(f"{kind}: turned down at the next start, the endpoint still got {sent}")
            table.append((kind, refuse, "asked again" if not kept else "kept"))
            j.proc.terminate()
            j.wait_exit()
        for kind, refuse, then in table:
            print(f"  {kind:14} turned down by {refuse:7} nothing sent; trusted by Alt+T; next start: {then}")


def expired_certificate_kept_through_a_reconnection(viewer, server):
    """A server with an expired certificate (kept in its identity file, so
    that started again it presents the same one) and a sign-in whose user and
    password stay the same (`--sign-in-as`): Alt+T trusts the certificate
    for the session and it comes up; the server killed and started again
    mid-session, the session comes back by itself without asking about the
    certificate again (it did: the reconnection's sign-in took no notice of
    the certificate accepted for the session, while the session's own
    connection did, and the person had to trust the same certificate after
    every loss), the new server confirms the session, and a typed key reaches
    it."""
    with Journey(viewer, server, pixels=False, sign_in=True, keep_identity=True) as j:
        account = os.path.join(j.home.root, "account")
        with open(account, "w", encoding="utf-8") as f:
            f.write("user=ann\npassword=kept across restarts\n")
        j.server_args = ["--pattern", "jpeg", "--certificate", "expired", "--sign-in-as", account]
        j.stop_server()
        # The identity file is made again, with the expired certificate.
        os.unlink(os.path.join(j.home.root, "identity.pem"))
        j.start_server()
        entry = j.connection_file(user=j.credentials["user"], password=j.credentials["password"])
        j.open_viewer(entry, pin=False)
        answer_prompt(j, "alt+t", "the expired certificate's prompt")
        j.wait_log("Flow state: connected", timeout=20)
        window = j.window()
        j.typed_key_reaches_the_server(window, "the expired certificate was trusted")
        prompts = j.log().count("Flow state: certificatePrompt")

        j.stop_server(kill=True)
        j.wait_log("Reconnect strip: Reconnecting to")
        j.start_server()  # the same port and certificate

        def back_or_asked():
            log = j.log()
            if log.count("Flow state: certificatePrompt") > prompts:
                raise Failed("the reconnection asked about the expired certificate trusted for this session again")
            return "Reconnected after" in log
        j.wait(back_or_asked, "reconnected after the server came back", timeout=40)
        j.wait_record(lambda e: e["event"] == "session_confirmed", "recorded the session confirmed again")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input",
                      "recorded the input channel opened again")
        j.typed_key_reaches_the_server(j.window(), "the session came back")
        if any(j.fingerprint == v["fingerprint"] for v in known_hosts(j).values()):
            raise Failed("the expired certificate was stored for later starts")
        came_back = re.findall(r"Reconnected after [^\n]*", j.log())[-1]
        print(f"  {came_back}; asked once")


def certificate_asked_over_quic(viewer, server):
    """A server on QUIC and the WebSocket with a certificate nothing trusts
    yet (a first visit), reached by a link with a token (no sign-in over
    HTTPS asks first), a fresh server and viewer for each transport the
    link may ask for (a table of cases: quic, and auto, which takes QUIC
    when it answers): the certificate prompt shows within seconds (the
    connect took the refused certificate for a network error, tried ten
    times and gave up after some 12 s with "Network I/O Error" and advice to
    check the address and port: the certificate could never be trusted over
    QUIC); Escape turns it down and no session reaches the server; started
    again, Alt+T trusts it, the session comes up over QUIC (a typed key
    arrives) and the fingerprint is stored; a third start asks nothing, and
    (over quic) the server started again with another certificate mid-session
    makes the reconnection ask, saying that the certificate changed."""
    with Journey(viewer, server, ["--quic"], pixels=False) as j:
        table = []
        for transport in ("quic", "auto"):
            j.stop_server()
            j.port = 0
            j.start_server()
            entry = j.connection_file(transport=transport, quicport=j.port, webport=j.port, authToken="demo-token",
                                      sessionid="demo")

            def prompted_or_failed():
                log = j.log()
                if "Start screen:" in log:
                    said = re.findall(r"Start screen: ([^\n]*)", log)[-1]
                    raise Failed(f"transport {transport}: no certificate prompt, the start screen said {said!r}")
                return "Flow state: certificatePrompt" in log
            started = time.monotonic()
            j.open_viewer(entry, pin=False)
            j.wait(prompted_or_failed, f"showed the certificate prompt over {transport}", timeout=30)
            asked_after = time.monotonic() - started
            answer_prompt(j, "Escape", "the prompt")
            j.wait_log("Certificate rejected")
            j.wait_log("Start screen: Operation Cancelled")
            if any(e["event"] == "session_confirmed" for e in j.record()):
                raise Failed(f"transport {transport}: turned down, a session still reached the server")
            j.proc.terminate()
            j.wait_exit()

            j.open_viewer(entry, pin=False)
            answer_prompt(j, "alt+t", "the prompt")
            j.wait_log("Flow state: connected", timeout=20)
            if "with Quic transport" not in j.log():
                raise Failed(f"transport {transport}: the session did not come up over QUIC")
            j.typed_key_reaches_the_server(j.window(), f"the certificate was trusted over {transport}")
            stored = {k: v["fingerprint"] for k, v in known_hosts(j).items()}
            if stored.get(f"{j.host}:{j.port}") != j.fingerprint:
                raise Failed(f"transport {transport}: trusted, the known hosts hold {stored}")
            j.proc.terminate()
            j.wait_exit()

            j.open_viewer(entry, pin=False)
            j.wait_log("Flow state: connected", timeout=20)
            if "Flow state: certificatePrompt" in j.log():
                raise Failed(f"transport {transport}: trusted before, the next start asked again")
            if transport == "quic":
                # The server started again on its port with another
                # certificate while the session runs: the reconnection asks,
                # warning that it changed.
                j.stop_server(kill=True)
                j.wait_log("Reconnect strip: Reconnecting to")
                j.start_server()
                j.wait(prompted_or_failed, "showed the changed certificate's prompt as the session reconnected",
                       timeout=30)
                if "The server's certificate changed" not in j.log():
                    raise Failed("the reconnection's prompt did not say that the certificate changed")
            j.proc.terminate()
            j.wait_exit()
            table.append((transport, asked_after))
        for transport, after in table:
            print(f"  {transport:5} asked after {after:.1f} s; turned down, then trusted: over QUIC; kept")


# A user name and a password as people have them: letters beyond ASCII, a
# space, CJK and an emoji (a character beyond the Basic Multilingual Plane).
USER_BEYOND_ASCII = "jürgen.müller"
PASSWORD_BEYOND_ASCII = "Grüße ß 日本 😀 é"
# The keysyms of those characters, bound to free keycodes as a person's
# layout (or input method) gives them: xdotool's own trick for a character
# the map lacks, remapping a keycode for each key, races the X server's
# mapping notices and GTK read the key with the map already put back.
KEYSYMS = {"ü": "udiaeresis", "ß": "ssharp", "é": "eacute", "日": "U65E5", "本": "U672C", "😀": "U1F600"}


def keyboard_with(j, characters):
    """Binds each character's keysym to a keycode the display's map leaves
    free (before the viewer starts, so it reads the map with them)."""
    table = subprocess.run(["xmodmap", "-pke"], env=j.home.env, capture_output=True, text=True, check=True,
                           timeout=10).stdout
    free = [int(m.group(1)) for m in re.finditer(r"^keycode\s+(\d+) =\s*$", table, re.M)]
    wanted = sorted({c for c in characters if ord(c) > 127})
    if len(free) < len(wanted):
        raise Failed(f"the display's keyboard map has {len(free)} free keycodes, {len(wanted)} needed")
    lines = [f"keycode {code} = {KEYSYMS[c]}" for code, c in zip(free, wanted)]
    subprocess.run(["xmodmap", "-"], input="\n".join(lines), env=j.home.env, text=True, check=True, timeout=10)


def credentials_beyond_ascii_reach_the_server_as_typed(viewer, server):
    """The sign-in's user "jürgen.müller" and password "Grüße ß 日本 😀 é"
    (`--sign-in-as`), the connection file naming neither: on the
    credentials screen the user and a wrong password ("Grüsse") typed
    through XTest and Return; the screen comes back saying the user name or
    password was wrong, the keyboard in the password field (no click), the
    user kept: the right password typed straight away signs in (the server
    got the same user name twice, as UTF-8, and the password it holds, byte
    for byte) and the session comes up. A second start with the user in the
    connection file: the password pasted into its field (Ctrl+V, as from a
    password manager) signs in as well."""
    need_tools(("xmodmap", "x11-xserver-utils"), ("xclip", "xclip"))
    with Journey(viewer, server, pixels=False, sign_in=True) as j:
        account = os.path.join(j.home.root, "account")
        with open(account, "w", encoding="utf-8") as f:
            f.write(f"user={USER_BEYOND_ASCII}\npassword={PASSWORD_BEYOND_ASCII}\n")
        j.server_args = ["--pattern", "jpeg", "--sign-in-as", account]
        j.stop_server()
        j.start_server()
        keyboard_with(j, USER_BEYOND_ASCII + PASSWORD_BEYOND_ASCII + "Grüsse")
        user_said = f'sign-in: POST sessions, user "{USER_BEYOND_ASCII}"'

        j.open_viewer(j.connection_file())
        j.wait_log("Flow state: authenticationPrompt", timeout=20)
        window = j.window()
        j.activate(window)
        j.wait_focus(window)
        j.type(USER_BEYOND_ASCII)
        j.key("Tab")
        j.type("Grüsse")
        j.key("Return")
        j.wait_log("Missing or wrong credentials", count=2, timeout=20)
        j.wait_log("Flow state: authenticationPrompt", count=2)
        sent = endpoint_requests(j)
        if f"{user_said}: wrong-credentials (wrong password)" not in sent:
            raise Failed(f"the typed user name did not arrive as typed: the endpoint got {sent}")
        j.activate(window)
        j.wait_focus(window)
        j.type(PASSWORD_BEYOND_ASCII)
        j.key("Return")
        j.wait_log("Flow state: connected", timeout=20)
        sent = endpoint_requests(j)
        if sent[-1] != f"{user_said}: signed-in":
            raise Failed(f"the password typed again after the refusal did not sign in: the endpoint got {sent}")
        j.proc.terminate()
        j.wait_exit()

        subprocess.run(["xclip", "-i", "-selection", "clipboard", "-t", "UTF8_STRING"],
                       input=PASSWORD_BEYOND_ASCII.encode(), env=j.home.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10, check=True)
        before = len(j.server_lines)
        j.open_viewer(j.connection_file(user=USER_BEYOND_ASCII))
        j.wait_log("Flow state: authenticationPrompt", timeout=20)
        window = j.window()
        j.activate(window)
        j.wait_focus(window)
        j.key("ctrl+v")
        j.key("Return")
        j.wait_log("Flow state: connected", timeout=20)
        sent = endpoint_requests(j, before)
        if sent[-1] != f"{user_said}: signed-in":
            raise Failed(f"the pasted password did not sign in: the endpoint got {sent}")
        print(f"  {USER_BEYOND_ASCII!r} with {PASSWORD_BEYOND_ASCII!r}: typed after a refusal, and pasted: signed in")


def screen_desk(j, animations=True):
    """The viewer's GTK settings and preferences for a journey that watches
    the connection screens change: no blinking caret (a screen at rest
    draws the same pixels), the desktop's animations on or off, and the
    log at debug level (the screens say how each change was made)."""
    gtk = os.path.join(j.home.env["XDG_CONFIG_HOME"], "gtk-4.0")
    os.makedirs(gtk, exist_ok=True)
    with open(os.path.join(gtk, "settings.ini"), "w") as f:
        f.write(f"[Settings]\ngtk-cursor-blink=false\ngtk-enable-animations={'true' if animations else 'false'}\n")
    config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
    os.makedirs(config, mode=0o700, exist_ok=True)
    with open(os.path.join(config, "defaults.ini"), "w") as f:
        f.write("[defaults]\nlogLevel=s:debug\n")


class ScreenWatch:
    """The window's middle column (where the screens stand), read from the
    X server as fast as it gives it: (seconds, green channel) for each
    picture that differs from the one before."""

    def __init__(self, j, window):
        x, y, w, h = j.geometry(window)
        self.width = 400
        self.x, self.y, self.h = max(0, x + w // 2 - self.width // 2), max(0, y), h
        self.screen = Popups(j.home.env["DISPLAY"])
        self.frames = []
        self.running = False

    def picture(self):
        data = self.screen.area(self.x, self.y, self.width, self.h)
        if data is None:
            raise Failed("the viewer's window is off the screen")
        return data[1::4]

    def settled(self, j, what, quiet=0.6):
        """The picture once it stayed the same for `quiet` seconds."""
        last, since = self.picture(), time.monotonic()
        end = since + 15
        while time.monotonic() < end:
            time.sleep(0.05)
            now = self.picture()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return now
        raise Failed(f"{what} never came to rest")

    def start(self):
        self.frames, self.running = [], True

        def watch():
            last = None
            while self.running:
                now = self.picture()
                if now != last:
                    self.frames.append((time.monotonic(), now))
                    last = now
                time.sleep(0.004)

        self.thread = threading.Thread(target=watch, daemon=True)
        self.thread.start()

    def stop(self):
        self.running = False
        self.thread.join()
        return self.frames

    def close(self):
        self.screen.close()


def changed_share(a, b):
    """The share of the pixels that differ visibly between two pictures."""
    return sum(1 for p, q in zip(a, b) if abs(p - q) > 24) / max(1, len(a))


def sharpness(picture, width):
    """How much the picture changes from one pixel to the next along its
    rows: text and edges make it high, a blur brings it down."""
    total = 0
    for row in range(0, len(picture) // width, 2):
        line = picture[row * width:(row + 1) * width]
        total += sum(map(abs, map(int.__sub__, line[1:], line[:-1])))
    return total


def in_between(frames, old, new, width):
    """The pictures taken during a change that are neither the old screen
    nor the new one and are out of focus, with when they were taken."""
    edge = min(sharpness(old, width), sharpness(new, width))
    found = []
    for at, picture in frames:
        if changed_share(picture, old) > 0.01 and changed_share(picture, new) > 0.01 \
                and sharpness(picture, width) < 0.6 * edge:
            found.append(at)
    return found


def nothing_warned(j, what):
    """The viewer printed no GTK warning or critical (a screen drawn while
    not laid out, say) on its terminal."""
    warned = [line.strip() for line in j.viewer_output if "-WARNING" in line or "-CRITICAL" in line]
    if warned:
        raise Failed(f"{what}: the viewer printed {warned}")


def watch_prompt_cancelled(j, watch):
    """The sign-in prompt at rest, Escape, and the pictures until the start
    view has been at rest a while: (old, new, frames)."""
    j.wait_log("Flow state: authenticationPrompt", timeout=20)
    window = j.window()
    j.activate(window)
    j.wait_focus(window)
    old = watch.settled(j, "the sign-in prompt")
    watch.start()
    j.key("Escape")
    j.wait_log("Start screen: Operation Cancelled")
    time.sleep(1.2)
    frames = watch.stop()
    new = watch.settled(j, "the start view after the cancel")
    if changed_share(old, new) < 0.01:
        raise Failed("the start view after the cancel looks like the sign-in prompt: nothing to judge")
    return old, new, frames


def screens_change_with_a_blur(viewer, server):
    """A person at the sign-in prompt presses Escape: the start view takes
    its place over 0.3 s, the prompt going and the start view coming out of
    a blur: pictures of the window taken meanwhile are neither screen and
    out of focus, and from 0.3 s after the change began the window shows
    the start view as it stays (the transition leaves nothing half drawn
    behind). Connecting again, the password typed the moment the prompt
    comes back (while it is still coming into focus) signs in: the new
    screen takes the keys at once. The first prompt, reached through
    changes 0.1 s apart, came to rest as it shows with no animation. That
    path goes through the loading
    screen: every change of screen logs its transition, and the loading
    screen's steps (connecting, signing in, configuring) update it in
    place with none. With the desktop's
    animations turned off (gtk-enable-animations=false) the same change
    replaces the screen at once: no picture in between."""
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True) as j:
        screen_desk(j)
        j.open_viewer(j.connection_file(user=j.credentials["user"]))
        watch = ScreenWatch(j, j.window())
        try:
            old, new, frames = watch_prompt_cancelled(j, watch)
        finally:
            watch.close()
        prompt = old
        blurred = in_between(frames, old, new, watch.width)
        if not blurred:
            raise Failed(f"none of the {len(frames)} pictures taken while the sign-in prompt gave way to the start "
                         "view is a blurred picture between the two: the screen was replaced at once")
        began = next((at for at, picture in frames if changed_share(picture, old) > 0.001), None)
        settled = next((at for at, picture in frames if changed_share(picture, new) < 0.001), None)
        if began is None or settled is None:
            raise Failed("the pictures never left the sign-in prompt or never reached the start view")
        # 0.3 s on the frame clock; a loaded machine draws its frames late,
        # so the last one may come well after the change's end.
        if not 0.2 <= settled - began <= 0.8:
            raise Failed(f"the change took {settled - began:.2f} s (from the first picture off the prompt to the first "
                         "of the start view as it stays), not about 0.3 s")
        late = [at - began for at, picture in frames if at > settled and changed_share(picture, new) > 0.001]
        if late:
            raise Failed(f"after the start view showed whole, pictures {['%.2f' % t for t in late]} s into the "
                         "change differed from it again")
        print(f"  prompt to start view: {len(blurred)} blurred pictures in between, the start view whole after "
              f"{settled - began:.2f} s")

        # Signing in: the prompt, then the loading screen's steps, then the
        # desktop.
        j.key("Return")
        j.wait_log("Flow state: authenticationPrompt", count=2, timeout=20)
        j.type(j.credentials["password"])
        j.key("Return")
        j.wait_log("Flow state: connected", timeout=20)
        screens = re.findall(r"Flow state: (\w+)|Connection screen (changed|updated in place|replaced at once): "
                             r"(\w+) to (\w+)", j.log())
        loading = {"authenticating", "connecting", "configuring"}
        told = [(kind, a, b) for _, kind, a, b in screens if kind]
        flow = [name for name, _, _, _ in screens if name]
        if not told:
            raise Failed("the log says nothing of how the connection screens changed")
        for kind, a, b in told:
            if (a == b or a in loading and b in loading) != (kind == "updated in place"):
                raise Failed(f"from {a} to {b} the screens were {kind}: {told}")
            if kind == "replaced at once":
                raise Failed(f"with the animations on, {a} to {b} ran no transition: {told}")
        steps = [(a, b) for kind, a, b in told if kind == "updated in place"]
        if not steps:
            raise Failed(f"no step of the loading screen was seen (flow {flow})")
        print(f"  signing in: {len(told) - len(steps)} transitions, loading steps in place {steps}")
        nothing_warned(j, "changing screens with the animations")
        j.proc.terminate()
        j.wait_exit()

        screen_desk(j, animations=False)
        j.open_viewer(j.connection_file(user=j.credentials["user"]))
        watch = ScreenWatch(j, j.window())
        try:
            old, new, frames = watch_prompt_cancelled(j, watch)
        finally:
            watch.close()
        blurred = in_between(frames, old, new, watch.width)
        if blurred:
            raise Failed(f"with gtk-enable-animations false, {len(blurred)} pictures between the prompt and the start "
                         "view were blurred: the change was animated")
        # The prompt came after changes 0.1 s apart (start, the loading
        # screen, the prompt): with the animations it came to rest as
        # it shows without them, nothing of the screens before left over.
        if changed_share(prompt, old) > 0.001:
            raise Failed("the sign-in prompt reached through changes faster than the transition came to rest unlike "
                         f"the same prompt shown without animations ({changed_share(prompt, old):.1%} of its pixels)")
        if not re.search(r"Connection screen replaced at once: authenticationPrompt to start", j.log()):
            raise Failed("with the animations off the log does not say the prompt was replaced at once")
        nothing_warned(j, "changing screens without animations")
        print(f"  animations off: {len(frames)} pictures, none in between")
def sign_in_typed(viewer, server, times=20):
    """Signing in by typing the user and the password on the credentials
    screen (the connection file carries neither), `times` times in a row,
    each a fresh viewer: every one reaches the desktop and ends with status
    0 on SIGTERM (the prompt torn down with its typed password must not
    crash the viewer). The keys are typed as soon as the screen is up, and
    every second time while the viewer is busy (stopped from the moment the
    screen is up until the keys are in): the screen takes keys from the
    moment it is shown, so none may be lost or go to another field."""
    # At the stream's full pace: the frames that queue while the viewer is
    # stopped come in with the keys.
    # Only the last viewer's pixels are judged: the others draw for a
    # journey that looks at none.
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True, frame_interval=STREAM_PACE, pixels=False) as j:
        signed_in = 0
        for attempt in range(1, times + 1):
            busy = attempt % 2 == 0
            if attempt == times:
                j.looks_at_pixels()
            j.open_viewer(j.connection_file())
            # The screen is up and takes keys: it is shown, its field
            # focused, in the turn of the main loop that logs the state.
            j.wait_log("Flow state: authenticationPrompt")
            if busy:
                j.proc.send_signal(signal.SIGSTOP)
            window = j.window()
            j.activate(window)  # the window manager gives it the keyboard
            j.type(j.credentials["user"])
            j.key("Tab")
            j.type(j.credentials["password"])
            j.key("Return")
            if busy:
                j.proc.send_signal(signal.SIGCONT)
            j.wait_log("Flow state: connected")
            j.wait_log("Display mapped: 1 heads")
            if attempt == times:
                j.wait(lambda: j.shows_pattern(window), "showed the desktop after the typed sign-in")
            j.proc.send_signal(signal.SIGTERM)
            status = j.wait_exit()
            if status != 0:
                raise Failed(f"sign-in {attempt}: the viewer ended with status {status} ({signed_in} of {times} so far)")
            signed_in += 1
        confirmed = [e for e in j.record() if e["event"] == "session_confirmed"]
        if len(confirmed) != times:
            raise Failed(f"the server confirmed {len(confirmed)} sessions for {times} sign-ins")
        print(f"signed in {signed_in} of {times} times by typing on the credentials screen")


def viewer_connections(j):
    """The viewer's TCP connections to the server's port (ss's lines)."""
    out = subprocess.run(["ss", "-Htnp", "dst", f"127.0.0.1:{j.port}"], capture_output=True, text=True,
                         timeout=TIMEOUT).stdout
    return [ln.strip() for ln in out.splitlines() if f"pid={j.proc.pid}," in ln]


def cancelled_sign_in_is_no_error(viewer, server):
    """The user types the server's address, and on the sign-in screen
    cancels with Escape: the start screen says "Operation Cancelled", the
    log has the cancel as information, no warning that the connection
    stopped with an error (it logged "Stopped: Connection Error {3}" as a
    warning), and no failure line is printed. Then with the server frozen
    while the window signs in, Escape on the loading screen stops the
    sign-in at once: no warning comes later, no connection is left."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        j.open_viewer(start_view=True, args=["--exit-on-failure"])
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        j.type(f"127.0.0.1:{j.port}")
        j.key("Return")
        j.wait_log("Flow state: authenticationPrompt")
        j.activate(window)
        time.sleep(0.5)
        j.key("Escape")
        j.wait_log("Start screen: Operation Cancelled")
        log = j.log().splitlines()
        cancels = [ln for ln in log if "Cancelled" in ln and "Start screen" not in ln]
        warned = [ln for ln in log if "Connection Error {3}" in ln or ("WARN" in ln and "Cancel" in ln)]
        if warned or not cancels or not all("INFO" in ln for ln in cancels):
            raise Failed(f"the cancel was logged as {warned or cancels}")
        if failure_line(j):
            raise Failed(f"a cancel printed a failure: {failure_line(j)!r}")
        if "Flow state: connected" in j.log():
            raise Failed("the cancelled sign-in connected")
        print(f"logged: {cancels[-1]}")

    # The server frozen (SIGSTOP) while the window signs in: its kernel
    # takes the connection and nothing answers. Escape on the loading
    # screen ends the sign-in there and then: nothing of it runs on (its
    # request ran to its time-out, 8 s later, and logged "Stopped: ...
    # timed out" as a warning) and the viewer holds no connection to the
    # server.
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        j.server.send_signal(signal.SIGSTOP)
        try:
            j.open_viewer(j.connection_file(user=j.credentials["user"], password=j.credentials["password"]))
            j.wait_log("Flow state: authenticating")
            window = j.window()
            time.sleep(1)
            j.activate(window)
            j.key("Escape")
            j.wait_log("Start screen: Operation Cancelled", timeout=5)
            time.sleep(1)
            held = viewer_connections(j)
            time.sleep(10)  # past the sign-in request's time-out
        finally:
            j.server.send_signal(signal.SIGCONT)
        time.sleep(1)
        after = [ln for ln in j.log().splitlines()[[i for i, ln in enumerate(j.log().splitlines())
                                                    if "Start screen: Operation Cancelled" in ln][0]:]
                 if "WARN" in ln or "Stopped" in ln or "timed out" in ln]
        if after:
            raise Failed("the cancelled sign-in ran on: " + " | ".join(ln.split(" - ", 1)[-1] for ln in after))
        if held:
            raise Failed(f"a second after the cancel the viewer still held connections to the server: {held}")
        if failure_line(j):
            raise Failed(f"a cancel printed a failure: {failure_line(j)!r}")
        print("frozen server: the cancel stopped the sign-in, no warning and no connection left")


def sign_in_to_an_ipv6_address(viewer, server):
    """Signing in to a server on ::1 (a connection file with the IPv6
    address, the user and the password): nothing trusted yet, the
    certificate is asked about as for any server (the sign-in still checks
    it); trusted, the sign-in and the session reach the desktop, the trust
    stored for ::1. The next visit, from a file with the address bare
    (host=::1), signs in without asking."""
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True, host="::1") as j:
        entry = j.connection_file(host=j.url_host, user=j.credentials["user"], password=j.credentials["password"])
        j.open_viewer(entry, pin=False)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the prompt")
        x, y, _ = placed_buttons(j, "Certificate prompt")["Trust Certificate"]

        def trusted():
            if "Flow state: connected" not in j.log():
                click_at(j, window, x, y)
                _soon(lambda: "Flow state: connected" in j.log(), timeout=5)
            return "Flow state: connected" in j.log()
        j.wait(trusted, "signed in to [::1] after Trust Certificate")
        j.wait_log("Display mapped: 1 heads")
        j.wait(lambda: j.shows_pattern(window), "showed the desktop of the server on ::1")
        j.wait_record(lambda e: e["event"] == "session_confirmed", "confirmed the session")
        stored = trusted_fingerprints(j)
        if not any(key.startswith("[::1]") or key == "::1" for key, value in stored.items() if value == j.fingerprint):
            raise Failed(f"the trust was not stored for ::1: {stored}")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()
        j.open_viewer(j.connection_file(user=j.credentials["user"], password=j.credentials["password"]), pin=False)
        j.wait_log("Flow state: connected")
        if "Flow state: certificatePrompt" in j.log():
            raise Failed("the certificate trusted for ::1 was asked about again")
        # The bare address is written as people read it and as a URL has
        # it, in brackets ("::1:PORT" reads as another address).
        where = f"[::1]:{j.port}"
        for said in (f"Connect requested: zul://demo@{where}", f"[{where}] Authenticating"):
            if said not in j.log():
                lines = [ln for ln in j.log().splitlines() if "Connect requested" in ln or "Authenticating" in ln]
                raise Failed(f"the log does not say {said!r}: {lines}")
        j.wait(lambda: j.shows_pattern(j.window()), "showed the desktop again")
        confirmed = [e for e in j.record() if e["event"] == "session_confirmed"]
        if len(confirmed) != 2:
            raise Failed(f"the server confirmed {len(confirmed)} sessions, not 2")


def saved_hosts(j):
    """The recent connections' file as a list of "host:port", most recent
    first (None while there is none)."""
    path = os.path.join(j.home.env["XDG_DATA_HOME"], "com.belvar.zul", "connections.plist")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return [f"{e['host']}:{e.get('port', '')}" for e in plistlib.load(f)]


class SecondServer:
    """Another demo server beside the journey's, with the same identity
    (so the known hosts trust it too), on a port of its own."""

    def __init__(self, j):
        self.record = os.path.join(j.home.root, "record-2.jsonl")
        self.proc = subprocess.Popen([j.server_bin, "--record", self.record, "--frame-interval", str(j.frame_interval),
                                      "--identity", os.path.join(j.home.root, "identity.pem")],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline().strip()
        found = re.fullmatch(r"listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64})", line)
        if not found or found.group(2) != j.fingerprint:
            end_process(self.proc, TIMEOUT)
            raise Failed(f"the second server said {line!r}")
        self.port = int(found.group(1))
        threading.Thread(target=lambda: [None for _ in iter(self.proc.stdout.readline, "")], daemon=True).start()

    def close(self):
        end_process(self.proc, TIMEOUT)


def recent_connections_of_two_viewers(viewer, server):
    """Two viewers at once (started --standalone, as without a session bus
    every start is), both on their start views: the second's Connection
    Settings take a TCP port (typed, Return); then each opens a session on
    a server of its own (its link typed into the address field), the
    second viewer first. Once both are closed, the
    recent connections hold both sessions, the last closed first, and the
    stored settings the port the second applied. Each viewer saved the
    list and the settings it had read at its start: the one that closed
    last dropped the other's session, and the first one's session, whose
    desktop stores the resolution setting as it shows, dropped the port."""
    with Journey(viewer, server, keep_identity=True, pixels=False) as j:
        second = SecondServer(j)
        first = None
        try:
            url = "zul://127.0.0.1:{}?authToken=demo-token&transport=websocket#demo"
            first = j.open_viewer(start_view=True)
            j.wait_log("Header bar buttons: ")  # the start view is laid out
            first_window, first_log = j.window(), os.path.realpath(j.home.log)  # each run has its own
            j.open_viewer(start_view=True, pin=False)
            j.wait_log("Header bar buttons: ")
            second_log = os.path.realpath(j.home.log)
            window = j.wait(lambda: [w for w in j.windows() if w != first_window], "showed the second window")[0]
            j.open_by_key(window, "ctrl+comma", "Connection Settings", "opened Connection Settings")
            j.key("Tab")  # from the transport's list to the TCP port
            j.key("ctrl+a")
            j.type("7443")
            j.key("Return")
            defaults = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul", "defaults.ini")
            stored = lambda: open(defaults).read() if os.path.exists(defaults) else ""  # noqa: E731
            j.wait(lambda: "connectionWebPort=i:7443" in stored(), "stored the TCP port the second viewer applied")
            j.wait(lambda: not j.windows("Connection Settings"), "closed Connection Settings")
            for w, port, log in ((window, second.port, second_log), (first_window, j.port, first_log)):
                j.activate(w)
                j.type(url.format(port))
                j.key("Return")
                j.wait(lambda: "Display mapped: 1 heads" in open(log, errors="replace").read(),
                       f"showed the desktop of the viewer given the link to port {port}")
            # The first viewer closes first: its session ends, then the
            # second's, each saving the list.
            first.send_signal(signal.SIGTERM)
            if first.wait(timeout=TIMEOUT) != 0:
                raise Failed(f"the first viewer ended with status {first.returncode}")
            j.wait(lambda: saved_hosts(j) and saved_hosts(j)[0] == f"127.0.0.1:{j.port}",
                   "saved the first viewer's session")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the second viewer ended with status {j.proc.returncode}")
            want = [f"127.0.0.1:{second.port}", f"127.0.0.1:{j.port}"]
            if saved_hosts(j) != want:
                raise Failed(f"the recent connections after both viewers are {saved_hosts(j)}, not {want}")
            if "connectionWebPort=i:7443" not in stored():
                raise Failed(f"the TCP port the second viewer applied was dropped: {stored()!r}")
        finally:
            end_process(first, TIMEOUT)
            second.close()


def recent_connection_asks_only_the_password(viewer, server):
    """A session signed in from a connection file with the user and the
    password, the viewer closed; started again, the address's first
    letters typed on the start view, Down and Return open the recent
    connection: the credentials screen shows its user name, and the
    password typed straight away (the focus in its field) and Return sign
    in, the server confirming the second session. Neither the password nor
    the session's token is in a file the viewer keeps or in its log or
    output. The focus was in the user-name field, its name selected: the
    password typed replaced the name and stood there in clear, and Return
    did nothing."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        password = j.credentials["password"]
        j.open_viewer(j.connection_file(user=j.credentials["user"], password=password))
        j.wait_log("Display mapped: 1 heads")
        j.proc.send_signal(signal.SIGTERM)
        if j.wait_exit() != 0:
            raise Failed(f"the first viewer ended with status {j.proc.returncode}")
        os.unlink(os.path.join(j.home.root, "journey.zul"))
        if saved_hosts(j) != [f"127.0.0.1:{j.port}"]:
            raise Failed(f"the recent connections after the session are {saved_hosts(j)}")
        j.open_viewer(start_view=True, pin=False)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")  # the start view is laid out
        j.type("127.0")
        time.sleep(0.5)  # the suggestions follow the typing a moment later
        j.key("Down")
        j.key("Return")
        j.wait_log(f"Connect requested: zul://{j.credentials['user']}@127.0.0.1:{j.port}")
        j.wait_log("Flow state: authenticationPrompt")
        j.activate(window)
        j.type(password)
        j.key("Return")
        j.wait_log("Flow state: connected")
        confirmed = [e for e in j.record() if e["event"] == "session_confirmed"]
        if len(confirmed) != 2:
            raise Failed(f"the server confirmed {len(confirmed)} sessions, not 2")
        log = j.log()
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()
        for folder, _, files in os.walk(j.home.root):
            for name in files:
                path = os.path.join(folder, name)
                if path == j.sign_in_file or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if password.encode() in data:
                    raise Failed(f"the password is kept in clear in {os.path.relpath(path, j.home.root)}")
        if password in log or any(password in line for line in j.viewer_output):
            raise Failed("the password was logged")


def recent_connections_read_left_to_right(viewer, server):
    """The start view's recent connections with names in Hebrew, Arabic and
    Chinese, a long host and user name and twenty entries: typed "e", the
    list shows and scrolls with the wheel; the Hebrew host's first letters
    pasted, its one row reads left to right, the matched letters (drawn
    dark, the rest dimmed) at the row's start. A right-to-left host once
    made the row a right-to-left paragraph: the host at the row's right
    end, the URL reordered and the ellipsis at the left."""
    need_tools(("xclip", "xclip"))
    hebrew = "\u05e9\u05e8\u05ea-\u05d1\u05d3\u05d9\u05e7\u05d4.example"
    entries = [
        {"host": "a-very-long-host-name-for-the-build-farm-workstation-number-seventeen.engineering.example.com",
         "port": 8443, "username": "administrator-of-the-engineering-build-farm-with-a-long-name"},
        {"host": hebrew, "port": 443, "username": "\u05d3\u05e0\u05d9"},
        {"host": "\u670d\u52a1\u5668.example", "port": 443, "username": "\u738b\u5c0f\u660e"},
        {"host": "\u0645\u062e\u062f\u0645.example", "port": 8443},
    ] + [{"host": f"desk{i:02d}.example", "port": 443, "username": f"user{i}"} for i in range(16)]
    with Journey(viewer, server) as j:
        window = start_view_with_recent(j, entries)
        _, _, w, _ = j.geometry(window)
        fx, fy = address_field_at(j)
        # The list under the field: its rows' band, the list as wide as the field.
        band = (fx - 200, fy + 40, 400, 150)

        def list_pixels():
            return crop(picture(j.home.env, window), *band)

        empty = list_pixels()
        j.xdotool("mousemove", "--window", window, str(fx), str(fy), "click", "1")
        time.sleep(0.3)
        j.type("e")
        # Shown once the typing pauses (a debounce) and the list is drawn.
        j.wait(lambda: list_pixels() != empty, "showed the recent connections for \"e\"", timeout=10)
        time.sleep(0.5)
        first = list_pixels()
        j.xdotool("mousemove", "--window", window, str(fx), str(fy + 100))

        def scrolled():
            for _ in range(5):
                j.xdotool("click", "5")
                time.sleep(0.05)
            time.sleep(0.3)
            return list_pixels() != first
        j.wait(scrolled, "scrolled the twenty recent connections with the wheel", timeout=10)

        j.key("ctrl+a", "BackSpace")
        j.wait(lambda: list_pixels() == empty, "hid the list once the field was emptied", timeout=10)
        # Pasted, as a person with no Hebrew layout enters them: xdotool
        # types a letter its keymap lacks by mapping a spare key to it for
        # the moment, and under load the viewer read that key with the map
        # already put back (one of the three letters arrived, or none).
        copy_locally(j, hebrew[:3])
        j.key("ctrl+v")
        j.wait(lambda: list_pixels() != empty, "showed the Hebrew host's row", timeout=10)
        time.sleep(1.0)  # the list drawn for the whole query

        def matched():
            rows = crop(picture(j.home.env, window), fx - 210, fy + 40, 420, 40)
            return [c // 3 for row in rows for c in range(0, len(row), 3) if max(row[c:c + 3]) < 90]
        dark = j.wait(matched, "drew the Hebrew host's row with its matched letters", timeout=10)
        start, end = fx - 210 + min(dark), fx - 210 + max(dark)
        print(f"the matched letters are drawn from x={start} to x={end}; the row runs from {fx - 200} to {fx + 200}")
        # In its left part (a Hebrew name reads right to left inside the
        # row, so its first letters stand at the name's right end).
        if start > fx - 50:
            raise Failed(f"the Hebrew host's row does not start with the host: its matched letters are at "
                         f"x={start}..{end}, not at the row's start (x={fx - 200})")


def recent_connection_shows_the_user_as_written(viewer, server):
    """A recent connection whose user name is beyond ASCII ("j\u00fcrgen")
    beside one of the same length in ASCII ("jurgen"), both on the demo
    server: typed the host's first letters, the two rows are as long as each
    other (their text's right end within a few pixels; the escaped name,
    "j%C3%BCrgen", made its row five letters longer). A click on the row
    opens the escaped URL (the log's "Connect requested:") and the
    credentials screen comes up."""
    with Journey(viewer, server, sign_in=True) as j:
        host = j.host
        # No transport: the rows' text ends before the list's edge.
        entries = [{"host": host, "port": j.port, "username": "j\u00fcrgen"},
                   {"host": host, "port": j.port, "username": "jurgen"}]
        window = start_view_with_recent(j, entries)
        fx, fy = address_field_at(j)
        row_height = 32
        band = (fx - 210, fy + 36, 420, 2 * row_height + 8)

        def rows():
            return crop(picture(j.home.env, window), *band)
        empty = rows()
        j.xdotool("mousemove", "--window", window, str(fx), str(fy), "click", "1")
        time.sleep(0.3)
        j.type(host[:3])
        j.wait(lambda: rows() != empty, "showed the two recent connections", timeout=10)
        time.sleep(1.0)
        pic = rows()
        if os.environ.get("ZUL_JOURNEY_SHOTS"):
            shutil.copy(j.screenshot(window, "recent.png"), os.path.join(os.environ["ZUL_JOURNEY_SHOTS"], "recent-user.png"))

        def text_lines():
            """The rows of text in the band: (top, bottom, right end) of each
            run of lines with text on them (dark or dimmed pixels)."""
            inked = []
            for y, line in enumerate(pic):
                xs = [c // 3 for c in range(0, len(line), 3) if max(line[c:c + 3]) < 170]
                inked.append(max(xs) if xs else None)
            runs, start = [], None
            for y, right in enumerate(inked + [None]):
                if right is not None and start is None:
                    start = y
                elif right is None and start is not None:
                    runs.append((start, y, max(r for r in inked[start:y] if r is not None)))
                    start = None
            return [r for r in runs if r[1] - r[0] >= 5]
        lines = text_lines()
        print(f"the rows' text lines (top, bottom, right end): {lines}")
        if len(lines) != 2:
            raise Failed(f"the list shows {len(lines)} rows of text, not the two recent connections: {lines}")
        (_, _, first), (_, _, second) = lines
        if max(first, second) >= band[2] - 30:
            raise Failed(f"the rows run to the list's edge (x={first}, {second} of {band[2]}): cut short, they "
                         "cannot be compared")
        if abs(first - second) > 6:
            raise Failed(f"the rows of 'j\u00fcrgen' and 'jurgen' end at x={first} and x={second}: one user name is "
                         "shown escaped (\"j%C3%BCrgen\")")
        # The first row (the recent list keeps the file's order) is jürgen's.
        top, bottom, _ = lines[0]
        click_at(j, window, fx, band[1] + (top + bottom) // 2)
        j.wait_log("Connect requested: ")
        requested = re.findall(r"Connect requested: (\S+)", j.log())[-1]
        print(f"the row opened {requested}")
        if not requested.startswith("zul://j%C3%BCrgen@"):
            raise Failed(f"the row of 'j\u00fcrgen' opened {requested!r}, not the escaped URL")
        j.wait_log("Flow state: authenticationPrompt", timeout=15)


def sign_in_with_return_after_the_user(viewer, server):
    """On the credentials screen, the user and the password entered as
    people enter them elsewhere, each way a fresh viewer: typed, with Return
    after the user name and after the password; pasted from a terminal (the
    user with a blank before it and the line break after it, the password
    with its line break), Tab between them and Return. Each signs in at the
    first try: the server confirms the session, the desktop shows and the
    screen never comes back. Return in the user-name field once did nothing,
    and the password typed next stood in clear after the user name; pasted
    line breaks were sent with the user and the password, and the server
    refused them ("Incorrect username or password.")."""
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True) as j:
        user, password = j.credentials["user"], j.credentials["password"]

        def typed():
            j.type(user)
            j.key("Return")
            j.type(password)
            j.key("Return")

        def pasted():
            copy_locally(j, f" {user}\n")
            j.key("ctrl+v")
            time.sleep(0.3)
            j.key("Tab")
            copy_locally(j, f"{password}\n")
            j.key("ctrl+v")
            time.sleep(0.3)
            j.key("Return")

        for way, enter in (("typed, Return after the user", typed), ("pasted with line breaks", pasted)):
            mark = j.mark()
            j.open_viewer(j.connection_file())
            j.wait_log("Flow state: authenticationPrompt", timeout=15)
            window = j.window()
            j.activate(window)
            time.sleep(0.5)
            enter()
            try:
                j.wait_log("Flow state: connected", timeout=15)
            except Failed:
                raise Failed(f"{way}: never signed in (the credentials screen shown "
                             f"{j.log().count('Flow state: authenticationPrompt')} times)")
            j.wait_record(lambda e: e["event"] == "session_confirmed", f"{way}: confirmed the session", mark=mark)
            j.wait(lambda: j.shows_pattern(window), f"{way}: showed the desktop after signing in")
            if j.log().count("Flow state: authenticationPrompt") != 1:
                raise Failed(f"{way}: the credentials screen came back: the user and password were refused once")
            j.proc.send_signal(signal.SIGTERM)
            j.wait_exit()
            print(f"{way}: signed in")


def sign_in_by_keyboard(viewer, server):
    """Signing in with the keyboard alone, each button by its Alt+letter: on
    the start view the typed address and Alt+C (Connect); on the first
    visit's certificate prompt Return does nothing (trusting is a deliberate
    step) and Alt+T trusts; on the credentials screen the user, Tab, a wrong
    password and Alt+L: the server refuses it and the screen comes back
    with the password field focused, where the right one and Alt+L sign in
    (the desktop shows). A second start: Alt+C on the credentials screen
    cancels ("Operation Cancelled"). The screens had no mnemonics: Alt and
    a letter did nothing."""
    with Journey(viewer, server, ["--pattern", "jpeg"], sign_in=True) as j:
        j.open_viewer(start_view=True, pin=False)
        window = j.window()
        j.activate(window)
        j.wait_log("Header bar buttons: ")
        time.sleep(0.5)
        j.type(f"{j.url_host}:{j.port}")
        j.key("alt+c")
        j.wait_log("Flow state: certificatePrompt", timeout=15)
        time.sleep(1.0)
        j.key("Return")
        time.sleep(1.0)
        if "Flow state: authenticationPrompt" in j.log():
            raise Failed("Return trusted the certificate")
        j.key("alt+t")
        j.wait_log("Flow state: authenticationPrompt", timeout=10)
        time.sleep(0.5)
        j.type(j.credentials["user"])
        j.key("Tab")
        j.type("not-the-password")
        j.key("alt+l")
        j.wait_log("Missing or wrong credentials", timeout=10)
        j.wait_log("Flow state: authenticationPrompt", count=2)
        time.sleep(1.0)
        j.key("ctrl+a")
        j.type(j.credentials["password"])
        j.key("alt+l")
        j.wait_log("Flow state: connected", timeout=15)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop after signing in by keyboard")
        j.proc.send_signal(signal.SIGTERM)
        j.wait_exit()

        j.open_viewer(j.connection_file(), pin=False)
        j.wait_log("Flow state: authenticationPrompt", timeout=15)
        window = j.window()
        j.activate(window)
        time.sleep(1.0)
        j.key("alt+c")
        j.wait_log("Start screen: Operation Cancelled", timeout=10)


def keyboard_on_the_desktop_after_sign_in(viewer, server):
    """Signing in to a server not trusted yet (a sign-in server, the
    connection file without the user): "Trust Certificate" clicked on the
    certificate prompt, the user and the password typed on the credentials
    screen and Return: a letter typed once the desktop shows reaches the
    server without a click into it, and so does one typed after a New
    Window (File > New Window, closed again by its close button) and after
    Alt+Tab between the two windows."""
    with Journey(viewer, server, sign_in=True, pixels=False) as j:
        j.open_viewer(j.connection_file(), pin=False)
        j.wait_log("Flow state: certificatePrompt")
        window = j.window()
        j.activate(window)
        j.wait(lambda: "Trust Certificate" in placed_buttons(j, "Certificate prompt"), "laid out the prompt")
        x, y, _ = placed_buttons(j, "Certificate prompt")["Trust Certificate"]

        def trusted():
            if "Flow state: authenticationPrompt" not in j.log():
                click_at(j, window, x, y)
                _soon(lambda: "Flow state: authenticationPrompt" in j.log(), timeout=5)
            return "Flow state: authenticationPrompt" in j.log()
        j.wait(trusted, "showed the credentials screen after Trust Certificate")
        j.type(j.credentials["user"])
        j.key("Tab")
        j.type(j.credentials["password"])
        j.key("Return")
        j.wait_log("Display mapped: 1 heads")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
        probe = LetterProbe(j)
        mark0 = j.mark()
        results = [("the sign-in", *probe.reaches(settle=1.0))]
        # File > New Window: the new window (the start view) has the
        # keyboard; Alt+Tab back to the session, then its close button.
        if not j.click_for_popup(window, FILE_MENU_AT, over=NEW_WINDOW_AT, timeout=TIMEOUT):
            raise Failed("File in the menu bar showed no menu")
        j.xdotool("mousemove", "--window", window, *map(str, NEW_WINDOW_AT), "click", "1")
        new_window = j.wait(lambda: [w for w in j.windows() if w != window], "opened a new window")[0]
        time.sleep(1.0)
        j.key("alt+Tab")
        time.sleep(1.0)
        results.append(("a New Window and Alt+Tab back", *probe.reaches()))
        j.key("alt+Tab")
        time.sleep(1.0)
        j.key("alt+Tab")
        time.sleep(1.0)
        results.append(("Alt+Tab to the new window and back", *probe.reaches()))
        closer = WindowCloser(j.home.env["DISPLAY"])
        closer.close(new_window)
        j.wait(lambda: new_window not in j.windows(), "closed the new window")
        time.sleep(1.0)
        results.append(("the new window closed", *probe.reaches()))
        print("\n".join(f"{'ok  ' if ok else 'LOST'} {letter!r} typed after {what}" for what, ok, letter in results))
        clicks = [e for e in j.since(mark0) if e["event"] == "button"]
        lost = [what for what, ok, _ in results if not ok]
        if lost or clicks:
            raise Failed(f"typing did not reach the desktop after: {lost}" + (f"; clicks reached it: {clicks}" if clicks else ""))


SIGNING_IN_JOURNEYS = {
    "screens_change_with_a_blur": screens_change_with_a_blur,
    "certificate_asked_over_quic": certificate_asked_over_quic,
    "credentials_beyond_ascii_reach_the_server_as_typed": credentials_beyond_ascii_reach_the_server_as_typed,
    "faulty_certificates_turned_down_send_nothing": faulty_certificates_turned_down_send_nothing,
    "expired_certificate_kept_through_a_reconnection": expired_certificate_kept_through_a_reconnection,
    "sign_in_typed": sign_in_typed,
    "cancelled_sign_in_is_no_error": cancelled_sign_in_is_no_error,
    "sign_in_to_an_ipv6_address": sign_in_to_an_ipv6_address,
    "recent_connections_of_two_viewers": recent_connections_of_two_viewers,
    "recent_connection_asks_only_the_password": recent_connection_asks_only_the_password,
    "recent_connections_read_left_to_right": recent_connections_read_left_to_right,
    "recent_connection_shows_the_user_as_written": recent_connection_shows_the_user_as_written,
    "sign_in_with_return_after_the_user": sign_in_with_return_after_the_user,
    "sign_in_by_keyboard": sign_in_by_keyboard,
    "keyboard_on_the_desktop_after_sign_in": keyboard_on_the_desktop_after_sign_in,
}
