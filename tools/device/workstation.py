"""The developer's side of a session: a key pair, an ssh configuration that
pins the device's host key, and sample inputs for the guide's commands.

All files live in the device's root directory (mode 0700), so they vanish
with the device.
"""

import os
import random
import subprocess

import harness
from layout import LOGIN_USER, SAMPLE_PACKAGE_BYTES

# The sample build context's ignore file and the file it leaves out.
IGNORE_FILE = ".dockerignore"
IGNORED_NOTE = "NOTES.md"

HOST_ALIAS = "device"
# The same device without the session key: only the keys named with -i are
# offered, so a login through it proves that such a key is enrolled.  (With
# HOST_ALIAS, -i only adds a key; ssh still offers the session key after it.)
OWN_KEY_ALIAS = "own-key"
KNOWN_HOST_NAME = "tandrel-device"  # the name the host key is pinned under, whatever the port


def make(ws, ssh_port, host_public_key):
    """Creates every file of `ws` (a layout.Workstation)."""
    os.makedirs(ws.dir, mode=0o700)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tandrel device session",
                    "-f", ws.key], check=True, capture_output=True, timeout=harness.DEFAULT_TIMEOUT)
    key_type, key_data = host_public_key.split()[:2]
    with open(ws.known_hosts, "w") as f:
        f.write(f"{KNOWN_HOST_NAME} {key_type} {key_data}\n")
    with open(ws.ssh_config, "w") as f:
        f.write(ssh_config(ws, ssh_port))
    _sample_package(ws.package)
    _sample_site(ws.site)
    _sample_context(ws.context)


def ssh_config(ws, ssh_port):
    # ssh takes the first value of each setting over all matching blocks,
    # and gathers every IdentityFile: the session key is in a block of its own.
    return (f"Host {HOST_ALIAS} {OWN_KEY_ALIAS}\n"
            f"  HostName 127.0.0.1\n"
            f"  Port {ssh_port}\n"
            f"  User {LOGIN_USER}\n"
            f"  IdentitiesOnly yes\n"
            f"  HostKeyAlias {KNOWN_HOST_NAME}\n"
            f"  UserKnownHostsFile {ws.known_hosts}\n"
            f"  StrictHostKeyChecking yes\n"
            f"  BatchMode yes\n"
            f"  ConnectTimeout 20\n"
            f"  LogLevel ERROR\n"
            f"Host {HOST_ALIAS}\n"
            f"  IdentityFile {ws.key}\n")


def public_key(ws):
    with open(ws.key + ".pub") as f:
        return f.read().strip()


def _sample_package(path):
    # Opaque bytes: the package manager only downloads them.
    data = random.Random(1).randbytes(SAMPLE_PACKAGE_BYTES)
    with open(path, "wb") as f:
        f.write(data)


def _sample_site(d):
    os.makedirs(d)
    with open(os.path.join(d, "index.html"), "w") as f:
        f.write("<!doctype html><title>demo</title><p>pushed through the rsync relay</p>\n")
    os.makedirs(os.path.join(d, "assets"))
    with open(os.path.join(d, "assets", "app.js"), "w") as f:
        f.write("console.log('demo');\n")


def _sample_context(d):
    os.makedirs(d)
    with open(os.path.join(d, "Dockerfile"), "w") as f:
        f.write("FROM scratch\nCOPY hello.txt /hello.txt\n")
    with open(os.path.join(d, "hello.txt"), "w") as f:
        f.write("hello from the build context\n")
    with open(os.path.join(d, IGNORED_NOTE), "w") as f:
        f.write("notes that stay on the workstation\n")
    with open(os.path.join(d, IGNORE_FILE), "w") as f:
        f.write(f"# not part of the image\n{IGNORED_NOTE}\n")
