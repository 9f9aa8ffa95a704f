"""A release daemon on a temporary home for the HTTP benchmarks: a free port,
the start, the wait for GET /status and the token."""
import os
import shutil
import socket
import subprocess
import time
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_daemon(binary, tmp, home, **env):
    """Starts `binary daemon` on `home` with `env` added (output in tmp/daemon.out)
    and waits until it answers; (process, base URL, token)."""
    port = free_port()
    full = dict(os.environ, TELLVANE_HOME=home, TELLVANE_PORT=str(port), TELLVANE_NO_AGENT_BOOTSTRAP="1",
                TELLVANE_NO_UPDATE_CHECK="1", **env)
    log = open(os.path.join(tmp, "daemon.out"), "w")
    daemon = subprocess.Popen([binary, "daemon"], env=full, stdout=log, stderr=subprocess.STDOUT)
    base = "http://127.0.0.1:%d" % port
    for _ in range(100):
        try:
            urllib.request.urlopen(base + "/status", timeout=1).read()
            break
        except OSError:
            time.sleep(0.1)
    return daemon, base, open(os.path.join(home, "token")).read().strip()


def stop_daemon(daemon, tmp):
    """Stops the daemon and removes `tmp`, unless BENCH_KEEP=1 keeps it to look at."""
    daemon.terminate()
    daemon.wait(timeout=10)
    if os.environ.get("BENCH_KEEP") != "1":
        shutil.rmtree(tmp, ignore_errors=True)
