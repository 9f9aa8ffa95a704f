#!/usr/bin/env python3
"""The bubble view and the Codex usage route of one session whose rollout is
50 MiB (BENCH_MIB), against `grep -c '"token_count"'` over the same file.

Starts the given tellvane (default build/release/tellvane) as a daemon on a
temporary home, HOME and CODEX_HOME, writes a rollout the way Codex writes one
(turns of user and agent messages, tool calls with long outputs, a token event
after every turn), stores a Codex session row naming its conversation, and
times GET /sessions/{sid}/bubble and GET /agents/codex/usage?sid= over HTTP
(medians of BENCH_RUNS, 9). Goal: each answers within twice grep's time.
Exits 1 when a goal is missed.
"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from bench_daemon import start_daemon, stop_daemon

CONV = "0194a1b2-0000-7000-8000-00000000beef"
SID = "4321"


def write_rollout(path, size):
    """Turns until the file holds `size` bytes."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    output = ("line of tool output with \"quotes\" and {braces}, " * 40 + "\n") * 40
    n = 0
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps({"timestamp": "2025-01-02T10:00:00.000Z", "type": "session_meta",
                            "payload": {"id": CONV, "cwd": "/w", "originator": "codex_cli_rs"}}) + "\n")
        while f.tell() < size:
            n += 1
            ts = "2025-01-02T10:%02d:%02d.000Z" % (n // 60 % 60, n % 60)
            f.write(json.dumps({"timestamp": ts, "type": "event_msg",
                                "payload": {"type": "user_message", "message": "question %d: fix the build" % n}}) + "\n")
            f.write(json.dumps({"timestamp": ts, "type": "response_item",
                                "payload": {"type": "message", "role": "user",
                                            "content": [{"type": "input_text", "text": "question %d" % n}]}}) + "\n")
            for k in range(3):
                f.write(json.dumps({"timestamp": ts, "type": "response_item",
                                    "payload": {"type": "function_call", "name": "shell", "call_id": "c%d_%d" % (n, k),
                                                "arguments": json.dumps({"command": ["bash", "-lc", "make"]})}}) + "\n")
                f.write(json.dumps({"timestamp": ts, "type": "response_item",
                                    "payload": {"type": "function_call_output", "call_id": "c%d_%d" % (n, k),
                                                "output": output}}) + "\n")
            f.write(json.dumps({"timestamp": ts, "type": "event_msg",
                                "payload": {"type": "agent_message", "message": "answer %d: done" % n}}) + "\n")
            f.write(json.dumps({"timestamp": ts, "type": "event_msg", "payload": {
                "type": "token_count",
                "info": {"total_token_usage": {"input_tokens": n * 1000, "cached_input_tokens": n * 10,
                                               "output_tokens": n * 100, "reasoning_output_tokens": n,
                                               "total_tokens": n * 1100},
                         "last_token_usage": {"total_tokens": 1100}, "model_context_window": 272000},
                "rate_limits": {"primary": {"used_percent": 12.5, "window_minutes": 300, "resets_at": 1735815600},
                                "secondary": {"used_percent": 3.0, "window_minutes": 10080, "resets_at": 1736300000},
                                "plan_type": "plus"}}}) + "\n")
    return n


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "release", "tellvane")
    size = int(os.environ.get("BENCH_MIB", "50")) << 20
    runs = int(os.environ.get("BENCH_RUNS", "9"))
    tmp = tempfile.mkdtemp(prefix="tv-bubble-bench-")
    home, user, codex = (os.path.join(tmp, d) for d in ("home", "user", "codex"))
    for d in (home, user, codex):
        os.makedirs(d)
    rollout = os.path.join(codex, "sessions", "2025", "01", "02", "rollout-2025-01-02T10-00-00-%s.jsonl" % CONV)
    turns = write_rollout(rollout, size)
    daemon, base, token = start_daemon(binary, tmp, home, HOME=user, CODEX_HOME=codex)
    ok = True
    try:
        db = sqlite3.connect(os.path.join(home, "tellvane.db"), timeout=10)
        now = time.strftime("%Y-%m-%dT%H:%M:%S.000000000Z", time.gmtime())
        db.execute("INSERT INTO sessions (id, project, agent, cwd, claude_session_id, status, log_path, created_at,"
                   " updated_at) VALUES (?, 'demo', 'codex', '/w', ?, 'exited', '', ?, ?)", (SID, CONV, now, now))
        db.commit()
        db.close()

        def get(path):
            req = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + token})
            t0 = time.perf_counter()
            body = urllib.request.urlopen(req, timeout=60).read()
            return time.perf_counter() - t0, json.loads(body)

        def grep():
            t0 = time.perf_counter()
            out = subprocess.run(["grep", "-c", '"token_count"', rollout], capture_output=True, text=True).stdout
            return time.perf_counter() - t0, int(out.strip())

        # One warm-up each, so that all three read the file from the page cache.
        _, bubble = get("/sessions/%s/bubble" % SID)
        _, usage = get("/agents/codex/usage?sid=%s" % SID)
        _, events = grep()
        if len(bubble["turns"]) != 40 or bubble["turns"][-1]["response"] != "answer %d: done" % turns:
            print("bubble answered wrongly:", json.dumps(bubble)[:300])
            ok = False
        if usage.get("tokens", {}).get("total") != turns * 1100 or events != turns:
            print("usage answered wrongly:", json.dumps(usage)[:300], events)
            ok = False
        timings = {"bubble": [], "usage": [], "grep": []}
        for _ in range(runs):
            timings["grep"].append(grep()[0])
            timings["bubble"].append(get("/sessions/%s/bubble" % SID)[0])
            timings["usage"].append(get("/agents/codex/usage?sid=%s" % SID)[0])
        med = {k: statistics.median(v) * 1000 for k, v in timings.items()}
        mib = os.path.getsize(rollout) / (1 << 20)
        print("rollout: %.1f MiB, %d turns; medians of %d runs" % (mib, turns, runs))
        print("grep -c '\"token_count\"': %.1f ms" % med["grep"])
        for name in ("bubble", "usage"):
            met = med[name] <= 2 * med["grep"]
            ok = ok and met
            print("%s route: %.1f ms, %.2f x grep; goal <= 2 x grep: %s"
                  % (name, med[name], med[name] / med["grep"], "met" if met else "**missed**"))
    finally:
        stop_daemon(daemon, tmp)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
