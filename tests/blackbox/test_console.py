"""The key console (GET /admin/console): what the service serves, and the page
at work in a real headless Chromium.

Two set-ups:
  - the key service alone in a Sandbox, driven by curl: the answers' bytes
    and headers for an administrator, a normal user and no identity;
  - the device as the README runs it (rundevice.py), the console opened
    through its ingress with HTTP basic authentication: a pending key's
    fingerprint on the page against ssh-keygen's, Grant and Revoke deciding
    a real ssh login, the audit section, the refusal page for a normal user,
    and a form posted from another site in the administrator's browser.

The browser runs in the workstation's network namespace, where the device's
ports are: this process's main thread enters it for the browser tests
(in_network_of), so that the WebDriver, Chromium and the other site's
server all start there, and nothing touches the host's network.
"""

import base64
import contextlib
import ctypes
import json
import os
import re
import struct
import subprocess
import time

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

import browser
import harness
from emulator import Emulator
from harness import Sandbox
from keyservice import KeyService, curl, key_body, write_keys
from rundevice import REPO, running_device

CONSOLE_DIR = os.path.join(REPO, "backend", "src", "keys", "console")
POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
          "frame-ancestors 'none'; base-uri 'none'; form-action 'self'")
HTML = "text/html; charset=utf-8"
ASSETS = [  # path, file in the source tree, content type
    ("/admin/console", "console.html", HTML),
    ("/admin/console.css", "console.css", "text/css; charset=utf-8"),
    ("/admin/console.js", "console.js", "text/javascript; charset=utf-8"),
]
REFUSAL = "The key console is for administrators"
WAIT = 30  # seconds for anything the page should show


def source(name):
    with open(os.path.join(CONSOLE_DIR, name), "rb") as f:
        return f.read()


def has_console_headers(r):
    return (r.headers.get("content-security-policy") == POLICY
            and r.headers.get("x-content-type-options") == "nosniff"
            and r.headers.get("cache-control") == "no-store")


def cors_headers(r):
    return [h for h in r.headers if h.startswith("access-control-")]


# The service alone ---------------------------------------------------------

@pytest.fixture(scope="module")
def service():
    if not harness.BIN or not os.path.exists(harness.BIN):
        pytest.fail("TANDREL_BIN must name the built tandrel executable")
    with Sandbox() as sb:
        emu = Emulator(sb, scenario={"admins": ["boss"]})
        write_keys(sb, "")
        svc = KeyService(sb)
        yield sb, emu, svc


@pytest.mark.parametrize("path,name,content_type", ASSETS)
def test_an_administrator_gets_the_built_in_files_with_the_policy(service, path, name, content_type):
    sb, _, svc = service
    r = curl(sb, svc.port, "GET", path, uid="boss")
    assert r.status == 200, r
    assert r.headers.get("content-type") == content_type, r
    assert has_console_headers(r), r
    assert cors_headers(r) == [], r
    # The very bytes of the source tree: compiled in, nothing lost or mixed up.
    assert r.body == source(name)
    # Nothing is fetched from elsewhere: no address of another site at all.
    assert not re.search(rb"(https?:)?//[a-z0-9-]+\.[a-z0-9.-]+", r.body, re.I), name


def test_the_page_holds_no_inline_script_or_style(service):
    sb, _, svc = service
    page = curl(sb, svc.port, "GET", "/admin/console", uid="boss").body.decode()
    scripts = re.findall(r"<script\b[^>]*>(.*?)</script>", page, re.S)
    assert scripts == [""], scripts  # one, loaded from console.js
    assert not re.search(r"<style\b|\sstyle=|\son[a-z]+=|javascript:", page, re.I)


CALLERS = [  # uid (None: no identity headers), path, status, readable page
    ("u1", "/admin/console", 401, True),
    ("u1", "/admin/console.js", 401, False),
    ("u1", "/admin/console.css", 401, False),
    ("u1", "/admin/keys", 401, False),  # the other routes keep their empty 401
    (None, "/admin/console", 401, False),
]


@pytest.mark.parametrize("uid,path,status,readable", CALLERS)
def test_who_is_not_an_administrator_is_refused(service, uid, path, status, readable):
    sb, _, svc = service
    r = curl(sb, svc.port, "GET", path, uid=uid)
    assert r.status == status, r
    assert cors_headers(r) == [], r
    if readable:
        assert r.headers.get("content-type") == HTML, r
        assert r.body == source("refused.html")
        assert REFUSAL.encode() in r.body
        assert has_console_headers(r), r
    else:
        assert r.body == b"" and "content-type" not in r.headers, r


def test_without_the_user_manager_the_page_is_a_bare_500():
    with Sandbox() as sb:
        emu = Emulator(sb, scenario={"admins": ["boss"]})
        write_keys(sb, "")
        svc = KeyService(sb)
        emu.stop()
        r = curl(sb, svc.port, "GET", "/admin/console", uid="boss")
    assert (r.status, r.body) == (500, b""), r
    assert has_console_headers(r), r  # framing stays forbidden on a failure too


# The page in a browser, through the device's ingress ---------------------

CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def in_network_of(pid):
    """Runs the block with this thread in the network namespace of `pid`:
    sockets made and programs started meanwhile belong to it.  The thread
    goes back to its own namespace afterwards."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into the workstation's network")
        try:
            yield
        finally:
            if libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)


class Console:
    """The device, and the administrator's console in a browser."""

    def __init__(self, dev, scratch):
        self.dev = dev
        self.info = dev.info
        self.scratch = scratch
        self.origin = dev.info["ingress_url"]
        self.passwords = dev.info["passwords"]
        self.browser = None

    # The device's side.

    def as_user(self, uid, method, path, body=None):
        """(status, body) of a request through the ingress as `uid`, by curl."""
        argv = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-u", f"{uid}:{self.passwords[uid]}",
                "-X", method]
        if body is not None:
            argv += ["--data-binary", body]
        r = self.dev.run(argv + [self.origin + path])
        assert r.returncode == 0, self.dev.report(r, "ingress")
        text, _, code = r.stdout.decode().rpartition("\n")
        return int(code), text

    def keygen(self, kind, comment):
        """A new key pair; (private key path, public key line, ssh-keygen -lf's fingerprint)."""
        path = os.path.join(self.scratch, f"{kind}-{comment}")
        subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", comment, "-f", path],
                       check=True, capture_output=True, timeout=60)
        with open(path + ".pub") as f:
            public = f.read().strip()
        listed = subprocess.run(["ssh-keygen", "-lf", path + ".pub"], check=True, capture_output=True,
                                text=True, timeout=60).stdout.split()
        assert listed[1].startswith("SHA256:"), listed
        return path, public, listed[1]

    def ssh_with_only(self, key):
        """`version` over ssh offering `key` and no other key."""
        return self.dev.run(["ssh", "-F", self.info["ssh_config"], "-o", "IdentitiesOnly=yes", "-i", key,
                             self.info["own_key_host_alias"], "version"])

    def authorized_keys(self):
        with open(self.info["authorized_keys"]) as f:
            return f.read()

    def key_lines(self):
        return [line.strip() for line in self.authorized_keys().splitlines() if line.strip()]

    # The page.

    def find(self, css):
        return self.browser.driver.find_elements(By.CSS_SELECTOR, css)

    def wait(self, what, predicate):
        try:
            return WebDriverWait(self.browser.driver, WAIT, poll_frequency=0.2).until(lambda d: predicate())
        except Exception as e:  # the page as it stood makes the failure readable
            raise AssertionError(f"the console did not show {what} within {WAIT}s ({type(e).__name__}):\n"
                                 f"{self.browser.text()}") from None

    def row(self, fingerprint):
        """{column label: text} of each row of the key list showing `fingerprint`."""
        rows = self.browser.driver.execute_script("""
            return [...document.querySelectorAll('#keys tbody tr')].map(tr =>
                Object.fromEntries([...tr.cells].map(td => [td.dataset.label, td.innerText.trim()])));""")
        return [r for r in rows if r.get("Fingerprint") == fingerprint]

    def rows_by_key(self):
        """{key line: {column label: text, "buttons": [labels]}} of the key list's
        rows, found by the key their buttons act on."""
        return self.browser.driver.execute_script("""
            const out = {};
            for (const tr of document.querySelectorAll('#keys tbody tr')) {
                const buttons = [...tr.querySelectorAll('button[data-key]')];
                if (!buttons.length) continue;
                const row = Object.fromEntries([...tr.cells].map(td => [td.dataset.label, td.innerText.trim()]));
                row.buttons = buttons.map(b => b.textContent);
                out[buttons[0].dataset.key] = row;
            }
            return out;""")

    def as_service(self, uid, device, method, path, body):
        """(status, body) of a request straight to the key service's socket,
        with identity headers that the ingress would never pass on."""
        r = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "--unix-socket",
                            self.info["keys_socket"], "-H", f"X-Qm-User-Id: {uid}", "-H", f"X-Qm-Device-Id: {device}",
                            "-X", method, "--data-binary", "@-", "http://device" + path],
                           input=body.encode(), capture_output=True, timeout=30)
        assert r.returncode == 0, r
        text, _, code = r.stdout.decode().rpartition("\n")
        return int(code), text

    def button(self, fingerprint, label):
        """The button `label` in the row of `fingerprint` (exactly one such row)."""
        rows = [tr for tr in self.find("#keys tbody tr")
                if tr.find_element(By.CSS_SELECTOR, "td.fingerprint").text == fingerprint]
        assert len(rows) == 1, self.browser.text()
        found = [b for b in rows[0].find_elements(By.TAG_NAME, "button") if b.text == label]
        assert len(found) == 1, self.browser.text()
        return found[0]

    def dialog(self):
        return self.browser.driver.execute_script("""
            const d = document.getElementById('confirm');
            return {open: d.open, text: d.innerText, focused: document.activeElement.id};""")

    def audit(self):
        return self.browser.driver.execute_script("""
            return [...document.querySelectorAll('#audit tbody tr')].map(tr =>
                Object.fromEntries([...tr.cells].map(td => [td.dataset.label, td.innerText.trim()])));""")


@pytest.fixture(scope="module")
def console():
    with running_device() as dev:
        with in_network_of(dev.info["workstation_pid"]):
            c = Console(dev, dev.scratch)
            with browser.Browser() as b:
                c.browser = b
                b.login(c.origin, "admin", c.passwords["admin"], "/admin/console")
                yield c


def test_grant_and_revoke_in_the_console_decide_a_real_ssh_login(console):
    c = console
    key, public, fingerprint = c.keygen("ed25519", "from-the-console")
    _, rsa_public, rsa_fingerprint = c.keygen("rsa", "longer-key")  # a blob of several hash blocks
    for line in (public, rsa_public):
        assert c.as_user("u1", "POST", "/normal/apply", key_body(line)) == (200, '{"status":"pending"}')
    r = c.ssh_with_only(key)
    assert r.returncode == 255 and b"Permission denied" in r.stderr, c.dev.report(r, "sshd")

    # Listed as pending, with the fingerprint that ssh-keygen prints.
    for fp, comment in ((fingerprint, "from-the-console"), (rsa_fingerprint, "longer-key")):
        rows = c.wait(f"the pending key {fp}", lambda fp=fp: c.row(fp))
        assert [(r["Status"], r["User"], r["Device"]) for r in rows] == [("pending", "u1", "browser")], rows
        assert rows[0]["Key"].split() == [("ssh-ed25519" if fp == fingerprint else "ssh-rsa"), comment]

    # Grant, confirmed in the dialog, which shows the fingerprint.
    c.button(fingerprint, "Grant").click()
    shown = c.dialog()
    assert shown["open"] and fingerprint in shown["text"], shown
    c.find("#confirm-ok")[0].click()
    c.wait("the key granted", lambda: [r["Status"] for r in c.row(fingerprint)] == ["granted"])
    assert public in c.key_lines()
    r = c.ssh_with_only(key)
    assert r.returncode == 0, c.dev.report(r, "sshd", "keys")
    assert set(json.loads(r.stdout)) == {"commit", "date", "version"}

    # Revoke with the keyboard alone: Enter on the button, Tab from Cancel
    # (which has the focus first) to Revoke, Enter.
    c.button(fingerprint, "Revoke").send_keys(Keys.ENTER)
    c.wait("the confirmation dialog", lambda: c.dialog()["open"])
    shown = c.dialog()
    assert shown["focused"] == "confirm-cancel" and fingerprint in shown["text"], shown
    c.browser.driver.switch_to.active_element.send_keys(Keys.TAB)
    assert c.dialog()["focused"] == "confirm-ok"
    c.browser.driver.switch_to.active_element.send_keys(Keys.ENTER)
    c.wait("the key gone", lambda: c.row(fingerprint) == [])
    # The button that opened the dialog went with its row: the focus is on
    # the list's heading, not lost.
    assert c.browser.driver.switch_to.active_element.get_attribute("id") == "keys-title"
    assert public not in c.key_lines()
    r = c.ssh_with_only(key)
    assert r.returncode == 255 and b"Permission denied" in r.stderr, c.dev.report(r, "sshd")

    # The audit section: the application, the grant and the revocation.
    def mine():
        return [(a["Action"], a["Who"], a["Answer"]) for a in c.audit() if a["Fingerprint"] == fingerprint]
    c.wait("the three actions in the audit section", lambda: len(mine()) == 3)
    assert mine() == [("delete", "admin", "200"), ("review", "admin", "200"), ("apply", "u1", "200")]


def test_cancel_and_escape_change_nothing(console):
    c = console
    _, public, fingerprint = c.keygen("ed25519", "left-pending")
    assert c.as_user("u1", "POST", "/normal/apply", key_body(public)) == (200, '{"status":"pending"}')
    c.wait("the pending key", lambda: c.row(fingerprint))
    grant = c.button(fingerprint, "Grant")
    grant.click()
    c.find("#confirm-cancel")[0].click()
    c.button(fingerprint, "Reject").send_keys(Keys.ENTER)
    c.wait("the confirmation dialog", lambda: c.dialog()["open"])
    c.browser.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    c.wait("the dialog closed", lambda: not c.dialog()["open"])
    # The focus is back on the button that opened it.
    active = c.browser.driver.switch_to.active_element
    assert (active.get_attribute("data-action"), active.get_attribute("data-key")) == ("reject", public)
    time.sleep(6)  # past one periodic reload
    assert [r["Status"] for r in c.row(fingerprint)] == ["pending"]
    assert public not in c.key_lines()


def test_a_line_put_in_the_file_by_hand_is_listed_and_can_be_revoked(console):
    c = console
    _, public, fingerprint = c.keygen("ed25519", "by-hand")
    with open(c.info["authorized_keys"], "a") as f:
        f.write(public + "\n")
    rows = c.wait("the line without record", lambda: c.row(fingerprint))
    assert [(r["Status"], r["User"], r["Device"], r["Added"]) for r in rows] == [
        ("in the file, no record", "unknown", "unknown", "unknown")], rows
    # Each listing gives such a line the time of the listing; the list is
    # not redrawn for that, so what a user points at stays where it is.
    revoke = c.button(fingerprint, "Revoke")
    time.sleep(6)  # past one periodic reload
    revoke.click()  # a redrawn list would have made this button stale
    c.find("#confirm-ok")[0].click()
    c.wait("the line gone", lambda: c.row(fingerprint) == [])
    assert public not in c.key_lines()


def test_a_failed_action_shows_a_readable_message(console):
    # A pending text that is no key: granting it is refused (400).
    c = console
    odd = "not-a-key odd-one"
    assert c.as_user("u1", "POST", "/normal/apply", key_body(odd)) == (200, '{"status":"pending"}')
    c.wait("the odd key", lambda: any(r["User"] == "u1" and "odd-one" in r["Key"] for r in c.row("none")))
    row = [tr for tr in c.find("#keys tbody tr") if "odd-one" in tr.text][0]
    row.find_element(By.XPATH, ".//button[text()='Grant']").click()
    c.find("#confirm-ok")[0].click()
    c.wait("the refusal", lambda: "failed" in c.find("#problem")[0].text)
    assert "refused it (400)" in c.find("#problem")[0].text
    assert odd not in c.key_lines()


def test_the_form_adds_a_key_and_stops_what_the_ssh_server_could_not_read(console):
    c = console
    _, public, fingerprint = c.keygen("ed25519", "added-in-the-form")
    field = c.find("#add-key")[0]
    # The service itself would write this line into the file: it only asks
    # for the "ssh-" start.
    for text in ("ssh-ed25519 AAAA not-a-blob", public + "\n" + public):
        field.clear()
        field.send_keys(text)
        c.find("#add-form button[type=submit]")[0].send_keys(Keys.ENTER)
        c.wait("the refusal", lambda: "not one SSH public key line" in c.find("#problem")[0].text)
        assert "not-a-blob" not in c.authorized_keys() and public not in c.key_lines()
    field.clear()
    field.send_keys(public)
    c.find("#add-form button[type=submit]")[0].send_keys(Keys.ENTER)
    c.wait("the added key", lambda: [(r["Status"], r["User"], r["Device"]) for r in c.row(fingerprint)]
           == [("granted", "admin", "browser")])
    assert fingerprint in c.find("#notice")[0].text
    assert field.get_attribute("value") == ""
    assert public in c.key_lines()


def test_the_page_works_when_opened_from_a_url_with_the_password(console):
    # As the device's guide prints it.  Relative requests from such a page
    # would carry the credentials, which fetch() refuses.
    scheme, _, rest = console.origin.partition("://")
    with browser.Browser() as b:
        b.get(f"{scheme}://admin:{console.passwords['admin']}@{rest}/admin/console")
        state = lambda: b.driver.find_element(By.ID, "keys-state").text  # noqa: E731
        try:
            WebDriverWait(b.driver, WAIT, poll_frequency=0.2).until(lambda d: "granted" in state())
        except Exception:
            raise AssertionError(f"no key list within {WAIT}s:\n{b.text()}") from None


def test_the_console_refuses_a_normal_user_readably(console):
    # A browser of its own, and one load with the credentials in the URL:
    # the key service's 401 makes the browser forget them, so a second load
    # would meet the ingress's challenge instead.
    scheme, _, rest = console.origin.partition("://")
    with browser.Browser() as b:
        b.get(f"{scheme}://u1:{console.passwords['u1']}@{rest}/admin/console")
        text = b.text()
    assert REFUSAL in text, text
    assert "Keys" not in text



# Key lines as the SSH server reads them ------------------------------------

def make_key(c, spec, name):
    """A key made by ssh-keygen (`spec`: its -t and -b words): (type, base64)."""
    path = os.path.join(c.scratch, name)
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-C", name, *("-t " + spec).split(), "-f", path],
                   check=True, capture_output=True, timeout=60)
    with open(path + ".pub") as f:
        kind, b64, _ = f.read().split(" ", 2)
    return kind, b64


def keygen_fingerprint(c, line):
    """What `ssh-keygen -lf` prints as the fingerprint of a file holding `line`; "" for none."""
    path = os.path.join(c.scratch, "one-line.pub")
    with open(path, "w", encoding="utf-8") as f:
        f.write(line + "\n")
    out = subprocess.run(["ssh-keygen", "-lf", path], capture_output=True, text=True, timeout=60).stdout.split()
    return out[1] if len(out) > 1 and out[1].startswith("SHA256:") else ""


def b64(data):
    return base64.b64encode(data).decode()


def wire(*fields):
    return b"".join(struct.pack(">I", len(f)) + f for f in fields)


def wait_for_rows(c, lines):
    return c.wait(f"{len(lines)} rows", lambda: (lambda rows: rows if all(l in rows for l in lines) else None)(
        c.rows_by_key()))


def test_fingerprints_are_those_of_ssh_keygen_for_the_lines_the_ssh_server_reads(console):
    # Who reads a line: ssh-keygen and the console alike ("both"), neither,
    # or ssh-keygen alone, which skips one leading field (options or a host
    # name) that the SSH server would refuse on a line beginning "ssh-".
    c = console
    keys = {spec: make_key(c, spec, "table-" + spec.replace(" ", ""))
            for spec in ("ed25519", "rsa -b 3072", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521", "dsa")}
    cases = []
    for n, (kind, key) in enumerate(keys.values()):
        cases += [(f"{kind}\t{key}\ttabs\tand  spaces {n}", "both"),
                  (f"{kind}     {key}     several   spaces {n}", "both")]
    kind, key = keys["ed25519"]
    blob = base64.b64decode(key)
    rsa_blob = base64.b64decode(keys["rsa -b 3072"][1])
    ec_kind, ec_key = keys["ecdsa -b 256"]
    e_len = struct.unpack(">I", rsa_blob[11:15])[0]
    cases += [
        (f"{kind} {key} " + "c" * 3000, "both"),
        (f"{kind} {key} Jürgen@東京 שלום ✓", "both"),
        (f"{kind} {key} " + "\u2800" * 40 + "x", "both"),
        ("rsa-sha2-256 " + keys["rsa -b 3072"][1] + " label", "both"),
        # The RSA exponent with a superfluous zero byte: the same key.
        ("ssh-rsa " + b64(wire(b"ssh-rsa", b"\0" + rsa_blob[15:15 + e_len]) + rsa_blob[15 + e_len:]), "both"),
        (f"{kind} {key}=", "neither"),
        (f"ssh-rsa {key} label", "neither"),
        (f"ecdsa-sha2-nistp384 {ec_key} curve", "neither"),
        (f"{ec_kind} " + b64(base64.b64decode(ec_key)[:-1] + b"\x01"), "neither"),  # not on the curve
        (f"{kind} " + b64(wire(b"ssh-ed25519", blob[-31:])), "neither"),
        (f"ssh-x {kind} {key}", "keygen"),
        (f"ssh-ed25519 {kind} {key}", "keygen"),
    ]
    for line, reader in cases:
        assert bool(keygen_fingerprint(c, line)) == (reader != "neither"), ("ssh-keygen on", line[:100])
        assert c.as_user("u1", "POST", "/normal/apply", key_body(line)) == (200, '{"status":"pending"}'), line
    try:
        rows = wait_for_rows(c, [line for line, _ in cases])
        for line, reader in cases:
            row = rows[line]
            if reader == "both":
                assert row["Fingerprint"] == keygen_fingerprint(c, line), (line[:100], row)
                assert row["Key"].startswith(line.split()[0]), row
            else:
                assert row["Fingerprint"] == "none" and row["Key"].startswith("unreadable"), (line[:100], row)
    finally:
        for line, _ in cases:
            c.as_user("admin", "POST", "/admin/reject", key_body(line))


HIDING = [("\v", "\\x0B"), ("\f", "\\x0C"), ("\r", "\\x0D")]


@pytest.mark.parametrize("byte,escape", HIDING, ids=["VT", "FF", "CR"])
def test_a_line_hiding_a_key_shows_its_control_bytes_and_no_grant(console, byte, escape):
    # The SSH server reads key C from this line (it skips the byte inside
    # the base64 word); a reader that splits on any white space sees key A.
    c = console
    kind, real = make_key(c, "ed25519", f"hiding-c-{ord(byte)}")
    a_kind, other = make_key(c, "ed25519", f"hiding-a-{ord(byte)}")
    line = f"{kind} {real[:4]}{byte}{real[4:]} {a_kind} {other} alice@trusted-laptop"
    real_fp, other_fp = keygen_fingerprint(c, f"{kind} {real}"), keygen_fingerprint(c, f"{a_kind} {other}")
    assert keygen_fingerprint(c, line) == real_fp
    assert c.as_user("u1", "POST", "/normal/apply", key_body(line)) == (200, '{"status":"pending"}')

    row = wait_for_rows(c, [line])[line]
    assert row["Fingerprint"] == real_fp, row
    assert row["Key"].startswith("control bytes: cannot be granted") and escape in row["Key"], row
    assert row["buttons"] == ["Reject"], row
    assert other_fp not in c.browser.text()

    # Reject, confirmed in a dialog that shows the key the server would read.
    [reject] = [b for b in c.find("#keys button[data-action=reject]") if b.get_attribute("data-key") == line]
    c.browser.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", reject)
    screenshot(c, f"control-bytes-{ord(byte)}.png")
    reject.click()
    shown = c.dialog()
    assert shown["open"] and real_fp in shown["text"] and escape in shown["text"], shown
    assert other_fp not in shown["text"]
    c.find("#confirm-ok")[0].click()
    c.wait("the line gone", lambda: line not in c.rows_by_key())
    assert line not in c.authorized_keys()


def test_ids_and_comments_show_hiding_characters_as_escapes(console):
    # Ids that only a caller of the service itself could send (the ingress
    # sets its own), with direction and zero-width characters.
    c = console
    kind, key = make_key(c, "ed25519", "odd-ids")
    line = f"{kind} {key} root\u202egpj.exe\u200b\u3164ok"
    assert c.as_service("eve\u202egnp.exe", "\u200bphone\u2800", "POST", "/normal/apply", key_body(line)) == (
        200, '{"status":"pending"}')
    row = wait_for_rows(c, [line])[line]
    assert (row["User"], row["Device"]) == ("eve\\u{202E}gnp.exe", "\\u{200B}phone\\u{2800}"), row
    assert row["Key"].split("\n") == [kind, "root\\u{202E}gpj.exe\\u{200B}\\u{3164}ok"], row
    c.as_user("admin", "POST", "/admin/reject", key_body(line))


def screenshot(c, name):
    """Keeps a screenshot in $TANDREL_SCREENSHOTS, when set, for a person to look at."""
    where = os.environ.get("TANDREL_SCREENSHOTS")
    if where:
        os.makedirs(where, exist_ok=True)
        c.browser.driver.save_screenshot(os.path.join(where, name))


IN_VIEW = """
const inView = (id) => {
  const r = document.getElementById(id).getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
};
return {width: innerWidth, fingerprint: inView('confirm-fingerprint'), ok: inView('confirm-ok'),
        user: inView('confirm-user'), device: inView('confirm-device')};
"""


@pytest.mark.parametrize("width,height", [(1280, 800), (360, 640)])
def test_the_dialog_keeps_the_real_fingerprint_and_grant_in_view_whatever_the_comment(console, width, height):
    # 5,200 characters that render blank, then another key's fingerprint:
    # shown in full, the comment would push the real fingerprint out of the
    # dialog and leave the fake one above the Grant button.
    c = console
    _, _, decoy = c.keygen("ed25519", f"decoy-{width}")
    kind, key = make_key(c, "ed25519", f"blank-comment-{width}")
    comment = "\u2800" * 5200 + " Fingerprint " + decoy
    line = f"{kind} {key} {comment}"
    real = keygen_fingerprint(c, line)
    length = f"({len(comment):,} characters)"
    assert c.as_user("u1", "POST", "/normal/apply", key_body(line)) == (200, '{"status":"pending"}')
    size = c.browser.driver.get_window_size()
    c.browser.driver.set_window_size(width, height)
    try:
        row = wait_for_rows(c, [line])[line]
        assert row["Fingerprint"] == real
        assert "\\u{2800}" in row["Key"] and length in row["Key"], row
        assert decoy not in c.browser.text()
        [grant] = [b for b in c.find("#keys button[data-action=grant]") if b.get_attribute("data-key") == line]
        c.browser.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", grant)
        screenshot(c, f"grant-row-{width}.png")
        grant.click()
        c.wait("the dialog", lambda: c.dialog()["open"])
        view = c.browser.driver.execute_script(IN_VIEW)
        assert view == {"width": width, "fingerprint": True, "ok": True, "user": True, "device": True}, view
        assert c.find("#confirm-fingerprint")[0].text == real
        assert c.find("#confirm-ok")[0].text == "Grant"
        shown = c.dialog()["text"]
        assert decoy not in shown and length in shown, shown
        screenshot(c, f"grant-dialog-{width}.png")
        c.find("#confirm-cancel")[0].click()
    finally:
        c.browser.driver.set_window_size(size["width"], size["height"])
        c.as_user("admin", "POST", "/admin/reject", key_body(line))


def test_the_audit_is_polled_less_often_than_the_keys_and_not_while_hidden(console):
    c = console
    log = c.info["logs"]["keys"]

    def requests_during(seconds, action=lambda: None):
        """(keys, audit with limit=50, any audit) requests logged while
        `action` runs and `seconds` pass."""
        start = os.path.getsize(log)
        action()
        time.sleep(seconds)
        with open(log, "rb") as f:
            f.seek(start)
            text = f.read().decode(errors="replace")
        return (len(re.findall(r'GET +"/admin/keys"', text)),
                len(re.findall(r'GET +"/admin/audit\?limit=50"', text)),
                len(re.findall(r'"/admin/audit', text)))

    # A fresh page asks for 50 records once, then only for the keys.  (The
    # page before it is left first, so that none of its requests count.)
    console_tab = c.browser.driver.current_window_handle
    c.browser.get("about:blank")
    time.sleep(1)
    keys, audit, any_audit = requests_during(12, lambda: c.browser.get(c.origin + "/admin/console"))
    assert keys >= 2 and audit == any_audit == 1, (keys, audit, any_audit)

    # In a background tab the page is hidden: it asks for nothing.  Shown
    # again (the tab in front of it closed), it reloads both at once.
    def back():
        c.browser.driver.close()
        c.browser.driver.switch_to.window(console_tab)

    c.browser.driver.switch_to.new_window("tab")
    try:
        time.sleep(3)  # a request that was under way as the page was hidden (slow under load)
        hidden = requests_during(10)
    finally:
        # Within 6 s: the audit's own period is 30 s, so only the reload on
        # showing asks for it.
        shown_again = requests_during(6, back)
    assert hidden[:2] == (0, 0), hidden
    assert shown_again[0] >= 1 and shown_again[1] >= 1, shown_again

OTHER_SITE_PORT = 8931

ATTACK = """<!DOCTYPE html>
<html><body>
<form method="post" enctype="text/plain" action="{target}">
<input type="hidden" name='{{"publicKey":"{key}","x":"' value='"}}'>
</form>
<script>document.forms[0].submit();</script>
</body></html>
"""


@contextlib.contextmanager
def other_site(c, name, page):
    """Serves `page` as index.html of another origin and another site
    ("localhost", not the ingress's 127.0.0.1) while the block runs; yields
    the page's URL.  The console is loaded again afterwards."""
    site = os.path.join(c.scratch, name)
    os.makedirs(site)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write(page)
    server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                               "--directory", site, str(OTHER_SITE_PORT)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        harness.wait_until(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null",
                                                   f"http://127.0.0.1:{OTHER_SITE_PORT}/"]).returncode == 0,
                           timeout=WAIT, what="the other site's server")
        yield f"http://localhost:{OTHER_SITE_PORT}/index.html"
    finally:
        server.terminate()
        server.wait(timeout=10)
        c.browser.get(c.origin + "/admin/console")


def keys_log_since(c, start):
    with open(c.info["logs"]["keys"], "rb") as f:
        f.seek(start)
        return f.read().decode(errors="replace")


def navigation_status(c):
    return c.browser.driver.execute_script("return performance.getEntriesByType('navigation')[0].responseStatus")


def test_a_form_from_another_site_cannot_add_a_key(console):
    c = console
    _, stranger, _ = c.keygen("ed25519", "stranger")
    before = (c.authorized_keys(), c.as_user("admin", "GET", "/admin/keys"))
    log_start = os.path.getsize(c.info["logs"]["keys"])

    with other_site(c, "other-site", ATTACK.format(target=c.origin + "/admin/add", key=stranger)) as url:
        c.browser.get(url)
        # The form posts itself; the browser lands on the key service's answer.
        c.wait("the form's answer", lambda: c.browser.url() == c.origin + "/admin/add")
        status = navigation_status(c)
    log = keys_log_since(c, log_start)
    # It reached the key service with the administrator's credentials, and
    # was refused there.
    assert status == 403, log
    assert re.search(r'\| 403 \|.*POST +"/admin/add"', log), log
    assert (c.authorized_keys(), c.as_user("admin", "GET", "/admin/keys")) == before
    assert stranger not in c.authorized_keys()


READS = """<!DOCTYPE html>
<html><body>
<img id="img" src="{origin}/admin/audit?limit=1000&via=img">
<a id="audit" href="{origin}/admin/audit?limit=1000&via=link">the audit</a>
<a id="keys" href="{origin}/admin/keys?via=link">the keys</a>
<a id="console" href="{origin}/admin/console">the console</a>
<script>
const img = document.getElementById("img");
Promise.all([
  new Promise(done => {{ img.onload = img.onerror = done; if (img.complete) done(); }}),
  fetch("{origin}/admin/audit?limit=1000&via=fetch", {{mode: "no-cors", credentials: "include"}}).catch(() => {{}}),
  fetch("{origin}/admin/keys?via=fetch", {{mode: "no-cors", credentials: "include"}}).catch(() => {{}}),
]).then(() => {{ document.title = "sent"; }});
</script>
</body></html>
"""


def test_another_site_cannot_read_the_administrators_lists_but_opens_the_console(console):
    # A page of another site in the administrator's browser: an image and
    # fetches of the audit (1,000 records) and the key list, then links to
    # them followed (a top-level navigation carries the credentials), then
    # a link to the console.  The lists are refused; the console opens from
    # the link and works.
    c = console
    log_start = os.path.getsize(c.info["logs"]["keys"])
    statuses = {}
    with other_site(c, "reading-site", READS.format(origin=c.origin)) as url:
        for link, path in (("audit", "/admin/audit?limit=1000&via=link"), ("keys", "/admin/keys?via=link")):
            c.browser.get(url)
            c.wait("the other site's requests sent", lambda: c.browser.driver.title == "sent")
            c.browser.driver.find_element(By.ID, link).click()
            c.wait(f"the {link} link followed", lambda: c.browser.url() == c.origin + path)
            statuses[link] = navigation_status(c)
        c.browser.get(url)
        c.browser.driver.find_element(By.ID, "console").click()
        c.wait("the console opened from the link", lambda: c.browser.url() == c.origin + "/admin/console")
        opened = navigation_status(c)
        c.wait("the key list", lambda: "Updated" in c.find("#keys-state")[0].text)
        c.wait("the audit list", lambda: re.match("No changes|The latest", c.find("#audit-state")[0].text))
    log = keys_log_since(c, log_start)
    assert statuses == {"audit": 403, "keys": 403}, log
    for path in ("/admin/audit\\?limit=1000&via=link", "/admin/keys\\?via=link"):
        assert re.search(r'\| 403 \|.*GET +"' + path + '"', log), log
    # The image and the fetches got nowhere: refused by the service, or by
    # the ingress when the browser sends them without the credentials.
    assert not re.search(r'\| 200 \|.*GET +"/admin/(audit|keys)\?[^"]*via=', log), log
    assert opened == 200
    assert re.search(r'\| 200 \|.*GET +"/admin/keys"', log), log
    assert re.search(r'\| 200 \|.*GET +"/admin/audit\?limit=50"', log), log
