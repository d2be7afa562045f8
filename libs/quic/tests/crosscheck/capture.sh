#!/usr/bin/env bash
# Captures QUIC handshakes and transfers between the independent ngtcp2 test
# peers (Debian: ngtcp2-client, ngtcp2-server) on loopback, with their TLS key
# log, into the fixture the cross-check decodes. Needs capture rights on lo
# (root, or dumpcap's capabilities). Usage: capture.sh <output dir>
set -euo pipefail
out=$(realpath "${1:?output dir}")
work=$(mktemp -d)
trap 'kill ${pids:-} 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem \
  -days 30 -subj /CN=localhost 2>/dev/null
mkdir htdocs
head -c 40000 /dev/urandom > htdocs/a.bin
head -c 3000 /dev/urandom > htdocs/b.bin
gtlsserver -q -d htdocs 127.0.0.1 44433 key.pem cert.pem & pids="$!"
gtlsserver -q -V -d htdocs 127.0.0.1 44434 key.pem cert.pem & pids="$pids $!"
dumpcap -q -i lo -f "udp portrange 44433-44434" -w cap.pcapng & pids="$pids $!"
sleep 2
export SSLKEYLOGFILE=$work/keys.txt
# Two streams; a run of key updates; a server that validates the address with Retry.
timeout 20 gtlsclient -q --exit-on-all-streams-close 127.0.0.1 44433 \
  https://127.0.0.1:44433/a.bin https://127.0.0.1:44433/b.bin
timeout 20 gtlsclient -q --key-update=10ms --exit-on-all-streams-close 127.0.0.1 44433 https://127.0.0.1:44433/a.bin
timeout 20 gtlsclient -q --exit-on-all-streams-close 127.0.0.1 44434 https://127.0.0.1:44434/b.bin
sleep 1
kill $pids
wait 2>/dev/null || true
pids=""
mkdir -p "$out"
cp cap.pcapng "$out/ngtcp2.pcapng"
cp keys.txt "$out/ngtcp2.keys"
