#!/bin/sh
# Runs every benchmark program of a benchmark build directory; each prints its figures.
set -eu
dir="${1:-build-bench}"
found=0
for b in "$dir"/bench_*; do
    [ -x "$b" ] || continue
    found=1
    echo "== $(basename "$b")"
    "$b"
done
if [ "$found" = 0 ]; then
    echo "no benchmark programs in $dir" >&2
    exit 1
fi
