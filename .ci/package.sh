#!/usr/bin/env bash
# Builds the Debian package from a finished release build, checks it with lintian, installs it
# (dpkg -i when run as root under CI, else unpacked into a scratch directory) and runs the
# installed programs and man pages.
# Usage: .ci/package.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
build=$(realpath "${1:-build/release}")

(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/package/upd_*.deb)
echo "package: $deb"
dpkg-deb --info "$deb"

# Errors fail the run; warnings and notes are shown for the list in docs/building.md.
lintian --fail-on error --display-info "$deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ]; then
  dpkg -i "$deb"
  trap 'dpkg -r upd >/dev/null; rm -rf "$scratch"' EXIT
  root=
  for p in updenc updrecv updencx; do
    [ "$(command -v $p)" = /usr/bin/$p ] || { echo "$p is not on PATH from /usr/bin"; exit 1; }
    [ "$(man -w $p)" = /usr/share/man/man1/$p.1.gz ] || { echo "man cannot find $p"; exit 1; }
  done
else
  dpkg-deb -x "$deb" "$scratch/root"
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
: >empty
"$bin/updencx" empty 12 -1
[ "$(stat -c %s empty)" = 91 ] || fail "updencx did not write a 91-byte header"
[ "$(od -An -tx1 -j87 -N4 empty | tr -d ' ')" = 0c00ffff ] || fail "updencx numbers"
"$bin/updinfo" --json empty | grep -q '"form":"extended","status":"ok"' || fail "updinfo on updencx"
for p in $programs; do
  [ -n "$(dpkg-deb -c "$deb" | grep "usr/share/man/man1/$p.1.gz$")" ] || fail "$p has no man page"
  "$bin/$p" --version | grep -qx "$p [0-9.]*" || fail "$p --version"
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
  man -l "$page" | grep -q '^SYNOPSIS' || fail "man -l $page shows no SYNOPSIS"
done
echo "package checked: $(basename "$deb")"
