#!/bin/sh
# Entries that wine shows from the Linux file system and that no Windows one has: a symbolic-link
# loop and a socket, which wine fails to open with errors the receiver has no mapping for
# (ERROR_CANT_RESOLVE_FILENAME, ERROR_NO_SUCH_DEVICE), a dangling link and a FIFO. None of them is
# an update that could be read and found damaged, so updrecv deletes none: each stays, status 1,
# nothing printed, nothing left behind. Wine could not delete the first three either, so this holds
# the outcome as a user meets it; the mapping of those errors is tested on its own in platform_test.
# usage: unix_entries.sh WINDOWS_BIN_DIR
set -eu
export WINEDEBUG=-all
windows=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir work
ln -s loop work/loop
ln -s nowhere work/dangling
mkfifo work/fifo
perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Local => "work/socket", Listen => 1) or die "socket: $!\n"'
failed=0
for name in loop socket dangling fifo; do
  status=0
  (cd work && wine "$windows/updrecv.exe" "$name" </dev/null >../out 2>../err) || status=$?
  if [ "$status" != 1 ] || [ -s out ] || [ -s err ]; then
    echo "$name: status $status (expected 1), stdout '$(cat out)', stderr '$(cat err)'" >&2
    failed=1
  fi
  if ! [ -L "work/$name" ] && ! [ -e "work/$name" ]; then
    echo "$name: deleted" >&2
    failed=1
  fi
done
if [ "$(ls work)" != "$(printf 'dangling\nfifo\nloop\nsocket')" ]; then
  echo "entries afterwards:" "$(ls work)" >&2
  failed=1
fi
[ "$failed" = 0 ] && echo "kept: loop socket dangling fifo"
exit "$failed"
