#!/usr/bin/env bash
# Prints, after a failed ctest run, each failed test's own output again (its
# last lines), so the end of a long parallel log says why each one failed.
# Usage: scripts/failed_output.sh <ctest build folder> [lines per test]
set -uo pipefail
dir=${1:?build folder}
lines=${2:-120}
failed="$dir/Testing/Temporary/LastTestsFailed.log"
log="$dir/Testing/Temporary/LastTest.log"
[ -f "$failed" ] && [ -f "$log" ] || exit 0
echo
echo "==== the failed tests' output ===="
while IFS=: read -r _ name; do
  [ -n "$name" ] || continue
  echo
  echo "---- $name"
  # A test's block runs from its "Testing:" line to its "Test Failed." line.
  awk -v n="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); on = ($0 == n); next }
    on && /^Test (Failed|Passed)/ { on = 0 }
    on { print }
  ' "$log" | grep -v '^\[       OK \]' | tail -n "$lines"
done < "$failed"
