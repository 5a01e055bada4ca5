"""The device's SSH server: Debian's sshd with a configuration of its own.

Inside the device's mount namespace a private /etc/passwd adds the login
user (uid 0, home /qrlapp/cache/box, shell /bin/sh).  sshd runs every
session's command through the user's shell with -c; /bin/sh reads no rc
files there, and the forced command (tandrel-ssh-entry) turns the client's
command line into the bridge's arguments without a shell.  Keys come only
from the key service's authorized keys file; passwords, forwarding of any
kind, user environment files and agent forwarding are off.
"""

import os
import shlex
import subprocess

import harness
from layout import AUTHORIZED_KEYS, INNER_PORTS, LOGIN_USER

SSHD = "/usr/sbin/sshd"  # sshd re-executes itself and needs its absolute path
PRIVSEP_DIR = "/run/sshd"


def private_passwd(sb):
    """Bind-mounts a copy of /etc/passwd with the login user over the
    sandbox's /etc/passwd."""
    with open("/etc/passwd") as f:
        lines = f.read().splitlines()
    if any(line.split(":", 1)[0] == LOGIN_USER for line in lines):
        raise RuntimeError(f"the host already has a user {LOGIN_USER}")
    home = os.path.dirname(os.path.dirname(AUTHORIZED_KEYS))
    lines.append(f"{LOGIN_USER}:*:0:0:tandrel device login:{home}:/bin/sh")
    path = os.path.join(sb.root, "passwd")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o644)
    sb.run_checked(["mount", "--bind", path, "/etc/passwd"])


def host_key(directory):
    """Generates the server's host key; returns (private key path, public key line)."""
    key = os.path.join(directory, "ssh_host_ed25519_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tandrel device", "-f", key],
                   check=True, capture_output=True, timeout=harness.DEFAULT_TIMEOUT)
    with open(key + ".pub") as f:
        return key, f.read().strip()


def config_text(hostkey, entry, tandrel, environment):
    """sshd_config for the device.  `environment`: NAME -> value for every
    session (values without blanks or quotes)."""
    force = " ".join(shlex.quote(p) for p in (entry, tandrel))
    setenv = " ".join(f"{k}={v}" for k, v in environment.items())
    return "\n".join([
        f"ListenAddress 127.0.0.1:{INNER_PORTS['ssh']}",
        f"HostKey {hostkey}",
        "PidFile none",
        f"AllowUsers {LOGIN_USER}",
        "PermitRootLogin prohibit-password",
        f"AuthorizedKeysFile {AUTHORIZED_KEYS}",
        "AuthorizedKeysCommand none",
        "PubkeyAuthentication yes",
        "PasswordAuthentication no",
        "KbdInteractiveAuthentication no",
        "HostbasedAuthentication no",
        "UsePAM no",
        "StrictModes yes",
        "PermitUserEnvironment no",
        "PermitUserRC no",
        "AllowAgentForwarding no",
        "AllowTcpForwarding no",
        "AllowStreamLocalForwarding no",
        "GatewayPorts no",
        "PermitTunnel no",
        "X11Forwarding no",
        "PrintMotd no",
        "PrintLastLog no",
        "LogLevel INFO",
        f"SetEnv {setenv}",
        # Every session, whatever the client asks for, runs the bridge with
        # the words of the client's command line.
        f"ForceCommand {force}",
        "",
    ])


def start(sb, directory, entry, tandrel, environment, log):
    """Writes the configuration, checks it and starts sshd in the sandbox.
    Returns (process, host public key line)."""
    os.makedirs(directory, mode=0o700, exist_ok=True)
    key, public = host_key(directory)
    conf = os.path.join(directory, "sshd_config")
    with open(conf, "w") as f:
        f.write(config_text(key, entry, tandrel, environment))
    check = sb.run([SSHD, "-t", "-f", conf])
    if check.returncode != 0:
        raise RuntimeError(f"sshd rejects its configuration: {check.stderr.decode(errors='replace')}")
    p = sb.spawn([SSHD, "-D", "-e", "-f", conf], stdout=log, stderr=log)
    return p, public
