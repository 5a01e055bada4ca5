"""The platform's ingress in front of the key service (tools/device/ingress.py):
nginx with HTTP basic authentication, one password per user made at start,
passing the authenticated user and the device id "browser" in the identity
headers and dropping any that the client sent.

Two set-ups:
  - the device as the README runs it (rundevice.py): requests through the
    ingress reach the real key service, whose answers and records show
    which identity it was given;
  - the ingress alone in a Sandbox, in front of a server that answers with
    the headers it received: exactly what reaches the service.
"""

import grp
import json
import os
import stat
import sys

import pytest

import harness
from keyservice import Response
from rundevice import REPO, running_device

sys.path.append(os.path.join(REPO, "tools", "device"))
import ingress  # noqa: E402  (tools/device is not a package)
import services  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CHALLENGE = 'Basic realm="tandrel device"'
BROWSER_TIMEOUT = 180


def curl_argv(url, method="GET", user=None, password=None, headers=(), body=None):
    argv = ["curl", "-sS", "-i", "-X", method]
    if user is not None:
        argv += ["-u", f"{user}:{password}"]
    for h in headers:
        argv += ["-H", h]
    if body is not None:
        argv += ["--data-binary", body]
    return argv + [url]


def new_key(tag):
    """A fresh public key line (the key service does not check its form
    beyond the "ssh-" start, but a real one reads better in a failure)."""
    return f"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI{os.urandom(16).hex()} {tag}"


# Through the device ------------------------------------------------------

class Device:
    def __init__(self, dev):
        self.dev = dev
        self.info = dev.info
        self.passwords = dev.info["passwords"]

    def request(self, path, method="GET", user=None, password=None, headers=(), body=None):
        """A request through the ingress from the workstation side."""
        argv = curl_argv(self.info["ingress_url"] + path, method, user, password, headers, body)
        r = self.dev.run(argv)
        assert r.returncode == 0, self.dev.report(r, "ingress")
        return Response(r.stdout)

    def as_user(self, uid, path, method="GET", headers=(), body=None):
        return self.request(path, method, uid, self.passwords[uid], headers, body)

    def direct(self, path, uid, device_id):
        """A request to the key service through its Unix socket, without the ingress."""
        argv = ["curl", "-sS", "-i", "--unix-socket", self.info["keys_socket"],
                "-H", f"X-Qm-User-Id: {uid}", "-H", f"X-Qm-Device-Id: {device_id}", f"http://device{path}"]
        r = self.dev.run(argv)
        assert r.returncode == 0, self.dev.report(r, "keys")
        return Response(r.stdout)

    def records(self, key):
        """(uid, deviceId, status) of `key`'s records, as the administrator lists them."""
        a = self.as_user("admin", "/admin/keys")
        assert a.status == 200, a
        return [(k["uid"], k["deviceId"], k["status"]) for k in json.loads(a.body) if k["publicKey"] == key]

    def keys_log_size(self):
        return os.path.getsize(self.info["logs"]["keys"])


@pytest.fixture(scope="module")
def device():
    with running_device() as dev:
        yield Device(dev)


BAD_CREDENTIALS = [
    ("none", lambda pw: (None, None)),
    ("wrong password", lambda pw: ("u1", "wrong")),
    ("empty password", lambda pw: ("admin", "")),
    ("another user's password", lambda pw: ("u1", pw["admin"])),
    ("unknown user", lambda pw: ("u2", pw["u1"])),
    ("password's letter case", lambda pw: ("u1", pw["u1"].swapcase())),
]


@pytest.mark.parametrize("case", BAD_CREDENTIALS, ids=[c[0] for c in BAD_CREDENTIALS])
def test_without_valid_credentials_the_ingress_answers_401_itself(device, case):
    user, password = case[1](device.passwords)
    key = new_key("bad-credentials")
    before = device.keys_log_size()
    a = device.request("/normal/apply", "POST", user, password, body=json.dumps({"publicKey": key}))
    # nginx's own 401 carries the challenge; the key service's never does.
    assert (a.status, a.headers.get("www-authenticate")) == (401, CHALLENGE), a
    assert device.keys_log_size() == before, "the request reached the key service"
    assert device.records(key) == []


def test_a_user_applies_as_itself_from_the_browser_device(device):
    key = new_key("u1-apply")
    before = device.keys_log_size()
    a = device.as_user("u1", "/normal/apply", "POST", body=json.dumps({"publicKey": key}))
    assert (a.status, a.body) == (200, b'{"status":"pending"}'), a
    # Each request shows in the key service's log at once (so that its size
    # tells which requests reached the service).
    assert device.keys_log_size() > before
    assert device.records(key) == [("u1", "browser", "pending")]
    # The key service itself is still reached through its socket, as before.
    a = device.direct("/admin/keys", "admin", "console")
    assert a.status == 200, a
    assert [(k["uid"], k["deviceId"]) for k in json.loads(a.body) if k["publicKey"] == key] == [("u1", "browser")]


def _spellings(name):
    """The ways a client may spell an identity header's name."""
    return {
        "as named": name,
        "lower case": name.lower(),
        "upper case": name.upper(),
        "underscores": name.replace("-", "_"),
        "underscores, lower case": name.replace("-", "_").lower(),
    }


SMUGGLED = list(_spellings("X-Qm-User-Id"))


@pytest.mark.parametrize("spelling", SMUGGLED)
def test_identity_headers_that_the_client_sends_do_not_count(device, spelling):
    user = _spellings("X-Qm-User-Id")[spelling]
    dev_id = _spellings("X-Qm-Device-Id")[spelling]
    smuggled = [f"{user}: admin", f"{dev_id}: laptop"]
    # The key service answers an administrator's apply with a grant at once;
    # u1's stays pending, from the device "browser".
    key = new_key(f"smuggled {spelling}")
    a = device.as_user("u1", "/normal/apply", "POST", headers=smuggled, body=json.dumps({"publicKey": key}))
    assert (a.status, a.body) == (200, b'{"status":"pending"}'), a
    assert device.records(key) == [("u1", "browser", "pending")]
    # Authenticated by the ingress, then refused by the key service as no
    # administrator: its 401 has neither a challenge nor a body.
    a = device.as_user("u1", "/admin/keys", headers=smuggled)
    assert (a.status, a.headers.get("www-authenticate"), a.body) == (401, None, b""), a


def test_clear_passwords_stay_out_of_the_device_directory(device):
    info = device.info
    root = info["root"]
    htpasswd = os.path.join(root, "ingress", "www", "htpasswd")
    st = os.stat(htpasswd)
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o640, 0, grp.getgrnam("www-data").gr_gid)
    with open(htpasswd) as f:
        entries = dict(line.split(":", 1) for line in f.read().splitlines())
    assert sorted(entries) == ["admin", "u1"]
    assert all(h.startswith("$6$") for h in entries.values()), entries  # SHA-512 crypt
    assert stat.S_IMODE(os.stat(os.path.join(root, "ingress")).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(device.dev.ready_path).st_mode) == 0o600

    secrets = [p.encode() for p in device.passwords.values()]
    found = []
    for d, _, files in os.walk(root):
        for name in files:
            path = os.path.join(d, name)
            if not stat.S_ISREG(os.lstat(path).st_mode):
                continue
            with open(path, "rb") as f:
                data = f.read()
            found += [path for s in secrets if s in data]
    assert found == []


BROWSER_SCRIPT = """
import json, sys
sys.path.insert(0, sys.argv[1])
import browser
origin, admin_password, u1_password, key = sys.argv[2:]
out = {}
with browser.Browser() as b:
    b.login(origin, "u1", u1_password, "/")
    out["apply"] = b.fetch("/normal/apply", "POST", json.dumps({"publicKey": key}))
with browser.Browser() as b:
    b.login(origin, "admin", admin_password, "/admin/console")
    out["page"] = b.text()
    out["keys"] = b.fetch("/admin/keys")
print(json.dumps(out))
"""


def test_a_browser_page_and_its_fetch_calls_are_authenticated(device):
    key = new_key("from-chromium")
    pw = device.passwords
    r = device.dev.run(["/usr/bin/python3", "-c", BROWSER_SCRIPT, HERE, device.info["ingress_url"],
                        pw["admin"], pw["u1"], key], timeout=BROWSER_TIMEOUT)
    assert r.returncode == 0, device.dev.report(r, "ingress")
    out = json.loads(r.stdout)
    assert out["apply"] == [200, '{"status":"pending"}'], out
    assert "401 Authorization Required" not in out["page"], out  # nginx's page
    status, body = out["keys"]
    assert status == 200, out
    mine = [(k["uid"], k["deviceId"]) for k in json.loads(body) if k["publicKey"] == key]
    assert mine == [("u1", "browser")], body


# The ingress alone ---------------------------------------------------------

ECHO = r"""
import http.server, json, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        body = json.dumps(self.headers.items()).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Echo).serve_forever()
"""
ECHO_PORT = 8078
LISTEN_PORT = 80


class Alone:
    def __init__(self, sb, passwords):
        self.sb = sb
        self.passwords = passwords

    def received(self, headers=(), user="u1", path="/x"):
        """The request headers that reach the server behind the ingress,
        as [name, value] pairs in the order received."""
        argv = curl_argv(f"http://127.0.0.1:{LISTEN_PORT}{path}", "GET", user, self.passwords[user], headers)
        r = self.sb.run(argv)
        assert r.returncode == 0, r.stderr
        a = Response(r.stdout)
        assert a.status == 200, a
        return json.loads(a.body)


@pytest.fixture(scope="module")
def alone():
    os.makedirs(ingress.RUN_DIR, exist_ok=True)  # the mount point, as the device makes it
    with harness.Sandbox() as sb:
        log = open(os.path.join(sb.root, "ingress.log"), "ab")
        try:
            echo = sb.spawn(["/usr/bin/python3", "-c", ECHO, str(ECHO_PORT)])
            harness.wait_until(lambda: echo.poll() is not None or services.listening(sb, ECHO_PORT),
                               what="the echo server")
            passwords = ingress.passwords(["admin", "u1"])
            ingress.start(sb, os.path.join(sb.root, "ingress"), passwords, LISTEN_PORT, ECHO_PORT, log)
            yield Alone(sb, passwords)
        finally:
            log.close()


def _identity(received):
    """The identity headers among `received`, under any spelling, names lowered."""
    names = {"x-qm-user-id", "x_qm_user_id", "x-qm-device-id", "x_qm_device_id"}
    return sorted((n.lower(), v) for n, v in received if n.lower() in names)


SENT = [
    ("none", []),
    *[(f"client's, {s}", [f"{_spellings('X-Qm-User-Id')[s]}: admin",
                          f"{_spellings('X-Qm-Device-Id')[s]}: laptop"]) for s in SMUGGLED],
    ("client's, repeated", ["X-Qm-User-Id: admin", "X-Qm-User-Id: admin", "X-Qm-Device-Id: a",
                            "x-qm-device-id: b"]),
    ("client's, empty", ["X-Qm-User-Id;", "X-Qm-Device-Id;"]),  # curl's way to send an empty value
]


@pytest.mark.parametrize("sent", [s for _, s in SENT], ids=[n for n, _ in SENT])
def test_only_the_ingress_identity_reaches_the_service(alone, sent):
    for user in ("u1", "admin"):
        received = alone.received(sent, user=user)
        assert _identity(received) == [("x-qm-device-id", "browser"), ("x-qm-user-id", user)], received
        assert "authorization" not in [n.lower() for n, _ in received], received  # the password stays


@pytest.mark.parametrize("host", ["console.example:8080", "127.0.0.1:8080", "Device.Example"])
def test_the_client_host_header_reaches_the_service_unchanged(alone, host):
    received = alone.received([f"Host: {host}"])
    assert [v for n, v in received if n.lower() == "host"] == [host], received
