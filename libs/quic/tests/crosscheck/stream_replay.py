#!/usr/bin/env python3
"""Replays the STREAM and CRYPTO frames of a real capture into our receive streams.

tshark decrypts a capture of QUIC connections between the ngtcp2 test peers
(with their key log) and dissects every frame; the STREAM and CRYPTO frames,
with the bytes tshark shows, go to stream_replay in capture order and
shuffled. Every stream body and every level's handshake bytes it rebuilds
must equal what the frames say when laid at their offsets, and a stream that
saw its FIN must finish.

Usage: stream_replay.py <stream_replay> <capture.pcapng> <keylog>
"""
import json
import shutil
import subprocess
import sys


def as_list(v):
    return v if isinstance(v, list) else [] if v is None else [v]


def frames_of(pcap, keys):
    out = subprocess.run(["tshark", "-r", pcap, "-o", "tls.keylog_file:" + keys, "-T", "json", "-x",
                          "--no-duplicate-keys"], check=True, capture_output=True, text=True).stdout
    for pkt in json.loads(out):
        layers = pkt["_source"]["layers"]
        udp = layers.get("udp")
        if not udp:
            continue
        key = f"{udp['udp.srcport']}>{udp['udp.dstport']}"
        for q in as_list(layers.get("quic")):
            if q.get("quic.header_form") == "1":
                level = {"0": "initial", "1": "zero_rtt", "2": "handshake"}.get(q.get("quic.long.packet_type"), "other")
            else:
                level = "application"
            for f in as_list(q.get("quic.frame")):
                t = int(f.get("quic.frame_type", "-1"))
                if 8 <= t <= 15:
                    raw = f.get("quic.stream_data_raw")
                    data = raw[0] if raw else ""
                    fin = (f.get("quic.frame_type_tree") or {}).get("quic.stream.fin") == "1"
                    yield key, "S", int(f["quic.stream.stream_id"]), int(f.get("quic.stream.offset", "0")), fin, data
                elif t == 6:
                    raw = f.get("quic.crypto.crypto_data_raw")
                    data = raw[0] if raw else ""
                    yield key, "C", {"initial": 0, "handshake": 1, "application": 2}.get(level, 3), \
                        int(f["quic.crypto.offset"]), False, data


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    tool, pcap, keys = sys.argv[1:]
    if shutil.which("tshark") is None:
        print("the replay needs tshark (Debian package tshark), which is missing")
        return 1
    frames = list(frames_of(pcap, keys))
    laid, covered, fins = {}, {}, {}
    for key, kind, ident, off, fin, data in frames:
        k = (key, kind, str(ident))
        b = laid.setdefault(k, bytearray())
        c = covered.setdefault(k, bytearray())
        raw = bytes.fromhex(data)
        if len(b) < off + len(raw):
            b.extend(b"\0" * (off + len(raw) - len(b)))
            c.extend(b"\0" * (off + len(raw) - len(c)))
        b[off:off + len(raw)] = raw
        c[off:off + len(raw)] = b"\1" * len(raw)
        if fin:
            fins[k] = off + len(raw)
    # A stream reads up to its first hole: tshark leaves the payload of a
    # segmentation-offload super-datagram undissected, and its frames are
    # missing here.
    expected, holes = {}, 0
    for k, b in laid.items():
        n = covered[k].find(b"\0")
        if n >= 0:
            holes += 1
            fins.pop(k, None)
        expected[k] = b if n < 0 else b[:n]
    lines = "".join(f"{k}\t{kind}\t{i}\t{o}\t{int(fin)}\t{d}\n" for k, kind, i, o, fin, d in frames)
    result = subprocess.run([tool], input=lines, capture_output=True, text=True)
    if result.returncode != 0:
        print("stream_replay failed:", result.stderr)
        return 1
    got = {}
    for row in result.stdout.splitlines():
        order, key, kind, ident, data, finished = row.split("\t")
        got[(order, key, kind, ident)] = (bytes.fromhex(data), finished == "1")
    bad = 0
    for order in ("capture", "shuffled"):
        for k, body in expected.items():
            data, finished = got.get((order,) + k, (b"", False))
            if data != bytes(body):
                bad += 1
                print(f"{order} {k}: {len(data)} bytes rebuilt, {len(body)} expected")
            if k[1] == "S" and fins.get(k) and not finished:
                bad += 1
                print(f"{order} {k}: not finished after its FIN")
    streams = sum(1 for k in expected if k[1] == "S")
    levels = sum(1 for k in expected if k[1] == "C")
    total = sum(len(b) for b in expected.values())
    print(f"{len(frames)} frames, {streams} streams and {levels} CRYPTO levels, {total} bytes, "
          f"{holes} with frames tshark left undissected, two orders, {bad} mismatches")
    return 1 if bad or not frames else 0


if __name__ == "__main__":
    sys.exit(main())
