"""Benchmark of the key service (`tandrel server`) against the device emulator.

Run as root (it makes namespaces), all figures from one run:

  /usr/bin/python3 bench/keys/bench_keys.py --build-dir build \\
      [--clients 16] [--seconds 10] [--records 10000] [--idle 1000] [--crash-rounds 20]

Everything runs in one harness sandbox (tests/blackbox/harness.py): the
emulator as the system API (admins: "boss"), the server with its store under
the sandbox's /qrlapp (on the same file system as the peer's store), and the
clients.  Figures, one markdown table:

  a. POST /normal/apply by normal users (32 distinct keys each, as a user
     may hold at most 64 pending applications), --clients keep-alive
     connections driven by wrk for --seconds: requests per second against
     LevelDB's own synced-write rate measured here, records of the same size
     from one writer (bench/keys/leveldb_sync_put.cc; goal: at least 0.7).
     For information: against as many writer threads as clients (LevelDB's
     group commit), against the rate of GET /admin/keys on an empty file,
     which makes the same user manager call as apply, and the server's CPU
     time per apply.
  b. GET /admin/keys with --records records and a --records-line file
     (nine tenths of the records granted and in the file, one tenth pending;
     one tenth of the lines without a record), one keep-alive client:
     median and p95 latency (goal: under 50 ms), and the growth of the
     server's peak resident memory over the listings (VmHWM, reset before
     the first, over VmRSS then) as a multiple of the answer's size.
  c. --idle connections, each left open after one request: the server's
     VmRSS and the latency of a request on a fresh connection, against the
     same without them.
  d. Crash test: --crash-rounds times the server is started on one store,
     8 clients grant keys (admin add, or apply then review) and the server
     is killed with SIGKILL after a random 50 to 600 ms; then it is started
     again.  Checked: every key whose grant was answered 200 is a line of the
     file and listed as granted, every line of the file is a whole key that
     was sent, and the store opens.  Also counted: temporary files of the
     keys file left once it is running again.
  e. GET /admin/keys when --big-users users each hold the most the service
     lets a user hold: 64 pending applications with 16 KiB keys (records
     loaded into the store directly): the growth of the server's peak
     resident memory during one listing as a multiple of the answer's size.
  g. The service's peak resident memory (VmHWM) under four loads of many
     connections, each against a fresh server and its idle figure
     (tests/blackbox/loadclient.py makes them): --stalled-small and
     --stalled-large connections each sending a request head of 1 MiB that
     never ends; --queued connections each sending a whole POST
     /admin/review with a body of 1 MiB while the user manager takes 20 s
     to answer; --idle connections each after a request of a head of
     16 KiB and a body of 1 MiB to DELETE /admin/del (the most the service
     takes), all sent at once, then holding 16 KiB of the next head.
     Goal: under 128 MiB.  With each, the time a new request (GET /nowhere
     on a fresh connection) takes to be answered while the load is held:
     the worst of 5 (goal: under 1 s; with the queued load every connection
     slot is taken by a request that waits for the user manager, so a new
     one waits for a slot: for information only).
  f. The audit trail's cost: POST /normal/apply as in a., against two
     servers on stores of their own, one with the trail (the default) and
     one started with `--audit ""` (no trail), each measured twice,
     alternated (without, with, with, without) so both see the disk alike:
     requests per second with the trail against without (goal: at least
     0.9).
"""

import argparse
import base64
import json
import os
import random
import re
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
CLIENT = os.path.join(HERE, "client.py")
PY = "/usr/bin/python3"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    p.add_argument("--bin", help="tandrel executable (default: BUILD/backend/tandrel)")
    p.add_argument("--clients", type=int, default=16)
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--records", type=int, default=10000)
    p.add_argument("--idle", type=int, default=1000)
    p.add_argument("--crash-rounds", type=int, default=20)
    p.add_argument("--big-users", type=int, default=16)
    p.add_argument("--stalled-small", type=int, default=1500)
    p.add_argument("--stalled-large", type=int, default=4000)
    p.add_argument("--queued", type=int, default=1100)
    p.add_argument("--only", default="abcdefg", help="figures to measure, e.g. 'ab'")
    return p.parse_args()


args = parse_args()
BUILD = os.path.abspath(args.build_dir)
os.environ["TANDREL_BUILD_DIR"] = BUILD
os.environ["TANDREL_BIN"] = os.path.abspath(args.bin or os.path.join(BUILD, "backend", "tandrel"))
PEER = os.path.join(BUILD, "bench", "leveldb_sync_put")
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))

from emulator import Emulator, host_path  # noqa: E402
import loadclient  # noqa: E402
from harness import Sandbox, proc_status  # noqa: E402
from keyservice import KEYS, KeyService, curl, key_lines, read_keys, write_keys  # noqa: E402

rows = []


def row(figure, ours, peer, ratio, goal):
    rows.append(f"| {figure} | {ours} | {peer} | {ratio} | {goal} |")
    print(rows[-1], flush=True)


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def cpu_ticks(pid):
    """User and system CPU time of a process so far, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def ed25519_key(i, rng):
    blob = b"\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20" + rng.randbytes(32)
    return f"ssh-ed25519 {base64.b64encode(blob).decode()} user{i}@host"


def client(sb, *argv, timeout=300):
    r = sb.run([PY, CLIENT, *map(str, argv)], timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"client {argv}: {r.stderr.decode()}")
    return r.stdout.decode()


# a. apply rate ---------------------------------------------------------------

WRK_SCRIPT = r"""
local n = 0
function setup(thread)
  thread:set("tid", n)
  n = n + 1
end
local counter = 0
function request()
  counter = counter + 1
  -- A user holds at most 64 pending applications: 32 keys per user.
  local headers = {["X-Qm-User-Id"] = string.format("user%02d-%07d", tid, math.floor(counter / 32)),
                   ["X-Qm-Device-Id"] = "dev-bench", ["Content-Type"] = "application/json"}
  local body = string.format(
    '{"publicKey":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI%02d%09dAbCdEfGhIjKlMnOpQrStUvWxYz0123 bench@host"}',
    tid, counter)
  return wrk.format("POST", "/normal/apply", headers, body)
end
"""


def peer_rate(sb, name, count, threads):
    d = host_path(sb, f"/qrlapp/peer-{name}")
    r = subprocess.run([PEER, "put", d, str(count), str(threads), "92", "200"], capture_output=True, timeout=600)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode())
    return float(r.stdout.split()[1])


def wrk(sb, port, path, extra):
    r = sb.run(["wrk", "-t", "2", "-c", str(args.clients), "-d", f"{args.seconds}s", "--timeout", "10s", *extra,
                f"http://127.0.0.1:{port}{path}"], timeout=args.seconds + 60)
    out = r.stdout.decode()
    if r.returncode != 0 or "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError(f"wrk: {out} {r.stderr.decode()}")
    return float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1)), int(re.search(r"(\d+) requests in", out).group(1))


def bench_apply(sb, emu):
    write_keys(sb, "")
    svc = KeyService(sb, db="/qrlapp/db-apply")
    script = os.path.join(sb.root, "apply.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT)
    # The peer writes records of the same size from one writer (LevelDB's
    # synced-write rate; before and after the service's run, averaged, as
    # the disk is shared) and from as many writers as clients (its group
    # commit).
    count = 2000 * max(1, args.seconds // 5)
    before = peer_rate(sb, "1a", count, 1)
    # The ceiling that the per-request role call sets: GET /admin/keys with
    # an empty file and store makes the same user manager call as apply.
    role, _ = wrk(sb, svc.port, "/admin/keys", ["-H", "X-Qm-User-Id: boss", "-H", "X-Qm-Device-Id: dev-bench"])
    cpu_before = cpu_ticks(svc.proc.pid)
    ours, total = wrk(sb, svc.port, "/normal/apply", ["-s", script])
    cpu_us = (cpu_ticks(svc.proc.pid) - cpu_before) * 1e6 / os.sysconf("SC_CLK_TCK") / total
    svc.kill()
    after = peer_rate(sb, "1b", count, 1)
    peer_1 = (before + after) / 2
    peer_n = peer_rate(sb, "n", max(total, count), args.clients)
    row(f"POST /normal/apply req/s ({args.clients} clients) vs LevelDB synced Put/s "
        f"(1 writer; {before:.0f} before, {after:.0f} after)",
        f"{ours:.0f}", f"{peer_1:.0f}", f"{ours / peer_1:.2f}", ">= 0.7")
    row(f"POST /normal/apply req/s vs LevelDB synced Put/s from {args.clients} writers",
        f"{ours:.0f}", f"{peer_n:.0f}", f"{ours / peer_n:.2f}", "(info)")
    row("POST /normal/apply req/s vs GET /admin/keys req/s (empty; the role call's ceiling)",
        f"{ours:.0f}", f"{role:.0f}", f"{ours / role:.2f}", "(info)")
    row("POST /normal/apply: server CPU time per request, µs", f"{cpu_us:.0f}", "-", "-", "(info)")


# f. the audit trail's cost ----------------------------------------------------------

def bench_audit(sb, emu):
    write_keys(sb, "")
    script = os.path.join(sb.root, "apply.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT)
    with_trail = KeyService(sb, db="/qrlapp/db-trail")
    without = KeyService(sb, args=["--addr", "127.0.0.1:0", "--db", "/qrlapp/db-no-trail", "--audit", ""])
    rates = {id(with_trail): [], id(without): []}
    totals = {id(with_trail): 0, id(without): 0}
    for svc in (without, with_trail, with_trail, without):
        rate, total = wrk(sb, svc.port, "/normal/apply", ["-s", script])
        rates[id(svc)].append(rate)
        totals[id(svc)] += total
    with open(host_path(sb, "/qrlapp/var/key-audit.jsonl"), "rb") as f:
        records = f.read().count(b"\n")
    # wrk counts the answers it read; requests still open when a run ends
    # were served and recorded too.
    if not totals[id(with_trail)] <= records <= totals[id(with_trail)] + 2 * args.clients:
        raise RuntimeError(f"{records} audit records for {totals[id(with_trail)]} requests")
    ours = statistics.mean(rates[id(with_trail)])
    peer = statistics.mean(rates[id(without)])
    runs = ", ".join(f"{r:.0f}" for r in rates[id(without)][:1] + rates[id(with_trail)] + rates[id(without)][1:])
    row(f"POST /normal/apply req/s with the audit trail vs without ({args.clients} clients; "
        f"runs without, with, with, without: {runs})", f"{ours:.0f}", f"{peer:.0f}", f"{ours / peer:.2f}", ">= 0.9")
    with_trail.kill()
    without.kill()


# b. listing latency ------------------------------------------------------------

def bench_listing(sb, emu):
    n = args.records
    rng = random.Random(1)
    keys = [ed25519_key(i, rng) for i in range(n + n // 10)]
    in_file = keys[:n]                       # the file's lines
    granted = keys[: n - n // 10]            # records of keys in the file
    pending = keys[n:]                       # records of keys not in the file
    write_keys(sb, "".join(k + "\n" for k in in_file))
    pairs = []
    for status, ks in (("grant", granted), ("pending", pending)):
        for i, k in enumerate(ks):
            rec = {"publicKey": k, "uid": f"u{i}", "deviceId": f"d{i}", "addTime": "2024-05-09T09:53:28Z",
                   "status": status}
            pairs.append(k + "\t" + json.dumps(rec, separators=(",", ":")) + "\n")
    r = subprocess.run([PEER, "load", host_path(sb, "/qrlapp/db-list")], input="".join(pairs).encode(),
                       capture_output=True, timeout=300)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode())
    svc = KeyService(sb, db="/qrlapp/db-list")
    with open(f"/proc/{svc.proc.pid}/clear_refs", "w") as f:
        f.write("5")  # VmHWM starts again from VmRSS: start-up's peak does not count
    rss_before = proc_status(svc.proc.pid, "VmRSS")
    answer = curl(sb, svc.port, "GET", "/admin/keys", uid="boss", timeout=60).body
    listing = json.loads(answer)
    if len(listing) != n + len(pending):
        raise RuntimeError(f"listing has {len(listing)} entries")
    ms = json.loads(client(sb, "latency", svc.port, 30, "/admin/keys", "boss"))
    peak = proc_status(svc.proc.pid, "VmHWM")
    row(f"GET /admin/keys: server's peak memory growth over its answer ({len(answer) / 1024:.0f} KiB)",
        f"{(peak - rss_before) / (len(answer) / 1024):.1f}", "-", "-", "(info)")
    row(f"GET /admin/keys median ms ({n} records, {n}-line file)", f"{statistics.median(ms):.1f}", "-", "-",
        "< 50")
    row(f"GET /admin/keys p95 ms ({n} records, {n}-line file)", f"{pct(ms, 95):.1f}", "-", "-", "< 50")
    svc.kill()


# c. idle connections --------------------------------------------------------------

def bench_idle(sb, emu):
    write_keys(sb, "")
    svc = KeyService(sb, db="/qrlapp/db-idle")
    pid = svc.proc.pid
    curl(sb, svc.port, "GET", "/admin/keys", uid="boss")
    rss_before = proc_status(pid, "VmRSS")
    p = sb.spawn([PY, CLIENT, "idle", str(svc.port), str(args.idle), "50"], stdin=subprocess.PIPE)
    line = p.stdout.readline()
    if line.strip() != b"open":
        raise RuntimeError(f"idle client: {line!r} {p.stderr.read().decode()}")
    rss_idle = proc_status(pid, "VmRSS")
    conns = sum(1 for _ in os.listdir(f"/proc/{pid}/fd"))
    p.stdin.write(b"\n")
    p.stdin.flush()
    res = json.loads(p.stdout.readline())
    p.wait(timeout=60)
    before, with_idle = statistics.median(res["before"]), statistics.median(res["with_idle"])
    row(f"new request latency ms, median, with {args.idle} idle conns vs none", f"{with_idle:.2f}",
        f"{before:.2f}", f"{with_idle / before:.2f}", "no wait (< 50 ms)")
    row(f"new request latency ms, p95, with {args.idle} idle conns vs none", f"{pct(res['with_idle'], 95):.2f}",
        f"{pct(res['before'], 95):.2f}", f"{pct(res['with_idle'], 95) / pct(res['before'], 95):.2f}", "(info)")
    row(f"server VmRSS MiB with {args.idle} idle conns vs none ({conns} fds open)", f"{rss_idle / 1024:.1f}",
        f"{rss_before / 1024:.1f}", f"{rss_idle / rss_before:.2f}", "(info)")
    row("server VmRSS growth KiB per idle conn", f"{(rss_idle - rss_before) / args.idle:.1f}", "-", "-", "(info)")
    svc.kill()


# d. crash test ------------------------------------------------------------------------

def bench_crash(sb, emu):
    hand = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHandWrittenLineThatMustStay00000000000 hand@host"
    write_keys(sb, hand + "\n")
    db = "/qrlapp/db-crash"
    log = os.path.join(sb.root, "grants.log")
    rng = random.Random()
    for r in range(args.crash_rounds):
        svc = KeyService(sb, db=db)
        c = sb.spawn([PY, CLIENT, "grant", str(svc.port), "8", "30", f"r{r}", log])
        time.sleep(rng.uniform(0.05, 0.6))
        svc.kill()
        c.wait(timeout=60)
    svc = KeyService(sb, db=db)  # the store opens after every kill
    sent, ok = set(), set()
    with open(log) as f:
        for line in f:
            kind, _, key = line.rstrip("\n").partition(" ")
            (ok if kind == "ok" else sent).add(key)
    content = read_keys(sb)
    lines = key_lines(content)
    stray = [line for line in lines if line != hand and line not in sent]
    missing = sorted(ok - set(lines))
    listing = curl(sb, svc.port, "GET", "/admin/keys", uid="boss", timeout=60).json() or []
    granted = {x["publicKey"] for x in listing if x["status"] == "grant" and x["uid"] != "unknown"}
    unlisted = sorted(ok - granted)
    leftovers = [n for n in os.listdir(os.path.dirname(host_path(sb, KEYS))) if n != "authorized_keys"]
    passed = not stray and not missing and not unlisted and hand in lines and content.endswith("\n")
    row(f"crash test: {args.crash_rounds} SIGKILLs during grants, keys answered 200 / in file / listed granted",
        f"{len(ok)} / {len(ok) - len(missing)} / {len(ok) - len(unlisted)}", "-", "-",
        "all; file parses; store opens")
    row("crash test: stray or partial lines in the file / temporary files left",
        f"{len(stray)} / {len(leftovers)}", "-", "-", "0 / 0")
    svc.kill()
    if not passed:
        raise RuntimeError(f"crash test failed: stray={stray[:3]} missing={missing[:3]} unlisted={unlisted[:3]}")


# e. listing memory at the bounds ------------------------------------------------------

def bench_listing_memory(sb, emu):
    write_keys(sb, "")
    pairs = []
    for u in range(args.big_users):
        for i in range(64):
            k = f"ssh-ed25519 {'A' * (16384 - 40)}{u:05d}{i:05d} x@host"
            rec = {"publicKey": k, "uid": f"u{u}", "deviceId": f"d{u}", "addTime": "2024-05-09T09:53:28Z",
                   "status": "pending"}
            pairs.append(k + "\t" + json.dumps(rec, separators=(",", ":")) + "\n")
    r = subprocess.run([PEER, "load", host_path(sb, "/qrlapp/db-big")], input="".join(pairs).encode(),
                       capture_output=True, timeout=300)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode())
    svc = KeyService(sb, db="/qrlapp/db-big")
    with open(f"/proc/{svc.proc.pid}/clear_refs", "w") as f:
        f.write("5")
    before = proc_status(svc.proc.pid, "VmRSS")
    answer = curl(sb, svc.port, "GET", "/admin/keys", uid="boss", timeout=120).body
    peak = proc_status(svc.proc.pid, "VmHWM")
    if len(json.loads(answer)) != 64 * args.big_users:
        raise RuntimeError("the listing does not hold every record")
    row(f"GET /admin/keys of {args.big_users} users x 64 pending 16 KiB keys: server's peak memory growth "
        f"over its answer ({len(answer) / 1048576:.1f} MiB)", f"{(peak - before) / (len(answer) / 1024):.1f}",
        "-", "-", "(info)")
    svc.kill()


# g. memory under loads of many connections ------------------------------------------------

def load_figures(sb, emu, name, load, conns, size, probe_goal, scenario=None, body=0):
    """Runs one load against a fresh server; prints its rows."""
    if scenario:
        emu.load(scenario)
    svc = KeyService(sb, db=f"/qrlapp/db-load-{load}-{conns}")
    pid = svc.proc.pid
    curl(sb, svc.port, "GET", "/nowhere", uid="boss")
    idle = proc_status(pid, "VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # VmHWM starts again from VmRSS
    p = sb.spawn([PY, loadclient.__file__, str(svc.port), load, str(conns), str(size), "--body", str(body),
                  "--probes", "5", "--settle", "30"], stdin=subprocess.PIPE)
    loaded = p.stdout.readline().decode()
    if loaded.startswith("answered "):  # the first requests are answered: on to the held heads
        p.stdin.write(b"\n")
        p.stdin.flush()
        loaded = p.stdout.readline().decode()
    probe = p.stdout.readline().decode()
    if not probe.startswith("probe "):
        raise RuntimeError(f"load client: {loaded!r} {probe!r} {p.stderr.read().decode()}")
    # The server may still be reading what the clients' sockets took: the
    # load is held until its memory has not grown for 2 s (at most 30 s).
    last, still = proc_status(pid, "VmRSS"), 0
    for _ in range(60):
        time.sleep(0.5)
        now = proc_status(pid, "VmRSS")
        still = still + 1 if now <= last else 0
        last = max(last, now)
        if still >= 4:
            break
    peak = proc_status(pid, "VmHWM")
    p.stdin.close()
    p.wait(timeout=60)
    stats, probes = json.loads(loaded[len("loaded "):]), json.loads(probe[len("probe "):])
    print(f"{name}: load {stats}; probes {probes}")
    row(f"key service peak RSS MiB with {name} vs idle", f"{peak / 1024:.1f}", f"{idle / 1024:.1f}",
        f"{peak / idle:.1f}", "< 128 MiB")
    ms = probes["ms"]
    worst = "timed out (10 s)" if None in ms else f"{max(ms):.0f}"
    row(f"new request answered, ms, worst of {len(ms)}, with {name}", worst, "-", "-", probe_goal)
    svc.kill()
    if scenario:
        emu.load({"admins": ["boss"]})


def bench_load_memory(sb, emu):
    write_keys(sb, "")
    load_figures(sb, emu, f"{args.stalled_small} stalled 1 MiB heads", "stalled-head", args.stalled_small, 1 << 20,
                 "< 1000 ms")
    load_figures(sb, emu, f"{args.stalled_large} stalled 1 MiB heads", "stalled-head", args.stalled_large, 1 << 20,
                 "< 1000 ms")
    load_figures(sb, emu, f"{args.queued} queued 1 MiB requests, user manager waiting", "queued", args.queued,
                 1 << 20, "(info)",
                 scenario={"admins": ["boss"], "methods": {"QueryUserInfo": {"device": True, "delay_ms": 20000}}})
    load_figures(sb, emu, f"{args.idle} connections after a request of a 16 KiB head and a 1 MiB body, "
                 "holding 16 KiB of the next head", "idle-after", args.idle, 16 << 10, "< 1000 ms", body=1 << 20)


def main():
    print("| figure | ours | peer | ratio | goal |")
    print("|---|---|---|---|---|", flush=True)
    steps = {"a": bench_apply, "b": bench_listing, "c": bench_idle, "d": bench_crash, "e": bench_listing_memory,
             "f": bench_audit, "g": bench_load_memory}
    # The loads hold thousands of connections: the server inherits this.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for k in args.only:
        with Sandbox() as sb:
            emu = Emulator(sb, scenario={"admins": ["boss"]})
            steps[k](sb, emu)


if __name__ == "__main__":
    main()
