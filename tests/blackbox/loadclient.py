"""Many HTTP connections at once against one port, for the key service's
memory bounds (test_server_limits.py, bench/keys/bench_keys.py).  Run
inside the sandbox's network namespace; standard library only.

  loadclient.py PORT LOAD CONNS BYTES [--body B] [--probes N] [--settle S] [--wait W]

LOAD is what each of the CONNS connections does:

  stalled-head  sends a request head of BYTES that never ends, then waits
  queued        sends a whole POST /admin/review as the administrator "boss"
                with a body of BYTES, then waits for its answer
  idle-after    sends GET /nowhere with a head of BYTES (with --body: DELETE
                /admin/del without identity headers, with a body of B) and
                reads its answer; once every connection has its answer, prints
                "answered {json}" (as "loaded" below) and waits for a line
                on standard input; then sends BYTES of the next head (never
                ended) on each and waits

Once every connection has sent what it is going to (all its bytes, or the
server closed it, or --settle seconds passed), the client prints one line
"loaded {json}" with counts: "conns", "sent_all", "closed" (by the server),
"answers" ({status: count}).  After --wait seconds more (none by default)
it runs --probes probes, each a GET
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


def head_of(size, end=True, body=0):
    """A GET /nowhere head of `size` bytes (with its blank line when `end`);
    with a `body`, DELETE /admin/del without identity and that many bytes
    of body."""
    if body:
        start = f"DELETE /admin/del HTTP/1.1\r\nHost: x\r\nContent-Length: {body}\r\nX-Fill: "
    else:
        start = "GET /nowhere HTTP/1.1\r\nHost: x\r\n" + IDENTITY + "X-Fill: "
    tail = "\r\n\r\n" if end else ""
    return (start + "f" * max(0, size - len(start) - len(tail)) + tail).encode() + b"b" * body


def review(size):
    """POST /admin/review with a JSON body of `size` bytes."""
    prefix, suffix = '{"publicKey":"ssh-ed25519 AAAA', ' load@host"}'
    body = (prefix + "A" * max(0, size - len(prefix) - len(suffix)) + suffix).encode()
    return (f"POST /admin/review HTTP/1.1\r\nHost: x\r\n{IDENTITY}Content-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class Conn:
    def __init__(self, port, first, then=b""):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))
        self.out = memoryview(first)
        self.then = then  # sent after the first answer, once every connection has its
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


def make_conns(port, load, conns, size, body):
    if load == "stalled-head":
        return [Conn(port, head_of(size, end=False)) for _ in range(conns)]
    if load == "queued":
        return [Conn(port, review(size)) for _ in range(conns)]
    if load == "idle-after":
        first = head_of(size, body=body)
        return [Conn(port, first, then=head_of(size, end=False)) for _ in range(conns)]
    raise SystemExit(f"unknown load {load}")


def drive(sel, conns, settle, answers):
    """Sends and reads until every connection has sent what it has to send
    (and, when it has more to send after an answer, has that answer), or
    the server closed it, or `settle` seconds passed."""
    def finish(c):
        if not c.done:
            c.done = True
            return 1
        return 0

    def close(c):
        c.closed = True
        sel.unregister(c.sock)
        return finish(c)

    pending = sum(1 for c in conns if not c.done)
    deadline = time.monotonic() + settle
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
                    pending -= close(c)
                    continue
                if data:
                    c.inbuf += data
                    st = c.status()
                    if st is not None:
                        answers[st] = answers.get(st, 0) + 1
                        if c.then and not c.out:
                            pending -= finish(c)  # the answer came: this round is over for it
            if events & selectors.EVENT_WRITE and c.out and not c.closed:
                try:
                    c.out = c.out[c.sock.send(c.out[:262144]):]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    pending -= close(c)
                    continue
                if not c.out:
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                    if not c.then:
                        pending -= finish(c)


def stats(conns, answers):
    return {"conns": len(conns), "sent_all": sum(1 for c in conns if c.done and not c.closed and not c.out),
            "closed": sum(1 for c in conns if c.closed), "answers": answers}


def run_load(port, load, conns, size, body, settle):
    sel = selectors.DefaultSelector()
    all_conns = make_conns(port, load, conns, size, body)
    for c in all_conns:
        sel.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    answers = {}
    drive(sel, all_conns, settle, answers)
    if any(c.then for c in all_conns):
        print("answered " + json.dumps(stats(all_conns, answers)), flush=True)
        sys.stdin.readline()
        for c in all_conns:
            if not c.closed:
                c.out, c.then, c.done = memoryview(c.then), b"", False
                sel.modify(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
        drive(sel, all_conns, settle, answers)
    return sel, all_conns, stats(all_conns, answers)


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
    p.add_argument("--body", type=int, default=0)
    p.add_argument("--probes", type=int, default=5)
    p.add_argument("--settle", type=float, default=60)
    p.add_argument("--wait", type=float, default=0)
    a = p.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    sel, conns, stats = run_load(a.port, a.load, a.conns, a.bytes, a.body, a.settle)
    print("loaded " + json.dumps(stats), flush=True)
    # The loaded connections stay as they are: nothing more is read from or
    # sent to them while the probes run, so the server keeps what it holds.
    time.sleep(a.wait)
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
