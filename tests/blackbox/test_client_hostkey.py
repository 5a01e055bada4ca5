"""A device that comes back with another host key: tandrelctl refuses it
before sending anything, shows both fingerprints and says how to accept the
new one; `device trust` forgets the old key and the next contact records
the new one.

The emulated device makes a new host key at every start, so a restart is
the change: one device, stopped, then a second one on the same ports.  The
workstation's files (state, known hosts) are in a scratch directory that
outlives both devices.
"""

import re
import shutil
import subprocess
import tempfile

from ctl import Ctl
from rundevice import running_device

FINGERPRINT = re.compile(r"SHA256:[A-Za-z0-9+/]{43}")


def host_fingerprint(dev):
    with open(dev.info["known_hosts"]) as f:
        key = " ".join(f.read().split()[1:3])
    r = subprocess.run(["ssh-keygen", "-lf", "-"], input=key.encode() + b"\n", capture_output=True, timeout=30)
    return FINGERPRINT.search(r.stdout.decode()).group(0)


def test_a_changed_host_key_is_refused_until_trusted():
    scratch = tempfile.mkdtemp(prefix="tandrelctl-hostkey.")
    try:
        with running_device() as first:
            c = Ctl(first, "ws", scratch=scratch)
            c.add_device()
            c.login_as_admin()
            old = host_fingerprint(first)
            first.stop()
        with running_device() as second:
            c.dev = second
            new = host_fingerprint(second)
            assert new != old
            with open(c.home + "/known_hosts", "rb") as f:
                known = f.read()
            r = c("status", second.info["app"])
            err = r.stderr.decode()
            assert r.returncode == 1, c.report(r)
            assert err.count("\n") == 1, c.report(r)
            assert (f"the host key of device \"emu\" changed: recorded {old}, offered now {new}" in err
                    and "tandrelctl device trust emu" in err), c.report(r)
            with open(c.home + "/known_hosts", "rb") as f:
                assert f.read() == known  # not replaced by the offered key
            # Nothing reached the bridge: the SSH server saw no login.
            with open(second.info["logs"]["sshd"]) as f:
                assert "Accepted publickey" not in f.read()

            r = c.ok("device", "trust", "emu")
            assert b"forgot the host key of device emu" in r.stdout, c.report(r)
            # The new device does not know the workstation's key yet: the key
            # is recorded all the same, and login enrols the workstation again.
            r = c.login_as_admin()
            assert f"recorded its host key {new}".encode() in r.stderr, c.report(r)
            assert c("status", second.info["app"]).returncode == 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
