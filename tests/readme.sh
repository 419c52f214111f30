#!/usr/bin/env bash
# Runs what the README tells a newcomer to paste, as pasted:
#   packages               its apt line names exactly the packages of .ci/packages;
#   round-trip BUILD_DIR   the round-trip block, with BUILD_DIR's programs as build/release/bin;
#   library BUILD_DIR      the C example, built as its comment says against BUILD_DIR's library
#                          installed in a scratch prefix, restores a file updenc wrapped.
# A missing tool is a skip (status 77).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
readme=$src/README.md
fail() { echo "readme: $*" >&2; exit 1; }
# The body of the first fenced block opened by $1 after the line matching $2.
block() { awk -v fence="$1" -v after="$2" '
  !seen && $0 ~ after { seen = 1 }
  seen && inside && /^```/ { exit }
  inside { print }
  seen && $0 == fence { inside = 1 }' "$readme"; }

case $1 in
  packages)
    line=$(grep -m1 -E '^(sudo )?apt(-get)? install ' "$readme") || fail "no apt line"
    named=$(sed -E 's/^(sudo )?apt(-get)? install //; s/#.*//' <<<"$line" | tr -s ' ' '\n' |
            sed '/^$/d' | sort)
    listed=$(sed '/^[[:space:]]*#/d' "$src/.ci/packages" | tr -s ' \t' '\n' | sed '/^$/d' | sort)
    [ "$named" = "$listed" ] ||
      fail "the apt line and .ci/packages differ: $(diff <(echo "$named") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
    echo "readme: the apt line names .ci/packages" ;;
  round-trip)
    build=$(realpath "$2")
    code=$(block '```sh' '^## A round trip')
    [ -n "$code" ] || fail "no round-trip block"
    checkout=$(mktemp -d)
    trap 'rm -rf "$checkout"' EXIT
    mkdir -p "$checkout/build/release"
    ln -s "$build/bin" "$checkout/build/release/bin"
    # Without a controlling terminal, as a pasted block may run; the console message then goes
    # to standard output.
    out=$(cd "$checkout" && TMPDIR=$checkout setsid bash -e -c "$code" </dev/null 2>&1) ||
      fail "the block failed: $out"
    tr -d '\r' <<<"$out" | grep -qx 'Network update received.' || fail "no message: $out"
    [ "$(tr -d '\r' <<<"$out" | sed '/^$/d' | sed -n '1p;$p' | tr '\n' ' ')" = "intact same " ] ||
      fail "the block printed: $out"
    echo "readme: the round trip runs as pasted" ;;
  library)
    build=$(realpath "$2")
    command -v pkg-config >/dev/null || { echo "SKIP: pkg-config is missing (Debian pkgconf)"; exit 77; }
    code=$(block '```c' '^## Library')
    comment=$(grep -o '/\* cc app\.c .* \*/' <<<"$code") || fail "no build line in the C example"
    command=${comment#/\* }
    command=${command% \*/}
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    for c in Runtime Development; do
      cmake --install "$build" --prefix "$scratch/prefix" --component "$c" >/dev/null
    done
    libdir=$(dirname "$(find "$scratch/prefix" -name upd.pc)")/..
    cd "$scratch"
    printf '%s\n' "$code" >app.c
    head -c 70000 /dev/urandom >plain
    cp plain update.bin
    "$build/bin/updenc" update.bin
    # As the comment says, with the scratch prefix where an install would put the library.
    PKG_CONFIG_PATH=$libdir/pkgconfig LD_LIBRARY_PATH=$libdir bash -e -c "$command" >out ||
      fail "\"$command\" failed"
    cmp plain out || fail "the example did not print the plain content"
    echo "readme: the C example builds and restores" ;;
  *) fail "usage: $0 packages | round-trip BUILD_DIR | library BUILD_DIR" ;;
esac
