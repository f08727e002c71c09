#!/bin/sh
# The front end in headless chromium against a running console (start `make run` first): bytes
# the login page and the dashboard load, on the wire and plain, and the time to a painted
# dashboard with an empty and with a warm browser cache.
#   PANEL_ENTRANCE=/abcdef012345 PANEL_PASSWORD='printed password' bench/frontend_bench.sh
# Settings: PANEL_URL (default https://127.0.0.1:8379), PANEL_USER (default admin), RUNS (5).
set -eu
src="$(cd "$(dirname "$0")/.." && pwd)"
: "${PANEL_ENTRANCE:?the panel entrance make run printed}"
: "${PANEL_PASSWORD:?the password make run printed}"
export PANEL_URL="${PANEL_URL:-https://127.0.0.1:8379}" PANEL_USER="${PANEL_USER:-admin}" PANEL_ENTRANCE PANEL_PASSWORD
exec node "$src/static/e2e/bench.mjs"
