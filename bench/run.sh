#!/usr/bin/env bash
# Every session and scale figure of bench/README.md in one command (`make
# bench` calls this after the release build):
#   throughput spawn prompt startup attach scale api  session core against tmux
#   growth                                            and the bare terminal
#   attachmem                                         the daemon's memory after
#                                                     viewers that never read
#                                                     (session_bench.py)
#   attachcpu                                         the daemon's CPU for one
#                                                     attach opened and closed
#                                                     (session_bench.py)
#   discovery listing status restore                  sessions at scale
#                                                     (scale.sh)
#   cli                                               command-line start-up
#                                                     against tmux (cli_start.py)
#   mcp                                               MCP calls against GET /status
#                                                     (mcp_status.sh)
# Usage: bench/run.sh [name ...]   (default: all of them)
# Exits 1 when a goal is missed, when a benchmark fails to build or run, or when
# one of its runs gives no figure; the others still run, and the failed ones
# are named at the end.
# Environment: BENCH_RUNS (5), BENCH_BYTES (104857600), BENCH_ITERATIONS (30),
# BENCH_SESSIONS (50), BENCH_FILL (1048576: what each idle session prints first), BENCH_IDLE_SECONDS (60), BENCH_SECONDS (10, wrk),
# BENCH_AGENT (opencode: the profile the stand-in runs under), BENCH_VIEWERS (60)
# and BENCH_VIEW_BYTES (67108864) for attachmem, BENCH_ATTACHES (400) for attachcpu, BENCH_KEEP=1
# keeps the temporary folder, TELLVANE_BIN (build/release/tellvane),
# BENCH_OUT (build/bench/session-results.md); scale.sh, cli_start.py and
# mcp_status.sh read their own (see their headers).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${TELLVANE_BIN:-build/release/tellvane}
[ -x "$bin" ] || { echo "build it first: make build-release" >&2; exit 1; }
for tool in tmux wrk gcc python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

session=() scale=() other=()
for name in "${@:-throughput spawn prompt startup attach scale api growth attachmem attachcpu discovery listing status restore cli mcp}"; do
  for n in $name; do
    case "$n" in
      throughput | spawn | prompt | startup | attach | scale | api | growth | attachmem | attachcpu) session+=("$n") ;;
      discovery | listing | status | restore) scale+=("$n") ;;
      cli | mcp) other+=("$n") ;;
      *) echo "bench: unknown benchmark $n" >&2; exit 2 ;;
    esac
  done
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()

if [ ${#session[@]} -gt 0 ]; then
  gcc -O2 -Wall -Wextra -o "$work/tvbench-helper" bench/session_helper.c -lutil
  # The session core without the daemon, from the same release build, for the
  # throughput benchmark. A build that fails ends the run here, loudly.
  live=""
  case " ${session[*]} " in
    *" throughput "*)
      if ! cmake --build --preset release --target tellvane_bench_live >"$work/live-build.log" 2>&1; then
        tail -n 40 "$work/live-build.log" >&2
        echo "bench: tellvane_bench_live does not build" >&2
        exit 1
      fi
      live=build/release/bench/tellvane_bench_live
      ;;
  esac
  out=${BENCH_OUT:-build/bench/session-results.md}
  mkdir -p "$(dirname "$out")"
  python3 bench/session_bench.py --helper "$work/tvbench-helper" --tellvane "$bin" ${live:+--live "$live"} \
    --out "$out" "${session[@]}" || failed+=("${session[*]}")
fi
if [ ${#scale[@]} -gt 0 ]; then
  TELLVANE_BIN="$bin" bench/scale.sh "${scale[@]}" || failed+=("${scale[*]}")
fi
for n in "${other[@]}"; do
  case "$n" in
    cli) python3 bench/cli_start.py "$bin" || failed+=(cli) ;;
    mcp) bench/mcp_status.sh "$bin" || failed+=(mcp) ;;
  esac
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: failed or missed a goal: ${failed[*]}" >&2
  exit 1
fi
