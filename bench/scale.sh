#!/usr/bin/env bash
# Sessions at scale (bench/sessions_scale.py): discovery, listing, status and
# restore, each against its peer or floor in one run.
# Usage: bench/scale.sh [--before OLD_TELLVANE] [discovery|listing|status|restore ...]
# Environment: TELLVANE_BIN (build/release/tellvane), BENCH_SECONDS (10, wrk),
# BENCH_RUNS (3), BENCH_IDLE_SECONDS (30), BENCH_DISCOVERY (200,500),
# BENCH_RESTORE (500), BENCH_SERVER_CPUS (0,1), BENCH_WRK_CPUS (2,3; also the listing's wrk),
# BENCH_DAEMON_CPUS (the daemon of listing and restore, unpinned when unset), BENCH_KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${TELLVANE_BIN:-build/release/tellvane}
[ -x "$bin" ] || { echo "build it first: make build-release" >&2; exit 1; }
for tool in wrk gcc python3 taskset curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -O2 -Wall -Wextra -o "$work/tvbench-helper" bench/session_helper.c -lutil
gcc -O2 -Wall -Wextra -D_GNU_SOURCE -o "$work/status_floor" bench/status_floor.c -lpthread
before=()
if [ "${1:-}" = "--before" ]; then
  before=(--before "$2")
  shift 2
fi
python3 bench/sessions_scale.py --helper "$work/tvbench-helper" --floor "$work/status_floor" --tellvane "$bin" \
  "${before[@]}" "$@"
