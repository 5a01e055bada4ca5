"""The emulated device (tools/device) run as the README's main job runs it,
for tests that walk through it as a developer would.

    with running_device() as dev:      # --isolated; waits for the ready file
        dev.info                       # the ready file (tools/device/device.py: Device.info)
        r = dev.run(["curl", ...])     # a client in the workstation's network namespace
        assert r.returncode == 0, dev.report(r, "keys")
        dev.stop()                     # SIGINT, as Ctrl-C; returns the exit status

With --isolated the device's forwarded ports are on the loopback of a
network namespace of its own, the "workstation"; every client runs there,
so nothing touches the host's network.  Leaving the block stops the device
(SIGTERM, then SIGKILL of its process group past STOP_TIMEOUT) when the
test has not, and removes the scratch directory.
"""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

from harness import BUILD_DIR

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVICE = os.path.join(REPO, "tools", "device", "tandrel_device.py")
START_TIMEOUT = 240  # the machine may be busy building
STOP_TIMEOUT = 60
STEP_TIMEOUT = 60


def tail(path, limit=3000):
    try:
        with open(path, "rb") as f:
            return f.read()[-limit:].decode(errors="replace")
    except OSError as e:
        return f"({e})"


class RunningDevice:
    def __init__(self, proc, out_path, err_path, ready_path, info, scratch):
        self.proc = proc
        self.out_path = out_path  # the guide
        self.err_path = err_path  # progress and errors
        self.ready_path = ready_path
        self.info = info
        self.scratch = scratch    # the test's own files, removed at the end
        self.home = os.path.join(scratch, "home")
        os.makedirs(self.home, exist_ok=True)

    def guide(self):
        with open(self.out_path) as f:
            return f.read()

    def report(self, r, *services):
        """What a user would need to see when step `r` went wrong."""
        parts = [f"command: {r.args}", f"exit status: {r.returncode}",
                 f"stdout: {r.stdout[-3000:]!r}", f"stderr: {r.stderr[-3000:]!r}"]
        for s in services:
            parts.append(f"--- log of {s} ({self.info['logs'][s]}):\n{tail(self.info['logs'][s])}")
        return "\n".join(parts)

    def run(self, argv, input=b"", timeout=STEP_TIMEOUT, env=None):
        """Runs a client in the workstation's network namespace."""
        e = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8"}
        e.update(env or {})
        full = ["nsenter", "-t", str(self.info["workstation_pid"]), "-n", "--", *argv]
        try:
            return subprocess.run(full, input=input, env=e, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as x:
            raise AssertionError(f"{argv} did not finish within {timeout}s\n"
                                 f"stdout: {x.stdout!r}\nstderr: {x.stderr!r}") from None

    def stop(self, sig=signal.SIGINT):
        """Sends `sig` (SIGINT: as Ctrl-C) and returns the exit status."""
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the device did not stop within {STOP_TIMEOUT}s:\n"
                                 f"{tail(self.err_path)}") from None


@contextlib.contextmanager
def running_device(cls=RunningDevice):
    """Starts the device and yields a `cls` (RunningDevice or a subclass of it)."""
    scratch = tempfile.mkdtemp(prefix="tandrel-device-test.")
    ready = os.path.join(scratch, "ready.json")
    out_path, err_path = os.path.join(scratch, "device.out"), os.path.join(scratch, "device.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(["/usr/bin/python3", DEVICE, "--build-dir", BUILD_DIR, "--isolated",
                                 "--ready", ready], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                start_new_session=True)
    try:
        deadline = time.monotonic() + START_TIMEOUT
        while not os.path.exists(ready):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the device did not start (status {proc.poll()}):\n{tail(err_path)}")
            time.sleep(0.2)
        with open(ready) as f:
            info = json.load(f)
        yield cls(proc, out_path, err_path, ready, info, scratch)
    finally:
        if proc.poll() is None:  # a test failed before the device was stopped
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
        shutil.rmtree(scratch, ignore_errors=True)


def pinned_namespaces(pids):
    """Open descriptors for the net and mnt namespaces of `pids`, and their
    identities; the caller closes the descriptors."""
    fds, ids = [], set()
    own = {os.stat(f"/proc/self/ns/{k}").st_ino for k in ("net", "mnt")}
    for pid in pids:
        for kind in ("net", "mnt"):
            fd = os.open(f"/proc/{pid}/ns/{kind}", os.O_RDONLY)
            st = os.fstat(fd)
            if st.st_ino in own:
                os.close(fd)
                continue
            fds.append(fd)
            ids.add((st.st_dev, st.st_ino))
    return fds, ids


def processes_in(ids):
    """Pids of the processes in any of the namespaces `ids`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        for kind in ("net", "mnt"):
            try:
                st = os.stat(f"/proc/{entry}/ns/{kind}")
            except OSError:
                continue
            if (st.st_dev, st.st_ino) in ids:
                found.append(int(entry))
                break
    return found
