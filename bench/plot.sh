#!/usr/bin/env bash
# Draws wall time per GiB against file size from the PLOT data of bench/programs.sh, as SVG.
#
#   bench/plot.sh DATA OUT.svg
#
# Needs gnuplot (Debian gnuplot-nox). A command measured twice at one size keeps its last figure
# (programs.sh writes the rounds after the in-a-row means).
set -euo pipefail
data=$1
out=$2
command -v gnuplot >/dev/null || { echo "plot.sh: gnuplot is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One file per command: bytes and seconds per GiB, sorted by size, the last figure for a size.
declare -A titles=(
  [updenc]="updenc" [updencx]="updencx" [updrecv]="updrecv" [yardstick]="yardstick (no codec)"
  [dd_direct]="dd bs=4M oflag=direct conv=fsync" [dd_fsync]="dd bs=1M conv=fsync"
  [dd16]="dd bs=16M iflag=direct oflag=direct conv=fsync" [fio]="fio direct, 4 MiB x 8 in flight"
  [updenc_before]="updenc (BEFORE build)" [updrecv_before]="updrecv (BEFORE build)"
)
plots=()
for name in dd_direct dd16 fio dd_fsync yardstick updenc_before updrecv_before updenc updencx updrecv; do
  awk -v n="$name" '$2 == n { last[$1] = $3 } END { for (b in last) print b, last[b] * 1073741824 / b }' \
    "$data" | sort -n >"$work/$name"
  [ -s "$work/$name" ] && plots+=("'$work/$name' using 1:2 with linespoints title '${titles[$name]}'")
done
[ ${#plots[@]} -gt 0 ] || { echo "plot.sh: no data in $data" >&2; exit 1; }
joined=$(IFS=,; echo "${plots[*]}")
gnuplot <<GP
set terminal svg size 800,500 dynamic font "sans,12"
set output "$out"
set title "Wall time per GiB written durably (a sync and an idle pause before each large run)"
set logscale xy
set xlabel "file size"
set ylabel "seconds per GiB"
set xtics ("4 KiB" 4096, "64 KiB" 65536, "1 MiB" 1048576, "64 MiB" 67108864, "1 GiB" 1073741824)
set grid
set key top right
plot $joined
GP
