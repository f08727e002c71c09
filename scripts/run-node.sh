#!/bin/bash
# Runs a controlled node (cluster role 2) of the local master that `PALISOR_RUN_ROLE=1 make run`
# keeps up: everything under .run/nodes/<name>/ (home, host root, its own database on the
# master's private MariaDB), its own engine and container stand-ins, and the install blob the
# master's install command printed as the node's cipher file. Ctrl-C stops it.
#   run-node.sh <name> <install blob> [build-dir]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
name="${1:-}"
blob="${2:-}"
build="${3:-build}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
if [ -z "$name" ] || [ -z "$blob" ] || ! [[ "$name" =~ ^[a-z0-9]+$ ]]; then
    echo "usage: run-node.sh <name: letters and digits> <install blob> [build-dir]" >&2
    exit 2
fi
run="$repo/.run"
if [ ! -f "$run/mariadb/env" ]; then
    echo "no local master: start it first with PALISOR_RUN_ROLE=1 make run" >&2
    exit 1
fi
# shellcheck disable=SC1091
. "$run/mariadb/env"
binary="$build/palisor"
node="$run/nodes/$name"
home="$node/home"
root="$node/root"
waf="$root/www/palisor/nginx/conf.d/waf"
mkdir -p "$home/config" "$home/data" "$waf/config"

db="palisor_$name"
mariadb --no-defaults --socket="$PALISOR_TEST_MYSQL_SOCKET" -uroot \
    -e "CREATE DATABASE IF NOT EXISTS \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
umask 077
cat >"$home/config/mysql.json" <<JSON
{"default": {"Host": "$PALISOR_TEST_MYSQL_HOST", "Port": $PALISOR_TEST_MYSQL_PORT,
 "UserName": "$PALISOR_TEST_MYSQL_USER", "Password": "", "DbName": "$db", "PreFix": ""}}
JSON
printf '%s\n' "$PALISOR_TEST_MYSQL_PASSWORD" >"$waf/mysql_default.pl"
# The install script's part: the blob as the cipher file (the master's address, this node's
# token and the pin of the master's certificate).
printf '%s\n' "$blob" >"$home/.cluster_lower_cipher"
umask 022
[ -f "$home/config/sqlite.json" ] || printf '{"default": {"DbFile": "data/palisor.db", "PreFix": "pl_"}}\n' >"$home/config/sqlite.json"
# The node's identity: its own server id, kept across runs.
[ -s "$home/data/.sid" ] || openssl rand -hex 16 | tr -d '\n' >"$home/data/.sid"
printf '2' >"$home/data/.cluster-state"
# The engine's own settings as its package leaves them; the rule files come from the master's
# full push once the node is added.
[ -f "$waf/config/config.json" ] || printf '{"open": true}\n' >"$waf/config/config.json"
[ -f "$waf/config/site.json" ] || printf '{}\n' >"$waf/config/site.json"
[ -f "$waf/config/domains.json" ] || printf '[]\n' >"$waf/config/domains.json"
"$here/engine-rule-files.sh" "$root"

standin_pid=""
node_pid=""
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$node_pid" ]; then kill -TERM "$node_pid" 2>/dev/null || true; fi
    if [ -n "$standin_pid" ]; then kill -TERM "$standin_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rm -f "$node/engine.url"
"$build/palisor_engine_standin" --record "$node/engine-actions.log" --url-file "$node/engine.url" \
    --socket "$root/www/palisor/nginx/conf.d/ip_filter.sock" >"$node/engine-standin.out" 2>&1 &
standin_pid=$!
for _ in $(seq 1 100); do [ -s "$node/engine.url" ] && break; sleep 0.1; done
[ -s "$node/engine.url" ] || { echo "the engine stand-in did not start (see $node/engine-standin.out)" >&2; exit 1; }

export PALISOR_HOME="$home" PALISOR_ROOT="$root" PALISOR_ACME_INSTALL=0
export PALISOR_ENGINE_URL="$(cat "$node/engine.url")"
export PALISOR_DOCKER="$repo/tests/standins/docker" PALISOR_DOCKER_STATE="$node/docker"
echo "Node $name (sid $(cat "$home/data/.sid")): logs under $home/logs, files under $root"
"$binary" &
node_pid=$!
status=0
wait "$node_pid" || status=$?
node_pid=""
exit "$status"
