#!/usr/bin/env bash
# Runs every test: the C++ suites through CTest, then the page's tests when
# the page has any.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 || status=1

if [ -f frontend/package.json ] && grep -q '"test"' frontend/package.json; then
  (cd frontend && TAVOLIN_BUILD="$build" npm test) || status=1
fi
exit $status
