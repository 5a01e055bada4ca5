"""Benchmark of forward-rsync against a plain forwarder and a direct transfer.

Run as root (it makes network namespaces), all figures from one run:

  /usr/bin/python3 bench/rsync/bench_rsync.py --bin build/backend/tandrel [--size-mib 1024] [--rounds 3] [--conns 1000]
      [--stalled 10000]

Set-up: the bridge and the clients run in a sandbox network namespace; the
targets are test hosts joined by veth pairs (see tests/blackbox/harness.py).
Peers: rsync straight to the daemon, and `socat -b 131072` with TCP-LISTEN
and fork forwarding to the same daemon.  Files live in /dev/shm so the disk
does not set the pace.

Figures:
  - rsync push and pull of one file of --size-mib MiB: bridge against the
    direct transfer (goal: at least 0.9) and against socat (goal: ahead);
    the CPU time the relay process spent per GiB moved, against socat's;
  - raw throughput of one relayed stream (a scripted target sends the file
    with sendfile(2), the client reads it to the end): bridge against the
    direct stream (goal: at least 0.6) and against socat; the relay's CPU
    time per GiB and its wake-ups (context switches of all its threads) per
    MiB on that stream;
  - --conns concurrent relayed connections, each having moved 16 KiB both
    ways: the bridge's VmRSS growth per connection (goal: at most 64 KiB);
    the peer figure is socat's proportional set size (Pss) per connection;
  - --stalled connections that stop in the opening, half silent and half
    after the client version line: the relay's thread count (goal: at most
    9, its constant), its VmRSS growth per stalled connection (goal: at most
    8 KiB), and the rate of a real rsync push meanwhile against the same
    push just before them (goal: at least 0.9).
Each throughput figure is the median of --rounds runs, taken in turns.
Printed as a markdown table: figure, ours, peer, ratio, goal, met.
"""

import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "blackbox"))

from harness import APP_DOMAIN, Sandbox, proc_status, wait_until  # noqa: E402
from rsyncd import start_rsyncd  # noqa: E402

PY = "/usr/bin/python3"
PEER = os.path.join(HERE, "peer.py")
D = APP_DOMAIN
MIB = 1 << 20


def listening(runner, port):
    return f":{port} ".encode() in runner.run(["ss", "-Hltn"]).stdout


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        return 0
    return 0


def tree_pids(pid):
    pids = [pid]
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        for child in f.read().split():
            pids.extend(tree_pids(int(child)))
    return pids


def cpu_seconds(pid):
    """CPU time of `pid` and of its children that it has waited for."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def switches(pid):
    """Context switches of all threads of `pid`: each is a wake-up or a preemption."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def timed(fn):
    start = time.monotonic()
    fn()
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("TANDREL_BIN", "build/backend/tandrel"))
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--conns", type=int, default=1000)
    ap.add_argument("--stalled", type=int, default=10000)
    opt = ap.parse_args()
    bin_path = os.path.abspath(opt.bin)
    size = opt.size_mib * MIB

    shm = tempfile.mkdtemp(prefix="tandrel-bench-", dir="/dev/shm")
    try:
        with Sandbox() as sb:
            run_bench(sb, bin_path, size, opt, shm)
    finally:
        shutil.rmtree(shm, ignore_errors=True)


def run_bench(sb, bin_path, size, opt, shm):
    daemon_host = sb.add_host(f"c1.{D}")
    sink = sb.add_host(f"sink.{D}")
    echo = sb.add_host(f"echo.{D}")
    _, module_dir, _ = start_rsyncd(daemon_host, shm)

    src_dir = os.path.join(shm, "src")
    os.makedirs(src_dir)
    src = os.path.join(src_dir, "payload.bin")
    with open(src, "wb") as f:
        left = size
        while left > 0:
            chunk = min(left, 64 * MIB)
            f.write(os.urandom(chunk))
            left -= chunk

    sink.spawn([PY, PEER, "target-send", src])
    echo.spawn([PY, PEER, "target-echo"])
    wait_until(lambda: listening(sink, 873) and listening(echo, 873), what="scripted targets")

    bridge = sb.spawn([bin_path, "forward-rsync"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    socats = {}
    for port, host in ((8873, f"c1.{D}"), (8874, f"sink.{D}"), (8875, f"echo.{D}")):
        socats[port] = sb.spawn(["socat", "-b", "131072", f"TCP-LISTEN:{port},fork,reuseaddr,backlog=4096",
                                 f"TCP:{host}:873"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: all(listening(sb, p) for p in (873, 8873, 8874, 8875)), what="bridge and socat")
    with open(f"/proc/{bridge.pid}/comm") as f:
        assert f.read().strip() == os.path.basename(bin_path)[:15], "bridge pid is not the executable"

    env = sb.env(RSYNC_PASSWORD="x")
    urls = {
        "direct": f"rsync://c1.{D}/data/",
        "bridge": f"rsync://c1.{D}@127.0.0.1/data/",
        "socat": "rsync://127.0.0.1:8873/data/",
    }
    limit = max(120, size // (20 * MIB))

    def rsync(*args):
        r = sb.run(["rsync", "-a", *args], env=env, timeout=limit)
        if r.returncode != 0:
            raise RuntimeError(f"rsync {args} failed: {r.stderr.decode(errors='replace')}")

    pushed = os.path.join(module_dir, "payload.bin")
    pulled = os.path.join(shm, "pulled")
    times = {(d, k): [] for d in ("push", "pull") for k in urls}
    relays = {"bridge": bridge.pid, "socat": socats[8873].pid}
    cpu = {k: 0.0 for k in relays}
    for _ in range(opt.rounds):
        for kind, url in urls.items():
            cpu_before = cpu_seconds(relays[kind]) if kind in relays else 0
            if os.path.exists(pushed):
                os.remove(pushed)
            times[("push", kind)].append(timed(lambda: rsync(src, url)))
            assert os.path.getsize(pushed) == size
            shutil.rmtree(pulled, ignore_errors=True)
            times[("pull", kind)].append(timed(lambda: rsync(url + "payload.bin", pulled + "/")))
            assert os.path.getsize(os.path.join(pulled, "payload.bin")) == size
            if kind in relays:
                time.sleep(0.2)  # socat's children are reaped
                cpu[kind] += cpu_seconds(relays[kind]) - cpu_before
    rate = {key: size / MIB / statistics.median(v) for key, v in times.items()}
    gib_moved = 2 * opt.rounds * size / (1 << 30)
    cpu_per_gib = {k: v / gib_moved for k, v in cpu.items()}

    raw = {"direct": [], "bridge": [], "socat": []}
    raw_cpu = {"bridge": 0.0, "socat": 0.0}
    raw_switches = 0
    raw_relays = {"bridge": bridge.pid, "socat": socats[8874].pid}
    for _ in range(opt.rounds):
        for kind, args in (("direct", [f"sink.{D}", "873"]), ("bridge", ["127.0.0.1", "873", f"sink.{D}"]),
                           ("socat", ["127.0.0.1", "8874"])):
            cpu_before = cpu_seconds(raw_relays[kind]) if kind in raw_relays else 0
            switches_before = switches(bridge.pid)
            r = sb.run([PY, PEER, "client-raw", *args], timeout=limit)
            if r.returncode != 0:
                raise RuntimeError(r.stderr.decode(errors="replace"))
            got, seconds = r.stdout.split()
            assert int(got) == size, (kind, got)
            raw[kind].append(size / MIB / float(seconds))
            if kind == "bridge":
                raw_switches += switches(bridge.pid) - switches_before
            if kind in raw_relays:
                time.sleep(0.2)  # socat's children are reaped
                raw_cpu[kind] += cpu_seconds(raw_relays[kind]) - cpu_before
    raw_gib = opt.rounds * size / (1 << 30)
    raw_cpu_per_gib = {k: v / raw_gib for k, v in raw_cpu.items()}
    switches_per_mib = raw_switches / (opt.rounds * size / MIB)
    raw_rate = {k: statistics.median(v) for k, v in raw.items()}

    def hold(args, pids_fn, measure):
        before = measure(pids_fn())
        p = sb.spawn([PY, PEER, "client-hold", *args], stdin=subprocess.PIPE)
        if not select.select([p.stdout], [], [], 180)[0]:
            raise RuntimeError("client-hold did not get ready in time")
        line = p.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError(f"client-hold: {line!r} {p.stderr.read()!r}")
        time.sleep(1)  # let the last relays settle
        after = measure(pids_fn())
        p.stdin.close()
        p.wait(timeout=120)
        return (after - before) / opt.conns

    mem_bridge = hold(["127.0.0.1", "873", str(opt.conns), f"echo.{D}"], lambda: [bridge.pid],
                      lambda pids: sum(proc_status(p, "VmRSS") for p in pids))
    mem_socat = hold(["127.0.0.1", "8875", str(opt.conns)], lambda: tree_pids(socats[8875].pid),
                     lambda pids: sum(pss_kib(p) for p in pids))

    stall = stalled_figures(sb, bridge, opt, lambda: rsync(src, urls["bridge"]), pushed, size)

    # Each row: figure, ours, peer, goal text, and whether the goal is met
    # (None where the row states no goal).
    def ratio_of(ours, peer):
        return ours / peer if peer else float("nan")

    def num(x):
        return "" if x is None else f"{x:.1f}"

    def row(name, ours, peer, goal, met):
        return (name, ours, peer, goal, met(ours, peer) if met else None)

    at_least_090 = lambda o, p: ratio_of(o, p) >= 0.90  # noqa: E731
    ahead = lambda o, p: ratio_of(o, p) > 1.00  # noqa: E731
    rows = [
        row(f"rsync push {opt.size_mib} MiB, MiB/s, vs direct", rate[("push", "bridge")], rate[("push", "direct")],
            ">= 0.90", at_least_090),
        row(f"rsync push {opt.size_mib} MiB, MiB/s, vs socat -b 131072", rate[("push", "bridge")],
            rate[("push", "socat")], "> 1.00", ahead),
        row(f"rsync pull {opt.size_mib} MiB, MiB/s, vs direct", rate[("pull", "bridge")], rate[("pull", "direct")],
            ">= 0.90", at_least_090),
        row(f"rsync pull {opt.size_mib} MiB, MiB/s, vs socat -b 131072", rate[("pull", "bridge")],
            rate[("pull", "socat")], "> 1.00", ahead),
        row("relay CPU during rsync, s/GiB, vs socat", cpu_per_gib["bridge"], cpu_per_gib["socat"],
            "(lower is better)", None),
        row("raw stream, MiB/s, vs direct", raw_rate["bridge"], raw_rate["direct"], ">= 0.60",
            lambda o, p: ratio_of(o, p) >= 0.60),
        row("raw stream, MiB/s, vs socat -b 131072", raw_rate["bridge"], raw_rate["socat"], "> 1.00", ahead),
        row("relay CPU during raw stream, s/GiB, vs socat", raw_cpu_per_gib["bridge"], raw_cpu_per_gib["socat"],
            "(lower is better)", None),
        row("relay wake-ups (context switches) per MiB, raw stream", switches_per_mib, None, "(lower is better)",
            None),
        row(f"memory per open relayed connection ({opt.conns}), KiB, vs socat Pss", mem_bridge, mem_socat,
            "ours <= 64 KiB", lambda o, p: o <= 64),
        row(f"stalled handshakes ({opt.stalled}): relay threads, vs without", stall["threads"],
            stall["threads_before"], "ours <= 9", lambda o, p: o <= 9),
        row(f"stalled handshakes ({opt.stalled}): resident KiB per connection", stall["kib_per_conn"], None,
            "ours <= 8 KiB", lambda o, p: o <= 8),
        row(f"rsync push {opt.size_mib} MiB, MiB/s, with {opt.stalled} stalled handshakes vs without",
            stall["rate_with"], stall["rate_without"], ">= 0.90", at_least_090),
    ]
    print("| figure | ours | peer | ratio | goal | met |")
    print("|---|---:|---:|---:|---|---|")
    for name, ours, peer, goal, met in rows:
        shown = "" if met is None else ("yes" if met else "no")
        ratio = "" if peer is None else f"{ratio_of(ours, peer):.2f}"
        print(f"| {name} | {num(ours)} | {num(peer)} | {ratio} | {goal} | {shown} |")
    sys.stdout.flush()


def stalled_figures(sb, bridge, opt, push, pushed, size):
    """Pushes through the relay before and while --stalled connections wait in
    the opening; the relay's threads and resident memory with them."""
    def push_rate():
        if os.path.exists(pushed):
            os.remove(pushed)
        seconds = timed(push)
        assert os.path.getsize(pushed) == size
        return size / MIB / seconds

    without = [push_rate() for _ in range(opt.rounds)]
    threads_before = proc_status(bridge.pid, "Threads")
    rss_before = proc_status(bridge.pid, "VmRSS")
    p = sb.spawn([PY, PEER, "client-stall", "127.0.0.1", "873", str(opt.stalled)], stdin=subprocess.PIPE)
    try:
        if not select.select([p.stdout], [], [], 300)[0]:
            raise RuntimeError("client-stall did not get ready in time")
        line = p.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError(f"client-stall: {line!r} {p.stderr.read()!r}")
        time.sleep(1)
        kib_per_conn = (proc_status(bridge.pid, "VmRSS") - rss_before) / opt.stalled
        threads_with = proc_status(bridge.pid, "Threads")
        with_them = [push_rate() for _ in range(opt.rounds)]
        threads_with = max(threads_with, proc_status(bridge.pid, "Threads"))
    finally:
        p.stdin.close()
        p.wait(timeout=120)
    return {"threads": threads_with, "threads_before": threads_before, "kib_per_conn": kib_per_conn,
            "rate_with": statistics.median(with_them), "rate_without": statistics.median(without)}


if __name__ == "__main__":
    main()
