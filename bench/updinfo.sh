#!/usr/bin/env bash
# Times updinfo on a wrapped 1 GiB file in the page cache beside `cat FILE >/dev/null` and GNU
# `cksum FILE`, in one hyperfine run, and prints the ratios and updinfo's peak resident memory.
#
#   bench/updinfo.sh [BUILD_DIR [SCRATCH_PARENT [BYTES]]]
#
# BUILD_DIR defaults to build/release; the 1 GiB file is made under SCRATCH_PARENT (default
# $TMPDIR or /tmp) and removed afterwards. Needs hyperfine, GNU time and cksum.
set -euo pipefail

build=$(cd "${1:-build/release}" && pwd)
parent=${2:-${TMPDIR:-/tmp}}
bytes=${3:-1073741824}
for tool in hyperfine /usr/bin/time cksum awk; do
  command -v "$tool" >/dev/null || { echo "updinfo.sh: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d "$parent/upd-updinfo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
head -c "$bytes" /dev/urandom >file
"$build/bin/updenc" file
cat file >/dev/null

# hyperfine sends each command's output to /dev/null.
hyperfine -N --style none --warmup 3 --runs 20 --export-csv times.csv \
  -n cat "cat file" -n updinfo "$build/bin/updinfo file" -n updinfo_t "$build/bin/updinfo -t file" \
  -n cksum "cksum file" >/dev/null

rss=$(/usr/bin/time -v "$build/bin/updinfo" file 2>&1 >/dev/null |
  awk -F': ' '/Maximum resident set size/ {print $2}')
awk -F, -v rss="$rss" 'NR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; next }
  { mean[$1] = $at["mean"]; sd[$1] = $at["stddev"] }
  END {
    printf "%-10s %10s %10s %10s %10s\n", "command", "wall (s)", "stddev", "/ cat", "cksum /"
    n = split("cat updinfo updinfo_t cksum", names, " ")
    for (i = 1; i <= n; i++) {
      p = names[i]
      printf "%-10s %10.4f %10.4f %10.2f %10.2f\n", p, mean[p], sd[p], mean[p] / mean["cat"],
        mean["cksum"] / mean[p]
    }
    printf "updinfo peak RSS: %d KiB\n", rss
  }' times.csv
