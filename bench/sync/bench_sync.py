"""Benchmark of `tandrelctl sync --watch` against plain rsync, and its memory.

Run as root (it makes network namespaces), all figures from one run:

  /usr/bin/python3 bench/sync/bench_sync.py [--build-dir build] [--rounds 20] [--files 10000]
      [--memory-files 100000]

Set-up: the relay (`tandrel forward-rsync`), the client and rsync run in a
sandbox network namespace; the application container is a test host with a
real rsync daemon (tests/blackbox/harness.py, rsyncd.py).  The trees and the
daemon's module live in /dev/shm, so the disk does not set the pace.  The
client knows the sandbox's relay as a device of its own state directory.

Figures:
  - save to device: in a tree of --files files of 4 KiB, one file gets new
    content; ours is the time from the write until the container holds the
    new content, with `sync --watch` running; the peer is a plain `rsync -a`
    of the same kind of tree through the relay, started after the same kind
    of change (what a developer runs by hand).  Median (goal: at most 0.2 of
    the peer's) and 95th percentile over --rounds changes, taken in turns;
  - memory of `sync --watch` on a tree of --memory-files files (100 per
    directory): the client's peak resident size (VmHWM) once it watches,
    after a batch, against `inotifywait -r -m` watching the same tree (goal:
    ours at most 64 MiB).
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
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))

from harness import APP_DOMAIN, Sandbox, proc_status, wait_until  # noqa: E402
from rsyncd import start_rsyncd  # noqa: E402

CONTAINER = "bench"
DEVICE = "bench"
MIB = 1 << 20


def make_tree(root, files, per_dir, size):
    for i in range(files):
        d = os.path.join(root, f"d{i // per_dir:05}")
        if i % per_dir == 0:
            os.makedirs(d)
        with open(os.path.join(d, f"f{i:06}.txt"), "wb") as f:
            f.write(os.urandom(size))


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Watch:
    """A running `tandrelctl sync --watch`, its output read line by line."""

    def __init__(self, sb, argv, env):
        self.proc = sb.spawn(argv, env=env)
        self.lines = []
        self._buf = b""

    def read_until(self, pred, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines:
                if pred(line):
                    return line
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise RuntimeError(f"the watch did not print the expected line; it printed {self.lines!r}, "
                                   f"stderr {self.proc.stderr.read1(4096) if self.proc.poll() is not None else b''!r}")
            if select.select([self.proc.stdout], [], [], left)[0]:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                self._buf += chunk
                *done, self._buf = self._buf.split(b"\n")
                self.lines += [d.decode(errors="replace") for d in done]

    def drain(self, seconds):
        """Reads what the watch prints for `seconds`."""
        try:
            self.read_until(lambda l: False, timeout=seconds)
        except RuntimeError:
            pass

    def stop(self):
        self.proc.send_signal(2)
        return self.proc.wait(timeout=60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.environ.get("TANDREL_BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--memory-files", type=int, default=100000)
    opt = ap.parse_args()
    build = os.path.abspath(opt.build_dir)
    bins = {"tandrel": os.path.join(build, "backend", "tandrel"), "ctl": os.path.join(build, "client", "tandrelctl")}
    shm = tempfile.mkdtemp(prefix="tandrel-bench-sync-", dir="/dev/shm")
    try:
        with Sandbox() as sb:
            rows = run(sb, bins, shm, opt)
    finally:
        shutil.rmtree(shm, ignore_errors=True)
    print("| figure | ours | peer | ratio | goal | met |")
    print("|---|---:|---:|---:|---|---|")
    for name, ours, peer, goal, met in rows:
        ratio = "" if peer in (None, 0) else f"{ours / peer:.3f}"
        shown = "" if met is None else ("yes" if met else "no")
        print(f"| {name} | {ours:.1f} | {'' if peer is None else f'{peer:.1f}'} | {ratio} | {goal} | {shown} |")
    sys.stdout.flush()


def run(sb, bins, shm, opt):
    host = sb.add_host(f"{CONTAINER}.{APP_DOMAIN}")
    _, module, _ = start_rsyncd(host, shm)
    relay = sb.spawn([bins["tandrel"], "forward-rsync"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: b":873 " in sb.run(["ss", "-Hltn"]).stdout, what="the relay")
    assert relay.poll() is None

    home = os.path.join(shm, "home")
    env = sb.env(TANDREL_HOME=os.path.join(home, "state"), XDG_RUNTIME_DIR=os.path.join(home, "run"))
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    r = sb.run([bins["ctl"], "device", "add", DEVICE, "--host", "127.0.0.1", "--domain", APP_DOMAIN], env=env)
    if r.returncode != 0:
        raise RuntimeError(f"device add: {r.stdout!r} {r.stderr!r}")
    url_env = sb.env(RSYNC_PASSWORD="")

    # Save to device.
    ours_tree, peer_tree = os.path.join(shm, "ours"), os.path.join(shm, "peer")
    make_tree(ours_tree, opt.files, 100, 4096)
    make_tree(peer_tree, opt.files, 100, 4096)
    peer_url = f"rsync://{CONTAINER}.{APP_DOMAIN}@127.0.0.1/data/peer/"
    r = sb.run(["rsync", "-a", peer_tree + "/", peer_url], env=url_env, timeout=600)
    assert r.returncode == 0, r.stderr
    watch = Watch(sb, [bins["ctl"], "sync", "--watch", ours_tree, f"{CONTAINER}::data/ours"], env)
    watch.read_until(lambda l: "watching" in l, timeout=600)

    ours, peer = [], []
    for i in range(opt.rounds):
        rel = os.path.join(f"d{(i * 37) % (opt.files // 100):05}", f"f{(i * 37) % (opt.files // 100) * 100:06}.txt")
        data = os.urandom(4096)
        target = os.path.join(module, "ours", rel)
        start = time.monotonic()
        with open(os.path.join(ours_tree, rel), "wb") as f:
            f.write(data)
        while True:
            try:
                with open(target, "rb") as f:
                    if f.read() == data:
                        break
            except FileNotFoundError:
                pass
            if time.monotonic() - start > 60:
                raise RuntimeError(f"{rel} did not arrive within 60 s; the watch printed {watch.lines!r}")
            time.sleep(0.001)
        ours.append(time.monotonic() - start)

        with open(os.path.join(peer_tree, rel), "wb") as f:
            f.write(os.urandom(4096))
        start = time.monotonic()
        r = sb.run(["rsync", "-a", peer_tree + "/", peer_url], env=url_env, timeout=600)
        peer.append(time.monotonic() - start)
        assert r.returncode == 0, r.stderr
    watch.drain(0.5)
    batches = sum(1 for l in watch.lines if " sent " in l and "full sync" not in l)
    if watch.stop() != 0:
        raise RuntimeError("the watch did not end with status 0 on SIGINT")
    print(f"save to device: {batches} batch lines for {opt.rounds} changes; "
          f"ours {[round(x * 1000) for x in ours]} ms, peer {[round(x * 1000) for x in peer]} ms")
    shutil.rmtree(ours_tree)
    shutil.rmtree(peer_tree)

    # Memory on a big tree.
    big = os.path.join(shm, "big")
    make_tree(big, opt.memory_files, 100, 16)
    watch = Watch(sb, [bins["ctl"], "sync", "--watch", big, f"{CONTAINER}::data/big"], env)
    watch.read_until(lambda l: "watching" in l, timeout=1800)
    with open(os.path.join(big, "d00000", "f000000.txt"), "wb") as f:
        f.write(b"changed")
    watch.read_until(lambda l: " sent 1 file" in l, timeout=120)
    ours_hwm = proc_status(watch.proc.pid, "VmHWM") / 1024
    ours_rss = proc_status(watch.proc.pid, "VmRSS") / 1024
    watch.stop()
    peer_proc = subprocess.Popen(["inotifywait", "-r", "-m", "-q", big], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
    try:
        # -q leaves out "Watches established."; it is ready when its watch count stops growing.
        want = opt.memory_files // 100 + 1
        wait_until(lambda: watch_count(peer_proc.pid) >= want, timeout=600, interval=0.2,
                   what="inotifywait's watches")
        peer_hwm = proc_status(peer_proc.pid, "VmHWM") / 1024
    finally:
        peer_proc.terminate()
        peer_proc.wait(timeout=30)
    print(f"memory of the watch on {opt.memory_files} files: peak {ours_hwm:.1f} MiB, resident now {ours_rss:.1f} MiB")

    return [
        (f"save to device, 4 KiB change in {opt.files} files, median ms, watch vs plain rsync -a",
         statistics.median(ours) * 1000, statistics.median(peer) * 1000, "<= 0.2",
         statistics.median(ours) <= 0.2 * statistics.median(peer)),
        (f"save to device, 4 KiB change in {opt.files} files, p95 ms, watch vs plain rsync -a",
         percentile(ours, 95) * 1000, percentile(peer, 95) * 1000, "(shown)", None),
        (f"sync --watch on {opt.memory_files} files, peak resident MiB, vs inotifywait -r",
         ours_hwm, peer_hwm, "ours <= 64 MiB", ours_hwm <= 64),
    ]


def watch_count(pid):
    """Inotify watches held by process `pid`."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                n += sum(1 for line in f if line.startswith("inotify wd:"))
        except OSError:
            pass
    return n


if __name__ == "__main__":
    main()
