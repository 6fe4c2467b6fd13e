#!/usr/bin/env bash
# Recording benchmark: how many passed-through exchanges per second Tavolin
# turns into routes while its table already holds many routes.
#
#   bench/record.sh [build-dir]
#
# Environment (all optional):
#   SERVER_CPUS  cores for Tavolin and nginx  (default: the first quarter, at least 1)
#   CLIENT_CPUS  cores for the client         (default: the cores after the servers')
#   SIZES        route counts to start from    (default: "1000 6000")
#   REQUESTS     recorded exchanges per size   (default: 1000)
#   CONNS        client connections            (default: 8)
#
# For each size, a fresh database gets that many static routes (sqlite3),
# the upstream is an nginx on loopback answering JSON for every path, and
# recording is on. The client sends REQUESTS requests, each for a path no
# route covers yet, so that every one is passed through and recorded; it
# prints the recorded exchanges per second, the routes afterwards and
# Tavolin's peak RSS.
set -euo pipefail

. "$(dirname "$0")/http_common.sh"
find_binary "${1:-}"
need_tools sqlite3 taskset python3 curl nginx
pick_cores
SIZES=${SIZES:-"1000 6000"}
REQUESTS=${REQUESTS:-1000}
CONNS=${CONNS:-8}

bench_tmp record-bench
pick_ports

# --- the upstream: nginx answering the same JSON for every path
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$ng_port;
    location / { default_type application/json; return 200 '$body'; }
  }
}
EOF
taskset -c "$SERVER_CPUS" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >"$tmp/nginx.out" 2>&1 &
ng_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$ng_port/x" >/dev/null && break; sleep 0.05; done

db=$tmp/tavolin.db

printf "%-8s %-10s %-14s %-12s %s\n" routes requests "recorded/s" "routes after" "peak RSS MiB"
for n in $SIZES; do
  rm -f "$db" "$db-wal" "$db-shm"
  write_settings "$db" "$tv_port"
  start_tavolin  # makes the tables (and seeds "Hello")
  stop_tavolin
  sqlite3 "$db" "WITH RECURSIVE i(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM i WHERE k < $n)
                 INSERT INTO routes (name, path, script, type, enabled, position)
                 SELECT 'Seed ' || k, '/seed/' || k, '{\"seed\":' || k || '}', 'json', 1, 100 + k FROM i;
                 INSERT INTO settings VALUES ('upstream_url', 'http://127.0.0.1:$ng_port');
                 INSERT INTO settings VALUES ('upstream_record', '1');"
  start_tavolin
  rate=$(taskset -c "$CLIENT_CPUS" python3 - "$tv_port" "$REQUESTS" "$CONNS" <<'EOF'
import http.client, sys, threading, time
port, total, conns = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
failed = []
def client(k):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for i in range(k, total, conns):
        c.request("GET", "/rec/%d" % i)
        r = c.getresponse()
        r.read()
        if r.status != 200:
            failed.append(r.status)
threads = [threading.Thread(target=client, args=(k,)) for k in range(conns)]
t0 = time.monotonic()
for t in threads: t.start()
for t in threads: t.join()
took = time.monotonic() - t0
if failed:
    print("unexpected statuses: %s" % sorted(set(failed)), file=sys.stderr)
    sys.exit(1)
print("%.0f" % (total / took))
EOF
)
  rss=$(awk '/^VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$tv_pid/status")
  stop_tavolin
  after=$(sqlite3 "$db" "SELECT count(*) FROM routes")
  printf "%-8s %-10s %-14s %-12s %s\n" "$n" "$REQUESTS" "$rate" "$after" "$rss"
done
