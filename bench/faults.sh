#!/usr/bin/env bash
# Load and fault scenarios against build/tavolin, loopback only, each
# bounded in time (about three minutes in all) and checked against the bounds
# stated in bench/faults.py (BOUNDS):
#
#   bench/faults.sh [build-dir]        (or: make faults)
#
# Environment (all optional):
#   SERVER_CPUS  cores for Tavolin     (default: the first quarter, at least 1)
#   CLIENT_CPUS  cores for the clients (default: the cores after the servers')
#   ONLY         scenarios to run, comma-separated: keepalive, slowloris,
#                sleepers, runaway, kill, tls, bridge, hangup, tls_idle
#                (default: all)
#
# Scenarios: 10,000 concurrent keep-alive connections; 1,000 slowloris
# connections beside normal clients; 1,000 scripts sleeping 2 s beside a
# static route; runaway allocation and recursion under load; SIGKILL during a
# storm of ctx.kv.set (integrity_check, every acknowledged write present);
# an HTTPS handshake storm for 1,000 new server names; the headless bridge
# flooded with events while pages are attached; 1,000 clients that ask for a
# delayed (or slow) 1 MiB answer and hang up; 4,000 idle HTTPS connections
# and 2,000 handshakes that never start, with RSS a connection and after
# they close. Each prints its figures
# (throughput, bystanders' p99, peak RSS, errors); the command fails when a
# bound breaks. Tavolin runs without a session bus, its CA key in a
# temporary directory; nothing is trusted anywhere.
set -euo pipefail

. "$(dirname "$0")/http_common.sh"
find_binary "${1:-}"
need_tools sqlite3 taskset python3
pick_cores

# 10,000 connections on each side, and the server's own files.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt 12000 ]; then
  echo "the open-file limit is $(ulimit -n); the keep-alive scenario needs 12000 (raise the hard limit)" >&2
  exit 1
fi
echo "server cores: $SERVER_CPUS, client cores: $CLIENT_CPUS, open files: $(ulimit -n)"
exec taskset -c "$CLIENT_CPUS" python3 "$(dirname "$0")/faults.py" --bin "$bin" --server-cpus "$SERVER_CPUS" \
  --only "${ONLY:-}"
