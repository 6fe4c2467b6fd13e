#!/usr/bin/env bash
# Builds the .deb:  packaging/deb.sh [BUILD_DIR]   (default build-deb)
#
# A release build with Debian's hardening flags (dpkg-buildflags), installed
# under /usr, packed by CPack. The Depends are computed from the program by
# dpkg-shlibdeps (the run-time libraries, never the -dev packages); those of
# the window module, which the program loads only when it opens a window,
# become Recommends, so a headless server or CI image can do without GTK and
# WebKitGTK (apt install --no-install-recommends). Checked with lintian,
# which must report no errors. Prints the path of the .deb last.
#
# CPack rather than dpkg-buildpackage: the CMake install rules are then the
# one list of what is installed (make install and the .deb agree by
# construction), and no debian/ tree or debhelper sits beside them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build-deb}
jobs=${JOBS:-$(nproc)}

# hardening=+all: bindnow too, on top of the defaults.
export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
flags() { dpkg-buildflags --get "$1"; }
# shellcheck disable=SC2086
# Build type None, as Debian builds CMake packages: the optimisation comes
# from dpkg-buildflags (-O2) alone.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DTAVOLIN_TESTS=OFF -DTAVOLIN_BENCH=OFF \
  "-DCMAKE_C_FLAGS=$(flags CFLAGS) $(flags CPPFLAGS) -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS=$(flags CXXFLAGS) $(flags CPPFLAGS) -DNDEBUG" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$(flags LDFLAGS)" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$(flags LDFLAGS)" \
  ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" -j "$jobs" --target tavolin tavolin_window tavolin_man tavolin_changelog

# dpkg-shlibdeps reads debian/control; a minimal one in a scratch folder.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debian"
printf 'Source: tavolin\n\nPackage: tavolin\nArchitecture: any\n' > "$work/debian/control"
bin=$root/$build/tavolin
window=$root/$build/libtavolin_window.so
(cd "$work" && dpkg-shlibdeps -O -e"$bin" -dRecommends -e"$window" 2>&1 >&3 |
  grep -v 'should already be installed' >&2 || true) 3> "$work/substvars"
depends=$(sed -n 's/^shlibs:Depends=//p' "$work/substvars")
recommends=$(sed -n 's/^shlibs:Recommends=//p' "$work/substvars")
[ -n "$depends" ] || { echo "deb: dpkg-shlibdeps gave no Depends" >&2; exit 1; }
# A desktop opens the window's icon theme entries and the CA trust tools
# through these; a headless server needs neither.
recommends="$recommends, ca-certificates"
suggests="libnss3-tools, pkexec"

rm -f "$build"/tavolin_*.deb
(cd "$build" && cpack -G DEB \
  -D "CPACK_DEBIAN_PACKAGE_DEPENDS=$depends" \
  -D "CPACK_DEBIAN_PACKAGE_RECOMMENDS=$recommends" \
  -D "CPACK_DEBIAN_PACKAGE_SUGGESTS=$suggests" >/dev/null)
deb=$(ls "$build"/tavolin_*.deb)

# lintian: errors fail the build; warnings are shown.
status=0
lintian --fail-on error --tag-display-limit 0 "$deb" > "$work/lintian" 2>&1 || status=$?
grep -v "root privileges" "$work/lintian" >&2 || true
((status == 0)) || { echo "deb: lintian reported errors" >&2; exit 1; }
echo "$root/$deb"
