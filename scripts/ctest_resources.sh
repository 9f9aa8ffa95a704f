#!/usr/bin/env bash
# Writes the ctest resource file of make test (ctest --resource-spec-file):
# one "chromium" slot per two of the given jobs, at least two. The tests that
# run a real Chromium take a slot each (tests/CMakeLists.txt), so no more of
# them run at once than the cores can carry beside the rest of the suite.
# Usage: scripts/ctest_resources.sh <jobs> <file>
set -euo pipefail
jobs=${1:?jobs}
file=${2:?file}
slots=$(( jobs / 2 ))
# Two at least: a page test mostly waits on the page and the daemon, so two
# of them share two cores well; more would pile up on a small machine.
[ "$slots" -ge 2 ] || slots=2
mkdir -p "$(dirname "$file")"
printf '{"version":{"major":1,"minor":0},"local":[{"chromium":[{"id":"0","slots":%d}]}]}\n' "$slots" > "$file"
