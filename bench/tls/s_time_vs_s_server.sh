#!/usr/bin/env bash
# Full TLS handshakes per second of our HTTPS server against `openssl
# s_server`, the same key and certificate, the same client (`openssl s_time
# -new`: one connection at a time, a full handshake each, no resumption, no
# certificate check on the client). Prints both rates and each server's CPU
# time per handshake (user and system time of all its threads during its
# s_time run, divided by the handshakes s_time made).
#   bench/tls/s_time_vs_s_server.sh [BUILD_DIR] [KEY] [VERSION] [SECONDS] [FIRST]
# KEY: ecdsa (P-256, the default), ecdsa384 or rsa (2048 bits; TLS 1.3 signs
# with PSS, TLS 1.2 with what the server prefers of the client's offer).
# VERSION: 1.3 (default) or 1.2.
# FIRST (ours or openssl, default ours): which server is measured first.
# SERVER_CPUS and CLIENT_CPUS (taskset lists, unset by default) pin the
# servers and s_time to cores of their own; unset, all run where the script
# runs (scripts/bench pins it to two cores).
set -euo pipefail
build=${1:-build}
key=${2:-ecdsa}
version=${3:-1.3}
seconds=${4:-5}
first=${5:-ours}
server=$build/bench/http/wuk_http_bench_server
[[ -x $server ]] || { echo "build $server first (-DZUL_BUILD_BENCH=ON)"; exit 2; }
command -v openssl >/dev/null || { echo "needs openssl"; exit 2; }

dir=$(mktemp -d -t wuk-tls-server-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT

client_opts=()
case $key in
  ecdsa) newkey=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
  ecdsa384) newkey=(-newkey ec -pkeyopt ec_paramgen_curve:P-384) ;;
  rsa) newkey=(-newkey rsa:2048) ;;
  *) echo "unknown key $key"; exit 2 ;;
esac
case $version in
  1.3) client_opts+=(-tls1_3) ;;
  1.2) client_opts+=(-tls1_2) ;;
  *) echo "unknown version $version"; exit 2 ;;
esac
openssl req -x509 "${newkey[@]}" -nodes -days 2 -subj /CN=localhost \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
# Our key reader takes PKCS#8 ("PRIVATE KEY"), which is what req writes.
port_ours=$(( 20000 + RANDOM % 10000 ))
port_openssl=$(( port_ours + 1 ))

pin_servers=() pin_client=()
[[ -n ${SERVER_CPUS:-} ]] && pin_servers=(taskset -c "$SERVER_CPUS")
[[ -n ${CLIENT_CPUS:-} ]] && pin_client=(taskset -c "$CLIENT_CPUS")

# No session tickets on either server (ours sends none).
"${pin_servers[@]}" openssl s_server -quiet -accept "127.0.0.1:$port_openssl" -cert "$dir/cert.pem" \
  -key "$dir/key.pem" -num_tickets 0 -no_cache </dev/null >/dev/null 2>&1 &
pid_openssl=$!
pids+=($pid_openssl)
"${pin_servers[@]}" "$server" "$dir/cert.pem" "$dir/key.pem" "$port_ours" >/dev/null 2>&1 &
pid_ours=$!
pids+=($pid_ours)

for port in $port_ours $port_openssl; do
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
    sleep 0.05
  done
done

# CPU ticks (user + system) of a process and all its threads.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

measure() {  # name pid port
  local before after out n
  before=$(ticks "$2")
  out=$("${pin_client[@]}" openssl s_time -connect "127.0.0.1:$3" -new -time "$seconds" "${client_opts[@]}" 2>&1)
  after=$(ticks "$2")
  n=$(sed -n 's/^\([0-9][0-9]*\) connections in [0-9.]* real seconds.*/\1/p' <<<"$out" | head -1)
  local real
  real=$(sed -n 's/^[0-9][0-9]* connections in \([0-9.]*\) real seconds.*/\1/p' <<<"$out" | head -1)
  if [[ -z $n || -z $real || $n -eq 0 ]]; then
    echo "$1: 0"
    echo "s_time against $1 gave: $(tail -3 <<<"$out")" >&2
    return
  fi
  awk -v n="$n" -v t="$real" -v name="$1" 'BEGIN { printf "%s: %.1f\n", name, n / t }'
  awk -v n="$n" -v d="$((after - before))" -v hz="$hz" -v name="$1" \
    'BEGIN { printf "%s CPU: %.1f\n", name, d * 1e6 / hz / n }'
}

if [[ $first == ours ]]; then
  measure ours $pid_ours $port_ours
  measure openssl $pid_openssl $port_openssl
else
  measure openssl $pid_openssl $port_openssl
  measure ours $pid_ours $port_ours
fi
