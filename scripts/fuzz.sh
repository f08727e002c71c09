#!/bin/bash
# Builds the libFuzzer targets under fuzz/ with Debian's clang (in build-fuzz/) and runs them.
#   fuzz.sh                          list the targets
#   fuzz.sh <name> [seconds] [flags] fuzz for that long (default 60) from the target's corpus;
#                                    new inputs go to .fuzz/<name>/new, crashes to .fuzz/<name>/
#   fuzz.sh all [seconds]            build every target, then fuzz each in turn for that long
#   fuzz.sh <name> merge             add to fuzz/<name>/corpus the inputs of .fuzz/<name>/new
#                                    that reach code the corpus does not (keeps it small)
# `make test` replays every corpus with the normal build (ctest fuzz_corpus.<name>).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="$repo/build-fuzz"
jobs="${JOBS:-3}"

targets=()
for t in "$repo"/fuzz/*/target.cpp; do targets+=("$(basename "$(dirname "$t")")"); done
if [ $# -eq 0 ]; then
    printf '%s\n' "${targets[@]}"
    exit 0
fi
name="$1"
shift
if [ "$name" != all ] && [ ! -f "$repo/fuzz/$name/target.cpp" ]; then
    echo "no fuzz target fuzz/$name/target.cpp (run $0 to list them)" >&2
    exit 2
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang-16 CXX=clang++-16 cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPALISOR_FUZZ=ON -DPALISOR_TESTS=OFF
fi
if [ "$name" = all ]; then
    cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"
else
    cmake --build "$build" -j "$jobs" --target "fuzz_$name"
fi

# fuzz <name> <seconds> [flags]
fuzz() {
    local t="$1" seconds="$2"
    shift 2
    local work="$repo/.fuzz/$t"
    mkdir -p "$work/new"
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" "$@" "$work/new" "$repo/fuzz/$t/corpus"
}

if [ "$name" = all ]; then
    seconds="${1:-60}"
    [ $# -gt 0 ] && shift
    failed=()
    for t in "${targets[@]}"; do
        echo "== $t" >&2
        fuzz "$t" "$seconds" "$@" || failed+=("$t")
    done
    if [ ${#failed[@]} -gt 0 ]; then
        echo "faults found by: ${failed[*]} (inputs under .fuzz/<name>/)" >&2
        exit 1
    fi
    exit 0
fi
if [ "${1:-}" = "merge" ]; then
    mkdir -p "$repo/.fuzz/$name/new"
    exec "$build/fuzz_$name" -merge=1 "$repo/fuzz/$name/corpus" "$repo/.fuzz/$name/new"
fi
seconds="${1:-60}"
[ $# -gt 0 ] && shift
fuzz "$name" "$seconds" "$@"
