#!/usr/bin/env bash
# Loads the machine as a busy shared build host does (busy loops and two writers that fsync what
# they write), for a bounded time, optionally around a command whose status it returns.
#
#   bench/load.sh [-l LOOPS] [-t SECONDS] [-d SCRATCH_PARENT] [COMMAND...]
#
# LOOPS busy loops (default 12) and two dd writers, each rewriting a 64 MiB file of its own with
# conv=fsync in a scratch directory under SCRATCH_PARENT (default $TMPDIR or /tmp). Without a
# COMMAND the load runs for SECONDS (default 60); with one it runs until the command ends, at
# most SECONDS (default 3600). Every load process carries its own time limit, so the load ends
# even when this script is killed; the scratch directory is removed on exit.
#
# For example: bench/load.sh cmake --workflow --preset release
set -euo pipefail

loops=12 seconds='' parent=${TMPDIR:-/tmp}
while getopts l:t:d: opt; do
  case $opt in
    l) loops=$OPTARG ;;
    t) seconds=$OPTARG ;;
    d) parent=$OPTARG ;;
    *) echo "usage: $0 [-l LOOPS] [-t SECONDS] [-d SCRATCH_PARENT] [COMMAND...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ -n "$seconds" ] || seconds=$([ $# -gt 0 ] && echo 3600 || echo 60)

scratch=$(mktemp -d -p "$parent" upd-load.XXXXXX)
pids=()
stop() {
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ((i = 0; i < loops; i++)); do
  timeout "$seconds" bash -c 'while :; do :; done' &
  pids+=($!)
done
for w in 1 2; do
  timeout "$seconds" bash -c 'while :; do
      dd if=/dev/zero of="$1" bs=1M count=64 conv=fsync status=none || exit 1
    done' - "$scratch/writer$w" &
  pids+=($!)
done
echo "load.sh: $loops busy loops and 2 fsync writers in $scratch for at most ${seconds}s" >&2

if [ $# -eq 0 ]; then
  wait "${pids[@]}" 2>/dev/null || true
  exit 0
fi
status=0
"$@" || status=$?
exit "$status"
