"""Journeys of sound and moving pictures as a person meets them: the
server's tone heard through the journey's own sound server (`SoundServer`,
its null sink recorded from the monitor), judged by what reaches the sink:
whether it plays, at which pitch, and how far behind the server it plays.

The delay is measured as a listener notices it: the server stopped
(SIGSTOP), the sink goes on playing what the viewer holds, and the time
until it falls silent is the sound's delay."""
import os
import signal
import subprocess
import time

import peer_needed
from journey import TIMEOUT, CameraSource, Failed, Journey, SoundServer
from network_paths import relay_program
from processes import end_process

# The sink's recording in windows of 20 ms; a window under this RMS level
# is silent (the tone plays at about 0.21).
WINDOW = 0.02
QUIET = 0.05


def windows_since(sound, start):
    """RMS levels (0 to 1) of the 20 ms windows recorded since sample
    `start`."""
    import array
    import math
    samples = array.array("h")
    data = bytes(sound.samples[2 * start:])
    samples.frombytes(data[:len(data) // 2 * 2])
    n = int(sound.RATE * WINDOW)
    return [math.sqrt(sum(v * v for v in samples[i:i + n]) / n) / 32768 for i in range(0, len(samples) - n + 1, n)]


def playing(sound):
    """The server's 440 Hz tone plays: most of the last half second's power
    at 440 Hz, at a level heard."""
    share, rms = sound.level()
    return share > 0.9 and rms > 0.05


def sound_delay(j, sound, what):
    """How far behind the server the sink plays, in seconds: the server
    stopped for a moment, the time from then until the sink falls silent
    for good (200 ms on end: a single quiet window of an underrun on a
    loaded machine is no end). Waits for the tone to play again after."""
    start = len(sound.samples) // 2
    j.server.send_signal(signal.SIGSTOP)
    try:
        def silent_from():
            levels = windows_since(sound, start)
            return next(((i,) for i in range(len(levels) - 9) if all(v < QUIET for v in levels[i:i + 10])), None)
        at = j.wait(silent_from, f"fell silent once the server stopped ({what})", timeout=10)[0]
    finally:
        j.server.send_signal(signal.SIGCONT)
    j.wait(lambda: playing(sound), f"played the tone again once the server went on ({what})", timeout=15)
    return at * WINDOW


def speakers_keep_their_delay_after_a_network_stall(viewer, server):
    """The session over QUIC through the UDP relay, the server's tone on
    the speakers: the network goes dark for 3 s (the relay blacked out),
    the transport then delivers what the server sent meanwhile in one
    burst. The tone plays again at 440 Hz, and as far behind the server as
    before the outage (within 0.5 s; the delay measured by stopping the
    server, `sound_delay`). The viewer played the whole burst behind the
    clock and took it for jitter: the sound stayed about 2 s behind the
    picture for the next 20 s."""
    sound = SoundServer()
    relay = None
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--quic"], pixels=False) as j:
            relay = subprocess.Popen([relay_program(server), "--server", str(j.port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            relay_port = int(relay.stdout.readline().split()[1])

            def relay_says(line):
                relay.stdin.write(line + "\n")
                relay.stdin.flush()
            j.home.env["PULSE_SERVER"] = sound.server
            sound.listen()
            j.open_viewer(j.connection_file(transport="quic", quicport=relay_port, webport=j.port,
                                            authToken="demo-token", sessionid="demo"))
            j.wait_log("Display mapped: 1 heads")
            j.wait(lambda: playing(sound), "played the server's tone", timeout=20)
            before = sound_delay(j, sound, "before the outage")
            relay_says("blackout on")
            time.sleep(3)
            relay_says("blackout off")
            j.wait(lambda: playing(sound), "played the tone again after the outage", timeout=20)
            after = sound_delay(j, sound, "after the outage")
            share, rms = sound.level()
            print(f"the sound's delay: {before:.2f} s before the 3 s outage, {after:.2f} s after; "
                  f"{share:.3f} of its power at 440 Hz, level {rms:.3f}")
            if after > before + 0.5:
                raise Failed(f"after a 3 s network outage the speakers played {after:.2f} s behind the server "
                             f"({before:.2f} s before it): what arrived late was played late")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer ended with status {j.proc.returncode} on SIGTERM")
    finally:
        end_process(relay, TIMEOUT)
        sound.close()


class Voice:
    """A microphone that speaks: a null sink of the journey's sound server
    whose monitor is the default source, a 1000 Hz sine played into it
    (GStreamer's audiotestsrc through pulsesink), as a person talking into
    a microphone of 20 ms blocks. (PulseAudio's module-sine-source gives
    its sound in blocks of 2 s, which no microphone does.)"""

    SINK = "zul_voice"

    def __init__(self, sound):
        peer_needed.need_program("gst-launch-1.0", "gstreamer1.0-tools")
        for args in (["load-module", "module-null-sink", f"sink_name={self.SINK}", "rate=48000"],
                     ["set-default-source", f"{self.SINK}.monitor"], ["set-default-sink", sound.SINK]):
            subprocess.run(["pactl", f"--server={sound.server}", *args], check=True, capture_output=True,
                           timeout=TIMEOUT)
        self.proc = subprocess.Popen(["gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "wave=sine", "freq=1000",
                                      "volume=0.5", "!", "audio/x-raw,rate=48000,channels=2", "!", "pulsesink",
                                      f"device={self.SINK}"], env=dict(os.environ, PULSE_SERVER=sound.server),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        end_process(self.proc, TIMEOUT)


def microphone_packets(j, mark=0):
    return [e for e in j.since(mark) if e["event"] == "audio_packet"]


def stored_speakers_and_microphone_hold_for_every_connection(viewer, server):
    """The person turned Speakers off and Microphone on in an earlier
    session (the stored choices). A new session and, after the server was
    killed and started again, the reconnected one: the server records the
    microphone attached and its sound flowing (25 packets within 5 s of
    the attach), the speakers not attached (or let go again at once) and
    the sink stays silent; SIGTERM, status 0. The microphone stayed off
    while Connection > Devices showed it on, and the speakers played the
    remote's sound while the menu showed them off."""
    sound = SoundServer()
    voice = None
    try:
        voice = Voice(sound)
        with Journey(viewer, server, ["--pattern", "jpeg"], keep_identity=True, pixels=False) as j:
            import journeys
            j.home.env["PULSE_SERVER"] = sound.server
            config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
            os.makedirs(config, mode=0o700, exist_ok=True)
            with open(os.path.join(config, "defaults.ini"), "w") as f:
                f.write("[defaults]\nconnectionMicrophone=b:true\nconnectionPlayback=b:false\n")
            sound.listen()
            for connection in ("the session's start", "the reconnection"):
                if connection == "the session's start":
                    journeys.connect_and_focus(j, args=["--reconnect-seconds", "30"])
                else:
                    j.stop_server(kill=True)
                    j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
                    j.start_server()
                    j.wait_log("Reconnected after", timeout=60)
                attached = j.wait_record(lambda e: e["event"] == "audio_service" and e["service"] == "microphone",
                                         f"recorded the stored microphone attached ({connection})", timeout=20)
                if attached[0]["action"] != "attach":
                    raise Failed(f"{connection}: the microphone's first request was {attached[0]['action']}")
                # Each server's record starts afresh.
                j.wait(lambda: len(microphone_packets(j)) >= 25,
                       f"recorded the microphone's sound ({connection}: 25 packets)", timeout=5)
                # The speakers: never attached, or let go at once.
                j.wait(lambda: sound.level()[1] < 0.005, f"kept the speakers silent ({connection})", timeout=10)
                speakers = journeys.audio_requests(j, "speakers")
                if speakers not in ([], ["attach", "detach"]):
                    raise Failed(f"{connection}: the speakers stored off were asked for {speakers}")
                time.sleep(1.0)
                if sound.level(seconds=1.0)[1] >= 0.005:
                    raise Failed(f"{connection}: the speakers stored off played the server's sound")
                print(f"{connection}: microphone attached, {len(microphone_packets(j))} packets; "
                      f"speakers {speakers or 'never attached'}, silent")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer ended with status {j.proc.returncode} on SIGTERM")
    finally:
        if voice:
            voice.close()
        sound.close()


def camera_chosen_comes_back_after_a_reconnection(viewer, server):
    """The remote takes the camera (`zul-demo-server --camera vp8`), the
    person chooses "Journey Camera" (a PipeWire camera, `CameraSource`) in
    Connection > Devices > Camera and it streams; the server is killed and
    started again and the session reconnects by itself: the new server is
    offered the same camera and receives its frames again (30 of them),
    with no click; SIGTERM, status 0. The camera stayed detached while the
    menu went on naming it."""
    camera = CameraSource()
    try:
        camera.plug()
        with Journey(viewer, server, ["--pattern", "jpeg", "--camera", "vp8"], keep_identity=True) as j:
            import journeys
            j.home.env.update(camera.env)
            window = journeys.connect_and_focus(j, args=["--reconnect-seconds", "30"])
            j.wait_log("Notifying webcam status (available)")
            journeys.camera_streams(j, window, j.mark(), "chosen")
            j.stop_server(kill=True)
            j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
            j.start_server()
            j.wait_log("Reconnected after", timeout=60)
            # The new server's record starts afresh.
            attach = j.wait_record(lambda e: e["event"] == "webcam_attach",
                                   "offered the chosen camera to the reconnected session", timeout=20)[0]
            if attach["name"] != CameraSource.NAME:
                raise Failed(f"the reconnected session was offered {attach['name']!r}, not {CameraSource.NAME!r}")
            j.wait(lambda: len(journeys.camera_frames(j)) >= 30, "sent the camera's frames after the reconnection "
                   "(30)", timeout=20)
            print(f"after the reconnection: {attach['name']!r} attached again, {len(journeys.camera_frames(j))} "
                  "frames")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer ended with status {j.proc.returncode} on SIGTERM")
    finally:
        camera.close()


def smooth_playback_set_on_the_command_line_reaches_the_display(viewer, server):
    """`--smooth-playback` with a buffer of its own, and without one (the
    adaptive buffer), reaches the display's frame provider, and the moving
    pattern keeps moving in the window while frames are held back for it:
    the setting was taken from the command line and the defaults and then
    dropped before the display was made."""
    for args, said in ((["--smooth-playback", "--smooth-playback-buffer", "200"], "buffer=200ms fixed"),
                       (["--smooth-playback"], "buffer=adaptive")):
        with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
            j.open_viewer(args=args)
            j.wait_log("Display mapped: 1 heads")
            j.wait_log(f"Frame provider: smooth playback enabled, {said}")
            window = j.window()
            j.wait(lambda: j.shows_pattern(window), "showed the server's pattern with smooth playback on")
            first = open(j.screenshot(window, "first.ppm"), "rb").read()
            # The box moves 40 pixels a frame: a picture that stays the same
            # for seconds is a stream that the held frames stopped.
            j.wait(lambda: open(j.screenshot(window, "later.ppm"), "rb").read() != first,
                   "the pattern moved on while smooth playback held its frames")


SOUND_AND_VIDEO_JOURNEYS = {
    "camera_chosen_comes_back_after_a_reconnection": camera_chosen_comes_back_after_a_reconnection,
    "stored_speakers_and_microphone_hold_for_every_connection":
        stored_speakers_and_microphone_hold_for_every_connection,
    "speakers_keep_their_delay_after_a_network_stall": speakers_keep_their_delay_after_a_network_stall,
    "smooth_playback_set_on_the_command_line_reaches_the_display":
        smooth_playback_set_on_the_command_line_reaches_the_display,
}
