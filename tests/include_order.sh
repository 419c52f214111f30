#!/usr/bin/env bash
# Fails when an #include runs against the layers, or when components include one another in a
# circle: a component is a header with the sources that implement it (file.h, file.cc,
# file_linux.cc and file_windows.cc are one, as are simd.h, simd_x86.cc and simd_none.cc; a
# header such as native_windows.h is a component of its own), so file.cc including a header
# that includes file.h is a circle too.
# Each layer below may include only itself and the layers named after it; tests/, fuzz/ and
# bench/ sit on top and may include anything. A quoted include is looked up under lib/, the
# checkout and include/; one found in none (the build's generated headers) is not followed.
# Usage: include_order.sh [SOURCE_DIR]; include_order.sh --planted SOURCE_DIR checks that a copy
# of SOURCE_DIR's lib/ with an upward include, and one with a circle, each fail.
set -euo pipefail
shopt -s extglob
if [ "${1:-}" = --planted ]; then
  self=$(realpath "$0")
  from=$(cd "$2" && pwd)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  plant() {  # $1: a name for the case; $2: the file; $3: the line appended to it
    rm -rf "$scratch/src" && mkdir "$scratch/src"
    cp -R "$from/lib" "$from/include" "$scratch/src/"
    echo "$3" >>"$scratch/src/$2"
    if "$self" "$scratch/src" >/dev/null 2>"$scratch/err"; then
      echo "include_order: $1 went unnoticed" >&2
      exit 1
    fi
    echo "include_order: $1 caught: $(head -1 "$scratch/err")"
  }
  plant "an upward include" lib/codec/crc.h '#include "flows/wrap.h"'
  plant "a circle" lib/platform/status.h '#include "platform/console.h"'
  exit 0
fi
src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$src"

declare -A may=(
  [codec]="codec"
  [platform]="platform"
  [trust]="trust platform"
  [flows]="flows codec platform trust"
  [api]="api"
  [libupd]="libupd api codec"
  [programs]="programs flows codec platform trust"
  [top]="*"
)
layer() {
  case $1 in
    lib/codec/*) echo codec ;;
    lib/platform/*) echo platform ;;
    lib/trust/*) echo trust ;;
    lib/flows/*) echo flows ;;
    lib/libupd/*) echo libupd ;;
    include/*) echo api ;;
    programs/*) echo programs ;;
    *) echo top ;;
  esac
}

component() {
  local c=${1%.*} base
  base=${c%_@(posix|windows|linux|none|x86)}
  if [[ $1 == *.h || -f $c.h || ! -f $base.h ]]; then echo "$c"; else echo "$base"; fi
}

faults=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r -d '' file; do
  from=$(layer "$file")
  while IFS= read -r name; do
    target=""
    for root in lib/ "" include/; do
      if [ -f "$root$name" ]; then target=$root$name; break; fi
    done
    [ -n "$target" ] || continue
    [ "$(component "$file")" = "$(component "$target")" ] ||
      echo "$(component "$file") $(component "$target")" >>"$edges"
    to=$(layer "$target")
    allowed=${may[$from]}
    if [ "$allowed" != "*" ] && [[ " $allowed " != *" $to "* ]]; then
      echo "include_order: $file ($from) includes $target ($to)" >&2
      faults=$((faults + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find lib include programs tests fuzz bench -type f \
           \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) -print0 2>/dev/null)

# tsort names the files of a circle on stderr.
if ! tsort "$edges" >/dev/null 2>"$edges.loop"; then
  sed -E 's/^tsort: .*input contains a loop:$/include_order: these include one another in a circle:/
          s/^tsort: /  /' "$edges.loop" >&2
  faults=$((faults + 1))
fi
rm -f "$edges.loop"
[ "$faults" -eq 0 ] || exit 1
echo "include_order: $(wc -l <"$edges") includes, each down the layers, none in a circle"
