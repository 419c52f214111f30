#!/usr/bin/env bash
# Times the built programs as whole processes, two ways, and prints the ratios and the peak
# resident memory:
# - in a row: hyperfine runs each command several times on files of 4 KiB, 64 KiB, 64 MiB and
#   1 GiB (warm page cache), beside dd copying the same file and, at 4 KiB and 64 KiB, beside the
#   yardstick (bench/yardstick.c: the same durable replacement with no codec);
# - alternating: rounds of dd, updenc, dd and updrecv on one 1 GiB file, a sync before every
#   run, so each program meets the page cache and disk that the others leave (medians).
#
#   bench/programs.sh [BUILD_DIR [SCRATCH_PARENT]]
#
# BUILD_DIR defaults to build/release (configure it with -DUPD_BUILD_BENCH=ON for the
# yardstick); the scratch directory (about 3 GiB at the peak) is made under SCRATCH_PARENT
# (default $TMPDIR or /tmp) and removed afterwards. ROUNDS sets the alternating rounds (default
# 5). Needs hyperfine and GNU time (Debian packages hyperfine and time). A program that is not
# built is skipped.
set -euo pipefail

build=$(cd "${1:-build/release}" && pwd)
parent=${2:-${TMPDIR:-/tmp}}
rounds=${ROUNDS:-5}
for tool in hyperfine /usr/bin/time dd awk; do
  command -v "$tool" >/dev/null || { echo "programs.sh: $tool is missing" >&2; exit 1; }
done
bin=$build/bin

scratch=$(mktemp -d "$parent/upd-programs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# name  bytes  hyperfine runs
sizes=("4KiB 4096 40" "64KiB 65536 40" "64MiB 67108864 10" "1GiB 1073741824 5")

# Peak resident set size in KiB of one run of the command.
peak_rss() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

# The mean wall, user and system seconds of command NAME in a hyperfine CSV export.
column() {
  awk -F, -v name="$2" -v col="$3" 'NR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; next }
    $1 == name { print $at[col] }' "$1"
}
cpu_of() {
  awk -v u="$(column "$1" "$2" user)" -v s="$(column "$1" "$2" system)" 'BEGIN { print u + s }'
}

have() { [ -x "$bin/$1" ]; }

echo "In a row (hyperfine means; the yardstick column: updrecv against the yardstick run after"
echo "the same preparation as updrecv's, a freshly wrapped file)"
printf '%-6s %-10s %10s %10s %10s %10s %10s %9s\n' size program "wall (s)" "cpu (s)" \
  "wall / dd" "cpu / dd" "wall /" "peak RSS"
printf '%-6s %-10s %10s %10s %10s %10s %10s %9s\n' "" "" "" "" "fsync" "no fsync" "yardstick" \
  "(KiB)"
for entry in "${sizes[@]}"; do
  read -r name bytes runs <<<"$entry"
  head -c "$bytes" /dev/urandom >file
  sync
  cat file >/dev/null
  small=$([ "$bytes" -le 65536 ] && have yardstick && echo 1 || echo 0)

  # One --prepare per command; writeback left over from one run must not be charged to the next.
  commands=(
    --prepare sync -n dd_fsync "dd if=file of=copy bs=1M conv=fsync status=none"
    --prepare sync -n dd "dd if=file of=copy bs=1M status=none"
  )
  programs=()
  # The wrappers and the yardstick wrap the file again on every run, which only adds a header
  # each time.
  if [ "$small" = 1 ]; then
    programs+=(yardstick)
    commands+=(--prepare sync -n yardstick "$bin/yardstick file")
  fi
  if have updenc; then
    programs+=(updenc)
    commands+=(--prepare sync -n updenc "$bin/updenc file")
  fi
  if have updencx; then
    programs+=(updencx)
    commands+=(--prepare sync -n updencx "$bin/updencx file 12 -1")
  fi
  # updrecv needs a freshly wrapped file for every run, and restores the plain one.
  if have updrecv && have updenc; then
    recv_prepare="sh -c 'sync; $bin/updenc file && sync'"
    if [ "$small" = 1 ]; then
      programs+=(yardstick_r)
      commands+=(--prepare "$recv_prepare" -n yardstick_r "$bin/yardstick file")
    fi
    programs+=(updrecv)
    commands+=(--prepare "$recv_prepare" -n updrecv "$bin/updrecv file")
  fi
  hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv times.csv "${commands[@]}" \
    >/dev/null

  fsync_wall=$(column times.csv dd_fsync mean)
  dd_cpu=$(cpu_of times.csv dd)
  for p in dd_fsync dd "${programs[@]}"; do
    wall=$(column times.csv "$p" mean)
    cpu=$(cpu_of times.csv "$p")
    yard=0
    case $p in
      updenc | updencx) [ "$small" = 1 ] && yard=$(column times.csv yardstick mean) ;;
      updrecv) [ "$small" = 1 ] && yard=$(column times.csv yardstick_r mean) ;;
    esac
    case $p in
      dd_fsync) rss=$(peak_rss dd if=file of=copy bs=1M conv=fsync status=none) ;;
      dd) rss=$(peak_rss dd if=file of=copy bs=1M status=none) ;;
      updrecv) "$bin/updenc" file && rss=$(peak_rss "$bin/updrecv" file) ;;
      updencx) rss=$(peak_rss "$bin/updencx" file 12 -1) ;;
      yardstick_r) rss=$(peak_rss "$bin/yardstick" file) ;;
      *) rss=$(peak_rss "$bin/$p" file) ;;
    esac
    awk -v n="$name" -v p="$p" -v w="$wall" -v c="$cpu" -v fw="$fsync_wall" -v dc="$dd_cpu" \
      -v y="$yard" -v r="$rss" 'BEGIN {
        printf "%-6s %-10s %10.4f %10.4f %10.2f %10.2f %10s %9d\n", n, p, w, c, w / fw, c / dc,
          (y > 0 ? sprintf("%.2f", w / y) : ""), r }'
  done
  rm -f file copy temp.xxx
done

if ! have updenc || ! have updrecv; then exit 0; fi
echo
echo "Alternating, 1 GiB, $rounds rounds of dd conv=fsync, updenc, dd, updrecv (medians)"
head -c 1073741824 /dev/urandom >file
TIMEFORMAT='%3R %3U %3S'
: >rounds.txt
alternate=(
  "dd_fsync=dd if=file of=copy bs=1M conv=fsync status=none"
  "updenc=$bin/updenc file"
  "dd=dd if=file of=copy bs=1M status=none"
  "updrecv=$bin/updrecv file"
)
for ((r = 1; r <= rounds; r++)); do
  for spec in "${alternate[@]}"; do
    sync
    # Word splitting of the command is intended: the paths hold no blanks.
    # shellcheck disable=SC2086
    t=$({ time ${spec#*=} >/dev/null; } 2>&1)
    echo "${spec%%=*} $t" >>rounds.txt
  done
done
printf '%-10s %10s %10s %10s %10s   %s\n' program "wall (s)" "cpu (s)" "wall / dd" "cpu / dd" \
  "walls of the rounds"
printf '%-10s %10s %10s %10s %10s\n' "" "" "" "fsync" "no fsync"
awk '
  function median(list, n,    a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { wall[$1] = wall[$1] " " $2; cpu[$1] = cpu[$1] " " ($3 + $4); if (!($1 in seen)) { seen[$1] = 1; order[++k] = $1 } }
  END {
    fw = median(wall["dd_fsync"]); dc = median(cpu["dd"])
    for (i = 1; i <= k; i++) {
      p = order[i]; w = median(wall[p]); c = median(cpu[p])
      printf "%-10s %10.3f %10.3f %10.2f %10.2f  %s\n", p, w, c, w / fw, c / dc, wall[p]
    }
  }' rounds.txt
