#!/usr/bin/env bash
# Prints the closing warnings of a test run, from what scripts/ctest_run.sh
# left in each build folder: the tests that passed only when run again
# (PassedOnRetry.log) and the tests that skipped themselves (Skipped.log).
# Prints nothing when no test needed a retry and none was skipped. A test on
# the first list is flaky or lost a race to the machine's load: mend it at
# its cause. A test on the second did not check what it stands for on this
# machine.
# Usage: scripts/retried_tests.sh <ctest build folder>...
set -uo pipefail

# names_of <log file name> <folder>...: the names listed in those logs.
names_of() {
  local file=$1 dir t
  shift
  for dir in "$@"; do
    [ -s "$dir/Testing/Temporary/$file" ] || continue
    while IFS= read -r t; do
      [ -n "$t" ] && printf '%s\n' "$t"
    done < "$dir/Testing/Temporary/$file"
  done
}

# warn <what, one> <what, several> <names...>
warn() {
  local one=$1 several=$2
  shift 2
  [ "$#" -gt 0 ] || return 0
  echo
  if [ "$#" -eq 1 ]; then
    echo "ctest_run: WARNING: 1 test $one:"
  else
    echo "ctest_run: WARNING: $# tests $several:"
  fi
  printf '  %s\n' "$@"
}

mapfile -t retried < <(names_of PassedOnRetry.log "$@")
mapfile -t skipped < <(names_of Skipped.log "$@")
warn "passed only when run again" "passed only when run again" "${retried[@]}"
warn "was skipped" "were skipped" "${skipped[@]}"
exit 0
