#!/usr/bin/env bash
# Wall time of a whole `tellvane ls` process against a running daemon: the
# median, minimum and maximum over BENCH_RUNS runs (default 50), after a few
# warm-up runs. Usage: bench/cli_ls.sh [path of tellvane]   (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/tellvane}
[ -x "$bin" ] || { echo "build it first: make build-release" >&2; exit 1; }
runs=${BENCH_RUNS:-50}

home=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
export TELLVANE_HOME=$home TELLVANE_PORT=$port
cleanup() { "$bin" daemon stop --force >/dev/null 2>&1 || true; rm -rf "$home"; }
trap cleanup EXIT

# The first ls starts the daemon; a few more warm the caches.
for _ in 1 2 3 4 5; do "$bin" ls >/dev/null 2>&1 || true; done
"$bin" status | grep -q running || { echo "daemon did not start; its log:" >&2; cat "$home/daemon.log" >&2; exit 1; }
"$bin" ls >/dev/null 2>"$home/ls.err" || echo "note: ls failed ($(cat "$home/ls.err")); timing the failing call" >&2

python3 - "$bin" "$runs" <<'PY'
import statistics, subprocess, sys, time
bin, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    subprocess.run([bin, "ls"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times.append((time.perf_counter() - t0) * 1000)
print(f"tellvane ls, {runs} runs: median {statistics.median(times):.1f} ms, "
      f"min {min(times):.1f} ms, max {max(times):.1f} ms")
PY
