"""One reading of a key line, the one sshd has: the key service's fingerprints
(in its audit records) against `ssh-keygen -lf` and a real sshd, for odd but
valid lines and for lines that hide a second key behind a control byte.

sshd splits a line on spaces and tabs only and its base64 decoder skips a
vertical tab, form feed or carriage return, so the line
"ssh-ed25519 AAAA<VT>C3Nz...<key C> ssh-ed25519 <key A> alice@trusted-laptop"
admits key C, while a reader that splits on any white space sees key A.
The service stores such a line when a user applies with it, refuses to
write it into the keys file (review, add, an administrator's apply: 400),
and removes it on reject.

One sandbox for the module: the device emulator (admins: "boss"), `tandrel
server` with its audit trail, and sshd (test_ssh_login's) reading the
service's keys file.
"""

import os
import subprocess

import pytest

import harness
from emulator import Emulator, host_path
from harness import Sandbox
from keyservice import KEYS, KeyService, curl, key_body, write_keys
from test_ssh_login import keygen, ssh, start_sshd

HIDING_BYTES = ["\v", "\f", "\r"]


class Key:
    """A key pair made by ssh-keygen: its private key file, its public line's
    type and base64 words, and the fingerprint ssh-keygen prints for it."""

    def __init__(self, sb, name):
        self.path = os.path.join(sb.root, name)
        self.type, self.b64, _ = keygen(self.path).split(" ", 2)
        self.fingerprint = keygen_fingerprint(sb, f"{self.type} {self.b64}")

    def line(self, sep=" ", comment=""):
        return self.type + sep + self.b64 + (sep + comment if comment else "")


def keygen_fingerprint(sb, line):
    """What `ssh-keygen -lf` prints as the fingerprint of a file holding `line`."""
    path = os.path.join(sb.root, "one-line.pub")
    with open(path, "w", encoding="utf-8") as f:
        f.write(line + "\n")
    out = subprocess.run(["ssh-keygen", "-lf", path], capture_output=True, text=True, timeout=30).stdout.split()
    assert len(out) >= 2 and out[1].startswith("SHA256:"), (line, out)
    return out[1]


@pytest.fixture(scope="module")
def device():
    if not harness.BIN or not os.path.exists(harness.BIN):
        pytest.fail("TANDREL_BIN must name the built tandrel executable")
    with Sandbox() as sb:
        Emulator(sb, scenario={"admins": ["boss"]})
        write_keys(sb, "")
        svc = KeyService(sb)
        start_sshd(sb)
        yield sb, svc


def read_keys(sb):
    """The keys file's bytes as text, carriage returns and all."""
    with open(host_path(sb, KEYS), "rb") as f:
        return f.read().decode()


def latest_audit(sb, svc):
    r = curl(sb, svc.port, "GET", "/admin/audit?limit=1", uid="boss")
    assert r.status == 200, r
    return r.json()[0]


def listed(sb, svc):
    r = curl(sb, svc.port, "GET", "/admin/keys", uid="boss")
    assert r.status == 200, r
    return [(k["publicKey"], k["status"]) for k in (r.json() or [])]


def logs_in(sb, key):
    r = ssh(sb, key.path)
    assert r.returncode in (0, 255), r
    if r.returncode == 255:
        assert b"Permission denied (publickey)" in r.stderr, r
    return r.returncode == 0


def test_odd_but_valid_lines_are_read_as_ssh_keygen_and_sshd_read_them(device):
    sb, svc = device
    comments = [  # (separator, comment): each line gets a key of its own
        ("\t", "tabs\tand  spaces"),
        ("     ", "several   spaces"),
        (" \t ", "c" * 15000),
        (" ", "Jürgen@東京 שלום ✓"),
        (" ", "\u2800" * 5200 + " Fingerprint SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
    ]
    for n, (sep, comment) in enumerate(comments):
        key = Key(sb, f"odd{n}")
        line = key.line(sep, comment)
        assert not logs_in(sb, key)
        r = curl(sb, svc.port, "POST", "/admin/add", key_body(line), uid="boss")
        assert r.status == 200, (r, line[:80])
        record = latest_audit(sb, svc)
        assert (record["action"], record["publicKey"], record["status"]) == ("add", line, 200)
        # The service's fingerprint, ssh-keygen's for the line, and the key's own.
        assert record["fingerprint"] == keygen_fingerprint(sb, line) == key.fingerprint, line[:80]
        assert logs_in(sb, key), line[:80]


@pytest.mark.parametrize("byte", HIDING_BYTES, ids=["VT", "FF", "CR"])
def test_a_line_hiding_a_key_is_stored_by_apply_refused_by_writes_and_removed_by_reject(device, byte):
    sb, svc = device
    c, a = Key(sb, f"c{ord(byte)}"), Key(sb, f"a{ord(byte)}")
    line = f"{c.type} {c.b64[:4]}{byte}{c.b64[4:]} {a.line(comment='alice@trusted-laptop')}"
    keys_before = read_keys(sb)

    # apply keeps any text as pending; its record's fingerprint is C's, as
    # sshd would read the line.
    r = curl(sb, svc.port, "POST", "/normal/apply", key_body(line), uid="u1")
    assert (r.status, r.body) == (200, b'{"status":"pending"}'), r
    assert latest_audit(sb, svc)["fingerprint"] == c.fingerprint
    assert keygen_fingerprint(sb, line) == c.fingerprint
    assert (line, "pending") in listed(sb, svc)

    # Nothing writes it into the keys file.
    for method, path, uid, action in [("POST", "/admin/review", "boss", "review"),
                                      ("POST", "/admin/add", "boss", "add"),
                                      ("POST", "/normal/apply", "boss", "apply")]:
        r = curl(sb, svc.port, method, path, key_body(line), uid=uid)
        assert (r.status, r.body) == (400, b""), (path, r)
        assert read_keys(sb) == keys_before, path
        record = latest_audit(sb, svc)
        assert (record["action"], record["status"], record["fingerprint"]) == (action, 400, c.fingerprint)
    assert (line, "pending") in listed(sb, svc)  # left as the user applied
    assert not logs_in(sb, c) and not logs_in(sb, a)

    # reject removes it.
    r = curl(sb, svc.port, "POST", "/admin/reject", key_body(line), uid="boss")
    assert (r.status, r.body) == (200, b""), r
    assert all(k != line for k, _ in listed(sb, svc))

    # Put in the file by hand, the line admits C and not A: the reading
    # above is sshd's.
    write_keys(sb, keys_before + line + "\n")
    try:
        assert logs_in(sb, c)
        assert not logs_in(sb, a)
        # The listing shows it as granted to nobody known; revoking (del)
        # removes it, as the plain rule allows.
        assert (line, "grant") in listed(sb, svc)
        r = curl(sb, svc.port, "DELETE", "/admin/del", key_body(line), uid="boss")
        assert (r.status, r.body) == (200, b""), r
        assert line not in read_keys(sb)
        assert not logs_in(sb, c)
    finally:
        write_keys(sb, keys_before)


def test_the_audit_record_of_a_line_that_holds_no_key_has_no_fingerprint(device):
    sb, svc = device
    key = Key(sb, "unreadable")
    for line in (f"ssh-ed25519\v{key.b64}", f"ssh-x {key.line()}", f"{key.type} {key.b64}=="):
        r = curl(sb, svc.port, "POST", "/normal/apply", key_body(line), uid="u1")
        assert r.status == 200, r
        assert latest_audit(sb, svc)["fingerprint"] == "", line
        assert curl(sb, svc.port, "POST", "/admin/reject", key_body(line), uid="boss").status == 200
