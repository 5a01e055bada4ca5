"""The device's long-running services, each started inside the sandbox and
waited for until it listens.

Every service writes to its own log file; a service that ends before it
listens is reported with the tail of that log.
"""

import json
import os

import harness
import rsyncd
from layout import AUTHORIZED_KEYS, INNER_PORTS, KEY_DB, MODULE

START_TIMEOUT = 60  # seconds for one service to listen; the machine may be busy
# The SSH entry's mark (base/ssh_entry.h): `server` and `forward-rsync`
# refuse to run when their environment carries it.
SSH_ENTRY_MARK = "TANDREL_SSH_ENTRY"


def log_tail(path, limit=4000):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    return data[-limit:].decode(errors="replace")


def listening(sb, port):
    out = sb.run(["ss", "-Hltn", f"sport = :{port}"]).stdout.decode()
    return f":{port} " in out


def wait_listening(sb, proc, port, what, log_path):
    harness.wait_until(lambda: proc.poll() is not None or listening(sb, port),
                       timeout=START_TIMEOUT, what=what)
    if proc.poll() is not None:
        raise RuntimeError(f"{what} ended with status {proc.returncode}:\n{log_tail(log_path)}")


def authorized_keys_file(sb):
    """Creates the key service's (empty) authorized keys file; the service
    never creates it.  Returns its path on the host."""
    path = sb.qrlapp + AUTHORIZED_KEYS[len("/qrlapp"):]
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.close(fd)
    return path


def service_env(sb):
    """The environment of the bridge's services: the sandbox's own small one,
    never the supervisor's, and never with the SSH entry's mark, even when
    the device itself was started from an SSH session of the device."""
    env = sb.env()
    env.pop(SSH_ENTRY_MARK, None)
    return env


def key_service(sb, tandrel, log):
    p = sb.spawn([tandrel, "server", "--addr", f"127.0.0.1:{INNER_PORTS['keys']}", "--db", KEY_DB],
                 env=service_env(sb), stdout=log, stderr=log)
    wait_listening(sb, p, INNER_PORTS["keys"], "the key service", log.name)
    return p


def registry(sb, root, log):
    """Debian's image registry on 127.0.0.1:5000, storing under root."""
    storage = os.path.join(root, "registry")
    os.makedirs(storage, exist_ok=True)
    conf = os.path.join(root, "registry.yml")
    with open(conf, "w") as f:
        f.write("version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n"
                f"    rootdirectory: {storage}\n"
                f"http:\n  addr: 127.0.0.1:{INNER_PORTS['registry']}\n")
    p = sb.spawn(["docker-registry", "serve", conf], stdout=log, stderr=log)
    wait_listening(sb, p, INNER_PORTS["registry"], "the image registry", log.name)
    return p


def image_store(root):
    """A private image store for buildah (vfs driver, files under root) and
    an empty registries configuration: the environment for every session."""
    d = os.path.join(root, "containers")
    os.makedirs(d, exist_ok=True)
    storage = os.path.join(d, "storage.conf")
    registries = os.path.join(d, "registries.conf")
    with open(storage, "w") as f:
        f.write(f'[storage]\ndriver = "vfs"\nrunroot = "{d}/run"\ngraphroot = "{d}/graph"\n')
    with open(registries, "w") as f:
        f.write("")
    return {"CONTAINERS_STORAGE_CONF": storage, "CONTAINERS_REGISTRIES_CONF": registries}


def container(sb, name, root):
    """An application container: a network namespace named `name` in the
    device's hosts file, running an rsync daemon with module MODULE that
    holds one welcome file.  Returns (host, daemon process, module directory, log path)."""
    host = sb.add_host(name)
    proc, path, log = rsyncd.start_rsyncd(host, root, module=MODULE)
    with open(os.path.join(path, "welcome.txt"), "w") as f:
        f.write(f"This is the module {MODULE} of the container {name}.\n")
    return host, proc, path, log


def rsync_relay(sb, tandrel, log):
    p = sb.spawn([tandrel, "forward-rsync"], env=service_env(sb), stdout=log, stderr=log)
    wait_listening(sb, p, INNER_PORTS["rsync"], "the rsync relay", log.name)
    return p


def apply_key(sb, uid, device_id, public_key):
    """POST /normal/apply inside the device; returns (HTTP status, body)."""
    r = sb.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}",
                "-H", f"X-Qm-User-Id: {uid}", "-H", f"X-Qm-Device-Id: {device_id}",
                "--data-binary", "@-",
                f"http://127.0.0.1:{INNER_PORTS['keys']}/normal/apply"],
               input=json.dumps({"publicKey": public_key}).encode())
    if r.returncode != 0:
        raise RuntimeError(f"curl failed: {r.stderr.decode(errors='replace')}")
    body, _, code = r.stdout.decode().rpartition("\n")
    return int(code), body
