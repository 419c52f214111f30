#!/bin/sh
# Files cross between the platforms: what the Linux updenc wraps, the Windows updrecv installs,
# and the other way round; both wrappers write the same bytes.
# usage: round_trip.sh LINUX_BIN_DIR WINDOWS_BIN_DIR
set -eu
export WINEDEBUG=-all
linux=$1
windows=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
printf '\r\nNetwork update received.\r\n' >message
# Sizes at the key period and the read chunk's edges.
for size in 0 1 8 57 1048577 3000000; do
  head -c "$size" /dev/urandom >plain
  cp plain by_linux
  cp plain by_windows
  "$linux/updenc" by_linux
  wine "$windows/updenc.exe" by_windows </dev/null
  cmp by_linux by_windows

  wine "$windows/updrecv.exe" by_linux </dev/null >out
  cmp message out
  cmp plain by_linux
  "$linux/updrecv" by_windows >out
  cmp message out
  cmp plain by_windows
  if [ "$(ls)" != "$(printf 'by_linux\nby_windows\nmessage\nout\nplain')" ]; then
    echo "left behind after size $size:" "$(ls)" >&2
    exit 1
  fi
done
echo "round trip passed for 6 sizes"
