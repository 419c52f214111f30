#!/bin/sh
# Entries that wine shows from the Linux file system and that no Windows one has: a symbolic-link
# loop and a socket, which wine fails to open with errors the receiver has no mapping for
# (ERROR_CANT_RESOLVE_FILENAME, ERROR_NO_SUCH_DEVICE), a dangling link and a FIFO. None of them is
# an update that could be read and found damaged, so updrecv deletes none: each stays, status 1,
# nothing printed, nothing left behind. Wine could not delete the first three either, so this holds
# the outcome as a user meets it; the mapping of those errors is tested on its own in platform_test.
# The same entries, and a link to a file, under the name temp.xxx beside a valid update: none is a
# regular file the receiver may replace, so each stays as it is (the link's file too), and so does
# the update, status 1.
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
head -c 5000 /dev/urandom >update.bin
wine "$windows/updenc.exe" update.bin </dev/null
cp update.bin wrapped
echo "must stay" >victim
for name in loop socket dangling fifo; do
  mv "work/$name" temp.xxx
  status=0
  wine "$windows/updrecv.exe" update.bin </dev/null >out 2>err || status=$?
  if [ "$status" != 1 ] || [ -s out ] || [ -s err ] || ! cmp -s update.bin wrapped; then
    echo "temp.xxx as $name: status $status (expected 1), stdout '$(cat out)', stderr '$(cat err)'" >&2
    failed=1
  fi
  if ! [ -L temp.xxx ] && ! [ -e temp.xxx ]; then
    echo "temp.xxx as $name: deleted" >&2
    failed=1
  fi
  rm -f temp.xxx
done
ln -s victim temp.xxx
status=0
wine "$windows/updrecv.exe" update.bin </dev/null >out 2>err || status=$?
if [ "$status" != 1 ] || [ -s out ] || ! cmp -s update.bin wrapped || ! [ -L temp.xxx ] ||
  [ "$(cat victim)" != "must stay" ]; then
  echo "temp.xxx as a link to a file: status $status (expected 1), entries: $(ls | tr "\n" " ")" >&2
  failed=1
fi
[ "$failed" = 0 ] && echo "kept: loop socket dangling fifo, as FILE and as temp.xxx"
exit "$failed"
