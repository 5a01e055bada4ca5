"""HTTP clients of the key service benchmark, run inside the sandbox's network
namespace (bench_keys.py starts them).  Standard library only.

  client.py latency PORT COUNT PATH UID        COUNT requests on one
      keep-alive connection; prints the latencies in ms as JSON.
  client.py idle PORT CONNS PROBES             CONNS connections, each after one
      request left open; prints {"before": [...], "with_idle": [...]}: the
      latency (ms) of PROBES requests on fresh connections before and while
      they are open.  Prints "open" and waits for a line on stdin while the
      idle connections are open, so the caller can look at the server.
  client.py grant PORT THREADS SECONDS PREFIX OUT
      THREADS threads grant distinct keys (even: POST /admin/add; odd:
      POST /normal/apply then POST /admin/review) until the server goes away
      or SECONDS pass; appends "sent KEY" before and "ok KEY" after each
      grant answered 200 to OUT.
"""

import http.client
import json
import resource
import sys
import threading
import time

ADMIN = {"X-Qm-User-Id": "boss", "X-Qm-Device-Id": "dev-bench"}
USER = {"X-Qm-User-Id": "alice", "X-Qm-Device-Id": "dev-bench"}


def request(conn, method, path, body=None, headers=ADMIN):
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    r.read()
    return r.status


def timed(conn, method, path, headers=ADMIN):
    t = time.perf_counter()
    status = request(conn, method, path, headers=headers)
    ms = (time.perf_counter() - t) * 1000
    if status != 200:
        raise SystemExit(f"{method} {path}: {status}")
    return ms


def latency(port, count, path, uid):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"X-Qm-User-Id": uid, "X-Qm-Device-Id": "dev-bench"}
    print(json.dumps([timed(conn, "GET", path, headers) for _ in range(count)]))


def probes(port, n):
    out = []
    for _ in range(n):
        t = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        if request(conn, "GET", "/admin/keys") != 200:
            raise SystemExit("probe failed")
        out.append((time.perf_counter() - t) * 1000)
        conn.close()
    return out


def idle(port, conns, n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    before = probes(port, n)
    held = []
    for _ in range(conns):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        if request(c, "GET", "/nowhere", headers=USER) != 404:
            raise SystemExit("idle request failed")
        held.append(c)
    with_idle = probes(port, n)
    print("open", flush=True)
    sys.stdin.readline()
    print(json.dumps({"before": before, "with_idle": with_idle}), flush=True)
    for c in held:
        c.close()


def grant(port, threads, seconds, prefix, out_path):
    out = open(out_path, "a", buffering=1)
    lock = threading.Lock()
    counter = iter(range(10**9))
    deadline = time.monotonic() + seconds

    def log(line):
        with lock:
            out.write(line + "\n")

    def work(t):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        while time.monotonic() < deadline:
            with lock:
                i = next(counter)
            key = f"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI{prefix}x{i:06d}{'Q' * 20} crash{prefix}-{i}@bench"
            body = json.dumps({"publicKey": key})
            log("sent " + key)
            try:
                if t % 2 == 0:
                    ok = request(conn, "POST", "/admin/add", body) == 200
                else:
                    ok = (request(conn, "POST", "/normal/apply", body, USER) == 200
                          and request(conn, "POST", "/admin/review", body) == 200)
            except (OSError, http.client.HTTPException):
                return  # the server went away
            if ok:
                log("ok " + key)

    ts = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def main(argv):
    mode, port = argv[1], int(argv[2])
    if mode == "latency":
        latency(port, int(argv[3]), argv[4], argv[5])
    elif mode == "idle":
        idle(port, int(argv[3]), int(argv[4]))
    elif mode == "grant":
        grant(port, int(argv[3]), float(argv[4]), argv[5], argv[6])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
