#!/usr/bin/env bash
# Sources the bash completion as an interactive shell would and completes command lines of each
# program in a scratch directory; the options it offers must be those that --help lists.
# Usage: check_completion.sh COMPLETION_SCRIPT BIN_DIR
set -euo pipefail
script=$(realpath "$1")
bin=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir sub
: >update.bin
: >other.bin
: >-odd

# shellcheck source=upd
source "$script"

# The completions for the words given, the last being the one completed, sorted, on one line.
complete_words() {
  local line func
  line=$(complete -p "$1") || { echo "no completion for $1"; return 1; }
  func=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$line")
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}

failures=0
expect() {  # expect "WANTED" WORD...
  local wanted=$1 got
  shift
  got=$(complete_words "$@")
  if [ "$got" != "$wanted" ]; then
    echo "completing '$*': got '$got', wanted '$wanted'"
    failures=$((failures + 1))
  fi
}

# The options --help lists: the leading "-x, --long" part of each indented line.
help_options() {
  "$bin/$1" --help | sed -n 's/^  *\(-[^ ,]*\(, -[^ ,]*\)*\).*/\1/p' | tr -d ',' | tr ' ' '\n' |
    sort | paste -sd ' '
}

files='-odd other.bin sub update.bin'
for p in updenc updencx updrecv; do
  expect "$(help_options "$p")" "$p" -
  expect "$files" "$p" ''
  expect 'update.bin' "$p" up
  expect 'sub' "$p" s
  expect '' "$p" update.bin ''       # updenc and updrecv ignore it, updencx takes a number
  expect '' "$p" update.bin -        # no options after the first operand
  expect '--keys' "$p" --k
  expect "$files" "$p" --verbose ''
  expect '-odd' "$p" -- -            # a file that looks like an option
  expect '' "$p" -- update.bin ''
done
expect '' updencx update.bin 12 ''
expect 'update.bin' updrecv --trust up
expect "$files" updrecv --trust k.pub ''
expect 'update.bin' updinfo --trust up
expect '' updencx update.bin 12 -1 ''

expect "$(help_options updinfo)" updinfo -
expect '--json' updinfo --j
expect '-t' updinfo -t                  # "--test" does not start with "-t"
expect '--stdout' updinfo update.bin --s  # options may follow the files
expect "$files" updinfo -t ''
expect 'other.bin' updinfo -c update.bin o
expect '-odd' updinfo -- -
expect '-odd' updinfo -t -- update.bin -o
expect '--no-built-in-keys' updinfo --n

# Key files after --keys: those called *.keys (and directories) when there are any.
: >net.keys
files='-odd net.keys other.bin sub update.bin'
for p in updenc updencx updrecv updinfo; do
  expect 'net.keys sub' "$p" --keys ''
  expect "$files" "$p" --keys net.keys ''
  expect "$(help_options "$p")" "$p" --keys net.keys -
done
rm net.keys
expect '-odd other.bin sub update.bin' updenc --keys ''  # no *.keys: any file

[ "$failures" -eq 0 ] || { echo "$failures completions wrong"; exit 1; }
echo "completions checked for updenc, updencx, updrecv, updinfo"
