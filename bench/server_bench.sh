#!/bin/bash
# The console program next to Debian's nginx on the same pinned cores, both over TLS 1.3, driven
# by wrk from other cores on loopback. Prints, for each case, both sides and their ratio:
#   1. a static file (the same bytes from both), keep-alive;
#   2. an authenticated JSON call (/api/multi/user_list with token and session) against nginx
#      serving a file of the same size; every request comes from its own client address
#      (X-Forwarded-For from loopback), so the 60-per-minute rate limit is not what is measured;
#   3. new TLS connections (one request each);
#   4. logins (POST /api/user/login) with 8 clients; nginx has no login, so only the console's
#      figures are printed, with its threads after the burst (and the threads it created during
#      it, when perf is installed);
# and the console's resident memory and thread count while 500 connections make short requests.
# Each case runs ROUNDS times, the two sides in turn, and prints the median of each side: on a
# machine shared with other work the load then falls on both alike. Beside the rate, each side's
# CPU time per request (all its threads or processes) tells the cost apart from the load.
#
# Usage: bench/server_bench.sh [build-dir]   (default: build-bench, built in Release when missing)
# Settings: DURATION (s per run, default 10), ROUNDS (default 3), CORES (console and nginx,
#           default 0,1), CLIENT_CORES (wrk, default 2-5), CONNECTIONS (default "100 500"),
#           THREADS (wrk, default 4), CASES (the cases to run, default "static json newtls
#           login"), PRELOAD (a library the console starts with, for a trial), PROFILE (a file:
#           perf records the call graphs of the console's cores there during its first run of the
#           case PROFILE_CASE, default "authenticated JSON"; every thread of the console is caught,
#           those made later too: `perf report -i <file> --pid <pid>`, the pid is printed).
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build-bench}"
case "$build" in /*) ;; *) build="$src/$build" ;; esac
DURATION="${DURATION:-10}"
ROUNDS="${ROUNDS:-3}"
CORES="${CORES:-0,1}"
CLIENT_CORES="${CLIENT_CORES:-2-5}"
CONNECTIONS="${CONNECTIONS:-100 500}"
THREADS="${THREADS:-4}"
CASES="${CASES:-static json newtls login}"
want() { case " $CASES " in *" $1 "*) return 0 ;; esac; return 1; }

if [ ! -x "$build/palisor" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALISOR_TESTS=OFF >/dev/null
    cmake --build "$build" --target palisor >/dev/null
fi
for tool in wrk nginx openssl curl python3 taskset mariadb; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

tmp="$(mktemp -d /tmp/palisor-server-bench.XXXXXX)"
chmod 755 "$tmp"  # nginx workers run as an unprivileged user
console_pid=""
nginx_pid=""
cleanup() {
    for p in $console_pid $nginx_pid; do kill "$p" 2>/dev/null || true; done
    for p in $console_pid $nginx_pid; do wait "$p" 2>/dev/null || true; done
    "$src/scripts/test-services.sh" stop "$tmp/mariadb" >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
field() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

# ---- the console, set up as the installer leaves it ----
home="$tmp/home"
root="$tmp/root"
mkdir -p "$home/config" "$home/data" "$root/www/palisor/nginx/conf.d/waf"
envf="$("$src/scripts/test-services.sh" start "$tmp/mariadb")"
# shellcheck disable=SC1090
. "$envf"
mariadb --no-defaults --socket="$PALISOR_TEST_MYSQL_SOCKET" -uroot -e "CREATE DATABASE palisor CHARACTER SET utf8mb4"
cat >"$home/config/mysql.json" <<JSON
{"default": {"Host": "$PALISOR_TEST_MYSQL_HOST", "Port": $PALISOR_TEST_MYSQL_PORT,
 "UserName": "$PALISOR_TEST_MYSQL_USER", "Password": "", "DbName": "palisor", "PreFix": ""}}
JSON
printf '%s\n' "$PALISOR_TEST_MYSQL_PASSWORD" >"$root/www/palisor/nginx/conf.d/waf/mysql_default.pl"
cat >"$home/config/sqlite.json" <<'JSON'
{"default": {"DbFile": "data/palisor.db", "PreFix": "pl_"}}
JSON
cat >"$home/config/sysconfig.json" <<'JSON'
{"accept_domain": "", "accept_ip": [], "admin_path": "/bench-entrance", "language": "CN",
 "password_expire": 0, "session_timeout": 120}
JSON
# The installer writes the basic-authentication settings (switched off); the console never does.
cat >"$home/config/basic_auth.json" <<'JSON'
{"open": false, "basic_user": "", "basic_pwd": ""}
JSON
printf '0' >"$home/data/.cluster-state"
port="$(free_port)"
printf '%s' "$port" >"$home/data/.server-port"
export PALISOR_HOME="$home" PALISOR_ROOT="$root"
password="Bench$(openssl rand -hex 6)1"
"$build/palisor" create_default_user admin "$password" >/dev/null

if [ -n "${PRELOAD:-}" ]; then
    taskset -c "$CORES" env LD_PRELOAD="$PRELOAD" "$build/palisor" >"$tmp/console.out" 2>&1 &
else
    taskset -c "$CORES" "$build/palisor" >"$tmp/console.out" 2>&1 &
fi
console_pid=$!
base="https://127.0.0.1:$port"
for _ in $(seq 1 120); do
    [ "$(cat "$home/data/.pid" 2>/dev/null || true)" = "$console_pid" ] && break
    kill -0 "$console_pid" 2>/dev/null || { cat "$tmp/console.out" >&2; exit 1; }
    sleep 0.25
done

# A browser session (through the entrance) and a token.
cookie="$(curl -sk -o /dev/null -D - "$base/bench-entrance" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | head -1)"
[ -n "$cookie" ] || { echo "no session cookie from the console" >&2; exit 1; }
login_body="{\"username\":\"admin\",\"password\":\"$password\"}"
token="$(curl -sk -H "Cookie: $cookie" -H 'Content-Type: application/json' -d "$login_body" \
    "$base/api/user/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["res"]["token"])')"
auth="pl $token"

# ---- nginx with the same bytes ----
nport="$(free_port)"
# The panel's script bundle (content-hashed name), as its page names it.
asset="$(curl -sk -H "Cookie: $cookie" "$base/bench-entrance" | grep -o '/static/assets/[^"]*\.js' | head -1)"
[ -n "$asset" ] || { echo "no script bundle named by the panel page" >&2; exit 1; }
mkdir -p "$(dirname "$tmp/nginx/www$asset")" "$tmp/nginx/logs"
curl -sk -H "Cookie: $cookie" "$base$asset" >"$tmp/nginx/www$asset"
curl -sk -H "Cookie: $cookie" -H "Authorization: $auth" "$base/api/multi/user_list" >"$tmp/nginx/www/user_list.json"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 \
    -subj /CN=127.0.0.1 2>/dev/null
workers="$(python3 -c "import sys; s=sys.argv[1]; print(sum((int(b)-int(a)+1) if '-' in p else 1 for p in s.split(',') for a,b in [p.split('-') if '-' in p else (p,p)]))" "$CORES")"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    types { application/json json; application/javascript js; }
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
taskset -c "$CORES" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g "daemon off;" 2>"$tmp/nginx/logs/stderr" &
nginx_pid=$!
nbase="https://127.0.0.1:$nport"
for _ in $(seq 1 50); do
    curl -skf "$nbase/user_list.json" >/dev/null 2>&1 && break
    sleep 0.1
done

# wrk scripts: every request from its own client address (console side), or plain requests.
cat >"$tmp/own-address.lua" <<'EOF'
local n = 0
local t = 0
local counter = 0
function setup(thread) n = n + 1; thread:set("id", n) end
function init(args) t = id end
function request()
    counter = counter + 1
    local c = counter
    local ip = string.format("%d.%d.%d.%d", 10 + t, math.floor(c / 65536) % 256, math.floor(c / 256) % 256, c % 256)
    wrk.headers["X-Forwarded-For"] = ip
    return wrk.format(nil)
end
EOF
# Logins come from browsers of their own: a session cookie each, taken in turn.
cookies=""
for _ in $(seq 1 32); do
    c="$(curl -sk -o /dev/null -D - "$base/bench-entrance" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | head -1)"
    cookies="$cookies\"$c\", "
done
cat >"$tmp/login.lua" <<EOF
wrk.method = "POST"
wrk.body = '$login_body'
wrk.headers["Content-Type"] = "application/json"
local cookies = { $cookies }
EOF
sed 's/^    wrk.headers\["X-Forwarded-For"\] = ip$/&\n    wrk.headers["Cookie"] = cookies[c % #cookies + 1]/' \
    "$tmp/own-address.lua" >>"$tmp/login.lua"

# CPU time (clock ticks) of processes so far.
ticks() {
    local t=0 p f
    for p in "$@"; do
        f="$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null)" || continue
        set -- $f
        t=$((t + ${12} + ${13}))
    done
    echo "$t"
}
nginx_pids() { echo "$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"; }
hz="$(getconf CLK_TCK)"

# One wrk run: "<req/s> <p99 ms> <non-2xx> <requests> <cpu ticks>" of the side's processes.
run() {  # run <console|nginx> <connections> <url> [wrk args...]
    local side="$1" c="$2" url="$3"
    shift 3
    local pids out t0 t1
    if [ "$side" = console ]; then pids="$console_pid"; else pids="$(nginx_pids)"; fi
    # shellcheck disable=SC2086
    t0="$(ticks $pids)"
    out="$(taskset -c "$CLIENT_CORES" wrk -t"$THREADS" -c"$c" -d"${DURATION}s" --latency "$@" "$url" 2>&1)"
    # shellcheck disable=SC2086
    t1="$(ticks $pids)"
    awk -v cpu="$((t1 - t0))" '
        /^Requests\/sec:/ {rps = $2}
        $1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                     p99 = u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v}
        /Non-2xx/ {bad = $NF}
        / requests in / {n = $1}
        END {printf "%s %s %s %s %s\n", rps + 0, p99 == "" ? "-" : p99, bad + 0, n + 0, cpu}' <<<"$out"
}
sample() {  # sample <file> <seconds>: max RSS (KiB) and threads of the console meanwhile
    local max_rss=0 max_thr=0 r t
    for _ in $(seq 1 $(( $2 * 4 ))); do
        sleep 0.25
        r="$(field "$console_pid" VmRSS)"; t="$(field "$console_pid" Threads)"
        [ "${r:-0}" -gt "$max_rss" ] && max_rss="$r"
        [ "${t:-0}" -gt "$max_thr" ] && max_thr="$t"
    done
    echo "$max_rss $max_thr" >"$1"
}
# Medians of rounds: lines "<req/s> <p99> <non-2xx> <requests> <ticks>" in, "<req/s> <p99> <non-2xx> <µs cpu/request>" out.
summary() {
    python3 -c '
import statistics, sys
rows = [l.split() for l in sys.stdin if l.strip()]
rps = statistics.median(float(r[0]) for r in rows)
p99s = [float(r[1]) for r in rows if r[1] != "-"]
p99 = f"{statistics.median(p99s):.2f}ms" if p99s else "-"
bad = sum(int(r[2]) for r in rows)
n = sum(int(r[3]) for r in rows)
cpu = sum(int(r[4]) for r in rows) / float(sys.argv[1]) * 1e6
print(f"{rps:.0f} {p99} {bad} {cpu / n if n else 0:.0f}")' "$hz"
}
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else '-')" "$1" "$2"; }
report() {  # report <case> <c> <console summary> <nginx summary>
    local name="$1" c="$2"
    read -r crps cp99 cbad ccpu <<<"$3"
    read -r nrps np99 nbad ncpu <<<"$4"
    printf '%-20s c=%-4s console %7s req/s p99 %-9s %4sus cpu/req | nginx %7s req/s p99 %-9s %4sus cpu/req | ratio %s (cpu %s)' \
        "$name" "$c" "$crps" "$cp99" "$ccpu" "$nrps" "$np99" "$ncpu" "$(ratio "$crps" "$nrps")" "$(ratio "$ncpu" "$ccpu")"
    [ "$cbad$nbad" = "00" ] || printf '   (non-2xx: console %s, nginx %s)' "$cbad" "$nbad"
    echo
}
# compare <case> <c> <console url> <nginx url> [console wrk args]: ROUNDS runs of each side in
# turn; nginx gets the wrk arguments in the array nginx_args.
nginx_args=()
compare() {
    local name="$1" c="$2" curl_="$3" nurl="$4"
    shift 4
    local cons="" ngx="" i
    for i in $(seq 1 "$ROUNDS"); do
        local pp=""
        if [ -n "${PROFILE:-}" ] && [ "$name" = "${PROFILE_CASE:-authenticated JSON}" ] && [ ! -e "$PROFILE" ]; then
            # The console's cores rather than its pid: perf -p follows only the threads alive
            # when it starts.
            perf record -q -F 250 --call-graph dwarf,16384 -C "$CORES" -o "$PROFILE" -- sleep "$DURATION" >/dev/null 2>&1 & pp=$!
        fi
        cons+="$(run console "$c" "$curl_" "$@")"$'\n'
        [ -z "$pp" ] || wait "$pp" || true
        ngx+="$(run nginx "$c" "$nurl" "${nginx_args[@]}")"$'\n'
    done
    report "$name" "$c" "$(summary <<<"$cons")" "$(summary <<<"$ngx")"
}

echo "== console and nginx on cores $CORES, wrk -t$THREADS on cores $CLIENT_CORES, ${DURATION}s per run, $ROUNDS rounds (medians), TLS 1.3"
echo "   machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   console pid $console_pid${PRELOAD:+, preloaded $PRELOAD}"
echo "   console idle: RSS $(field "$console_pid" VmRSS) KiB, $(field "$console_pid" Threads) threads"
for c in $CONNECTIONS; do
    if want static; then
        sample "$tmp/s1" $(( DURATION * ROUNDS * 2 )) & sp=$!
        compare "static file" "$c" "$base$asset" "$nbase$asset" -H "Cookie: $cookie"
        wait "$sp"
        read -r rss thr <"$tmp/s1"
        echo "   console during the static runs: RSS max ${rss} KiB, threads max ${thr}"
    fi

    if want json; then
        sample "$tmp/s2" $(( DURATION * ROUNDS * 2 )) & sp=$!
        compare "authenticated JSON" "$c" "$base/api/multi/user_list" "$nbase/user_list.json" \
            -H "Cookie: $cookie" -H "Authorization: $auth" -s "$tmp/own-address.lua"
        wait "$sp"
        read -r rss thr <"$tmp/s2"
        echo "   console during the JSON runs (a new client address per request): RSS max ${rss} KiB, threads max ${thr}"
    fi
done

if want newtls; then
    nginx_args=(-H "Connection: close")
    compare "new TLS connections" 50 "$base$asset" "$nbase$asset" -H "Cookie: $cookie" -H "Connection: close"
    nginx_args=()
fi

if want login; then
    echo "   console before the logins: $(field "$console_pid" Threads) threads"
    made=""
    if command -v perf >/dev/null; then
        perf stat -x, -e sched:sched_process_fork -p "$console_pid" -o "$tmp/forks" -- sleep "$DURATION" 2>/dev/null & pp=$!
    fi
    sample "$tmp/s3" "$DURATION" & sp=$!
    read -r lrps lp99 lbad _ _ <<<"$(run console 8 "$base/api/user/login" -s "$tmp/login.lua")"
    wait "$sp"
    if [ -n "${pp:-}" ]; then
        wait "$pp" || true
        made="$(awk -F, '/sched_process_fork/ {print $1}' "$tmp/forks" 2>/dev/null)"
    fi
    read -r _ lthr <"$tmp/s3"
    printf '%-20s c=%-4s console %7s req/s p99 %-9s | nginx: no login to compare%s\n' "logins" 8 "$lrps" "${lp99}ms" \
        "$([ "$lbad" = 0 ] || echo "   (non-2xx: $lbad)")"
    echo "   console during the logins: threads max ${lthr}${made:+, ${made} threads created}"
fi
echo "   console after the runs: RSS $(field "$console_pid" VmRSS) KiB, $(field "$console_pid" Threads) threads"
