#!/usr/bin/env bash
# Runs one node --test file for ctest. Node ends a run whose tests passed or
# were skipped with 0; this ends it with 77 (the entries' SKIP_RETURN_CODE)
# when the run passed and node's report counted a skipped test, so ctest
# reports it as "Skipped". A failing run keeps node's own status.
# Usage: scripts/node_test.sh <node> <test file>
set -uo pipefail
node=${1:?node}
file=${2:?test file}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$node" --test --test-reporter=spec "$file" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
if grep -Eq '^ℹ skipped [1-9]' "$out"; then
  exit 77
fi
exit 0
