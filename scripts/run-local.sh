#!/bin/bash
# Runs the console locally: a private MariaDB and the console on https://127.0.0.1:8379, both
# living under .run/ of the repository (PALISOR_HOME .run/home, PALISOR_ROOT .run/root,
# MariaDB in .run/mariadb), with the engine's stand-ins: the control listener and IP-filter socket
# (palisor_engine_standin; actions in .run/engine-actions.log) and the container program
# (tests/standins/docker, which runs Debian's nginx -t over .run/root; calls in
# .run/docker/calls.log). Plays the installer first. Ctrl-C stops them all.
#   run-local.sh [build-dir]     (`make run` builds first; PALISOR_RUN_PORT changes the port)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${1:-build}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
port="${PALISOR_RUN_PORT:-8379}"
# Before anything else: a taken port would end the console after everything was set up.
if [ -n "$(ss -Htln "sport = :$port" 2>/dev/null)" ]; then
    echo "make run: port $port is taken by another program (see: ss -tlnp 'sport = :$port')." >&2
    echo "Stop that program, or choose another port: PALISOR_RUN_PORT=8380 make run" >&2
    exit 1
fi
[ "${1:-}" = "--check-port" ] && exit 0
binary="$build/palisor"
if [ ! -x "$binary" ]; then
    echo "no console program at $binary: build first (make run does)" >&2
    exit 1
fi

run="$repo/.run"
home="$run/home"
root="$run/root"
services="$run/mariadb"
mkdir -p "$home/config" "$home/data" "$root/www/palisor/nginx/conf.d/waf" "$services"

console_pid=""
standin_pid=""
seed_pid=""
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$standin_pid" ]; then kill -TERM "$standin_pid" 2>/dev/null || true; fi
    if [ -n "$seed_pid" ]; then kill -TERM "$seed_pid" 2>/dev/null || true; fi
    if [ -n "$console_pid" ] && kill -0 "$console_pid" 2>/dev/null; then
        kill -TERM "$console_pid" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$console_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$console_pid" 2>/dev/null || true
    fi
    "$here/test-services.sh" stop "$services" >/dev/null 2>&1 || true
    echo "Stopped the console and MariaDB."
}
trap cleanup EXIT
# Ctrl-C is how a local run is stopped: a normal end, not a failure for make to report.
trap 'exit 0' INT TERM

echo "Starting MariaDB in $services ..."
envf="$("$here/test-services.sh" start "$services")"
# shellcheck disable=SC1090
. "$envf"
db=palisor
mariadb --no-defaults --socket="$PALISOR_TEST_MYSQL_SOCKET" -uroot \
    -e "CREATE DATABASE IF NOT EXISTS \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"

# The engine's statistics tables with a day of generated traffic (slow logs, rule hits and request
# bodies under the root too), then one more minute each minute: the dashboard and reports live.
# The addresses it blocks go to the engine stand-in's drop list, so the panel can release them.
drops="$run/engine-drop-ips.json"
"$build/palisor_statseed" --db "$db" --root "$root" --host-history --follow --drop-list "$drops" >"$run/statseed.log" 2>&1 &
seed_pid=$!

# What the installer leaves before the console's first start. The MySQL password changes with
# every start of the private server: the console reads it from the password file into mysql.json.
umask 077
cat >"$home/config/mysql.json" <<JSON
{
    "default": {
        "Host": "$PALISOR_TEST_MYSQL_HOST",
        "Port": $PALISOR_TEST_MYSQL_PORT,
        "UserName": "$PALISOR_TEST_MYSQL_USER",
        "Password": "",
        "DbName": "$db",
        "PreFix": ""
    }
}
JSON
chmod 600 "$home/config/mysql.json"
printf '%s\n' "$PALISOR_TEST_MYSQL_PASSWORD" >"$root/www/palisor/nginx/conf.d/waf/mysql_default.pl"
chmod 600 "$root/www/palisor/nginx/conf.d/waf/mysql_default.pl"
umask 022
if [ ! -f "$home/config/sqlite.json" ]; then
    cat >"$home/config/sqlite.json" <<JSON
{
    "default": {
        "DbFile": "data/palisor.db",
        "PreFix": "pl_"
    }
}
JSON
fi
if [ ! -f "$home/config/sysconfig.json" ]; then
    # The panel's settings file (the installer writes it): open allow-lists and a secret entrance,
    # so the owner's alone.
    entrance="/$(openssl rand -hex 6)"
    (umask 077; cat >"$home/config/sysconfig.json") <<JSON
{
    "accept_domain": "",
    "accept_ip": [],
    "admin_path": "$entrance",
    "language": "CN",
    "password_expire": 0,
    "session_timeout": 120
}
JSON
fi
# The two-factor and basic-authentication files the installer writes, both switched off: the
# settings page reads them.
[ -f "$home/config/two_auth.json" ] || (umask 077; printf '{"open": false}\n' >"$home/config/two_auth.json")
[ -f "$home/config/basic_auth.json" ] ||
    printf '{"open": false, "basic_user": "", "basic_pwd": ""}\n' >"$home/config/basic_auth.json"
# The engine's own settings, as its package installs them (the start-up steps add the route token
# and the newer sections): without them the first start reports a missing engine file.
engine_config="$root/www/palisor/nginx/conf.d/waf/config"
mkdir -p "$engine_config"
if [ ! -f "$engine_config/config.json" ]; then
    cat >"$engine_config/config.json" <<'JSON'
{
    "cc": {"open": true, "cycle": 60, "limit": 120, "endtime": 300, "status": 444, "cc_type_status": 2, "ps": "基础CC防护"},
    "number_attacks": {"retry_cycle": 120, "retry": 10, "retry_time": 600, "ps": "攻击次数拦截"},
    "file_upload": {"mode": 3, "status": 444, "ps": "拦截恶意文件上传"},
    "file_scan": {"mode": 1, "cycle": 60, "limit": 10},
    "method_type": {"GET": true, "POST": true, "HEAD": true, "OPTIONS": true, "PUT": false, "DELETE": false, "PATCH": false, "TRACE": false, "CONNECT": false},
    "header_len": {"Cookie": 4096, "User-Agent": 512, "Referer": 2048},
    "sql": {"mode": 3, "ps": "SQL注入拦截"},
    "xss": {"mode": 3, "ps": "XSS注入拦截"},
    "ssrf": {"mode": 2, "ps": "ssrf代码执行检测"},
    "cookie": {"mode": 2, "ps": "cookie头攻击防御"},
    "from_data": {"mode": 3, "ps": "畸形文件上传协议检测"},
    "download": {"mode": 2, "ps": "恶意下载防御"},
    "file_import": {"mode": 2, "ps": "文件包含防御"},
    "php_eval": {"mode": 2, "ps": "PHP代码执行检测"},
    "scan": {"mode": 2, "ps": "扫描器防御"},
    "user_agent": {"mode": 2, "ps": "恶意爬虫防御"}
}
JSON
fi
[ -f "$engine_config/site.json" ] || printf '{}\n' >"$engine_config/site.json"
[ -f "$engine_config/domains.json" ] || printf '[]\n' >"$engine_config/domains.json"
# The regional restriction rules every region rule and the site list read.
"$here/engine-rule-files.sh" "$root"
printf '0' >"$home/data/.cluster-state"
printf '%s' "$port" >"$home/data/.server-port"

export PALISOR_HOME="$home" PALISOR_ROOT="$root"
# A local run installs no packages for the ACME client at start (socat, acme.sh).
export PALISOR_ACME_INSTALL=0

# The engine's stand-ins (the real engine and its container are not part of a local run).
rm -f "$run/engine.url"
"$build/palisor_engine_standin" --record "$run/engine-actions.log" --url-file "$run/engine.url" --drop-list "$drops" \
    >"$run/engine-standin.out" 2>&1 &
standin_pid=$!
for _ in $(seq 1 100); do [ -s "$run/engine.url" ] && break; sleep 0.1; done
if [ ! -s "$run/engine.url" ]; then
    echo "the engine stand-in did not start (see $run/engine-standin.out)" >&2
    exit 1
fi
export PALISOR_ENGINE_URL="$(cat "$run/engine.url")"
export PALISOR_DOCKER="$repo/tests/standins/docker" PALISOR_DOCKER_STATE="$run/docker"

# First login: created through the command line on the first run; later runs give the same
# account a new password, so the login printed below always works.
login_text=""
if [ "$("$binary" default_user_created 2>/dev/null || true)" = "1" ]; then
    reset="$("$binary" reset_password || true)"
    login_text="username: $("$binary" get_username || true)
password: $(printf '%s\n' "$reset" | sed -n 's/^Reset password success: *//p')"
else
    password="$(openssl rand -hex 8)Aa1"
    login_text="$("$binary" create_default_user admin "$password" | grep -E '^(username|password):' | sed 's/:  */: /' || true)"
fi

echo "Starting the console ..."
"$binary" &
console_pid=$!

url="https://127.0.0.1:$port/"
for _ in $(seq 1 120); do
    if ! kill -0 "$console_pid" 2>/dev/null; then
        wait "$console_pid" || true
        console_pid=""
        echo "the console ended during start-up (logs under $home/logs)" >&2
        exit 1
    fi
    # Up once it answers and has written its pid file (one second after taking the lock).
    if [ "$(cat "$home/data/.pid" 2>/dev/null || true)" = "$console_pid" ] &&
        curl -sk -o /dev/null --max-time 2 "$url"; then
        break
    fi
    sleep 0.5
done

admin_path=""
if [ -f "$home/config/sysconfig.json" ]; then
    admin_path="$(sed -n 's/.*"admin_path"[^"]*"\([^"]*\)".*/\1/p' "$home/config/sysconfig.json" | head -1 || true)"
fi
# The entrance is the one address that opens the panel; every other path answers a 404 page to
# a browser that has not been through it.
entrance_url="https://127.0.0.1:$port${admin_path:-/}"
echo
echo "The console is up. Open the panel at:"
echo
echo "    $entrance_url"
echo
echo "and log in with"
printf '%s\n' "$login_text" | sed 's/^/    /'
echo
echo "(a self-signed certificate: let the browser accept it once; data under $run;"
echo " Ctrl-C stops the console and MariaDB)"
echo

status=0
wait "$console_pid" || status=$?
console_pid=""
exit "$status"
