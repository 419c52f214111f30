#!/usr/bin/env bash
# Times a signed receive against its two yardsticks: `updrecv --trust` beside `updrecv` on the
# same wrapped file and `b2sum` of it (BLAKE2b-512, the hash's own speed), at 4 KiB, 256 MiB and
# 1 GiB, warm page cache, in alternating rounds (each run on a fresh copy of the signed update, a
# sync before it), and prints each command's median wall time and the ratio of `updrecv --trust` to
# the slower yardstick. Medians, because the machine these run on is shared with other jobs.
#
#   bench/signed.sh [BUILD_DIR [SCRATCH_PARENT]]
#
# BUILD_DIR defaults to build/release; the scratch directory (about 3 GiB at the peak) is made
# under SCRATCH_PARENT (default $TMPDIR or /tmp). ROUNDS sets the rounds (default 5), SIZES the
# sizes by name (default "4KiB 256MiB 1GiB": at 4 KiB a run is mostly start-up and the syncs, and
# shows what loading the crypto library costs). Needs minisign and b2sum (coreutils).
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
parent=${2:-${TMPDIR:-/tmp}}
rounds=${ROUNDS:-5}
bin=$build/bin
for tool in minisign b2sum "$bin/updenc" "$bin/updrecv"; do
  command -v "$tool" >/dev/null || { echo "signed.sh: $tool is missing" >&2; exit 1; }
done
scratch=$(mktemp -d "$parent/upd-signed.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir master work
minisign -G -W -p k.pub -s k.sec >/dev/null

# Seconds of wall time of one run of the command, run in work/.
wall() {
  local start end
  start=$(date +%s.%N)
  (cd work && "$@" >/dev/null)
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { sort -n | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# A fresh copy of the signed update in work/, in the page cache, with nothing left to write back.
prepare() {
  rm -f work/*
  cp master/update.bin master/update.bin.minisig work/
  cat work/update.bin >/dev/null
  sync
}

printf '%-7s %-20s %10s %s\n' size command "median (s)" "rounds (s)"
for entry in "4KiB 4096" "256MiB 268435456" "1GiB 1073741824"; do
  read -r name bytes <<<"$entry"
  case " ${SIZES:-4KiB 256MiB 1GiB} " in *" $name "*) ;; *) continue ;; esac
  head -c "$bytes" /dev/urandom >master/update.bin
  "$bin/updenc" master/update.bin
  minisign -S -s k.sec -m master/update.bin >/dev/null
  : >updrecv.t; : >trust.t; : >b2sum.t
  for ((r = 0; r < rounds; r++)); do
    prepare; wall "$bin/updrecv" update.bin >>updrecv.t
    prepare; wall "$bin/updrecv" --trust ../k.pub update.bin >>trust.t
    [ ! -e work/update.bin.minisig ] || { echo "signed.sh: the signed receive failed" >&2; exit 1; }
    prepare; wall b2sum update.bin >>b2sum.t
  done
  for c in updrecv trust b2sum; do
    label=$c
    [ "$c" = trust ] && label="updrecv --trust"
    printf '%-7s %-20s %10s %s\n' "$name" "$label" "$(median <"$c.t")" "$(paste -sd ' ' "$c.t")"
  done
  awk -v t="$(median <trust.t)" -v u="$(median <updrecv.t)" -v b="$(median <b2sum.t)" -v n="$name" \
    'BEGIN { m = u > b ? u : b; printf "%-7s updrecv --trust / slower yardstick = %.2f (goal 1.15)\n", n, t / m }'
done
