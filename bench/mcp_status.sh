#!/usr/bin/env bash
# MCP figures: `tools/call status` round trips per second on POST /mcp
# against GET /status on the same daemon (wrk, kept-alive connections on
# loopback; goal: at least 40% of GET /status, as each call is one loopback
# request more), then the list_sessions page timing of mcp_page.cpp.
# Usage: bench/mcp_status.sh [path of tellvane]   (default: the release build)
# BENCH_DAEMON_CPUS and BENCH_WRK_CPUS pin the daemon and wrk (bench/daemon_up.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/tellvane}
[ -x "$bin" ] || { echo "build it first: make build-release" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh installs it)" >&2; exit 1; }
duration=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-16}
threads=${BENCH_THREADS:-2}

. bench/daemon_up.sh
token=$(cat "$home/token")

cat >"$home/mcp.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status","arguments":{}}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Authorization"] = "Bearer $token"
LUA

rate() { awk '/Requests\/sec/ {print $2}'; }
echo "== GET /status: $threads threads, $conns connections, ${duration}s"
status_rps=$("${wrk_pin[@]}" wrk -t"$threads" -c"$conns" -d"${duration}s" "$base/status" | tee >(cat >&2) | rate)
echo "== POST /mcp tools/call status"
mcp_rps=$("${wrk_pin[@]}" wrk -t"$threads" -c"$conns" -d"${duration}s" -s "$home/mcp.lua" "$base/mcp" | tee >(cat >&2) | rate)
ratio=$(awk -v a="$mcp_rps" -v b="$status_rps" 'BEGIN {printf "%.2f", a / b}')
echo "tools/call status: $mcp_rps/s, GET /status: $status_rps/s, ratio $ratio (goal >= 0.40)"
# Each tool call once went back through a fresh loopback connection; what
# the run left behind on the daemon's port says whether any still does.
if command -v ss >/dev/null; then
  echo "sockets in TIME_WAIT on port $port after the run: $(ss -Htan state time-wait "( sport = :$port or dport = :$port )" | wc -l)"
fi

status=0
awk -v r="$ratio" 'BEGIN {exit !(r >= 0.40)}' || status=1
log=$(mktemp)
if cmake --build --preset release --target tellvane_bench_mcp_page >"$log" 2>&1; then
  build/release/bench/tellvane_bench_mcp_page || { echo "bench: tellvane_bench_mcp_page failed" >&2; status=1; }
else
  tail -n 40 "$log" >&2
  echo "bench: tellvane_bench_mcp_page does not build" >&2
  status=1
fi
rm -f "$log"
exit $status
