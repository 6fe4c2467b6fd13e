#!/usr/bin/env bash
# Makes sure a Docker daemon answers: starts one when none does, without a
# bridge, iptables rules or IP forwarding (nothing of the machine's network
# changes; containers run with --network none). Its log: /tmp/tavolin-dockerd.log.
set -euo pipefail
docker info >/dev/null 2>&1 && exit 0
command -v dockerd >/dev/null || { echo "dockerd: not installed (Debian: docker.io)" >&2; exit 1; }
setsid dockerd --bridge=none --iptables=false --ip6tables=false --ip-forward=false \
  </dev/null >/tmp/tavolin-dockerd.log 2>&1 &
for _ in $(seq 1 100); do
  docker info >/dev/null 2>&1 && exit 0
  sleep 0.2
done
echo "dockerd: the daemon did not start; its log:" >&2
tail -n 20 /tmp/tavolin-dockerd.log >&2
exit 1
