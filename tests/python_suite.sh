#!/bin/sh
# Runs the Python package's tests on Debian's interpreter, or says which Debian package is missing
# and exits 77, which ctest reports as a skip.
# Usage: tests/python_suite.sh TESTS_DIR
python=/usr/bin/python3
[ -x "$python" ] || { echo "SKIP: no $python (Debian python3)"; exit 77; }
for need in cffi:python3-cffi pytest:python3-pytest; do
  "$python" -c "import ${need%%:*}" 2>/dev/null ||
    { echo "SKIP: $python cannot import ${need%%:*} (Debian ${need#*:})"; exit 77; }
done
exec "$python" -m pytest -q -p no:cacheprovider "$@"
