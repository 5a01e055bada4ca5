"""forward-rsync against hostile clients: connections that stall in the
opening, a process out of descriptors, target names that are no container's,
names that lead the relay back to itself, clients that leave while the relay
reaches their target, lookups that never answer, a resolver search list and
output that nobody reads.

The bridge runs in the sandbox's network namespace as in test_rsync.py; c1
is a real rsync daemon, t1 a plain listener on port 873 that must never see
a connection from the refused cases.  silent accepts connections (its
listen queue is long) and never greets; dark drops every packet to port
873, so a connection to it never completes.  The sandbox's resolver asks a
scripted DNS server (dnsserver.py) that never answers the names slow*, and
whose search list would turn a name into one of evil.test.
"""

import os
import socket
import subprocess
import time

import pytest

from dnsserver import DnsServer
from harness import APP_DOMAIN, BIN, Sandbox, proc_status, wait_until
from rsyncd import start_rsyncd
from test_rsync import CHALLENGE, PREFIX, in_netns, make_tree, recv_exact, recv_line, recv_to_end, rsync, tree_digest

D = APP_DOMAIN
TIMEOUT = 10
V = b"@RSYNCD: 31.0\n"
GREETING = b"@RSYNCD: 31.0\n"
INTERNAL_ERROR = b"@ERROR: Internal error\n"
# The relay's threads whatever its load: the accepting thread, at most four
# event loops and the writers of its standard output and of its log.
MAX_THREADS = 7
SLOW_NAMES = [f"slow{i}.{D}" for i in range(80)]


class Relay:
    """forward-rsync in the sandbox, `wrapper` before it, output in files."""

    def __init__(self, sb, wrapper=(), unread_output=False):
        """`unread_output`: standard output and error are pipes that nobody
        reads (the log methods then have nothing to read)."""
        self.sb = sb
        self.out_path = os.path.join(sb.root, f"relay-{time.monotonic_ns()}.out")
        self.err_path = self.out_path[:-4] + ".err"
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        if unread_output:
            streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
        else:
            streams = {"stdout": self.out, "stderr": self.err}
        self.proc = sb.spawn([*wrapper, BIN, "forward-rsync"], **streams)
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
        return proc_status(self.proc.pid, field)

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

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))


def listener(host, backlog):
    """A listener on port 873 of `host` that nobody accepts from."""
    def listen():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 873))
        s.listen(backlog)
        s.setblocking(False)
        return s
    return in_netns(host.pid, listen)


@pytest.fixture(scope="module")
def env():
    with Sandbox() as sb:
        c1 = sb.add_host(f"c1.{D}")
        t1 = sb.add_host(f"t1.{D}")
        silent = sb.add_host(f"silent.{D}")
        dark = sb.add_host(f"dark.{D}")
        evil = sb.add_host(f"evil.{D}")  # reached only through the search list
        _, c1_dir, _ = start_rsyncd(c1, sb.root)
        dark.run_checked(["iptables", "-A", "INPUT", "-p", "tcp", "--dport", "873", "-j", "DROP"])
        dns = DnsServer(sb, {f"x.{D}.evil.test": evil.ip}, silent=SLOW_NAMES)
        sb.set_resolv_conf("nameserver 127.0.0.1\nsearch evil.test\n")

        target = listener(t1, 16)
        quiet = listener(silent, 4096)
        trap = listener(evil, 16)
        relay = Relay(sb)
        yield {"sb": sb, "relay": relay, "c1_dir": c1_dir, "t1": t1, "target": target, "silent": quiet,
               "evil": trap, "dns": dns}
        for s in (target, quiet, trap):
            s.close()
        dns.close()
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


# Sessions that wait for their target ------------------------------------------

def opening(name):
    """A client's whole opening up to its authentication line, naming `name`."""
    return V + b"data\n" + name.encode() + b" response\n"


def drain(listener):
    """Accepts and closes what waits in `listener`'s queue."""
    while True:
        try:
            c, _ = listener.accept()
        except BlockingIOError:
            return
        c.close()


def small_tree(root):
    os.makedirs(root, exist_ok=True)
    for i in range(3):
        with open(os.path.join(root, f"f{i}.txt"), "wb") as f:
            f.write(os.urandom(4096))


def timed_push(sb, src, dest):
    started = time.monotonic()
    rsync(sb, src + "/", dest)
    return time.monotonic() - started


def test_clients_that_leave_early_leave_no_descriptors(env):
    """Clients that send their whole opening and leave at once, while the
    relay waits for the name's lookup, the connection or the target's
    version line: each session ends with its client."""
    relay, sb = env["relay"], env["sb"]
    wait_until(lambda: relay.descriptors() < 50, timeout=10, what="earlier sessions closed")
    before = relay.descriptors()
    mark = relay.mark()
    counts = {f"silent.{D}": 300, f"dark.{D}": 100}
    counts.update({name: 1 for name in SLOW_NAMES[:50]})
    socks = []
    try:
        for name, n in counts.items():
            socks += relay.open_many(n, send=opening(name))
        for s in socks:
            assert recv_exact(s, len(GREETING)) == GREETING
        # Every session has its authentication line: the one after it is
        # reaching its target.
        wait_until(lambda: relay.logs_since(mark).count(b"Extracted username: silent." + D.encode()) == 300,
                   timeout=20, what="every opening read")
        peak = relay.descriptors()
    finally:
        for s in socks:
            s.close()
    left = time.monotonic()
    try:
        wait_until(lambda: relay.descriptors() <= before, timeout=3, what="no descriptor left behind")
    finally:
        print(f"\nrelay descriptors: {before} before, {peak} while {len(socks)} clients waited, "
              f"{relay.descriptors()} {time.monotonic() - left:.2f} s after they left")
    logs = relay.logs_since(mark)
    assert not [e for e in logs if e.startswith(b"Error")], logs[:5]
    drain(env["silent"])


def test_slow_lookups_do_not_delay_a_good_name(env):
    """40 clients name names whose lookups never answer and stay, 40 more
    name them and leave at once: a push to a name in /etc/hosts takes no
    longer than before them.  The clients that stayed are answered as for
    an unreachable target once the lookup's deadline (5 s) has passed."""
    sb, relay = env["sb"], env["relay"]
    src = os.path.join(sb.root, "slow-src")
    small_tree(src)
    dest = f"rsync://c1.{D}@127.0.0.1/data/slow/"
    timed_push(sb, src, dest)  # the daemon's first use
    alone = min(timed_push(sb, src, dest) for _ in range(3))

    mark = relay.mark()
    held = []
    leavers = []
    try:
        started = time.monotonic()
        for name in SLOW_NAMES[:40]:
            held += relay.open_many(1, send=opening(name))
        for name in SLOW_NAMES[40:80]:
            leavers += relay.open_many(1, send=opening(name))
        for s in leavers:
            s.close()
        wait_until(lambda: sum(e.startswith(b"Extracted username: slow") for e in relay.logs_since(mark)) == 80,
                   timeout=10, what="every slow name read")
        meanwhile = timed_push(sb, src, dest)
        print(f"\npush alone {alone:.2f} s, with 80 slow lookups {meanwhile:.2f} s")
        assert meanwhile < alone + 1.0, (alone, meanwhile)
        assert tree_digest(os.path.join(env["c1_dir"], "slow")) == tree_digest(src)

        for s in held:
            s.settimeout(TIMEOUT)
            assert recv_exact(s, len(GREETING)) == GREETING
            assert CHALLENGE.fullmatch(recv_line(s))
            assert recv_to_end(s) == INTERNAL_ERROR
        waited = time.monotonic() - started
        assert 4.5 < waited < 9, waited
    finally:
        for s in held + leavers:
            s.close()
    logs = relay.logs_since(mark)
    for name in SLOW_NAMES[:40]:
        line = f"Error connecting to container {name}: lookup {name}: Temporary failure in name resolution"
        assert line.encode() in logs, name


def test_step_deadlines_answer_as_an_unreachable_target(env):
    """A lookup that never answers (5 s), a connection that never completes
    (10 s) and a target that never sends its version line (30 s)."""
    relay, silent = env["relay"], env["silent"]
    mark = relay.mark()
    names = [SLOW_NAMES[0], f"dark.{D}", f"silent.{D}"]
    socks = [relay.open_many(1, send=opening(name))[0] for name in names]
    started = time.monotonic()
    took = []
    try:
        for s in socks:
            s.settimeout(40)
            assert recv_exact(s, len(GREETING)) == GREETING
            assert CHALLENGE.fullmatch(recv_line(s))
            assert recv_to_end(s) == INTERNAL_ERROR
            took.append(time.monotonic() - started)
    finally:
        for s in socks:
            s.close()
    print(f"\nanswered after {', '.join(f'{t:.1f} s' for t in took)}")
    for t, deadline in zip(took, (5, 10, 30)):
        assert deadline - 0.5 < t < deadline + 3, took
    logs = relay.logs_since(mark)
    errors = [e for e in logs if e.startswith(b"Error")]
    assert errors[0] == (f"Error connecting to container {names[0]}: lookup {names[0]}: "
                         "Temporary failure in name resolution").encode()
    assert errors[1].startswith(f"Error connecting to container dark.{D}: connect ".encode())
    assert errors[1].endswith(b":873: Connection timed out")
    assert errors[2].startswith(f"Error connecting to container silent.{D}: read version from ".encode())
    assert errors[2].endswith(b":873: Connection timed out")
    assert len(errors) == 3, errors
    drain(silent)


def test_the_search_list_does_not_apply(env):
    """The resolver's search list (evil.test) would turn x.D, which has no
    address, into a name that has one; the relay resolves the name as given."""
    relay, dns = env["relay"], env["dns"]
    mark = relay.mark()
    asked = len(dns.asked())
    c = relay.connect()
    c.settimeout(TIMEOUT)
    assert recv_exact(c, len(GREETING)) == GREETING
    c.sendall(V + b"data\n")
    assert CHALLENGE.fullmatch(recv_line(c))
    c.sendall(f"x.{D} response\n".encode())
    assert recv_to_end(c) == INTERNAL_ERROR
    c.close()
    names = dns.asked()[asked:]
    assert f"x.{D}" in names
    assert not [n for n in names if n.lower().endswith("evil.test")], names
    assert nothing_accepted(env["evil"])
    assert relay.logs_since(mark)[-1] == (f"Error connecting to container x.{D}: lookup x.{D}: "
                                          "Name or service not known").encode()


def test_output_that_nobody_reads_stops_nothing():
    """Standard output and the log are pipes that nobody reads; clients whose
    4 KiB authentication lines would fill both many times over do not stop
    the greetings of others, nor a push."""
    with Sandbox() as sb:
        c1 = sb.add_host(f"c1.{D}")
        _, c1_dir, _ = start_rsyncd(c1, sb.root)
        relay = Relay(sb, unread_output=True)
        try:
            line = b"n" * 4000 + b" response\n"  # no suffix: refused at once
            for _ in range(4):
                socks = relay.open_many(50, send=V + b"data\n" + line)
                for s in socks:
                    s.settimeout(TIMEOUT)
                    assert recv_exact(s, len(GREETING)) == GREETING
                for s in socks:
                    s.close()
            started = time.monotonic()
            fresh = relay.connect()
            fresh.settimeout(TIMEOUT)
            assert recv_exact(fresh, len(GREETING)) == GREETING
            assert time.monotonic() - started < 1.0
            fresh.close()
            src = os.path.join(sb.root, "unread-src")
            small_tree(src)
            assert timed_push(sb, src, f"rsync://c1.{D}@127.0.0.1/data/unread/") < 10
            assert tree_digest(os.path.join(c1_dir, "unread")) == tree_digest(src)
            assert relay.status("Threads") <= MAX_THREADS
        finally:
            relay.close()
