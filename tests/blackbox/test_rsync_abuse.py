"""forward-rsync against hostile clients: connections that stall in the
opening, a process out of descriptors, target names that are no container's,
and names that lead the relay back to itself.

The bridge runs in the sandbox's network namespace as in test_rsync.py; c1
is a real rsync daemon, t1 a plain listener on port 873 that must never see
a connection from the refused cases.
"""

import os
import socket
import time

import pytest

from harness import APP_DOMAIN, BIN, Sandbox, wait_until
from rsyncd import start_rsyncd
from test_rsync import CHALLENGE, PREFIX, in_netns, make_tree, recv_exact, recv_line, recv_to_end, rsync, tree_digest

D = APP_DOMAIN
TIMEOUT = 10
V = b"@RSYNCD: 31.0\n"
GREETING = b"@RSYNCD: 31.0\n"
# The relay's threads whatever its load: the accepting thread, at most four
# event loops and at most four lookup threads.
MAX_THREADS = 9


class Relay:
    """forward-rsync in the sandbox, `wrapper` before it, output in files."""

    def __init__(self, sb, wrapper=()):
        self.sb = sb
        self.out_path = os.path.join(sb.root, f"relay-{time.monotonic_ns()}.out")
        self.err_path = self.out_path[:-4] + ".err"
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = sb.spawn([*wrapper, BIN, "forward-rsync"], stdout=self.out, stderr=self.err)
        wait_until(lambda: b":873 " in sb.run(["ss", "-Hltn"]).stdout or self.proc.poll() is not None,
                   what="relay listening")
        assert self.proc.poll() is None, open(self.err_path, "rb").read()
        with open(f"/proc/{self.proc.pid}/comm") as f:
            assert f.read().strip() == os.path.basename(BIN)[:15], "the spawned pid is not the relay"

    def close(self):
        self.sb.stop(self.proc)
        self.out.close()
        self.err.close()

    def status(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError(f"no {field}")

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def err_size(self):
        return os.path.getsize(self.err_path)

    def mark(self):
        return os.path.getsize(self.out_path), os.path.getsize(self.err_path)

    def logs_since(self, mark):
        with open(self.err_path, "rb") as f:
            f.seek(mark[1])
            text = f.read()
        entries = []
        for line in text.split(b"\n")[:-1]:
            assert PREFIX.match(line), line
            entries.append(line[20:])
        return entries

    def stdout_since(self, mark):
        with open(self.out_path, "rb") as f:
            f.seek(mark[0])
            return f.read()

    def open_many(self, count, send=b""):
        """`count` connections from inside the sandbox, each sent `send`."""
        def make():
            socks = []
            try:
                for _ in range(count):
                    s = socket.create_connection(("127.0.0.1", 873), timeout=TIMEOUT)
                    if send:
                        s.sendall(send)
                    socks.append(s)
            except BaseException:
                for s in socks:
                    s.close()
                raise
            return socks
        return in_netns(self.sb.pid, make)

    def connect(self):
        return self.open_many(1)[0]


@pytest.fixture(scope="module")
def env():
    with Sandbox() as sb:
        c1 = sb.add_host(f"c1.{D}")
        t1 = sb.add_host(f"t1.{D}")
        _, c1_dir, _ = start_rsyncd(c1, sb.root)

        def listen():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 873))
            s.listen(16)
            s.setblocking(False)
            return s

        target = in_netns(t1.pid, listen)
        relay = Relay(sb)
        yield {"sb": sb, "relay": relay, "c1_dir": c1_dir, "t1": t1, "target": target}
        target.close()
        relay.close()


def test_stalled_handshakes_hold_no_threads(env):
    sb, relay = env["sb"], env["relay"]
    half = 1500
    silent = relay.open_many(half)
    after_version = relay.open_many(half, send=V)
    try:
        for s in silent + after_version:
            assert recv_exact(s, len(GREETING)) == GREETING
        # Every connection above has been greeted, so each is held by the relay.
        assert relay.status("Threads") <= MAX_THREADS

        src = os.path.join(sb.root, "stalled-src")
        make_tree(src, b"stalled")
        rsync(sb, src + "/", f"rsync://c1.{D}@127.0.0.1/data/stalled/")
        assert tree_digest(os.path.join(env["c1_dir"], "stalled")) == tree_digest(src)
        assert relay.status("Threads") <= MAX_THREADS

        # The stalled connections are still served where they stopped.
        for s in (silent[0], silent[-1]):
            s.sendall(V + b"data\n")
            assert CHALLENGE.fullmatch(recv_line(s))
        for s in (after_version[0], after_version[-1]):
            s.sendall(b"data\n")
            assert CHALLENGE.fullmatch(recv_line(s))
    finally:
        for s in silent + after_version:
            s.close()
    wait_until(lambda: len(os.listdir(f"/proc/{relay.proc.pid}/fd")) < 50, timeout=20,
               what="stalled connections closed")


def test_out_of_descriptors_backs_off():
    with Sandbox() as sb:
        relay = Relay(sb, wrapper=["prlimit", "--nofile=256:256", "--"])
        try:
            err_before, cpu_before = relay.err_size(), relay.cpu_seconds()
            held = relay.open_many(400)
            time.sleep(5)
            assert relay.proc.poll() is None
            err_growth = relay.err_size() - err_before
            failures = [e for e in relay.logs_since((0, err_before)) if e.startswith("接受连接错误: ".encode())]
            assert failures, "the relay never ran out of descriptors"
            assert all(e.endswith(b": Too many open files") for e in failures), failures[:3]
            assert err_growth < 64 * 1024, err_growth
            assert len(failures) <= 20, len(failures)  # 5 ms doubling to 1 s: about 12 in 5 s
            for s in held:
                s.close()
            closed_at = time.monotonic()
            fresh = relay.connect()
            fresh.settimeout(TIMEOUT)
            assert recv_exact(fresh, len(GREETING)) == GREETING
            assert time.monotonic() - closed_at < 2.0
            fresh.close()
            assert relay.cpu_seconds() - cpu_before < 0.5
            assert relay.err_size() - err_before < 64 * 1024
        finally:
            relay.close()


def nothing_accepted(listener):
    try:
        c, addr = listener.accept()
    except BlockingIOError:
        return True
    c.close()
    return False


@pytest.mark.parametrize("name_of", [
    lambda t1: t1.ip.encode() + b"\0." + D.encode(),                 # NUL: the lookup would see the address
    lambda t1: f"t1.{D}".encode() + b"\0." + D.encode(),            # NUL behind a valid name
    lambda t1: b"t1\x01." + D.encode(),                               # control byte
    lambda t1: b"t1\x7f." + D.encode(),                               # DEL
    lambda t1: b"t1\tx." + D.encode(),                                # tab inside the name
    lambda t1: b"t1/x." + D.encode(),
    lambda t1: b"t1:873." + D.encode(),
    lambda t1: b"t1%lo." + D.encode(),
    lambda t1: b"*." + D.encode(),
    lambda t1: "t\u00e9." .encode() + D.encode(),                       # non-ASCII letter
], ids=["nul-address", "nul-name", "control", "del", "tab", "slash", "colon", "percent", "star", "non-ascii"])
def test_names_that_no_host_has_are_refused(env, name_of):
    relay, target = env["relay"], env["target"]
    name = name_of(env["t1"])
    mark = relay.mark()
    c = relay.connect()
    assert recv_exact(c, len(GREETING)) == GREETING
    c.sendall(V + b"data\n")
    assert CHALLENGE.fullmatch(recv_line(c))
    c.sendall(name + b" response\n")
    c.shutdown(socket.SHUT_WR)
    assert recv_to_end(c) == b""
    c.close()
    assert relay.logs_since(mark) == [
        b"Received client version: @RSYNCD: 31.0",
        b"Received module name: data",
        b"Extracted username: " + name,
        b"invalid username " + name,
    ]
    assert relay.stdout_since(mark) == b"Rsync Auth Line:  " + name + b" response\n"
    assert nothing_accepted(target)


@pytest.mark.parametrize("address_of", [lambda t1: "127.0.0.1", lambda t1: "::1", lambda t1: t1.gateway_ip],
                         ids=["loopback", "ipv6-loopback", "own-address"])
def test_a_hop_to_the_relay_itself_ends_at_once(env, address_of):
    sb, relay = env["sb"], env["relay"]
    name = f"self.{D}"
    sb.set_host(name, address_of(env["t1"]))
    mark = relay.mark()
    c = relay.connect()
    assert recv_exact(c, len(GREETING)) == GREETING
    c.sendall(V + b"data\n")
    assert CHALLENGE.fullmatch(recv_line(c))
    c.sendall(f"{name} response\n".encode())
    # The inner connection is closed before its greeting, so the outer one
    # reads no target version line and ends.
    assert recv_to_end(c) == b""
    c.close()
    logs = relay.logs_since(mark)
    assert logs[:3] == [
        b"Received client version: @RSYNCD: 31.0",
        b"Received module name: data",
        f"Extracted username: {name}".encode(),
    ]
    # A close that finds the outer version line already arrived resets the
    # connection, one that comes first ends it: either fails the read.
    assert logs[3:] in ([b"Error reading target version: EOF"],
                        [b"Error reading target version: Connection reset by peer"]), logs
    assert relay.stdout_since(mark) == f"Rsync Auth Line:  {name} response\n".encode()
