"""Real rsync daemons in test hosts, playing application containers.

start_rsyncd() writes a daemon configuration with one writable module and
starts `rsync --daemon --no-detach` inside a TestHost; the daemon needs no
authentication, as the daemons of application containers do not.
"""

import os

from harness import wait_until


def start_rsyncd(host, workdir, module="data", port=873):
    """Starts a daemon in `host` serving `module` from a fresh directory.

    Returns (process, module directory, daemon log path).
    """
    base = os.path.join(workdir, f"rsyncd-{host.name}")
    path = os.path.join(base, module)
    os.makedirs(path, exist_ok=True)
    conf = os.path.join(base, "rsyncd.conf")
    log = os.path.join(base, "rsyncd.log")
    with open(conf, "w") as f:
        f.write(f"use chroot = no\n"
                f"reverse lookup = no\n"
                f"uid = root\n"
                f"gid = root\n"
                f"log file = {log}\n"
                f"max connections = 0\n"
                f"[{module}]\n"
                f"  path = {path}\n"
                f"  read only = no\n")
    p = host.spawn(["rsync", "--daemon", "--no-detach", f"--config={conf}", f"--port={port}"])
    wait_until(lambda: f":{port} ".encode() in host.run(["ss", "-Hltn"]).stdout,
               what=f"rsync daemon in {host.name}")
    return p, path, log
