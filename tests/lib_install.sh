#!/usr/bin/env bash
# Installs a build's library into a scratch prefix and builds C99 programs against the installed
# tree: with pkg-config (shared, and static with Libs.private) and with find_package(upd).
# Also checks that the shared library exports only upd_* and that the Python package lands where
# Debian's python3 looks. With --symbols, checks instead that packaging/libupd1.symbols lists
# exactly what the library exports (the ABI gate). A missing tool is a skip (status 77).
# Usage: tests/lib_install.sh [--symbols] BUILD_DIR
set -euo pipefail
symbols=false
[ "$1" != --symbols ] || { symbols=true; shift; }
build=$(realpath "$1")
skip() { echo "SKIP: $*"; exit 77; }
if $symbols; then
  command -v dpkg-gensymbols >/dev/null || skip "dpkg-gensymbols is missing (Debian dpkg-dev)"
else
  command -v pkg-config >/dev/null || skip "pkg-config is missing (Debian pkgconf)"
fi
src=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "lib_install: $*" >&2; exit 1; }

prefix=$scratch/prefix
for c in Runtime Development; do
  cmake --install "$build" --prefix "$prefix" --component "$c" >/dev/null
done
so=$(find "$prefix" -name 'libupd.so.1' -type l)
[ -n "$so" ] || fail "no libupd.so.1 installed"
libdir=$(dirname "$so")
[ -f "$prefix/include/upd/upd.h" ] || fail "no header installed"
[ "$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = libupd.so.1 ] || fail "soname"
# Nothing but the C library: no C++ runtime, no libgcc_s.
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = libc.so.6 ] || fail "libupd.so.1 needs $(echo $needed)"

cd "$scratch"
if $symbols; then
  version=$(sed -n 's/^#define UPD_VERSION_STRING "\(.*\)"/\1/p' "$prefix/include/upd/upd.h")
  dpkg-gensymbols -c4 -q -plibupd1 -v"$version" -e"$so" -I"$src/../packaging/libupd1.symbols" \
    -O"$scratch/symbols" || fail "exported symbols differ from packaging/libupd1.symbols"
  echo "lib_install: the symbols file lists the exports"
  exit 0
fi

# The dynamic symbol table holds the C API and the version node, nothing else.
others=$(nm -D --defined-only "$so" | awk '{print $3}' |
  grep -v -e '^upd_[a-z0-9_]*@@UPD_1\(\.[0-9]*\)\?$' -e '^UPD_1\(\.[0-9]*\)\?$' || true)
[ -z "$others" ] || fail "exported beyond upd_*: $others"
count=$(nm -D --defined-only "$so" | grep -c ' upd_')
[ "$count" -eq "$(grep -c '^UPD_API' "$src/../include/upd/upd.h")" ] || fail "$count exports"

export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion upd)" = "$(sed -n 's/^#define UPD_VERSION_STRING "\(.*\)"/\1/p' "$prefix/include/upd/upd.h")" ] ||
  fail "pkg-config --modversion"
flags=(-std=c99 -Wall -Wextra -Wpedantic -Werror)
# shellcheck disable=SC2046
cc "${flags[@]}" $(pkg-config --cflags upd) "$src/consumer/consumer.c" -o pc_shared $(pkg-config --libs upd)
LD_LIBRARY_PATH=$libdir ./pc_shared >/dev/null || fail "pkg-config shared consumer"
# ldd's output is captured before it is searched: a reader that stops at its first match may
# kill ldd with SIGPIPE, which pipefail turns into a failure.
loads=$(LD_LIBRARY_PATH=$libdir ldd ./pc_shared)
grep -qF "$libdir/libupd.so.1" <<<"$loads" || fail "pc_shared does not load the installed library"
# Static: the archive by name, then what pkg-config --static says it needs, which is no C++ runtime.
static_libs=$(pkg-config --static --libs upd)
grep -q stdc++ <<<"$static_libs" && fail "pkg-config --static names the C++ runtime: $static_libs"
# shellcheck disable=SC2046
cc "${flags[@]}" $(pkg-config --cflags upd) "$src/consumer/consumer.c" -o pc_static \
  "$libdir/libupd.a" $(pkg-config --static --libs-only-other --libs-only-l upd | sed 's/-lupd//')
loads=$(ldd ./pc_static)
grep -q libupd <<<"$loads" && fail "pc_static loads libupd"
./pc_static >/dev/null || fail "pkg-config static consumer"

cmake -S "$src/consumer" -B cm -DCMAKE_PREFIX_PATH="$prefix" >/dev/null || fail "find_package(upd)"
cmake --build cm >/dev/null || fail "find_package build"
LD_LIBRARY_PATH=$libdir cm/consumer_shared >/dev/null || fail "find_package shared consumer"
cm/consumer_static >/dev/null || fail "find_package static consumer"
# A later major version must not satisfy the request.
cat >v2.cmake <<EOT
find_package(upd 2 QUIET PATHS "$prefix" NO_DEFAULT_PATH)
if(upd_FOUND)
  message(FATAL_ERROR "version 2 requested, found \${upd_VERSION}")
endif()
EOT
cmake -P v2.cmake || fail "SameMajorVersion"

# The Python package where Debian's /usr/bin/python3 looks under /usr/local.
if [ -x /usr/bin/python3 ]; then
  site=$(/usr/bin/python3 -c 'import site; print(site.getsitepackages()[0])')
  case $site in
    /usr/local/*)
      DESTDIR=$scratch/root cmake --install "$build" --prefix /usr/local --component python >/dev/null
      [ -f "$scratch/root$site/upd/__init__.py" ] || fail "the Python package is not in $site" ;;
    *) echo "lib_install: /usr/bin/python3 is not Debian's (it looks in $site first); its place not checked" ;;
  esac
else
  echo "lib_install: no /usr/bin/python3 (Debian python3): the Python package's place not checked"
fi
echo "lib_install: ok"
