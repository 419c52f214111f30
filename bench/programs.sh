#!/usr/bin/env bash
# Times the built programs as whole processes on files of 4 KiB, 64 MiB and 1 GiB (warm page
# cache) beside dd copying the same file, and prints the ratios and the peak resident memory.
#
#   bench/programs.sh [BUILD_DIR [SCRATCH_PARENT]]
#
# BUILD_DIR defaults to build/release; the scratch directory (about 3 GiB at the peak) is made
# under SCRATCH_PARENT (default $TMPDIR or /tmp) and removed afterwards. Needs hyperfine and GNU
# time (Debian packages hyperfine and time). A program that is not built is skipped.
set -euo pipefail

build=$(cd "${1:-build/release}" && pwd)
parent=${2:-${TMPDIR:-/tmp}}
for tool in hyperfine /usr/bin/time dd awk; do
  command -v "$tool" >/dev/null || { echo "programs.sh: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d "$parent/upd-programs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# name  bytes  hyperfine runs
sizes=("4KiB 4096 40" "64MiB 67108864 10" "1GiB 1073741824 5")

# Peak resident set size in KiB of one run of the command.
peak_rss() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

# The mean wall, user and system seconds of command NAME in a hyperfine CSV export.
column() {
  awk -F, -v name="$2" -v col="$3" 'NR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; next }
    $1 == name { print $at[col] }' "$1"
}

printf '%-6s %-8s %10s %10s %12s %14s %9s\n' size program "wall (s)" "cpu (s)" "wall / dd" "cpu / dd" "peak RSS"
printf '%-6s %-8s %10s %10s %12s %14s %9s\n' "" "" "" "" "fsync" "no fsync" "(KiB)"
for entry in "${sizes[@]}"; do
  read -r name bytes runs <<<"$entry"
  head -c "$bytes" /dev/urandom >file
  sync
  cat file >/dev/null

  # One --prepare per command; writeback left over from one run must not be charged to the next.
  commands=(
    --prepare sync -n dd_fsync "dd if=file of=copy bs=1M conv=fsync status=none"
    --prepare sync -n dd "dd if=file of=copy bs=1M status=none"
  )
  programs=()
  # updenc wraps the file again on every run, which only adds 6 bytes each time.
  if [ -x "$build/bin/updenc" ]; then
    programs+=(updenc)
    commands+=(--prepare sync -n updenc "$build/bin/updenc file")
  fi
  # updrecv needs a freshly wrapped file for every run, and restores the plain one.
  if [ -x "$build/bin/updrecv" ] && [ -x "$build/bin/updenc" ]; then
    programs+=(updrecv)
    commands+=(--prepare "sh -c 'sync; $build/bin/updenc file && sync'" -n updrecv
      "$build/bin/updrecv file")
  fi
  hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv times.csv "${commands[@]}" \
    >/dev/null

  fsync_wall=$(column times.csv dd_fsync mean)
  dd_cpu=$(awk -v u="$(column times.csv dd user)" -v s="$(column times.csv dd system)" \
    'BEGIN { print u + s }')
  for p in dd_fsync dd "${programs[@]}"; do
    wall=$(column times.csv "$p" mean)
    cpu=$(awk -v u="$(column times.csv "$p" user)" -v s="$(column times.csv "$p" system)" \
      'BEGIN { print u + s }')
    case $p in
      dd_fsync) rss=$(peak_rss dd if=file of=copy bs=1M conv=fsync status=none) ;;
      dd) rss=$(peak_rss dd if=file of=copy bs=1M status=none) ;;
      updrecv) "$build/bin/updenc" file && rss=$(peak_rss "$build/bin/updrecv" file) ;;
      *) rss=$(peak_rss "$build/bin/$p" file) ;;
    esac
    awk -v n="$name" -v p="$p" -v w="$wall" -v c="$cpu" -v fw="$fsync_wall" -v dc="$dd_cpu" \
      -v r="$rss" 'BEGIN { printf "%-6s %-8s %10.4f %10.4f %12.2f %14.2f %9d\n", n, p, w, c, w / fw, c / dc, r }'
  done
  rm -f file copy temp.xxx
done
