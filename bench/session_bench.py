#!/usr/bin/env python3
"""Session-core benchmarks: TellVane's own pseudo-terminals against tmux and
the bare pseudo-terminal floor, measured side by side in one run.

bench/run.sh compiles the helper programs and calls this script; see
bench/README.md for what each benchmark measures and the goals it checks.
Standard library only.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import platform
import pty
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

MiB = 1 << 20
END_MARKER = b"TVBENCH-END-OF-OUTPUT\n"


def env_int(name, default):
    v = os.environ.get(name, "")
    return int(v) if v.strip() else default


def now():
    return time.perf_counter()


def median(xs):
    return statistics.median(xs) if xs else None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_for(pred, limit, step=0.0005):
    end = now() + limit
    while now() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def file_size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


def same_bytes(a, b):
    """Byte-for-byte comparison; the offset of the first difference or None."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        off = 0
        while True:
            x, y = fa.read(MiB), fb.read(MiB)
            if x != y:
                n = min(len(x), len(y))
                i = next((i for i in range(n) if x[i] != y[i]), n)
                return off + i
            if not x:
                return None
            off += len(x)


def proc_ticks(pid):
    """utime + stime of the process itself (not its children), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return proc_status(pid, "VmRSS")


def wakeups(pid):
    """Context switches summed over every thread of the process."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


class Skip(Exception):
    """A benchmark that cannot run (a route or command that answers wrongly): the run fails."""


# ---------------------------------------------------------------------------
# The world: helper binary, agent stand-in, temporary folders.


class World:
    def __init__(self, helper, tellvane, agent, keep, live=None):
        self.helper = helper
        self.live = live
        self.tellvane = tellvane
        self.agent = agent
        self.root = tempfile.mkdtemp(prefix="tvbench-")
        self.keep = keep
        self.bindir = os.path.join(self.root, "bin")
        os.mkdir(self.bindir)
        self.modefile = os.path.join(self.root, "mode")
        self.set_mode("idle")
        # The daemon finds the agent by its executable name on PATH; this
        # wrapper runs whatever the mode file says, ignoring the profile's
        # arguments. tmux and the floor run the same wrapper.
        binary = {"claude-code": "claude"}.get(agent, agent)
        self.standin = os.path.join(self.bindir, binary)
        with open(self.standin, "w") as f:
            f.write(f'#!/bin/sh\nexec {helper} $(cat {self.modefile})\n')
        os.chmod(self.standin, 0o755)
        self.userhome = os.path.join(self.root, "userhome")
        os.mkdir(self.userhome)
        self.project = os.path.join(self.root, "project")
        os.mkdir(self.project)

    def set_mode(self, mode):
        with open(self.modefile, "w") as f:
            f.write(mode + "\n")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def reference(self, kind, size):
        ref = self.path(f"ref-{kind}-{size}.bin")
        if not os.path.exists(ref):
            with open(ref, "wb") as f:
                subprocess.run([self.helper, "gen", kind, str(size)], stdout=f, check=True)
        return ref

    def gate(self, name):
        p = self.path(name)
        if os.path.exists(p):
            os.unlink(p)
        os.mkfifo(p)
        return p

    def close(self):
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


def open_gate(path):
    """Releases a generator waiting on its gate; the time of release."""
    fd = os.open(path, os.O_WRONLY)
    t0 = now()
    os.write(fd, b"g")
    os.close(fd)
    return t0


# ---------------------------------------------------------------------------
# tmux on a private server.


class Tmux:
    def __init__(self, world, label="main"):
        self.world = world
        self.sock = f"tvbench-{os.getpid()}-{label}"
        self.cmd(["new-session", "-d", "-s", "holder", "-x", "120", "-y", "32", "sleep 100000"])
        self.cmd(["set-option", "-g", "status", "off"])

    def cmd(self, args, check=True):
        return subprocess.run(["tmux", "-L", self.sock, "-f", "/dev/null", *args], check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=self.env())

    def env(self):
        e = dict(os.environ)
        e.pop("TMUX", None)
        e["TERM"] = "xterm-256color"
        return e

    def argv(self, *args):
        return ["tmux", "-L", self.sock, "-f", "/dev/null", *args]

    def server_pid(self):
        return int(self.cmd(["display-message", "-p", "#{pid}"]).stdout.strip())

    def kill(self, name):
        self.cmd(["kill-session", "-t", name], check=False)

    def close(self):
        self.cmd(["kill-server"], check=False)


class TmuxControl:
    """A control-mode client: commands in, %output notifications out."""

    def __init__(self, tmux, args):
        self.p = subprocess.Popen(tmux.argv("-C", *args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=tmux.env(), bufsize=0)
        self.buf = b""

    def send(self, line):
        self.p.stdin.write(line.encode() + b"\n")

    def next_output(self, limit=10.0):
        """The next %output line (bytes after the pane id), or None."""
        end = now() + limit
        while True:
            nl = self.buf.find(b"\n")
            if nl >= 0:
                line, self.buf = self.buf[:nl], self.buf[nl + 1:]
                if line.startswith(b"%output "):
                    return line.split(b" ", 2)[2] if line.count(b" ") >= 2 else b""
                continue
            left = end - now()
            if left <= 0:
                return None
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if not r:
                return None
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buf += chunk

    def close(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


# ---------------------------------------------------------------------------
# The TellVane daemon on a temporary home.


def daemon_argv(tellvane):
    """The daemon's command, on the cores of BENCH_DAEMON_CPUS when set (its
    sessions inherit them), so that a load generator pinned elsewhere does not
    share its cores."""
    cpus = os.environ.get("BENCH_DAEMON_CPUS")
    return (["taskset", "-c", cpus] if cpus else []) + [tellvane, "daemon"]


class Daemon:
    def __init__(self, world, label="main"):
        self.world = world
        self.home = world.path("tvhome-" + label)
        os.mkdir(self.home)
        self.port = free_port()
        env = dict(os.environ)
        env.update(TELLVANE_HOME=self.home, TELLVANE_PORT=str(self.port), HOME=world.userhome,
                   TELLVANE_NO_UPDATE_CHECK="1", PATH=world.bindir + ":" + env.get("PATH", ""))
        self.env = env
        self.log = open(world.path(f"daemon-{label}.out"), "wb")
        self.p = subprocess.Popen(daemon_argv(world.tellvane), env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)
        self.pid = self.p.pid
        if not wait_for(self.ready, 20, 0.05):
            raise RuntimeError("daemon did not answer; see " + self.log.name)
        with open(os.path.join(self.home, "token")) as f:
            self.token = f.read().strip()
        self.conn = None
        self.project = None

    def ready(self):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
            c.request("GET", "/status")
            ok = c.getresponse().status == 200
            c.close()
            return ok
        except OSError:
            return False

    def headers(self, extra=None):
        h = {"Authorization": "Bearer " + self.token}
        if extra:
            h.update(extra)
        return h

    def connect(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def call(self, method, path, body=None):
        """One request on the kept-alive connection: (status, body bytes)."""
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = self.connect()
            try:
                data = json.dumps(body).encode() if body is not None else None
                h = self.headers({"Content-Type": "application/json"} if data is not None else None)
                self.conn.request(method, path, body=data, headers=h)
                r = self.conn.getresponse()
                return r.status, r.read()
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def need(self, method, path, status, body=None):
        st, data = self.call(method, path, body)
        if route_missing(st, data):
            raise Skip(f"{method} {path} answers {st}: route not built yet")
        if st != status:
            raise RuntimeError(f"{method} {path}: {st} {data[:300]!r}")
        return data

    def ensure_project(self):
        if self.project:
            return self.project
        name = "bench"
        st, data = self.call("POST", "/projects", {"name": name, "path": self.world.project})
        if route_missing(st, data):
            # No project routes yet: the row goes into the database directly.
            self.add_project_row(name, self.world.project)
        elif st not in (200, 201, 409):
            raise RuntimeError(f"POST /projects: {st} {data[:300]!r}")
        self.project = name
        return name

    def add_project_row(self, name, path):
        import sqlite3
        db = sqlite3.connect(os.path.join(self.home, "tellvane.db"), timeout=10)
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000000000Z", time.gmtime())
        db.execute("INSERT OR IGNORE INTO projects (name, path, created_at) VALUES (?, ?, ?)", (name, path, stamp))
        db.commit()
        db.close()

    def spawn(self, mode, name=None):
        """Spawns the stand-in in the given mode: (sid, seconds the request took)."""
        project = self.ensure_project()
        self.world.set_mode(mode)
        body = {"project": project, "agent": self.world.agent}
        if name:
            body["name"] = name
        t0 = now()
        data = self.need("POST", "/sessions", 201, body)
        t1 = now()
        s = json.loads(data)
        return s["id"], t1 - t0

    def session(self, sid):
        st, data = self.call("GET", "/sessions")
        if st != 200:
            return None
        for s in json.loads(data):
            if s.get("id") == sid:
                return s
        return None

    def transcript(self, sid):
        return os.path.join(self.home, "logs", sid + ".log")

    def stop(self, sid, purge=True):
        self.call("DELETE", f"/sessions/{sid}?force=1" + ("&purge=1" if purge else ""))

    def follow(self, sid):
        """A raw socket with GET /sessions/{sid}/logs?follow=1 sent."""
        s = socket.create_connection(("127.0.0.1", self.port))
        req = (f"GET /sessions/{sid}/logs?follow=1 HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
               f"Authorization: Bearer {self.token}\r\n\r\n")
        s.sendall(req.encode())
        return s

    def close(self):
        if self.conn:
            self.conn.close()
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log.close()


def route_missing(status, body):
    """The router's own answer to a route nobody registered (plain text, not JSON)."""
    return status in (404, 405, 501) and not body.lstrip().startswith(b"{")


def read_http_head(sock, limit=10.0):
    """Reads up to the end of the reply head; (status, the body bytes already read)."""
    sock.settimeout(limit)
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the reply head")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return int(head.split(b" ", 2)[1]), rest


# ---------------------------------------------------------------------------
# Results.


class Results:
    def __init__(self):
        self.rows = []  # (benchmark, floor, tmux, tellvane, unit, goal text, met or None)
        self.notes = []
        self.failures = []  # benchmarks that did not run or lost runs: the run fails

    def fail(self, text):
        self.failures.append(text)
        print("  FAILED: " + text, flush=True)

    def add(self, name, floor, tmux, tellvane, unit, goal="", met=None):
        self.rows.append((name, floor, tmux, tellvane, unit, goal, met))
        print(f"  -> {name}: floor={fmt(floor)} tmux={fmt(tmux)} tellvane={fmt(tellvane)} {unit}"
              + (f"  goal: {goal} [{'met' if met else 'MISSED'}]" if met is not None else ""), flush=True)

    def note(self, text):
        self.notes.append(text)
        print("  note: " + text, flush=True)

    def table(self):
        out = ["| benchmark | floor (bare pty) | tmux | TellVane | TellVane / floor | TellVane / tmux | goal |",
               "|---|---|---|---|---|---|---|"]
        for name, floor, tmux, tv, unit, goal, met in self.rows:
            g = "" if met is None else f"{goal}: {'met' if met else '**missed**'}"
            out.append(f"| {name} | {fmtu(floor, unit)} | {fmtu(tmux, unit)} | {fmtu(tv, unit)} | "
                       f"{ratio(tv, floor)} | {ratio(tv, tmux)} | {g} |")
        return "\n".join(out)


def bench_attach_memory(w, d, res, viewers, size):
    """Resident memory of the daemon after `viewers` attaches that never read
    while the session prints `size` bytes, once they are all closed, against
    its size before them. Goal: within 8 MiB of it. One user may hold at most
    64 connections to the daemon, so 60 is the default."""
    gate = w.gate("attach-memory")
    sid, _ = d.spawn(f"gen lines {size} {gate}")
    if not wait_for(lambda: (d.session(sid) or {}).get("status") in ("idle", "running", "waiting-input"), 20, 0.05):
        raise Skip("the generator session did not come up")
    time.sleep(1)  # the session's start-up work settles
    before = rss_kib(d.pid)
    socks = []
    for _ in range(viewers):
        s = socket.create_connection(("127.0.0.1", d.port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a viewer that never reads fills fast
        s.sendall((f"GET /sessions/{sid}/attach HTTP/1.1\r\nHost: 127.0.0.1:{d.port}\r\n"
                   f"Authorization: Bearer {d.token}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
        status, _ = read_http_head(s)
        if status != 101:
            raise Skip(f"attach answered {status}")
        socks.append(s)
    open_gate(gate)
    log = d.transcript(sid)
    if not wait_for(lambda: file_size(log) >= size, 120, 0.1):
        res.fail("attach memory: the output did not reach the transcript")
    peak = rss_kib(d.pid)
    threads = lambda: len(os.listdir(f"/proc/{d.pid}/task"))
    for s in socks:
        s.close()
    # Every attach has ended once the daemon's threads are back to what an
    # idle daemon with one session runs; then its size no longer moves.
    wait_for(lambda: threads() < 64, 60, 0.1)
    last = rss_kib(d.pid)
    for _ in range(50):
        time.sleep(0.2)
        now_kib = rss_kib(d.pid)
        if abs(now_kib - last) < 256:
            break
        last = now_kib
    after = rss_kib(d.pid)
    d.stop(sid)
    grown = (after - before) / 1024
    res.add(f"attach memory: {viewers} never-reading viewers closed, MiB above before (peak "
            f"{(peak - before) / 1024:.0f})", None, None, grown, "MiB", "<= 8 MiB", grown <= 8)


def bench_attach_cpu(w, d, res, count):
    """The daemon's CPU for one attach opened and closed on an idle session
    (its upgrade, subscription and replay, its end when the viewer goes),
    over `count` attaches one after another, in ms an attach. A pass over the heap after every attach
    that ended cost more than the attach; goal: at most 1 ms."""
    sid, _ = d.spawn("echo")
    try:
        if not wait_for(lambda: file_size(d.transcript(sid)) > 0, 5):
            raise Skip("the echo session printed nothing")
        time.sleep(1)  # the session's start-up work settles
        head = (f"GET /sessions/{sid}/attach HTTP/1.1\r\nHost: 127.0.0.1:{d.port}\r\n"
                f"Authorization: Bearer {d.token}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode()
        threads = lambda: len(os.listdir(f"/proc/{d.pid}/task"))
        idle_threads = threads()
        c0 = proc_ticks(d.pid)
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", d.port))
            s.sendall(head)
            status, _ = read_http_head(s)
            if status != 101:
                s.close()
                raise Skip(f"attach answered {status}")
            s.close()
        # Every attach has ended once the daemon's threads are back.
        wait_for(lambda: threads() <= idle_threads, 30, 0.05)
        time.sleep(0.5)
        ms = (proc_ticks(d.pid) - c0) * 1000 / count
    finally:
        d.stop(sid)
    res.add(f"attach opened and closed, daemon CPU per attach ({count} in a row)", None, None, ms, "ms",
            "<= 1 ms", ms <= 1)


def idle_cpu_allowance(idle_secs):
    """What "indistinguishable from zero" allows over idle_secs: 0.02 s a
    minute and one more tick. CPU is read in 10 ms ticks, so the comparison
    leaves room for the sum's rounding (0.02 * 30 / 60 + 0.01 < 0.02)."""
    return 0.02 * idle_secs / 60 + 0.01 + 1e-9


def fmt(v):
    if v is None:
        return "n/a"
    if isinstance(v, str):
        return v
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def fmtu(v, unit):
    return "n/a" if v is None else (v if isinstance(v, str) else f"{fmt(v)} {unit}")


def ratio(a, b):
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)) or not b:
        return ""
    return f"{a / b:.2f}"


# ---------------------------------------------------------------------------
# 1. Throughput to transcript.


def wait_transcript(path, size, limit, proc=None):
    """Waits until the file holds `size` bytes; the time it did, or None
    (also at once when `proc`, the writer, has ended first)."""
    end = now() + limit
    while now() < end:
        if file_size(path) >= size:
            return now()
        if proc is not None and proc.poll() is not None and file_size(path) < size:
            return None
        time.sleep(0.0005)
    return None


def check_copy(path, ref, size, label, res):
    got = file_size(path)
    if got != size:
        res.fail(f"{label}: transcript holds {got} bytes, expected {size}")
        return False
    off = same_bytes(path, ref)
    if off is not None:
        res.fail(f"{label}: transcript differs from the generated text at byte {off}")
        return False
    return True


def throughput_floor(w, kind, size, ref, limit, copier=None, label="floor"):
    """The bare-pty copier (or another program taking the same arguments)."""
    out, gate = w.path(label + ".out"), w.gate("gate-" + label)
    argv = [copier, out] if copier else [w.helper, "floor", out]
    p = subprocess.Popen(argv + ["120", "32", w.helper, "gen", kind, str(size), gate])
    try:
        t0 = open_gate(gate)
        t1 = wait_transcript(out, size, limit, p)
        if t1 is None and p.poll() is not None:
            RES.fail(f"{label}: {os.path.basename(argv[0])} ended with status {p.returncode} before the copy was done")
            return None
        ok = t1 is not None and check_copy(out, ref, size, label, RES)
        return (t1 - t0) if ok else None
    finally:
        p.kill()
        p.wait()
        os.unlink(out) if os.path.exists(out) else None


def throughput_tmux(w, tm, kind, size, ref, limit):
    out, gate = w.path("tmux.out"), w.gate("gate-tmux")
    cmd = f"{w.helper} gen {kind} {size} {gate}"
    tm.cmd(["new-session", "-d", "-s", "tp", "-x", "120", "-y", "32", cmd])
    try:
        tm.cmd(["pipe-pane", "-t", "tp", "-O", f"cat > {out}"])
        wait_for(lambda: os.path.exists(out), 5)
        t0 = open_gate(gate)
        t1 = wait_transcript(out, size, limit)
        ok = t1 is not None and check_copy(out, ref, size, "tmux", RES)
        return (t1 - t0) if ok else None
    finally:
        tm.kill("tp")
        os.unlink(out) if os.path.exists(out) else None


class SlowReader(threading.Thread):
    """Reads a followed transcript at a fixed rate (bytes per second)."""

    def __init__(self, sock, rate):
        super().__init__(daemon=True)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.sock, self.rate, self.got, self.stop = sock, rate, 0, threading.Event()

    def run(self):
        step = 4096
        t0 = now()
        while not self.stop.is_set():
            try:
                self.sock.settimeout(0.5)
                b = self.sock.recv(step)
            except socket.timeout:
                continue
            except OSError:
                return
            if not b:
                return
            self.got += len(b)
            ahead = self.got / self.rate - (now() - t0)
            if ahead > 0:
                time.sleep(ahead)


def throughput_tellvane(w, d, kind, size, ref, limit, slow=False):
    gate = w.gate("gate-tv")
    sid, _ = d.spawn(f"gen {kind} {size} {gate}")
    reader = None
    hwm0 = None
    try:
        path = d.transcript(sid)
        if slow:
            sock = d.follow(sid)
            st, _ = read_http_head(sock)
            if st != 200:
                raise Skip(f"GET /sessions/{{sid}}/logs?follow=1 answers {st}")
            reader = SlowReader(sock, 64 * 1024)
            reader.start()
        rss0 = rss_kib(d.pid)
        peak = [rss0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(d.pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        c0, w0 = proc_ticks(d.pid), wakeups(d.pid)
        t0 = open_gate(gate)
        t1 = wait_transcript(path, size, limit)
        cost = (proc_ticks(d.pid) - c0, wakeups(d.pid) - w0)
        done.set()
        sampler.join()
        ok = t1 is not None and check_copy(path, ref, size, "tellvane" + (" (slow subscriber)" if slow else ""), RES)
        return ((t1 - t0) if ok else None), (peak[0] - rss0) / 1024.0, cost
    finally:
        if reader:
            reader.stop.set()
            reader.sock.close()
        d.stop(sid)
        try:
            os.unlink(d.transcript(sid))
        except FileNotFoundError:
            pass


def bench_throughput(w, tm, d, res, runs, size):
    limit = 120.0
    mib = size / MiB
    for kind in ("lines", "colour"):
        ref = w.reference(kind, size)
        f, t, v, grow, core, cost, paired = [], [], [], [], [], [], []
        for i in range(runs):
            r = throughput_floor(w, kind, size, ref, limit)
            f.append(r) if r else None
            floor_now = r
            if w.live:
                r = throughput_floor(w, kind, size, ref, limit, w.live, "core")
                core.append(r) if r else None
            r = throughput_tmux(w, tm, kind, size, ref, limit)
            t.append(r) if r else None
            if d:
                try:
                    r, g, c = throughput_tellvane(w, d, kind, size, ref, limit)
                    if r:
                        v.append(r)
                        grow.append(g)
                        cost.append(c)
                        if floor_now:
                            paired.append(floor_now / r)
                except Skip as e:
                    res.fail(str(e))
                    d = None
            print(f"  {kind} run {i + 1}: floor {f[-1:]} tmux {t[-1:]} tellvane {v[-1:]}", flush=True)
        mbs = lambda xs: (mib / median(xs)) if xs and len(xs) == runs else None  # noqa: E731
        for label, xs, wanted in (("floor", f, True), ("session core without the daemon", core, bool(w.live)),
                                  ("tmux", t, True), ("TellVane", v, bool(d))):
            if wanted and len(xs) != runs:
                res.fail(f"throughput, {kind}, {label}: {runs - len(xs)} of {runs} runs gave no figure")
        fv, tv, vv = mbs(f), mbs(t), mbs(v)
        # The floor's own speed drifts from round to round on a shared machine;
        # the goal takes each round's TellVane copy against the floor copy just
        # before it.
        met = None
        if vv is not None and fv and tv and len(paired) == runs:
            met = vv >= tv and median(paired) >= 0.9
        res.add(f"throughput, {kind} ({mib:.0f} MiB to transcript)", fv, tv, vv, "MiB/s",
                ">= tmux and >= 90% of the floor round by round (start-up watch running), 0 bytes lost", met)
        if paired:
            res.note(f"{kind}: TellVane / floor round by round: median {median(paired):.2f} "
                     f"({min(paired):.2f}-{max(paired):.2f})")
        if core:
            cv = mbs(core)
            res.add(f"throughput, {kind}, session core without the daemon", fv, tv, cv, "MiB/s", "", None)
        if grow:
            res.note(f"{kind}: daemon RSS grew by at most {max(grow):.1f} MiB during the copy; daemon CPU "
                     f"{median([c[0] for c in cost]):.2f} s and {median([c[1] for c in cost]):.0f} context "
                     f"switches of its lasting threads per copy (medians)")
    # One slow subscriber (64 KiB/s) following the transcript over HTTP.
    if d:
        kind = "lines"
        ref = w.reference(kind, size)
        v, grow = [], []
        try:
            for i in range(runs):
                r, g, _ = throughput_tellvane(w, d, kind, size, ref, limit, slow=True)
                if r:
                    v.append(r)
                    grow.append(g)
                print(f"  slow-subscriber run {i + 1}: tellvane {v[-1:]} rss +{g:.1f} MiB", flush=True)
        except Skip as e:
            res.fail(str(e))
        if v:
            fast = [row for row in res.rows if row[0].startswith("throughput, lines")]
            base = fast[0][3] if fast else None
            vv = mib / median(v)
            met = len(v) == runs and (base is None or vv >= 0.8 * base) and max(grow) < 64
            res.add("throughput, lines, one follower reading 64 KiB/s", None, None, vv, "MiB/s",
                    "not slower than without, memory bounded", met)
            res.note(f"slow subscriber: daemon RSS grew by at most {max(grow):.1f} MiB")


# ---------------------------------------------------------------------------
# 2. Spawn latency.


def bench_spawn(w, tm, d, res, iters):
    w.set_mode("idle")
    floor = []
    for _ in range(iters):
        r = subprocess.run([w.helper, "first", w.standin], stdout=subprocess.PIPE, text=True)
        if r.returncode == 0:
            floor.append(int(r.stdout) / 1e6)
    tdet, tctl = [], []
    for i in range(iters):
        t0 = now()
        tm.cmd(["new-session", "-d", "-s", f"sp{i}", "-x", "120", "-y", "32", w.standin])
        tdet.append((now() - t0) * 1e3)
        tm.kill(f"sp{i}")
        # A control-mode client that creates the session and sees its first output.
        t0 = now()
        c = TmuxControl(tm, ["new-session", "-s", f"sc{i}", "-x", "120", "-y", "32", w.standin])
        out = c.next_output()
        if out is not None:
            tctl.append((now() - t0) * 1e3)
        tm.kill(f"sc{i}")
        c.close()
    tv, req = [], []
    if d:
        try:
            # Warm-up: the first launch pays one-time costs.
            sid, _ = d.spawn("idle")
            d.stop(sid)
            for _ in range(iters):
                t0 = now()
                sid, rq = d.spawn("idle")
                sock = d.follow(sid)
                st, body = read_http_head(sock)
                if st != 200:
                    raise Skip(f"GET /sessions/{{sid}}/logs?follow=1 answers {st}")
                # Chunked body: wait for the first chunk that carries data.
                while not first_chunk_has_data(body):
                    b = sock.recv(65536)
                    if not b:
                        break
                    body += b
                tv.append((now() - t0) * 1e3)
                req.append(rq * 1e3)
                sock.close()
                d.stop(sid)
        except Skip as e:
            res.fail(str(e))
    met = None
    if tv and floor:
        met = median(tv) - median(floor) <= 5.0
    res.add("spawn: request to first byte seen by a subscriber", median(floor), median(tctl), median(tv) if tv else None,
            "ms", "within 5 ms of the agent's own start", met)
    res.note(f"spawn: tmux new-session -d alone median {fmt(median(tdet))} ms; floor is fork+exec in a new pty to "
             "its first byte; tmux figure is a control-mode client creating the session until its first %output")
    if req:
        res.note(f"spawn: POST /sessions alone median {fmt(median(req))} ms")


def first_chunk_has_data(body):
    """True once a chunked body holds a chunk of non-zero size."""
    while body:
        nl = body.find(b"\r\n")
        if nl < 0:
            return False
        try:
            n = int(body[:nl].split(b";")[0], 16)
        except ValueError:
            return False
        if n > 0:
            return True
        body = body[nl + 2:]
    return False


# ---------------------------------------------------------------------------
# 3. Prompt round trip and 4. attach echo.


class PtyProc:
    """A program on a pseudo terminal we hold the master of."""

    def __init__(self, argv, env=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execvpe(argv[0], argv, env or os.environ)
            finally:
                os._exit(127)
        fcntl_winsize(self.fd, 32, 120)

    def read_until(self, needle, limit=10.0):
        buf = b""
        end = now() + limit
        while needle not in buf:
            left = end - now()
            if left <= 0:
                return None
            r, _, _ = select.select([self.fd], [], [], left)
            if not r:
                return None
            try:
                b = os.read(self.fd, 65536)
            except OSError:
                return None
            if not b:
                return None
            buf += b
        return buf

    def collect(self, secs):
        """Everything the terminal shows within secs."""
        buf = b""
        end = now() + secs
        while (left := end - now()) > 0:
            r, _, _ = select.select([self.fd], [], [], left)
            if not r:
                break
            try:
                b = os.read(self.fd, 65536)
            except OSError:
                break
            if not b:
                break
            buf += b
        return buf

    def drain(self, quiet=0.2):
        while True:
            r, _, _ = select.select([self.fd], [], [], quiet)
            if not r:
                return
            try:
                if not os.read(self.fd, 65536):
                    return
            except OSError:
                return

    def echo_rtt(self, iters, pace=0.005):
        """Round trips of single keys (ms), each sent once the terminal has
        been quiet for `pace` seconds after the last echo."""
        out = []
        for i in range(iters):
            ch = b"ab"[i % 2:i % 2 + 1]
            t0 = now()
            os.write(self.fd, ch)
            if self.read_until(ch, 5) is None:
                break
            out.append((now() - t0) * 1e3)
            self.drain(pace)
        return out

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        os.close(self.fd)


def fcntl_winsize(fd, rows, cols):
    import fcntl
    import termios
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def floor_echo(w, iters, pace=0.005):
    """Round trips of one byte through the bare pty of the echoing stand-in (ms)."""
    w.set_mode("echo")
    floor = PtyProc([w.standin])
    floor.read_until(b"ready")
    floor.drain(0.05)
    f = floor.echo_rtt(iters, pace)
    floor.close()
    return f


def bench_prompt(w, tm, d, res, iters):
    f = floor_echo(w, iters)
    tm.cmd(["new-session", "-d", "-s", "pr", "-x", "120", "-y", "32", w.standin])
    c = TmuxControl(tm, ["attach", "-t", "pr"])
    time.sleep(0.3)
    while c.next_output(0.1) is not None:
        pass
    t = []
    for i in range(iters):
        t0 = now()
        c.send("send-keys -t pr -l x")
        if c.next_output(5) is None:
            break
        t.append((now() - t0) * 1e3)
        while c.next_output(0.01) is not None:
            pass
    c.close()
    tm.kill("pr")
    v = []
    delay = None
    if d:
        try:
            sid, _ = d.spawn("echo")
            wait_for(lambda: file_size(d.transcript(sid)) > 0, 5)
            time.sleep(0.2)
            n = 0
            while len(v) < iters and n < iters * 4:
                n += 1
                conn = d.connect()
                t0 = now()
                conn.request("POST", f"/sessions/{sid}/prompt", body=json.dumps({"text": "x"}),
                             headers=d.headers({"Content-Type": "application/json"}))
                r = conn.getresponse()
                if r.status in (404, 405, 501) and r.getheader("Content-Type", "").startswith("text/plain"):
                    raise Skip(f"POST /sessions/{{sid}}/prompt answers {r.status}")
                line = r.readline()
                if line:
                    ev = json.loads(line)
                    if ev.get("type") == "output":
                        v.append((now() - t0) * 1e3)
                conn.close()  # cancels the turn; the next prompt finds it free
                time.sleep(0.3)
            d.stop(sid)
            delay = 250
        except Skip as e:
            res.fail(str(e))
    met = None
    if v and f:
        met = median(v) - delay - median(f) <= 5.0
    res.add("prompt: request to first output event", median(f), median(t), median(v) if v else None, "ms",
            "within 5 ms of the agent's own echo (after the profile's 250 ms submit pause)", met)
    if v and f:
        res.note(f"prompt: TellVane beyond the 250 ms submit pause and the floor's echo: "
                 f"{median(v) - delay - median(f):.2f} ms")
    res.note("prompt: floor is one byte written to the pty of an echoing program until it comes back; tmux is "
             "send-keys through a control-mode client until its %output")


def bench_startup(w, d, res, runs):
    """A prompt sent the moment a session is spawned: from the stand-in's
    drawn prompt screen (after OpenCode's terminal queries, at once or seconds
    later) to the first byte of the prompt typed into it, and from the spawn
    request to that byte."""
    if not d:
        return
    for delay_ms, label in ((0, "screen at once"), (2000, "screen 2 s after its terminal queries")):
        after_screen, after_spawn = [], []
        for i in range(runs):
            stamp = w.path(f"startup-{delay_ms}-{i}.stamp")
            t0 = time.monotonic()
            sid, _ = d.spawn(f"screen {delay_ms} {stamp}")
            conn = d.connect(timeout=90)
            conn.request("POST", f"/sessions/{sid}/prompt", body=json.dumps({"text": "x"}),
                         headers=d.headers({"Content-Type": "application/json"}))
            typed = wait_for(lambda: file_size(stamp) > 0, 90, 0.002)
            status = None
            try:
                status = conn.getresponse().status
            except (http.client.HTTPException, OSError):
                pass
            conn.close()
            d.stop(sid)
            if not typed or status != 200:
                res.fail(f"startup, {label}: the prompt was not typed (prompt answered {status})")
                break
            with open(stamp) as f:
                drawn_ns, typed_ns = (int(x) for x in f.read().split())
            after_screen.append((typed_ns - drawn_ns) / 1e6)
            after_spawn.append((typed_ns / 1e9 - t0) * 1e3)
        met = median(after_screen) <= 300 if after_screen else None
        res.add(f"startup, {label}: prompt screen drawn to prompt typed", None, None,
                median(after_screen) if after_screen else None, "ms",
                "within 300 ms of the screen that takes input", met)
        if after_spawn:
            res.note(f"startup, {label}: screen to prompt typed {fmt(min(after_screen))}-{fmt(max(after_screen))} ms; "
                     f"spawn request to prompt typed, median {fmt(median(after_spawn))} ms "
                     f"(range {fmt(min(after_spawn))}-{fmt(max(after_spawn))})")


def bench_attach(w, tm, d, res, iters):
    # Keys 5 ms apart, then at a person's typing pace: a wait of 100 ms lets
    # the daemon's and the client's threads fall asleep between keys.
    for pace, label in ((0.005, "5 ms apart"), (0.1, "100 ms apart")):
        bench_attach_at(w, tm, d, res, iters, pace, label)


def bench_attach_at(w, tm, d, res, iters, pace, label):
    f = floor_echo(w, iters, pace)
    tm.cmd(["new-session", "-d", "-s", "at", "-x", "120", "-y", "32", w.standin])
    env = tm.env()
    att = PtyProc(tm.argv("attach", "-t", "at"), env)
    att.read_until(b"ready")
    att.drain(0.3)
    t = att.echo_rtt(iters, pace)
    att.close()
    tm.kill("at")
    v = []
    if d:
        sid = None
        try:
            sid, _ = d.spawn("echo")
            wait_for(lambda: file_size(d.transcript(sid)) > 0, 5)
            cl = PtyProc([w.tellvane, "attach", sid], d.env)
            seen = cl.collect(0.5)
            if not alive(cl.pid):
                cl.close()
                raise Skip("tellvane attach ended at once: " + seen[-200:].decode(errors="replace").strip())
            cl.drain(0.3)
            v = cl.echo_rtt(iters, pace)
            cl.close()
            if not v:
                res.fail("attach: no echo came back through tellvane attach")
        except Skip as e:
            res.fail(str(e))
        finally:
            if sid:
                d.stop(sid)
    met = None
    if v and f:
        met = median(v) - median(f) <= 0.5
    res.add(f"attach: keystroke echo, {label}", median(f), median(t), median(v) if v else None, "ms",
            "within 0.5 ms of the bare pty", met)


def alive(pid):
    try:
        return os.waitpid(pid, os.WNOHANG) == (0, 0)
    except ChildProcessError:
        return False


# ---------------------------------------------------------------------------
# 5. Scale and idle cost.


def cpu_over(pid, secs):
    c0, w0 = proc_ticks(pid), wakeups(pid)
    time.sleep(secs)
    return proc_ticks(pid) - c0, wakeups(pid) - w0


def bench_scale(w, tm, d, res, count, idle_secs):
    """Runs on a fresh tmux server and a fresh daemon, so that neither reuses
    memory that earlier benchmarks left in its heap."""
    tm = Tmux(w, "scale")
    try:
        fresh = Daemon(w, "scale") if d else None
    except (RuntimeError, OSError) as e:
        res.fail(f"scale: no fresh daemon: {e}")
        fresh = None
    try:
        scale_on(w, tm, fresh, res, count, idle_secs)
    finally:
        if fresh:
            fresh.close()
        tm.close()


def scale_on(w, tm, d, res, count, idle_secs):
    tpid = tm.server_pid()
    # Each stand-in prints 1 MiB (more than the kept tail), then sleeps.
    fill = env_int("BENCH_FILL", 1024 * 1024)
    idle_mode = f"gen lines {fill}"
    # tmux: the same number of idle stand-ins.
    w.set_mode(idle_mode)
    r0 = rss_kib(tpid)
    for i in range(count):
        tm.cmd(["new-session", "-d", "-s", f"id{i}", "-x", "120", "-y", "32", w.standin])
    time.sleep(3)
    tr = (rss_kib(tpid) - r0) / count
    tcpu, twake = cpu_over(tpid, idle_secs)
    for i in range(count):
        tm.kill(f"id{i}")
    w.set_mode("tick 1000")
    for i in range(count):
        tm.cmd(["new-session", "-d", "-s", f"tk{i}", "-x", "120", "-y", "32", w.standin])
    time.sleep(2)
    ttick, _ = cpu_over(tpid, idle_secs)
    for i in range(count):
        tm.kill(f"tk{i}")
    vr = vcpu = vwake = vtick = None
    base_rss = base_cpu = None
    if d:
        sids = []
        try:
            time.sleep(2)
            base_cpu, base_wake = cpu_over(d.pid, min(idle_secs, 10))
            r0 = rss_kib(d.pid)
            for i in range(count):
                sids.append(d.spawn(idle_mode, name=f"idle{i}")[0])
            # Let every start-up watch settle before measuring.
            time.sleep(5)
            vr = (rss_kib(d.pid) - r0) / count
            base_rss = r0
            vcpu, vwake = cpu_over(d.pid, idle_secs)
            for sid in sids:
                d.stop(sid)
            sids = []
            w.set_mode("tick 1000")
            for i in range(count):
                sids.append(d.spawn("tick 1000", name=f"tick{i}")[0])
            time.sleep(3)
            vtick, _ = cpu_over(d.pid, idle_secs)
        except Skip as e:
            res.fail(str(e))
        finally:
            for sid in sids:
                d.stop(sid)
    met_mem = None if vr is None else vr <= 1024 + 256
    res.add(f"{count} idle sessions after {fill // 1024} KiB of output each: memory per session", None, tr, vr, "KiB",
            "<= 1 MiB + 256 KiB tail", met_mem)
    met_cpu = None if vcpu is None else vcpu <= idle_cpu_allowance(idle_secs)
    res.add(f"{count} idle sessions: CPU over {idle_secs} s", None, tcpu, vcpu, "s", "indistinguishable from zero",
            met_cpu)
    res.add(f"{count} idle sessions: thread wake-ups over {idle_secs} s", None, twake, vwake, "", "", None)
    res.add(f"{count} sessions printing 1 line/s: CPU over {idle_secs} s", None, ttick, vtick, "s", "", None)
    if base_rss is not None:
        res.note(f"scale: daemon RSS with no session {base_rss / 1024:.1f} MiB; idle CPU with no session "
                 f"{base_cpu:.3f} s over {min(idle_secs, 10)} s")


# ---------------------------------------------------------------------------
# 6. API requests per second.


def wrk(url, token, secs, conns, threads):
    args = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{secs}s"]
    if token:
        args += ["-H", f"Authorization: Bearer {token}"]
    r = subprocess.run(args + [url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    rps = None
    non2xx = 0
    for line in r.stdout.splitlines():
        if line.startswith("Requests/sec:"):
            rps = float(line.split()[1])
        if "Non-2xx" in line:
            non2xx = int(line.split()[-1])
    return rps, non2xx


def bench_api(w, d, res, secs, sessions):
    if not d:
        return
    base = f"http://127.0.0.1:{d.port}"
    rps, bad = wrk(base + "/status", None, secs, 32, 2)
    res.add("API: GET /status, keep-alive", None, None, rps, "req/s", "", None)
    if bad:
        res.fail(f"GET /status: {bad} non-2xx replies")
    sids = []
    try:
        st, data = d.call("GET", "/sessions")
        if route_missing(st, data):
            raise Skip(f"GET /sessions answers {st}")
        for i in range(sessions):
            sids.append(d.spawn("idle", name=f"api{i}")[0])
        time.sleep(3)
        rps, bad = wrk(base + "/sessions", d.token, secs, 32, 2)
        res.add(f"API: GET /sessions ({sessions} live), keep-alive", None, None, rps, "req/s", "", None)
        if bad:
            res.fail(f"GET /sessions: {bad} non-2xx replies")
    except Skip as e:
        res.fail(str(e))
    finally:
        for sid in sids:
            d.stop(sid)


# ---------------------------------------------------------------------------
# 7. Growth: the same measures at 1, 50, 200 and 500 live sessions.


def proc_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def statuses(d):
    st, data = d.call("GET", "/sessions")
    if st != 200:
        raise RuntimeError(f"GET /sessions: {st} {data[:200]!r}")
    return {s["id"]: s["status"] for s in json.loads(data)}


def spawn_many(d, mode, count, prefix, workers):
    """Spawns `count` sessions from `workers` threads at once: (sids, seconds
    until every one answered, the failures)."""
    project = d.ensure_project()
    d.world.set_mode(mode)
    sids, errors = [], []
    lock = threading.Lock()
    todo = list(range(count))

    def worker():
        c = d.connect(timeout=120)
        while True:
            with lock:
                if not todo:
                    break
                i = todo.pop()
            body = json.dumps({"project": project, "agent": d.world.agent, "name": f"{prefix}{i}"}).encode()
            try:
                c.request("POST", "/sessions", body=body, headers=d.headers({"Content-Type": "application/json"}))
                r = c.getresponse()
                data = r.read()
            except (http.client.HTTPException, OSError) as e:
                with lock:
                    errors.append(str(e))
                c.close()
                c = d.connect(timeout=120)
                continue
            with lock:
                if r.status == 201:
                    sids.append(json.loads(data)["id"])
                else:
                    errors.append(f"{r.status} {data[:200]!r}")
        c.close()

    t0 = now()
    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sids, now() - t0, errors


def spawn_burst(d, mode, count):
    """`count` POST /sessions at the same instant, each from a curl process of
    its own (the daemon caps the connections of one client): (sids, seconds
    until the last answer, the failures)."""
    project = d.ensure_project()
    d.world.set_mode(mode)
    procs = []
    t0 = now()
    for i in range(count):
        body = json.dumps({"project": project, "agent": d.world.agent, "name": f"burst{i}"})
        procs.append(subprocess.Popen(
            ["curl", "-s", "-m", "120", "-H", "Authorization: Bearer " + d.token, "-H",
             "Content-Type: application/json", "-d", body, "-w", "\n%{http_code}",
             f"http://127.0.0.1:{d.port}/sessions"], stdout=subprocess.PIPE, text=True))
    sids, errors = [], []
    for p in procs:
        out, _ = p.communicate()
        body, _, code = out.rpartition("\n")
        if code == "201":
            sids.append(json.loads(body)["id"])
        else:
            errors.append(f"{code} {body[:200]}")
    return sids, now() - t0, errors


def wait_idle(d, sids, limit):
    """Seconds until every session of `sids` shows "idle", or None."""
    want = set(sids)
    t0 = now()
    while now() - t0 < limit:
        st = statuses(d)
        if all(st.get(s) == "idle" for s in want):
            return now() - t0
        time.sleep(0.05)
    return None


def median_run(argv, env, runs):
    times = []
    for _ in range(runs):
        t0 = now()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((now() - t0) * 1000)
    return median(times)


def bench_growth(w, res, sizes, concurrent, secs, idle_secs, runs):
    """A fresh daemon and a fresh tmux server grown to each size in turn."""
    tm = Tmux(w, "growth")
    d = Daemon(w, "growth")
    sids = []
    try:
        time.sleep(1)
        # Measured before anything ran: what the burst below leaves in the
        # heap counts against the sessions (an upper bound).
        base_rss, base_threads, base_fds = rss_kib(d.pid), proc_status(d.pid, "Threads"), proc_fds(d.pid)
        load = os.getloadavg()[0]
        # 100 simultaneous launches on the empty daemon, each to its first idle.
        got, took, errors = spawn_burst(d, "idle", concurrent)
        idle = wait_idle(d, got, 60)
        total = None if idle is None else took + idle
        met = total is not None and not errors and total <= 5
        res.add(f"{concurrent} concurrent POST /sessions until all idle (load {load:.1f})", None, None, total, "s",
                "within 5 s", met)
        res.note(f"growth: {concurrent} concurrent spawns answered within {took:.2f} s; {len(errors)} failed"
                 + (f" (first: {errors[0]})" if errors else ""))
        for sid in got:
            d.stop(sid)
        time.sleep(2)

        tpid = tm.server_pid()
        t_rss0 = rss_kib(tpid)
        have = 0
        rates = {}
        for n in sizes:
            load = os.getloadavg()[0]
            more, _, errors = spawn_many(d, "idle", n - have, f"g{n}-", 8)
            if errors:
                res.fail(f"growth {n}: {len(errors)} spawns failed (first: {errors[0]})")
            sids += more
            w.set_mode("idle")
            for i in range(have, n):
                tm.cmd(["new-session", "-d", "-s", f"g{i}", "-x", "120", "-y", "32", w.standin])
            have = n
            wait_idle(d, sids, 60)
            time.sleep(1)
            live = len(sids)
            rss = (rss_kib(d.pid) - base_rss) / live
            threads = (proc_status(d.pid, "Threads") - base_threads) / live
            fds = (proc_fds(d.pid) - base_fds) / live
            t_rss = (rss_kib(tpid) - t_rss0) / live
            cpu, wake = cpu_over(d.pid, idle_secs)
            t_cpu, _ = cpu_over(tpid, idle_secs)
            rps, bad = wrk(f"http://127.0.0.1:{d.port}/sessions", d.token, secs, 8, 2)
            rates[n] = rps
            ls = median_run([w.tellvane, "ls"], d.env, runs)
            tls = median_run(tm.argv("ls"), tm.env(), runs)
            lat = []
            for i in range(5):
                sid, dt = d.spawn("idle", name=f"one{n}-{i}")
                lat.append(dt * 1000)
                d.stop(sid)
            res.add(f"{live} live: memory per session (load {load:.1f})", None, t_rss, rss, "KiB",
                    "<= 512 KiB" if n == max(sizes) else "", (rss <= 512) if n == max(sizes) else None)
            res.add(f"{live} live: threads, descriptors per session", None, None, f"{threads:.1f}, {fds:.1f}", "", "",
                    None)
            res.add(f"{live} live: idle CPU over {idle_secs} s (wake-ups {wake})", None, t_cpu, cpu, "s",
                    "indistinguishable from zero", cpu <= idle_cpu_allowance(idle_secs))
            goal, met = "", None
            if n == 50:
                goal, met = ">= 5000 req/s", rps is not None and rps >= 5000
            elif n == max(sizes) and 50 in rates and rates[50]:
                goal, met = ">= a tenth of the 50-session rate", rps is not None and rps >= rates[50] / 10
            res.add(f"{live} live: GET /sessions, keep-alive", None, None, rps, "req/s", goal, met)
            if bad:
                res.fail(f"growth {n}: GET /sessions: {bad} non-2xx replies")
            goal, met = ("<= 5 ms", ls is not None and ls <= 5) if n == 50 else ("", None)
            res.add(f"{live} live: `tellvane ls` against `tmux ls`, median", None, tls, ls, "ms", goal, met)
            res.add(f"{live} live: one POST /sessions, median of 5", None, None, median(lat), "ms", "", None)
    finally:
        for sid in sids:
            try:
                d.stop(sid)
            except (OSError, http.client.HTTPException):
                pass
        d.close()
        tm.close()


# ---------------------------------------------------------------------------


RES = Results()
ALL = ["throughput", "spawn", "prompt", "startup", "attach", "scale", "api", "growth", "attachmem", "attachcpu"]


def machine():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = proc_meminfo("MemTotal")
    tmux_v = subprocess.run(["tmux", "-V"], stdout=subprocess.PIPE, text=True).stdout.strip()
    return (f"{cpu}, {os.cpu_count()} CPUs, {mem / 1024 / 1024:.0f} GiB, Linux {platform.release()}, {tmux_v}, "
            f"load average {os.getloadavg()[0]:.1f} at start")


def proc_meminfo(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--helper", required=True)
    ap.add_argument("--tellvane", required=True)
    ap.add_argument("--live", help="tellvane_bench_live: the session core without the daemon")
    ap.add_argument("--out", help="also write the Markdown table here")
    ap.add_argument("benchmarks", nargs="*", help=f"any of {', '.join(ALL)} (default: all)")
    a = ap.parse_args()
    which = a.benchmarks or ALL
    for b in which:
        if b not in ALL:
            sys.exit(f"unknown benchmark {b!r}; choose from {', '.join(ALL)}")
    runs = env_int("BENCH_RUNS", 5)
    size = env_int("BENCH_BYTES", 100 * MiB)
    iters = env_int("BENCH_ITERATIONS", 30)
    count = env_int("BENCH_SESSIONS", 50)
    idle = env_int("BENCH_IDLE_SECONDS", 60)
    api_secs = env_int("BENCH_SECONDS", 10)
    agent = os.environ.get("BENCH_AGENT", "opencode")

    w = World(a.helper, os.path.abspath(a.tellvane), agent, keep=bool(os.environ.get("BENCH_KEEP")),
              live=a.live)
    tm = d = None
    started = time.strftime("%Y-%m-%d %H:%M %Z")
    header = machine()
    try:
        tm = Tmux(w)
        try:
            d = Daemon(w)
        except (RuntimeError, OSError) as e:
            RES.fail(f"TellVane daemon did not start: {e}")
        for b in which:
            print(f"== {b}", flush=True)
            try:
                if b == "throughput":
                    bench_throughput(w, tm, d, RES, runs, size)
                elif b == "spawn":
                    bench_spawn(w, tm, d, RES, iters)
                elif b == "prompt":
                    bench_prompt(w, tm, d, RES, max(5, iters // 3))
                elif b == "startup":
                    bench_startup(w, d, RES, max(5, iters // 6))
                elif b == "attach":
                    bench_attach(w, tm, d, RES, iters * 3)
                elif b == "attachmem":
                    bench_attach_memory(w, d, RES, env_int("BENCH_VIEWERS", 60), env_int("BENCH_VIEW_BYTES", 64 * MiB))
                elif b == "attachcpu":
                    bench_attach_cpu(w, d, RES, env_int("BENCH_ATTACHES", 400))
                elif b == "scale":
                    bench_scale(w, tm, d, RES, count, idle)
                elif b == "api":
                    bench_api(w, d, RES, api_secs, count)
                elif b == "growth":
                    sizes = [int(x) for x in os.environ.get("BENCH_GROWTH", "1,50,200,500").split(",")]
                    bench_growth(w, RES, sizes, env_int("BENCH_CONCURRENT", 100), api_secs, min(idle, 10),
                                 max(5, iters // 2))
            except Skip as e:
                RES.fail(f"{b}: {e}")
            except Exception as e:  # a benchmark that breaks fails the run, the others still run
                RES.fail(f"{b}: {type(e).__name__}: {e}")
                traceback.print_exc()
    finally:
        if d:
            d.close()
        if tm:
            tm.close()
        w.close()
    text = (f"Measured {started} on {header}; medians of {runs} runs (throughput) and {iters} iterations "
            f"(latencies), agent stand-in under the `{agent}` profile.\n\n" + RES.table() + "\n")
    if RES.notes:
        text += "\n" + "\n".join("- " + n for n in RES.notes) + "\n"
    if RES.failures:
        text += "\nFailed (the run fails):\n\n" + "\n".join("- " + n for n in RES.failures) + "\n"
    print()
    print(text)
    if a.out:
        with open(a.out, "w") as f:
            f.write(text)
    missed = [r for r in RES.rows if r[6] is False]
    return 1 if missed or RES.failures else 0


if __name__ == "__main__":
    sys.exit(main())
