#!/bin/sh
# Runs every benchmark program of a build directory (made with -DPALISOR_BENCH=ON); each prints
# its figures. Benchmarks that need MySQL read the PALISOR_TEST_MYSQL_* variables, so `make bench`
# runs this under scripts/test-services.sh.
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
