"""Journeys of sound and moving pictures as a person meets them: the
server's tone heard through the journey's own sound server (`SoundServer`,
its null sink recorded from the monitor), judged by what reaches the sink:
whether it plays, at which pitch, and how far behind the server it plays.

The delay is measured as a listener notices it: the server stopped
(SIGSTOP), the sink goes on playing what the viewer holds, and the time
until it falls silent is the sound's delay."""
import signal
import subprocess
import time

from journey import TIMEOUT, Failed, Journey, SoundServer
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
    before the outage (within 0.3 s; the delay measured by stopping the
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
            if after > before + 0.3:
                raise Failed(f"after a 3 s network outage the speakers played {after:.2f} s behind the server "
                             f"({before:.2f} s before it): what arrived late was played late")
            j.proc.send_signal(signal.SIGTERM)
            if j.wait_exit() != 0:
                raise Failed(f"the viewer ended with status {j.proc.returncode} on SIGTERM")
    finally:
        end_process(relay, TIMEOUT)
        sound.close()


SOUND_AND_VIDEO_JOURNEYS = {
    "speakers_keep_their_delay_after_a_network_stall": speakers_keep_their_delay_after_a_network_stall,
}
