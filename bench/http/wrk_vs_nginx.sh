#!/usr/bin/env bash
# wrk against the transport's HTTPS server and against nginx-light serving
# the same fixed response over TLS on loopback; prints both requests/s and
# their ratio (ours / nginx), and each server's CPU time per request (user
# and system time of all its threads and processes during its wrk run,
# divided by the requests wrk completed; wrk's own time is not counted).
#   bench/http/wrk_vs_nginx.sh [BUILD_DIR] [DURATION] [CONNECTIONS] [THREADS] [FIRST]
# FIRST (ours or nginx, default ours) says which server is measured first.
# SERVER_CPUS and WRK_CPUS (taskset lists, both unset by default) pin the
# servers and wrk to cores of their own; unset, all run where the script
# runs (scripts/bench pins it to two cores).
set -euo pipefail
build=${1:-build}
duration=${2:-10s}
conns=${3:-64}
threads=${4:-2}
first=${5:-ours}
server=$build/bench/http/wuk_http_bench_server
[[ -x $server ]] || { echo "build $server first (-DZUL_BUILD_BENCH=ON)"; exit 2; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx-light"; exit 2; }

dir=$(mktemp -d -t wuk-http-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
port_ours=$(( 20000 + RANDOM % 10000 ))
port_nginx=$(( port_ours + 1 ))

# The same response: 27 bytes of text/plain, keep-alive, TLS 1.3 with the
# same certificate, one worker process per core the server may use.
pin_servers=() pin_wrk=()
[[ -n ${SERVER_CPUS:-} ]] && pin_servers=(taskset -c "$SERVER_CPUS")
[[ -n ${WRK_CPUS:-} ]] && pin_wrk=(taskset -c "$WRK_CPUS")
workers=$("${pin_servers[@]}" nproc)
cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  server {
    listen 127.0.0.1:$port_nginx ssl;
    ssl_certificate $dir/cert.pem;
    ssl_certificate_key $dir/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /fixed { default_type text/plain; return 200 "hello from the fixed route\n"; }
  }
}
CONF
"${pin_servers[@]}" nginx -c "$dir/nginx.conf" -p "$dir" &
pids+=($!)
"${pin_servers[@]}" "$server" "$dir/cert.pem" "$dir/key.pem" "$port_ours" 2>/dev/null &
pids+=($!)
sleep 1

# CPU ticks (user + system) used so far by the processes given and their
# children (nginx's workers).
cpu_ticks() {
  local total=0 p c line f
  for p in "$@"; do
    for c in "$p" $(cat /proc/"$p"/task/*/children 2>/dev/null); do
      read -r line < /proc/"$c"/stat || continue
      read -ra f <<< "${line##*) }"
      total=$(( total + f[11] + f[12] ))
    done
  done
  echo "$total"
}
ticks_per_s=$(getconf CLK_TCK)
# Runs wrk against a port; prints requests/s and microseconds of the
# server's CPU per request.
measure() {
  local port=$1 pid=$2 before after out
  before=$(cpu_ticks "$pid")
  out=$("${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d"$duration" "https://127.0.0.1:$port/fixed")
  after=$(cpu_ticks "$pid")
  awk -v b="$before" -v a="$after" -v hz="$ticks_per_s" '
    /Requests\/sec/ { rps = $2 }
    /requests in/ { n = $1 }
    END { printf "%s %.2f\n", rps, (n > 0 ? (a - b) / hz * 1e6 / n : 0) }' <<< "$out"
}
# Warm both up, then measure.
"${pin_wrk[@]}" wrk -t1 -c4 -d1s "https://127.0.0.1:$port_ours/fixed" >/dev/null
"${pin_wrk[@]}" wrk -t1 -c4 -d1s "https://127.0.0.1:$port_nginx/fixed" >/dev/null
if [[ $first == nginx ]]; then
  read -r theirs theirs_cpu < <(measure "$port_nginx" "${pids[0]}")
  read -r ours ours_cpu < <(measure "$port_ours" "${pids[1]}")
else
  read -r ours ours_cpu < <(measure "$port_ours" "${pids[1]}")
  read -r theirs theirs_cpu < <(measure "$port_nginx" "${pids[0]}")
fi
echo "ours:  $ours requests/s"
echo "nginx: $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio (ours/nginx): %.2f\n", a / b }'
echo "ours CPU:  $ours_cpu us/request"
echo "nginx CPU: $theirs_cpu us/request"
awk -v a="$ours_cpu" -v b="$theirs_cpu" 'BEGIN { printf "CPU ratio (nginx/ours, above 1: ours cheaper): %.2f\n", b / a }'
