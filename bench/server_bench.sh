#!/bin/bash
# Load figures of the console's HTTPS server next to Debian's nginx on this machine, both over
# TLS 1.3 with keep-alive, driven by wrk on loopback:
#   1. req/s and p99 of a small JSON action, and of nginx serving a static file of the same size;
#   2. resident memory of the console's server idle and under that load;
#   3. admin-request latency while 500 connections are each held 30 s by a slow handler.
# Usage: bench/server_bench.sh [build-dir]   (default build-bench; built when missing)
# Settings: DURATION (s, default 10), CONNECTIONS (default 64), THREADS (wrk threads, default 4),
#           HELD (default 500), HOLD_SECS (default 30).
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build-bench}"
DURATION="${DURATION:-10}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-4}"
HELD="${HELD:-500}"
HOLD_SECS="${HOLD_SECS:-30}"

bin="$build/bench_server_bench"
if [ ! -x "$bin" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALISOR_TESTS=OFF -DPALISOR_BENCH=ON >/dev/null
    cmake --build "$build" --target bench_server_bench >/dev/null
fi
for tool in wrk nginx openssl curl python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

tmp="$(mktemp -d /tmp/palisor-server-bench.XXXXXX)"
chmod 755 "$tmp"  # nginx workers run as an unprivileged user
server_pid=""
nginx_pid=""
hold_pid=""
cleanup() {
    for p in $hold_pid $server_pid $nginx_pid; do
        kill "$p" 2>/dev/null || true
    done
    for p in $hold_pid $server_pid $nginx_pid; do
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# wrk summary: "<req/s> <p99>"
wrk_run() {
    local out
    out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$1")"
    local rps p99
    rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
    p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
    if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx replies from $1" >&2; fi
    echo "$rps $p99"
}

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null

# The console's server.
mkdir -p "$tmp/home"
PALISOR_HOME="$tmp/home" "$bin" --serve --cert "$tmp/cert.pem" --key "$tmp/key.pem" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
for _ in $(seq 1 100); do
    grep -q '^listening' "$tmp/server.out" 2>/dev/null && break
    sleep 0.1
done
port="$(awk '/^listening/ {print $2}' "$tmp/server.out")"
[ -n "$port" ] || { cat "$tmp/server.err" >&2; exit 1; }
api="https://127.0.0.1:$port/api/bench/ping"

# nginx with the same reply bytes as a static file.
nport="$(free_port)"
mkdir -p "$tmp/nginx/www" "$tmp/nginx/logs"
curl -sk "$api" >"$tmp/nginx/www/ping.json"
size="$(stat -c %s "$tmp/nginx/www/ping.json")"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    types { application/json json; }
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$nport ssl;
        ssl_certificate $tmp/cert.pem;
        ssl_certificate_key $tmp/key.pem;
        ssl_protocols TLSv1.3;
        root $tmp/nginx/www;
    }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g "daemon off;" 2>"$tmp/nginx/logs/stderr" &
nginx_pid=$!
for _ in $(seq 1 50); do
    curl -skf "https://127.0.0.1:$nport/ping.json" >/dev/null 2>&1 && break
    sleep 0.1
done

echo "== HTTPS keep-alive, ${size}-byte reply, wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, $(nproc) cores"
rss_idle="$(rss_kib "$server_pid")"
wrk_run "$api" >"$tmp/console.wrk" &
wrk_pid=$!
sleep "$(( DURATION / 2 ))"
rss_load="$(rss_kib "$server_pid")"
wait "$wrk_pid"
read -r c_rps c_p99 <"$tmp/console.wrk"
read -r n_rps n_p99 < <(wrk_run "https://127.0.0.1:$nport/ping.json")
ratio="$(python3 -c "print(f'{$c_rps / $n_rps:.2f}')")"
printf '%-28s %12s req/s   p99 %s\n' "console /api/bench/ping" "$c_rps" "$c_p99"
printf '%-28s %12s req/s   p99 %s\n' "nginx static file" "$n_rps" "$n_p99"
echo "console / nginx req/s ratio: $ratio"
echo "console resident memory: idle ${rss_idle} KiB, under load ${rss_load} KiB"

[ "$HELD" -gt 0 ] || exit 0
echo "== $HELD connections held ${HOLD_SECS}s by a slow handler"
wrk -t"$THREADS" -c"$HELD" -d"$(( HOLD_SECS + 5 ))s" --timeout "$(( HOLD_SECS + 30 ))s" \
    "https://127.0.0.1:$port/api/bench/hold?secs=$HOLD_SECS" >"$tmp/hold.wrk" 2>&1 &
hold_pid=$!
sleep 5
echo "held connections: $(ss -Htn state established "( sport = :$port )" | wc -l), server threads: $(threads_of "$server_pid")"
# Admin requests on new connections (TLS handshake included), then keep-alive p99.
times=""
for _ in $(seq 1 20); do
    t="$(curl -sk -o /dev/null -w '%{http_code} %{time_total}' "$api")"
    [ "${t%% *}" = "200" ] || echo "admin request failed: $t" >&2
    times="$times ${t#* }"
done
python3 - "$times" <<'EOF'
import sys
v = sorted(float(x) * 1000 for x in sys.argv[1].split())
print(f"admin request, new connection: median {v[len(v)//2]:.1f} ms, max {v[-1]:.1f} ms ({len(v)} requests)")
EOF
out="$(wrk -t1 -c1 -d5s --latency "$api")"
echo "admin request, keep-alive: $(awk '/^Requests\/sec:/ {print $2}' <<<"$out") req/s, p99 $(awk '$1 == "99%" {print $2}' <<<"$out")"
echo "console resident memory with $HELD held: $(rss_kib "$server_pid") KiB"
kill "$hold_pid" 2>/dev/null || true
wait "$hold_pid" 2>/dev/null || true
hold_pid=""
