#!/usr/bin/env bash
# Session-core benchmarks (TellVane against tmux and the bare pseudo-terminal),
# measured side by side in one run. `make bench` calls this.
# Usage: bench/run.sh [throughput|spawn|prompt|attach|scale|api|growth ...]   (default: all)
# Exits 1 when a goal is missed, when a benchmark fails to build or run, or when
# one of its runs gives no figure.
# Environment: BENCH_RUNS (5), BENCH_BYTES (104857600), BENCH_ITERATIONS (30),
# BENCH_SESSIONS (50), BENCH_FILL (1048576: what each idle session prints first), BENCH_IDLE_SECONDS (60), BENCH_SECONDS (10, wrk),
# BENCH_AGENT (opencode: the profile the stand-in runs under), BENCH_KEEP=1
# keeps the temporary folder, TELLVANE_BIN (build/release/tellvane),
# BENCH_OUT (build/bench/session-results.md).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${TELLVANE_BIN:-build/release/tellvane}
[ -x "$bin" ] || { echo "build it first: make build-release" >&2; exit 1; }
for tool in tmux wrk gcc python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -O2 -Wall -Wextra -o "$work/tvbench-helper" bench/session_helper.c -lutil
# The session core without the daemon, from the same release build, for the
# throughput benchmark. A build that fails ends the run here, loudly.
live=""
case " ${*:-throughput} " in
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
python3 bench/session_bench.py --helper "$work/tvbench-helper" --tellvane "$bin" ${live:+--live "$live"} --out "$out" "$@"
