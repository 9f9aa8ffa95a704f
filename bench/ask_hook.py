#!/usr/bin/env python3
"""The gateway's ask hook (POST /hooks/llm/ask/{sid}) round trip against the
fake provider answering at once, beside the same request sent to the fake
directly.

Starts the given tellvane (default build/release/tellvane) as a daemon on a
temporary home with a stand-in agent session, and tests/fakeprovider as the
self-declared OpenAI-compatible base with one key. Each timed ask runs on a
fresh connection under the default run profile (history and tools); the
direct request replays, on a fresh connection too, the very body the daemon
sent for that ask. Two cases: an empty chat file (removed before each ask)
and a chat file of 1,000 exchanges (BENCH_EXCHANGES) written before the
first ask, to which every ask appends (the record step reads and rewrites
the whole file). Medians of BENCH_RUNS (200)
asks. Goals: overhead (ask minus direct) at most 3 ms with the empty file
and 15 ms with the long one. Exits 1 when a goal is missed.
"""
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import free_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = int(os.environ.get("BENCH_RUNS", "200"))
EXCHANGES = int(os.environ.get("BENCH_EXCHANGES", "1000"))


def wait_for(pred, limit):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


def call(port, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    c.request(method, path, body=data, headers=headers or {})
    r = c.getresponse()
    out = r.read()
    c.close()
    return r.status, out


def main():
    tellvane = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/tellvane")
    root = tempfile.mkdtemp(prefix="tvbench-ask-")
    procs = []
    try:
        home, bindir, project = (os.path.join(root, d) for d in ("home", "bin", "project"))
        for d in (home, bindir, project):
            os.mkdir(d)
        capfile = os.path.join(root, "capability")
        standin = os.path.join(bindir, "opencode")
        with open(standin, "w") as f:
            f.write(f'#!/bin/sh\nprintf %s "$TELLVANE_STOP_HOOK_TOKEN" > {capfile}\nexec cat\n')
        os.chmod(standin, 0o755)

        fake_log = os.path.join(root, "fake.jsonl")
        fake_port = os.path.join(root, "fake.port")
        procs.append(subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/fakeprovider/fakeprovider.py"),
                                       "--port-file", fake_port, "--log", fake_log],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait_for(lambda: os.path.exists(fake_port) and open(fake_port).read().strip(), 20):
            raise RuntimeError("the fake provider did not start")
        fport = int(open(fake_port).read())

        port = free_port()
        env = dict(os.environ, TELLVANE_HOME=home, TELLVANE_PORT=str(port), HOME=root,
                   TELLVANE_NO_UPDATE_CHECK="1", TELLVANE_NO_AGENT_BOOTSTRAP="1",
                   PATH=bindir + ":" + os.environ.get("PATH", ""))
        out = open(os.path.join(root, "daemon.out"), "wb")
        procs.append(subprocess.Popen([tellvane, "daemon"], env=env, stdout=out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL))

        def up():
            try:
                return call(port, "GET", "/status")[0] == 200
            except OSError:
                return False
        if not wait_for(up, 20):
            raise RuntimeError("the daemon did not answer")
        token = open(os.path.join(home, "token")).read().strip()
        auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}

        def need(method, path, body, statuses=(200, 201)):
            st, data = call(port, method, path, body, auth)
            if st not in statuses:
                raise RuntimeError(f"{method} {path}: {st} {data[:300]!r}")
            return data
        need("POST", "/projects", {"name": "bench", "path": project}, (200, 201, 409))
        need("PUT", "/llm/custom", {"goc": f"http://127.0.0.1:{fport}", "model": "fake-model"})
        need("PUT", "/llm/key", {"ma": "tuychon", "khoa": "text"})

        def session():
            if os.path.exists(capfile):
                os.remove(capfile)
            sid = json.loads(need("POST", "/sessions", {"project": "bench", "agent": "opencode"}))["id"]
            if not wait_for(lambda: os.path.exists(capfile) and open(capfile).read(), 20):
                raise RuntimeError("the stand-in agent did not start")
            return sid, open(capfile).read()

        def fake_requests():
            if not os.path.exists(fake_log):
                return []
            with open(fake_log, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]

        question = "Giải thích giúp tôi bước dựng này thất bại vì sao, và sửa thế nào? " * 2
        answer = "Bước dựng thất bại vì thiếu một thư viện; cài gói đó rồi chạy lại lệnh dựng là xong. " * 6

        def measure(sid, cap, prepare):
            chat = os.path.join(home, "yarrowgate", "sessions", sid + ".json")
            hook = {"Authorization": "Bearer " + cap, "Content-Type": "application/json"}
            body = json.dumps({"he": "Bạn là trợ lý của dự án.", "hoi": question, "viec": "traloi"}).encode()
            asks, directs = [], []
            for i in range(RUNS + 5):
                prepare(chat)
                seen = len(fake_requests())
                t0 = time.perf_counter()
                st, data = call(port, "POST", f"/hooks/llm/ask/{sid}", body, hook)
                t1 = time.perf_counter()
                if st != 200:
                    raise RuntimeError(f"ask: {st} {data[:300]!r}")
                sent = fake_requests()[seen:]
                if len(sent) != 1:
                    raise RuntimeError(f"ask made {len(sent)} provider requests")
                replay = json.dumps(sent[0]["body"], ensure_ascii=False).encode()
                t2 = time.perf_counter()
                st, data = call(fport, "POST", "/v1/chat/completions", replay,
                                {"Authorization": "Bearer text", "Content-Type": "application/json"})
                t3 = time.perf_counter()
                if st != 200:
                    raise RuntimeError(f"direct: {st} {data[:300]!r}")
                if i >= 5:  # warm-up
                    asks.append((t1 - t0) * 1000)
                    directs.append((t3 - t2) * 1000)
            return statistics.median(asks), statistics.median(directs), len(replay)

        sid, cap = session()
        empty = measure(sid, cap, lambda chat: os.path.exists(chat) and os.remove(chat))

        sid2, cap2 = session()
        long_file = os.path.join(root, "long.json")
        msgs = [{"role": "system", "content": "Bạn là trợ lý của dự án."}]
        for i in range(EXCHANGES):
            msgs += [{"role": "user", "content": f"{i}: {question}"}, {"role": "assistant", "content": answer}]
        with open(long_file, "w", encoding="utf-8") as f:
            json.dump({"__yarrow__": 1, "model": "fake-model-reported", "messages": msgs}, f,
                      ensure_ascii=False, separators=(",", ":"))
        size = os.path.getsize(long_file)

        chat2 = os.path.join(home, "yarrowgate", "sessions", sid2 + ".json")
        os.makedirs(os.path.dirname(chat2), exist_ok=True)
        shutil.copyfile(long_file, chat2)
        full = measure(sid2, cap2, lambda chat: None)
        grown = os.path.getsize(chat2)

        ok = True
        print(f"ask hook against the fake provider, medians of {RUNS} asks, fresh connections, default profile")
        for label, (ask, direct, sent), goal in (("empty chat file", empty, 3.0),
                                                 (f"chat file of {EXCHANGES} exchanges ({size / 1048576:.2f} MiB,"
                                                  f" {grown / 1048576:.2f} MiB at the end)",
                                                  full, 15.0)):
            over = ask - direct
            met = over <= goal
            ok = ok and met
            print(f"- {label}: ask {ask:.2f} ms, direct {direct:.2f} ms ({sent} bytes sent), "
                  f"overhead {over:.2f} ms; goal <= {goal:g} ms: {'met' if met else 'MISSED'}")
        return 0 if ok else 1
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        if os.environ.get("BENCH_KEEP") != "1":
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("kept", root)


if __name__ == "__main__":
    sys.exit(main())
