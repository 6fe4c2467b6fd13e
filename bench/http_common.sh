# Shared by the HTTP benchmarks: the routes both servers answer and the
# nginx they are compared with. Sourced, not run.

# The static JSON body, served by Tavolin's route "/static" and by nginx.
body='{"ok":true,"service":"inventory","items":[{"id":1,"name":"apple","qty":12},{"id":2,"name":"pear","qty":7}]}'

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $(( 20000 + RANDOM % 20000 ))
}

# bench_tmp NAME: a temporary folder in $tmp for one bench, removed at exit
# together with the servers whose pids the bench keeps in tv_pid, ng_pid,
# nd_pid or pid (each starts empty).
bench_tmp() {
  tmp=$(mktemp -d "/tmp/tavolin-$1-XXXXXX")
  tv_pid="" ng_pid="" nd_pid="" pid=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in "$tv_pid" "$ng_pid" "$nd_pid" "$pid"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}

# start_tavolin [ENV-ARG...]: Tavolin headless on the database $db and the
# cores SERVER_CPUS, with `env ENV-ARG...` before it; its output in
# $tmp/tavolin.out and .err, its pid in tv_pid. Returns once it listens on
# HTTP; exits when it does not start. stop_tavolin ends it.
start_tavolin() {
  env "$@" TAVOLIN_DB="$db" taskset -c "$SERVER_CPUS" "$bin" --headless --log off \
    >"$tmp/tavolin.out" 2>"$tmp/tavolin.err" &
  tv_pid=$!
  for _ in $(seq 200); do
    grep -q '^http: listening on' "$tmp/tavolin.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "tavolin did not start:" >&2; cat "$tmp/tavolin.out" "$tmp/tavolin.err" >&2; exit 1
}
stop_tavolin() { kill -TERM "$tv_pid"; wait "$tv_pid" || true; tv_pid=""; }

# add_json_route DB: the JS route of the script benches, on /json/:name.
add_json_route() {
  sqlite3 "$1" "INSERT INTO routes (name, path, script, type, enabled, position)
                VALUES ('JSON', '/json/:name',
                        'export default (req) => ({ status: 200, json: { hello: req.params.name } })', '', 1, 10);"
}

# find_binary [BUILD-DIR]: bin (BUILD-DIR/tavolin, build/ by default) and
# nginx_bin; exits when Tavolin is not built.
find_binary() {
  local root build
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${1:-$root/build}
  case $build in /*) ;; *) build=$root/$build ;; esac
  bin=$build/tavolin
  [ -x "$bin" ] || { echo "no $bin: build first (make build)" >&2; exit 1; }
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
}

# pick_cores: SERVER_CPUS (default: the first quarter of the cores, at least
# one) and CLIENT_CPUS (default: the cores after the servers'), unless set.
pick_cores() {
  local ncpu default_server
  ncpu=$(nproc)
  default_server=$(( ncpu / 4 > 0 ? ncpu / 4 : 1 ))
  SERVER_CPUS=${SERVER_CPUS:-0-$((default_server - 1))}
  if [ -z "${CLIENT_CPUS:-}" ]; then
    if [ "$ncpu" -gt "$default_server" ]; then CLIENT_CPUS=$default_server-$((ncpu - 1)); else CLIENT_CPUS=0; fi
  fi
}

# Two different free loopback ports, in tv_port and ng_port.
pick_ports() {
  tv_port=$(free_port)
  ng_port=$(free_port)
  while [ "$ng_port" = "$tv_port" ]; do ng_port=$(free_port); done
}

# need_tools TOOL...: exits when one is missing.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
      { echo "missing $tool (bash scripts/install-deps.sh)" >&2; exit 1; }
  done
}

# write_settings DB PORT: a new database whose HTTP listener is 127.0.0.1:PORT.
write_settings() {
  sqlite3 "$1" "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
                INSERT INTO settings VALUES ('http_addr', '127.0.0.1:$2');"
}

# add_routes DB: "/static" (the body above) and "/default" (the new-route
# script), after a first run has made the tables and seeded "Hello".
add_routes() {
  local default_script
  default_script=$(cat <<'EOF'
// Runs for every request that matches this route.
// Saving (Ctrl-S) makes the new version live immediately.
//
// req:  method, host, hostname, path, url, params, query, queryAll,
//       headers (lower-case names), header(name), body, text(), json(), form()
// ctx:  log(...), kv / shared (get, set, delete, all, keys),
//       fetch(url, {method, headers, body}), sleep(ms), route
// return: a string, or { status, headers, json | body | bodyBase64 }

export default (req, ctx) => {
  return { status: 200, json: { ok: true, path: req.path } }
}
EOF
)
  sq() { printf "%s" "$1" | sed "s/'/''/g"; }
  sqlite3 "$1" "INSERT INTO routes (name, path, script, type, enabled, position)
                VALUES ('Static', '/static', '$(sq "$body")', 'json', 1, 10),
                       ('Default', '/default', '$(sq "$default_script")
', '', 1, 11);"
}

# write_nginx_conf DIR PORT PROCESSES: DIR/nginx.conf serving the body at
# "/static" on 127.0.0.1:PORT; PROCESSES is the worker settings.
write_nginx_conf() {
  mkdir -p "$1/logs"
  cat >"$1/nginx.conf" <<EOF
$3
pid $1/nginx.pid;
error_log $1/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  server {
    listen 127.0.0.1:$2;
    location = /static { default_type application/json; return 200 '$body'; }
  }
}
EOF
}

# to_ms TEXT: a wrk latency (12.5us, 1.20ms, 2.00s) in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.3f", n }'
}

# cpu_ticks PID...: CPU time (user + system, in clock ticks) of the processes.
cpu_ticks() {
  local sum=0 p t
  for p in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    sum=$((sum + t))
  done
  echo "$sum"
}
