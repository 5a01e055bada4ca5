"""End to end: a key enrolled through the key service lets a real ssh client
into a real OpenSSH server whose authorized keys file is the service's, and
a deleted key no longer does.  Through the device's SSH entry
(tandrel-ssh-entry) as the forced command, the one-shot commands run and
the device's own services are refused.

Inside one sandbox: the device emulator (admins: "boss"), `tandrel server`,
and `/usr/sbin/sshd -D -e` on 127.0.0.1:2222 with its own host key.  The
server's forced command runs the bridge directly (`tandrel version`); root's
shell is /bin/sh inside the sandbox (a bind-mounted copy of /etc/passwd), so
no login shell reads rc files.
"""

import os
import subprocess
import sys

import pytest

import harness
from emulator import Emulator
from harness import Sandbox, wait_until
from keyservice import KEYS, KeyService, curl, key_body, read_keys, write_keys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "device"))
import services  # noqa: E402  (the device's own service starters)

PORT = 2222
ENTRY = os.path.join(harness.BUILD_DIR, "tools", "ssh-entry", "tandrel-ssh-entry")
MARK = "TANDREL_SSH_ENTRY"  # base/ssh_entry.h


@pytest.fixture(scope="module", autouse=True)
def _tools():
    if not harness.BIN or not os.path.exists(harness.BIN):
        pytest.fail("TANDREL_BIN must name the built tandrel executable")
    for tool in ("/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"):
        if not os.path.exists(tool):
            pytest.fail(f"{tool} is missing (scripts/install-deps.sh installs it)")


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", os.path.basename(path), "-f", path],
                   check=True, timeout=30, stdin=subprocess.DEVNULL)
    with open(path + ".pub") as f:
        return f.read().strip()


def start_sshd(sb, force=None, home=None):
    """sshd on 127.0.0.1:PORT whose forced command is `force` (default: the
    bridge's `version`); `home`: root's home directory in the sandbox."""
    force = force or f"{harness.BIN} version"
    root = sb.root
    host_key = os.path.join(root, "ssh_host_ed25519_key")
    keygen(host_key)
    config = os.path.join(root, "sshd_config")
    with open(config, "w") as f:
        f.write(f"""Port {PORT}
ListenAddress 127.0.0.1
HostKey {host_key}
PidFile none
AuthorizedKeysFile {KEYS}
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
PermitUserEnvironment no
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
ForceCommand {force}
""")
    # Root's shell /bin/sh, and the privilege separation directory, inside
    # the sandbox only.
    def root_entry(line):
        fields = line.rstrip("\n").split(":")[:6]
        if home:
            fields[5] = home
        return ":".join(fields + ["/bin/sh"]) + "\n"

    with open("/etc/passwd") as f:
        passwd = "".join(root_entry(line) if line.startswith("root:") else line for line in f)
    with open(os.path.join(root, "passwd"), "w") as f:
        f.write(passwd)
    sb.run_checked(["mount", "--bind", os.path.join(root, "passwd"), "/etc/passwd"])
    sb.run_checked(["mount", "-t", "tmpfs", "tmpfs", "/run"])
    sb.run_checked(["mkdir", "-m", "0755", "/run/sshd"])
    sb.run_checked(["/usr/sbin/sshd", "-t", "-f", config])
    log = open(os.path.join(root, "sshd.log"), "wb")
    proc = sb.spawn(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=log, stderr=log)
    wait_until(lambda: f"127.0.0.1:{PORT} ".encode() in sb.run(["ss", "-Hltn"]).stdout or proc.poll() is not None,
               timeout=15, what="sshd to listen")
    assert proc.poll() is None, open(log.name).read()
    return log.name


def ssh(sb, key, *words, input=b""):
    return sb.run(["ssh", "-F", "/dev/null", "-i", key, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                   "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", "-o", "IdentitiesOnly=yes",
                   "-o", "LogLevel=ERROR", "-p", str(PORT), "--", "root@127.0.0.1", *words], input=input, timeout=30)


def test_enrolled_key_logs_in_and_deleted_key_is_refused():
    with Sandbox() as sb:
        Emulator(sb, scenario={"admins": ["boss"]})
        write_keys(sb, "")
        svc = KeyService(sb)
        sshd_log = start_sshd(sb)
        version = sb.bridge("version")
        assert version.returncode == 0 and version.stdout, version

        user_key = os.path.join(sb.root, "id_user")
        user_pub = keygen(user_key)
        admin_key = os.path.join(sb.root, "id_admin")
        admin_pub = keygen(admin_key)

        def refused(key):
            r = ssh(sb, key)
            return r.returncode == 255 and b"Permission denied (publickey)" in r.stderr, r

        ok, r = refused(user_key)
        assert ok, r
        # Applied by a user: pending, still refused.
        r = curl(sb, svc.port, "POST", "/normal/apply", key_body(user_pub), uid="alice")
        assert r.body == b'{"status":"pending"}'
        ok, r = refused(user_key)
        assert ok, r
        # Granted by an administrator: the forced command's output arrives.
        assert curl(sb, svc.port, "POST", "/admin/review", key_body(user_pub), uid="boss").status == 200
        r = ssh(sb, user_key)
        assert (r.returncode, r.stdout) == (0, version.stdout), (r, open(sshd_log).read())

        # An administrator's own application grants at once.
        r = curl(sb, svc.port, "POST", "/normal/apply", key_body(admin_pub), uid="boss")
        assert r.body == b'{"status":"pending"}'
        r = ssh(sb, admin_key)
        assert (r.returncode, r.stdout) == (0, version.stdout), (r, open(sshd_log).read())

        # Deleted: the same client is refused; the other key still gets in.
        assert curl(sb, svc.port, "DELETE", "/admin/del", key_body(user_pub), uid="boss").status == 200
        ok, r = refused(user_key)
        assert ok, r
        assert ssh(sb, admin_key).returncode == 0


def test_ssh_entry_refuses_the_services_and_runs_the_rest():
    if not os.path.exists(ENTRY):
        pytest.fail(f"{ENTRY} is missing: build the tandrel-ssh-entry target")
    with Sandbox() as sb:
        key = os.path.join(sb.root, "id_user")
        pub = keygen(key)
        write_keys(sb, pub + "\n")
        # As on the device: root's home holds the service's keys file, and
        # every session runs the entry with the bridge.
        start_sshd(sb, force=f"{ENTRY} {harness.BIN}", home=os.path.dirname(os.path.dirname(KEYS)))

        # Refused by the entry's reading of the line, or, where a lone "--"
        # is taken as an unknown flag's value and the word after it selects
        # the command, by the service itself on the entry's mark.
        for words, service in [(["server"], "server"),
                               (["server", "--addr", "0.0.0.0:8079", "--db", "/qrlapp/other-db"], "server"),
                               (["--addr", ":8079", "server"], "server"),
                               (["forward-rsync"], "forward-rsync"),
                               (["forward-rsync", "--port", "8873"], "forward-rsync"),
                               (["--x", "--", "server"], "server"),
                               (["-x", "--", "server"], "server"),
                               (["--uid", "--", "server"], "server"),
                               (["--x", "--", "forward-rsync"], "forward-rsync"),
                               (["--addr=0.0.0.0:18078", "--db=/qrlapp/attack-db", "--audit=", "--x", "--", "server"],
                                "server")]:
            r = ssh(sb, key, *words)
            assert (r.returncode, r.stdout) == (1, b""), (words, r)
            assert r.stderr.decode() == (f"tandrel-ssh-entry: {service} is a service of the device and is not "
                                         "started over SSH\n"), (words, r)
        listeners = [line.split()[3] for line in sb.run(["ss", "-Hltn"]).stdout.decode().splitlines()]
        assert listeners == [f"127.0.0.1:{PORT}"], listeners
        assert not os.path.exists(os.path.join(sb.qrlapp, "other-db"))
        assert not os.path.exists(os.path.join(sb.qrlapp, "attack-db"))
        assert read_keys(sb) == pub + "\n"

        # One-shot commands as before.
        version = sb.bridge("version")
        r = ssh(sb, key, "version")
        assert (r.returncode, r.stdout) == (0, version.stdout), r
        other = os.path.join(sb.root, "id_other")
        other_pub = keygen(other)
        r = ssh(sb, key, "add-ssh-public-key", input=(other_pub + "\n").encode())
        assert r.returncode == 0, r
        assert read_keys(sb) == pub + "\n" + other_pub + "\n"
        r = ssh(sb, other, "version")
        assert (r.returncode, r.stdout) == (0, version.stdout), r


def test_the_device_supervisor_starts_the_services(monkeypatch):
    """The emulated device's supervisor (tools/device) starts `server` and
    `forward-rsync` even when its own environment carries the SSH entry's
    mark, and neither service's environment has it."""
    monkeypatch.setenv(MARK, "1")
    with Sandbox() as sb:
        Emulator(sb, scenario={"admins": ["boss"]})
        services.authorized_keys_file(sb)
        for start in (services.key_service, services.rsync_relay):
            with open(os.path.join(sb.root, f"{start.__name__}.log"), "wb") as log:
                p = start(sb, harness.BIN, log=log)  # fails unless it listens
            with open(f"/proc/{p.pid}/environ", "rb") as f:
                names = [entry.split(b"=", 1)[0] for entry in f.read().split(b"\0")]
            assert MARK.encode() not in names
