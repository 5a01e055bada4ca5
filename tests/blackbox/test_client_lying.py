"""tandrelctl against a device that lies: an ingress whose answers carry
escape sequences, wrong types, no JSON or no end, and ports that greet with
odd bytes or not at all.  Whatever comes back, the client's terminal output
holds no control or invisible characters, its memory stays bounded, and it
ends with exit status 1 and a message that names what answered.

The fake device is a few servers on this machine's loopback; the client
runs in the test's own namespace and reaches nothing else.
"""

import http.server
import json
import socket
import subprocess
import threading
import time

import pytest

from ctl import Ctl

ED25519 = None  # a real public key line, made once


def real_key(tmp_path_factory):
    global ED25519
    if ED25519 is None:
        d = tmp_path_factory.mktemp("key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "x", "-f", str(d / "k")], check=True,
                       capture_output=True, timeout=30)
        ED25519 = (d / "k.pub").read_text().split()[:2]
    return ED25519


class FakeIngress:
    """Answers every request with what `answer(method, path)` returns:
    (status, body bytes) or (status, an iterable of byte chunks)."""

    def __init__(self):
        self.answer = lambda method, path: (404, b"")
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                outer.requests.append((self.command, self.path, self.headers.get("Authorization"), body))
                status, payload = outer.answer(self.command, self.path)
                self.send_response(status)
                if isinstance(payload, bytes):
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                    return
                self.end_headers()
                try:
                    for chunk in payload:
                        self.wfile.write(chunk)
                except OSError:
                    pass  # the client hung up, as it should

            do_GET = do_POST = do_DELETE = _any

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Greeter:
    """A TCP port that sends `greeting` to every connection, then closes it
    (or, with greeting None, says nothing until the client leaves)."""

    def __init__(self, greeting):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.greeting = greeting
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        try:
            if self.greeting is None:
                conn.recv(1)
            elif callable(self.greeting):
                for chunk in self.greeting():
                    conn.sendall(chunk)
            else:
                conn.sendall(self.greeting)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


@pytest.fixture
def fake():
    ingress = FakeIngress()
    yield ingress
    ingress.close()


def client(name, ingress_url, ssh_port=22, rsync_port=873):
    c = Ctl(None, name)
    c.ok("device", "add", "liar", "--host", "127.0.0.1", "--ssh-port", str(ssh_port), "--rsync-port",
         str(rsync_port), "--ingress", ingress_url)
    return c


def safe_for_a_terminal(text):
    for ch in text:
        if ch in "\n":
            continue
        assert ch >= " " and ch != "\x7f" and not ("\x80" <= ch <= "\x9f"), repr(text)
        assert ch not in "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u200b\u200e\u200f\u2800\u3164", \
            repr(text)


def test_keys_ls_shows_hostile_records_harmlessly(fake, tmp_path_factory):
    kind, blob = real_key(tmp_path_factory)
    records = [
        {"publicKey": f"{kind} {blob} \x1b]0;title\x07\x1b[31mred\u202e\u2800\u2800",
         "uid": "\x1b[2Jroot", "deviceId": "dev\r\nice", "addTime": "\x1b[1m2026", "status": "pend\x08ing"},
        {"publicKey": "not a key at all \x1b[5m", "uid": "u", "deviceId": "d", "addTime": "2026-01-01T00:00:00Z",
         "status": "pending"},
        {"publicKey": f"{kind} {blob}", "uid": 7, "deviceId": None, "addTime": [], "status": {}},
    ]
    fake.answer = lambda m, p: (200, json.dumps(records).encode())
    c = client("hostile", fake.url)
    r = c("keys", "ls", "--user", "admin", env={"TANDREL_PASSWORD": "pw"})
    assert r.returncode == 0, c.report(r)
    text = r.stdout.decode()
    safe_for_a_terminal(text)
    assert "\\x1B[2Jroot" in text and "unreadable" in text, text
    # Credentials went as basic authentication, not in the URL.
    method, path, auth, _ = fake.requests[-1]
    assert (method, path) == ("GET", "/admin/keys") and auth.startswith("Basic ")

    listing = json.loads(c.ok("keys", "ls", "--json", "--user", "admin", env={"TANDREL_PASSWORD": "pw"}).stdout)
    assert [x["fingerprint"] is None for x in listing] == [False, True, False]
    assert listing[0]["uid"] == "\x1b[2Jroot"  # JSON for scripts keeps the text, escaped by JSON


ANSWERS = [
    ("a listing that is not JSON", 200, b"<html>", "not a JSON array"),
    ("a listing of non-keys", 200, b"[1, 2]", "holds a non-key"),
    ("a refusal", 401, b"", "is not an administrator"),
    ("a server error", 502, b"bad gateway", "answered HTTP 502"),
    ("an answer without end", 200, None, "larger than 64 MiB"),
]


@pytest.mark.parametrize("what,status,body,message", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_keys_ls_refuses_what_is_not_a_listing(fake, what, status, body, message):
    endless = (b"[" + b" " * 65536 for _ in iter(int, 1))
    fake.answer = lambda m, p: (status, body if body is not None else endless)
    c = client("answers", fake.url)
    t0 = time.monotonic()
    r = c("keys", "ls", "--user", "admin", env={"TANDREL_PASSWORD": "pw"}, timeout=120)
    assert r.returncode == 1 and message.encode() in r.stderr, c.report(r)
    assert r.stderr.decode().count("\n") == 1, c.report(r)
    assert time.monotonic() - t0 < 60


def test_login_names_what_answered(fake):
    c = client("login", fake.url)
    cases = [
        (500, b"", "answered the key application with HTTP 500"),
        (200, b"\x1b[2J not json", "not the key service's answer"),
        (401, b"", "the ingress refused u1's password"),
    ]
    for status, body, message in cases:
        fake.answer = lambda m, p: (status, body)
        r = c("login", "--user", "u1", env={"TANDREL_PASSWORD": "pw"})
        assert r.returncode == 1 and message.encode() in r.stderr, c.report(r)
        safe_for_a_terminal(r.stderr.decode())
    # The body is the key, as JSON.
    assert json.loads(fake.requests[-1][3]) == {"publicKey": c.public_key()}
    fake.close()
    r = c("login", "--user", "u1", env={"TANDREL_PASSWORD": "pw"})
    assert r.returncode == 1 and b"cannot reach the ingress" in r.stderr, c.report(r)


def test_doctor_reports_odd_greetings_and_goes_on(fake):
    ssh = Greeter(b"\x1b]0;owned\x07\x1b[2J not ssh\r\n")
    relay = Greeter(lambda: iter([b"\x9b" * 1000] * 100))  # no line end, ever
    fake.answer = lambda m, p: (502, b"")
    try:
        c = client("doctor", fake.url, ssh_port=ssh.port, rsync_port=relay.port)
        r = c("doctor", timeout=120)
    finally:
        ssh.close()
        relay.close()
    assert r.returncode == 1, c.report(r)
    text = r.stdout.decode()
    safe_for_a_terminal(text)
    lines = text.splitlines()
    assert [line[:4] for line in lines] == ["ok  ", "FAIL", "skip", "skip", "skip", "skip", "FAIL", "FAIL"], text
    assert "not an SSH server: \\x1B]0;owned" in lines[1], text
    assert "HTTP 502" in lines[7], text


def test_an_ssh_port_that_does_not_speak_ssh_is_named(fake):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    free_port = closed.getsockname()[1]
    closed.close()
    hangs_up = Greeter(b"")
    garbage = Greeter(b"\x1b[2J HTTP/1.1 400 Bad Request\r\n\r\n")
    try:
        # (port, what the message says of the cause)
        for port, cause in ((free_port, f"(ssh: connect to host 127.0.0.1 port {free_port}: Connection refused)"),
                            (hangs_up.port, "Connection closed"), (garbage.port, "")):
            c = client(f"port-{port}", fake.url, ssh_port=port)
            r = c("status", "x", timeout=60)
            err = r.stderr.decode()
            assert r.returncode == 1 and err.count("\n") == 1, c.report(r)
            assert f"cannot reach device \"liar\" over SSH at 127.0.0.1 port {port}" in err, c.report(r)
            assert cause in err, c.report(r)
            safe_for_a_terminal(err)
    finally:
        hangs_up.close()
        garbage.close()
