#!/usr/bin/env bash
# Builds the Debian packages (upd, libupd1, libupd-dev, python3-upd) from a finished release build,
# checks them with lintian, installs them together (dpkg -i when run as root under CI and none of
# them is installed already, and purged afterwards; else unpacked into a scratch directory, so
# that an installed version is never replaced or removed) and runs the installed programs, man
# pages, library and Python package.
# Usage: .ci/package.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
build=$(realpath "${1:-build/release}")

src=$(cd "$(dirname "$0")/.." && pwd)
rm -f "$build"/package/*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/package/upd_*.deb)
libs=("$build"/package/libupd1_*.deb "$build"/package/libupd-dev_*.deb
      "$build"/package/python3-upd_*_all.deb)
for d in "$deb" "${libs[@]}"; do
  echo "package: $d"
  dpkg-deb --info "$d"
done

# Errors and warnings fail the run; notes are shown for the list in docs/building.md.
lintian --fail-on error,warning --display-info "$deb" "${libs[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
installed=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' upd libupd1 libupd-dev python3-upd \
             2>/dev/null | awk '$1 != "not-installed" {printf "%s ", $2}') || true
if [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ] && [ -n "$installed" ]; then
  echo "package: ${installed% } already installed here; the packages are checked unpacked instead"
fi
if [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ] && [ -z "$installed" ]; then
  trap 'dpkg -P upd python3-upd libupd-dev libupd1 >/dev/null; rm -rf "$scratch"' EXIT
  dpkg -i "$deb" "${libs[@]}"
  root=
  for p in updenc updrecv updencx; do
    [ "$(command -v $p)" = /usr/bin/$p ] || { echo "$p is not on PATH from /usr/bin"; exit 1; }
    [ "$(man -w $p)" = /usr/share/man/man1/$p.1.gz ] || { echo "man cannot find $p"; exit 1; }
  done
else
  for d in "$deb" "${libs[@]}"; do dpkg-deb -x "$d" "$scratch/root"; done
  root=$scratch/root
fi
bin=$root/usr/bin
programs=$(dpkg-deb -c "$deb" | grep -o 'usr/bin/[^ ]*$' | sed 's|usr/bin/||')
pages=$(dpkg-deb -c "$deb" | grep -o 'usr/share/man/man1/[^ ]*\.1\.gz$')
[ -n "$programs" ] && [ -n "$pages" ] || { echo "no programs or man pages in $deb"; exit 1; }
for f in copyright changelog.gz README.md docs/design.md; do
  [ -f "$root/usr/share/doc/upd/$f" ] || { echo "missing /usr/share/doc/upd/$f"; exit 1; }
done

fail() { echo "installed programs: $*" >&2; exit 1; }
work=$scratch/work
mkdir "$work"
cd "$work"
head -c 300000 /dev/urandom >plain
cp plain update.bin
"$bin/updenc" update.bin
[ "$(stat -c %s update.bin)" = 300006 ] || fail "updenc did not add a 6-byte header"
cmp -s plain update.bin && fail "updenc left the content plain"
"$bin/updinfo" -t update.bin || fail "updinfo does not find the wrapped file intact"
out=$("$bin/updrecv" update.bin)
[ "$out" = $'\r\nNetwork update received.\r' ] || fail "updrecv printed '$out'"
cmp plain update.bin || fail "updrecv did not give the bytes back"
[ ! -e temp.xxx ] || fail "temp.xxx left behind"
# A signed update through the installed programs; libgcrypt, loaded by name, is a declared
# dependency.
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libgcrypt20' <<<"$depends" || fail "upd does not depend on libgcrypt20: $depends"
minisign -G -W -p k.pub -s k.sec >/dev/null
cp plain signed.bin
"$bin/updenc" signed.bin
minisign -S -s k.sec -m signed.bin >/dev/null
"$bin/updinfo" -t --trust k.pub signed.bin || fail "updinfo --trust does not find the signature valid"
out=$("$bin/updrecv" --trust k.pub signed.bin)
[ "$out" = $'\r\nNetwork update received.\r' ] || fail "updrecv --trust printed '$out'"
cmp plain signed.bin || fail "updrecv --trust did not give the bytes back"
[ ! -e signed.bin.minisig ] || fail "updrecv --trust left the signature of what it installed"
: >empty
"$bin/updencx" empty 12 -1
[ "$(stat -c %s empty)" = 91 ] || fail "updencx did not write a 91-byte header"
[ "$(od -An -tx1 -j87 -N4 empty | tr -d ' ')" = 0c00ffff ] || fail "updencx numbers"
# Outputs are captured before grep -q reads them: grep stops at its first match, and under
# pipefail the writer's SIGPIPE would fail the check.
out=$("$bin/updinfo" --json empty)
grep -qF '"form":"extended","status":"ok"' <<<"$out" || fail "updinfo on updencx"
for p in $programs; do
  [ -n "$(dpkg-deb -c "$deb" | grep "usr/share/man/man1/$p.1.gz$")" ] || fail "$p has no man page"
  out=$("$bin/$p" --version) || fail "$p --version"
  grep -qx "$p [0-9.]*" <<<"$out" || fail "$p --version: $out"
  completion=$root/usr/share/bash-completion/completions/$p
  [ -f "$completion" ] || fail "$p has no bash completion"
  bash -c 'source "$1" && complete -p "$2"' - "$completion" "$p" >/dev/null ||
    fail "$completion does not complete $p"
done

for page in $pages; do
  p=$(basename "$page" .1.gz)
  [ -x "$bin/$p" ] || fail "a man page for $p, which is not installed"
  page=$root/$page
  warnings=$(man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $page: $warnings"
  out=$(man -l "$page") || fail "man -l $page"
  grep -q '^SYNOPSIS' <<<"$out" || fail "man -l $page shows no SYNOPSIS"
done

# The library packages: the exports against the committed symbols file (the ABI gate), a C99
# program built with the installed pkg-config file, and the Python package on Debian's python3.
so=$(ls "$root"/usr/lib/*/libupd.so.1)
version=$(dpkg-deb -f "${libs[0]}" Version)
(cd "$scratch" && dpkg-gensymbols -c4 -plibupd1 -v"$version" -e"$so" \
   -I"$src/packaging/libupd1.symbols" -O"$scratch/symbols") || fail "libupd1's symbols changed"
pc=$(dirname "$so")/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror $(PKG_CONFIG_PATH=$pc pkg-config --cflags upd) \
  "$src/tests/consumer/consumer.c" -o consumer $(PKG_CONFIG_PATH=$pc pkg-config --libs upd)
out=$(LD_LIBRARY_PATH=$(dirname "$so") ./consumer) || fail "C consumer"
[ "$out" = "consumer: ok" ] || fail "C consumer: $out"
python=(env PYTHONDONTWRITEBYTECODE=1)
[ -n "$root" ] && python+=(PYTHONPATH="$root/usr/lib/python3/dist-packages" UPD_LIBRARY="$so")
"${python[@]}" /usr/bin/python3 -c '
import sys, upd
data = open(sys.argv[1], "rb").read()
assert upd.restore(upd.wrap(data)) == data
assert upd.verify_file(sys.argv[2]).body_length == 300
' "$work/plain" "$src/testdata/basic-random300.upd" || fail "python3-upd"
# The package's own tests on the installed module, library and header (the cffi declarations
# must match the header that libupd-dev installed).
(cd "$scratch" && "${python[@]}" UPD_HEADER="$root/usr/include/upd/upd.h" \
   UPD_TESTDATA="$src/testdata" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
   "$src/python/tests") || fail "python3-upd's tests"
echo "packages checked: $(basename "$deb") ${libs[*]##*/}"
