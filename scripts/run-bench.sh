#!/bin/sh
# Runs every benchmark program of a build directory (made with -DPALISOR_BENCH=ON).
set -eu
dir="${1:-build-bench}"
found=0
for b in "$dir"/bench_*; do
    [ -x "$b" ] || continue
    found=1
    echo "== $(basename "$b")"
    "$b" --benchmark_color=false
done
[ "$found" = 1 ] || { echo "no benchmark programs in $dir" >&2; exit 1; }
