"""forward-rsync against real peers: rsync clients and daemons through the
bridge, and scripted clients and targets for the exact bytes of the opening.

The bridge runs in the sandbox's network namespace, where port 873 is free.
Each target is a TestHost named "<name>." + AppDomain in the sandbox's hosts
file: real rsync daemons (c1, c2), a scripted target (t1), and a host where
nothing listens (down).  The scripted peers are Python sockets made inside
those namespaces.
"""

import ctypes
import hashlib
import os
import re
import socket
import subprocess
import threading

import pytest

from harness import APP_DOMAIN, BIN, Sandbox, wait_until
from rsyncd import start_rsyncd

D = APP_DOMAIN
TIMEOUT = 10
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
PREFIX = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
CHALLENGE = re.compile(rb"@RSYNCD: AUTHREQD (0|[1-9][0-9]{0,19})\n")


def in_netns(pid, fn):
    """Runs fn() on a thread inside the network namespace of `pid`.

    setns(2) for a network namespace changes only the calling thread, and a
    socket stays in the namespace it was made in, so the sockets fn() makes
    can be used from the test's own thread.
    """
    out = {}

    def run():
        try:
            fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join(TIMEOUT)
    assert not t.is_alive(), "namespace thread did not finish"
    if "error" in out:
        raise out["error"]
    return out["value"]


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_line(s):
    data = b""
    while not data.endswith(b"\n"):
        c = s.recv(1)
        if not c:
            break
        data += c
    return data


def recv_to_end(s):
    """Everything until end of stream (a reset counts as the end)."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


class Bridge:
    """The bridge running forward-rsync, its output collected in files."""

    def __init__(self, sb):
        self.sb = sb
        self.out_path = os.path.join(sb.root, "bridge.out")
        self.err_path = os.path.join(sb.root, "bridge.err")
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = sb.spawn([BIN, "forward-rsync"], stdout=self.out, stderr=self.err)
        wait_until(lambda: b":873 " in sb.run(["ss", "-Hltn"]).stdout or self.proc.poll() is not None,
                   what="bridge listening")
        assert self.proc.poll() is None, self.read(self.err_path, 0)

    @staticmethod
    def read(path, offset):
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read()

    def mark(self):
        return os.path.getsize(self.out_path), os.path.getsize(self.err_path)

    def stdout_since(self, mark):
        return self.read(self.out_path, mark[0])

    def logs_since(self, mark):
        """Log entries since `mark`, each without its date and time prefix."""
        text = self.read(self.err_path, mark[1])
        entries = []
        for line in text.split(b"\n")[:-1]:
            assert PREFIX.match(line), line
            entries.append(line[20:])
        return entries

    def connect(self):
        s = in_netns(self.sb.pid, lambda: socket.create_connection(("127.0.0.1", 873), timeout=TIMEOUT))
        s.settimeout(TIMEOUT)
        return s


@pytest.fixture(scope="module")
def env():
    with Sandbox() as sb:
        c1 = sb.add_host(f"c1.{D}")
        c2 = sb.add_host(f"c2.{D}")
        t1 = sb.add_host(f"t1.{D}")
        down = sb.add_host(f"down.{D}")
        sb.set_host(f".{D}", t1.ip)  # the bare suffix as a host name
        _, c1_dir, _ = start_rsyncd(c1, sb.root)
        _, c2_dir, _ = start_rsyncd(c2, sb.root)

        def listen():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 873))
            s.listen(16)
            return s

        target = in_netns(t1.pid, listen)
        target.settimeout(TIMEOUT)
        bridge = Bridge(sb)
        yield {"sb": sb, "bridge": bridge, "target": target, "c1_dir": c1_dir, "c2_dir": c2_dir,
               "down": down}
        target.close()


# Real rsync clients and daemons --------------------------------------------

def tree_digest(root):
    digest = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            p = os.path.join(dirpath, name)
            with open(p, "rb") as f:
                digest[os.path.relpath(p, root)] = hashlib.sha256(f.read()).hexdigest()
    return digest


def make_tree(root, seed, big=6 << 20):
    os.makedirs(os.path.join(root, "sub dir", "deeper"), exist_ok=True)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(hashlib.sha256(seed).digest() * (big // 32))
    with open(os.path.join(root, "random.bin"), "wb") as f:
        f.write(os.urandom(1 << 20))
    with open(os.path.join(root, "sub dir", "notes.txt"), "w") as f:
        f.write("line one\nline two\n")
    open(os.path.join(root, "sub dir", "deeper", "empty"), "wb").close()


def rsync(sb, *args):
    r = sb.run(["rsync", "-a", "--timeout=60", *args], env=sb.env(RSYNC_PASSWORD="anything"), timeout=120)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r


def test_real_rsync_push_pull_and_delta(env):
    sb, bridge = env["sb"], env["bridge"]
    src = os.path.join(sb.root, "push-src")
    make_tree(src, b"one")
    mark = bridge.mark()
    rsync(sb, src + "/", f"rsync://c1.{D}@127.0.0.1/data/tree/")
    assert tree_digest(os.path.join(env["c1_dir"], "tree")) == tree_digest(src)
    assert not os.path.exists(os.path.join(env["c2_dir"], "tree"))  # the name picks the daemon

    out = bridge.stdout_since(mark)
    assert re.fullmatch(rb"Rsync Auth Line:  c1\." + re.escape(D.encode()) + rb" \S+\n"
                        rb"c1\." + re.escape(D.encode()) + rb" rsync version: @RSYNCD: \d+\.\d+[^\n]*\n\n", out), out
    logs = bridge.logs_since(mark)
    assert logs[0].startswith(b"Received client version: @RSYNCD: "), logs
    assert logs[1:] == [b"Received module name: data", f"Extracted username: c1.{D}".encode()], logs

    # A changed file goes again with the delta algorithm: traffic both ways.
    # (--ignore-times: the change may fall within the same second.)
    with open(os.path.join(src, "big.bin"), "r+b") as f:
        f.seek(3 << 20)
        f.write(b"changed in the middle" * 100)
    rsync(sb, "--ignore-times", "--no-whole-file", src + "/", f"rsync://c1.{D}@127.0.0.1/data/tree/")
    assert tree_digest(os.path.join(env["c1_dir"], "tree")) == tree_digest(src)

    dst = os.path.join(sb.root, "pull-dst")
    rsync(sb, f"rsync://c1.{D}@127.0.0.1/data/tree/", dst + "/")
    assert tree_digest(dst) == tree_digest(src)


def test_real_rsync_concurrent_transfers(env):
    sb = env["sb"]
    procs = []
    for i, host in enumerate(["c1", "c2", "c1", "c2"]):
        src = os.path.join(sb.root, f"conc-{i}")
        make_tree(src, str(i).encode(), big=4 << 20)
        p = sb.spawn(["rsync", "-a", "--timeout=60", src + "/", f"rsync://{host}.{D}@127.0.0.1/data/conc-{i}/"],
                     env=sb.env(RSYNC_PASSWORD="x"))
        procs.append((p, src, host))
    for p, src, host in procs:
        try:
            _, err = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("rsync did not finish")
        assert p.returncode == 0, err.decode(errors="replace")
        name = os.path.basename(src)
        assert tree_digest(os.path.join(env[f"{host}_dir"], name)) == tree_digest(src)


# Scripted client and target: the exact bytes --------------------------------

def test_opening_bytes_and_relay(env):
    bridge, target = env["bridge"], env["target"]
    mark = bridge.mark()
    c = bridge.connect()
    assert recv_exact(c, 14) == b"@RSYNCD: 31.0\n"
    c.sendall(b"@RSYNCD: 31.0 md5 md4\r\n" + b" \t data  \r\n")
    assert CHALLENGE.fullmatch(recv_line(c))
    # Bytes right behind the authentication line reach the target first.
    c.sendall(f"t1.{D} c2VjcmV0\n".encode() + b"EARLY-CLIENT")
    t, _ = target.accept()
    t.settimeout(TIMEOUT)
    assert recv_exact(t, 23) == b"@RSYNCD: 31.0 md5 md4\r\n"  # carriage return kept
    # Bytes right behind the target's version line reach the client first.
    t.sendall(b"@RSYNCD: 30.0 sha1\nEARLY-TARGET")
    assert recv_exact(t, 17) == b"data\nEARLY-CLIENT"
    assert recv_exact(c, 12) == b"EARLY-TARGET"  # the target's version stays with the bridge
    c.sendall(b"ping")
    assert recv_exact(t, 4) == b"ping"
    t.sendall(b"pong")
    assert recv_exact(c, 4) == b"pong"
    # The client's end of stream reaches the target; the way back stays open.
    c.shutdown(socket.SHUT_WR)
    assert recv_to_end(t) == b""
    t.sendall(b"last words")
    t.close()
    assert recv_to_end(c) == b"last words"
    c.close()

    assert bridge.logs_since(mark) == [
        b"Received client version: @RSYNCD: 31.0 md5 md4\r",
        b"Received module name: data",
        f"Extracted username: t1.{D}".encode(),
    ]
    assert bridge.stdout_since(mark) == (f"Rsync Auth Line:  t1.{D} c2VjcmV0\n"
                                         f"t1.{D} rsync version: @RSYNCD: 30.0 sha1\n\n").encode()


def test_the_targets_last_bytes_reach_a_client_that_is_still_sending(env):
    """The target sends 1 MiB and shuts its side while the client is still
    sending: the client reads every byte and then the end of the stream,
    not a reset."""
    bridge, target = env["bridge"], env["target"]
    c = bridge.connect()
    assert recv_exact(c, 14) == b"@RSYNCD: 31.0\n"
    c.sendall(b"@RSYNCD: 31.0\ndata\n")
    assert CHALLENGE.fullmatch(recv_line(c))
    c.sendall(f"t1.{D} resp\n".encode())
    t, _ = target.accept()
    t.settimeout(TIMEOUT)
    assert recv_exact(t, 14) == b"@RSYNCD: 31.0\n"
    t.sendall(b"@RSYNCD: 31.0\n")
    assert recv_exact(t, 5) == b"data\n"

    payload = os.urandom(1 << 20)
    done = threading.Event()

    def keep_sending():
        chunk = b"x" * 65536
        try:
            while not done.is_set():
                c.sendall(chunk)
        except OSError:
            pass  # the relay stopped reading and then closed

    def serve():
        t.sendall(payload)
        t.shutdown(socket.SHUT_WR)  # and reads nothing more

    sender = threading.Thread(target=keep_sending)
    server = threading.Thread(target=serve)
    sender.start()
    server.start()
    got, ended = b"", None
    try:
        while ended is None:
            try:
                chunk = c.recv(65536)
            except ConnectionResetError:
                ended = "reset"
                break
            if not chunk:
                ended = "end of stream"
            got += chunk
    finally:
        done.set()
        sender.join(TIMEOUT)
        server.join(TIMEOUT)
        c.close()
        t.close()
    assert (len(got), ended) == (len(payload), "end of stream")
    assert got == payload


V = b"@RSYNCD: 31.0\n"
CONNECTED = object()  # the case reaches the scripted target

# (id, bytes after the greeting, auth line (None: no challenge expected),
#  what the target does (None: no target is reached, and the client ends its
#  stream; "down": no target answers, and the client waits for the reply),
#  what the client receives after the challenge, log entries, standard output)
CASES = [
    ("client closes at once", b"", None, None, b"",
     [b"Error reading client version: EOF"], b""),
    ("version line too long", b"v" * 5000, None, None, b"",
     [b"Error reading client version: line longer than 4096 bytes"], b""),
    ("module line missing", V, None, None, b"",
     [b"Received client version: @RSYNCD: 31.0", b"Error reading module name: EOF"], b""),
    ("auth line missing", V + b"data\n", b"", None, b"",
     [b"Received client version: @RSYNCD: 31.0", b"Received module name: data",
      b"Error reading auth line: EOF"], b""),
    ("leading @", V + b"data\n", f"@t1.{D} resp\n".encode(), None, b"",
     [b"Received client version: @RSYNCD: 31.0", b"Received module name: data",
      b"Extracted username: ", b"invalid username "],
     f"Rsync Auth Line:  @t1.{D} resp\n".encode()),
    ("name without the suffix", V + b"data\n", b"t1 resp\n", None, b"",
     [b"Received client version: @RSYNCD: 31.0", b"Received module name: data",
      b"Extracted username: t1", b"invalid username t1"],
     b"Rsync Auth Line:  t1 resp\n"),
    ("suffix only behind @", V + b"data\n", f"t1@x.{D} resp\n".encode(), None, b"",
     [b"Received client version: @RSYNCD: 31.0", b"Received module name: data",
      b"Extracted username: t1", b"invalid username t1"],
     f"Rsync Auth Line:  t1@x.{D} resp\n".encode()),
    ("unreachable target", V + b"data\n", f"down.{D} resp\n".encode(), "down", b"@ERROR: Internal error\n",
     [b"Received client version: @RSYNCD: 31.0", b"Received module name: data",
      f"Extracted username: down.{D}".encode(),
      f"Error connecting to container down.{D}: connect DOWN_IP:873: Connection refused".encode()],
     f"Rsync Auth Line:  down.{D} resp\n".encode()),
    ("target closes before its version", V + b"data\n", f"t1.{D} resp\n".encode(), "close", b"",
     [b"Received client version: @RSYNCD: 31.0", b"Received module name: data",
      f"Extracted username: t1.{D}".encode(), b"Error reading target version: EOF"],
     f"Rsync Auth Line:  t1.{D} resp\n".encode()),
    ("auth line without a blank", V + b"data\n", f"t1.{D}\n".encode(), "serve", CONNECTED,
     [b"Received client version: @RSYNCD: 31.0", b"Received module name: data",
      f"Extracted username: t1.{D}".encode()],
     f"Rsync Auth Line:  t1.{D}\nt1.{D} rsync version: @RSYNCD: 31.0\n\n".encode()),
    ("name@more", V + b"data\n", f"t1.{D}@more.host resp\n".encode(), "serve", CONNECTED,
     [b"Received client version: @RSYNCD: 31.0", b"Received module name: data",
      f"Extracted username: t1.{D}".encode()],
     f"Rsync Auth Line:  t1.{D}@more.host resp\nt1.{D} rsync version: @RSYNCD: 31.0\n\n".encode()),
    ("bare suffix", V + b"data\n", f".{D} resp\n".encode(), "serve", CONNECTED,
     [b"Received client version: @RSYNCD: 31.0", b"Received module name: data",
      f"Extracted username: .{D}".encode()],
     f"Rsync Auth Line:  .{D} resp\n.{D} rsync version: @RSYNCD: 31.0\n\n".encode()),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_opening_edge_cases(env, case):
    _, sent, auth, target_does, reply, logs, stdout = case
    bridge, target = env["bridge"], env["target"]
    logs = [line.replace(b"DOWN_IP", env["down"].ip.encode()) for line in logs]
    mark = bridge.mark()
    c = bridge.connect()
    assert recv_exact(c, 14) == b"@RSYNCD: 31.0\n"
    c.sendall(sent)
    if auth is not None:
        assert CHALLENGE.fullmatch(recv_line(c))
        c.sendall(auth)
    if target_does is None:
        try:
            c.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the bridge may have closed (and reset) the connection already
    elif target_does == "down":
        pass  # a client that shut its side now would have left
    else:
        t, _ = target.accept()
        t.settimeout(TIMEOUT)
        assert recv_exact(t, len(V)) == V
        if target_does == "serve":
            t.sendall(V)
            assert recv_exact(t, 5) == b"data\n"
            c.shutdown(socket.SHUT_WR)
            assert recv_to_end(t) == b""
        t.close()
    got = recv_to_end(c)
    c.close()
    assert got == (b"" if reply is CONNECTED else reply)
    assert bridge.logs_since(mark) == logs
    assert bridge.stdout_since(mark) == stdout


def test_port_taken():
    with Sandbox() as sb:
        def listen():
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.bind(("::", 873))
            s.listen(1)
            return s

        holder = in_netns(sb.pid, listen)
        try:
            r = sb.bridge("forward-rsync", timeout=TIMEOUT)
        finally:
            holder.close()
        assert r.returncode == 1
        lines = r.stderr.split(b"\n")
        assert any(PREFIX.match(line) and line[20:] == "无法启动监听: listen tcp :873: bind: Address already in use".encode()
                   for line in lines), r.stderr
