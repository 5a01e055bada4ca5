"""The workstation client, tandrelctl, driven as a developer would drive it.

    ctl = Ctl(dev, "alice")                  # a workstation of its own: state
                                             # and socket directories under the
                                             # device's scratch directory
    r = ctl("device", "ls", "--json")        # CompletedProcess, bytes
    p = ctl.spawn("login", "--user", "u1")   # Popen, for what runs on
    ctl.add_device()                         # the guide's `device add` line

Every run happens in the workstation's network namespace of a running
device (rundevice.py), where the device's ports are on loopback.  Without a
device (dev None) the client runs in the test's own namespace, for commands
that never reach a device.  The environment is small and fixed: PATH,
HOME, LANG, TANDREL_HOME and XDG_RUNTIME_DIR, plus what a call adds.

A test module of the client takes its fixtures from here by importing them:

    from ctl import admin, ctl, dev     # fixtures, one of each per module:
    def test_x(dev, ctl, admin): ...    # a running device, a workstation
                                        # that has added it ("dev"), and one
                                        # logged in as its administrator
                                        # ("admin-ws")
"""

import json
import os
import subprocess
import tempfile

import pytest

from harness import BUILD_DIR
from rundevice import running_device

CTL = os.path.join(BUILD_DIR, "client", "tandrelctl")
STEP_TIMEOUT = 60


class Ctl:
    def __init__(self, dev, name, scratch=None):
        self.dev = dev
        base = scratch or (dev.scratch if dev else tempfile.mkdtemp(prefix="tandrelctl-test."))
        self.dir = os.path.join(base, name)
        self.home = os.path.join(self.dir, "state")
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)

    def env(self, extra=None):
        e = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.dir, "LANG": "C.UTF-8",
             "TANDREL_HOME": self.home, "XDG_RUNTIME_DIR": self.runtime}
        e.update(extra or {})
        return e

    def argv(self, args):
        full = [CTL, *args]
        if self.dev is not None:
            full = ["nsenter", "-t", str(self.dev.info["workstation_pid"]), "-n", "--", *full]
        return full

    def __call__(self, *args, input=b"", env=None, timeout=STEP_TIMEOUT):
        try:
            return subprocess.run(self.argv(args), input=input, env=self.env(env), capture_output=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired as x:
            raise AssertionError(f"tandrelctl {args} did not finish within {timeout}s\n"
                                 f"stdout: {x.stdout!r}\nstderr: {x.stderr!r}") from None

    def spawn(self, *args, env=None, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen(self.argv(args), env=self.env(env), **kw)

    def ok(self, *args, **kw):
        r = self(*args, **kw)
        assert r.returncode == 0, self.report(r)
        return r

    def report(self, r, *services):
        parts = [f"command: {r.args}", f"exit status: {r.returncode}",
                 f"stdout: {r.stdout[-3000:]!r}", f"stderr: {r.stderr[-3000:]!r}"]
        if self.dev is not None:
            return self.dev.report(r, *services)
        return "\n".join(parts)

    def add_device(self):
        """The device as the guide's `tandrelctl device add` line adds it."""
        words = self.dev.info["client_device_add"]
        assert words[0] == "tandrelctl"
        return self.ok(*words[1:])

    def devices(self):
        return json.loads(self.ok("device", "ls", "--json").stdout)

    def login_as_admin(self):
        i = self.dev.info
        return self.ok("login", "--user", i["admin_uid"], env={"TANDREL_PASSWORD": i["passwords"][i["admin_uid"]]})

    def public_key(self):
        with open(os.path.join(self.home, "id_ed25519.pub")) as f:
            return f.read().strip()


@pytest.fixture(scope="module")
def dev():
    with running_device() as d:
        yield d


@pytest.fixture(scope="module")
def ctl(dev):
    c = Ctl(dev, "dev")
    c.add_device()
    return c


@pytest.fixture(scope="module")
def admin(dev):
    c = Ctl(dev, "admin-ws")
    c.add_device()
    c.login_as_admin()
    return c
