#!/usr/bin/env bash
# The .deb on a clean system:  packaging/package-test.sh [BUILD_DIR]
#
# Makes a minimal Debian 12 root with mmdebstrap from Debian's own packages
# (this machine's apt sources), installs the .deb there with apt resolving
# its Depends (without Recommends: the headless program needs none; that the
# Recommends would resolve too is checked by a simulated install), then, in
# a network namespace of its own (loopback only), runs `tavolin --version`,
# a headless --ephemeral run answering the seeded route, `tavolin health`,
# and stops the run with SIGTERM (exit 0); then turns HTTPS on with
# `tavolin config`, trusts the CA with `tavolin ca trust` and has curl
# trust the listener through the system store. The root is removed
# afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-deb}
deb=$(ls "$root/$build"/tavolin_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { echo "package-test: no .deb in $build (make deb)" >&2; exit 1; }
sources=${TAVOLIN_APT_SOURCES:-/etc/apt/sources.list.d/debian.sources}

chroot_dir=$(mktemp -d "${TMPDIR:-/tmp}/tavolin-root-XXXXXX")
cleanup() { rm -rf --one-file-system "$chroot_dir"; }
trap cleanup EXIT

cat > "$chroot_dir.test" <<'TEST'
set -eu
tavolin --version
tavolin --headless --ephemeral >/tmp/out 2>/tmp/err &
pid=$!
i=0
until grep -q '^http: listening on 127.0.0.1:8787$' /tmp/out; do
  i=$((i + 1))
  if [ "$i" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then cat /tmp/out /tmp/err; exit 1; fi
  sleep 0.05
done
body=$(curl -fsS http://127.0.0.1:8787/hello/debian)
echo "GET /hello/debian: $body"
[ "$body" = '{"hello":"debian","visits":1}' ]
tavolin health
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "SIGTERM: exit $status"
[ "$status" = 0 ]

# Headless set-up without SQL: HTTPS on through tavolin config, the CA put
# into the system store through tavolin ca trust (root here), and curl
# trusting the listener through that store alone.
export TAVOLIN_DB=/tmp/data/tavolin.db
tavolin config set https_addr 127.0.0.1:8443
tavolin ca trust
tavolin --headless >/tmp/out 2>/tmp/err &
pid=$!
i=0
until grep -q '^https: listening on 127.0.0.1:8443$' /tmp/out; do
  i=$((i + 1))
  if [ "$i" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then cat /tmp/out /tmp/err; exit 1; fi
  sleep 0.05
done
grep '^ca: ' /tmp/out
body=$(curl -fsS https://localhost:8443/hello/debian)
echo "GET https://localhost:8443/hello/debian: $body"
[ "$body" = '{"hello":"debian","visits":1}' ]
kill -TERM "$pid"
wait "$pid"
TEST

debname=$(basename "$deb")
testname=$(basename "$chroot_dir.test")
echo "package-test: making a Debian 12 root in $chroot_dir"
# The hooks run with the root's /proc and /dev mounted; "$1" is the root.
mmdebstrap --quiet --variant=apt --include=curl,ca-certificates \
  --customize-hook="copy-in $deb /tmp" \
  --customize-hook="copy-in $chroot_dir.test /tmp" \
  --customize-hook="chroot \"\$1\" apt-get install -y -q --no-install-recommends /tmp/$debname" \
  --customize-hook="chroot \"\$1\" apt-get install -s -q /tmp/$debname >/dev/null" \
  --customize-hook="unshare --net sh -c 'ip link set lo up && chroot \"\$1\" sh /tmp/$testname' sh \"\$1\"" \
  bookworm "$chroot_dir" "$sources"
rm -f "$chroot_dir.test"
echo "package-test: passed"
