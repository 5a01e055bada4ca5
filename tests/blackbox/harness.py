"""Black-box harness: run the built executables inside private namespaces.

A Sandbox owns a holder process with a private mount namespace (and, unless
asked otherwise, a private network namespace with loopback up).  Inside it
"/qrlapp" is a temporary directory of the test and "/etc/hosts" is the test's
own file (and so is "/etc/resolv.conf" once set_resolv_conf is called).
Every process started through the sandbox runs in those namespaces, so
several processes (a service and its clients) share them.

TestHost is a further network namespace joined to the sandbox by a veth pair;
it plays an application container with its own address, named in the
sandbox's hosts file.  Addresses come from 192.0.2.0/24, a range reserved for
documentation that no real network routes.

Everything is torn down on close(): spawned processes are killed, holders
ended, temporary directories removed.  Every run has a time limit.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

BIN = os.environ.get("TANDREL_BIN", "")
BUILD_DIR = os.environ.get("TANDREL_BUILD_DIR", "")
APP_DOMAIN = os.environ.get("TANDREL_APP_DOMAIN", "quorrel.box")
SELF_APP_ID = os.environ.get("TANDREL_SELF_APP_ID", "cloud.quorrel.tandrel")
PUBLIC_REGISTRY_HOST = os.environ.get("TANDREL_PUBLIC_REGISTRY_HOST", "registry.quorrel.cloud")

DEFAULT_TIMEOUT = 30


def _holder(unshare_args, setup):
    """Starts `unshare ARGS sh -c SETUP; sleep` and waits until SETUP is done."""
    script = setup + "\necho ready\nexec sleep 2147483647\n"
    p = subprocess.Popen(["unshare", *unshare_args, "--", "/bin/sh", "-ec", script],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, start_new_session=True)
    line = p.stdout.readline()
    if line.strip() != b"ready":
        p.kill()
        _, err = p.communicate(timeout=10)
        raise RuntimeError(f"namespace set-up failed: {err.decode(errors='replace')}")
    return p


def _kill(p, grace=2.0):
    if p.poll() is not None:
        return
    try:
        os.killpg(p.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        p.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait(timeout=10)


class TestHost:
    """A network namespace with one address, joined to its sandbox."""

    def __init__(self, sandbox, name, index):
        self.sandbox = sandbox
        self.name = name
        base = 4 * index
        self.ip = f"192.0.2.{base + 2}"
        self.gateway_ip = f"192.0.2.{base + 1}"
        self._holder = _holder(["--net"], "ip link set lo up")
        self.pid = self._holder.pid
        outer, inner = f"tb{index}o", f"tb{index}i"
        subprocess.run(["ip", "link", "add", outer, "netns", str(sandbox.pid), "type", "veth",
                        "peer", "name", inner, "netns", str(self.pid)],
                       check=True, timeout=DEFAULT_TIMEOUT)
        sandbox.run_checked(["ip", "addr", "add", f"{self.gateway_ip}/30", "dev", outer])
        sandbox.run_checked(["ip", "link", "set", outer, "up"])
        self.run_checked(["ip", "addr", "add", f"{self.ip}/30", "dev", inner])
        self.run_checked(["ip", "link", "set", inner, "up"])
        self.run_checked(["ip", "route", "add", "default", "via", self.gateway_ip])

    def _prefix(self):
        return ["nsenter", "-t", str(self.pid), "-n", "--"]

    def run(self, argv, **kw):
        return self.sandbox._run(self._prefix() + list(argv), **kw)

    def run_checked(self, argv, **kw):
        r = self.run(argv, **kw)
        if r.returncode != 0:
            raise RuntimeError(f"{argv} failed: {r.stderr.decode(errors='replace')}")
        return r

    def spawn(self, argv, **kw):
        return self.sandbox._spawn(self._prefix() + list(argv), **kw)

    def close(self):
        _kill(self._holder)


class Sandbox:
    """Private mount (and network) namespace with its own /qrlapp and /etc/hosts."""

    def __init__(self, net=True, hosts=None):
        self.root = tempfile.mkdtemp(prefix="tandrel-bb-")
        self.qrlapp = os.path.join(self.root, "qrlapp")
        os.makedirs(self.qrlapp)
        self.hosts_file = os.path.join(self.root, "hosts")
        self._hosts = {"localhost": "127.0.0.1"}
        if hosts:
            self._hosts.update(hosts)
        self._write_hosts()
        self._procs = []
        self._test_hosts = []
        self._resolv_mounted = False
        # The mount point must exist on the host for the bind mount; it stays
        # an empty directory there.
        os.makedirs("/qrlapp", exist_ok=True)
        args = ["--mount", "--propagation", "private"] + (["--net"] if net else [])
        setup = (f"mount --bind '{self.qrlapp}' /qrlapp\n"
                 f"mount --bind '{self.hosts_file}' /etc/hosts\n")
        if net:
            setup += "ip link set lo up\n"
        self.net = net
        self._holder = _holder(args, setup)
        self.pid = self._holder.pid

    # Hosts file ---------------------------------------------------------

    def _write_hosts(self):
        # Rewritten in place: the bind mount follows the inode, not the name.
        with open(self.hosts_file, "w") as f:
            for name, ip in self._hosts.items():
                f.write(f"{ip}\t{name}\n")

    def set_host(self, name, ip):
        self._hosts[name] = ip
        self._write_hosts()

    def set_resolv_conf(self, text):
        """Gives the sandbox a resolver configuration of its own: `text` is
        bind-mounted over /etc/resolv.conf in its mount namespace."""
        path = os.path.join(self.root, "resolv.conf")
        with open(path, "w") as f:
            f.write(text)
        if not self._resolv_mounted:
            self.run_checked(["mount", "--bind", path, "/etc/resolv.conf"])
            self._resolv_mounted = True

    def add_host(self, name):
        """A TestHost reachable from the sandbox under `name`."""
        if not self.net:
            raise RuntimeError("test hosts need a sandbox with its own network")
        h = TestHost(self, name, len(self._test_hosts))
        self._test_hosts.append(h)
        self.set_host(name, h.ip)
        return h

    # Processes ------------------------------------------------------------

    def _prefix(self):
        return ["nsenter", "-t", str(self.pid), "-m"] + (["-n"] if self.net else []) + ["--"]

    def env(self, **extra):
        """A small, predictable environment for the bridge."""
        e = {
            "PATH": os.environ.get("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"),
            "HOME": os.path.join(self.root, "home"),
            "LANG": "C.UTF-8",
            "TZ": "UTC",
        }
        os.makedirs(e["HOME"], exist_ok=True)
        e.update({k: v for k, v in extra.items() if v is not None})
        return e

    def _run(self, argv, input=b"", env=None, timeout=DEFAULT_TIMEOUT, cwd=None):
        try:
            return subprocess.run(argv, input=input, env=env if env is not None else self.env(),
                                  cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=timeout, start_new_session=True)
        except subprocess.TimeoutExpired as e:
            raise AssertionError(f"{argv} did not finish within {timeout}s; "
                                 f"stdout={e.stdout!r} stderr={e.stderr!r}") from None

    def _spawn(self, argv, env=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
               stderr=subprocess.PIPE, cwd=None):
        p = subprocess.Popen(argv, env=env if env is not None else self.env(), cwd=cwd,
                             stdin=stdin, stdout=stdout, stderr=stderr, start_new_session=True)
        self._procs.append(p)
        return p

    def run(self, argv, **kw):
        """Runs argv inside the sandbox; returns CompletedProcess with bytes."""
        return self._run(self._prefix() + list(argv), **kw)

    def run_checked(self, argv, **kw):
        r = self.run(argv, **kw)
        if r.returncode != 0:
            raise RuntimeError(f"{argv} failed: {r.stderr.decode(errors='replace')}")
        return r

    def spawn(self, argv, **kw):
        """Starts argv inside the sandbox; killed at close()."""
        return self._spawn(self._prefix() + list(argv), **kw)

    def bridge(self, *args, **kw):
        """Runs the built executable with `args` inside the sandbox."""
        return self.run([BIN, *args], **kw)

    def stop(self, p, grace=2.0):
        """Stops a spawned process and returns its (stdout, stderr)."""
        _kill(p, grace)
        out = p.stdout.read() if p.stdout else b""
        err = p.stderr.read() if p.stderr else b""
        return out, err

    def close(self):
        for p in reversed(self._procs):
            _kill(p)
            for s in (p.stdout, p.stderr, p.stdin):
                if s:
                    s.close()
        for h in self._test_hosts:
            h.close()
        _kill(self._holder)
        for s in (self._holder.stdout, self._holder.stderr):
            if s:
                s.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class PidsCgroup:
    """A pids cgroup of the test's own, capping the tasks (threads) of the
    processes moved into it: under cgroup v2 at /sys/fs/cgroup when "pids"
    is available there, else in a cgroup v1 hierarchy mounted with the pids
    controller.  Needs root.

        if not PidsCgroup.root():
            pytest.skip(...)
        with PidsCgroup() as cg:
            cg.add(pid)               # the process with all its threads
            cg.limit(cg.current() + 4)
            ...
            cg.refusals()             # tasks refused so far ("max" events)

    On close the processes go back to the top of the hierarchy and the
    group is removed.
    """

    @staticmethod
    def _read(path):
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""

    @staticmethod
    def root():
        """The directory to make the group in, or None where none can be made."""
        if os.geteuid() != 0:
            return None
        if "pids" in PidsCgroup._read("/sys/fs/cgroup/cgroup.controllers").split():
            control = "/sys/fs/cgroup/cgroup.subtree_control"
            if "pids" not in PidsCgroup._read(control).split():
                try:
                    with open(control, "w") as f:
                        f.write("+pids")
                except OSError:
                    return None
            return "/sys/fs/cgroup"
        for line in PidsCgroup._read("/proc/self/mounts").splitlines():
            fields = line.split()
            if len(fields) >= 4 and fields[2] == "cgroup" and "pids" in fields[3].split(","):
                return fields[1]
        return None

    def __init__(self):
        self.top = PidsCgroup.root()
        if self.top is None:
            raise RuntimeError("no pids cgroup can be made here")
        self.path = tempfile.mkdtemp(prefix="tandrel-bb-", dir=self.top)

    def _write(self, name, text):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(text)

    def add(self, pid):
        self._write("cgroup.procs", str(pid))

    def limit(self, n):
        self._write("pids.max", str(n))

    def current(self):
        return int(self._read(os.path.join(self.path, "pids.current")))

    def refusals(self):
        for line in self._read(os.path.join(self.path, "pids.events")).splitlines():
            name, _, value = line.partition(" ")
            if name == "max":
                return int(value)
        return 0

    def close(self):
        for pid in self._read(os.path.join(self.path, "cgroup.procs")).split():
            try:
                with open(os.path.join(self.top, "cgroup.procs"), "w") as f:
                    f.write(pid)
            except OSError:
                pass  # ended meanwhile
        deadline = time.monotonic() + 10
        while True:
            try:
                os.rmdir(self.path)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_until(pred, timeout=10.0, interval=0.05, what="condition"):
    """Polls pred() until it is true; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def proc_status(pid, field):
    """The number that /proc/PID/status gives for `field`: "VmRSS" and
    "VmHWM" in KiB, "Threads" a count."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")
