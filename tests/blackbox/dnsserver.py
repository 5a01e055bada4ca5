"""A scripted DNS server for the relay's name lookups: a UDP socket on port
53 of a sandbox's network namespace, answered from a table.

    dns = DnsServer(sb, {"evil.example": "192.0.2.9"}, silent={"slow.box"})
    sb.set_resolv_conf("nameserver 127.0.0.1\\n")
    ...
    dns.asked()      # the names asked so far, in order
    dns.close()

A name in the table gets its IPv4 address (and an empty answer for other
types), a name in `silent` gets no answer at all, and every other name gets
NXDOMAIN.  Names are compared without regard to case and without a trailing
dot.
"""

import socket
import struct
import threading

from test_rsync import in_netns

A, AAAA = 1, 28


def _question(packet):
    """(name, qtype, end offset of the question) of a query."""
    i, labels = 12, []
    while packet[i]:
        n = packet[i]
        labels.append(packet[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    qtype = struct.unpack(">H", packet[i + 1:i + 3])[0]
    return ".".join(labels), qtype, i + 5


def _answer(query, rcode, address=None):
    _, _, end = _question(query)
    records = b""
    if address is not None:
        records = struct.pack(">HHHIH", 0xC00C, A, 1, 60, 4) + socket.inet_aton(address)
    flags = 0x8180 | rcode  # a response, recursion desired and available
    header = query[:2] + struct.pack(">HHHHH", flags, 1, 1 if records else 0, 0, 0)
    return header + query[12:end] + records


class DnsServer:
    def __init__(self, sb, table=None, silent=()):
        self.table = {k.lower().rstrip("."): v for k, v in (table or {}).items()}
        self.silent = {k.lower().rstrip(".") for k in silent}
        self._asked = []
        self._lock = threading.Lock()

        def bind():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 53))
            return s

        self.sock = in_netns(sb.pid, bind)
        self.sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                packet, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                name, qtype, _ = _question(packet)
            except (IndexError, struct.error):
                continue
            key = name.lower().rstrip(".")
            with self._lock:
                self._asked.append(name)
            if key in self.silent:
                continue
            if key in self.table:
                reply = _answer(packet, 0, self.table[key] if qtype == A else None)
            else:
                reply = _answer(packet, 3)  # NXDOMAIN
            self.sock.sendto(reply, peer)

    def asked(self):
        with self._lock:
            return list(self._asked)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()
