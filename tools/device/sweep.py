"""Ending every process that lives in the device's namespaces.

The SSH server's sessions, the rsync daemon's children and whatever a
command started run in sessions of their own, outside the process groups
that the harness stops.  They all share the device's namespaces, though, so
the namespaces name them: a process belongs to the device when its network
or mount namespace is one of the device's.

A namespace is held open by a file descriptor from the moment it is pinned
until release(): its identity (device and inode number) cannot pass to a
new namespace of someone else while the sweep compares against it.
"""

import os
import signal
import time


def _identity(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino)


class Namespaces:
    def __init__(self):
        self._fds = []
        self._ids = set()
        self._own = {_identity("/proc/self/ns/net"), _identity("/proc/self/ns/mnt")}

    def pin(self, pid, kinds=("net", "mnt")):
        """Holds the namespaces of `kinds` of process `pid`; the caller's own
        namespaces are never taken (a sandbox without its own network shares
        the caller's)."""
        for kind in kinds:
            fd = os.open(f"/proc/{pid}/ns/{kind}", os.O_RDONLY | os.O_CLOEXEC)
            st = os.fstat(fd)
            ident = (st.st_dev, st.st_ino)
            if ident in self._own or ident in self._ids:
                os.close(fd)
                continue
            self._fds.append(fd)
            self._ids.add(ident)

    def members(self):
        """Pids of the processes in any pinned namespace."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                ids = {_identity(f"/proc/{entry}/ns/net"), _identity(f"/proc/{entry}/ns/mnt")}
            except OSError:  # gone meanwhile, a zombie, or a kernel thread
                continue
            if ids & self._ids:
                found.append(int(entry))
        return found

    def end_all(self, grace=3.0, limit=10.0):
        """SIGTERM to every member, SIGKILL to those left after `grace`
        seconds; returns the pids still there after `limit` seconds."""
        start = time.monotonic()
        while True:
            pids = self.members()
            elapsed = time.monotonic() - start
            if not pids or elapsed >= limit:
                return pids
            sig = signal.SIGTERM if elapsed < grace else signal.SIGKILL
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)

    def release(self):
        for fd in self._fds:
            os.close(fd)
        self._fds = []
        self._ids = set()
