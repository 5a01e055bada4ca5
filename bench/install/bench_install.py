#!/usr/bin/python3
"""Benchmark: install a package from a pipe through the device emulator.

    bench/install/bench_install.py [--size 1G] [--runs 3] [--build-dir build]

One run, as root, in a private sandbox (tests/blackbox/harness.py) whose
hosts file sends the bridge's own host name to loopback:

  1. A package of --size random bytes is written to a file.
  2. The device emulator starts; its package manager holds each Install call
     for a while before it downloads, which leaves the bridge's one-shot
     server up for the measurements below.
  3. nginx (Debian's nginx-light, sendfile on) serves the same file on
     loopback in the same network namespace.
  4. `cat FILE | /usr/bin/time tandrel install --uid bench --pkgId APP`
     runs: the bridge reads the package from the pipe and calls Install.
  5. While the call is held, curl downloads the package --runs times from
     nginx and from the bridge, alternately; every download is checked for
     status 200 and the full size.
  6. The emulator then downloads the package from the bridge, the call
     returns and the bridge exits; the bytes the emulator received are
     compared with the file, and /usr/bin/time gives the bridge's peak RSS.

Printed, as a markdown table (figure, ours, peer, ratio, goal, met): median
curl throughput of the bridge against nginx, and the bridge's peak resident
memory against the package size.
"""

import argparse
import filecmp
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MiB = 1024 * 1024


def parse_size(text):
    m = re.fullmatch(r"([0-9]+)([KMG]?)", text.upper().removesuffix("IB").removesuffix("B") or "0")
    if not m:
        raise argparse.ArgumentTypeError(f"bad size {text!r} (e.g. 64M, 1G)")
    return int(m.group(1)) * {"": 1, "K": 1024, "M": MiB, "G": 1024 * MiB}[m.group(2)]


def cmake_cache(build_dir, name, default):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return default


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=parse_size, default=parse_size("1G"), help="package size (default 1G)")
    ap.add_argument("--runs", type=int, default=3, help="curl downloads per server (default 3)")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)

    # The harness reads these when imported.
    os.environ["TANDREL_BUILD_DIR"] = build
    os.environ["TANDREL_BIN"] = os.path.join(build, "backend", "tandrel")
    os.environ["TANDREL_SELF_APP_ID"] = cmake_cache(build, "TANDREL_SELF_APP_ID", "cloud.quorrel.tandrel")
    os.environ["TANDREL_APP_DOMAIN"] = cmake_cache(build, "TANDREL_APP_DOMAIN", "quorrel.box")
    sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
    import harness
    from emulator import Emulator
    from harness import Sandbox, wait_until

    for tool in ("nginx", "curl", "/usr/bin/time"):
        if shutil.which(tool) is None:
            sys.exit(f"bench_install: {tool} not found (scripts/install-deps.sh installs it)")
    for exe in (harness.BIN,):
        if not os.access(exe, os.X_OK):
            sys.exit(f"bench_install: {exe} not built")

    app = "com.example.demo"
    host = f"app.{harness.SELF_APP_ID}.{harness.APP_DOMAIN}"
    size = args.size

    with Sandbox(hosts={host: "127.0.0.1"}) as sb:
        work = os.path.join(sb.root, "bench")
        www = os.path.join(work, "www")
        os.makedirs(os.path.join(work, "nginx"))
        os.makedirs(www)
        pkg = os.path.join(www, "pkg.qar")
        with open(pkg, "wb") as f:
            left = size
            while left:
                n = min(left, 16 * MiB)
                f.write(os.urandom(n))
                left -= n

        nginx_port = 18080
        conf = os.path.join(work, "nginx.conf")
        ngx = os.path.join(work, "nginx")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
master_process off;
pid {ngx}/nginx.pid;
error_log stderr;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {ngx}/body;
  proxy_temp_path {ngx}/proxy;
  fastcgi_temp_path {ngx}/fastcgi;
  uwsgi_temp_path {ngx}/uwsgi;
  scgi_temp_path {ngx}/scgi;
  server {{ listen 127.0.0.1:{nginx_port}; root {www}; }}
}}
""")
        nginx = sb.spawn(["nginx", "-c", conf, "-p", ngx])
        nginx_url = f"http://127.0.0.1:{nginx_port}/pkg.qar"

        def curl(url):
            r = sb.run(["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{speed_download}",
                        url], timeout=600)
            if r.returncode != 0:
                raise RuntimeError(f"curl {url}: {r.stderr.decode(errors='replace')}")
            code, got, speed = r.stdout.decode().split()
            if code != "200" or int(got) != size:
                raise RuntimeError(f"curl {url}: status {code}, {got} of {size} bytes")
            return float(speed)

        wait_until(lambda: sb.run(["curl", "-s", "-o", "/dev/null", nginx_url], timeout=10).returncode == 0,
                   timeout=10, what="nginx to listen")
        # Warm-up (the file into the page cache) and the time one download takes.
        warm = size / curl(nginx_url)

        # Hold the Install call long enough for every download at up to a
        # quarter of nginx's speed.
        hold_ms = int(1000 * (3 + 2 * args.runs * 4 * warm))
        emu = Emulator(sb, scenario={"methods": {"Install": {"device": True, "delay_ms": hold_ms}},
                                     "install": {"installing_ms": 0, "idle_timeout_ms": 600000,
                                                 "chunk_bytes": 1 << 20}})
        timing = os.path.join(work, "time.txt")
        bridge = sb.spawn(["sh", "-c", f"cat {pkg} | /usr/bin/time -f '%M %e' -o {timing} "
                                       f"{harness.BIN} install --uid bench --pkgId {app} >/dev/null"])
        [install] = emu.wait_calls(1, timeout=600)
        url = install["request"]["url"]
        port = url.rsplit(":", 1)[1]
        ours_url = f"http://127.0.0.1:{port}/"
        t0 = time.monotonic()
        ours, peer = [], []
        for _ in range(args.runs):
            peer.append(curl(nginx_url))
            ours.append(curl(ours_url))
        measured_s = time.monotonic() - t0
        if measured_s * 1000 > hold_ms:
            raise RuntimeError("the downloads outlasted the held Install call; the figures are not valid")

        _, err = bridge.communicate(timeout=hold_ms / 1000 + 600)
        if bridge.returncode != 0:
            raise RuntimeError(f"install failed: {err.decode(errors='replace')}")
        with open(timing) as f:
            maxrss_kib, elapsed = f.read().split()[-2:]
        kept = os.path.join(emu.dir, "packages", f"{install['seq']}.pkg")
        if not filecmp.cmp(kept, pkg, shallow=False):
            raise RuntimeError("the emulator received other bytes than the package")
        sb.stop(nginx)

    rss = int(maxrss_kib) * 1024
    t_ours, t_peer = statistics.median(ours), statistics.median(peer)
    mem_goal = 1.1 * size + 32 * MiB
    rows = [
        ("figure", "ours", "peer", "ratio", "goal", "met"),
        ("download throughput, MiB/s (median of %d, curl)" % args.runs, f"{t_ours / MiB:.1f}",
         f"{t_peer / MiB:.1f} (nginx)", f"{t_ours / t_peer:.2f}", ">= 1.00", "yes" if t_ours >= t_peer else "no"),
        ("bridge peak RSS, MiB", f"{rss / MiB:.1f}", f"{size / MiB:.1f} (package)", f"{rss / size:.3f}",
         f"<= 1.1 x package + 32 MiB = {mem_goal / MiB:.1f}", "yes" if rss <= mem_goal else "no"),
    ]
    print(f"install of a {size / MiB:.0f} MiB package from a pipe through the emulator "
          f"(bridge wall time {elapsed} s, held Install {hold_ms / 1000:.1f} s)")
    print()
    for i, r in enumerate(rows):
        print("| " + " | ".join(r) + " |")
        if i == 0:
            print("|---|---:|---:|---:|---|---|")
    print()
    print("all downloads: ours", " ".join(f"{x / MiB:.0f}" for x in ours),
          "| nginx", " ".join(f"{x / MiB:.0f}" for x in peer), "MiB/s")


if __name__ == "__main__":
    main()
