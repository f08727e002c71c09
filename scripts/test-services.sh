#!/bin/bash
# Private MariaDB on loopback for the tests and a local run.
#   test-services.sh start <dir>   start a server whose data, socket and pid live in <dir>;
#                                  prints the env file path (<dir>/env) holding PALISOR_TEST_MYSQL_*
#   test-services.sh stop <dir>    stop it
#   test-services.sh restart <dir> stop it and start it again on the same port and data (users,
#                                  passwords and the env file stay), as a database restart does
#   Further arguments of start are options of the server (--max-allowed-packet=64K); restart
#   keeps them.
#   test-services.sh run <cmd...>  start in a fresh temporary dir, run the command with the env, stop
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"

# A port below the range the system gives outgoing connections, so no client of another test can
# hold it (a restart keeps the port across the time the server is down).
free_port() {
    python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 12000))
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    p = random.randint(10081, low - 1) if low - 10081 >= 1000 else 0
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", p)); print(s.getsockname()[1]); break
    except OSError:
        pass
    finally:
        s.close()
PY
}

# Starts the server of <dir> on <port> with the options saved in <dir>/server-args.
launch() {
    local dir="$1" port="$2"
    local data="$dir/data" sock="$dir/mysqld.sock" pidf="$dir/mysqld.pid" log="$dir/mysqld.log"
    local userflag=() extra=()
    if [ "$(id -u)" = "0" ]; then userflag=(--user=root); fi
    if [ -s "$dir/server-args" ]; then mapfile -t extra <"$dir/server-args"; fi
    mkdir -p "$dir/tmp"
    mariadbd --no-defaults --datadir="$data" --socket="$sock" --pid-file="$pidf" --tmpdir="$dir/tmp" \
        --port="$port" --bind-address=127.0.0.1 --skip-name-resolve "${userflag[@]}" \
        --innodb-buffer-pool-size=128M --innodb-log-file-size=64M --innodb-flush-log-at-trx-commit=2 \
        --max-connections=500 --log-error="$log" "${extra[@]}" >/dev/null 2>&1 &
    local i
    for i in $(seq 1 120); do
        if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then break; fi
        sleep 0.25
    done
    mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 \
        || { echo "MariaDB did not start; see $log" >&2; tail -20 "$log" >&2; exit 1; }
    echo "$port" >"$dir/port"
}

start() {
    local dir="$1"
    shift
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    local data="$dir/data" sock="$dir/mysqld.sock"
    local port; port="$(free_port)"
    local userflag=()
    if [ "$(id -u)" = "0" ]; then userflag=(--user=root); fi
    if [ ! -d "$data/mysql" ]; then
        # Each server has its own temporary folder: a starting server removes the "#sql*" files
        # of its folder, which in a shared /tmp are another server's temporary tables.
        mkdir -p "$dir/tmp"
        mariadb-install-db --no-defaults --datadir="$data" --tmpdir="$dir/tmp" "${userflag[@]}" \
            --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 \
            || { cat "$dir/install.log" >&2; exit 1; }
    fi
    if [ $# -gt 0 ]; then printf '%s\n' "$@" >"$dir/server-args"; else : >"$dir/server-args"; fi
    launch "$dir" "$port"
    local pass; pass="$(head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20)"
    mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS palisor_test CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE OR REPLACE USER 'palisor'@'127.0.0.1' IDENTIFIED BY '$pass';
CREATE OR REPLACE USER 'palisor'@'localhost' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON *.* TO 'palisor'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'palisor'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
    umask 077
    cat >"$dir/env" <<ENV
export PALISOR_TEST_MYSQL_HOST=127.0.0.1
export PALISOR_TEST_MYSQL_PORT=$port
export PALISOR_TEST_MYSQL_USER=palisor
export PALISOR_TEST_MYSQL_PASSWORD=$pass
export PALISOR_TEST_MYSQL_DB=palisor_test
export PALISOR_TEST_MYSQL_SOCKET=$sock
ENV
    echo "$dir/env"
}

stop() {
    local dir="$1" pidf="$1/mysqld.pid"
    if [ -f "$pidf" ]; then
        local pid; pid="$(cat "$pidf")"
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 80); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
        kill -9 "$pid" 2>/dev/null || true
    fi
}

restart() {
    local dir; dir="$(cd "$1" && pwd)"
    [ -f "$dir/port" ] || { echo "no server was started in $dir" >&2; exit 1; }
    stop "$dir"
    launch "$dir" "$(cat "$dir/port")"
}

case "${1:-}" in
    start) shift; start "${1:?dir}" "${@:2}" ;;
    stop) stop "${2:?dir}" ;;
    restart) restart "${2:?dir}" ;;
    run)
        shift
        dir="$(mktemp -d "${TMPDIR:-/tmp}/palisor-services.XXXXXX")"
        trap 'stop "$dir"; rm -rf "$dir"' EXIT
        envf="$(start "$dir")"
        # shellcheck disable=SC1090
        . "$envf"
        "$@"
        ;;
    *) echo "usage: $0 start <dir> [server options...] | stop <dir> | restart <dir> | run <command...>" >&2; exit 2 ;;
esac
