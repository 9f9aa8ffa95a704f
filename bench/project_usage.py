#!/usr/bin/env python3
"""GET /project-usage of one project with 128 Claude Code sessions whose
transcripts hold 64 MiB in all (BENCH_MIB), against the floor of
`grep -F '"usage"'` over the same files.

Starts the given tellvane (default build/release/tellvane) as a daemon on a
temporary home and HOME, writes each transcript the way Claude Code writes
one (a user prompt, assistant messages with their usage, tool results with
long outputs), registers the project, stores one session row per transcript,
and times the route over HTTP against grep's whole output read through a pipe
(medians of BENCH_RUNS, 9; both from the page cache). Goal: the route within
twice grep's time. Exits 1 when it is missed.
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

SESSIONS = 128


def transcript_dir(cwd):
    """Claude Code's folder name for a working folder."""
    return "".join(c if c.isalnum() or c == "-" else "-" for c in cwd)


def write_transcript(path, size, seed):
    """Whole turns while they fit in `size` bytes; the expected usage total."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    output = ("line of tool output with \"quotes\" and {braces}, " * 30 + "\n") * 5
    usage = {"input_tokens": 3, "cache_creation_input_tokens": 120, "cache_read_input_tokens": 9000,
             "output_tokens": 40, "service_tier": "standard"}
    total = 0
    n = 0
    written = 0
    with open(path, "w", encoding="utf-8") as f:
        while True:
            n += 1
            mid = "msg_%d_%d" % (seed, n)
            lines = [json.dumps({"type": "user", "isSidechain": False, "uuid": "u%d" % n,
                                 "message": {"role": "user", "content": "fix the build, step %d" % n}})]
            for part in ({"type": "text", "text": "Looking at the build output now."},
                         {"type": "tool_use", "id": "t%d" % n, "name": "Bash", "input": {"command": "make"}}):
                lines.append(json.dumps({"type": "assistant", "isSidechain": False, "uuid": "a%d" % n,
                                         "message": {"id": mid, "role": "assistant", "model": "claude",
                                                     "content": [part], "usage": usage}}))
            lines.append(json.dumps({"type": "user", "isSidechain": False, "uuid": "r%d" % n,
                                     "message": {"role": "user", "content": [
                                         {"type": "tool_result", "tool_use_id": "t%d" % n, "content": output}]}}))
            turn = "\n".join(lines) + "\n"
            if written + len(turn.encode()) > size:
                return total
            f.write(turn)
            written += len(turn.encode())
            total += 3 + 120 + 9000 + 40


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "release", "tellvane")
    size = int(os.environ.get("BENCH_MIB", "64")) << 20
    runs = int(os.environ.get("BENCH_RUNS", "9"))
    tmp = tempfile.mkdtemp(prefix="tv-usage-bench-")
    home, user, work = (os.path.join(tmp, d) for d in ("home", "user", "work"))
    for d in (home, user, work):
        os.makedirs(d)
    folder = os.path.join(user, ".claude", "projects", transcript_dir(work))
    files, want = [], 0
    for i in range(SESSIONS):
        path = os.path.join(folder, "00000000-0000-4000-8000-%012d.jsonl" % i)
        want += write_transcript(path, size // SESSIONS, i)
        files.append(path)
    daemon, base, token = start_daemon(binary, tmp, home, HOME=user)
    ok = True
    try:
        def call(method, path, body=None):
            req = urllib.request.Request(base + path, method=method, data=body,
                                         headers={"Authorization": "Bearer " + token,
                                                  "Content-Type": "application/json"})
            t0 = time.perf_counter()
            out = urllib.request.urlopen(req, timeout=120).read()
            return time.perf_counter() - t0, json.loads(out)

        call("POST", "/projects", json.dumps({"name": "bench", "path": work}).encode())
        db = sqlite3.connect(os.path.join(home, "tellvane.db"), timeout=10)
        now = time.strftime("%Y-%m-%dT%H:%M:%S.000000000Z", time.gmtime())
        for i, path in enumerate(files):
            conv = os.path.basename(path)[:-len(".jsonl")]
            db.execute("INSERT INTO sessions (id, project, agent, cwd, claude_session_id, status, log_path,"
                       " created_at, updated_at) VALUES (?, 'bench', 'claude-code', ?, ?, 'exited', '', ?, ?)",
                       ("%04d" % (1000 + i), work, conv, now, now))
        db.commit()
        db.close()

        def grep():
            t0 = time.perf_counter()
            out = subprocess.run(["grep", "-F", '"usage"'] + files, capture_output=True).stdout
            return time.perf_counter() - t0, out.count(b"\n")

        # One warm-up each, so that both read the files from the page cache.
        _, usage = call("GET", "/project-usage?project=bench")
        _, lines = grep()
        if usage.get("total", {}).get("total") != want or usage.get("covered_conversations") != SESSIONS:
            print("usage answered wrongly:", usage.get("total"), usage.get("covered_conversations"), want)
            ok = False
        timings = {"usage": [], "grep": []}
        for _ in range(runs):
            timings["grep"].append(grep()[0])
            timings["usage"].append(call("GET", "/project-usage?project=bench")[0])
        med = {k: statistics.median(v) * 1000 for k, v in timings.items()}
        mib = sum(os.path.getsize(p) for p in files) / (1 << 20)
        print("transcripts: %d, %.1f MiB, %d lines with usage; medians of %d runs" % (SESSIONS, mib, lines, runs))
        print("grep -F '\"usage\"': %.1f ms" % med["grep"])
        met = med["usage"] <= 2 * med["grep"]
        ok = ok and met
        print("usage route: %.1f ms, %.2f x grep; goal <= 2 x grep: %s"
              % (med["usage"], med["usage"] / med["grep"], "met" if met else "**missed**"))
    finally:
        stop_daemon(daemon, tmp)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
