"""The fixtures journeys start beside the viewer and end with it: another
local program that copies and pastes (`OtherProgram`), a proxy
(`TinyProxy`), a PC/SC service with a virtual reader (`PcscService`), a
software security key (`SoftSecurityKey`), a busy core (`BusyCore`), a
probe that a letter typed reaches the server (`LetterProbe`), another
demo server (`OtherServer`) and the sessions of one viewer (`Sessions`)."""
import base64
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_needed  # noqa: E402
import virtual_reader  # noqa: E402
from journey import Failed, Journey, TIMEOUT  # noqa: E402
from processes import end_process  # noqa: E402
from scratch import scratch_tree  # noqa: E402
from steps import _soon, busy_core_lock, closed_port, KC, key_events, LETTERS  # noqa: E402


class OtherProgram:
    """Another program's window on the display (an xterm), which the user
    goes to and comes back from."""

    def __init__(self, j):
        self.j = j
        self.proc = subprocess.Popen(["xterm", "-title", "other-program", "-geometry", "40x6+0+0"], env=j.home.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = j.window("other-program")

    def activate(self):
        self.j.activate(self.window)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
class TinyProxy:
    """An HTTP proxy (tinyproxy) on a port of its own, with `rules` added to
    its configuration ("Allow" lines, "BasicAuth user password")."""

    def __init__(self, folder, rules):
        self.port = closed_port()
        conf = os.path.join(folder, f"tinyproxy-{self.port}.conf")
        with open(conf, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n{rules}\n")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        end = time.monotonic() + TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > end:
                    self.close()
                    raise Failed(f"tinyproxy did not listen on {self.port}")
                time.sleep(0.05)

    def close(self):
        end_process(self.proc, TIMEOUT)
class PcscService:
    """A local PC/SC service for the viewer: the pcscd that runs, or one
    started here (`pcscd --foreground`, with the virtual reader on ports of
    its own: testing/support/virtual_reader.py) and stopped at the end,
    under the smart-card tests' lock. `port`: the virtual reader's first
    slot, where a card connects."""

    def __enter__(self):
        self.proc = None
        self.pcscd = None
        self.port = virtual_reader.SYSTEM_PORT
        self.lock = virtual_reader.take_lock(timeout=120)
        if self.lock is None:
            raise Failed(f"another test held {virtual_reader.LOCK} for 120 s")
        if virtual_reader.pcscd_answers():
            return self
        program = virtual_reader.pcscd_program()
        if not program:
            self.lock.close()
            peer_needed.unavailable("no pcscd, the local PC/SC service (Debian: pcscd)")
        try:
            self.pcscd = virtual_reader.Pcscd(program, stderr=subprocess.DEVNULL)
        except virtual_reader.NotStarted as e:
            self.lock.close()
            peer_needed.unavailable(str(e))
        except RuntimeError as e:
            self.lock.close()
            raise Failed(str(e))
        self.proc = self.pcscd.proc
        self.port = self.pcscd.port
        return self

    def __exit__(self, *exc):
        end_process(self.proc)
        if self.pcscd is not None:
            self.pcscd.close()
        self.lock.close()
        return False
class SoftSecurityKey:
    """The one security key the viewer's libfido2 finds: the software key of
    testing/fido2 (CTAP2 with a PIN, one discoverable credential for
    demo.zul.test) loaded into the viewer alone with LD_PRELOAD
    (ZUL_SOFT_KEY_PRELOAD, set by CTest), behind libfido2's own transport
    functions; a person's touch is a file in its folder."""

    def __init__(self, j, pin, users=("demo",), retries=None):
        preload = os.environ.get("ZUL_SOFT_KEY_PRELOAD", "")
        if not os.path.isfile(preload):
            raise Failed(f"no software security key to load (ZUL_SOFT_KEY_PRELOAD={preload!r}): run through ctest")
        self.folder = os.path.join(j.home.root, "soft-key")
        os.makedirs(self.folder, exist_ok=True)
        self.env = {"LD_PRELOAD": preload, "ZUL_SOFT_KEY_DIR": self.folder, "ZUL_SOFT_KEY_PIN": pin,
                    "ZUL_SOFT_KEY_USERS": ",".join(users)}
        if retries is not None:
            self.env["ZUL_SOFT_KEY_PIN_RETRIES"] = str(retries)

    def touch(self):
        open(os.path.join(self.folder, "touch"), "w").close()

    def check_signed(self, answer, what, user="demo"):
        """The assertion the server got: made by the key's credential of
        `user` (its id; its signature over the authenticator data and the
        client data's hash checked with openssl against that credential's
        public key), with the person's touch and PIN (the UP and UV flags),
        for the demo's challenge."""
        def unb64(text):
            return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
        try:
            inner = answer["response"]["response"]
            auth, client, sig = (unb64(inner[k]) for k in ("authenticatorData", "clientDataJSON", "signature"))
        except (KeyError, TypeError, ValueError) as e:
            raise Failed(f"{what}: no assertion in the answer ({e}): {answer}")
        with open(os.path.join(self.folder, f"credential-{user}.id"), "rb") as f:
            want = base64.urlsafe_b64encode(f.read()).decode().rstrip("=")
        if answer["response"].get("id") != want:
            raise Failed(f"{what}: the assertion is of credential {answer['response'].get('id')}, not {user}'s {want}")
        flags = auth[32]
        if not flags & 0x01 or not flags & 0x04:
            raise Failed(f"{what}: the assertion's flags {flags:#04x} lack the touch (0x01) or the PIN (0x04)")
        if json.loads(client).get("challenge") != "ZGVtby1jaGFsbGVuZ2U":
            raise Failed(f"{what}: the client data is not for the demo's challenge: {client!r}")
        with scratch_tree() as d:
            pem, data, signature = (os.path.join(d, n) for n in ("key.pem", "data", "sig"))
            subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in",
                            os.path.join(self.folder, f"credential-{user}.der"), "-out", pem], check=True,
                           capture_output=True)
            with open(data, "wb") as f:
                f.write(auth + hashlib.sha256(client).digest())
            with open(signature, "wb") as f:
                f.write(sig)
            out = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pem, "-signature", signature, data],
                                 capture_output=True, text=True)
            if out.returncode != 0 or "Verified OK" not in out.stdout:
                raise Failed(f"{what}: the signature is not the key's: {out.stdout}{out.stderr}")
class BusyCore:
    """One core of the journey's own with a busy loop on it: the viewer
    started on it shares it with the loop, as on a loaded machine."""

    def __init__(self):
        # Each takes a core no other busy-core journey holds (a lock per
        # core, for the run's temporary folder): four of them once ran at
        # once on the same last core, each viewer with an eighth of it, and
        # Quit took longer than its 10 s. With every core held it waits for
        # the first one let go.
        cores = sorted(os.sched_getaffinity(0), reverse=True)
        self.lock = None
        while self.lock is None:
            for core in cores:
                self.lock = busy_core_lock(core)
                if self.lock:
                    self.core = core
                    break
            else:
                time.sleep(0.2)
        self.proc = subprocess.Popen(["taskset", "-c", str(self.core), sys.executable, "-c",
                                      "import time\nend = time.monotonic() + 170\nwhile time.monotonic() < end: pass"])

    def prefix(self):
        return ["taskset", "-c", str(self.core)]

    def close(self):
        end_process(self.proc, TIMEOUT)
        self.lock.close()
class LetterProbe:
    """Types the next letter once, without a click, and tells whether the
    server got it (down and up) within a few seconds."""

    def __init__(self, j):
        self.j, self.next = j, 0

    def reaches(self, settle=0.3):
        keycode, letter = LETTERS[self.next % len(LETTERS)]
        self.next += 1
        mark = self.j.mark()
        time.sleep(settle)
        self.j.tap(keycode)
        got = _soon(lambda: ("up", letter, "standard") in key_events(self.j.since(mark)), timeout=4)
        return got, letter
class OtherServer:
    """A second recording demo server beside the journey's own, for a
    second session at once (the demo server serves one session at a time):
    its own port and record, the journey's identity (Journey(keep_identity=
    True)), so that the one certificate pinned for the host holds for both."""

    def __init__(self, j, name, args=()):
        self.j = j
        self.record_path = os.path.join(j.home.root, f"record-{name}.jsonl")
        self.proc = subprocess.Popen([j.server_bin, "--record", self.record_path, "--frame-interval",
                                      str(j.frame_interval), "--identity", os.path.join(j.home.root, "identity.pem"),
                                      *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline().strip()
        found = re.fullmatch(r"listening on wss://127\.0\.0\.1:(\d+)/ws fingerprint ([0-9a-f]{64})", line)
        if not found or found.group(2) != j.fingerprint:
            raise Failed(f"the second recording server said {line!r} (the first's fingerprint {j.fingerprint})")
        self.port = int(found.group(1))
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(iter(self.proc.stdout.readline, "")), daemon=True).start()

    def url(self):
        return f"zul://127.0.0.1:{self.port}?authToken=demo-token&transport=websocket#demo"

    def record(self):
        return Journey.record(self)

    def mark(self):
        return len(self.record())

    def since(self, mark):
        return self.record()[mark:]

    def close(self):
        end_process(self.proc, TIMEOUT)
class Sessions:
    """The two recording servers of a two-session journey, the journey's
    own named "A" and an OtherServer "B", each told apart by what it
    received."""

    def __init__(self, j, b):
        self.j, self.b = j, b
        self.urls = {"A": f"zul://127.0.0.1:{j.port}?authToken=demo-token&transport=websocket#demo", "B": b.url()}

    def record(self, name):
        return self.j.record() if name == "A" else self.b.record()

    def marks(self):
        return {"A": self.j.mark(), "B": self.b.mark()}

    def since(self, marks):
        return {name: self.record(name)[mark:] for name, mark in marks.items()}

    def confirmed(self, name):
        return sum(1 for e in self.record(name) if e["event"] == "session_confirmed")

    def ended(self, name):
        return sum(1 for e in self.record(name) if e["event"] == "session_ended")

    def open_windows(self, *entries):
        """A viewer on `entries` (default: both servers' URLs), one for
        each server: once both confirmed a session and both desktops show,
        the session windows by server, each found by a key typed into it
        that reached that server alone."""
        j = self.j
        before = {n: self.confirmed(n) for n in "AB"}
        j.open_viewer(*(entries or (self.urls["A"], self.urls["B"])))
        j.wait(lambda: all(self.confirmed(n) > before[n] for n in "AB") or None, "had both servers confirm a session")
        j.wait_log("Display mapped: 1 heads", count=2)
        windows = j.wait(lambda: (lambda w: w if len(w) == 2 else None)(j.windows()), "showed two windows")
        owner = {}
        for window in windows:
            j.activate(window)
            got = self.type_until_recorded("AB", KC["1"], "1", "recorded a key typed into a session window")
            if len(got) != 1:
                raise Failed(f"a key typed into one window reached the servers {got}")
            owner[got[0]] = window
        if sorted(owner) != ["A", "B"]:
            raise Failed(f"both windows' keys reached one server: {owner}")
        return owner

    def type_until_recorded(self, names, keycode, letter, what):
        """Taps the key every 0.4 s until the letter is recorded at one of
        the servers `names`; the names of those that recorded it (the view
        takes the keyboard a moment after its window is activated)."""
        marks = {n: len(self.record(n)) for n in names}

        def typed():
            self.j.tap(keycode)
            time.sleep(0.4)
            return [n for n, events in self.since(marks).items() if ("up", letter, "standard") in key_events(events)]
        return self.j.wait(typed, what)
