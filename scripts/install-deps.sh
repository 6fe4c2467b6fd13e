#!/usr/bin/env bash
# Installs the Debian packages of the sets named on the command line, then
# the page's npm packages. Safe to run again: it only installs what is
# missing.
#   run      building and running Tavolin (make run, make install, make deb)
#   test     the tests' tools and libraries (make test)
#   bench    the benchmarks' tools (make bench, make faults)
#   fuzz     AFL++ (make fuzz)
#   package  building and checking the .deb and the image (make deb,
#            make package-test, make image)
# With no set named: run.
set -euo pipefail

run=(
  # toolchain
  g++ cmake ninja-build pkg-config make
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libmozjs-102-dev libsqlite3-dev libcurl4-openssl-dev
  libexpat1-dev libyaml-cpp-dev libminiupnpc-dev libwebkit2gtk-4.1-dev libsecret-1-dev
)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-apps x11-utils imagemagick chromium curl openssl python3-pytest python3-websockets
  python3-jsonschema
  gnome-keyring dbus dbus-x11 libsecret-tools libnss3-tools iproute2 miniupnpd nftables
)
bench=(wrk nginx-light sqlite3 valgrind curl)
fuzz=(afl++)
package=(
  dpkg-dev file lintian desktop-file-utils appstream mmdebstrap
  # the image: a local Docker daemon (no registry is used)
  docker.io
)

sets=("$@")
((${#sets[@]})) || sets=(run)
packages=()
npm=0
for set in "${sets[@]}"; do
  case $set in
    run) packages+=("${run[@]}"); npm=1 ;;
    test) packages+=("${test[@]}"); npm=1 ;;
    bench) packages+=("${bench[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    package) packages+=("${package[@]}") ;;
    *) echo "install-deps.sh: unknown set '$set' (run, test, bench, fuzz, package)" >&2; exit 2 ;;
  esac
done
# Node may come from elsewhere than Debian (the machine's own build); only ask
# Debian for it when there is none.
if ((npm)); then
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  # One name once, in the order first asked for.
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  # miniupnpd asks questions on install; answer them with the defaults.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # miniupnpd's package starts a daemon; tests run their own in a namespace.
  if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now miniupnpd >/dev/null 2>&1 || true; fi
fi

((npm)) || exit 0
root=$(cd "$(dirname "$0")/.." && pwd)
# A node_modules that is a link belongs to another checkout (a worktree
# sharing its packages): npm ci would empty the folder behind it.
if [ -f "$root/frontend/package.json" ] && [ ! -L "$root/frontend/node_modules" ]; then
  if [ ! -d "$root/frontend/node_modules" ] || [ "$root/frontend/package-lock.json" -nt "$root/frontend/node_modules/.package-lock.json" ]; then
    (cd "$root/frontend" && npm ci --no-audit --no-fund)
  fi
fi
