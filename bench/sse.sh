#!/usr/bin/env bash
# Event streams held open: Tavolin headless against a hand-written Node.js
# `http` server (bench/sse_reference.mjs) on the same cores, in alternating
# rounds, with many streams at once read by bench/sse_clients.py.
#
#   bench/sse.sh [build-dir]
#
# Environment (all optional):
#   SERVER_CPUS  cores for the servers       (default: the first quarter, at least 1)
#   CLIENT_CPUS  cores for the client        (default: the cores after the servers')
#   STREAMS      streams open at once        (default: 10000)
#   HOLD         seconds they are held       (default: 10)
#   ROUNDS       rounds per case             (default: 3)
#
# Cases: "idle", each stream one event at once and then one a minute (a
# nine-minute stream), which measures what an open stream costs; "ticking",
# one event a second on every stream (STREAMS events a second in all),
# which measures what sending costs and how late the events come. Each
# round measures Tavolin, then Node, each started afresh, and prints the
# seconds until every stream stood and had its first event, the events
# read, their lateness beyond the interval (p50, p99), the server's CPU
# time per event and its peak resident size with every stream open, and
# the ratio of the two resident sizes. Target: STREAMS idle streams under
# 256 MiB for Tavolin.
set -euo pipefail

. "$(dirname "$0")/http_common.sh"
find_binary "${1:-}"
need_tools node python3 sqlite3 taskset curl
here=$(cd "$(dirname "$0")" && pwd)

pick_cores
STREAMS=${STREAMS:-10000}
HOLD=${HOLD:-10}
ROUNDS=${ROUNDS:-3}
hz=$(getconf CLK_TCK)

ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((STREAMS + 1000)) ]; then
  echo "the open-file limit is $(ulimit -n); $STREAMS streams need $((STREAMS + 1000)) (raise the hard limit)" >&2
  exit 1
fi

bench_tmp sse-bench
pick_ports
nd_port=$ng_port
db=$tmp/tavolin.db
write_settings "$db" "$tv_port"
add_events_route() {
  sqlite3 "$db" "INSERT INTO routes (name, path, script, type, enabled, position) VALUES ('Events', '/events',
                 'export default (req) => {
                    const n = Number(req.query.n ?? 9), ms = Number(req.query.ms ?? 60000)
                    return { sse: true, stream: [{ data: \"hello\" },
                      ...Array.from({ length: n }, (_, i) => ({ data: \"tick \" + i, delayMs: ms }))] }
                  }', '', 1, 10);"
}

start_tavolin() {
  : >"$tmp/tavolin.out"
  TAVOLIN_DB=$db taskset -c "$SERVER_CPUS" "$bin" --headless >"$tmp/tavolin.out" 2>"$tmp/tavolin.err" &
  tv_pid=$!
  for _ in $(seq 200); do
    grep -q '^http: listening on' "$tmp/tavolin.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "tavolin did not start:" >&2; cat "$tmp/tavolin.out" "$tmp/tavolin.err" >&2; exit 1
}
start_node() {
  : >"$tmp/node.out"
  taskset -c "$SERVER_CPUS" node "$here/sse_reference.mjs" "$nd_port" >"$tmp/node.out" 2>&1 &
  nd_pid=$!
  for _ in $(seq 200); do grep -q 'listening' "$tmp/node.out" 2>/dev/null && return 0; sleep 0.05; done
  echo "node did not start:" >&2; cat "$tmp/node.out" >&2; exit 1
}
stop() {
  local p=$1
  kill -TERM "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# measure NAME PID PORT QUERY: one client run against a fresh server; prints
# its figures and leaves the peak resident size in last_rss.
# The CPU time counts from the moment every stream has its first event
# (the client's "ready"), so the runs that open the streams are left out.
measure() {
  local name=$1 pid=$2 port=$3 query=$4 c0 c1 out events base client
  base=$(rss_kib "$pid")
  : >"$tmp/client.out"
  taskset -c "$CLIENT_CPUS" python3 "$here/sse_clients.py" "$port" "/events?$query" "$STREAMS" "$HOLD" "$pid" \
    >"$tmp/client.out" &
  client=$!
  until grep -q '^ready' "$tmp/client.out" 2>/dev/null; do
    kill -0 "$client" 2>/dev/null || { wait "$client" || true; echo "the client failed" >&2; exit 1; }
    sleep 0.05
  done
  c0=$(cpu_ticks "$pid")
  wait "$client"
  c1=$(cpu_ticks "$pid")
  out=$(grep -v '^ready' "$tmp/client.out")
  events=$(sed -n 's/.*events=\([0-9]*\).*/\1/p' <<<"$out")
  last_rss=$(sed -n 's/.*rss=\([0-9]*\).*/\1/p' <<<"$out")
  printf '  %-8s %s base_rss=%s cpu_per_event_us=%s\n' "$name" "$out" "$base" \
    "$(awk -v t=$((c1 - c0)) -v hz="$hz" -v n="$events" 'BEGIN { if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print "-" }')"
}

start_tavolin   # the first run makes the tables (and seeds "Hello")
stop "$tv_pid"; tv_pid=""
add_events_route

echo "server cores: $SERVER_CPUS, client cores: $CLIENT_CPUS, $STREAMS streams held ${HOLD}s, $ROUNDS rounds"
for case in idle ticking; do
  case $case in
    idle) query="n=9&ms=60000" ;;
    ticking) query="n=$((HOLD * 3))&ms=1000" ;;
  esac
  echo "case $case ($query)"
  for round in $(seq "$ROUNDS"); do
    echo " round $round"
    start_tavolin
    curl -sf -o /dev/null --max-time 5 "http://127.0.0.1:$tv_port/events?n=0" || { echo "no stream from tavolin" >&2; exit 1; }
    measure tavolin "$tv_pid" "$tv_port" "$query"
    tv_rss=$last_rss
    stop "$tv_pid"; tv_pid=""
    start_node
    measure node "$nd_pid" "$nd_port" "$query"
    nd_rss=$last_rss
    stop "$nd_pid"; nd_pid=""
    awk -v a="$tv_rss" -v b="$nd_rss" 'BEGIN { printf "  rss tavolin/node %.2f (tavolin %.1f MiB)\n", a / b, a / 1024 }'
  done
done
