#!/usr/bin/env bash
# Times updinfo on a wrapped 1 GiB file three ways and prints the ratios:
# - in the page cache: one hyperfine run of `cat FILE >/dev/null`, `updinfo FILE`,
#   `updinfo -t FILE` and GNU `cksum FILE`;
# - cold (dropped from the page cache before every run): rounds of `updinfo -t FILE` and
#   `dd if=FILE of=/dev/null bs=4M iflag=direct`;
# - restoring into a file: rounds of `updinfo -c FILE >OUT` and `cat FILE >OUT`, the input warm,
#   OUT removed, a sync and an idle pause before every run;
# then updinfo's peak resident memory.
#
#   bench/updinfo.sh [BUILD_DIR [SCRATCH_PARENT [BYTES]]]
#
# BUILD_DIR defaults to build/release; the file (and OUT beside it) is made under SCRATCH_PARENT
# (default $TMPDIR or /tmp) and removed afterwards. ROUNDS sets the rounds (default 5), PAUSE the
# idle seconds before each run that writes (default 5). Needs hyperfine, GNU time and cksum.
set -euo pipefail

build=$(cd "${1:-build/release}" && pwd)
parent=${2:-${TMPDIR:-/tmp}}
bytes=${3:-1073741824}
rounds=${ROUNDS:-5}
pause=${PAUSE:-5}
for tool in hyperfine /usr/bin/time cksum dd awk; do
  command -v "$tool" >/dev/null || { echo "updinfo.sh: $tool is missing" >&2; exit 1; }
done
info=$build/bin/updinfo

scratch=$(mktemp -d "$parent/upd-updinfo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
head -c "$bytes" /dev/urandom >file
"$build/bin/updenc" file
cat file >/dev/null

# hyperfine sends each command's output to /dev/null.
hyperfine -N --style none --warmup 3 --runs 20 --export-csv times.csv \
  -n cat "cat file" -n updinfo "$info file" -n updinfo_t "$info -t file" \
  -n cksum "cksum file" >/dev/null

echo "In the page cache: hyperfine, 20 runs (means)"
awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; next }
  { mean[$1] = $at["mean"]; sd[$1] = $at["stddev"] }
  END {
    printf "%-10s %10s %10s %10s %10s\n", "command", "wall (s)", "stddev", "/ cat", "cksum /"
    n = split("cat updinfo updinfo_t cksum", names, " ")
    for (i = 1; i <= n; i++) {
      p = names[i]
      printf "%-10s %10.4f %10.4f %10.2f %10.2f\n", p, mean[p], sd[p], mean[p] / mean["cat"],
        mean["cksum"] / mean[p]
    }
  }' times.csv

TIMEFORMAT='%3R'
: >rounds.txt
# Appends "NAME WALL" for one run of the rest of the arguments, output to $out (default
# /dev/null); word splitting of the command is intended, the paths hold no blanks.
out=/dev/null
timed() {
  local name=$1 t
  shift
  t=$({ time "$@" >"$out"; } 2>&1)
  echo "$name $t" >>rounds.txt
}
drop() { dd if=file iflag=nocache count=0 status=none; }
for ((r = 1; r <= rounds; r++)); do
  drop
  timed cold_updinfo_t "$info" -t file
  drop
  timed cold_dd_direct dd if=file of=/dev/null bs=4M iflag=direct status=none
done
out=$scratch/out
for ((r = 1; r <= rounds; r++)); do
  for run in c_updinfo c_cat; do
    rm -f out
    sync
    cat file >/dev/null
    sleep "$pause"
    if [ "$run" = c_updinfo ]; then timed "$run" "$info" -c file; else timed "$run" cat file; fi
  done
done
rm -f out

echo
echo "Rounds: $rounds (medians, with each round's wall time)"
awk '
  function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { wall[$1] = wall[$1] " " $2 }
  END {
    printf "%-28s %9s %9s   %s\n", "command", "wall (s)", "ratio", "walls of the rounds"
    line("cold: updinfo -t FILE", "cold_updinfo_t", "cold_dd_direct")
    line("cold: dd bs=4M iflag=direct", "cold_dd_direct", "cold_dd_direct")
    line("updinfo -c FILE >OUT", "c_updinfo", "c_cat")
    line("cat FILE >OUT", "c_cat", "c_cat")
  }
  function line(what, k, base) {
    printf "%-28s %9.3f %9.2f  %s\n", what, median(wall[k]), median(wall[k]) / median(wall[base]), wall[k]
  }' rounds.txt

rss_t=$(/usr/bin/time -v "$info" -t file 2>&1 >/dev/null |
  awk -F': ' '/Maximum resident set size/ {print $2}')
rss_c=$(/usr/bin/time -v "$info" -c file 2>&1 >"$scratch/out" |
  awk -F': ' '/Maximum resident set size/ {print $2}')
echo
echo "updinfo peak RSS: -t $rss_t KiB, -c into a file $rss_c KiB"
