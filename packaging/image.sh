#!/usr/bin/env bash
# Builds the OCI image tavolin:VERSION (and tavolin:latest) for CI use:
#   packaging/image.sh [BUILD_DIR]     (the .deb from make deb in BUILD_DIR)
#
# The base is a minimal Debian 12 root made by mmdebstrap from Debian's own
# packages, with the .deb installed and its Depends resolved by apt
# (headless needs none of the Recommends: no GTK) and a user "tavolin" (uid
# 10001); docker import turns it into an
# image, and packaging/image/Dockerfile adds the entry point, the user, the
# port and the health check. No registry is used. Without a running Docker
# daemon, one is started for this machine: no bridge and no iptables rules
# (containers get --network none or a namespace of their own).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-deb}
deb=$(ls "$root/$build"/tavolin_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { echo "image: no .deb in $build (make deb)" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
sources=${TAVOLIN_APT_SOURCES:-/etc/apt/sources.list.d/debian.sources}

bash "$root/packaging/dockerd.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavolin-image-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "image: making the Debian 12 base"
# Debian's Essential set without apt, the .deb resolved by the apt outside
# (its Depends only), merged /usr made by mmdebstrap's hook rather than the
# usrmerge package (which would bring perl); documentation, man pages and
# translations are left out.
# apt reads the .deb outside and dpkg inside the root: it lies at the same
# path in both.
cp "$deb" "$work/"
indeb=$work/$(basename "$deb")
mmdebstrap --quiet --variant=essential --include="ca-certificates,$indeb" \
  --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
  --setup-hook="mkdir -p \"\$1$work\" && cp $indeb \"\$1$work/\"" \
  --customize-hook="rm -rf \"\$1$work\"" \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --customize-hook="copy-in $root/packaging/image/entrypoint.sh /usr/local/bin" \
  --customize-hook="mv \"\$1/usr/local/bin/entrypoint.sh\" \"\$1/usr/local/bin/tavolin-entrypoint\"" \
  --customize-hook="chmod 0755 \"\$1/usr/local/bin/tavolin-entrypoint\"" \
  --customize-hook='echo "tavolin:x:10001:10001:Tavolin:/home/tavolin:/usr/sbin/nologin" >> "$1/etc/passwd"' \
  --customize-hook='echo "tavolin:x:10001:" >> "$1/etc/group"' \
  --customize-hook='echo "tavolin:*:19000:0:99999:7:::" >> "$1/etc/shadow"' \
  --customize-hook='install -d -o 10001 -g 10001 -m 0750 "$1/home/tavolin"' \
  --customize-hook='rm -rf "$1/var/lib/apt" "$1/var/cache/apt" "$1/var/log"/*' \
  bookworm "$work/base.tar" "$sources"

base=tavolin-base:$version
docker import "$work/base.tar" "$base" >/dev/null
DOCKER_BUILDKIT=0 docker build --quiet --build-arg "BASE=$base" -t "tavolin:$version" -t tavolin:latest \
  "$root/packaging/image" >/dev/null 2>"$work/build.err" || { cat "$work/build.err" >&2; exit 1; }
docker image rm "$base" >/dev/null 2>&1 || true
size=$(docker image inspect --format '{{.Size}}' "tavolin:$version")
echo "image: tavolin:$version (tavolin:latest), $((size / 1000000)) MB"
