#!/usr/bin/env bash
# WebSocket benchmark: Tavolin headless against a Node.js server on the
# `ws` package (bench/ws_reference.mjs, pinned in bench/package.json),
# both on the same cores, in alternating rounds; the load client
# (bench/ws_load.mjs) runs on the other cores.
#
#   bench/ws.sh [build-dir]
#
# Environment (all optional):
#   SERVER_CPUS  cores for the servers     (default: the first quarter, at least 1)
#   CLIENT_CPUS  cores for the clients     (default: the cores after the servers')
#   DURATION     seconds per measurement   (default: 5)
#   ROUNDS       rounds per case           (default: 3)
#   CONNS        connections per rate case (default: 64)
#   INFLIGHT     messages on their way per connection (default: 4)
#   IDLE         connections held open for the memory figure (default: 10000)
#
# Cases:
#   echo    messages per second of `export const websocket = { message(msg,
#           ws) { ws.send(msg.text) } }`, against Node's hand-written echo;
#   script  of a route that replies from its script with state carried in
#           ws.data ("<n>: <text>"), against Node doing the same by hand;
#   idle    IDLE connections open at once: each server's resident size;
#   sse     IDLE event streams open at once (an event a minute each), against
#           Node's `http` (bench/sse_reference.mjs): each server's resident
#           size (bench/sse.sh measures streams further).
# Each message is one callback, one run of the script in a fresh
# interpreter, as every request is.
set -euo pipefail

. "$(dirname "$0")/http_common.sh"
find_binary "${1:-}"
need_tools node python3 sqlite3 taskset curl
here=$(cd "$(dirname "$0")" && pwd)
[ -d "$here/node_modules/ws" ] || (cd "$here" && npm ci --no-audit --no-fund >/dev/null)

pick_cores
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-64}
INFLIGHT=${INFLIGHT:-4}
IDLE=${IDLE:-10000}
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bench_tmp ws-bench
pick_ports
nd_port=$ng_port

db=$tmp/tavolin.db
start_tavolin() {
  TAVOLIN_DB=$db taskset -c "$SERVER_CPUS" "$bin" --headless >"$tmp/tavolin.out" 2>"$tmp/tavolin.err" &
  tv_pid=$!
  for _ in $(seq 100); do
    grep -q '^http: listening on' "$tmp/tavolin.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "tavolin did not start:" >&2; cat "$tmp/tavolin.out" "$tmp/tavolin.err" >&2; exit 1
}
write_settings "$db" "$tv_port"
start_tavolin   # the first run makes the tables
kill -TERM "$tv_pid"; wait "$tv_pid" || true; tv_pid=""
sqlite3 "$db" "INSERT INTO routes (name, path, script, type, enabled, position) VALUES
  ('Echo', '/echo', 'export const websocket = { message(msg, ws) { ws.send(msg.text) } }', '', 1, 10),
  ('Script', '/script', 'export const websocket = {
  open(ws) { ws.data = { n: 0 } },
  message(msg, ws) { ws.data.n++; ws.send(ws.data.n + '': '' + msg.text) },
}', '', 1, 11),
  ('Events', '/events', 'export default () => ({ sse: true, stream: [{ data: \"hello\" },
    ...Array.from({ length: 9 }, (_, i) => ({ data: \"tick \" + i, delayMs: 60000 }))] })', '', 1, 12);"
start_tavolin

taskset -c "$SERVER_CPUS" node "$here/ws_reference.mjs" "$nd_port" >"$tmp/node.out" 2>&1 &
nd_pid=$!
for _ in $(seq 100); do grep -q 'listening' "$tmp/node.out" 2>/dev/null && break; sleep 0.05; done

load() { taskset -c "$CLIENT_CPUS" node "$here/ws_load.mjs" "$@"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# rate NAME PID URL: one measurement; leaves "messages/s cpu-us/message".
hz=$(getconf CLK_TCK)
rate() {
  local out t0 t1 n
  t0=$(cpu_ticks "$2")
  out=$(load rate "$3" "$CONNS" "$DURATION" "$INFLIGHT" 2>&1 || true)
  t1=$(cpu_ticks "$2")
  grep -q '^messages' <<<"$out" || { echo "  $1 $3: $out" >&2; result="0 0"; return; }
  grep -q 'closed' <<<"$out" && echo "  $1 $3: $(grep closed <<<"$out")" >&2
  n=$(awk '/^messages/ {print $2}' <<<"$out")
  result="$(awk '/^messages/ {print $6}' <<<"$out") $(awk -v d=$((t1 - t0)) -v hz="$hz" -v n="$n" -v s="$DURATION" \
    'BEGIN {printf "%.1f", (n > 0 ? d * 1e6 / hz / n * s / (s + 1) : 0)}')"
}

echo "server cores: $SERVER_CPUS, client cores: $CLIENT_CPUS, ${DURATION}s per measurement, $ROUNDS rounds,"
echo "$CONNS connections with $INFLIGHT messages each on their way"
printf '\n%-6s %5s | %9s %7s | %9s %7s | %6s\n' case round "tv msg/s" "us/msg" "nd msg/s" "us/msg" ratio
declare -A ratios
for round in $(seq "$ROUNDS"); do
  for case in echo script; do
    rate tavolin "$tv_pid" "ws://127.0.0.1:$tv_port/$case"
    read -r tr tc <<<"$result"
    rate node "$nd_pid" "ws://127.0.0.1:$nd_port/$case"
    read -r nr nc <<<"$result"
    ratio=$(awk -v t="$tr" -v n="$nr" 'BEGIN {printf "%.2f", (n > 0 ? t / n : 0)}')
    ratios[$case]+=" $ratio"
    printf '%-6s %5s | %9s %7s | %9s %7s | %6s\n' "$case" "$round" "$tr" "$tc" "$nr" "$nc" "$ratio"
  done
done
echo
echo "ratio = Tavolin messages/s / Node messages/s (us/msg: the server's CPU time per message, warm-up included)"
for case in echo script; do
  echo "$case, ratio median: $(tr ' ' '\n' <<<"${ratios[$case]}" | grep . | sort -n |
    awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}')"
done

# idle NAME PID URL: IDLE connections held; the server's resident size then.
idle() {
  local before fifo holder line after
  before=$(rss "$2")
  fifo=$tmp/idle.$1
  mkfifo "$fifo"
  load idle "$3" "$IDLE" <"$fifo" >"$tmp/idle.$1.out" 2>&1 &
  holder=$!
  exec 7>"$fifo"
  for _ in $(seq 1200); do
    grep -q '^open' "$tmp/idle.$1.out" 2>/dev/null && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  line=$(cat "$tmp/idle.$1.out")
  sleep 1
  after=$(rss "$2")
  exec 7>&-
  wait "$holder" 2>/dev/null || true
  rm -f "$fifo"
  printf '%-8s %s: resident %d MiB (%d MiB before)\n' "$1" "$line" $((after / 1024)) $((before / 1024))
}
echo
echo "$IDLE idle WebSocket connections:"
idle tavolin "$tv_pid" "ws://127.0.0.1:$tv_port/echo"
idle node "$nd_pid" "ws://127.0.0.1:$nd_port/echo"

# sse NAME PID PORT: IDLE event streams held for 3 s once each has its
# first event; the server's resident size then.
sse() {
  local before line
  before=$(rss "$2")
  line=$(taskset -c "$CLIENT_CPUS" python3 "$here/sse_clients.py" "$3" "/events?n=9&ms=60000" "$IDLE" 3 "$2" |
    grep -v '^ready')
  printf '%-8s %s: resident %d MiB at most (%d MiB before)\n' "$1" "$line" \
    $(($(sed -n 's/.*rss=\([0-9]*\).*/\1/p' <<<"$line") / 1024)) $((before / 1024))
}
sse_port=$(free_port)
while [ "$sse_port" = "$tv_port" ] || [ "$sse_port" = "$nd_port" ]; do sse_port=$(free_port); done
taskset -c "$SERVER_CPUS" node "$here/sse_reference.mjs" "$sse_port" >"$tmp/sse-node.out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q 'listening' "$tmp/sse-node.out" 2>/dev/null && break; sleep 0.05; done
echo
echo "$IDLE idle event streams (SSE; Node's http):"
sse tavolin "$tv_pid" "$tv_port"
sse node "$pid" "$sse_port"
