#!/bin/bash
# Builds the libFuzzer targets under fuzz/ with Debian's clang (in build-fuzz/) and runs one.
#   fuzz.sh                          list the targets
#   fuzz.sh <name> [seconds] [flags] fuzz for that long (default 60) from the target's corpus;
#                                    new inputs go to .fuzz/<name>/new, crashes to .fuzz/<name>/
#   fuzz.sh <name> merge             add to fuzz/<name>/corpus the inputs of .fuzz/<name>/new
#                                    that reach code the corpus does not (keeps it small)
# `make test` replays every corpus with the normal build (ctest fuzz_corpus.<name>).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="$repo/build-fuzz"
jobs="${JOBS:-3}"

if [ $# -eq 0 ]; then
    for t in "$repo"/fuzz/*/target.cpp; do basename "$(dirname "$t")"; done
    exit 0
fi
name="$1"
shift
if [ ! -f "$repo/fuzz/$name/target.cpp" ]; then
    echo "no fuzz target fuzz/$name/target.cpp (run $0 to list them)" >&2
    exit 2
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang-16 CXX=clang++-16 cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPALISOR_FUZZ=ON -DPALISOR_TESTS=OFF
fi
cmake --build "$build" -j "$jobs" --target "fuzz_$name"

work="$repo/.fuzz/$name"
mkdir -p "$work/new"
corpus="$repo/fuzz/$name/corpus"
if [ "${1:-}" = "merge" ]; then
    exec "$build/fuzz_$name" -merge=1 "$corpus" "$work/new"
fi
seconds="${1:-60}"
[ $# -gt 0 ] && shift
exec "$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" "$@" "$work/new" "$corpus"
