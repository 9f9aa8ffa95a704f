#!/usr/bin/env bash
# Prints the warning for the tests that passed only when run again, from the
# PassedOnRetry.log that scripts/ctest_run.sh left in each build folder;
# prints nothing when no test needed a retry. A test on this list is flaky
# or lost a race to the machine's load: mend it at its cause.
# Usage: scripts/retried_tests.sh <ctest build folder>...
set -uo pipefail
names=()
for dir in "$@"; do
  log="$dir/Testing/Temporary/PassedOnRetry.log"
  [ -s "$log" ] || continue
  while IFS= read -r t; do
    [ -n "$t" ] && names+=("$t")
  done < "$log"
done
[ "${#names[@]}" -gt 0 ] || exit 0
echo
if [ "${#names[@]}" -eq 1 ]; then
  echo "ctest_run: WARNING: 1 test passed only when run again:"
else
  echo "ctest_run: WARNING: ${#names[@]} tests passed only when run again:"
fi
printf '  %s\n' "${names[@]}"
