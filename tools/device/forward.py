"""Loopback ports of the developer's side forwarded into the device.

The device's services listen inside its own network namespace (the bridge's
`install` and `forward-rsync` listen on every address there, which must not
happen on the host).  Each forwarded port is a pair of socat relays joined
by a Unix socket in the device's private directory; a Unix socket belongs to
no network namespace, so the pair crosses from one namespace to the other:

    developer -> 127.0.0.1:OUTER (front side) -> ROOT/forward/NAME.sock
              -> 127.0.0.1:INNER (inside the device)

The front side listens on 127.0.0.1 only.  The socket's directory is the
device's root directory (mode 0700), and the socket itself is 0600.

unix_socket() stops half-way: the Unix socket itself is the developer's way
in, for a service that only the machine's root may reach.
"""

import os
import subprocess

import harness


class HostSide:
    """The host's own namespaces as the front side: what the developer's
    shell on this machine reaches directly."""

    def __init__(self):
        self._procs = []

    def spawn(self, argv, stdout, stderr):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                             start_new_session=True)
        self._procs.append(p)
        return p

    def run(self, argv, timeout=harness.DEFAULT_TIMEOUT):
        return subprocess.run(argv, capture_output=True, timeout=timeout)

    def close(self):
        for p in reversed(self._procs):
            harness._kill(p)


def _listening(side, port):
    out = side.run(["ss", "-Hltn", f"sport = :{port}"]).stdout.decode()
    return f"127.0.0.1:{port} " in out


def unix_socket(sb, sock, inner, log):
    """Relays connections to the Unix socket `sock` (a path in a directory
    that only root can enter) to 127.0.0.1:`inner` in sandbox `sb`."""
    back = sb.spawn(["socat", f"UNIX-LISTEN:{sock},fork,mode=600,unlink-early",
                     f"TCP:127.0.0.1:{inner}"], stdout=log, stderr=log)
    harness.wait_until(lambda: os.path.exists(sock) or back.poll() is not None,
                       timeout=10, what=f"the socket {sock}")
    if back.poll() is not None:
        raise RuntimeError(f"the relay of {sock} did not start (see {log.name})")
    return back


def forward(sb, front, root, name, outer, inner, log):
    """Forwards 127.0.0.1:`outer` on the front side to 127.0.0.1:`inner` in
    sandbox `sb`.  `log` is an open file for both relays' diagnostics.
    Raises RuntimeError when the front port cannot be taken."""
    d = os.path.join(root, "forward")
    os.makedirs(d, mode=0o700, exist_ok=True)
    sock = os.path.join(d, f"{name}.sock")
    back = unix_socket(sb, sock, inner, log)
    relay = front.spawn(["socat", f"TCP-LISTEN:{outer},bind=127.0.0.1,reuseaddr,fork,backlog=128",
                         f"UNIX-CONNECT:{sock}"], stdout=log, stderr=log)
    harness.wait_until(lambda: relay.poll() is not None or _listening(front, outer),
                       timeout=10, what=f"127.0.0.1:{outer} for {name}")
    if relay.poll() is not None:
        raise RuntimeError(f"cannot listen on 127.0.0.1:{outer} for {name}: is the port taken? "
                           f"--{name}-port picks another")
    return [back, relay]
