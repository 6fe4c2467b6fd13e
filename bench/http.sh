#!/usr/bin/env bash
# HTTP load benchmark: Tavolin headless against nginx (Debian's nginx-light)
# serving the same static JSON body, both measured with wrk in one run.
#
#   bench/http.sh [build-dir]
#
# Environment (all optional):
#   SERVER_CPUS  cores for the servers          (default: the first quarter, at least 1)
#   CLIENT_CPUS  cores for wrk                  (default: the cores after the servers')
#   DURATION     seconds per measurement        (default: 10)
#   REPEAT       measurements per case, best kept (default: 3)
#   CONNS        connection counts              (default: "64 256")
#
# Cases: a static JSON route, the same route with three response headers
# of its own, a 404, the default script route, and the seeded "Hello" route
# (a SQLite write per request). wrk: keep-alive, 4
# threads. Prints requests/s, p50, p99, the server's CPU time per request
# (steadier than requests/s on a shared machine), the Tavolin/nginx ratio for the
# static route, and Tavolin's resident memory idle and under load.
set -euo pipefail

. "$(dirname "$0")/http_common.sh"
find_binary "${1:-}"
need_tools wrk nginx sqlite3 taskset curl

pick_cores
DURATION=${DURATION:-10}
REPEAT=${REPEAT:-3}
CONNS=${CONNS:-"64 256"}
server_cores=$(taskset -c "$SERVER_CPUS" nproc)

bench_tmp bench

pick_ports

# --- the database: listener address, the seeded Hello route, two more routes
db=$tmp/tavolin.db

write_settings "$db" "$tv_port"
start_tavolin   # the first run seeds "Hello"
stop_tavolin
add_routes "$db"
# The static body again, with three headers of the route's own.
sqlite3 "$db" "INSERT INTO routes (name, path, script, type, enabled, position, headers)
               VALUES ('Static with headers', '/static3h', '$(printf "%s" "$body" | sed "s/'/''/g")', 'json', 1, 12,
                       '[{\"name\":\"Cache-Control\",\"value\":\"max-age=60\"},{\"name\":\"X-Service\",\"value\":\"inventory\"},{\"name\":\"Set-Cookie\",\"value\":\"session=abc123; Path=/; HttpOnly\"}]');"
start_tavolin
sleep 1
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
idle_rss=$(rss_kib "$tv_pid")

# --- nginx with its own config on a loopback port, same cores
write_nginx_conf "$tmp/nginx" "$ng_port" "worker_processes $server_cores;"
taskset -c "$SERVER_CPUS" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' \
  2>"$tmp/nginx/logs/stderr" &
ng_pid=$!
sleep 0.5

check() {
  local got
  got=$(curl -s "$1")
  case "$got" in *"$2"*) ;; *) echo "unexpected answer from $1: $got" >&2; exit 1 ;; esac
}
check "http://127.0.0.1:$tv_port/static" '"service":"inventory"'
check "http://127.0.0.1:$ng_port/static" '"service":"inventory"'
check "http://127.0.0.1:$tv_port/default" '"ok":true'
curl -sI "http://127.0.0.1:$tv_port/static3h" | grep -q '^X-Service: inventory' ||
  { echo "no X-Service header on /static3h" >&2; exit 1; }
check "http://127.0.0.1:$tv_port/hello/bench" '"hello":"bench"'
check "http://127.0.0.1:$tv_port/nope" 'no route matches'

# --- measurements
peak_rss=$idle_rss
declare -A rps p50 p99
hz=$(getconf CLK_TCK)
# The server's CPU per request is steadier on a shared machine than its
# requests per second: both are printed.
declare -A cpu
# One case: $4 (default REPEAT) wrk runs, the best kept; a background loop
# samples the RSS. The last run's requests/s is left in last_rps.
measure() {
  local name=$1 url=$2 c=$3 times=${4:-$REPEAT} best=${rps[$1,$3]:-0} out r a b sampler pids t0 t1 n
  case $name in
    nginx-*) pids=$(pgrep -P "$ng_pid" | tr '\n' ' ') ;;
    *) pids=$tv_pid ;;
  esac
  for _ in $(seq "$times"); do
    ( while sleep 0.5; do awk '/^VmRSS/ {print $2}' "/proc/$tv_pid/status" 2>/dev/null; done ) >"$tmp/rss" &
    sampler=$!
    t0=$(cpu_ticks $pids)
    out=$(taskset -c "$CLIENT_CPUS" wrk -t4 -c"$c" -d"${DURATION}s" --latency "$url" 2>&1 || true)
    t1=$(cpu_ticks $pids)
    kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
    r=$(sort -n "$tmp/rss" | tail -1)
    [ "${r:-0}" -gt "$peak_rss" ] && peak_rss=$r
    r=$(awk '/^Requests\/sec:/ {printf "%d", $2}' <<<"$out")
    last_rps=${r:-0}
    a=$(awk '$1 == "50%" {print $2}' <<<"$out")
    b=$(awk '$1 == "99%" {print $2}' <<<"$out")
    if [ "${r:-0}" -gt "$best" ]; then
      best=$r
      rps[$name,$c]=$r
      p50[$name,$c]=$(to_ms "$a")
      p99[$name,$c]=$(to_ms "$b")
      n=$(awk '/requests in/ {print $1}' <<<"$out")
      cpu[$name,$c]=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v n="${n:-0}" 'BEGIN {printf "%.1f", (n > 0 ? d * 1e6 / hz / n : 0)}')
    fi
  done
}

cases=(
  "tavolin-static http://127.0.0.1:$tv_port/static"
  "nginx-static http://127.0.0.1:$ng_port/static"
  "tavolin-static3h http://127.0.0.1:$tv_port/static3h"
  "tavolin-404 http://127.0.0.1:$tv_port/nope"
  "tavolin-default http://127.0.0.1:$tv_port/default"
  "tavolin-hello http://127.0.0.1:$tv_port/hello/bench"
)
echo "server cores: $SERVER_CPUS ($server_cores), wrk cores: $CLIENT_CPUS, ${DURATION}s x $REPEAT per case"
# The static pair runs in turns, so that each round's ratio compares the two
# servers on the same moment of a shared machine.
declare -A rounds hrounds
for c in $CONNS; do
  for _ in $(seq "$REPEAT"); do
    echo "  measuring tavolin-static, nginx-static and tavolin-static3h with $c connections" >&2
    measure tavolin-static "http://127.0.0.1:$tv_port/static" "$c" 1
    t=$last_rps
    measure nginx-static "http://127.0.0.1:$ng_port/static" "$c" 1
    rounds[$c]+=" $(awk -v t="$t" -v n="$last_rps" 'BEGIN {printf "%.2f", (n > 0 ? t / n : 0)}')"
    measure tavolin-static3h "http://127.0.0.1:$tv_port/static3h" "$c" 1
    hrounds[$c]+=" $(awk -v t="$t" -v h="$last_rps" 'BEGIN {printf "%.3f", (t > 0 ? h / t : 0)}')"
  done
  for entry in "${cases[@]:3}"; do
    set -- $entry
    echo "  measuring $1 with $c connections" >&2
    measure "$1" "$2" "$c"
  done
done

printf '\n%-18s %6s %12s %10s %10s %14s %12s\n' case conns "req/s" "p50 ms" "p99 ms" "req/s/core" "cpu us/req"
for c in $CONNS; do
  for entry in "${cases[@]}"; do
    set -- $entry
    n=${rps[$1,$c]:-0}
    printf '%-18s %6s %12s %10s %10s %14s %12s\n' "$1" "$c" "$n" "${p50[$1,$c]:-?}" "${p99[$1,$c]:-?}" \
      "$(( n / server_cores ))" "${cpu[$1,$c]:-?}"
  done
done
echo
for c in $CONNS; do
  t=${rps[tavolin-static,$c]:-0}
  n=${rps[nginx-static,$c]:-1}
  echo "static ratio Tavolin/nginx at $c connections: $(awk -v t="$t" -v n="$n" 'BEGIN {printf "%.2f", t / n}')" \
    "(by CPU per request: $(awk -v t="${cpu[tavolin-static,$c]:-0}" -v n="${cpu[nginx-static,$c]:-0}" \
      'BEGIN {printf "%.2f", (t > 0 ? n / t : 0)}'))"
  echo "  in turns:${rounds[$c]} (median $(tr ' ' '\n' <<<"${rounds[$c]}" | grep . | sort -n |
    awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'))"
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n |
  awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
for c in $CONNS; do
  echo "static with three headers / without at $c connections: $(awk -v h="${rps[tavolin-static3h,$c]:-0}" \
    -v t="${rps[tavolin-static,$c]:-1}" 'BEGIN {printf "%.3f", h / t}') (by CPU per request: $(awk \
    -v h="${cpu[tavolin-static3h,$c]:-0}" -v t="${cpu[tavolin-static,$c]:-0}" 'BEGIN {printf "%.3f", (h > 0 ? t / h : 0)}'))"
  echo "  in turns:${hrounds[$c]} (median $(median "${hrounds[$c]}"))"
done
echo "Tavolin RSS idle: $(( idle_rss / 1024 )) MiB, under load (peak): $(( peak_rss / 1024 )) MiB"
echo
echo "targets: static >= 0.80 x nginx; static with three headers >= 0.95 x without;"
echo "         default script >= 2500 req/s per core; Hello >= 5000 req/s;"
echo "         idle RSS < 40 MiB; static p99 at 64 connections < 5 ms"
