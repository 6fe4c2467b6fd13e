#!/usr/bin/env bash
# HTTPS benchmark: Tavolin's HTTPS listener against nginx (Debian's
# nginx-light) with TLS, both serving the same static JSON body.
#
#   bench/https.sh [build-dir]
#
# Environment (all optional):
#   SERVER_CPUS  cores for the servers             (default: the first quarter, at least 1)
#   CLIENT_CPUS  cores for the clients             (default: the cores after the servers')
#   DURATION     seconds per measurement           (default: 5)
#   REPEAT       rounds, each Tavolin then nginx   (default: 5)
#   CONNS        wrk connections, keep-alive case  (default: 64)
#   HANDSHAKERS  parallel `openssl s_time` clients (default: the client cores)
#   NAMES        distinct server names in the burst (default: 1000)
#
# Cases:
#   (a) keep-alive requests/s on the static route over HTTPS (wrk, 4 threads);
#   (b) full handshakes/s: HANDSHAKERS `openssl s_time -new` in parallel, each
#       a new TLS connection with no session reuse, closed after the
#       handshake; s_time sends no server name, so Tavolin answers with its
#       "localhost" leaf, issued once and cached, and nginx with its one
#       certificate;
#   (c) NAMES handshakes, each with a server name never asked for before
#       (nameN-RUN.test), 64 at a time from one Python client, while wrk keeps
#       4 keep-alive connections busy on a cached name: the burst's duration
#       and wrk's worst and p99 latency; then the same names once more
#       (cached now), to part the cost of issuing from the handshakes'. Tavolin issues a leaf per new name on
#       its I/O thread; nginx, which has one certificate, is the baseline.
# Cases (a) and (b) run in alternating rounds, each round's Tavolin/nginx
# ratio printed and their median; the server's CPU time per request or
# handshake (from /proc) is printed too, steadier on a shared machine.
#
# Tavolin runs with DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR removed, so
# that its CA key goes to the file store in the bench's temporary directory
# and no keyring is touched; nothing is trusted anywhere.
set -euo pipefail

. "$(dirname "$0")/http_common.sh"
find_binary "${1:-}"
need_tools wrk nginx sqlite3 taskset curl openssl python3

pick_cores
DURATION=${DURATION:-5}
REPEAT=${REPEAT:-5}
CONNS=${CONNS:-64}
server_cores=$(taskset -c "$SERVER_CPUS" nproc)
client_cores=$(taskset -c "$CLIENT_CPUS" nproc)
HANDSHAKERS=${HANDSHAKERS:-$client_cores}
NAMES=${NAMES:-1000}

bench_tmp bench

pick_ports
tvs_port=$(free_port)
ngs_port=$(free_port)
while [ "$tvs_port" = "$tv_port" ] || [ "$tvs_port" = "$ng_port" ]; do tvs_port=$(free_port); done
while [ "$ngs_port" = "$tv_port" ] || [ "$ngs_port" = "$ng_port" ] || [ "$ngs_port" = "$tvs_port" ]; do
  ngs_port=$(free_port)
done

# --- a throwaway CA and a P-256 leaf for nginx (Tavolin's leaves are P-256 too)
pki=$tmp/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$pki/leaf.key" -out "$pki/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
  >"$pki/leaf.ext"
openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/leaf.ext" -out "$pki/leaf.pem" 2>/dev/null
# The chain sent is leaf then CA, as Tavolin sends it.
cat "$pki/leaf.pem" "$pki/ca.pem" >"$pki/chain.pem"

# --- Tavolin: HTTP and HTTPS listeners, the static route
db=$tmp/data/tavolin.db
mkdir -p "$tmp/data"
# Without the desktop session (see above): the CA goes to files below $tmp.
tv_env=(-u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR HOME="$tmp")

write_settings "$db" "$tv_port"
start_tavolin "${tv_env[@]}"   # the first run seeds "Hello" and makes the tables
stop_tavolin
add_routes "$db"
sqlite3 "$db" "INSERT INTO settings VALUES ('https_addr', '127.0.0.1:$tvs_port');"
start_tavolin "${tv_env[@]}"
for _ in $(seq 200); do
  grep -q '^https: ' "$tmp/tavolin.out" && break
  sleep 0.05
done
grep -q "^https: listening on 127.0.0.1:$tvs_port" "$tmp/tavolin.out" ||
  { echo "tavolin's HTTPS listener did not start:" >&2; cat "$tmp/tavolin.out" >&2; exit 1; }
sqlite3 "$db" "SELECT value FROM settings WHERE key = 'ca_cert'" >"$tmp/tavolin-ca.pem"

# --- nginx with TLS on its own loopback port, same cores
write_nginx_conf "$tmp/nginx" "$ng_port" "worker_processes $server_cores;"
# The same server block once more, over TLS.
python3 - "$tmp/nginx/nginx.conf" "$ngs_port" "$pki" <<'PY'
import sys
path, port, pki = sys.argv[1:]
text = open(path).read()
start = text.index("  server {")
block = text[start:text.index("  }\n", start) + 4]
tls = block.replace("listen 127.0.0.1:", "listen 127.0.0.1:%s ssl; # " % port, 1).replace(
    "  server {\n",
    "  server {\n    ssl_certificate %s/chain.pem;\n    ssl_certificate_key %s/leaf.key;\n"
    "    ssl_protocols TLSv1.2 TLSv1.3;\n" % (pki, pki), 1)
open(path, "w").write(text.replace(block, block + tls))
PY
taskset -c "$SERVER_CPUS" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' \
  2>"$tmp/nginx/logs/stderr" &
ng_pid=$!
sleep 0.5

check() {
  local got
  got=$(curl -s "${@:2}" "$1")
  case "$got" in *'"service":"inventory"'*) ;; *) echo "unexpected answer from $1: $got" >&2; exit 1 ;; esac
}
check "https://localhost:$tvs_port/static" --cacert "$tmp/tavolin-ca.pem" --resolve "localhost:$tvs_port:127.0.0.1"
check "https://localhost:$ngs_port/static" --cacert "$pki/ca.pem" --resolve "localhost:$ngs_port:127.0.0.1"

# --- measuring
hz=$(getconf CLK_TCK)
server_pids() {
  case $1 in
    nginx) pgrep -P "$ng_pid" | tr '\n' ' ' ;;
    *) echo "$tv_pid" ;;
  esac
}
port_of() { case $1 in nginx) echo "$ngs_port" ;; *) echo "$tvs_port" ;; esac; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

# keepalive SERVER: requests/s, then CPU us per request, in $result.
keepalive() {
  local pids t0 t1 out n r
  pids=$(server_pids "$1")
  t0=$(cpu_ticks $pids)
  out=$(taskset -c "$CLIENT_CPUS" wrk -t4 -c"$CONNS" -d"${DURATION}s" "https://127.0.0.1:$(port_of "$1")/static" 2>&1 || true)
  t1=$(cpu_ticks $pids)
  r=$(awk '/^Requests\/sec:/ {printf "%d", $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  result="${r:-0} $(awk -v d=$((t1 - t0)) -v hz="$hz" -v n="${n:-0}" 'BEGIN {printf "%.1f", (n > 0 ? d * 1e6 / hz / n : 0)}')"
}

# handshakes SERVER: full handshakes/s, then CPU us per handshake, in $result.
handshakes() {
  local pids t0 t1 s0 s1 i n
  pids=$(server_pids "$1")
  t0=$(cpu_ticks $pids)
  s0=$(date +%s.%N)
  for i in $(seq "$HANDSHAKERS"); do
    taskset -c "$CLIENT_CPUS" openssl s_time -connect "127.0.0.1:$(port_of "$1")" -new -time "$DURATION" \
      >"$tmp/s_time.$i" 2>&1 &
  done
  wait $(jobs -p | grep -v -e "^$tv_pid\$" -e "^$ng_pid\$")
  s1=$(date +%s.%N)
  t1=$(cpu_ticks $pids)
  n=$(cat "$tmp"/s_time.* | awk '/connections in .* real seconds/ {s += $1} END {print s + 0}')
  rm -f "$tmp"/s_time.*
  result="$(awk -v n="$n" -v a="$s0" -v b="$s1" 'BEGIN {printf "%d", n / (b - a)}') \
$(awk -v d=$((t1 - t0)) -v hz="$hz" -v n="$n" 'BEGIN {printf "%.1f", (n > 0 ? d * 1e6 / hz / n : 0)}')"
}

# burst SERVER RUN: seconds for NAMES new-name handshakes, the handshake p50
# and max in ms, and wrk's p99 and max latency on a cached name meanwhile.
burst() {
  local port out
  port=$(port_of "$1")
  taskset -c "$CLIENT_CPUS" wrk -t2 -c4 -d"$((DURATION + 10))s" --latency "https://127.0.0.1:$port/static" \
    >"$tmp/wrk.burst" 2>&1 &
  local wrk_pid=$!
  sleep 1
  out=$(taskset -c "$CLIENT_CPUS" python3 - "$port" "$NAMES" "$2" <<'PY'
import socket, ssl, sys, time
from concurrent.futures import ThreadPoolExecutor
port, names, run = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def one(i):
    t = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as raw:
        with ctx.wrap_socket(raw, server_hostname="name%d-%s.test" % (i, run)) as s:
            s.getpeercert(binary_form=True)
    return time.monotonic() - t
start = time.monotonic()
with ThreadPoolExecutor(64) as pool:
    took = sorted(pool.map(one, range(names)))
total = time.monotonic() - start
print("%.2f %.1f %.1f" % (total, took[len(took) // 2] * 1000, took[-1] * 1000))
PY
)
  wait "$wrk_pid" || true
  local p99 max
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.burst")
  max=$(awk '/^    Latency/ {print $4}' "$tmp/wrk.burst")
  result="$out $(to_ms "${p99:-0}") $(to_ms "${max:-0}")"
}

echo "server cores: $SERVER_CPUS ($server_cores), client cores: $CLIENT_CPUS, ${DURATION}s per measurement, $REPEAT rounds"
declare -a ka_ratio hs_ratio
printf '\n%-34s %7s %12s %12s %7s\n' "round" "" "Tavolin" "nginx" "ratio"
for round in $(seq "$REPEAT"); do
  keepalive tavolin; read -r ka_t ka_tc <<<"$result"
  keepalive nginx;   read -r ka_n ka_nc <<<"$result"
  r=$(awk -v t="$ka_t" -v n="$ka_n" 'BEGIN {printf "%.2f", (n > 0 ? t / n : 0)}')
  ka_ratio+=("$r")
  printf '%-34s %7s %12s %12s %7s\n' "(a) keep-alive req/s, $CONNS conns" "#$round" "$ka_t" "$ka_n" "$r"
  printf '%-34s %7s %12s %12s\n' "    cpu us/request" "" "$ka_tc" "$ka_nc"
  handshakes tavolin; read -r hs_t hs_tc <<<"$result"
  handshakes nginx;   read -r hs_n hs_nc <<<"$result"
  r=$(awk -v t="$hs_t" -v n="$hs_n" 'BEGIN {printf "%.2f", (n > 0 ? t / n : 0)}')
  hs_ratio+=("$r")
  printf '%-34s %7s %12s %12s %7s\n' "(b) full handshakes/s, $HANDSHAKERS clients" "#$round" "$hs_t" "$hs_n" "$r"
  printf '%-34s %7s %12s %12s\n' "    cpu us/handshake" "" "$hs_tc" "$hs_nc"
done
echo
echo "(a) keep-alive ratio Tavolin/nginx: median $(echo "${ka_ratio[*]}" | median) (rounds: ${ka_ratio[*]})"
echo "(b) handshake ratio Tavolin/nginx:  median $(echo "${hs_ratio[*]}" | median) (rounds: ${hs_ratio[*]})"

echo
printf '%-14s %6s %16s %16s %18s %18s\n' "(c) burst" "seconds" "handshake p50" "handshake max" "cached-name p99" "cached-name max"
# The second Tavolin burst asks the same names again: its leaves are cached,
# which parts the cost of issuing from that of the handshakes.
for run in tavolin:tavolin tavolin-again:tavolin nginx:nginx; do
  burst "${run#*:}" "${run#*:}"
  read -r secs hp50 hmax p99 max <<<"$result"
  printf '%-14s %6s %13s ms %13s ms %15s ms %15s ms\n' "${run%%:*}" "$secs" "$hp50" "$hmax" "$p99" "$max"
done
echo "    ($NAMES distinct server names, 64 handshakes at a time; wrk on a cached name meanwhile)"
echo
echo "targets: (a) >= 0.80 x nginx; (b) >= 0.80 x nginx"
