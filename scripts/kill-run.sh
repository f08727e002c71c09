#!/bin/bash
# The long kill run over site deletions, forwarding changes and the start-up re-render (on demand,
# not part of `make test`): the console killed KILLS times (default 300) at armed moments and at
# random times, every restart checked. Needs the test build (make build).
#   scripts/kill-run.sh [kills] [seed]
set -euo pipefail
cd "$(dirname "$0")/.."
export PALISOR_KILL_RUN_KILLS="${1:-300}"
[ -n "${2:-}" ] && export PALISOR_KILL_RUN_SEED="$2"
exec ./scripts/test-services.sh run build/palisor_tests --gtest_also_run_disabled_tests \
    --gtest_filter='KillRun.DISABLED_DeletionsForwardsAndTheRerender'
