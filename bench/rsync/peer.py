"""Scripted peers for the rsync relay benchmark (run by bench_rsync.py).

  peer.py target-send FILE     serve the daemon opening on port 873, then send FILE
  peer.py target-echo          serve the daemon opening on port 873, then echo
  peer.py client-raw HOST PORT [NAME]
      read one stream to its end from HOST:PORT; with NAME
      the relay's opening is played (NAME in the authentication line),
      without it the daemon's own (for a plain forwarder or the target);
      prints "<bytes> <seconds>"
  peer.py client-hold HOST PORT COUNT [NAME]
      open COUNT connections at once, exchange 16 KiB on each, print "ready",
      keep them open until standard input ends, print "closed"
  peer.py client-stall HOST PORT COUNT
      open COUNT connections to the relay; half stay silent, half send the
      client version line and stop there; once each has its greeting, print
      "ready", keep them open until standard input ends, print "closed"
"""

import asyncio
import os
import resource
import socket
import sys
import threading
import time

VERSION = b"@RSYNCD: 31.0\n"
EXCHANGE = 16 * 1024


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 873))
    s.listen(4096)
    return s


def read_line(f):
    line = f.readline(4096)
    if not line.endswith(b"\n"):
        raise EOFError("no line")
    return line


def target_send(path):
    srv = listen()
    size = os.path.getsize(path)

    def serve(c):
        with c, open(path, "rb") as f:
            r = c.makefile("rb", buffering=0)
            read_line(r)
            c.sendall(VERSION)
            read_line(r)
            sent = 0
            while sent < size:
                n = os.sendfile(c.fileno(), f.fileno(), sent, size - sent)
                if n == 0:
                    break
                sent += n

    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def target_echo():
    async def serve(reader, writer):
        try:
            await reader.readline()
            writer.write(VERSION)
            await reader.readline()
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        writer.close()

    async def main():
        server = await asyncio.start_server(serve, sock=listen(), limit=8192)
        await server.serve_forever()

    asyncio.run(main())


def opening(sock, name):
    """Plays the client's side of the opening; returns the file to read more lines from."""
    f = sock.makefile("rb", buffering=0)
    if name:
        assert f.read(len(VERSION)) == VERSION
        sock.sendall(VERSION + b"data\n")
        read_line(f)  # challenge
        sock.sendall(name.encode() + b" response\n")
    else:
        sock.sendall(VERSION + b"data\n")
        read_line(f)  # the target's version line
    return f


def client_raw(host, port, name):
    s = socket.create_connection((host, port), timeout=60)
    opening(s, name)
    buf = bytearray(4 << 20)
    view = memoryview(buf)
    total = 0
    start = time.monotonic()
    while True:
        n = s.recv_into(view)
        if n == 0:
            break
        total += n
    seconds = time.monotonic() - start
    print(total, seconds, flush=True)


def client_hold(host, port, count, name):
    async def one(i):
        reader, writer = await asyncio.open_connection(host, port, limit=8192)
        if name:
            assert await reader.readexactly(len(VERSION)) == VERSION
            writer.write(VERSION + b"data\n")
            await reader.readline()
            writer.write(name.encode() + b" response\n")
        else:
            writer.write(VERSION + b"data\n")
            await reader.readline()
        payload = bytes([i % 251]) * EXCHANGE
        writer.write(payload)
        await writer.drain()
        assert await reader.readexactly(EXCHANGE) == payload
        return writer

    async def main():
        writers = await asyncio.wait_for(asyncio.gather(*(one(i) for i in range(count))), 120)
        print("ready", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        for w in writers:
            w.close()
        print("closed", flush=True)

    asyncio.run(main())


def client_stall(host, port, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1024), hard))
    socks = []
    for i in range(count):
        s = socket.create_connection((host, port), timeout=60)
        if i % 2:
            s.sendall(VERSION)
        socks.append(s)
    for s in socks:
        got = b""
        while len(got) < len(VERSION):
            chunk = s.recv(len(VERSION) - len(got))
            if not chunk:
                raise EOFError("the relay closed a stalled connection")
            got += chunk
        assert got == VERSION, got
    print("ready", flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()
    print("closed", flush=True)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "target-send":
        target_send(args[0])
    elif cmd == "target-echo":
        target_echo()
    elif cmd == "client-raw":
        client_raw(args[0], int(args[1]), args[2] if len(args) > 2 else "")
    elif cmd == "client-hold":
        client_hold(args[0], int(args[1]), int(args[2]), args[3] if len(args) > 3 else "")
    elif cmd == "client-stall":
        client_stall(args[0], int(args[1]), int(args[2]))
    else:
        sys.exit(f"unknown command {cmd}")
