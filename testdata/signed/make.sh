#!/usr/bin/env bash
# Regenerates the signature vectors in this directory with Debian's minisign, from the committed
# test-only key pairs (made with `minisign -G -W`; never use them for anything else). Ed25519 is
# deterministic and every trusted comment is given, so a second run writes the same bytes.
# manifest.tsv says what each signature of update.bin must give.
set -euo pipefail
cd "$(dirname "$0")"
command -v minisign >/dev/null || { echo "make.sh: minisign is missing (Debian minisign)" >&2; exit 1; }
if [ ! -e trusted.key ]; then
  minisign -G -W -f -p trusted.pub -s trusted.key >/dev/null
  minisign -G -W -f -p other.pub -s other.key >/dev/null
fi
comment=$'timestamp:1798000000\tfile:update.bin\thashed'
sign() {  # KEY OUT COMMENT [minisign options] (signs update.bin)
  local key=$1 out=$2 text=$3
  shift 3
  minisign -S -s "$key.key" -m update.bin -x "$out" -t "$text" "$@" >/dev/null
}
sign trusted good.minisig "$comment"
sign trusted no-file-field.minisig "timestamp:1798000000"
sign trusted other-name.minisig $'timestamp:1798000000\tfile:other.bin\thashed'
sign trusted legacy.minisig $'timestamp:1798000000\tfile:update.bin' -l
sign other untrusted-key.minisig "$comment"
sign trusted control-comment.minisig $'timestamp:1798000000\tfile:update.bin\thashed\t\e[31m\xff\xfe'
# The untrusted comment is not signed: any bytes there change nothing.
{ printf 'untrusted comment: \e]0;x\a\xff\xfe\n'; tail -n 3 good.minisig; } >odd-untrusted-comment.minisig
sed 's/$/\r/' good.minisig >crlf.minisig
# By the other key, with the trusted key's id put in its place.
sign other forged.minisig "$comment"
python3 - forged.minisig trusted.pub <<'PY'
import base64, sys
sig = open(sys.argv[1]).read().split("\n")
key = base64.b64decode(open(sys.argv[2]).read().split("\n")[1])
raw = bytearray(base64.b64decode(sig[1]))
raw[2:10] = key[2:10]
sig[1] = base64.b64encode(bytes(raw)).decode()
open(sys.argv[1], "w").write("\n".join(sig))
PY
# The trusted comment changed after signing.
sed '3s/update.bin/update.bin /' good.minisig >changed-comment.minisig
# A good signature of other bytes.
cp ../basic-abc.upd other-content.bin
minisign -S -s trusted.key -m other-content.bin -x other-content.minisig -t "$comment" >/dev/null
rm other-content.bin
# Files that are no signature.
head -n 2 good.minisig >truncated.minisig
sed '2s/^R/*/' good.minisig >garbled.minisig
: >empty.minisig
cat trusted.pub other.pub >two-keys.pub
