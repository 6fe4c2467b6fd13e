#!/usr/bin/env bash
# User-space instructions per request, counted by callgrind: Tavolin (the
# static route, a 404, the JS route of bench/script.sh and the seeded Hello
# route) and nginx (the same static body), each on one
# thread under the same wrk load. Counts do not move with the load of a
# shared machine, so they compare code changes, and the two servers' own
# work, where requests per second cannot. The kernel's share is not counted.
#
#   bench/instructions.sh [build-dir]
#
# Environment (all optional):
#   DURATION  seconds of load per case  (default: 5)
#   CONNS     wrk connections           (default: 8)
set -euo pipefail

. "$(dirname "$0")/http_common.sh"
find_binary "${1:-}"
need_tools valgrind callgrind_control callgrind_annotate wrk nginx sqlite3 curl
DURATION=${DURATION:-5}
CONNS=${CONNS:-8}
ncpu=$(nproc)
client_cpus=$(( ncpu > 1 ? 1 : 0 ))-$(( ncpu - 1 ))

bench_tmp instr

pick_ports

db=$tmp/tavolin.db
write_settings "$db" "$tv_port"
TAVOLIN_DB=$db "$bin" --headless >"$tmp/first.out" 2>&1 &   # seeds "Hello", makes the tables
pid=$!
for _ in $(seq 100); do grep -q '^http: listening on' "$tmp/first.out" && break; sleep 0.05; done
kill -TERM "$pid"; wait "$pid" || true; pid=""
add_routes "$db"
add_json_route "$db"
write_nginx_conf "$tmp/nginx" "$ng_port" "worker_processes 1; master_process off;"

# serve NAME COMMAND...: starts a server on core 0 under callgrind, counting
# nothing until asked.
serve() {
  local name=$1
  shift
  taskset -c 0 valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$tmp/$name.%p" "$@" \
    >"$tmp/$name.log" 2>&1 &
  pid=$!
}
stop() { kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; pid=""; }
wait_for() {  # URL TEXT: up to 60 s (valgrind starts slowly)
  for _ in $(seq 600); do
    case $(curl -s "$1" 2>/dev/null) in *"$2"*) return 0 ;; esac
    sleep 0.1
  done
  echo "no answer from $1:" >&2; cat "$tmp"/*.log >&2; exit 1
}

declare -A per
# count CASE URL: instructions per request of the server in $pid under the load.
count() {
  local out n ir dump
  callgrind_control -z "$pid" >/dev/null 2>&1
  callgrind_control -i on "$pid" >/dev/null 2>&1
  out=$(taskset -c "$client_cpus" wrk -t2 -c"$CONNS" -d"${DURATION}s" "$2")
  callgrind_control -d "$pid" >/dev/null 2>&1
  callgrind_control -i off "$pid" >/dev/null 2>&1
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  dump=$(ls -t "$tmp"/*."$pid".* | head -1)
  ir=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  per[$1]=$(( ir / (n > 0 ? n : 1) ))
  printf '%-16s %10s %16s\n' "$1" "$n" "${per[$1]}"
}

printf '%-16s %10s %16s\n' case requests "instr/request"
TAVOLIN_DB=$db serve tavolin "$bin" --headless --log off
wait_for "http://127.0.0.1:$tv_port/static" '"service":"inventory"'
count tavolin-static "http://127.0.0.1:$tv_port/static"
count tavolin-404 "http://127.0.0.1:$tv_port/nope"
count tavolin-json "http://127.0.0.1:$tv_port/json/bench"
count tavolin-hello "http://127.0.0.1:$tv_port/hello/bench"
stop
serve nginx "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;'
wait_for "http://127.0.0.1:$ng_port/static" '"service":"inventory"'
count nginx-static "http://127.0.0.1:$ng_port/static"
stop
echo
echo "static route, instructions Tavolin/nginx: $(awk -v t="${per[tavolin-static]}" -v n="${per[nginx-static]}" \
  'BEGIN {printf "%.2f", (n > 0 ? t / n : 0)}')"
