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
# 5, 0 for none); SIZES picks sizes by name (for example SIZES="4KiB 64KiB"). Needs hyperfine and GNU time (Debian packages hyperfine and time). A program that is not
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

# name  bytes  hyperfine runs  rounds. The small sizes, where a run is mostly a wait for the disk,
# take several rounds of the one hyperfine run and report the median of the rounds' means, so
# that a burst of another job's writes lands on all commands alike.
sizes=("4KiB 4096 10 5" "64KiB 65536 10 5" "64MiB 67108864 10 1" "1GiB 1073741824 5 1")

# Peak resident set size in KiB of one run of the command.
peak_rss() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

# Appends "name mean-wall cpu" for every command of a hyperfine CSV export to file $2.
collect() {
  awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; next }
    { print $at["command"], $at["mean"], $at["user"] + $at["system"] }' "$1" >>"$2"
}
# The median over the rounds in file $1 of command $2's wall (field 2) or cpu (field 3) seconds.
median_of() {
  awk -v name="$2" -v f="$3" '$1 == name { a[++n] = $f }
    END { for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      print n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }' "$1"
}

have() { [ -x "$bin/$1" ]; }

echo "In a row (hyperfine means, at 4 KiB and 64 KiB the median of 5 rounds' means; updrecv is held"
echo "against the yardstick run after the same preparation as updrecv's, a freshly wrapped file)"
printf '%-6s %-11s %10s %10s %10s %10s %10s %9s\n' size program "wall (s)" "cpu (s)" \
  "wall / dd" "cpu / dd" "wall /" "peak RSS"
printf '%-6s %-11s %10s %10s %10s %10s %10s %9s\n' "" "" "" "" "fsync" "no fsync" "yardstick" \
  "(KiB)"
for entry in "${sizes[@]}"; do
  read -r name bytes runs size_rounds <<<"$entry"
  case " ${SIZES:-$name} " in *" $name "*) ;; *) continue ;; esac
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
  : >means.txt
  for ((r = 1; r <= size_rounds; r++)); do
    hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv times.csv "${commands[@]}" \
      >/dev/null
    collect times.csv means.txt
  done

  fsync_wall=$(median_of means.txt dd_fsync 2)
  dd_cpu=$(median_of means.txt dd 3)
  for p in dd_fsync dd "${programs[@]}"; do
    wall=$(median_of means.txt "$p" 2)
    cpu=$(median_of means.txt "$p" 3)
    yard=0
    case $p in
      updenc | updencx) [ "$small" = 1 ] && yard=$(median_of means.txt yardstick 2) ;;
      updrecv) [ "$small" = 1 ] && yard=$(median_of means.txt yardstick_r 2) ;;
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
        printf "%-6s %-11s %10.4f %10.4f %10.2f %10.2f %10s %9d\n", n, p, w, c, w / fw, c / dc,
          (y > 0 ? sprintf("%.2f", w / y) : ""), r }'
  done
  rm -f file copy temp.xxx
done

if ! have updenc || ! have updrecv || [ "$rounds" = 0 ]; then exit 0; fi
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
  for entry in "${alternate[@]}"; do
    sync
    # Word splitting of the command is intended: the paths hold no blanks.
    # shellcheck disable=SC2086
    t=$({ time ${entry#*=} >/dev/null; } 2>&1)
    echo "${entry%%=*} $t" >>rounds.txt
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
