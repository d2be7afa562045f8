#!/usr/bin/env bash
# wrk against the transport's HTTPS server and against nginx-light serving
# the same fixed response over TLS on loopback; prints both requests/s and
# their ratio (ours / nginx).
#   bench/http/wrk_vs_nginx.sh [BUILD_DIR] [DURATION] [CONNECTIONS] [THREADS]
set -euo pipefail
build=${1:-build}
duration=${2:-10s}
conns=${3:-64}
threads=${4:-2}
server=$build/bench/http/wuk_http_bench_server
[[ -x $server ]] || { echo "build $server first (-DZUL_BUILD_BENCH=ON)"; exit 2; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx-light"; exit 2; }

dir=$(mktemp -d /tmp/wuk-http-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
port_ours=$(( 20000 + RANDOM % 10000 ))
port_nginx=$(( port_ours + 1 ))

# The same response: 27 bytes of text/plain, keep-alive, TLS 1.3 with the
# same certificate, one worker process per core the server may use.
workers=$(nproc)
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
nginx -c "$dir/nginx.conf" -p "$dir" &
pids+=($!)
"$server" "$dir/cert.pem" "$dir/key.pem" "$port_ours" 2>/dev/null &
pids+=($!)
sleep 1

rps() { wrk -t"$threads" -c"$conns" -d"$duration" "https://127.0.0.1:$1/fixed" | awk '/Requests\/sec/ {print $2}'; }
# Warm both up, then measure.
wrk -t1 -c4 -d1s "https://127.0.0.1:$port_ours/fixed" >/dev/null
wrk -t1 -c4 -d1s "https://127.0.0.1:$port_nginx/fixed" >/dev/null
ours=$(rps "$port_ours")
theirs=$(rps "$port_nginx")
echo "ours:  $ours requests/s"
echo "nginx: $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio (ours/nginx): %.2f\n", a / b }'
