#!/usr/bin/env python3
"""Cross-checks the QUIC library's header and frame decoders against tshark.

tshark decrypts a capture of real QUIC connections between the ngtcp2 test
peers (with their TLS key log) and dissects every packet; the library's
decoders (frame_dump) decode the same datagrams and decrypted payloads. Every
field below must agree, datagram by datagram.

Usage: crosscheck.py <frame_dump> <capture.pcapng> <keylog>
"""
import re
import shutil
import subprocess
import sys

FIELDS = [
    "quic.header_form", "quic.long.packet_type", "quic.dcid", "quic.scid", "quic.token_length", "quic.length",
    "quic.frame_type", "quic.stream.stream_id", "quic.stream.offset", "quic.stream.length",
    "quic.ack.largest_acknowledged", "quic.ack.ack_delay", "quic.ack.ack_range_count", "quic.ack.first_ack_range",
    "quic.ack.gap", "quic.ack.ack_range", "quic.ack.ect0_count", "quic.ack.ect1_count", "quic.ack.ecn_ce_count",
    "quic.crypto.offset", "quic.crypto.length", "quic.nt.length", "quic.nci.sequence", "quic.nci.retire_prior_to",
    "quic.nci.connection_id.length", "quic.md.maximum_data", "quic.msd.stream_id", "quic.msd.maximum_stream_data",
    "quic.cc.error_code", "quic.cc.error_code.app", "quic.cc.frame_type", "quic.cc.reason_phrase.length",
]


def tshark(args):
    return subprocess.run(["tshark"] + args, check=True, capture_output=True, text=True).stdout


def decrypted_payloads(pcap, keys):
    """Frame number -> list of decrypted QUIC payloads (hex), from tshark -P -x
    (the summary line before each packet's dump gives its number)."""
    out, frame, section = {}, 0, None
    for line in tshark(["-r", pcap, "-o", "tls.keylog_file:" + keys, "-P", "-x"]).splitlines():
        m = re.match(r"^\s*(\d+) \d+\.\d+ ", line)
        if m:
            frame = int(m.group(1))
            out[frame] = []
            section = None
            continue
        if re.match(r"^Decrypted QUIC \(\d+ bytes\):", line):
            section = []
            out[frame].append(section)
            continue
        if not line.strip():
            section = None
            continue
        m = re.match(r"^[0-9a-f]{4}  ((?:[0-9a-f]{2} ?)+)", line)
        if m and section is not None:
            section.extend(m.group(1).split())
        elif not m:
            section = None
    return {k: ["".join(s) for s in v] for k, v in out.items()}


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    dump, pcap, keys = sys.argv[1:]
    if shutil.which("tshark") is None:
        print("the cross-check needs tshark (Debian package tshark), which is missing")
        return 1
    payloads = decrypted_payloads(pcap, keys)
    rows = tshark(["-r", pcap, "-o", "tls.keylog_file:" + keys, "-T", "fields", "-E", "separator=/t",
                   "-E", "aggregator=,", "-e", "frame.number", "-e", "udp.payload"] +
                  sum([["-e", f] for f in FIELDS], [])).splitlines()
    expected, lines = {}, []
    for row in rows:
        cols = row.split("\t")
        number, udp = int(cols[0]), cols[1].replace(":", "")
        want = dict(zip(FIELDS, cols[2:]))
        forms, dcids = want["quic.header_form"].split(","), want["quic.dcid"].split(",")
        short_len = len(dcids[-1]) // 2 if forms and forms[-1] == "0" else 0
        expected[number] = want
        lines.append(f"{number}\t{udp}\t{short_len}\t{','.join(payloads.get(number, []))}")
    result = subprocess.run([dump], input="\n".join(lines) + "\n", capture_output=True, text=True)
    if result.returncode != 0:
        print("frame_dump failed:", result.stderr)
        return 1
    mismatches, frames, kinds, compared = 0, 0, set(), 0
    for row in result.stdout.splitlines():
        cols = row.split("\t")
        number = int(cols[0])
        got = dict(zip(FIELDS, cols[1:]))
        want = expected[number]
        if not want["quic.frame_type"] and got["quic.frame_type"]:
            # tshark left this datagram's payload undissected (a segmentation-
            # offload super-datagram): compare the headers only.
            check = FIELDS[:6]
        else:
            check = FIELDS
        for f in check:
            compared += 1
            if got[f] != want[f]:
                mismatches += 1
                print(f"frame {number}: {f}: ours {got[f]!r}, tshark {want[f]!r}")
        types = [t for t in want["quic.frame_type"].split(",") if t]
        frames += len(types)
        kinds.update(types)
    greased = result.stderr.count("greased fixed bit")
    print(f"{greased} packets with a greased fixed bit (decoded with the bit set back)")
    print(f"{len(expected)} datagrams, {frames} frames of {len(kinds)} types ({','.join(sorted(kinds, key=int))}), "
          f"{compared} field lists compared, {mismatches} mismatches")
    return 1 if mismatches or frames == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
