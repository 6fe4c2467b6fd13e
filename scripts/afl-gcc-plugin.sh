#!/usr/bin/env bash
# Prints the AFL_PATH under which afl-gcc-fast / afl-g++-fast work with this
# machine's GCC: the system's own (/usr/lib/afl) when its GCC plugin loads,
# else DIR (the first argument) holding a copy of that directory whose
# afl-gcc-pass.so skips GCC's plugin version check.
#
# Why: Debian's afl++ 4.04c was built against "Debian 12.2.0-14" and the
# installed GCC is "12.2.0-14+deb12u1". GCC's plugin_default_version_check
# compares the whole configure line, package version included, so the
# plugin refuses a compiler of the same release ("GCC and plugin have
# incompatible versions, expected GCC 12.2.0, is 12.2.0"). The copy's call
# of that check becomes "mov $1, %eax" (both 5 bytes): the check passes.
set -euo pipefail
dir=$1
sys=/usr/lib/afl
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main(void) { return 0; }' >"$probe/t.c"
works() { AFL_PATH=$1 AFL_QUIET=1 afl-gcc-fast -o "$probe/t" "$probe/t.c" >/dev/null 2>&1; }

if works "$sys"; then
  echo "$sys"
  exit 0
fi
if [ -f "$dir/afl-gcc-pass.so" ] && works "$dir"; then
  echo "$dir"
  exit 0
fi
rm -rf "$dir"
mkdir -p "$dir"
for f in "$sys"/*; do ln -s "$f" "$dir/"; done
rm "$dir/afl-gcc-pass.so"
cp "$sys/afl-gcc-pass.so" "$dir/afl-gcc-pass.so"
python3 - "$dir/afl-gcc-pass.so" <<'PY'
import re, subprocess, sys
path = sys.argv[1]
dis = subprocess.run(["objdump", "-d", path], capture_output=True, text=True, check=True).stdout
calls = re.findall(r"^\s*([0-9a-f]+):\s+e8(?: [0-9a-f]{2}){4}\s+call\s+\S+ <plugin_default_version_check@plt>", dis, re.M)
if len(calls) != 1:
    sys.exit("afl-gcc-pass.so: expected one call of plugin_default_version_check, found %d" % len(calls))
vma = int(calls[0], 16)
# The file offset of the call: its section's offset plus its distance from
# the section's start.
for line in subprocess.run(["objdump", "-h", path], capture_output=True, text=True, check=True).stdout.splitlines():
    f = line.split()
    if len(f) >= 6 and f[1] == ".text":
        start, off = int(f[3], 16), int(f[5], 16)
        break
else:
    sys.exit("afl-gcc-pass.so: no .text section")
pos = vma - start + off
data = bytearray(open(path, "rb").read())
assert data[pos] == 0xE8
data[pos:pos + 5] = b"\xb8\x01\x00\x00\x00"  # mov $1, %eax
open(path, "wb").write(data)
PY
if ! works "$dir"; then
  echo "afl-gcc-plugin: afl-gcc-fast cannot compile even with the patched plugin" >&2
  exit 1
fi
echo "$dir"
