#!/usr/bin/env python3
"""Sessions at scale, each figure against its peer or floor in one run:

  discovery  idle CPU of OpenCode sessions (conversation discovery running)
             against the same number of Claude Code sessions (none)
  listing    GET /sessions at 50 sessions that printed 1 MiB each, wrk -c32,
             this build against --before; resident memory per session; at one
             connection, 50 against 500 sessions
  status     GET /status against bench/status_floor.c, both pinned to the same
             cores, wrk on others
  restore    a daemon killed with its sessions live, started again: until every
             orphaned session is back and idle, this build against --before

bench/scale.sh compiles the helpers and calls this; bench/README.md has the
goals and the last figures. Exits 1 when a goal of this build is missed. Standard library only.
"""

import argparse
import http.client
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session_bench as sb  # noqa: E402

ROWS = []
MISSED = []


def row(*cells):
    ROWS.append(cells)
    print(" | ".join(str(c) for c in cells), flush=True)


def goal(ok, what):
    """The goal's cell of a row; a missed goal makes the run end with status 1."""
    if not ok:
        MISSED.append(what)
    return f"{what}: " + ("met" if ok else "**missed**")


def enable_agent(d, agent):
    """Turns the agent on as Agents management would, in the database."""
    import sqlite3
    db = sqlite3.connect(os.path.join(d.home, "tellvane.db"), timeout=10)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000000000Z", time.gmtime())
    db.execute("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, '1', ?)",
               ("agent.enabled." + agent, stamp))
    db.commit()
    db.close()


def spawn_agent(d, agent, mode, count, prefix):
    """`count` sessions of `agent` from eight client threads; the sids."""
    d.world.agent = agent
    enable_agent(d, agent)
    sids, secs, errors = sb.spawn_many(d, mode, count, prefix, 8)
    if errors:
        raise RuntimeError(f"{len(errors)} spawns failed, first: {errors[0]}")
    return sids


def settle(d, sids, limit=120):
    t = sb.wait_idle(d, sids, limit)
    if t is None:
        raise RuntimeError("sessions did not all reach idle")
    return t


def with_binary(w, binary, label):
    w.tellvane = binary
    return sb.Daemon(w, label)


# ---------------------------------------------------------------------------


def bench_discovery(w, binaries, sizes, idle_secs):
    for binary, name in binaries:
        cases = [("claude-code", sizes[0])] + [("opencode", n) for n in sizes]
        for agent, n in cases:
            d = with_binary(w, binary, f"disc-{name}-{agent}-{n}")
            try:
                sids = spawn_agent(d, agent, "idle", n, "d")
                settle(d, sids)
                time.sleep(5)
                cpu, wake = sb.cpu_over(d.pid, idle_secs)
                row(f"discovery ({name})", f"{n} {agent} sessions idle", f"CPU over {idle_secs} s",
                    f"{cpu:.2f} s", f"{wake} wake-ups", goal(cpu <= 0.05, "<= 0.05 s"),
                    f"load {os.getloadavg()[0]:.1f}")
            finally:
                d.close()


def wrk_rps(url, token, secs, conns, threads, cpus=None):
    pre = ["taskset", "-c", cpus] if cpus else []
    args = pre + ["wrk", f"-t{threads}", f"-c{conns}", f"-d{secs}s"]
    if token:
        args += ["-H", f"Authorization: Bearer {token}"]
    r = subprocess.run(args + [url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    rps, bad = None, 0
    for line in r.stdout.splitlines():
        if line.startswith("Requests/sec:"):
            rps = float(line.split()[1])
        if "Non-2xx" in line:
            bad = int(line.split()[-1])
    if rps is None or bad:
        raise RuntimeError(f"wrk: {r.stdout[-400:]}")
    return rps


def bench_listing(w, binaries, secs, rounds):
    fill = sb.env_int("BENCH_FILL", 1024 * 1024)
    # The load generator on cores of its own (when given), so that the rates
    # are the server's.
    wrk_cpus = os.environ.get("BENCH_WRK_CPUS")
    daemons = []
    try:
        for binary, name in binaries:
            d = with_binary(w, binary, f"list-{name}")
            time.sleep(1)
            r0 = sb.rss_kib(d.pid)
            sids = spawn_agent(d, "claude-code", f"gen lines {fill}", 50, "l")
            settle(d, sids)
            time.sleep(3)
            daemons.append((d, name, r0, (sb.rss_kib(d.pid) - r0) / 50))
        rps = {name: [] for _, name, _, _ in daemons}
        for _ in range(rounds):
            for d, name, _, _ in daemons:
                rps[name].append(wrk_rps(f"http://127.0.0.1:{d.port}/sessions", d.token, secs, 32, 4, wrk_cpus))
        base = sb.median(rps[daemons[-1][1]])
        for d, name, r0, per in daemons:
            after = (sb.rss_kib(d.pid) - r0) / 50
            m = sb.median(rps[name])
            faster = ""
            if len(daemons) > 1 and name != daemons[-1][1]:
                faster = goal(m / base >= 4, f"{m / base:.2f} x of {daemons[-1][1]}, >= 4 x")
            row(f"listing ({name})", "GET /sessions, 50 sessions, wrk -c32", f"{m:.0f} req/s", faster,
                f"{per:.0f} KiB/session after {fill // 1024} KiB, {after:.0f} after wrk",
                goal(max(per, after) <= 768, "<= 768 KiB per session") if name == daemons[0][1] else "",
                f"load {os.getloadavg()[0]:.1f}")
        # One connection, the newest build: 50 sessions, then 500.
        d, name = daemons[0][0], daemons[0][1]
        one50 = sb.median([wrk_rps(f"http://127.0.0.1:{d.port}/sessions", d.token, secs, 1, 1, wrk_cpus)
                           for _ in range(rounds)])
        more = spawn_agent(d, "claude-code", "idle", 450, "m")
        settle(d, more, 240)
        time.sleep(3)
        one500 = sb.median([wrk_rps(f"http://127.0.0.1:{d.port}/sessions", d.token, secs, 1, 1, wrk_cpus)
                            for _ in range(rounds)])
        many500 = sb.median([wrk_rps(f"http://127.0.0.1:{d.port}/sessions", d.token, secs, 32, 4, wrk_cpus)
                             for _ in range(rounds)])
        many50 = sb.median(rps[name])
        row(f"listing ({name})", "GET /sessions, wrk -c1", f"50: {one50:.0f} req/s", f"500: {one500:.0f} req/s",
            goal(one50 / one500 <= 10, f"ratio {one50 / one500:.1f} for 10x the rows, linear or better"),
            f"load {os.getloadavg()[0]:.1f}")
        row(f"listing ({name})", "GET /sessions, wrk -c32", f"50: {many50:.0f} req/s", f"500: {many500:.0f} req/s",
            goal(many50 / many500 <= 10, f"ratio {many50 / many500:.1f} for 10x the rows, linear or better"),
            f"load {os.getloadavg()[0]:.1f}")
    finally:
        for d, *_ in daemons:
            d.close()


def bench_status(w, binary, floor, secs, rounds):
    cpus = os.environ.get("BENCH_SERVER_CPUS", "0,1")
    wrk_cpus = os.environ.get("BENCH_WRK_CPUS", "2,3")
    d = with_binary(w, binary, "status")
    port = sb.free_port()
    f = subprocess.Popen(["taskset", "-c", cpus, floor, str(port)])
    try:
        subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(d.pid)], stdout=subprocess.DEVNULL, check=True)
        time.sleep(0.5)
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(wrk_rps(f"http://127.0.0.1:{d.port}/status", None, secs, 32, 2, wrk_cpus))
            theirs.append(wrk_rps(f"http://127.0.0.1:{port}/status", None, secs, 32, 2, wrk_cpus))
        ratios = sorted(a / b for a, b in zip(ours, theirs))
        row("status", f"GET /status, wrk -c32 on CPUs {wrk_cpus}, servers on {cpus}",
            f"{sb.median(ours):.0f} req/s", f"floor {sb.median(theirs):.0f} req/s",
            goal(sb.median(ratios) >= 0.5, f"ratio {sb.median(ratios):.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f}), >= 0.5"),
            f"load {os.getloadavg()[0]:.1f}")
    finally:
        f.terminate()
        f.wait()
        d.close()


def restart(d):
    """Kills the daemon with its sessions live and starts it again on its home."""
    d.p.send_signal(signal.SIGKILL)
    d.p.wait()
    if d.conn:
        d.conn.close()
        d.conn = None
    t0 = sb.now()
    d.p = subprocess.Popen(sb.daemon_argv(d.world.tellvane), env=d.env, stdout=d.log, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL)
    d.pid = d.p.pid
    if not sb.wait_for(d.ready, 60, 0.02):
        raise RuntimeError("daemon did not answer after the restart")
    return t0


def bench_restore(w, binaries, count):
    for binary, name in binaries:
        d = with_binary(w, binary, f"restore-{name}")
        try:
            sids = spawn_agent(d, "claude-code", "idle", count, "r")
            settle(d, sids, 240)
            t0 = restart(d)
            want = set(sids)
            back = None
            while sb.now() - t0 < 120:
                st = sb.statuses(d)
                if all(st.get(s) == "idle" for s in want):
                    back = sb.now() - t0
                    break
                time.sleep(0.05)
            row(f"restore ({name})", f"{count} orphaned sessions after a restart",
                "back and idle " + (f"{back:.2f} s" if back is not None else "not within 120 s"),
                goal(back is not None and back <= 3, "<= 3 s") if name == binaries[0][1] else "",
                f"load {os.getloadavg()[0]:.1f}")
        finally:
            d.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--helper", required=True)
    ap.add_argument("--floor", help="status_floor, for the status benchmark")
    ap.add_argument("--tellvane", required=True)
    ap.add_argument("--before", help="an earlier build to measure beside this one")
    ap.add_argument("benchmarks", nargs="*", default=["discovery", "listing", "status", "restore"])
    a = ap.parse_args()
    secs = sb.env_int("BENCH_SECONDS", 10)
    rounds = sb.env_int("BENCH_RUNS", 3)
    binaries = [(os.path.abspath(a.tellvane), "this build")]
    if a.before:
        binaries.append((os.path.abspath(a.before), "before"))
    w = sb.World(a.helper, binaries[0][0], "opencode", keep=bool(os.environ.get("BENCH_KEEP")))
    # Claude Code's stand-in beside OpenCode's; it answers the daemon's
    # check of the program (a version) and exits.
    claude = os.path.join(w.bindir, "claude")
    with open(claude, "w") as f:
        f.write(f'#!/bin/sh\ncase "$1" in --version|-v|version) echo 2.0.0; exit 0;; esac\n'
                f'exec {w.helper} $(cat {w.modefile})\n')
    os.chmod(claude, 0o755)
    print(f"{time.strftime('%Y-%m-%d %H:%M %Z')}, {sb.machine()}", flush=True)
    try:
        for b in a.benchmarks:
            if b == "discovery":
                sizes = [int(x) for x in os.environ.get("BENCH_DISCOVERY", "200,500").split(",")]
                bench_discovery(w, binaries, sizes, sb.env_int("BENCH_IDLE_SECONDS", 30))
            elif b == "listing":
                bench_listing(w, binaries, secs, rounds)
            elif b == "status":
                bench_status(w, binaries[0][0], a.floor, secs, rounds)
            elif b == "restore":
                bench_restore(w, binaries, sb.env_int("BENCH_RESTORE", 500))
            else:
                sys.exit(f"unknown benchmark {b!r}")
    finally:
        w.close()
    print()
    for r in ROWS:
        print("| " + " | ".join(str(c) for c in r) + " |")
    if MISSED:
        print(f"missed: {'; '.join(MISSED)}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
