#!/usr/bin/python3
"""Benchmark: the workstation client, tandrelctl, against plain ssh in the
same run, on the emulated device (tools/device, isolated).

    bench/client/bench_client.py [--build-dir build] [--runs 40] [--size-mib N] [--uploads 5]
                                 [--startup-runs 300]

As root.  The device runs in this process (its Device class), with a
scenario whose Install call answers at once, so that an install measures
the upload alone.  This process then joins the device's workstation
network namespace, where the device's ports are on loopback, and every
program below runs there.  tandrelctl logs in as the administrator first.

Figures (medians over interleaved runs):

  warm channel   `tandrelctl status APP` on the open shared connection,
                 against plain ssh through the same open connection (the
                 Host block of `tandrelctl ssh-config`) running the same
                 bridge command.  Goal: at most 1.2x.
  new connection the same plain ssh with a new connection per command (as
                 the engine's clients do over SSH), against tandrelctl's
                 warm channel.  Goal: tandrelctl at least 5x faster.
  upload         `tandrelctl install FILE` against `ssh ... install < FILE`
                 through the same connection, --size-mib of random bytes:
                 the client with its standard error on a pseudo-terminal
                 (the upload bar drawn, the bytes pumped through a pipe),
                 and without (the file handed to ssh).  Goal: at least
                 0.95x the throughput.
  start-up       `tandrelctl device ls` against a bare C++ program that
                 prints the same bytes from a file (build/bench/bare_print),
                 timed by build/bench/startup_bench.

Prints the figures as markdown table rows (figure, ours, peer, ratio, goal).
"""

import argparse
import ctypes
import os
import pty
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MiB = 1 << 20


def setns_net(path):
    """Moves this process into the network namespace at `path`
    (/proc/PID/ns/net, or a descriptor's /proc/self/fd/N)."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


class Timer:
    """Runs commands and keeps their wall times, in milliseconds."""

    def __init__(self, env):
        self.env = env

    def once(self, argv, stdin=None, stderr=subprocess.DEVNULL):
        t0 = time.perf_counter()
        r = subprocess.run(argv, env=self.env, stdin=stdin or subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=stderr)
        took = (time.perf_counter() - t0) * 1000
        if r.returncode != 0:
            raise RuntimeError(f"{argv} exited with {r.returncode}")
        return took

    def interleaved(self, runs, *programs):
        """programs: callables returning one time each; medians in ms."""
        times = [[] for _ in programs]
        for r in range(runs):
            order = list(range(len(programs)))
            if r % 2:
                order.reverse()
            for i in order:
                times[i].append(programs[i]())
        return [statistics.median(t) for t in times]


def on_a_terminal(argv, env, stdin_path):
    """Runs argv with standard error on a pseudo-terminal (drained), and
    returns its wall time in ms."""
    master, slave = pty.openpty()
    drained = []

    def drain():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            drained.append(data)

    t = threading.Thread(target=drain, daemon=True)
    t.start()
    with open(stdin_path, "rb") as f:
        t0 = time.perf_counter()
        r = subprocess.run(argv, env=env, stdin=f, stdout=subprocess.DEVNULL, stderr=slave)
        took = (time.perf_counter() - t0) * 1000
    os.close(slave)
    t.join(timeout=5)
    os.close(master)
    if r.returncode != 0:
        raise RuntimeError(f"{argv} exited with {r.returncode}: {b''.join(drained)[-500:]!r}")
    if b"Uploading" not in b"".join(drained):
        raise RuntimeError("no upload bar on the terminal")
    return took


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.environ.get("TANDREL_BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--runs", type=int, default=40, help="runs of each command for the channel figures")
    ap.add_argument("--size-mib", type=int, default=int(os.environ.get("BENCH_SIZE_MIB", "256")),
                    help="size of the uploaded package")
    ap.add_argument("--uploads", type=int, default=5, help="uploads of each kind")
    ap.add_argument("--startup-runs", type=int, default=300)
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    ctl = os.path.join(build, "client", "tandrelctl")

    sys.path.insert(0, os.path.join(ROOT, "tools", "device"))
    import layout
    settings = layout.read_settings(build)
    bins = layout.Binaries.of(build)
    os.environ.update(TANDREL_BIN=bins.tandrel, TANDREL_BUILD_DIR=build, TANDREL_APP_DOMAIN=settings.app_domain,
                      TANDREL_SELF_APP_ID=settings.self_app_id)
    sys.path.insert(1, os.path.join(ROOT, "tests", "blackbox"))
    import device
    import guide

    scratch = tempfile.mkdtemp(prefix="tandrel-bench-client.")
    # The teardown ends every process in the device's namespaces: this one
    # goes back to its own first.
    own_net = os.open("/proc/self/ns/net", os.O_RDONLY)
    dev = device.Device(bins, settings, dict(layout.DEFAULT_OUTER_PORTS), isolated=True)
    try:
        dev.start()
        info = dev.info()
        # Install answers at once: an install is the upload alone.
        dev.emu.load({"admins": [info["admin_uid"]], "apps": [{"appid": info["app"], "status": 4}],
                      "methods": {"Install": {"reply": {}}}})
        setns_net(f"/proc/{info['workstation_pid']}/ns/net")
        run_dir = os.path.join(scratch, "run")
        os.makedirs(run_dir, mode=0o700)
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": scratch, "LANG": "C.UTF-8",
               "TANDREL_HOME": os.path.join(scratch, "state"), "XDG_RUNTIME_DIR": run_dir}
        timer = Timer(env)

        def ctl_run(*words, **kw):
            r = subprocess.run([ctl, *words], env=dict(env, **kw.pop("env", {})), capture_output=True, **kw)
            if r.returncode != 0:
                raise RuntimeError(f"tandrelctl {words}: {r.returncode} {r.stderr.decode(errors='replace')}")
            return r.stdout

        ctl_run(*guide.client_device_add(settings, info["ports"])[1:])
        ctl_run("login", "--user", info["admin_uid"],
                env={"TANDREL_PASSWORD": info["passwords"][info["admin_uid"]]})
        config = os.path.join(scratch, "ssh_config")
        with open(config, "wb") as f:
            f.write(ctl_run("ssh-config"))
        name = guide.CLIENT_DEVICE_NAME
        status = ["status", "--uid", info["admin_uid"], info["app"]]
        ours = [ctl, "status", info["app"]]
        warm = ["ssh", "-F", config, name, *status]
        cold = ["ssh", "-F", config, "-o", "ControlMaster=no", "-o", "ControlPath=none", name, *status]
        for argv in (ours, warm, cold):
            timer.once(argv)  # warm up; the shared connection is open from here on
        # Two pairs, each interleaved on its own: a new connection's teardown
        # on the device would otherwise slow whatever runs right after it.
        m_ours, m_warm = timer.interleaved(args.runs, lambda: timer.once(ours), lambda: timer.once(warm))
        m_ours2, m_cold = timer.interleaved(args.runs, lambda: timer.once(ours), lambda: timer.once(cold))
        print(f"status over the channel: {args.runs} runs of each pair, interleaved; medians: tandrelctl {m_ours:.1f} "
              f"ms against plain ssh through the open connection {m_warm:.1f} ms; tandrelctl {m_ours2:.1f} ms "
              f"against plain ssh with a new connection {m_cold:.1f} ms")
        print(f"a new connection against plain ssh through the open one: {m_cold / m_warm:.2f}x, the most that any "
              f"shared connection gains on this machine (the rest is the device's own session and the bridge)")

        package = os.path.join(scratch, "package.qar")
        with open(package, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(MiB))
        size = args.size_mib * MiB
        install_ssh = ["ssh", "-F", config, name, "install", "--uid", info["admin_uid"]]
        install_ours = [ctl, "install", package]

        def peer_upload():
            with open(package, "rb") as f:
                return timer.once(install_ssh, stdin=f)

        u_bar, u_plain, u_peer = timer.interleaved(
            args.uploads, lambda: on_a_terminal(install_ours, env, os.devnull), lambda: timer.once(install_ours),
            peer_upload)
        rate = lambda ms: size / MiB / (ms / 1000)
        print(f"install upload of {args.size_mib} MiB: {args.uploads} runs each, interleaved; medians: tandrelctl "
              f"with the bar {u_bar:.0f} ms, without {u_plain:.0f} ms, ssh ... install < FILE {u_peer:.0f} ms")

        expected = os.path.join(scratch, "device-ls.out")
        with open(expected, "wb") as f:
            f.write(ctl_run("device", "ls"))
        r = subprocess.run([os.path.join(build, "bench", "startup_bench"), "--runs", str(args.startup_runs),
                            "--warmup", "20", "--", ctl, "device", "ls", "--",
                            os.path.join(build, "bench", "bare_print"), expected],
                           env=env, capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            raise RuntimeError(f"startup_bench: {r.returncode} {r.stderr}")
        medians = [float(m) for m in re.findall(r" median ([0-9.]+) ms", r.stdout)]
        for line in r.stdout.splitlines():
            if "ratio of medians" not in line:  # its goal is the bridge's
                print(line)

        print("| figure | ours | peer | ratio | goal |")
        print("|---|---:|---:|---:|---|")
        print(f"| `tandrelctl status` on the warm channel vs plain ssh through the open connection, median ms "
              f"| {m_ours:.1f} | {m_warm:.1f} | {m_ours / m_warm:.2f} | <= 1.2 |")
        print(f"| speed-up of `tandrelctl status` over plain ssh with a new connection per command, median ms "
              f"| {m_ours2:.1f} | {m_cold:.1f} | {m_cold / m_ours2:.2f} | >= 5 |")
        print(f"| install upload, tandrelctl with the upload bar (pty) vs `ssh ... install < FILE`, MiB/s "
              f"| {rate(u_bar):.0f} | {rate(u_peer):.0f} | {u_peer / u_bar:.2f} | >= 0.95 |")
        print(f"| install upload, tandrelctl without a terminal vs `ssh ... install < FILE`, MiB/s "
              f"| {rate(u_plain):.0f} | {rate(u_peer):.0f} | {u_peer / u_plain:.2f} | >= 0.95 |")
        print(f"| start-up, `tandrelctl device ls` vs a bare C++ program printing the same bytes, median ms "
              f"| {medians[0]:.3f} | {medians[1]:.3f} | {medians[0] / medians[1]:.2f} | report |")
        return 0
    finally:
        setns_net(f"/proc/self/fd/{own_net}")
        os.close(own_net)
        dev.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
