# Sourced by the HTTP benchmarks: starts "$bin" as a daemon on a temporary
# home and a free port, waits until GET /status answers, and sets home, port,
# pid and base; the daemon and its home go when the script exits.
home=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
# BENCH_DAEMON_CPUS puts the daemon on cores of its own, BENCH_WRK_CPUS the
# load generator (through $wrk_pin) on others, so that a rate is the server's.
daemon_pin=()
[ -n "${BENCH_DAEMON_CPUS:-}" ] && daemon_pin=(taskset -c "$BENCH_DAEMON_CPUS")
wrk_pin=()
[ -n "${BENCH_WRK_CPUS:-}" ] && wrk_pin=(taskset -c "$BENCH_WRK_CPUS")
TELLVANE_HOME=$home TELLVANE_PORT=$port "${daemon_pin[@]}" "$bin" daemon >"$home/stdout.log" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"; }
trap cleanup EXIT

base="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  curl -fs "$base/status" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "$base/status" >/dev/null || { echo "daemon did not answer; its output:" >&2; cat "$home/stdout.log" >&2; exit 1; }
