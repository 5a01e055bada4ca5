"""Black-box tests of what a client can make the key service hold: the real
`tandrel server` in a sandbox, reached directly (as without the ingress)
by curl and by loadclient.py's many connections.

The unit tests (tests/unit/http/server_test.cc) check each bound of the
HTTP server with small limits; these check the service's own limits and
what only the real process shows: its resident memory under many loaded
connections, how long a new request waits meanwhile, and that stalled
requests holding every connection slot give one up to a new request.
"""

import json
import os
import subprocess

from harness import proc_status
from keyservice import KeyService, curl, key_body, write_keys
from keyservice import built, emu, sb  # fixtures: pytest finds them by name in this module

LOADCLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "loadclient.py")
KiB, MiB = 1 << 10, 1 << 20


def curl_body(sb, port, method, path, body_file, uid="boss"):
    """curl sending the file's bytes as the body, as a client that does
    not wait for an early answer; returns (status, curl's exit code)."""
    r = sb.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "-X", method,
                "-H", f"X-Qm-User-Id: {uid}", "-H", "X-Qm-Device-Id: d", "-H", "Expect:",
                "--data-binary", f"@{body_file}", f"http://127.0.0.1:{port}{path}"], timeout=30)
    return int(r.stdout or b"0"), r.returncode


def test_route_limits_through_a_real_client(sb, emu):
    # Bodies of 64 KiB on every route but the three that act on stored
    # keys, which take 1 MiB.  curl sends the whole body without waiting
    # (no Expect): it must read the 413, not a reset.
    write_keys(sb, "")
    svc = KeyService(sb)
    cases = [
        ("POST", "/normal/apply", 64 * KiB, 400),      # read, and refused by the handler: no key
        ("POST", "/normal/apply", 64 * KiB + 1, 413),
        ("POST", "/admin/add", 64 * KiB + 1, 413),
        ("POST", "/normal/apply", 2 * MiB, 413),
        ("POST", "/admin/reject", MiB, 200),
        ("POST", "/admin/review", MiB, 400),           # no such record
        ("DELETE", "/admin/del", MiB, 200),            # not in the file
        ("DELETE", "/admin/del", MiB + 1, 413),
    ]
    for method, path, size, want in cases:
        # A body of exactly `size` bytes whose key is the filler.
        prefix, suffix = '{"publicKey":"ssh-ed25519 ', '"}'
        body = os.path.join(sb.root, f"body-{size}")
        with open(body, "w") as f:
            f.write(prefix + "A" * (size - len(prefix) - len(suffix)) + suffix)
        assert curl_body(sb, svc.port, method, path, body) == (want, 0), (method, path, size)
    # A head past 16 KiB: 431.
    r = curl(sb, svc.port, "GET", "/admin/keys", uid="boss", headers=["X-Fill: " + "f" * (16 * KiB)])
    assert (r.status, r.body) == (431, b"")
    assert curl(sb, svc.port, "POST", "/normal/apply", key_body("ssh-ed25519 AAAA k@h"), uid="alice").status == 200


def read_line(proc, tag):
    line = proc.stdout.readline().decode()
    if not line.startswith(tag + " "):
        raise AssertionError(f"load client: {line!r} {proc.stderr.read().decode()}")
    return json.loads(line[len(tag) + 1:])


def test_a_thousand_connections_with_full_heads(sb, emu):
    # 1,000 connections, each with a request as large as the service takes
    # (a head of 16 KiB, a body of 1 MiB to DELETE /admin/del), all sent at
    # once: bodies wait for room rather than fill memory.  Then each holds
    # 16 KiB of its next head.  The service stays below the goal of
    # 128 MiB (today's reading of every body at once took about 1 GiB),
    # and a new request is answered at once.
    write_keys(sb, "")
    svc = KeyService(sb)
    pid = svc.proc.pid
    assert curl(sb, svc.port, "GET", "/admin/keys", uid="boss").status == 200
    idle = proc_status(pid, "VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak (VmHWM) starts again from here
    load = sb.spawn(["/usr/bin/python3", LOADCLIENT, str(svc.port), "idle-after", "1000", str(16 * KiB),
                     "--body", str(MiB), "--probes", "5", "--settle", "120"], stdin=subprocess.PIPE)
    try:
        answered = read_line(load, "answered")
        load.stdin.write(b"\n")
        load.stdin.flush()
        loaded = read_line(load, "loaded")
        probes = read_line(load, "probe")
        peak = proc_status(pid, "VmHWM")
    finally:
        load.stdin.close()
        load.wait(timeout=30)
    print(f"RSS KiB: idle {idle}, peak {peak}; probes {probes}; {answered}; {loaded}")
    assert answered["answers"] == {"401": 1000}, answered
    assert loaded["sent_all"] == 1000, loaded
    assert probes["statuses"] == [404] * 5, probes
    assert peak < 128 * 1024, (idle, peak)
    assert max(probes["ms"]) < 1000, probes


def test_heads_that_stall_in_every_slot_make_room(sb, emu):
    # 1,024 connections, as many as the service keeps open, each with the
    # start of a head that never ends.  None is idle, and no time-out cuts
    # them; once no byte of theirs came for 10 s, the one stalled longest
    # makes room for each new connection, which is answered at once.
    write_keys(sb, "")
    svc = KeyService(sb)
    load = sb.spawn(["/usr/bin/python3", LOADCLIENT, str(svc.port), "stalled-head", "1024", "200",
                     "--probes", "3", "--settle", "60", "--wait", "11"], stdin=subprocess.PIPE)
    try:
        loaded = read_line(load, "loaded")
        probes = read_line(load, "probe")
    finally:
        load.stdin.close()
        load.wait(timeout=30)
    print(f"probes {probes}; {loaded}")
    assert (loaded["sent_all"], loaded["closed"]) == (1024, 0), loaded
    assert probes["statuses"] == [404] * 3, probes
    assert max(probes["ms"]) < 3000, probes
    assert "none idle; closing those whose requests stalled" in svc.err()
