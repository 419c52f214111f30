#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from its committed seed corpus; fails on any
# crash, sanitizer report or broken check. Usage: fuzz/run.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz}
seconds=${2:-60}
# Scratch space on tmpfs where there is one: the receiver's target syncs files on every input.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

status=0
for seeds in "$root"/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  mkdir -p "$work/$target"
  log="$work/$target.log"
  # Bodies longer than libFuzzer's default 4 KiB reach the codec's chunk and block edges.
  options=()
  [ "$target" = codec ] && options+=(-max_len=65536)
  # New inputs go to the first directory, a scratch one; the seeds stay as committed.
  if "$build/bin/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 "${options[@]}" \
      -artifact_prefix="$work/$target-" "$work/$target" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log")
    echo "${target}_fuzz: ${runs} executions in ${seconds} s, no failure"
  else
    tail -n 40 "$log"
    mkdir -p "$build/artifacts"
    cp "$work/$target"-* "$build/artifacts/" 2>/dev/null || true
    echo "${target}_fuzz: FAILED (failing input, if any, in $build/artifacts)"
    status=1
  fi
done
exit $status
