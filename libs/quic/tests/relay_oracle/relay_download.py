#!/usr/bin/env python3
"""A download between ngtcp2's GnuTLS peers (Debian ngtcp2-client and
ngtcp2-server) through our loopback relay at 1 % and 5 % loss with 20 ms of
delay each way. tshark decrypts the relay's pcap with the client's key log,
and the client's ACK frames, replayed into our loss recovery, acknowledge
every server packet the trace acknowledges and declare none of them lost.

usage: relay_download.py RELAY_PROGRAM ACK_REPLAY_TOOL
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "support"))
from peer_needed import need_program  # noqa: E402
from scratch import scratch_tree  # noqa: E402

RELAY, REPLAY = sys.argv[1], sys.argv[2]
SIZE = 2_000_000
DELAY_MS = 20
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def identity(work):
    key, cert, tmpl = (os.path.join(work, n) for n in ("key.pem", "cert.pem", "cert.tmpl"))
    subprocess.run(["certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile", key], check=True,
                   capture_output=True)
    with open(tmpl, "w") as f:
        f.write("cn=localhost\ndns_name=localhost\nexpiration_days=2\nsigning_key\ncert_signing_key\nca\n")
    subprocess.run(["certtool", "--generate-self-signed", "--load-privkey", key, "--template", tmpl, "--outfile",
                    cert], check=True, capture_output=True)
    return cert, key


def listify(x):
    return x if isinstance(x, list) else [x]


def quic_packets(pcap, keylog, server_port):
    """(record index, time, from the server, space, packet number, size, ack-eliciting, ACK frames)."""
    out = subprocess.run(["tshark", "-r", pcap, "-d", f"udp.port=={server_port},quic", "-o",
                          f"tls.keylog_file:{keylog}", "-T", "json", "--no-duplicate-keys", "-J", "frame udp quic"],
                         capture_output=True, text=True, timeout=300).stdout
    for index, rec in enumerate(json.loads(out)):
        layers = rec["_source"]["layers"]
        if "quic" not in layers:
            continue
        t = rec_time(layers)
        from_server = int(listify(layers["udp"]["udp.srcport"])[0]) == server_port
        for q in listify(layers["quic"]):
            if not isinstance(q, dict):
                continue
            short = q.get("quic.short")
            if short:
                space, pn = 3, short.get("quic.packet_number")
            else:
                ptype = listify(q.get("quic.long.packet_type", ["1"]))[0]
                space = {"0": 1, "2": 2}.get(ptype)
                pn = q.get("quic.packet_number")
            if space is None or pn is None or "quic.frame" not in q:
                continue
            frames = [f for f in listify(q["quic.frame"]) if isinstance(f, dict)]
            types = [int(listify(f.get("quic.frame_type", ["0"]))[0]) for f in frames]
            eliciting = any(ty not in (0, 2, 3, 0x1c, 0x1d) for ty in types)
            size = int(listify(q.get("quic.packet_length", ["1200"]))[0])
            acks = []
            for f, ty in zip(frames, types):
                if ty not in (2, 3):
                    continue
                largest = int(listify(f["quic.ack.largest_acknowledged"])[0])
                first = int(listify(f["quic.ack.first_ack_range"])[0])
                delay = int(listify(f.get("quic.ack.ack_delay", ["0"]))[0])
                ranges = [(largest - first, largest)]
                lo = largest - first
                gaps = [int(g) for g in listify(f.get("quic.ack.gap", []))]
                lens = [int(r) for r in listify(f.get("quic.ack.ack_range", []))]
                for g, r in zip(gaps, lens):
                    hi = lo - g - 2
                    lo = hi - r
                    ranges.append((lo, hi))
                acks.append((delay, sorted(ranges)))
            yield index, t, from_server, space, int(listify(pn)[0]), size, eliciting, acks


def events(pcap_in, fates, keylog, server_port):
    """From everything the relay received (with the fate log's verdicts, in
    the same order): the server's packets at their arrival at the relay
    (dropped or not), and the client's ACK frames that reached the server,
    at their delivery."""
    evs = []
    for index, t, from_server, space, pn, size, eliciting, acks in quic_packets(pcap_in, keylog, server_port):
        dropped = fates[index] not in ("forwarded", "duplicated")
        if from_server:
            evs.append((t, f"S {t} {space} {pn} {size} {int(eliciting)} {int(dropped)}"))
        elif not dropped:
            for delay, ranges in acks:
                flat = " ".join(f"{a} {b}" for a, b in ranges)
                evs.append((t + DELAY_MS * 1000, f"A {t + DELAY_MS * 1000} {space} {delay} {flat}"))
    evs.sort(key=lambda e: e[0])
    return [e[1] for e in evs]


def rec_time(layers):
    return int(float(listify(layers["frame"]["frame.time_epoch"])[0]) * 1e6)


def download(work, cert, key, loss, seed):
    sport = free_port()
    srv = subprocess.Popen(["gtlsserver", "-q", "-d", work, "127.0.0.1", str(sport), key, cert], cwd=work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pcap, pcap_in, log, keylog = (os.path.join(work, f"{n}-{loss}")
                                  for n in ("relay.pcap", "relay-in.pcap", "relay.log", "keys.log"))
    relay = subprocess.Popen([RELAY, "--server", str(sport), "--seed", str(seed), "--loss", str(loss), "--delay-ms",
                              str(DELAY_MS), "--pcap", pcap, "--pcap-in", pcap_in, "--log", log], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    port = int(relay.stdout.readline().split()[1])
    dl = os.path.join(work, f"dl-{loss}")
    os.makedirs(dl, exist_ok=True)
    try:
        rc = subprocess.run(["gtlsclient", "-q", "--exit-on-all-streams-close", "--timeout=10s", f"--download={dl}",
                             "127.0.0.1", str(port), "https://localhost/big"], env=dict(os.environ,
                             SSLKEYLOGFILE=keylog), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            timeout=120).returncode
    finally:
        relay.send_signal(signal.SIGTERM)
        relay.wait(timeout=10)
        srv.kill()
        srv.wait()
    got = os.path.getsize(os.path.join(dl, "big")) if os.path.exists(os.path.join(dl, "big")) else 0
    check(rc == 0 and got == SIZE, f"{loss:.0%} loss: the client downloads {SIZE} bytes through the relay ({got})")
    lines = open(log).read().splitlines()
    lost = sum(" lost " in l for l in lines)
    check(lost > 0 and abs(lost / len(lines) - loss) < 4 * (loss * (1 - loss) / len(lines)) ** 0.5 + 0.002,
          f"{loss:.0%} loss: the relay dropped {lost} of {len(lines)} datagrams")
    decrypted = sum(1 for p in quic_packets(pcap, keylog, sport) if p[3] == 3)
    check(decrypted > 100, f"{loss:.0%} loss: tshark decrypts {decrypted} 1-RTT packets of the relay's pcap")
    fates = [l.split()[3] for l in lines]
    evs = events(pcap_in, fates, keylog, sport)
    out = subprocess.run([REPLAY], input="\n".join(evs) + "\n", capture_output=True, text=True, timeout=120).stdout
    for line in out.splitlines():
        f = line.split()
        v = dict(zip(f[2::2], f[3::2]))
        space = f[1]
        if int(v["sent"]) == 0:
            continue
        check(v["ack-error"] == "0", f"{loss:.0%} loss, space {space}: every ACK frame is accepted")
        check(int(v["trace-acked"]) > 0 and v["unresolved"] == "0",
              f"{loss:.0%} loss, space {space}: all {v['trace-acked']} packets the trace acknowledges are acknowledged")
        check(v["late-loss"] == "0", f"{loss:.0%} loss, space {space}: none of them declared lost "
                                     f"({v['lost']} declared lost of {v['sent']})")
        check(v["dropped-acked"] == "0" and (space != "3" or int(v["dropped-lost"]) > 0),
              f"{loss:.0%} loss, space {space}: of {v['dropped']} packets the relay dropped, "
              f"{v['dropped-lost']} declared lost, none acknowledged")


def main():
    for prog, pkg in (("gtlsclient", "ngtcp2-client"), ("gtlsserver", "ngtcp2-server"), ("tshark", "tshark"),
                      ("certtool", "gnutls-bin")):
        need_program(prog, pkg)
    with scratch_tree() as work:
        cert, key = identity(work)
        with open(os.path.join(work, "big"), "wb") as f:
            f.write(os.urandom(SIZE))
        download(work, cert, key, 0.01, 11)
        download(work, cert, key, 0.05, 12)
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)


main()
