#!/usr/bin/env bash
# Runs ctest with the given arguments. The end-to-end tests run real
# daemons, agents and browsers side by side, so a test can lose a race to
# the machine's load; the tests that failed are run once more, two at a time,
# and the run fails only when one of them fails again (or when more than ten
# failed). Every first failure is still printed whole (its output, then the
# list at the end), so a race that the second run hides stays in the log.
# Usage: scripts/ctest_run.sh <ctest build folder> [ctest args...]
set -uo pipefail
dir=${1:?build folder}
shift
here=$(cd "$(dirname "$0")" && pwd)
ctest --output-on-failure "$@" && exit 0
failed="$dir/Testing/Temporary/LastTestsFailed.log"
[ -s "$failed" ] || exit 1
"$here/failed_output.sh" "$dir"
first=$(cut -d: -f2- "$failed")
count=$(wc -l < "$failed")
if [ "$count" -gt 10 ]; then
  echo "ctest_run: $count tests failed; not running them again"
  exit 1
fi
echo
echo "==== running the $count failed tests again, two at a time ===="
if ctest --output-on-failure "$@" --rerun-failed -j 2; then
  echo
  echo "ctest_run: these tests failed in the parallel run and passed when run again:"
  printf '  %s\n' $first
  exit 0
fi
"$here/failed_output.sh" "$dir"
exit 1
