#!/usr/bin/env bash
# Runs every benchmark program; the HTTP load benchmark is bench/http.sh.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
