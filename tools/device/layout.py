"""Names, ports and paths of the emulated device, fixed before it starts.

Layout is a value: Device reads it, the guide prints from it and the ready
file (what a test reads) is made from it.
"""

import dataclasses
import os

# Services inside the device's own network namespace, on its loopback.
INNER_PORTS = {"ssh": 22, "keys": 8078, "rsync": 873, "registry": 5000, "http": 80}
# Where the developer's side reaches them: loopback ports of the host (or of
# the workstation namespace with --isolated).  The key service is not among
# them: it believes the identity headers of whoever reaches it, so it is
# reached through the ingress ("http", which authenticates the user and sets
# those headers), or directly through a Unix socket in the device's private
# directory, which only root can open.
# The registry's is not 5000: Debian's docker-registry service, started by
# its package where systemd runs, holds that port on every address.
DEFAULT_OUTER_PORTS = {"ssh": 2222, "rsync": 873, "registry": 5050, "http": 8080}

LOGIN_USER = "box"  # uid 0, shell /bin/sh, only inside the device
AUTHORIZED_KEYS = "/qrlapp/cache/box/.ssh/authorized_keys"
KEY_DB = "/qrlapp/var/db"
ADMIN_UID = "admin"
DEVELOPER_UID = "u1"
INGRESS_USERS = (ADMIN_UID, DEVELOPER_UID)  # each gets a password of its own at start
SAMPLE_APP = "com.example.demo"
SAMPLE_PACKAGE_BYTES = 2 * 1024 * 1024
CONTAINER = "demo"  # the application container's name, before the domain
MODULE = "data"     # the rsync module of its daemon


@dataclasses.dataclass(frozen=True)
class Settings:
    """The settings compiled into the bridge (CMake cache variables)."""
    app_domain: str
    self_app_id: str

    @property
    def package_host(self):
        return f"app.{self.self_app_id}.{self.app_domain}"

    @property
    def registry_host(self):
        return f"registry.{self.self_app_id}.{self.app_domain}"

    @property
    def container_host(self):
        return f"{CONTAINER}.{self.app_domain}"


def read_settings(build_dir):
    """The bridge's settings as the build in `build_dir` was configured."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    values = {}
    with open(cache) as f:
        for line in f:
            name, sep, value = line.rstrip("\n").partition("=")
            if sep and name.startswith("TANDREL_"):
                values[name.split(":", 1)[0]] = value
    try:
        return Settings(app_domain=values["TANDREL_APP_DOMAIN"], self_app_id=values["TANDREL_SELF_APP_ID"])
    except KeyError as e:
        raise RuntimeError(f"{cache} does not set {e.args[0]}") from None


@dataclasses.dataclass(frozen=True)
class Binaries:
    tandrel: str
    emulator: str
    ssh_entry: str

    @staticmethod
    def of(build_dir):
        b = Binaries(
            tandrel=os.path.join(build_dir, "backend", "tandrel"),
            emulator=os.path.join(build_dir, "tools", "emulator", "tandrel-emulator"),
            ssh_entry=os.path.join(build_dir, "tools", "ssh-entry", "tandrel-ssh-entry"),
        )
        for path in dataclasses.astuple(b):
            if not os.access(path, os.X_OK):
                raise RuntimeError(f"{path} is missing; build first (scripts/device.sh builds it)")
        return b


class Workstation:
    """Paths of the files made for the developer's side, under `root`."""

    def __init__(self, root):
        self.dir = os.path.join(root, "workstation")
        self.ssh_config = os.path.join(self.dir, "ssh_config")
        self.known_hosts = os.path.join(self.dir, "known_hosts")
        self.keys_socket = os.path.join(self.dir, "keys.sock")  # the key service, without the ingress
        self.key = os.path.join(self.dir, "id_ed25519")
        self.package = os.path.join(self.dir, "demo.qar")
        self.site = os.path.join(self.dir, "site")        # a directory to push with rsync
        self.context = os.path.join(self.dir, "context")  # a build context
