#!/usr/bin/env python3
"""Cross-checks of the QUIC library's packet protection and TLS sessions with
ngtcp2's GnuTLS peers (Debian ngtcp2-client, ngtcp2-server) and tshark.

usage: oracle.py QUIC_ORACLE_TOOL
"""
import os
import re
import socket
import subprocess
import sys
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "support"))
from peer_needed import need_program  # noqa: E402
from scratch import scratch_tree  # noqa: E402

TOOL = sys.argv[1]
DCID = "8394c8f03e515708"
SUITES = {
    "AES-128-GCM": "TLS_AES_128_GCM_SHA256",
    "AES-256-GCM": "TLS_AES_256_GCM_SHA384",
    "CHACHA20-POLY1305": "TLS_CHACHA20_POLY1305_SHA256",
}
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def tool(*args):
    out = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        print(out.stdout, out.stderr)
    return out.returncode, dict(l.split("=", 1) for l in out.stdout.splitlines() if "=" in l)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def identity(work):
    key, cert, tmpl = (os.path.join(work, n) for n in ("key.pem", "cert.pem", "cert.tmpl"))
    subprocess.run(["certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile", key],
                   check=True, capture_output=True)
    with open(tmpl, "w") as f:
        f.write("cn=localhost\ndns_name=localhost\nexpiration_days=2\nsigning_key\ncert_signing_key\nca\n")
    subprocess.run(["certtool", "--generate-self-signed", "--load-privkey", key, "--template", tmpl,
                    "--outfile", cert], check=True, capture_output=True)
    return cert, key


def first_initial(work, cert, key):
    """gtlsclient's first Initial on a plain UDP socket, and what it printed."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(10)
    port = s.getsockname()[1]
    p = subprocess.Popen(["gtlsclient", "-s", f"--dcid={DCID}", "--handshake-timeout=2s", "127.0.0.1", str(port),
                          "https://localhost/"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    datagram, _ = s.recvfrom(65535)
    time.sleep(0.3)
    p.kill()
    out = p.communicate()[0]
    s.close()
    m = re.search(r"mask=([0-9a-f]{10}) sample=([0-9a-f]{32})", out)
    return datagram, m


def handshake_with_server(work, cert, key, cipher, extra=()):
    """A request to gtlsserver; with a key update, of a file large enough
    for the connection to live through a few updates."""
    port = free_port()
    with open(os.path.join(work, "big"), "wb") as f:
        f.write(bytes(3_000_000))
    path = "/big" if extra else "/"
    srv = subprocess.Popen(["gtlsserver", "-q", "127.0.0.1", str(port), key, cert], cwd=work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    keylog = os.path.join(work, f"client-{cipher}.keys")
    env = dict(os.environ, SSLKEYLOGFILE=keylog)
    try:
        out = subprocess.run(["gtlsclient", "-s", f"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+{cipher}",
                              "--exit-on-all-streams-close", "--timeout=3s", *extra, "127.0.0.1", str(port),
                              "https://localhost" + path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=20,
                             env=env).stdout
    finally:
        srv.kill()
        srv.wait()
    secrets = {}
    if os.path.exists(keylog):
        for line in open(keylog):
            parts = line.split()
            if len(parts) == 3:
                secrets[parts[0]] = parts[2]
    gens = re.findall(r"application_traffic (rx|tx) secret (\d+)\n\+ secret=([0-9a-f]+)\n\+ key=([0-9a-f]+)\n"
                      r"\+ iv=([0-9a-f]+)", out)
    return secrets, gens


def main():
    need_program("gtlsclient", "ngtcp2-client")
    need_program("gtlsserver", "ngtcp2-server")
    need_program("tshark", "tshark")
    need_program("certtool", "gnutls-bin")
    with scratch_tree() as work:
        cert, key = identity(work)

        # Its first Initial: our mask for its sample, then our server opens it.
        datagram, m = first_initial(work, cert, key)
        check(m is not None, "gtlsclient prints the sample and mask of its first Initial")
        if m:
            _, r = tool("mask", DCID, m.group(2))
            check(r.get("mask") == m.group(1), f"our Initial mask {r.get('mask')} equals its {m.group(1)}")
        rc, r = tool("accept-initial", datagram.hex(), cert, key)
        check(rc == 0 and r.get("alpn") == "h3", f"our server session accepts its ClientHello with ALPN h3 ({r})")

        # Per suite: its printed generation from the secret it logged.
        for cipher, suite in SUITES.items():
            for extra in ((), ("--key-update=5ms",)):
                secrets, gens = handshake_with_server(work, cert, key, cipher, extra)
                check(bool(gens), f"{cipher} {' '.join(extra)}: gtlsclient printed its 1-RTT keys")
                if extra:
                    check(any(int(g[1]) >= 2 for g in gens), f"{cipher}: it updated its keys at least once more")
                prev = {"tx": secrets.get("CLIENT_TRAFFIC_SECRET_0"), "rx": secrets.get("SERVER_TRAFFIC_SECRET_0")}
                for direction, gen, secret, k, iv in gens:
                    _, r = tool("keys", suite, secret)
                    check(r.get("key") == k and r.get("iv") == iv,
                          f"{suite} {direction} generation {gen}: our key and IV from its secret")
                    if prev.get(direction):
                        _, n = tool("next", suite, prev[direction])
                        check(n.get("secret") == secret and n.get("key") == k and n.get("iv") == iv,
                              f"{suite} {direction} generation {gen}: our next generation of the one before")
                    prev[direction] = secret

        # Our sessions in memory, captured with our key log: tshark decrypts
        # every level.
        pcap, keylog = os.path.join(work, "ours.pcap"), os.path.join(work, "ours.keys")
        rc, r = tool("handshake-pcap", pcap, keylog, cert, key)
        check(rc == 0, "our client and server sessions handshake in memory")
        base = ["tshark", "-r", pcap, "-d", "udp.port==4433,quic", "-T", "fields", "-e", "quic.long.packet_type",
                "-e", "tls.handshake.type", "-e", "quic.stream_data"]
        plain = subprocess.run(base, capture_output=True, text=True, timeout=60).stdout
        check(re.search(r"^0\s+1\b", plain, re.M) is not None, "tshark opens the Initial we protect (ClientHello)")
        full = subprocess.run(base + ["-o", f"tls.keylog_file:{keylog}"], capture_output=True, text=True,
                              timeout=60).stdout
        types = set(re.findall(r"\b(\d+)\b", " ".join(l.split("\t")[1] for l in full.splitlines() if "\t" in l)))
        check({"1", "2", "8", "11", "15", "20"} <= types, f"tshark decrypts the Handshake level ({sorted(types)})")
        check("68656c6c6f2066726f6d206f757220636c69656e74" in full and
              "68656c6c6f2066726f6d206f757220736572766572" in full, "tshark decrypts our 1-RTT packets")
        # The server's refusing CONNECTION_CLOSE, decrypted by tshark from
        # the client's first Destination Connection ID alone.
        pcap = os.path.join(work, "refused.pcap")
        rc, _ = tool("refused-close-pcap", pcap)
        check(rc == 0, "the endpoint dispatch writes a refusing close")
        fields = subprocess.run(["tshark", "-r", pcap, "-d", "udp.port==4433,quic", "-T", "fields", "-e",
                                 "quic.long.packet_type", "-e", "quic.frame_type", "-e", "quic.cc.error_code", "-e",
                                 "quic.cc.reason_phrase"], capture_output=True, text=True, timeout=60).stdout
        check(re.search(r"^0\t28\t2\tThe server refused the connection$", fields, re.M) is not None,
              f"tshark opens our refusing close: CONNECTION_REFUSED with its reason ({fields.strip()!r})")
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)


main()
