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

import contextlib
import ctypes
import json
import os
import re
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


OTHER_SITE_PORT = 8931

ATTACK = """<!DOCTYPE html>
<html><body>
<form method="post" enctype="text/plain" action="{target}">
<input type="hidden" name='{{"publicKey":"{key}","x":"' value='"}}'>
</form>
<script>document.forms[0].submit();</script>
</body></html>
"""


def test_a_form_from_another_site_cannot_add_a_key(console):
    c = console
    _, stranger, _ = c.keygen("ed25519", "stranger")
    site = os.path.join(c.scratch, "other-site")
    os.makedirs(site)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write(ATTACK.format(target=c.origin + "/admin/add", key=stranger))
    before = (c.authorized_keys(), c.as_user("admin", "GET", "/admin/keys"))
    log_start = os.path.getsize(c.info["logs"]["keys"])

    # Another origin and another site: "localhost", not the ingress's 127.0.0.1.
    server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                               "--directory", site, str(OTHER_SITE_PORT)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        harness.wait_until(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null",
                                                   f"http://127.0.0.1:{OTHER_SITE_PORT}/"]).returncode == 0,
                           timeout=WAIT, what="the other site's server")
        c.browser.get(f"http://localhost:{OTHER_SITE_PORT}/index.html")
        # The form posts itself; the browser lands on the key service's answer.
        c.wait("the form's answer", lambda: c.browser.url() == c.origin + "/admin/add")
        status = c.browser.driver.execute_script(
            "return performance.getEntriesByType('navigation')[0].responseStatus")
    finally:
        server.terminate()
        server.wait(timeout=10)
        c.browser.get(c.origin + "/admin/console")
    with open(c.info["logs"]["keys"], "rb") as f:
        f.seek(log_start)
        log = f.read().decode(errors="replace")
    # It reached the key service with the administrator's credentials, and
    # was refused there.
    assert status == 403, log
    assert re.search(r'\| 403 \|.*POST +"/admin/add"', log), log
    assert (c.authorized_keys(), c.as_user("admin", "GET", "/admin/keys")) == before
    assert stranger not in c.authorized_keys()
