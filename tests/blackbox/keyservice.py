"""The key service (`tandrel server`) inside a harness Sandbox, spoken to
with curl.

    with Sandbox() as sb:
        emu = Emulator(sb, scenario={"admins": ["boss"]})
        write_keys(sb, "")                      # the service never creates it
        svc = KeyService(sb)                    # --addr 127.0.0.1:0
        r = curl(sb, svc.port, "POST", "/normal/apply", key_body(K), uid="alice")
        r.status, r.headers["content-type"], r.json()
        svc.out()                               # standard output: access log
        svc.kill(); svc = KeyService(sb)        # a restart on the same store

curl(...) runs curl inside the sandbox's network namespace; `device` None
sends no device header, "" an empty one; `headers` are more "Name: value"
lines (curl's -H).  KeyService(sb, env={...}) adds to the server's
environment.  curl_many(...) runs one curl with
--parallel over many requests and returns {tag: status}; its on_answer
hears of each answer as it comes.

A test module of the service takes its fixtures from here by importing them:

    from keyservice import built, emu, sb   # built: autouse, fails at once without TANDREL_BIN
    def test_x(sb, emu): ...                # a fresh sandbox, its emulator with "boss" an administrator
"""

import json
import os
import re
import signal
import subprocess
import threading

import pytest

import harness
from emulator import Emulator, host_path
from harness import wait_until

KEYS = "/qrlapp/cache/box/.ssh/authorized_keys"
DB = "/qrlapp/var/db"
LISTENING = re.compile(rb"key service listening on \S* \(port (\d+)\)\n")


@pytest.fixture(scope="module", autouse=True)
def built():
    if not harness.BIN or not os.path.exists(harness.BIN):
        pytest.fail("TANDREL_BIN must name the built tandrel executable")


@pytest.fixture
def sb():
    with harness.Sandbox() as s:
        yield s


@pytest.fixture
def emu(sb):
    return Emulator(sb, scenario={"admins": ["boss"]})


def write_keys(sb, content, mode=0o644):
    p = host_path(sb, KEYS)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w") as f:
        f.write(content)
    os.chmod(p, mode)


def read_keys(sb):
    with open(host_path(sb, KEYS)) as f:
        return f.read()


def key_lines(content):
    """The trimmed, non-blank lines of an authorized keys file."""
    return [line.strip() for line in content.split("\n") if line.strip()]


def key_body(key):
    return json.dumps({"publicKey": key}, separators=(",", ":"))


class KeyService:
    """`tandrel server --addr ADDR --db DB` spawned in the sandbox; waits
    until it listens (wait=False: returns at once)."""

    _n = 0

    def __init__(self, sb, db=DB, addr="127.0.0.1:0", args=None, wait=True, timeout=30, env=None):
        self.sb = sb
        KeyService._n += 1
        base = os.path.join(sb.root, f"server{KeyService._n}")
        self._out_path, self._err_path = base + ".out", base + ".err"
        self._out, self._err = open(self._out_path, "wb"), open(self._err_path, "wb")
        argv = [harness.BIN, "server"] + (args if args is not None else ["--addr", addr, "--db", db])
        self.proc = sb.spawn(argv, stdout=self._out, stderr=self._err, env=sb.env(**env) if env else None)
        self.port = None
        if wait:
            self.wait_listening(timeout)

    def wait_listening(self, timeout=30):
        wait_until(lambda: LISTENING.search(self.out_bytes()) or self.proc.poll() is not None,
                   timeout=timeout, what="the key service to listen")
        m = LISTENING.search(self.out_bytes())
        if not m:
            raise AssertionError(f"server ended: {self.proc.returncode} {self.err()}")
        self.port = int(m.group(1))
        return self.port

    def out_bytes(self):
        with open(self._out_path, "rb") as f:
            return f.read()

    def out(self):
        return self.out_bytes().decode(errors="replace")

    def err(self):
        with open(self._err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def kill(self, sig=signal.SIGKILL):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, sig)
            self.proc.wait(timeout=10)
        self._out.close()
        self._err.close()


class Response:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), value.strip())

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<{self.status} {self.headers} {self.body[:200]!r}>"


def curl(sb, port, method, path, body=None, uid=None, device="dev-1", timeout=10, headers=()):
    argv = ["curl", "-sS", "-i", "--max-time", str(timeout), "-X", method]
    for name, value in (("X-Qm-User-Id", uid), ("X-Qm-Device-Id", device)):
        if value is None or uid is None:
            continue
        argv += ["-H", f"{name}: {value}" if value else f"{name};"]  # "Name;": sent empty
    for h in headers:
        argv += ["-H", h]
    if body is not None:
        argv += ["--data-binary", "@-"]
    argv.append(f"http://127.0.0.1:{port}{path}")
    r = sb.run(argv, input=(body or "").encode(), timeout=timeout + 5)
    if r.returncode != 0:
        raise AssertionError(f"curl {method} {path}: {r.returncode} {r.stderr!r}")
    return Response(r.stdout)


def _quoted(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def curl_many(sb, port, requests, parallel=32, timeout=60, on_answer=None):
    """requests: (tag, method, path, body, uid) tuples, all sent by one curl
    with --parallel.  Returns {tag: status}; a failed transfer counts 0.
    on_answer(tag, status), when given, is called on the calling thread as
    each transfer ends, while the others go on."""
    cfg = []
    files = {}  # curl reads no config line of about 100 KB or more: long bodies go through files

    def data(body):
        if len(body) <= 64 * 1024:
            return _quoted(body)
        if body not in files:
            files[body] = os.path.join(sb.root, f"curl-many-body{len(files)}")
            with open(files[body], "w") as f:
                f.write(body)
        return _quoted("@" + files[body])

    for tag, method, path, body, uid in requests:
        sep = "&" if "?" in path else "?"
        cfg += [f"url = {_quoted(f'http://127.0.0.1:{port}{path}{sep}t={tag}')}",
                f"request = {_quoted(method)}",
                f"header = {_quoted('X-Qm-User-Id: ' + uid)}",
                f"header = {_quoted('X-Qm-Device-Id: dev-1')}",
                f"data-binary = {data(body)}" if body is not None else "",
                'output = "/dev/null"',
                f'max-time = "{timeout}"',
                # On standard error, which curl does not buffer: a line as each transfer ends.
                'write-out = "%{stderr}%{http_code} %{url_effective}\\n"',
                "next"]
    cfg.pop()  # no "next" after the last request
    path = os.path.join(sb.root, "curl-many.cfg")
    with open(path, "w") as f:
        f.write("\n".join(line for line in cfg if line) + "\n")
    p = sb.spawn(["curl", "--no-progress-meter", "--parallel", "--parallel-immediate", "--parallel-max", str(parallel),
                  "-K", path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    timed_out = []

    def stop():
        timed_out.append(True)
        os.killpg(p.pid, signal.SIGKILL)

    timer = threading.Timer(timeout + 10, stop)
    timer.start()
    out = {}
    try:
        for line in p.stderr:  # also curl's own error lines, which are not answers
            code, _, url = line.decode(errors="replace").rstrip("\n").partition(" ")
            if len(code) != 3 or not code.isdigit() or "t=" not in url:
                continue
            tag = url.rsplit("t=", 1)[1]
            out[tag] = int(code)
            if on_answer:
                on_answer(tag, int(code))
        p.wait(timeout=10)
    finally:
        timer.cancel()
        p.stderr.close()
    if timed_out:
        raise AssertionError(f"curl --parallel did not finish within {timeout + 10}s")
    return out
