"""Many HTTP connections at once against one port, for the key service's
memory bounds (test_server_limits.py, bench/keys/bench_keys.py).  Run
inside the sandbox's network namespace; standard library only.

  loadclient.py PORT LOAD CONNS BYTES [--probes N] [--settle S]

LOAD is what each of the CONNS connections does:

  stalled-head  sends a request head of BYTES that never ends, then waits
  queued        sends a whole POST /admin/review as the administrator "boss"
                with a body of BYTES, then waits for its answer
  idle-after    sends GET /nowhere with a head of BYTES, reads its answer,
                then sends BYTES of the next head (never ended) and waits

Once every connection has sent what it is going to (all its bytes, or the
server closed it, or --settle seconds passed), the client prints one line
"loaded {json}" with counts: "conns", "sent_all", "closed" (by the server),
"answers" ({status: count}).  Then it runs --probes probes, each a GET
/nowhere with identity headers on a fresh connection, and prints "probe
{json}": "ms", each probe's time to its answer (None when none came within
10 s), "statuses".  It then keeps every connection open until a line (or
the end) arrives on standard input.
"""

import argparse
import json
import resource
import selectors
import socket
import sys
import time

IDENTITY = "X-Qm-User-Id: boss\r\nX-Qm-Device-Id: load\r\n"
PROBE = b"GET /nowhere HTTP/1.1\r\nHost: x\r\n" + IDENTITY.encode() + b"\r\n"


def head_of(size, end=True):
    """A GET /nowhere head of `size` bytes (with its blank line when `end`)."""
    start = "GET /nowhere HTTP/1.1\r\nHost: x\r\n" + IDENTITY + "X-Fill: "
    tail = "\r\n\r\n" if end else ""
    return (start + "f" * max(0, size - len(start) - len(tail)) + tail).encode()


def review(size):
    """POST /admin/review with a JSON body of `size` bytes."""
    prefix, suffix = '{"publicKey":"ssh-ed25519 AAAA', ' load@host"}'
    body = (prefix + "A" * max(0, size - len(prefix) - len(suffix)) + suffix).encode()
    return (f"POST /admin/review HTTP/1.1\r\nHost: x\r\n{IDENTITY}Content-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class Conn:
    def __init__(self, port, first, then=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))
        self.out = memoryview(first)
        self.then = then  # sent after the first answer
        self.inbuf = b""
        self.closed = False
        self.done = False  # sent what it is going to send

    def status(self):
        """The status of a complete answer head in the input, once."""
        end = self.inbuf.find(b"\r\n\r\n")
        if end < 0:
            return None
        line = self.inbuf[:end].split(b"\r\n", 1)[0].split()
        self.inbuf = b""
        return int(line[1]) if len(line) > 1 and line[1].isdigit() else 0


def run_load(port, load, conns, size, settle):
    sel = selectors.DefaultSelector()
    if load == "stalled-head":
        make = lambda: Conn(port, head_of(size, end=False))
    elif load == "queued":
        make = lambda: Conn(port, review(size))
    elif load == "idle-after":
        make = lambda: Conn(port, head_of(size), then=head_of(size, end=False))
    else:
        raise SystemExit(f"unknown load {load}")
    all_conns = []
    for _ in range(conns):
        c = make()
        all_conns.append(c)
        sel.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    answers = {}
    deadline = time.monotonic() + settle
    pending = len(all_conns)
    while pending and time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.2):
            c = key.data
            if events & selectors.EVENT_READ:
                try:
                    data = c.sock.recv(65536)
                except (BlockingIOError, InterruptedError):
                    data = None
                except OSError:
                    data = b""
                if data == b"":
                    c.closed = True
                    sel.unregister(c.sock)
                    if not c.done:
                        c.done = True
                        pending -= 1
                    continue
                if data:
                    c.inbuf += data
                    st = c.status()
                    if st is not None:
                        answers[st] = answers.get(st, 0) + 1
                        if c.then is not None and not c.out:
                            c.out, c.then = memoryview(c.then), None
                            sel.modify(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
            if events & selectors.EVENT_WRITE and c.out and not c.closed:
                try:
                    n = c.sock.send(c.out[:262144])
                    c.out = c.out[n:]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    c.closed = True
                    sel.unregister(c.sock)
                    if not c.done:
                        c.done = True
                        pending -= 1
                    continue
                if not c.out:
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                    if c.then is None and not c.done:
                        c.done = True
                        pending -= 1
    stats = {"conns": conns, "sent_all": sum(1 for c in all_conns if c.done and not c.closed and not c.out),
             "closed": sum(1 for c in all_conns if c.closed), "answers": answers}
    return sel, all_conns, stats


def probe(port):
    t = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.settimeout(max(0.1, 10 - (time.monotonic() - t)))
            s.sendall(PROBE)
            buf = b""
            while b"\r\n\r\n" not in buf:
                data = s.recv(4096)
                if not data:
                    return None, 0
                buf += data
            return (time.monotonic() - t) * 1000, int(buf.split(b" ", 2)[1])
    except OSError:
        return None, 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("load")
    p.add_argument("conns", type=int)
    p.add_argument("bytes", type=int)
    p.add_argument("--probes", type=int, default=5)
    p.add_argument("--settle", type=float, default=60)
    a = p.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    sel, conns, stats = run_load(a.port, a.load, a.conns, a.bytes, a.settle)
    print("loaded " + json.dumps(stats), flush=True)
    # The loaded connections stay as they are: nothing more is read from or
    # sent to them while the probes run, so the server keeps what it holds.
    ms, statuses = [], []
    for _ in range(a.probes):
        took, status = probe(a.port)
        ms.append(took)
        statuses.append(status)
    print("probe " + json.dumps({"ms": ms, "statuses": statuses}), flush=True)
    sys.stdin.readline()
    for c in conns:
        c.sock.close()


if __name__ == "__main__":
    main()
