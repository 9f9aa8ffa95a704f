#!/usr/bin/env python3
"""The operator's `tellvane ls` against a daemon that another user floods with
connections that never finish their headers, next to the same daemon idle.

Usage: bench/ls_flood.py [path of tellvane]   (default: the release build)

A release daemon on a temporary home; the wall time of a whole `tellvane ls`
process, BENCH_RUNS times (default 30), first with the daemon idle, then while
a process of uid 65534 (BENCH_FLOOD connections, default 700) holds half-sent
headers open and opens a new one for each the daemon closes. Prints the
medians, the ratio and how many `ls` failed. Needs root (for the second
user). Exits 1 when an `ls` under the flood fails, or when its median is over
BENCH_GOAL (default 3) times the idle one.
"""
import encodings.idna  # noqa: F401  (loaded before the flood drops to a user that cannot read it)
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import start_daemon, stop_daemon  # noqa: E402

STRANGER = 65534


def flood(port, count, ready_w):
    """The child: as uid 65534, `count` half-header connections kept open."""
    os.setgid(STRANGER)
    os.setuid(STRANGER)
    head = ("GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Wait: " % port).encode()

    def one():
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.send(head)
            s.setblocking(False)
            return s
        except OSError:
            return None

    socks = [one() for _ in range(count)]
    os.write(ready_w, b"x")
    import select
    while True:
        live = [s for s in socks if s is not None]
        r, _, _ = select.select(live, [], [], 0.1) if live else ([], [], [])
        again = 0
        for i, s in enumerate(socks):
            if again >= 20:
                break
            if s is None or s in r:
                if s is not None:
                    s.close()
                socks[i] = one()
                again += 1


def time_ls(binary, env, runs):
    times, failed = [], 0
    for _ in range(runs):
        t0 = time.perf_counter()
        r = subprocess.run([binary, "ls"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - t0) * 1000)
        failed += r.returncode != 0
    return times, failed


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/tellvane")
    if not os.access(binary, os.X_OK):
        sys.exit("build it first: make build-release")
    if os.geteuid() != 0:
        sys.exit("needs root: the flood runs as uid 65534")
    runs = int(os.environ.get("BENCH_RUNS", "30"))
    count = int(os.environ.get("BENCH_FLOOD", "700"))
    goal = float(os.environ.get("BENCH_GOAL", "3"))
    tmp = tempfile.mkdtemp(prefix="tv-ls-flood-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    daemon, base, _ = start_daemon(binary, tmp, home)
    port = int(base.rsplit(":", 1)[1])
    env = dict(os.environ, TELLVANE_HOME=home, TELLVANE_PORT=str(port))
    child = None
    try:
        time_ls(binary, env, 3)  # warm
        idle, idle_failed = time_ls(binary, env, runs)
        ready_r, ready_w = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                flood(port, count, ready_w)
            finally:
                os._exit(0)
        os.read(ready_r, 1)
        time.sleep(1)  # the first wave accepted and refused
        flooded, flood_failed = time_ls(binary, env, runs)
    finally:
        if child:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
        stop_daemon(daemon, tmp)
    mi, mf = statistics.median(idle), statistics.median(flooded)
    print("tellvane ls, %d runs each: idle median %.1f ms (min %.1f, max %.1f), %d failed; "
          "under %d half-header connections of uid %d median %.1f ms (min %.1f, max %.1f), %d failed; "
          "ratio %.2f" % (runs, mi, min(idle), max(idle), idle_failed, count, STRANGER, mf, min(flooded),
                          max(flooded), flood_failed, mf / mi))
    if flood_failed or mf > goal * mi:
        print("goal missed: every ls served, median within %.1f x idle" % goal)
        sys.exit(1)


if __name__ == "__main__":
    main()
