#!/usr/bin/env bash
# Daemon HTTP figures: GET /status requests per second over kept-alive
# connections (wrk on loopback), then the idle daemon's CPU use and RSS.
# Usage: bench/http_status.sh [path of tellvane]   (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/tellvane}
[ -x "$bin" ] || { echo "build it first: make build-release" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh installs it)" >&2; exit 1; }
duration=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-32}
threads=${BENCH_THREADS:-2}
idle_secs=${BENCH_IDLE_SECONDS:-10}

. bench/daemon_up.sh
url="$base/status"

echo "== GET /status, keep-alive: $threads threads, $conns connections, ${duration}s"
wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "$url"

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
sleep 2
t0=$(ticks)
sleep "$idle_secs"
t1=$(ticks)
rss=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$pid/status")
threads_now=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
echo "== idle for ${idle_secs}s"
awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$idle_secs" 'BEGIN { printf "cpu: %.3f%% of one core\n", (b - a) / hz / s * 100 }'
echo "rss: $rss"
echo "threads: $threads_now"
