#!/usr/bin/env python3
"""Start-up of the command line against tmux's: a whole `tellvane ls` process
at BENCH_SESSIONS (200) live sessions against `tmux ls` over the same number
of sessions, and `tellvane --version` against `tmux -V`, each pair run in
turn (A B A B ...) so that the ratio is taken pair by pair; medians of
BENCH_RUNS (40) pairs after a few warm-up runs. Also prints how many shared
libraries the binary needs.

Usage: bench/cli_start.py [path of tellvane]   (default: build/release/tellvane)
Goals: `tellvane ls` <= 1.2 x `tmux ls`; `tellvane --version` <= 2 x `tmux -V`.
Exits 1 when a goal is missed or the set-up fails.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session_bench as sb  # noqa: E402


def timed(argv, env):
    t0 = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    t = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited {r.returncode}: {r.stderr.decode(errors='replace')[:300]}")
    return t * 1000


def paired(a, b, env_a, env_b, runs):
    for _ in range(3):
        timed(a, env_a)
        timed(b, env_b)
    ta, tb, ratios = [], [], []
    for _ in range(runs):
        x = timed(a, env_a)
        y = timed(b, env_b)
        ta.append(x)
        tb.append(y)
        ratios.append(x / y)
    return statistics.median(ta), statistics.median(tb), statistics.median(ratios), min(ratios), max(ratios)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    tellvane = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build/release/tellvane"))
    sessions = sb.env_int("BENCH_SESSIONS", 200)
    runs = sb.env_int("BENCH_RUNS", 40)
    tmp = tempfile.mkdtemp(prefix="tvcli-")
    helper = os.path.join(tmp, "tvbench-helper")
    subprocess.run(["gcc", "-O2", "-o", helper, os.path.join(here, "session_helper.c"), "-lutil"], check=True)
    w = sb.World(helper, tellvane, os.environ.get("BENCH_AGENT", "opencode"), keep=False)
    d = tm = None
    failed = False
    try:
        tm = sb.Tmux(w)
        d = sb.Daemon(w)
        sids, _, errors = sb.spawn_many(d, "idle", sessions, "cli-", 8)
        if errors:
            raise RuntimeError(f"{len(errors)} spawns failed (first: {errors[0]})")
        for i in range(sessions - 1):  # the holder session is one already
            tm.cmd(["new-session", "-d", "-s", f"s{i}", "-x", "120", "-y", "32", w.standin])
        env_tv = dict(d.env)
        env_tm = tm.env()
        libs = subprocess.run(["ldd", tellvane], stdout=subprocess.PIPE, text=True).stdout.count("\n")
        print(f"ldd {tellvane} | wc -l: {libs}")
        load = os.getloadavg()[0]
        rows = [
            (f"`tellvane ls` at {len(sids)} sessions / `tmux ls`", [tellvane, "ls"], tm.argv("ls"), env_tv, env_tm, 1.2),
            ("`tellvane --version` / `tmux -V`", [tellvane, "--version"], ["tmux", "-V"], env_tv, env_tm, 2.0),
        ]
        for name, a, b, ea, eb, goal in rows:
            ma, mb, r, lo, hi = paired(a, b, ea, eb, runs)
            met = r <= goal
            failed |= not met
            print(f"{name}: {ma:.1f} ms / {mb:.1f} ms, ratio {r:.2f} (pairs {lo:.2f}-{hi:.2f}), goal <= {goal}: "
                  f"{'met' if met else 'MISSED'} (load {load:.1f})")
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        failed = True
    finally:
        if d:
            d.close()
        if tm:
            tm.close()
        w.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
