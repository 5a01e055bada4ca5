"""Benchmark of `tandrelctl build` against `tar -c DIR | ssh device build`.

Run as root (it starts the emulated device), all figures from one run:

  /usr/bin/python3 bench/sync/bench_build.py [--size-mib N] [--rounds 3]

Set-up: the emulated device (tools/device, --isolated) and a workstation
client logged in as the administrator.  The context is one Dockerfile, one
small file that the Dockerfile copies and --size-mib MiB of other files
(random data in files of 8 MiB, so that neither side can compress it), in
/dev/shm; nothing is ignored.  Each side sends the whole context to the
bridge's build, which stores it, unpacks it, builds the image and pushes it:
the same work on the device for both.  The peer is the guide's former line,
`tar -C DIR -c . | ssh -F ssh_config device build -t TAG`, over a fresh SSH
connection as that line makes one; the client uses its shared connection,
opened by a first build before the timed ones.

Figure: the context's MiB per second end to end, the client against the
peer (goal: at least 0.95), the median of --rounds runs taken in turns.
Printed as a markdown table: figure, ours, peer, ratio, goal, met.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))

from ctl import Ctl  # noqa: E402
from rundevice import running_device  # noqa: E402

MIB = 1 << 20
TIMEOUT = 1800


def make_context(root, size_mib):
    os.makedirs(root)
    with open(os.path.join(root, "Dockerfile"), "w") as f:
        f.write("FROM scratch\nCOPY small.txt /small.txt\n")
    with open(os.path.join(root, "small.txt"), "w") as f:
        f.write("small\n")
    left, i = size_mib * MIB, 0
    while left > 0:
        n = min(left, 8 * MIB)
        with open(os.path.join(root, f"part{i:04}.bin"), "wb") as f:
            f.write(os.urandom(n))
        left -= n
        i += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=int(os.environ.get("BENCH_SIZE_MIB", "256")))
    ap.add_argument("--rounds", type=int, default=3)
    opt = ap.parse_args()
    shm = tempfile.mkdtemp(prefix="tandrel-bench-build-", dir="/dev/shm")
    try:
        ctx = os.path.join(shm, "context")
        make_context(ctx, opt.size_mib)
        with running_device() as dev:
            ctl = Ctl(dev, "bench")
            ctl.add_device()
            ctl.login_as_admin()
            i = dev.info
            peer_cmd = ["sh", "-c", 'tar -C "$1" -c . | ssh -F "$2" "$3" build -t "$4"', "sh", ctx,
                        i["ssh_config"], i["ssh_host_alias"]]

            def ours(tag):
                r = ctl("build", ctx, "-t", tag, timeout=TIMEOUT)
                if r.returncode != 0:
                    raise RuntimeError(ctl.report(r, "sshd"))

            def peer(tag):
                r = dev.run(peer_cmd + [tag], timeout=TIMEOUT)
                if r.returncode != 0:
                    raise RuntimeError(dev.report(r, "sshd"))

            ours("bench/warm:0")  # opens the client's shared connection
            times = {"ours": [], "peer": []}
            for n in range(opt.rounds):
                for side, run in (("ours", ours), ("peer", peer)):
                    start = time.monotonic()
                    run(f"bench/{side}:{n}")
                    times[side].append(time.monotonic() - start)
    finally:
        shutil.rmtree(shm, ignore_errors=True)
    rate = {k: opt.size_mib / statistics.median(v) for k, v in times.items()}
    print(f"build context upload: ours {[round(t, 2) for t in times['ours']]} s, "
          f"peer {[round(t, 2) for t in times['peer']]} s")
    ratio = rate["ours"] / rate["peer"]
    print("| figure | ours | peer | ratio | goal | met |")
    print("|---|---:|---:|---:|---|---|")
    figure = f"build context upload {opt.size_mib} MiB end to end, MiB/s, tandrelctl build vs tar \\| ssh build"
    met = "yes" if ratio >= 0.95 else "no"
    print(f"| {figure} | {rate['ours']:.1f} | {rate['peer']:.1f} | {ratio:.2f} | >= 0.95 | {met} |")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
