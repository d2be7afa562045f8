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


SIGNING_IN_JOURNEYS = {
    "screens_change_with_a_blur": screens_change_with_a_blur,
    "certificate_asked_over_quic": certificate_asked_over_quic,
    "credentials_beyond_ascii_reach_the_server_as_typed": credentials_beyond_ascii_reach_the_server_as_typed,
    "faulty_certificates_turned_down_send_nothing": faulty_certificates_turned_down_send_nothing,
    "expired_certificate_kept_through_a_reconnection": expired_certificate_kept_through_a_reconnection,
}
