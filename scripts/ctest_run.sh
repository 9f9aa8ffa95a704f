#!/usr/bin/env bash
# Runs ctest with the given arguments. The end-to-end tests run real
# daemons, agents and browsers side by side, so a test can lose a race to
# the machine's load; the tests that failed are run once more, two at a time,
# and the run fails only when one of them fails again (or when more than ten
# failed). A test that passed only when run again is never taken for a
# passing one: every first failure is printed whole (its output, then the
# list), the run ends with a warning naming each of them, and their names
# are kept in Testing/Temporary/PassedOnRetry.log of the build folder (empty
# after a run that needed no retry) for whoever runs several suites and
# reports at the very end (make test). A test that skipped itself (GoogleTest's
# GTEST_SKIP, node's skip: the entries' skip code) is no passing one either:
# ctest reports it as "Skipped", and its name is kept in
# Testing/Temporary/Skipped.log, listed at the end as the retries are. A
# test that failed and then skipped itself when run again is a skip, not a
# pass.
# Usage: scripts/ctest_run.sh <ctest build folder> [ctest args...]
set -uo pipefail
dir=${1:?build folder}
shift
here=$(cd "$(dirname "$0")" && pwd)
retried="$dir/Testing/Temporary/PassedOnRetry.log"
skipped="$dir/Testing/Temporary/Skipped.log"
mkdir -p "$dir/Testing/Temporary"
: > "$retried"
: > "$skipped"
out=$(mktemp)
again_out=$(mktemp)
trap 'rm -f "$out" "$again_out"' EXIT
ctest --output-on-failure "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
# skipped_in <ctest output>: the names in ctest's closing list, "The
# following tests did not run:" then "<tab><number> - <name> (Skipped)".
skipped_in() {
  sed -nE 's/^[[:space:]]*[0-9]+ - (.+) \(Skipped\)$/\1/p' "$1"
}
skipped_in "$out" > "$skipped"
if [ "$status" -eq 0 ]; then
  "$here/retried_tests.sh" "$dir"
  exit 0
fi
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
ctest --output-on-failure "$@" --rerun-failed -j 2 2>&1 | tee "$again_out"
status=${PIPESTATUS[0]}
again_skipped=$(skipped_in "$again_out")
[ -z "$again_skipped" ] || printf '%s\n' "$again_skipped" >> "$skipped"
again=""
if [ "$status" -ne 0 ]; then
  "$here/failed_output.sh" "$dir"
  [ -f "$failed" ] && again=$(cut -d: -f2- "$failed")
fi
# The first failures that neither failed nor skipped again passed when run
# again.
for t in $first; do
  grep -qxF -- "$t" <<<"$again" && continue
  grep -qxF -- "$t" <<<"$again_skipped" && continue
  echo "$t" >> "$retried"
done
"$here/retried_tests.sh" "$dir"
exit "$status"
