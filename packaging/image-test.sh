#!/usr/bin/env bash
# The image at work:  packaging/image-test.sh [IMAGE]   (default tavolin:latest)
#
# Starts the image with a routes file mounted at /routes, in a network
# namespace of its own (--network none: loopback only; the requests are
# sent there through nsenter), sees the route answer, edits the file and
# sees the new answer, checks the user, `tavolin health` and the image's
# HEALTHCHECK and the control API on the listener (a token given in the
# environment), and stops it with SIGTERM (docker stop): within a second,
# exit status 0.
set -euo pipefail
image=${1:-tavolin:latest}
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/packaging/dockerd.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tavolin-image-test-XXXXXX")
name=tavolin-image-test-$$
cleanup() {
  docker rm -f "$name" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

routes() {
  printf '{"tavolin": 1, "routes": [{"name": "ping", "method": "GET", "path": "/ping", "type": "text", "script": "%s", "enabled": true}]}\n' "$1"
}
routes one > "$dir/routes.json"
chmod 0644 "$dir/routes.json"

fail() {
  echo "image-test: $*" >&2
  docker logs "$name" >&2 || true
  exit 1
}

docker run -d --name "$name" --network none -e TAVOLIN_CONTROL_TOKEN=image-test-token \
  -v "$dir/routes.json:/routes:ro" "$image" >/dev/null
pid=$(docker inspect -f '{{.State.Pid}}' "$name")
get() { nsenter -t "$pid" -n curl -s --max-time 5 "http://127.0.0.1:8787$1" || true; }
# Waits up to 10 s for GET $1 to answer $2.
expect() {
  local got=""
  for _ in $(seq 1 200); do
    got=$(get "$1")
    [ "$got" = "$2" ] && { echo "image-test: GET $1: $got"; return 0; }
    sleep 0.05
  done
  fail "GET $1 answered \"$got\", not \"$2\""
}

expect /ping one
# In place, as a mounted file must be edited (a rename would leave the
# container with the old file).
routes two > "$dir/routes.json"
expect /ping two

[ "$(docker exec "$name" id -u)" = 10001 ] || fail "not running as the user tavolin"
docker exec "$name" tavolin health || fail "tavolin health failed"
health=""
for _ in $(seq 1 60); do
  health=$(docker inspect -f '{{.State.Health.Status}}' "$name")
  [ "$health" = healthy ] && break
  sleep 0.5
done
[ "$health" = healthy ] || fail "the HEALTHCHECK says $health"
echo "image-test: HEALTHCHECK: $health"

# The control API answers on the listener with the token, and only with it.
auth=$(nsenter -t "$pid" -n curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
  -H 'Authorization: Bearer image-test-token' http://127.0.0.1:8787/__tavolin/v1/routes || true)
[ "$auth" = 200 ] || fail "the control API answered $auth with the token"
noauth=$(nsenter -t "$pid" -n curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
  http://127.0.0.1:8787/__tavolin/v1/routes || true)
[ "$noauth" = 401 ] || fail "the control API answered $noauth without the token"
echo "image-test: control API: 200 with the token, 401 without"

start=$(date +%s%N)
docker stop -t 10 "$name" >/dev/null
ms=$((($(date +%s%N) - start) / 1000000))
status=$(docker inspect -f '{{.State.ExitCode}}' "$name")
echo "image-test: SIGTERM: exit $status after ${ms} ms"
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
((ms < 1000)) || fail "took ${ms} ms to stop"
echo "image-test: passed"
