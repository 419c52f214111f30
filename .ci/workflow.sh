#!/usr/bin/env bash
# cmake --workflow --preset PRESET, failing when its tests did not run to their end. CMake 3.25
# counts a test step whose ctest died of a signal (killed by someone else, or by the kernel) as
# passed, and goes on to the next step; ctest's own log is finished only by a ctest that ended.
#
#   .ci/workflow.sh PRESET      (from the top of the source tree)
set -euo pipefail
preset=$1
log=build/$preset/Testing/Temporary/LastTest.log
presets=$(ctest --list-presets)
tested=false
[[ $presets == *"\"$preset\""* ]] && tested=true
rm -f "$log"
cmake --workflow --preset "$preset"
if $tested && ! grep -q '^End testing' "$log" 2>/dev/null; then
  echo "$0: the tests of preset $preset did not run to their end (ctest killed?)" >&2
  exit 1
fi
