#!/usr/bin/env python3
"""GET /sessions/activity for 12 Codex sessions whose rollouts are 1 MiB each
(BENCH_MIB), cached and uncached, against GET /status.

Starts the given tellvane (default build/release/tellvane) as a daemon on a
temporary home, HOME and CODEX_HOME, writes one rollout per session the way
Codex writes one (turns of user and agent messages, tool calls with long
outputs), stores the twelve session rows and times, over one kept-alive
connection, GET /status, the cached activity of all twelve (repeated within
the cache's 15 s) and the uncached one (every session's status changed before
each request, which bypasses the cache at once): medians of BENCH_RUNS (30;
the uncached of a third as many). Goal: a cached answer within twice the time
of GET /status. Exits 1 when it is missed.
"""
import http.client
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time

from bench_daemon import start_daemon, stop_daemon

SESSIONS = 12


def conv_id(i):
    return "0194a1b2-0000-7000-8000-0000000a%04d" % i


def write_rollout(path, conv, size):
    """Turns until the file holds `size` bytes; the number of turns."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    output = ("line of tool output with \"quotes\" and {braces}, " * 40 + "\n") * 10
    n = 0
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps({"timestamp": "2025-01-02T10:00:00.000Z", "type": "session_meta",
                            "payload": {"id": conv, "cwd": "/w", "originator": "codex_cli_rs"}}) + "\n")
        while f.tell() < size:
            n += 1
            ts = "2025-01-02T10:%02d:%02d.000Z" % (n // 60 % 60, n % 60)
            f.write(json.dumps({"timestamp": ts, "type": "event_msg",
                                "payload": {"type": "user_message", "message": "question %d: fix the build" % n}}) + "\n")
            for k in range(2):
                f.write(json.dumps({"timestamp": ts, "type": "response_item",
                                    "payload": {"type": "function_call_output", "call_id": "c%d_%d" % (n, k),
                                                "output": output}}) + "\n")
            f.write(json.dumps({"timestamp": ts, "type": "event_msg",
                                "payload": {"type": "agent_message",
                                            "message": "answer %d:\n  done, the build is green again. " % n * 3}}) + "\n")
    return n


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "release", "tellvane")
    size = int(float(os.environ.get("BENCH_MIB", "1")) * (1 << 20))
    runs = int(os.environ.get("BENCH_RUNS", "30"))
    tmp = tempfile.mkdtemp(prefix="tv-activity-bench-")
    home, user, codex = (os.path.join(tmp, d) for d in ("home", "user", "codex"))
    for d in (home, user, codex):
        os.makedirs(d)
    sids = [str(5000 + i) for i in range(SESSIONS)]
    turns = 0
    for i in range(SESSIONS):
        path = os.path.join(codex, "sessions", "2025", "01", "02",
                            "rollout-2025-01-02T10-00-00-%s.jsonl" % conv_id(i))
        turns = write_rollout(path, conv_id(i), size)
    daemon, base, token = start_daemon(binary, tmp, home, HOME=user, CODEX_HOME=codex)
    port = int(base.rsplit(":", 1)[1])
    ok = True
    try:
        db = sqlite3.connect(os.path.join(home, "tellvane.db"), timeout=10)
        now = time.strftime("%Y-%m-%dT%H:%M:%S.000000000Z", time.gmtime())
        for i, sid in enumerate(sids):
            db.execute("INSERT INTO sessions (id, project, agent, cwd, claude_session_id, status, log_path, created_at,"
                       " updated_at) VALUES (?, 'demo', 'codex', '/w', ?, 'exited', '', ?, ?)",
                       (sid, conv_id(i), now, now))
        db.commit()

        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        headers = {"Authorization": "Bearer " + token}

        def get(path):
            t0 = time.perf_counter()
            conn.request("GET", path, headers=headers)
            resp = conn.getresponse()
            body = resp.read()
            elapsed = time.perf_counter() - t0
            if resp.status != 200:
                raise RuntimeError("%s: %d %s" % (path, resp.status, body[:200]))
            return elapsed, json.loads(body)

        flip = ["failed", "exited"]

        def change_status():
            db.execute("UPDATE sessions SET status = ?", (flip[0],))
            db.commit()
            flip.reverse()

        activity = "/sessions/activity?" + "&".join("sid=" + s for s in sids)
        _, status = get("/status")
        _, rows = get(activity)
        want = "answer %d: done, the build is green again." % turns
        if len(rows) != SESSIONS or not all(r.get("excerpt", "").startswith(want) for r in rows):
            print("activity answered wrongly:", json.dumps(rows)[:300])
            ok = False
        timings = {"status": [], "cached": [], "uncached": []}
        for k in range(runs):
            timings["status"].append(get("/status")[0])
            timings["cached"].append(get(activity)[0])
            if k % 3 == 0:
                change_status()
                timings["uncached"].append(get(activity)[0])
        med = {k: statistics.median(v) * 1000 for k, v in timings.items()}
        mib = size / (1 << 20)
        print("%d sessions, rollouts of %.1f MiB (%d turns) each; medians of %d runs (uncached: %d)"
              % (SESSIONS, mib, turns, runs, len(timings["uncached"])))
        print("GET /status: %.3f ms" % med["status"])
        met = med["cached"] <= 2 * med["status"]
        ok = ok and met
        print("activity, cached: %.3f ms, %.2f x /status; goal <= 2 x /status: %s"
              % (med["cached"], med["cached"] / med["status"], "met" if met else "**missed**"))
        print("activity, uncached: %.1f ms, %.1f x /status" % (med["uncached"], med["uncached"] / med["status"]))
        db.close()
    finally:
        stop_daemon(daemon, tmp)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
