"""The emulated device: the whole bridge on one machine.

Inside one Sandbox (private mount and network namespace, its own /qrlapp,
/etc/hosts and /etc/passwd, a tmpfs over /var/lib/containers):

  - the device emulator: the system API over TLS on
    /qrlapp/run/sys/qrl-apis.socket, certificates made at start;
  - the key service (`tandrel server`) on 127.0.0.1:8078, keeping
    /qrlapp/cache/box/.ssh/authorized_keys;
  - the platform's ingress in front of it (ingress.py): nginx on
    127.0.0.1:80, HTTP basic authentication with a password per user made
    at start, setting the identity headers;
  - sshd on 127.0.0.1:22, keys from that file, forced command
    tandrel-ssh-entry running `tandrel`;
  - the rsync relay (`tandrel forward-rsync`) on port 873, and one
    application container: a network namespace of its own joined by a veth,
    named in the hosts file, with a real rsync daemon;
  - the image registry on 127.0.0.1:5000 under the push host name.

The developer's side reaches ssh, the relay, the registry and the ingress
through loopback ports forwarded from the front side (forward.py): the host
itself, or with isolated=True a further namespace (the "workstation") so
that nothing touches the host's network at all.  The key service itself is
reached only through the ingress or a Unix socket in the workstation
directory (layout.py says why).

start() raises RuntimeError with the reason (and the failing service's log)
when something does not come up; close() is safe after any partial start
and leaves nothing behind: every process in the device's namespaces is
ended, the namespaces and their mounts and veths go with them, and the
device's directory is removed.
"""

import os

import emulator
import forward
import guide
import harness
import ingress
import services
import sshd
import sweep
import workstation
from layout import (ADMIN_UID, AUTHORIZED_KEYS, CONTAINER, DEVELOPER_UID, INGRESS_USERS, INNER_PORTS,
                    LOGIN_USER, MODULE, SAMPLE_APP, Workstation)

# The emulated package manager downloads slowly enough that the progress
# line moves for a few seconds: 2 MiB in 64 reads, 50 ms apart.
SCENARIO = {
    "admins": [ADMIN_UID],
    "install": {"appid": SAMPLE_APP, "chunk_bytes": 32768, "chunk_delay_ms": 50, "installing_ms": 1500},
    # A record from the start, so that the progress follower's first query
    # finds the application however quickly it asks.
    "apps": [{"appid": SAMPLE_APP, "status": 0}],
}

# Mount points that must exist on the host; made when missing.
MOUNT_POINTS = ("/qrlapp", "/var/lib/containers", sshd.PRIVSEP_DIR, ingress.RUN_DIR)


class Device:
    def __init__(self, bins, settings, ports, isolated=False, say=lambda msg: None):
        self.bins = bins
        self.settings = settings
        self.ports = dict(ports)
        self.isolated = isolated
        self.say = say
        self.sb = None
        self.front = None
        self.emu = None
        self.ws = None
        self.passwords = {}  # ingress user -> clear password, new at each start
        self.services = {}  # name -> (process, log path)
        self._logs = []
        self._hosts = []  # the application containers
        self._made_dirs = []
        self._namespaces = sweep.Namespaces()
        self._closed = False

    # Start -------------------------------------------------------------

    def start(self):
        for d in MOUNT_POINTS:
            try:
                os.makedirs(d, mode=0o755)
            except FileExistsError:  # there already, or made meanwhile by a neighbour
                continue
            self._made_dirs.append(d)
        s = self.settings
        self.say("namespaces")
        self.sb = harness.Sandbox(hosts={s.package_host: "127.0.0.1", s.registry_host: "127.0.0.1"})
        self._namespaces.pin(self.sb.pid)
        self.root = self.sb.root
        self.logs_dir = os.path.join(self.root, "logs")
        os.makedirs(self.logs_dir)
        self.sb.run_checked(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", "/var/lib/containers"])
        sshd.private_passwd(self.sb)
        if self.isolated:
            self.front = harness.Sandbox()
            self._namespaces.pin(self.front.pid)
        else:
            self.front = forward.HostSide()

        self.say("system API emulator")
        self.emu = emulator.Emulator(self.sb, scenario=SCENARIO)
        self.services["emulator"] = (self.emu.proc, os.path.join(self.emu.dir, "emulator.log"))

        self.say("key service")
        services.authorized_keys_file(self.sb)
        self._service("keys", services.key_service, self.sb, self.bins.tandrel)

        self.say("ingress")
        self.passwords = ingress.passwords(INGRESS_USERS)
        self._service("ingress", ingress.start, self.sb, os.path.join(self.root, "ingress"),
                      self.passwords, INNER_PORTS["http"], INNER_PORTS["keys"])

        self.say("image registry")
        self._service("registry", services.registry, self.sb, self.root)

        self.say("application container and rsync relay")
        host, daemon, self.module_dir, rsyncd_log = services.container(
            self.sb, self.settings.container_host, self.root)
        self._namespaces.pin(host.pid, kinds=("net",))
        self._hosts.append(host)
        self.services["rsyncd"] = (daemon, rsyncd_log)
        self._service("relay", services.rsync_relay, self.sb, self.bins.tandrel)

        self.say("ssh server")
        log = self._log("sshd")
        proc, host_key = sshd.start(self.sb, os.path.join(self.root, "sshd"), self.bins.ssh_entry,
                                    self.bins.tandrel, services.image_store(self.root), log)
        self.services["sshd"] = (proc, log.name)
        services.wait_listening(self.sb, proc, INNER_PORTS["ssh"], "the ssh server", log.name)

        self.say("session key")
        self.ws = Workstation(self.root)
        workstation.make(self.ws, self.ports["ssh"], host_key)
        self._grant_session_key()

        self.say("ports")
        log = self._log("forward")
        self.services["forward-keys"] = (
            forward.unix_socket(self.sb, self.ws.keys_socket, INNER_PORTS["keys"], log), log.name)
        for name in ("ssh", "rsync", "registry", "http"):
            back, front = forward.forward(self.sb, self.front, self.root, name, self.ports[name],
                                          INNER_PORTS[name], log)
            self.services[f"forward-{name}-inner"] = (back, log.name)
            self.services[f"forward-{name}"] = (front, log.name)

    def _log(self, name):
        f = open(os.path.join(self.logs_dir, f"{name}.log"), "ab")
        self._logs.append(f)
        return f

    def _service(self, name, starter, *args):
        log = self._log(name)
        proc = starter(*args, log=log)
        self.services[name] = (proc, log.name)

    def _grant_session_key(self):
        """Applies the session key as the administrator, which grants it at once."""
        key = workstation.public_key(self.ws)
        code, body = services.apply_key(self.sb, ADMIN_UID, "device-session", key)
        if code != 200:
            raise RuntimeError(f"the key service refused the session key: {code} {body}\n"
                               f"{services.log_tail(self.services['keys'][1])}")
        with open(self.sb.qrlapp + AUTHORIZED_KEYS[len("/qrlapp"):]) as f:
            if key not in f.read().splitlines():
                raise RuntimeError("the session key was applied but is not in the authorized keys file")

    # Running -----------------------------------------------------------

    def dead_service(self):
        """(name, exit status, log path) of a service that has ended, or None."""
        for name, (proc, log) in self.services.items():
            if proc.poll() is not None:
                return name, proc.returncode, log
        return None

    def info(self):
        """What a client of the device needs, as plain data (the ready file)."""
        ws = self.ws
        return {
            "pid": os.getpid(),
            "root": self.root,
            "isolated": self.isolated,
            "workstation_pid": self.front.pid if self.isolated else None,
            "namespace_pids": [self.sb.pid] + [h.pid for h in self._hosts]
                              + ([self.front.pid] if self.isolated else []),
            "ports": self.ports,
            "login_user": LOGIN_USER,
            "ssh_config": ws.ssh_config,
            "ssh_host_alias": workstation.HOST_ALIAS,
            "known_hosts": ws.known_hosts,
            "keys_socket": ws.keys_socket,
            "ingress_url": f"http://127.0.0.1:{self.ports['http']}",
            "ingress_device_id": ingress.DEVICE_ID,
            "passwords": dict(self.passwords),
            "own_key_host_alias": workstation.OWN_KEY_ALIAS,
            "known_host_name": workstation.KNOWN_HOST_NAME,
            "key": ws.key,
            "package": ws.package,
            "site": ws.site,
            "context": ws.context,
            "app": SAMPLE_APP,
            "admin_uid": ADMIN_UID,
            "developer_uid": DEVELOPER_UID,
            "container": CONTAINER,
            "container_host": self.settings.container_host,
            "module": MODULE,
            "module_dir": self.module_dir,
            "registry_host": self.settings.registry_host,
            "authorized_keys": self.sb.qrlapp + AUTHORIZED_KEYS[len("/qrlapp"):],
            "logs": {name: log for name, (_, log) in self.services.items()},
            "client_device_add": guide.client_device_add(self.settings, self.ports),
        }

    # Teardown ------------------------------------------------------------

    def close(self):
        """Ends everything; returns the pids that would not end (normally none)."""
        if self._closed:
            return []
        self._closed = True
        left = self._namespaces.end_all()
        if self.emu is not None:
            self.emu.stop()
        if self.front is not None:
            self.front.close()
        self._namespaces.release()
        if self.sb is not None:
            self.sb.close()
        for f in self._logs:
            f.close()
        if not self.isolated:
            # Tests running side by side use the same mount points; only an
            # interactive device removes those it made.
            for d in reversed(self._made_dirs):
                try:
                    os.rmdir(d)
                except OSError:
                    pass
        return left
