#!/usr/bin/env bash
# Runs one node --test file for ctest. Node ends a run whose tests passed or
# were skipped with 0; this ends it with 77 (the entries' SKIP_RETURN_CODE)
# when the run passed and node's report counted a skipped test, so ctest
# reports it as "Skipped". A failing run keeps node's own status. A test
# marked `todo` that fails fails the run too (status 1, the test named): node
# passes it, but this suite holds no test that is let fail
# (node_test/todo_failures.mjs); one that passes is a pass.
#
# Each test has a time limit (NODE_TEST_LIMIT_MS, 150 s unless set; a test's
# own `timeout` option holds over it): a test that hangs on a wait fails and
# is named when its limit runs out, and the file's later tests still run,
# well inside ctest's 300 s for the whole entry. The slowest page test, the
# browser bridge tool's recorded tab, takes 39 s on the shared machine and
# under a minute on a loaded two-core one, where its whole file takes 54 s
# (docs/testing.md). Once the file's tests and hooks are over, its process
# ends (--test-force-exit) even while a test that ran out of its limit still
# holds a child or a timer, and what the test started is stopped as it ends
# (node_test/leftovers.mjs): the entry ends right after the limit named the
# test, not at ctest's.
# Usage: scripts/node_test.sh <node> <test file>
set -uo pipefail
node=${1:?node}
file=${2:?test file}
here=$(cd "$(dirname "$0")" && pwd)
export NODE_TEST_LIMIT_MS=${NODE_TEST_LIMIT_MS:-150000}
out=$(mktemp)
todo=$(mktemp)
trap 'rm -f "$out" "$todo"' EXIT
"$node" --import "$here/node_test/preload.mjs" --test --test-force-exit \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter="$here/node_test/todo_failures.mjs" --test-reporter-destination="$todo" "$file" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
if [ -s "$todo" ]; then
  echo "node_test: todo tests of $file failed (node passes them, this suite does not; mend the test or the code):"
  sed 's/^/  /' "$todo"
  [ "$status" -ne 0 ] || status=1
fi
[ "$status" -eq 0 ] || exit "$status"
if grep -Eq '^ℹ skipped [1-9]' "$out"; then
  exit 77
fi
exit 0
