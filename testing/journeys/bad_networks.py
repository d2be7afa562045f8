"""Journeys of a session over a bad network as a person lives it: a TCP
path that delays, throttles and stalls (`TcpPath`, a relay of the
journey's own: the machines have no netem) between the viewer and the
server, judged by what reached the server, the log and the exit status."""
import collections
import re
import signal
import socket
import subprocess
import threading
import time

import file_storage
from journey import Failed, Journey
from network_paths import relay_program
from processes import end_process


class TcpPath:
    """Connections to 127.0.0.1:`port` passed on to the server's port, each
    direction of each connection through a queue that holds what it read
    for `delay_ms` and lets it out at `rate` bytes a second (0: as fast as
    it goes). `stall(True)` holds everything back while the connections
    stay open, as a radio link that has lost its signal; `connections`
    counts those the path took, `ended_by_server` the ones the server
    ended."""

    QUEUE_BYTES = 256 * 1024

    def __init__(self, server_port, delay_ms=0, rate=0):
        self.server_port = server_port
        self.delay = delay_ms / 1000.0
        self.rate = rate
        self.stalled = False
        self.closed = False
        self.connections = 0
        # The numbers (from 1, in the order taken) of the connections the
        # server ended (its end reached the path, whether or not it passed).
        self.ended_by_server = set()
        self.sockets = []
        self.lock = threading.Condition()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.server_port))
            except OSError:
                client.close()
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += 1
                self.sockets += [client, upstream]
                number = self.connections
            for source, sink, server_side in ((client, upstream, None), (upstream, client, number)):
                queue = collections.deque()
                threading.Thread(target=self._read, args=(source, queue, server_side), daemon=True).start()
                threading.Thread(target=self._write, args=(sink, queue), daemon=True).start()

    def _read(self, source, queue, server_side):
        while True:
            # A link's buffer is small: once it holds QUEUE_BYTES the
            # sender waits, as TCP makes it wait.
            with self.lock:
                while sum(len(d) for _, d in queue) >= self.QUEUE_BYTES and not self.closed:
                    self.lock.wait(0.05)
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            with self.lock:
                queue.append((time.monotonic() + self.delay, data))
                if not data and server_side:
                    self.ended_by_server.add(server_side)
                self.lock.notify_all()
            if not data:
                return

    def _write(self, sink, queue):
        while True:
            with self.lock:
                while not queue or self.stalled or queue[0][0] > time.monotonic():
                    if self.closed:
                        return
                    self.lock.wait(0.05 if not queue or self.stalled else queue[0][0] - time.monotonic())
                _, data = queue.popleft()
                self.lock.notify_all()
            try:
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                step = max(1, self.rate // 50) if self.rate else len(data)
                for at in range(0, len(data), step):
                    sink.sendall(data[at:at + step])
                    if self.rate:
                        time.sleep(step / self.rate)
            except OSError:
                return

    def stall(self, on):
        with self.lock:
            self.stalled = on
            self.lock.notify_all()

    def close(self):
        with self.lock:
            self.closed = True
            self.lock.notify_all()
            sockets, self.sockets = self.sockets, []
        for s in [self.listener, *sockets]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


def key_downs(events):
    """The texts (or names) of the key-downs among the record's events."""
    return [e.get("text") or e.get("name") for e in events if e["event"] == "key" and e["action"] == "down"]


def typed_through(j, window, path, what):
    """Opens the demo session through `path` (over the WebSocket) and types
    until a key reaches the server; returns the window."""
    j.open_viewer(f"zul://127.0.0.1:{path.port}?authToken=demo-token&transport=websocket#demo")
    j.wait_log("Display mapped: 1 heads")
    j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::input", "opened the input channel")
    window = window or j.window()
    type_until_arrived(j, window, "a", what)
    return window


def type_until_arrived(j, window, letter, what):
    """Taps the letter every 0.3 s until the server records its key-down."""
    mark = j.mark()
    j.activate(window)

    def arrived():
        j.key(letter)
        time.sleep(0.3)
        return letter in key_downs(j.since(mark))
    j.wait(arrived, f"recorded {letter!r} typed {what}")


def ended_by_sigterm(j, what):
    j.proc.send_signal(signal.SIGTERM)
    if j.wait_exit() != 0:
        raise Failed(f"{what}: the viewer ended with status {j.proc.returncode} on SIGTERM")


def failure_lines(j):
    return [line.strip() for line in j.viewer_output if line.startswith("zulviewer: ")]


def stall_through_the_reconnection_ridden_out(viewer, server):
    """The WebSocket's path stalls (nothing passes, the connections stay
    open) until the viewer gives the connection up, and stays stalled while
    the first reconnection attempt connects, past the server's 2 s for a
    TLS hello to come (a radio link that lost its signal for half a
    minute): the server closes that attempt's connection, whose handshake
    meets its end. The path then passes again: the window goes on trying
    and the session comes back by itself within the reconnect time, a
    typed key reaches the server, no failure line, and SIGTERM ends the
    viewer with status 0. The viewer took the cut handshake for a server
    speaking something else: "Reconnecting stopped", the start screen
    saying "A secure connection could not be made. Check that the address
    and port are those of the server.", 25 s of the reconnect time left."""
    with Journey(viewer, server, pixels=False) as j:
        path = TcpPath(j.port)
        try:
            window = typed_through(j, None, path, "in the session")
            path.stall(True)
            taken = path.connections
            j.wait_log("Session lost", timeout=60)
            j.wait(lambda: path.connections > taken, "connected the first reconnection attempt to the path")
            # The server closes a connection whose hello has not come in 2 s.
            j.wait(lambda: path.ended_by_server & set(range(taken + 1, path.connections + 1)),
                   "had the server end the attempt's connection, its hello held back")
            path.stall(False)
            j.wait(lambda: "Reconnected after" in j.log() or "Reconnecting stopped" in j.log(),
                   "ended the reconnection", timeout=60)
            stopped = re.findall(r"Reconnecting stopped: [^\n]*|Start screen: [^\n]*", j.log())
            if stopped:
                raise Failed(f"the window stopped reconnecting once the path passed again: {stopped}")
            type_until_arrived(j, window, "e", "after the session came back")
            if failure_lines(j):
                raise Failed(f"the viewer printed a failure: {failure_lines(j)}")
            came_back = [ln for ln in j.log().splitlines() if "Reconnected after" in ln][-1].split(" - ", 1)[1]
            ended_by_sigterm(j, "at the end")
        finally:
            path.close()
    print(f"came back: {came_back}; the path took {path.connections} connections")


def stalled_link_declared_lost(viewer, server):
    """The WebSocket's path stalls for good in a running session (nothing
    passes, the connections stay open, as a radio link that lost its
    signal): the viewer declares the session lost and starts reconnecting
    once its streams have heard nothing for their 10 s idle limit and their
    close, which the stalled server never answers, has had its own 10 s:
    between 10 and 25 s after the stall (about 20 s), never sooner than the
    idle limit, nor later. Prints the seconds it took."""
    with Journey(viewer, server, pixels=False) as j:
        path = TcpPath(j.port)
        try:
            typed_through(j, None, path, "in the session")
            path.stall(True)
            stalled = time.monotonic()
            j.wait_log("Session lost", timeout=60)
            took = time.monotonic() - stalled
            j.wait_log("Reconnect strip: Reconnecting to")
        finally:
            path.close()
    print(f"session lost {took:.1f} s after the path stalled")
    if not 10 <= took <= 25:
        raise Failed(f"the stalled session was declared lost after {took:.1f} s, not after its streams' idle "
                     "limit and close time-out (10 to 25 s)")


def placed(j, what):
    """The buttons the viewer last logged for `what` ("Header bar",
    "Dashboard"): {label: (x, y)} in the window's coordinates."""
    lines = [ln for ln in j.log().splitlines() if f"{what} buttons:" in ln]
    found = re.findall(r'"([^"]+)" (\d+),(\d+)', lines[-1].split(f"{what} buttons:", 1)[1]) if lines else []
    return {label: (int(x), int(y)) for label, x, y in found}


def connection_tab(j, window, what):
    """Opens the Dashboard from the header bar and clicks its Connection
    tab; returns what the tab said (its log line)."""
    said = j.log().count("Dashboard Connection tab:")
    at = j.wait(lambda: placed(j, "Header bar").get("Dashboard"), "laid out the header bar's Dashboard button")
    j.xdotool("mousemove", "--window", window, str(at[0]), str(at[1]), "click", "1")
    tab = j.wait(lambda: placed(j, "Dashboard").get("Connection"), f"opened the Dashboard ({what})")
    j.xdotool("mousemove", "--window", window, str(tab[0]), str(tab[1]), "click", "1")
    return shown_connection_tab(j, said, what)


def shown_connection_tab(j, before, what):
    """The Connection tab's log line once one more than `before` came."""
    j.wait(lambda: j.log().count("Dashboard Connection tab:") > before, f"showed the Connection tab ({what})")
    return re.findall(r"Dashboard Connection tab: ([^\n]*)", j.log())[-1]


def dashboard_names_the_port_the_session_runs_on(viewer, server):
    """The Dashboard's Connection tab, read by the person who must tell the
    administrator which port to open (the transport Auto, QUIC through
    `zul-udp-relay` on a port of its own): over QUIC it says "Transport
    QUIC" and the QUIC (UDP) port; left open while every UDP datagram is
    dropped until the session is lost and comes back over the WebSocket,
    it then says "Transport TCP" and the web port; SIGTERM ends the viewer
    with status 0. It said the web port over QUIC, a port the session
    never used, and kept saying QUIC and that port once the session ran
    over TCP."""
    with Journey(viewer, server, ["--quic"], pixels=False) as j:
        relay = subprocess.Popen([relay_program(server), "--server", str(j.port)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            relay_port = int(relay.stdout.readline().split()[1])
            j.open_viewer(j.connection_file(transport="auto", quicport=relay_port, webport=j.port,
                                            authToken="demo-token", sessionid="demo"))
            j.wait_log("Display mapped: 1 heads")
            window = j.window()
            j.activate(window)
            said = connection_tab(j, window, "over QUIC")
            print(f"  over QUIC: {said}")
            want = f"Port {relay_port}, Transport QUIC"
            if want not in said:
                raise Failed(f"over QUIC: the Dashboard's Connection tab said {said!r}, not {want!r}")
            before = j.log().count("Dashboard Connection tab:")
            relay.stdin.write("blackout on\n")
            relay.stdin.flush()
            j.wait_log("Reconnected after", timeout=60)
            want = f"Port {j.port}, Transport TCP"
            # The tab is made again a moment after the session came back.
            try:
                said = j.wait(lambda: want in (t := shown_connection_tab(j, before, "after the fall-back")) and t,
                              "showed the Connection tab again", timeout=10)
            except Failed:
                said = shown_connection_tab(j, before, "after the fall-back")
                raise Failed(f"after the fall-back to the WebSocket the Connection tab said {said!r}, not {want!r}")
            print(f"  after the fall-back: {said}")
            ended_by_sigterm(j, "at the end")
        finally:
            end_process(relay, 10)


def upload_rides_out_a_stalled_link(viewer, server):
    """A 2 MiB file uploaded through the File Storage window over a slow
    link (`TcpPath` at 2 Mbit/s, 50 ms each way) that stalls for 5 s once
    the chunks flow, shorter than the connection's own patience: the
    session rides it out (no loss), the upload goes on where it was and
    completes, the share holds the file with its bytes, no transfer
    failed, and SIGTERM ends the viewer with status 0. The upload gave up
    a second into the stall, when 100 unacknowledged chunks had waited 100
    of its shortest intervals, saying "Upload Failed: May lack
    permissions"."""
    with Journey(viewer, server, pixels=False) as j:
        share, local, _ = file_storage.serve_files(j)
        name, size = "photos.bin", 2 * file_storage.MiB
        file_storage.make_file(f"{local}/{name}", size)
        path = TcpPath(j.port, delay_ms=50, rate=250000)
        try:
            j.open_viewer(f"zul://127.0.0.1:{path.port}?authToken=demo-token&transport=websocket#demo")
            j.wait_log("Display mapped: 1 heads")
            window = j.window()
            j.activate(window)
            storage = file_storage.open_file_storage(j, window)
            mark = j.mark()
            file_storage.choose_upload(j, storage, f"{local}/{name}")
            j.wait_record(lambda e: e["event"] == "file_chunk", "received chunks of the upload", mark=mark)
            path.stall(True)
            time.sleep(5)
            path.stall(False)
            j.wait(lambda: re.search("Upload complete|Transfer failed|Session lost", j.log()), "ended the upload",
                   timeout=60)
            ended = re.findall(r"Transfer failed: [^\n]*|Session lost[^\n]*", j.log())
            if ended:
                raise Failed(f"the upload did not ride out the 5 s stall: {ended}")
            stored = f"{share}/{name}"
            if file_storage.listing(share) != [(name, size)] or \
                    file_storage.digest(stored) != file_storage.digest(f"{local}/{name}"):
                raise Failed(f"the share does not hold {name} with its bytes: {file_storage.listing(share)}")
            ended_by_sigterm(j, "at the end")
        finally:
            path.close()


BAD_NETWORK_JOURNEYS = {
    "upload_rides_out_a_stalled_link": upload_rides_out_a_stalled_link,
    "dashboard_names_the_port_the_session_runs_on": dashboard_names_the_port_the_session_runs_on,
    "stall_through_the_reconnection_ridden_out": stall_through_the_reconnection_ridden_out,
    "stalled_link_declared_lost": stalled_link_declared_lost,
}
