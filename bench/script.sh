#!/usr/bin/env bash
# Script-route load benchmark: Tavolin headless against a hand-written
# Node.js `http` server (bench/script_reference.mjs) doing the same work,
# measured in alternating rounds with wrk.
#
#   bench/script.sh [build-dir]
#
# Environment (all optional):
#   SERVER_CPUS  cores for the servers       (default: the first quarter, at least 1)
#   CLIENT_CPUS  cores for wrk               (default: the cores after the servers')
#   DURATION     seconds per measurement     (default: 10)
#   ROUNDS       rounds per case             (default: 3)
#   CONNS        connection counts           (default: "64 1024")
#
# Cases: "json", the JS route `export default (req) => ({ status: 200, json:
# { hello: req.params.name } })` on /json/:name, and "hello", the seeded
# "Hello" route (a ctx.kv get and set, i.e. SQLite, per request); Node
# answers the same JSON, its Hello counter in memory. Node runs one thread on
# the server cores, Tavolin as many as it likes: the CPU time per request
# compares the work, requests/s the result. Each round measures Tavolin, then
# Node, and prints requests/s, p99, the ratio, CPU per request and each
# server's peak RSS so far.
set -euo pipefail

. "$(dirname "$0")/http_common.sh"
find_binary "${1:-}"
need_tools wrk node sqlite3 taskset curl
here=$(cd "$(dirname "$0")" && pwd)

pick_cores
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-"64 1024"}
hz=$(getconf CLK_TCK)

bench_tmp script-bench

pick_ports
nd_port=$ng_port

# --- Tavolin: the seeded Hello route and the JSON route
db=$tmp/tavolin.db
write_settings "$db" "$tv_port"
start_tavolin   # the first run seeds "Hello"
stop_tavolin
add_json_route "$db"
start_tavolin

# --- Node.js on the same cores
taskset -c "$SERVER_CPUS" node "$here/script_reference.mjs" "$nd_port" >"$tmp/node.out" 2>&1 &
nd_pid=$!
for _ in $(seq 100); do grep -q 'listening' "$tmp/node.out" 2>/dev/null && break; sleep 0.05; done

check() {
  local got
  got=$(curl -s "$1")
  case "$got" in *"$2"*) ;; *) echo "unexpected answer from $1: $got" >&2; exit 1 ;; esac
}
for p in "$tv_port" "$nd_port"; do
  check "http://127.0.0.1:$p/json/bench" '{"hello":"bench"}'
  check "http://127.0.0.1:$p/hello/bench" '"visits":'
done

# --- measurements
declare -A peak
peak[tavolin]=0
peak[node]=0
# measure SERVER PID URL CONNS: one wrk run; leaves "req/s p99-ms cpu-us/req"
# in result and raises peak[SERVER].
measure() {
  local name=$1 pid=$2 url=$3 c=$4 out sampler t0 t1 r n p99 rss
  ( while sleep 0.25; do awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null; done ) >"$tmp/rss" &
  sampler=$!
  t0=$(cpu_ticks "$pid")
  out=$(taskset -c "$CLIENT_CPUS" wrk -t4 -c"$c" -d"${DURATION}s" --latency "$url" 2>&1 || true)
  t1=$(cpu_ticks "$pid")
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
  rss=$(sort -n "$tmp/rss" | tail -1)
  [ "${rss:-0}" -gt "${peak[$name]}" ] && peak[$name]=$rss
  r=$(awk '/^Requests\/sec:/ {printf "%d", $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then
    echo "  $name $url: $(grep 'Non-2xx\|Socket errors' <<<"$out" | tr -s ' ')" >&2
  fi
  result="${r:-0} $p99 $(awk -v d=$((t1 - t0)) -v hz="$hz" -v n="${n:-0}" \
    'BEGIN {printf "%.1f", (n > 0 ? d * 1e6 / hz / n : 0)}')"
}

echo "server cores: $SERVER_CPUS, wrk cores: $CLIENT_CPUS, ${DURATION}s per measurement, $ROUNDS rounds"
printf '\n%-6s %5s %5s | %9s %8s %8s | %9s %8s %8s | %6s %7s\n' case conns round \
  "tv req/s" "p99 ms" "us/req" "nd req/s" "p99 ms" "us/req" "ratio" "cpu x"
declare -A ratios
for c in $CONNS; do
  for case in json hello; do
    for round in $(seq "$ROUNDS"); do
      measure tavolin "$tv_pid" "http://127.0.0.1:$tv_port/$case/bench" "$c"
      read -r tr tp tc <<<"$result"
      measure node "$nd_pid" "http://127.0.0.1:$nd_port/$case/bench" "$c"
      read -r nr np nc <<<"$result"
      ratio=$(awk -v t="$tr" -v n="$nr" 'BEGIN {printf "%.2f", (n > 0 ? t / n : 0)}')
      cpux=$(awk -v t="$tc" -v n="$nc" 'BEGIN {printf "%.2f", (n > 0 ? t / n : 0)}')
      ratios[$case,$c]+=" $ratio"
      printf '%-6s %5s %5s | %9s %8s %8s | %9s %8s %8s | %6s %7s\n' "$case" "$c" "$round" \
        "$tr" "$tp" "$tc" "$nr" "$np" "$nc" "$ratio" "$cpux"
    done
  done
done
echo
echo "ratio = Tavolin req/s / Node req/s; cpu x = Tavolin CPU per request / Node's"
for c in $CONNS; do
  for case in json hello; do
    echo "$case at $c connections, ratio median: $(tr ' ' '\n' <<<"${ratios[$case,$c]}" | grep . | sort -n |
      awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}')"
  done
done
echo "peak RSS: Tavolin $(( peak[tavolin] / 1024 )) MiB, Node $(( peak[node] / 1024 )) MiB"
