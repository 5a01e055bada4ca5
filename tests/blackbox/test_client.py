"""tandrelctl, the workstation client, against the emulated device with the
real ssh, ssh-keygen and libcurl.

The device runs once for the module (rundevice.py, --isolated); each test
has a workstation of its own (ctl.py: its own state and socket
directories, so its own key, known hosts and connection).  The device list
tests need no device at all.
"""

import json
import os
import re
import subprocess
import time

import pexpect
import pytest

from ctl import CTL, Ctl
from ctl import admin, dev  # fixtures: pytest finds them by name in this module
from harness import APP_DOMAIN

CLEAR = b"\x1b[2K\r"
PROGRESS = re.compile(rb"Downloading: ([0-9]+\.[0-9]{2}) \(([0-9]+)/([0-9]+)\)")
FINGERPRINT = re.compile(r"SHA256:[A-Za-z0-9+/]{43}")


def fingerprint_of(key_line, dev=None):
    r = subprocess.run(["ssh-keygen", "-lf", "-"], input=key_line.encode() + b"\n", capture_output=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    return FINGERPRINT.search(r.stdout.decode()).group(0)


def ingress(dev, method, path, uid, body=None):
    """A request to the ingress as `uid`, as the key console sends it."""
    argv = ["curl", "-sS", "-u", f"{uid}:{dev.info['passwords'][uid]}", "-X", method, "-o", "-",
            "-w", "\n%{http_code}"]
    if body is not None:
        argv += ["--data-binary", "@-"]
    r = dev.run(argv + [dev.info["ingress_url"] + path], input=json.dumps(body).encode() if body else b"")
    assert r.returncode == 0, dev.report(r, "ingress")
    text, _, code = r.stdout.decode().rpartition("\n")
    return int(code), text


def ssh_connections(c):
    """Established TCP connections to the device's ssh port from the
    processes of workstation `c`: its ssh processes (whose sockets are under
    its own runtime directory) and the tcp-proxy processes under them (which
    have that directory in their environment)."""
    r = c.dev.run(["ss", "-Htnp", "state", "established", f"( dport = :{c.dev.info['ports']['ssh']} )"])
    assert r.returncode == 0, r.stderr
    count = 0
    for pid in re.findall(r"pid=([0-9]+)", r.stdout.decode()):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f, open(f"/proc/{pid}/environ", "rb") as e:
                if c.runtime.encode() in f.read() + e.read():
                    count += 1
        except FileNotFoundError:
            pass  # ended meanwhile
    return count


# --- the device list -----------------------------------------------------------

def test_device_add_ls_set_use_rm():
    c = Ctl(None, "list")
    r = c.ok("device", "add", "home", "--host", "192.0.2.1")
    assert b"default" in r.stdout and b"--ingress" in r.stdout, c.report(r)
    c.ok("device", "add", "lab", "--host", "box.lab", "--ssh-port", "2222", "--login", "dev",
         "--ingress", "http://box.lab:8080/", "--rsync-port", "8873", "--domain", "lab.box")
    home = {"name": "home", "host": "192.0.2.1", "sshPort": 22, "login": "box", "ingress": None,
            "rsyncPort": 873, "domain": APP_DOMAIN, "default": True, "user": None}
    lab = {"name": "lab", "host": "box.lab", "sshPort": 2222, "login": "dev", "ingress": "http://box.lab:8080",
           "rsyncPort": 8873, "domain": "lab.box", "default": False, "user": None}
    assert c.devices() == [home, lab]
    assert list(c.devices()[0]) == list(home)  # the members in their documented order

    text = c.ok("device", "ls").stdout.decode().splitlines()
    assert text[0].split() == ["NAME", "HOST", "SSH", "LOGIN", "USER", "INGRESS"], text
    assert text[1].split()[:2] == ["*", "home"] and text[2].split()[0] == "lab", text

    c.ok("device", "use", "lab")
    c.ok("device", "set", "home", "--ssh-port", "2200", "--ingress", "https://home.example")
    assert c.devices() == [dict(home, sshPort=2200, ingress="https://home.example", default=False),
                           dict(lab, default=True)]
    c.ok("device", "set", "home", "--ingress", "")
    assert c.devices()[0]["ingress"] is None

    r = c.ok("device", "rm", "lab")
    assert b"home is now the default" in r.stdout, c.report(r)
    assert [d["name"] for d in c.devices() if d["default"]] == ["home"]
    c.ok("device", "rm", "home")
    assert c.devices() == []
    assert b"no devices" in c.ok("device", "ls").stdout


DEVICE_ERRORS = [
    (["device", "add", "home", "--host", "other"], "exists already"),
    (["device", "add", "x", "--host", "h", "--ssh-port", "0"], "bad --ssh-port"),
    (["device", "add", "x", "--host", "h", "--ssh-port", "22x"], "bad --ssh-port"),
    (["device", "add", "x", "--host", "h", "--rsync-port", "70000"], "bad --rsync-port"),
    (["device", "add", "x", "--host", "h", "--ingress", "ftp://h"], "bad ingress URL"),
    (["device", "add", "x", "--host", "h", "--ingress", "http://u:secret@h"], "bad ingress URL"),
    (["device", "add", "x", "--host", "h", "--ingress", "no url"], "bad ingress URL"),
    (["device", "add", "x y", "--host", "h"], "bad device name"),
    (["device", "add", "x", "--host", "-oProxyCommand=touch /tmp/owned"], "bad host"),
    (["device", "add", "x", "--host", "h", "--domain", "a..b"], "bad domain"),
    (["device", "add", "x"], 'required flag(s) "host" not set'),
    (["device", "use", "nope"], "no device named \"nope\""),
    (["device", "rm", "nope"], "no device named \"nope\""),
    (["device", "set", "nope", "--host", "h"], "no device named \"nope\""),
    (["device", "set", "home", "--ssh-port", "-1"], "bad --ssh-port"),
    (["device", "trust", "nope"], "no device named \"nope\""),
    (["-d", "nope", "status", "x"], "no device named \"nope\""),
]


@pytest.mark.parametrize("args,message", DEVICE_ERRORS, ids=[" ".join(a) for a, _ in DEVICE_ERRORS])
def test_device_errors_leave_the_list_unchanged(args, message):
    c = Ctl(None, "errors")
    c.ok("device", "add", "home", "--host", "192.0.2.1")
    path = os.path.join(c.home, "devices.json")
    with open(path, "rb") as f:
        before = f.read()
    r = c(*args)
    assert r.returncode == 1, c.report(r)
    err = r.stderr.decode()
    assert message in err, c.report(r)
    if "required flag" not in message:
        assert err.count("\n") == 1 and err.startswith("Error: "), c.report(r)  # one line, no usage text
    with open(path, "rb") as f:
        assert f.read() == before


def test_the_device_from_the_environment_and_a_damaged_list():
    c = Ctl(None, "env")
    c.ok("device", "add", "home", "--host", "192.0.2.1")
    r = c("ssh-config", env={"TANDREL_DEVICE": "nope"})
    assert r.returncode == 1 and b"no device named \"nope\" (from $TANDREL_DEVICE)" in r.stderr, c.report(r)
    c.ok("device", "add", "lab", "--host", "192.0.2.2")
    assert b"HostName 192.0.2.2" in c.ok("ssh-config", env={"TANDREL_DEVICE": "lab"}).stdout
    assert b"HostName 192.0.2.1" in c.ok("-d", "home", "ssh-config", env={"TANDREL_DEVICE": "lab"}).stdout

    path = os.path.join(c.home, "devices.json")
    with open(path, "w") as f:
        f.write('{"devices": [oops')
    for args in (["device", "ls"], ["device", "add", "x", "--host", "h"], ["status", "x"]):
        r = c(*args)
        assert r.returncode == 1 and path.encode() in r.stderr, c.report(r)
    with open(path) as f:
        assert f.read() == '{"devices": [oops'


# --- login -----------------------------------------------------------------------

def test_login_as_the_administrator_needs_no_wait(dev):
    c = Ctl(dev, "admin")
    c.add_device()
    r = c.login_as_admin()
    err = r.stderr.decode()
    assert "waits for an administrator" not in err, c.report(r)
    # Trust on first use, with the fingerprint of the device's real host key.
    with open(dev.info["known_hosts"]) as f:
        host_key = " ".join(f.read().split()[1:3])
    assert f"recorded its host key {fingerprint_of(host_key)}" in err, c.report(r)
    assert f"with key {fingerprint_of(c.public_key())}".encode() in r.stdout, c.report(r)
    assert c.public_key().endswith(" tandrelctl@" + os.uname().nodename)
    assert c.devices()[0]["user"] == dev.info["admin_uid"]
    r = c("version")
    assert r.returncode == 0 and re.match(rb"client: .*\ndevice emu: ", r.stdout), c.report(r, "sshd")


def test_login_as_a_normal_user_waits_until_the_key_is_granted(dev):
    c = Ctl(dev, "waiting")
    c.add_device()
    u1 = dev.info["developer_uid"]
    p = c.spawn("login", "--user", u1, env={"TANDREL_PASSWORD": dev.info["passwords"][u1]})
    try:
        line = p.stderr.readline().decode()
        while "recorded its host key" in line:
            line = p.stderr.readline().decode()
        assert f"key {fingerprint_of(c.public_key())} waits for an administrator" in line, line
        assert "Ctrl-C" in line and p.poll() is None, line
        code, _ = ingress(dev, "POST", "/admin/review", dev.info["admin_uid"], {"publicKey": c.public_key()})
        assert code == 200
        out, err = p.communicate(timeout=20)
    finally:
        p.kill()
    assert p.returncode == 0, (out, err)
    assert f"logged in to device emu as {u1} with key".encode() in out, (out, err)
    # The next command runs as the user of the login.
    r = c("status", "no.such.app")
    assert r.returncode == 1 and b"don't find app info." in r.stderr, c.report(r, "emulator")
    assert r.stdout == b"cmd:  status --uid u1 no.such.app\n", c.report(r)


def test_login_refusals(dev):
    u1 = dev.info["developer_uid"]
    good = dev.info["passwords"][u1]
    c = Ctl(dev, "refusals")
    c.add_device()
    cases = [
        ({"TANDREL_PASSWORD": good + "x"}, [], b"", "the ingress refused u1's password"),
        ({}, ["--password-stdin"], b"wrong\n", "the ingress refused u1's password"),
        ({}, [], b"", "set TANDREL_PASSWORD, give --password-stdin, or run in a terminal"),
        ({}, ["--password-stdin"], b"\n", "is empty"),
        ({"TANDREL_PASSWORD": good}, ["--timeout", "soon"], b"", "bad --timeout"),
    ]
    for env, flags, stdin, message in cases:
        r = c("login", "--user", u1, *flags, input=stdin, env=env)
        assert r.returncode == 1 and message.encode() in r.stderr, c.report(r, "ingress")
    code, keys = ingress(dev, "GET", "/admin/keys", dev.info["admin_uid"])
    assert c.public_key() not in keys  # nothing was applied

    c2 = Ctl(dev, "no-ingress")
    c2.ok("device", "add", "emu", "--host", "127.0.0.1", "--ssh-port", str(dev.info["ports"]["ssh"]))
    r = c2("login", "--user", u1, env={"TANDREL_PASSWORD": good})
    assert r.returncode == 1 and b"device set emu --ingress URL" in r.stderr, c2.report(r)


def test_login_gives_up_after_its_timeout_and_no_wait_says_pending(dev):
    u1 = dev.info["developer_uid"]
    c = Ctl(dev, "timeout")
    c.add_device()
    env = {"TANDREL_PASSWORD": dev.info["passwords"][u1]}
    r = c("login", "--user", u1, "--no-wait", env=env)
    assert r.returncode == 0 and b"is pending" in r.stdout, c.report(r)
    t0 = time.monotonic()
    r = c("login", "--user", u1, "--timeout", "3s", env=env)
    took = time.monotonic() - t0
    assert r.returncode == 1 and b"was not granted within 3s" in r.stderr, c.report(r)
    assert 3 <= took < 20, took
    assert c.devices()[0]["user"] is None
    code, _ = ingress(dev, "POST", "/admin/reject", dev.info["admin_uid"], {"publicKey": c.public_key()})
    assert code == 200


# --- the bridge's commands --------------------------------------------------------

def test_install_without_a_terminal_passes_the_bridge_output_alone(dev, admin):
    app = dev.info["app"]
    r = admin("install", dev.info["package"], "--pkg-id", app, timeout=120)
    assert r.returncode == 0, admin.report(r, "emulator")
    assert r.stdout.startswith(CLEAR) and b"\n" not in r.stdout, admin.report(r)
    assert [int(t) for _, _, t in PROGRESS.findall(r.stdout)][-1] == os.path.getsize(dev.info["package"])
    assert b"Uploading" not in r.stderr, admin.report(r)
    assert admin("status", app).stdout == b"Installed"
    admin.ok("uninstall", app)


def test_install_on_a_terminal_shows_the_upload_bar_first(dev, admin):
    app = dev.info["app"]
    argv = admin.argv(["install", dev.info["package"], "--pkg-id", app])
    child = pexpect.spawn(argv[0], argv[1:], env=admin.env(), timeout=120)
    try:
        child.expect(r"Uploading demo\.qar  [0-9.]+ [KMG]?i?B / 2\.0 MiB  100%  [0-9.]+ [KMG]?i?B/s  0:[0-9]{2}\r\n")
        # Then the device's own progress line.
        child.expect(r"\x1b\[2K\r[|/\\-] Downloading: [0-9]+\.[0-9]{2}")
        child.expect(pexpect.EOF)
    finally:
        child.close()
    assert child.exitstatus == 0, child.before
    admin.ok("uninstall", app)


def test_exit_statuses_pass_through(dev, admin):
    assert admin("exec", "--", "version").returncode == 0
    r = admin("status", "no.such.app")
    assert r.returncode == 1 and b"don't find app info." in r.stderr, admin.report(r)
    # Without its system API credentials the bridge exits 2, and so does
    # the client.
    ca = os.path.join(dev.info["root"], "qrlapp", "run", "certs", "box.crt")
    os.rename(ca, ca + ".away")
    try:
        r = admin("status", dev.info["app"])
    finally:
        os.rename(ca + ".away", ca)
    assert r.returncode == 2, admin.report(r)
    # A file that cannot be read fails before anything is sent.
    r = admin("install", "/no/such/package.qar")
    assert r.returncode == 1 and b"cannot read the package /no/such/package.qar" in r.stderr, admin.report(r)


def go_quote(word):
    """The bridge's %q of a word that is printable UTF-8."""
    return json.dumps(word, ensure_ascii=False)


WORDS = ["two words", "it's", 'say "hi"', "back\\slash", "$HOME", "`id`", "a;b|c&d", "<in >out", "#not-a-comment",
         "*", "tab\there", "ünï", "", "-"]


def test_words_reach_the_device_unchanged(dev, admin):
    for word in WORDS:
        # The bridge names an unknown command as it received it.
        r = admin("exec", "--", word, "more words")
        assert r.returncode == 1, admin.report(r)
        if word in ("", "-"):
            continue  # not a command word to the bridge; still no shell error
        assert f"unknown command {go_quote(word)} for \"tandrel\"".encode() in r.stderr, admin.report(r)
    # Words after the command word keep their form too: "cmd:" shows the line ssh sent.
    r = admin("status", "--uid", "a b", "no.such.app")
    assert r.returncode == 1 and r.stdout == b"cmd:  status --uid 'a b' no.such.app\n", admin.report(r)


def test_two_commands_at_once_share_one_connection(dev, admin):
    admin.ok("disconnect")
    assert ssh_connections(admin) == 0
    procs = [admin.spawn("exec", "--", "version") for _ in range(2)]
    for p in procs:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, (out, err)
    assert ssh_connections(admin) == 1
    r = admin("--no-share", "exec", "--", "version")
    assert r.returncode == 0, admin.report(r)
    assert ssh_connections(admin) == 1  # the command's own connection ended with it
    assert admin.ok("disconnect").stdout == b"disconnected from device emu\n"
    assert ssh_connections(admin) == 0
    assert admin.ok("disconnect").stdout == b"no open connection to device emu\n"


def test_plain_ssh_uses_the_printed_host_block(dev, admin):
    block = admin.ok("ssh-config").stdout.decode()
    assert block.startswith("Host emu\n") and "IdentitiesOnly yes" in block, block
    config = os.path.join(admin.dir, "ssh_config")
    with open(config, "w") as f:
        f.write(block)
    r = dev.run(["ssh", "-F", config, "-o", "BatchMode=yes", "emu", "version"])
    assert r.returncode == 0 and json.loads(r.stdout)["version"], dev.report(r, "sshd")


# --- doctor ---------------------------------------------------------------------------

DOCTOR_STEPS = ["the device's entry", "the SSH port answers", "the host key matches", "the workstation's key logs in",
                "the bridge answers version", "the system API answers", "the relay greets like an rsync daemon",
                "the ingress answers"]


def doctor_lines(r):
    lines = r.stdout.decode().splitlines()
    return [(line[:4].strip(), line[6:].split(":", 1)[0]) for line in lines]


def test_doctor_with_everything_up_and_with_the_relay_port_wrong(dev):
    c = Ctl(dev, "doctor")
    c.add_device()
    c.login_as_admin()
    r = c("doctor")
    assert r.returncode == 0, c.report(r)
    assert doctor_lines(r) == [("ok", step) for step in DOCTOR_STEPS], r.stdout.decode()

    c.ok("device", "set", "emu", "--rsync-port", "874")
    r = c("doctor")
    assert r.returncode == 1, c.report(r)
    expected = [("FAIL" if "relay" in step else "ok", step) for step in DOCTOR_STEPS]
    assert doctor_lines(r) == expected, r.stdout.decode()
    assert b"--rsync-port" in r.stdout


# --- keys, as an administrator ------------------------------------------------------

def new_key(dir, name):
    path = os.path.join(dir, name)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path], check=True,
                   capture_output=True, timeout=30)
    with open(path + ".pub") as f:
        return f.read().strip()


def test_keys_ls_grant_by_prefix_an_ambiguous_prefix_and_revoke(dev, admin):
    u1 = dev.info["developer_uid"]
    as_admin = {"TANDREL_PASSWORD": dev.info["passwords"][dev.info["admin_uid"]]}
    user = Ctl(dev, "keys-user")
    user.add_device()
    user.ok("login", "--user", u1, "--no-wait", env={"TANDREL_PASSWORD": dev.info["passwords"][u1]})
    mine = fingerprint_of(user.public_key())

    # A comment that would drive a terminal, applied beside it.
    hostile = new_key(user.dir, "hostile").split()[:2]
    hostile_line = " ".join(hostile) + " \x1b]0;owned\x07\x1b[2J\u202eevil" + "\u2800" * 400 + " SHA256:fake"
    assert ingress(dev, "POST", "/normal/apply", u1, {"publicKey": hostile_line})[0] == 200

    r = admin.ok("keys", "ls", env=as_admin)
    text = r.stdout.decode()
    assert "\x1b" not in text and "\u202e" not in text and "\u2800" not in text, text
    row = next(line for line in text.splitlines() if mine in line)
    assert row.split()[:3] == ["pending", u1, "browser"] and row.endswith(f"{mine}  tandrelctl@{os.uname().nodename}")
    hostile_row = next(line for line in text.splitlines() if fingerprint_of(" ".join(hostile)) in line)
    assert "\\x1B]0;owned\\x07" in hostile_row and "... (" in hostile_row and len(hostile_row) < 400, hostile_row

    listing = json.loads(admin.ok("keys", "ls", "--json", env=as_admin).stdout)
    _, service = ingress(dev, "GET", "/admin/keys", dev.info["admin_uid"])
    assert [{k: v for k, v in r.items() if k != "fingerprint"} for r in listing] == json.loads(service)
    assert {r["publicKey"]: r["fingerprint"] for r in listing}[user.public_key()] == mine

    # Keys until two fingerprints begin alike: that prefix names both.
    seen = {}
    for i in range(64):
        line = new_key(user.dir, f"extra{i}")
        fp = fingerprint_of(line)
        assert ingress(dev, "POST", "/normal/apply", u1, {"publicKey": line})[0] == 200
        if fp[7] in seen:
            break
        seen[fp[7]] = fp
    prefix = fp[7]
    r = admin("keys", "grant", prefix, env=as_admin)
    assert r.returncode == 1 and b"matches" in r.stderr, admin.report(r)
    assert fp.encode() in r.stderr and seen[prefix].encode() in r.stderr, admin.report(r)
    listing = json.loads(admin.ok("keys", "ls", "--json", env=as_admin).stdout)
    assert {x["fingerprint"]: x["status"] for x in listing}[fp] == "pending"  # nothing was sent
    r = admin("keys", "grant", "SHA256:nothing+like+it", env=as_admin)
    assert r.returncode == 1 and b"no key of device matches" in r.stderr and mine.encode() in r.stderr

    # Grant by a prefix without "SHA256:": the user's next command works.
    r = admin.ok("keys", "grant", mine[7:17], env=as_admin)
    assert r.stdout.startswith(f"granted key {mine} of {u1}".encode()), admin.report(r)
    user.ok("exec", "--", "version")

    # Revoke by the .pub file: a new connection is refused.
    admin.ok("keys", "revoke", os.path.join(user.home, "id_ed25519.pub"), env=as_admin)
    user.ok("disconnect")
    r = user("exec", "--", "version")
    assert r.returncode == 1 and b"does not admit this workstation's key" in r.stderr, user.report(r)

    for x in json.loads(admin.ok("keys", "ls", "--json", env=as_admin).stdout):
        if x["uid"] == u1 and x["status"] == "pending":
            admin.ok("keys", "reject", x["fingerprint"], env=as_admin)


def test_keys_never_grant_a_line_written_with_control_bytes(dev, admin):
    u1 = dev.info["developer_uid"]
    as_admin = {"TANDREL_PASSWORD": dev.info["passwords"][dev.info["admin_uid"]]}
    shown, hidden = new_key(admin.dir, "shown").split()[1], new_key(admin.dir, "hidden").split()[1]
    # The SSH server skips the \v inside the first base64 word and reads
    # "hidden"; a reader that splits on any white space sees "shown".
    line = f"ssh-ed25519 AAAA\v{hidden[4:]} ssh-ed25519 {shown} trusted-laptop"
    assert ingress(dev, "POST", "/normal/apply", u1, {"publicKey": line})[0] == 200
    fp = fingerprint_of(f"ssh-ed25519 {hidden}")
    r = admin.ok("keys", "ls", env=as_admin)
    row = next(x for x in r.stdout.decode().splitlines() if fp in x)
    assert "[control bytes: cannot be granted]" in row, row
    r = admin("keys", "grant", fp, env=as_admin)
    assert r.returncode == 1 and b"control bytes" in r.stderr, admin.report(r)
    admin.ok("keys", "reject", fp, env=as_admin)
    assert fp not in admin.ok("keys", "ls", env=as_admin).stdout.decode()


def test_keys_add_and_a_normal_user_is_refused(dev, admin):
    as_admin = {"TANDREL_PASSWORD": dev.info["passwords"][dev.info["admin_uid"]]}
    line = new_key(admin.dir, "added")
    pub = os.path.join(admin.dir, "added.pub")
    r = admin.ok("keys", "add", pub, env=as_admin)
    assert r.stdout.startswith(f"added key {fingerprint_of(line)}".encode()), admin.report(r)
    with open(dev.info["authorized_keys"]) as f:
        assert line in f.read().splitlines()
    r = admin("keys", "ls", "--user", dev.info["developer_uid"],
              env={"TANDREL_PASSWORD": dev.info["passwords"][dev.info["developer_uid"]]})
    assert r.returncode == 1 and b"is not an administrator" in r.stderr, admin.report(r)
    with open(os.path.join(admin.dir, "two.pub"), "w") as f:
        f.write(line + "\n" + line + "\n")
    r = admin("keys", "add", os.path.join(admin.dir, "two.pub"), env=as_admin)
    assert r.returncode == 1 and b"one key at a time" in r.stderr, admin.report(r)
