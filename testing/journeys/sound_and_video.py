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
import re
from journey import need_tools  # noqa: E402
from scratch import remove_scratch, scratch_folder  # noqa: E402
from steps import (audio_requests, banner_said, camera_frames, camera_streams, choose_camera, connect_and_focus, crop,
                   dark_pixels, find_rows, menu_click, menu_grey, no_card_over_the_desktop, notice_strip_shown,
                   open_connection_submenu, picture, session_before_the_smartcard_banner)  # noqa: E402
import array
import math
import steps  # noqa: E402
from screen_positions import CAMERA_FIRST_LABEL, DEVICES_BUTTON_AT, MENU_CAMERA_AT, MENU_DEVICES_AT  # noqa: E402

# The sink's recording in windows of 20 ms; a window under this RMS level
# is silent (the tone plays at about 0.21).
WINDOW = 0.02
QUIET = 0.05


def windows_since(sound, start):
    """RMS levels (0 to 1) of the 20 ms windows recorded since sample
    `start`."""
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
            j.home.env["PULSE_SERVER"] = sound.server
            config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
            os.makedirs(config, mode=0o700, exist_ok=True)
            with open(os.path.join(config, "defaults.ini"), "w") as f:
                f.write("[defaults]\nconnectionMicrophone=b:true\nconnectionPlayback=b:false\n")
            sound.listen()
            for connection in ("the session's start", "the reconnection"):
                if connection == "the session's start":
                    steps.connect_and_focus(j, args=["--reconnect-seconds", "30"])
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
                speakers = steps.audio_requests(j, "speakers")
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
            j.home.env.update(camera.env)
            window = steps.connect_and_focus(j, args=["--reconnect-seconds", "30"])
            j.wait_log("Notifying webcam status (available)")
            steps.camera_streams(j, window, j.mark(), "chosen")
            j.stop_server(kill=True)
            j.wait_log("Reconnect strip: Reconnecting to 127.0.0.1")
            j.start_server()
            j.wait_log("Reconnected after", timeout=60)
            # The new server's record starts afresh.
            attach = j.wait_record(lambda e: e["event"] == "webcam_attach",
                                   "offered the chosen camera to the reconnected session", timeout=20)[0]
            if attach["name"] != CameraSource.NAME:
                raise Failed(f"the reconnected session was offered {attach['name']!r}, not {CameraSource.NAME!r}")
            j.wait(lambda: len(steps.camera_frames(j)) >= 30, "sent the camera's frames after the reconnection "
                   "(30)", timeout=20)
            print(f"after the reconnection: {attach['name']!r} attached again, {len(steps.camera_frames(j))} "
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


# In the open Connection > Devices submenu: the labels "Speakers" and
# "Microphone" and the Speakers toggle's check mark, left of its label (the
# session window's client area, the theme's sizes).
MENU_SPEAKERS_AT = (445, 286)
SPEAKERS_LABEL = (416, 281, 56, 10)
SPEAKERS_CHECK = (394, 279, 16, 16)
MICROPHONE_LABEL = (416, 311, 74, 10)


def speakers_play_the_servers_sound(viewer, server):
    """The demo server offers its speakers and microphone on the audio
    channel: the viewer opens the channel, attaches the speakers and plays
    the server's 440 Hz tone into the desktop's sound server (a PulseAudio
    daemon with a null sink, recorded from its monitor: the display has no
    sound card); Connection > Devices shows Speakers and Microphone enabled,
    Speakers ticked; a click on Speakers detaches them (the server had sent
    its tone until then) and the sound stops, a second click brings it back.
    The viewer never registered the audio features: no channel, no sound,
    both items greyed out."""
    sound = SoundServer()
    try:
        with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
            j.home.env["PULSE_SERVER"] = sound.server
            sound.listen()
            window = connect_and_focus(j)
            j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::audio",
                          "opened the audio channel")
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the server's speakers")

            def tone():
                share, rms = sound.level()
                return share > 0.9 and rms > 0.05

            def quiet():
                return sound.level()[1] < 0.005

            j.wait(tone, "played the server's 440 Hz tone on the desktop's sound server", timeout=15)
            j.wait_log("Notifying Speakers playback status: Active")
            j.wait_log("Audio player pipeline started")
            share, rms = sound.level()
            print(f"playing: {share:.3f} of the sound's power at 440 Hz, level {rms:.3f}")

            pic, (x0, y0) = open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            speakers = dark_pixels(crop(pic, x0 + SPEAKERS_LABEL[0], y0 + SPEAKERS_LABEL[1], *SPEAKERS_LABEL[2:]))
            microphone = dark_pixels(crop(pic, x0 + MICROPHONE_LABEL[0], y0 + MICROPHONE_LABEL[1],
                                          *MICROPHONE_LABEL[2:]))
            check = dark_pixels(crop(pic, x0 + SPEAKERS_CHECK[0], y0 + SPEAKERS_CHECK[1], *SPEAKERS_CHECK[2:]))
            print(f"Connection > Devices: dark pixels of Speakers {speakers}, Microphone {microphone}, "
                  f"the Speakers check mark {check}")
            # An enabled item's label is drawn dark; a greyed-out one has
            # no dark pixel at all.
            if speakers < 20 or microphone < 20:
                raise Failed(f"Connection > Devices shows Speakers ({speakers} dark pixels) or Microphone "
                             f"({microphone}) greyed out while the server offers them")
            if check < 8:
                raise Failed(f"Speakers plays but its menu item shows no check mark ({check} dark pixels)")

            mark = j.mark()
            menu_click(j, window, MENU_SPEAKERS_AT)
            detached = j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "detach"
                                     and e["service"] == "speakers",
                                     "detached the speakers after a click on Connection > Devices > Speakers",
                                     mark, timeout=10)[0]
            if detached["tone_packets"] < 50:
                raise Failed(f"the server had sent {detached['tone_packets']} packets of its tone when the "
                             "speakers were detached (over a second of sound expected)")
            j.wait(quiet, "went quiet once the speakers were off", timeout=10)
            print(f"Speakers off: detached after {detached['tone_packets']} packets of the tone, quiet")

            mark = j.mark()
            open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            menu_click(j, window, MENU_SPEAKERS_AT)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the speakers again after a second click",
                          mark, timeout=10)
            j.wait(tone, "played the tone again once the speakers were on", timeout=15)
            print("Speakers on again: the tone plays")
            requests = audio_requests(j, "speakers")
            print(f"the server received for the speakers: {requests}")
            if requests != ["attach", "detach", "attach"]:
                raise Failed(f"the speakers' requests were {requests}: one attach, one detach and one attach again "
                             "expected (each click asks once)")
    finally:
        sound.close()

def speakers_turned_off_while_their_attach_is_answered(viewer, server):
    """The desktop's sound takes seconds to open (the demo server answers
    the speakers' attach 6 s after it came: Attached, then Active as its
    tone plays): the user turns Speakers off in Connection > Devices while
    the attach waits for its answer, and on again once the answer came. The
    server receives one detach for the one click (the record: attach,
    detach, attach). The viewer asked again for what it had asked already:
    a detach on Attached and another on Active."""
    sound = SoundServer()
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--speakers-answer-delay", "6000"]) as j:
            j.home.env["PULSE_SERVER"] = sound.server
            sound.listen()
            window = connect_and_focus(j)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "asked the server for its speakers")
            open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            menu_click(j, window, MENU_SPEAKERS_AT)
            j.wait_log("Setting audio playback disabled", timeout=10)
            answered = "Received SpeakersStream status: Attached"
            log = j.log()
            if answered in log.split("Setting audio playback disabled")[0]:
                raise Failed("the server's answer to the attach came before the click turned the speakers off "
                             "(6 s after the attach): nothing to judge")
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "detach"
                          and e["service"] == "speakers", "detached the speakers once their attach was answered",
                          timeout=20)
            j.wait_log("Received SpeakersStream status: Available", timeout=10)
            j.key("Escape")
            time.sleep(0.5)
            # Back on: what was sent before it comes first on the channel.
            mark = j.mark()
            open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            menu_click(j, window, MENU_SPEAKERS_AT)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the speakers again after a second click",
                          mark, timeout=10)
            requests = audio_requests(j, "speakers")
            print(f"the server received for the speakers: {requests}")
            if requests != ["attach", "detach", "attach"]:
                raise Failed(f"the speakers' requests were {requests}: one attach, one detach for the click and one "
                             "attach again expected")
            j.wait(lambda: sound.level()[0] > 0.9 and sound.level()[1] > 0.05,
                   "played the server's tone once the second attach was answered", timeout=25)
    finally:
        sound.close()


# The Microphone item of Connection > Devices and its check mark (below
# Speakers, the theme's row height).
MENU_MICROPHONE_AT = (445, 316)
MICROPHONE_CHECK = (394, 309, 16, 16)


def speakers_lost_with_the_sound_server(viewer, server):
    """The desktop's sound server stops in the middle of a session while the
    server's tone plays: within seconds the window says so, a quiet line
    at its foot "Speakers Not Shared" with what failed and what to do (the
    strip's pixels, the log; no card over the desktop), Connection > Devices shows Speakers without its check
    mark and the server is told the speakers are detached; the sound server
    started again, one click on Speakers brings the tone back, and the
    session goes on (a typed key reaches the server, Alt+F4 ends the viewer
    with status 0). The player gave up after its retries and nothing was
    said: Speakers stayed ticked and attached, silent, and came back only
    after two clicks, off and on."""
    sound = SoundServer()
    try:
        with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
            j.home.env["PULSE_SERVER"] = sound.server
            sound.listen()
            window = connect_and_focus(j)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the server's speakers")

            def tone():
                share, rms = sound.level()
                return share > 0.9 and rms > 0.05
            j.wait(tone, "played the server's tone on the desktop's sound server", timeout=15)
            mark = j.mark()
            sound.stop()
            stopped = time.monotonic()
            try:
                j.wait_log("Notice: Speakers Not Shared: The sound server of this computer (PulseAudio or PipeWire) "
                           "did not take the speakers' sound", timeout=20)
            except Failed:
                raise Failed("the sound server stopped 20 s ago and the window said nothing (log: "
                             f"{[l for l in j.log().splitlines() if 'audio' in l.lower()][-2:]})")
            seconds = time.monotonic() - stopped
            share = notice_strip_shown(j, window, 3)
            if share <= 0.5:
                raise Failed(f"the log says the speakers are not shared, but no notice shows it (dark share {share:.2f} "
                             "at the window's foot)")
            no_card_over_the_desktop(j, window, "the speakers' notice")
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "detach"
                          and e["service"] == "speakers", "told the server the speakers are detached", mark)
            j.key("Escape")
            time.sleep(1.0)
            pic, (mx, my) = open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            check = dark_pixels(crop(pic, mx + SPEAKERS_CHECK[0], my + SPEAKERS_CHECK[1], *SPEAKERS_CHECK[2:]))
            if check > 8:
                raise Failed(f"Devices > Speakers keeps its check mark ({check} dark pixels) with nothing playing")
            j.key("Escape")
            j.key("Escape")
            time.sleep(0.5)

            sound.start()
            sound.samples.clear()
            sound.listen()
            mark = j.mark()
            open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            menu_click(j, window, MENU_SPEAKERS_AT)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the speakers again after one click", mark,
                          timeout=10)
            j.wait(tone, "played the tone again once the sound server was back", timeout=15)
            j.typed_key_reaches_the_server(window, "the sound server came back")
            requests = audio_requests(j, "speakers")
            print(f"the server received for the speakers: {requests}")
            if requests != ["attach", "detach", "attach"]:
                raise Failed(f"the speakers' requests were {requests}: one attach, one detach when the sound server "
                             "went and one attach after the click expected")
            j.closed_with_status_0(window, "the sound server went and came back")
            print(f"ok: said {seconds:.1f} s after the sound server stopped (notice share {share:.2f}, "
                  f"check mark {check} dark pixels); one click brought the tone back")
    finally:
        sound.close()


def speakers_and_microphone_without_sound_server_say_so(viewer, server):
    """The demo server offers its speakers and microphone while the viewer
    reaches no sound server (PULSE_SERVER names a socket that does not
    exist): the speakers, on by default, are let go (the server's record
    shows them detached again, or never attached), Connection > Devices
    shows Speakers without its check mark and a quiet line at the window's
    foot says "Speakers Not Shared" with what failed and what to do (no
    card over the desktop, which covered its middle for 15 s); a click on
    Microphone attaches nothing, leaves the item unticked and says
    "Microphone Not Shared" the same way, and again at a second click. The
    speakers once stayed ticked and attached while the player failed to
    start ("Unable to start player"), and the microphone was attached with
    no check."""
    with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
        j.home.env["PULSE_SERVER"] = "unix:" + os.path.join(j.home.root, "no-sound-server", "native")
        window = connect_and_focus(j)
        j.wait(lambda: j.shows_pattern(window), "showed the desktop")
        j.wait_record(lambda e: e["event"] == "channel_open" and e["channel"] == "zul::audio",
                      "opened the audio channel")

        def attached(service):
            """Whether the server's last word on `service` is an attach."""
            last = [e["action"] for e in j.record() if e["event"] == "audio_service" and e["service"] == service]
            return bool(last) and last[-1] == "attach"

        def notice_shown():
            return notice_strip_shown(j, window, 5)

        def check_mark(at):
            pic, (mx, my) = open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
            cx, cy, cw, ch = at
            dark = dark_pixels(crop(pic, mx + cx, my + cy, cw, ch))
            j.key("Escape")
            time.sleep(1.0)
            return dark

        # The viewer's answer, or the player failing while the server keeps
        # the speakers attached (given time to settle).
        j.wait(lambda: "Speakers not shared" in j.log() or "Unable to start player" in j.log(),
               "either said that the speakers are not shared or failed to start the player", timeout=20)
        time.sleep(0.5)
        speakers_notice = notice_shown()
        no_card_over_the_desktop(j, window, "the speakers' notice")
        j.screenshot(None, "speakers-notice.png")
        speakers_check = check_mark(SPEAKERS_CHECK)
        print(f"speakers: check mark {speakers_check} dark pixels, notice strip dark share {speakers_notice:.2f}")
        if attached("speakers"):
            raise Failed("the speakers stay attached at the server with no sound server to play into "
                         f"(log: {[l for l in j.log().splitlines() if 'player' in l.lower()][-2:]})")
        if speakers_check > 8:
            raise Failed(f"Devices > Speakers shows its check mark ({speakers_check} dark pixels) though "
                         "nothing plays")
        j.wait_log("Notice: Speakers Not Shared: The sound server of this computer (PulseAudio or PipeWire) "
                   "did not take the speakers' sound: pulsesink")
        if speakers_notice <= 0.5:
            raise Failed("the window showed no notice saying why the speakers are not shared (dark share "
                         f"{speakers_notice:.2f} at its foot)")

        # The speakers' notice goes once its text had the time to be read
        # (at most 15 s).
        j.wait_log("Notice: gone", timeout=30)
        mark = j.mark()
        open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
        menu_click(j, window, MENU_MICROPHONE_AT)
        j.wait(lambda: "Microphone not shared" in j.log()
               or any(e["event"] == "audio_service" and e["service"] == "microphone" for e in j.since(mark)),
               "either said that the microphone is not shared or attached it", timeout=20)
        time.sleep(0.5)
        mic_notice = notice_shown()
        no_card_over_the_desktop(j, window, "the microphone's notice")
        j.screenshot(None, "microphone-notice.png")
        mic_check = check_mark(MICROPHONE_CHECK)
        print(f"microphone: check mark {mic_check} dark pixels, notice strip dark share {mic_notice:.2f}")
        if attached("microphone"):
            raise Failed("the microphone was attached at the server with no sound server to record from")
        if mic_check > 8:
            raise Failed(f"Devices > Microphone shows its check mark ({mic_check} dark pixels) though nothing "
                         "is recorded")
        j.wait_log("Notice: Microphone Not Shared: The sound server of this computer (PulseAudio or PipeWire) "
                   "gave no microphone input: pulsesrc")
        if mic_notice <= 0.5:
            raise Failed("the window showed no notice saying why the microphone is not shared (dark share "
                         f"{mic_notice:.2f} at its foot)")
        # A second click is answered again: the person asked (the session's
        # own tries are said once a window).
        open_connection_submenu(j, window, MENU_DEVICES_AT, SPEAKERS_LABEL)
        menu_click(j, window, MENU_MICROPHONE_AT)
        j.wait_log("Notice: Microphone Not Shared", count=2, timeout=20)
        speakers = audio_requests(j, "speakers")
        print(f"the server received for the speakers: {speakers}")
        if speakers not in ([], ["attach", "detach"]):
            raise Failed(f"the speakers' requests were {speakers}: at most one attach and one detach expected")


def microphone_records_the_desktops_source(viewer, server):
    """The desktop's microphone is a PulseAudio sine source (module-sine-
    source, the sound server's default source): Connection > Devices >
    Microphone, clicked in the menu bar, attaches the server's microphone
    and its packets flow for as long as it is on (the record), the item
    shows its check mark; a second click detaches it and the packets stop;
    Alt+F4 then ends the viewer with status 0."""
    sound = SoundServer()
    try:
        loaded = subprocess.run(["pactl", f"--server={sound.server}", "load-module", "module-sine-source",
                                 "source_name=zul_microphone", "rate=48000", "frequency=440"],
                                capture_output=True, text=True, timeout=TIMEOUT)
        if loaded.returncode != 0:
            peer_needed.unavailable(f"pulseaudio has no sine source: {loaded.stderr.strip()}")
        subprocess.run(["pactl", f"--server={sound.server}", "set-default-source", "zul_microphone"], check=True,
                       capture_output=True, timeout=TIMEOUT)
        with Journey(viewer, server, ["--pattern", "jpeg"]) as j:
            j.home.env["PULSE_SERVER"] = sound.server
            window = connect_and_focus(j)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "speakers", "attached the server's speakers")
            mark = j.mark()
            pic, (x0, y0) = open_connection_submenu(j, window, MENU_DEVICES_AT, MICROPHONE_LABEL)
            before = dark_pixels(crop(pic, x0 + MICROPHONE_CHECK[0], y0 + MICROPHONE_CHECK[1], *MICROPHONE_CHECK[2:]))
            menu_click(j, window, MENU_MICROPHONE_AT)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "attach"
                          and e["service"] == "microphone", "attached the microphone after a click on "
                          "Connection > Devices > Microphone", mark, timeout=15)
            packets = lambda m: [e for e in j.since(m) if e["event"] == "audio_packet"]  # noqa: E731
            j.wait(lambda: len(packets(mark)) >= 50, "sent the microphone's sound to the server (50 packets)",
                   timeout=15)
            pic, _ = open_connection_submenu(j, window, MENU_DEVICES_AT, MICROPHONE_LABEL)
            ticked = dark_pixels(crop(pic, x0 + MICROPHONE_CHECK[0], y0 + MICROPHONE_CHECK[1], *MICROPHONE_CHECK[2:]))
            sizes = sorted(e["bytes"] for e in packets(mark))
            print(f"microphone on: {len(sizes)} packets, median {sizes[len(sizes) // 2]} bytes; "
                  f"check mark {before} -> {ticked} dark pixels")
            if ticked < before + 8:
                raise Failed(f"the microphone records but its menu item shows no check mark ({before} -> {ticked})")
            off = j.mark()
            menu_click(j, window, MENU_MICROPHONE_AT)
            j.wait_record(lambda e: e["event"] == "audio_service" and e["action"] == "detach"
                          and e["service"] == "microphone", "detached the microphone after a second click", off,
                          timeout=15)
            time.sleep(1.0)
            settled = j.mark()
            time.sleep(1.5)
            late = packets(settled)
            if late:
                raise Failed(f"{len(late)} microphone packets reached the server 1 s after it was switched off")
            j.closed_with_status_0(window)
            print("ok: microphone packets flowed while on and stopped once off; status 0")
    finally:
        sound.close()
MENU_CAMERA_NONE_AT = (558, 364)


def camera_quiet_after(j, mark):
    """No frame reaches the server from a second after `mark` on."""
    time.sleep(1.0)
    settled = j.mark()
    time.sleep(1.5)
    late = camera_frames(j, settled)
    if late:
        raise Failed(f"{len(late)} camera frames reached the server after the camera was let go")


def camera_streamed_from_the_devices_menu(viewer, server):
    """The remote asks for the camera (`zul-demo-server --camera vp8`) and
    the computer has one (a PipeWire camera, `CameraSource`): Connection >
    Devices > Camera lists it; chosen there, the server is offered it by
    its name at its 640x480 and receives its frames as one VP8 stream
    numbered from 1, a 640x480 key frame first, about 15 a second (a table
    is printed); Camera > None detaches it (the server records the detach)
    and no frame follows; chosen again it streams again, and Alt+F4 ends
    the viewer with status 0. A PipeWire camera was listed but its capture
    line named nothing (pipewiresrc has no "device"), so no frame was
    sent; named, it sent one frame (its frames carry no time after the
    first, and the grabber's rate limiter dropped every untimed one)."""
    camera = CameraSource()
    try:
        camera.plug()
        with Journey(viewer, server, ["--pattern", "jpeg", "--camera", "vp8"]) as j:
            j.home.env.update(camera.env)
            window = connect_and_focus(j)
            j.wait_log("Notifying webcam status (available)")
            if camera_frames(j) or any(e["event"] == "webcam_attach" for e in j.record()):
                raise Failed("the camera was attached before the person chose it")
            mark = j.mark()
            camera_streams(j, window, mark, "chosen")
            off = j.mark()
            choose_camera(j, window, MENU_CAMERA_NONE_AT)
            detach = j.wait_record(lambda e: e["event"] == "webcam_detach", "detached the camera after Camera > None",
                                   off, timeout=10)[0]
            if detach["reason"] != "none":
                raise Failed(f"the camera turned off was detached with reason {detach['reason']}")
            camera_quiet_after(j, off)
            print(f"Camera > None: detached ({len(camera_frames(j, mark))} frames in all), no frame since")
            camera_streams(j, window, j.mark(), "chosen again")
            j.closed_with_status_0(window, "the camera streaming")
    finally:
        camera.close()


def camera_unplugged_in_the_session_says_so(viewer, server):
    """The camera streams to the server (chosen in Connection > Devices >
    Camera), then it is unplugged (its PipeWire node ends): the server is
    told at once (a detach, no frame after it), the window says so in a
    banner, "Camera Not Shared", naming the camera and what to do (its
    title's pixels, the log), and the menu shows the camera no longer
    chosen; plugged back in, the person chooses it again and it streams
    again; a typed key reaches the server and Alt+F4 ends the viewer with
    status 0. The menu went on naming the unplugged camera (so choosing it
    again changed nothing) and nothing was said."""
    camera = CameraSource()
    try:
        camera.plug()
        with Journey(viewer, server, ["--pattern", "jpeg", "--camera", "vp8"]) as j:
            j.home.env.update(camera.env)
            window, x0, y0 = session_before_the_smartcard_banner(j)
            j.wait_log("Notifying webcam status (available)")
            camera_streams(j, window, j.mark(), "before the unplug")
            gone = j.mark()
            camera.unplug()
            unplugged = time.monotonic()
            j.wait_record(lambda e: e["event"] == "webcam_detach", "told the server the camera is gone", gone,
                          timeout=10)
            camera_quiet_after(j, gone)
            seconds, banner = banner_said(
                j, f"Banner: Camera Not Shared: The camera \"{CameraSource.NAME}\" was disconnected from this "
                   "computer",
                lambda: "the camera was unplugged and the window said nothing (log: "
                        f"{[l for l in j.log().splitlines() if 'webcam' in l.lower()][-3:]})",
                window, timeout=10, since=unplugged)
            shot = j.screenshot(None, "camera-unplugged.png")
            if banner <= 0.06:
                raise Failed(f"the log says the camera is not shared, but no banner shows it ({shot})")
            print(f"unplugged: the server heard the detach, the banner said so after {seconds:.1f} s "
                  f"(its title's dark share {banner:.2f})")
            time.sleep(4.5)  # the banner's time
            camera.plug()
            j.wait(lambda: j.log().count("New webcam device") >= 2, "listed the camera plugged back in", timeout=15)
            camera_streams(j, window, j.mark(), "plugged back in and chosen again")
            j.typed_key_reaches_the_server(window, "the camera plugged back in")
            j.closed_with_status_0(window, "the camera plugged back in")
    finally:
        camera.close()


# In the open Connection > Devices > Camera submenu with no camera: its one
# greyed entry, "No camera connected" (wider than "None").
CAMERA_NONE_CONNECTED = (530, 368, 120, 10)


def camera_submenu(j, window):
    """Opens Connection > Devices > Camera: (the share of menu pixels where
    "No camera connected" goes, its dark pixels, its grey text pixels)."""
    pic, (x0, y0) = open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_CAMERA_AT], (MENU_CAMERA_NONE_AT[0] - 10,
                                            MENU_CAMERA_NONE_AT[1] - 5, 20, 10))
    box = crop(pic, x0 + CAMERA_NONE_CONNECTED[0], y0 + CAMERA_NONE_CONNECTED[1], *CAMERA_NONE_CONNECTED[2:])
    flat = b"".join(box)
    text = sum(1 for i in range(0, len(flat), 3) if max(flat[i:i + 3]) < 230)
    return menu_grey(box), dark_pixels(box), text


def close_menus(j):
    """Escape while a menu is open (one Escape a menu), so that no Escape
    reaches the remote desktop once they are all shut."""
    for _ in range(4):
        if not j.popups():
            return
        j.key("Escape")
        time.sleep(0.2)


def camera_absent_then_plugged_in(viewer, server):
    """The remote asks for the camera (`--camera vp8`) and the computer has
    none (its PipeWire runs without a camera node): Connection > Devices >
    Camera says "No camera connected", greyed (its pixels: a wide entry
    without dark text; it offered a greyed "None" alone), a click on it
    attaches nothing and the server hears of no camera; the session goes
    on (a typed key arrives). A camera plugged in then is offered in the
    submenu, and chosen there it streams to the server."""
    camera = CameraSource()
    try:
        with Journey(viewer, server, ["--pattern", "jpeg", "--camera", "vp8"]) as j:
            j.home.env.update(camera.env)
            window = connect_and_focus(j)
            j.wait_log("Initialized webcam device monitor (devices detected: 0)")
            j.wait_log("Received Webcam status: Available")
            menu, dark, text = camera_submenu(j, window)
            menu_click(j, window, MENU_CAMERA_NONE_AT)
            time.sleep(1.0)
            close_menus(j)
            j.popups_gone()
            print(f"no camera: the Camera submenu's entry: menu share {menu:.2f}, dark pixels {dark}, "
                  f"grey text pixels {text}")
            if menu < 0.8 or dark > 0 or text < 20:
                raise Failed("Connection > Devices > Camera does not say, greyed, that no camera is connected "
                             f"(menu share {menu:.2f}, dark pixels {dark}, text pixels {text})")
            if any(e["event"].startswith("webcam_") for e in j.record()):
                raise Failed(f"the server heard of a camera there is not: "
                             f"{[e for e in j.record() if e['event'].startswith('webcam_')]}")
            j.typed_key_reaches_the_server(window, "no camera")
            camera.plug()
            j.wait_log("New webcam device")

            def offered():
                # "Journey Camera" listed, dark, below "None".
                try:
                    pic, (x0, y0) = open_connection_submenu(j, window, [MENU_DEVICES_AT, MENU_CAMERA_AT],
                                                            CAMERA_FIRST_LABEL)
                except Failed:
                    return False
                finally:
                    close_menus(j)
                return dark_pixels(crop(pic, x0 + CAMERA_FIRST_LABEL[0], y0 + CAMERA_FIRST_LABEL[1],
                                        *CAMERA_FIRST_LABEL[2:])) > 20
            try:
                j.wait(offered, "offered the camera plugged in during the session", timeout=15)
            except Failed:
                raise Failed("a camera was plugged in and Connection > Devices > Camera did not offer it (log: "
                             f"{[l for l in j.log().splitlines() if 'webcam' in l.lower()][-3:]})")
            j.popups_gone()
            camera_streams(j, window, j.mark(), "plugged in during the session")
            j.closed_with_status_0(window, "the camera plugged in during the session")
    finally:
        camera.close()


# In the Devices popover (the session window's client area, the theme's
# sizes): the Camera row's drop-down and, in its list, the first camera.
POPOVER_CAMERA_PICKER_AT = (163, 309)
POPOVER_CAMERA_FIRST_AT = (186, 394)


def camera_chosen_in_the_devices_popover(viewer, server):
    """The header bar's Devices button, and in its popover the Camera row's
    drop-down: "Journey Camera" chosen there streams to the server as from
    the menu (the frames' table) while the popover shows the camera's
    picture below the row, and the popover stays within the window's
    height (the preview is scaled to its row: at the camera's 640x480 the
    popover grew taller than the window and covered the desktop); Escape
    closes it and Alt+F4 ends the viewer with status 0."""
    camera = CameraSource()
    try:
        camera.plug()
        with Journey(viewer, server, ["--pattern", "jpeg", "--camera", "vp8"]) as j:
            j.home.env.update(camera.env)
            window = connect_and_focus(j)
            j.wait_log("Notifying webcam status (available)")
            _, _, _, height = j.geometry(window)

            def choose():
                if not j.click_for_popup(window, DEVICES_BUTTON_AT):
                    raise Failed("the Devices button opened no popover")
                if not j.click_for_popup(window, POPOVER_CAMERA_PICKER_AT):
                    raise Failed("the Camera row's drop-down opened no list")
                j.xdotool("mousemove", "--window", window, *map(str, POPOVER_CAMERA_FIRST_AT), "click", "1")
            camera_streams(j, window, j.mark(), "chosen in the popover", choose)
            # The preview's picture: the camera's moving ball on black.
            shown = []

            def previewed():
                shown[:] = [p for p in j.popups() if p[3] > 200 and p[4] > 200]
                return bool(shown)
            j.wait(previewed, "kept the Devices popover open with the camera's preview", timeout=10)
            _, px, py, pw, ph = max(shown, key=lambda p: p[3] * p[4])
            shot = j.screenshot(None, "camera-popover.png")
            print(f"the Devices popover: {pw}x{ph} at {px},{py} (the window {height} high; {shot})")
            if ph >= height:
                raise Failed(f"the Devices popover is {ph} px high with the camera's preview, taller than the "
                             f"window ({height} px): it covers the desktop")
            j.key("Escape")
            j.popups_gone()
            j.closed_with_status_0(window, "the camera chosen in the popover")
    finally:
        camera.close()


def desktop_moving_content_as_video(viewer, server):
    """Moving content on a shared desktop streams as H.264 and goes back to
    lossless tiles once it is still: a clip played full screen on the
    remote display (ffplay) makes the server stream it as video, the viewer
    decodes it (its window's picture keeps changing, no decode warnings),
    and once the player is gone the remote terminal shows in the viewer's
    window pixel for pixel."""
    need_tools(("ffmpeg", "ffmpeg"), ("ffplay", "ffmpeg"))
    work = scratch_folder("journey-video-")
    player = None
    try:
        clip = os.path.join(work, "clip.mkv")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "20",
                        "-pix_fmt", "yuv420p", clip], check=True, timeout=60)
        with Journey(viewer, server, ["--desktop"]) as j:
            j.wait(lambda: any("a private X server at" in line for line in j.server_lines), "started its desktop")
            remote = re.search(r"a private X server at (:\d+)", "".join(j.server_lines)).group(1)
            remote_env = dict(os.environ, DISPLAY=remote)
            # Compared pixel for pixel at the end: 1:1 and the desktop's own size.
            config = os.path.join(j.home.env["XDG_CONFIG_HOME"], "com.belvar.zul")
            os.makedirs(config, mode=0o700, exist_ok=True)
            with open(os.path.join(config, "defaults.ini"), "w") as f:
                f.write(f"[defaults]\ndisplayScaleToFit@127.0.0.1:{j.port}=b:false\n"
                        "connectionAdaptiveResolution=b:false\nconnectionResolution=s:(1280, 720)\n")
            window = connect_and_focus(j)
            j.wait_log("Display mapped: 1 heads, 1280x720")
            player = subprocess.Popen(["ffplay", "-loglevel", "error", "-fs", "-loop", "0", "-an", clip], env=remote_env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            j.wait(lambda: any("streamed as H.264" in line for line in j.server_lines), "streamed the clip as video")
            j.wait_log("Stream h264.2 (layer frame) started")
            # The picture moves in the viewer's window: three different
            # pictures of it, looked at until they come (a loaded machine
            # plays, encodes and draws the clip in fits and starts, so a
            # fixed number of looks a fixed time apart can all fall in one
            # still stretch).
            shots = set()

            def moved():
                shots.add(hash(crop(picture(j.home.env, window), 200, 200, 400, 200).__repr__()))
                time.sleep(0.1)
                return len(shots) >= 3
            j.wait(moved, "showed the clip moving (three different pictures of it)")
            end_process(player, timeout=5)  # ffplay can miss SIGTERM
            j.wait(lambda: any("sent losslessly again" in line for line in j.server_lines),
                   "went back to lossless tiles once the clip was gone")
            rows = crop(picture(remote_env), 24, 24, 480, 60)
            at = j.wait(lambda: find_rows(picture(j.home.env, window), rows, tolerance=0),
                        "showed the remote terminal exactly in the viewer's window")
            warnings = [line for line in j.log().splitlines() if "Could not decode" in line or "decode error" in line]
            if warnings:
                raise Failed(f"the viewer could not decode the video: {warnings[:3]}")
            video = [line.strip() for line in j.server_lines if "H.264" in line]
            print(f"ok: {video}; the terminal exact at {at} afterwards")
    finally:
        end_process(player, timeout=5)
        remove_scratch(work)


SOUND_AND_VIDEO_JOURNEYS = {
    "camera_chosen_comes_back_after_a_reconnection": camera_chosen_comes_back_after_a_reconnection,
    "stored_speakers_and_microphone_hold_for_every_connection":
        stored_speakers_and_microphone_hold_for_every_connection,
    "speakers_keep_their_delay_after_a_network_stall": speakers_keep_their_delay_after_a_network_stall,
    "smooth_playback_set_on_the_command_line_reaches_the_display":
        smooth_playback_set_on_the_command_line_reaches_the_display,
    "speakers_play_the_servers_sound": speakers_play_the_servers_sound,
    "speakers_turned_off_while_their_attach_is_answered": speakers_turned_off_while_their_attach_is_answered,
    "speakers_lost_with_the_sound_server": speakers_lost_with_the_sound_server,
    "speakers_and_microphone_without_sound_server_say_so": speakers_and_microphone_without_sound_server_say_so,
    "microphone_records_the_desktops_source": microphone_records_the_desktops_source,
    "camera_streamed_from_the_devices_menu": camera_streamed_from_the_devices_menu,
    "camera_unplugged_in_the_session_says_so": camera_unplugged_in_the_session_says_so,
    "camera_absent_then_plugged_in": camera_absent_then_plugged_in,
    "camera_chosen_in_the_devices_popover": camera_chosen_in_the_devices_popover,
    "desktop_moving_content_as_video": desktop_moving_content_as_video,
}
