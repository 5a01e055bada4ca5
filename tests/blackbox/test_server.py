"""Black-box tests of the key service: the real `tandrel server` in a
sandbox with the device emulator as its system API, driven by curl.

The in-process unit tests (tests/unit/keys/) check the handlers and the
response bytes against a fake user manager; these check what only the real
process shows: its flags and start-up order, the role calls on the wire,
the access log on standard output, the authorized keys file on disk
(including on a full file system and as a bind-mounted file), records that
outlive the process, and many clients at once.
"""

import os
import re
import time

import pytest

import harness
from emulator import Emulator, host_path, make_certs, wire_fields
from harness import wait_until
from keyservice import DB, KEYS, KeyService, curl, curl_many, key_body, key_lines, read_keys, write_keys
from keyservice import built, emu, sb  # fixtures: pytest finds them by name in this module

K1 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOne one@laptop"
K2 = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQTwo two@desk"
K3 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIThree three@ci"
HAND = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHand put-there-by-hand"

STAMP = r"\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| "
TOOK = r" \| +[0-9.]+(ns|µs|ms|s) \| +127\.0\.0\.1 \| "
LOG_STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
JSON_TYPE = "application/json; charset=utf-8"


def listens(sb, port):
    return any(line.split()[3].endswith(f":{port}")
               for line in sb.run(["ss", "-Hltn"]).stdout.decode().splitlines())


def keys_of(listing):
    return [(r["publicKey"], r["uid"], r["deviceId"], r["status"]) for r in listing or []]


def test_defaults_and_start_up_order(sb):
    # Unknown flags are dropped with their values: `server --unknown x` runs
    # with --addr :8078 and --db /qrlapp/var/db.  Until the system API can be
    # reached it creates nothing and does not listen.
    make_certs(sb)
    write_keys(sb, "")
    svc = KeyService(sb, args=["--unknown", "x"], wait=False)
    time.sleep(1.5)
    assert svc.proc.poll() is None, svc.err()
    assert not os.path.exists(host_path(sb, DB))
    assert not listens(sb, 8078)

    Emulator(sb, scenario={"admins": ["boss"]}, with_certs=False)
    assert svc.wait_listening(timeout=30) == 8078
    assert svc.out().startswith("key service listening on :8078 (port 8078)\n")
    # All local addresses.
    lines = [l.split()[3] for l in sb.run(["ss", "-Hltn"]).stdout.decode().splitlines()]
    assert any(a in ("*:8078", "0.0.0.0:8078", "[::]:8078") for a in lines), lines
    assert os.path.exists(os.path.join(host_path(sb, DB), "CURRENT"))
    oct_mode = os.stat(host_path(sb, DB)).st_mode & 0o777
    assert oct_mode == 0o755
    r = curl(sb, 8078, "GET", "/admin/keys", uid="boss")
    assert (r.status, r.body) == (200, b"null")


def test_start_up_failures(sb, emu):
    first = KeyService(sb)
    os.makedirs(host_path(sb, "/qrlapp/files"))
    with open(host_path(sb, "/qrlapp/files/plain"), "w") as f:
        f.write("x")
    taken = f"127.0.0.1:{first.port}"
    cases = [
        (["--addr", "127.0.0.1:0"], "IO error: lock /qrlapp/var/db/LOCK: Resource temporarily unavailable"),
        (["--db", "/qrlapp/files/plain"], "mkdir /qrlapp/files/plain: Not a directory"),
        (["--addr", taken, "--db", "/qrlapp/var/db2"], f"listen tcp {taken}: bind: Address already in use"),
    ]
    for args, error in cases:
        r = sb.bridge("server", *args, timeout=30)
        assert r.returncode == 1, (args, r)
        assert r.stderr.decode().startswith(f"Error: {error}\nUsage:\n  tandrel server [flags]\n"), (args, r.stderr)
        assert b"listening" not in r.stdout
    # The failed listener closed its store again: it opens.
    assert KeyService(sb, db="/qrlapp/var/db2").port > 0
    assert first.proc.poll() is None


ROUTES = [("GET", "/admin/keys"), ("POST", "/admin/add"), ("DELETE", "/admin/del"),
          ("POST", "/admin/review"), ("POST", "/admin/reject"), ("POST", "/normal/apply"),
          ("GET", "/normal/apply"), ("GET", "/nowhere")]
ADMIN_ROUTES = [r for r in ROUTES if r[1].startswith("/admin/")]


def assert_status_only(r, status, what):
    assert r.status == status, (what, r)
    assert (r.body, r.headers.get("content-length"), r.headers.get("content-type")) == (b"", "0", None), (what, r)


def test_identity_and_administrator_checks(sb, emu):
    write_keys(sb, "")
    svc = KeyService(sb)
    body = key_body(K1)
    # Missing or empty identity: 401 on every route and on unknown paths,
    # before any role call.
    for uid, device in [(None, None), ("boss", None), ("boss", ""), ("", "dev-1")]:
        for method, path in ROUTES:
            r = curl(sb, svc.port, method, path, body, uid=uid, device=device)
            assert_status_only(r, 401, (uid, device, method, path))
    assert emu.calls() == []

    # A normal user on the administrator routes: 401, one role call each,
    # asked for the header's user and without the user's call metadata.
    for method, path in ADMIN_ROUTES:
        assert_status_only(curl(sb, svc.port, method, path, body, uid="alice"), 401, path)
    calls = emu.calls()
    assert [c["method"] for c in calls] == ["QueryUserInfo"] * len(ADMIN_ROUTES)
    for c in calls:
        assert wire_fields(c["raw_hex"]) == [(1, 2, b"alice")]
        names = {k.lower() for k, _ in c["metadata"]}
        assert not names & {"x-qm-user-id", "x_qrlapi_uid"}, c["metadata"]
    r = curl(sb, svc.port, "GET", "/nowhere", uid="alice")
    assert (r.status, r.headers["content-type"], r.body) == (404, "text/plain", b"404 page not found")
    r = curl(sb, svc.port, "GET", "/admin/keys", uid="boss")
    assert (r.status, r.headers["content-type"], r.body) == (200, JSON_TYPE, b"null")

    # The user manager failing: 500 with an empty body; the call's error
    # shows in the access log; nothing is stored.
    emu.load({"admins": ["boss"],
              "methods": {"QueryUserInfo": {"error": {"code": "Unavailable", "message": "user manager down"}}}})
    assert_status_only(curl(sb, svc.port, "GET", "/admin/keys", uid="boss"), 500, "keys")
    assert_status_only(curl(sb, svc.port, "POST", "/normal/apply", body, uid="alice"), 500, "apply")
    out = svc.out()
    err = "Error #01: rpc error: code = Unavailable desc = user manager down\n"
    assert re.search(STAMP + "500" + TOOK + r'GET +"/admin/keys"\n' + err, out), out
    assert re.search(STAMP + "500" + TOOK + r'POST +"/normal/apply"\n' + err, out), out
    emu.load({"admins": ["boss"]})
    assert curl(sb, svc.port, "GET", "/admin/keys", uid="boss").body == b"null"
    assert read_keys(sb) == ""


def test_enrolment_on_disk_and_across_a_restart(sb, emu):
    write_keys(sb, HAND + "\n", mode=0o600)
    svc = KeyService(sb)
    port = svc.port

    def do(method, path, key, uid, device="dev-1"):
        return curl(sb, port, method, path, key_body(key), uid=uid, device=device)

    # A user's key waits for review; the file is untouched.
    r = do("POST", "/normal/apply", K1, "alice", "dev-a")
    assert (r.status, r.headers["content-type"], r.body) == (200, JSON_TYPE, b'{"status":"pending"}')
    assert read_keys(sb) == HAND + "\n"
    # Granted by an administrator: in the file, mode kept, no temporary left.
    assert_status_only(do("POST", "/admin/review", K1, "boss"), 200, "review")
    assert read_keys(sb) == HAND + "\n\n" + K1 + "\n"
    assert os.stat(host_path(sb, KEYS)).st_mode & 0o777 == 0o600
    assert os.listdir(os.path.dirname(host_path(sb, KEYS))) == ["authorized_keys"]
    assert do("POST", "/normal/apply", K1, "alice").body == b'{"status":"exist"}'
    # An administrator's own key: granted at once, answered "pending".
    assert do("POST", "/normal/apply", K2, "boss", "dev-b").body == b'{"status":"pending"}'
    assert read_keys(sb) == HAND + "\n\n" + K1 + "\n\n" + K2 + "\n"
    assert re.search("^" + LOG_STAMP + r"current user is admin, auto grant\.\.\.\n", svc.err(), re.M), svc.err()
    assert do("POST", "/normal/apply", K3, "carol", "dev-c").body == b'{"status":"pending"}'
    assert re.search(STAMP + "200" + TOOK + r'POST +"/admin/review"\n', svc.out())

    # Killed outright and started again: the records are all there.
    svc.kill()
    svc = KeyService(sb)
    port = svc.port
    r = curl(sb, port, "GET", "/admin/keys", uid="boss")
    assert keys_of(r.json()) == [(HAND, "unknown", "unknown", "grant"), (K1, "alice", "dev-a", "grant"),
                                 (K2, "boss", "dev-b", "grant"), (K3, "carol", "dev-c", "pending")]
    # Revoked: the file is rewritten without it (normalised).
    assert_status_only(do("DELETE", "/admin/del", K1, "boss"), 200, "del")
    assert read_keys(sb) == HAND + "\n" + K2 + "\n"
    assert_status_only(do("POST", "/admin/reject", K3, "boss"), 200, "reject")
    r = curl(sb, port, "GET", "/admin/keys", uid="boss")
    assert keys_of(r.json()) == [(HAND, "unknown", "unknown", "grant"), (K2, "boss", "dev-b", "grant")]


def test_full_file_systems(sb, emu):
    # The keys file and the store each on a small file system, filled up.
    for d in ("/qrlapp/cache/box/.ssh", "/qrlapp/full-db"):
        sb.run_checked(["mkdir", "-p", d])
        sb.run_checked(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", d])
    sb.run_checked(["sh", "-c", f"printf '%s\\n' '{HAND}' > {KEYS}"])

    def fill(d):
        sb.run(["dd", "if=/dev/zero", f"of={d}/fill", "bs=4k"])
        assert int(sb.run_checked(["df", "--output=avail", d]).stdout.split()[1]) == 0

    def keys():
        return sb.run_checked(["cat", KEYS]).stdout.decode()

    svc = KeyService(sb, db="/qrlapp/full-db")
    fill("/qrlapp/cache/box/.ssh")
    # No room for the new file: the old one stays whole.
    r = curl(sb, svc.port, "POST", "/admin/add", key_body(K1), uid="boss")
    assert_status_only(r, 400, "add on a full disk")
    assert re.search(r"Error #01: write /qrlapp/cache/box/\.ssh/\.authorized_keys\.tmp-\w+: "
                     r"No space left on device\n", svc.out()), svc.out()
    assert keys() == HAND + "\n"
    assert sorted(sb.run_checked(["ls", "-A", "/qrlapp/cache/box/.ssh"]).stdout.split()) == [b"authorized_keys",
                                                                                            b"fill"]
    sb.run_checked(["rm", "/qrlapp/cache/box/.ssh/fill"])

    # The store cannot write: 400 with the store's error; an administrator's
    # key is already in the file by then.
    fill("/qrlapp/full-db")
    big = K2 + " " + "x" * 8000
    r = curl(sb, svc.port, "POST", "/normal/apply", key_body(big), uid="boss")
    assert_status_only(r, 400, "admin apply, store full")
    assert re.search(r"Error #01: IO error: /qrlapp/full-db/\d+\.log: No space left on device\n", svc.out()), \
        svc.out()
    assert keys() == HAND + "\n\n" + big + "\n"
    r = curl(sb, svc.port, "POST", "/normal/apply", key_body(K3), uid="alice")
    assert_status_only(r, 400, "user apply, store full")
    assert keys() == HAND + "\n\n" + big + "\n"


def test_bind_mounted_keys_file(sb, emu):
    # The file bind-mounted over the service's path (as into a container):
    # it cannot be replaced by a rename, so it is rewritten in place and the
    # mount's source sees every change.
    src = os.path.join(sb.root, "keys-source")
    with open(src, "w") as f:
        f.write(HAND + "\n")
    os.chmod(src, 0o640)
    write_keys(sb, "")
    sb.run_checked(["mount", "--bind", src, KEYS])
    svc = KeyService(sb)
    for method, path, key, want in [("POST", "/admin/add", K1, HAND + "\n\n" + K1 + "\n"),
                                    ("DELETE", "/admin/del", HAND, K1 + "\n"),
                                    ("DELETE", "/admin/del", K1, "")]:
        assert_status_only(curl(sb, svc.port, method, path, key_body(key), uid="boss"), 200, (method, key))
        with open(src) as f:
            assert f.read() == want, (method, key)
    assert os.stat(src).st_mode & 0o777 == 0o640


def test_concurrent_grants_and_deletes(sb, emu):
    # Many clients at once: every grant and every delete lands in the file.
    write_keys(sb, HAND + "\n")
    svc = KeyService(sb)
    n = 100

    def key(i):
        return f"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI{i:04d} k{i}@host"

    # Round 1: administrators add 0..n, users apply with n..2n.
    reqs = [(f"a{i}", "POST", "/admin/add", key_body(key(i)), "boss") for i in range(n)]
    reqs += [(f"p{i}", "POST", "/normal/apply", key_body(key(i)), f"user{i}") for i in range(n, 2 * n)]
    got = curl_many(sb, svc.port, reqs)
    assert got == {tag: 200 for tag, *_ in reqs}
    # Round 2: the even added keys are deleted while the applied keys are
    # granted and more keys are added.
    reqs = [(f"d{i}", "DELETE", "/admin/del", key_body(key(i)), "boss") for i in range(0, n, 2)]
    reqs += [(f"r{i}", "POST", "/admin/review", key_body(key(i)), "boss") for i in range(n, 2 * n)]
    reqs += [(f"a{i}", "POST", "/admin/add", key_body(key(i)), "boss") for i in range(2 * n, 2 * n + n // 2)]
    got = curl_many(sb, svc.port, reqs)
    assert got == {tag: 200 for tag, *_ in reqs}

    want = [HAND] + [key(i) for i in range(1, n, 2)] + [key(i) for i in range(n, 2 * n + n // 2)]
    lines = key_lines(read_keys(sb))
    assert sorted(lines) == sorted(want)
    r = curl(sb, svc.port, "GET", "/admin/keys", uid="boss")
    listing = r.json()
    assert sorted(x["publicKey"] for x in listing) == sorted(want)
    assert {x["status"] for x in listing} == {"grant"}
    # One access log line per request, none lost or interleaved.
    assert len(re.findall(STAMP + "200" + TOOK, svc.out())) == 2 * n + n // 2 + n + n // 2 + 1


def test_thread_limit_with_a_slow_user_manager(sb, emu):
    # The service in a pids cgroup that leaves room for a few more threads,
    # and every role call 300 ms late: hundreds of requests at once must
    # wait for the handler threads there are, not end the process.
    if not harness.PidsCgroup.root():
        pytest.skip("no pids cgroup can be made here (needs root and a pids controller)")
    write_keys(sb, "")
    svc = KeyService(sb)
    assert curl(sb, svc.port, "GET", "/admin/keys", uid="boss").status == 200  # the system API connection is up
    emu.load({"admins": ["boss"], "methods": {"QueryUserInfo": {"device": True, "delay_ms": 300}}})
    n = 300

    def key(i):
        return f"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI{i:04d} limit{i}@host"

    reqs = [(f"l{i}", "GET", "/admin/keys", None, "boss") for i in range(0, n, 2)]
    reqs += [(f"a{i}", "POST", "/normal/apply", key_body(key(i)), f"user{i}") for i in range(1, n, 2)]
    with harness.PidsCgroup() as cg:
        cg.add(svc.proc.pid)
        cg.limit(cg.current() + 4)
        started = time.monotonic()
        got = curl_many(sb, svc.port, reqs, parallel=n, timeout=150)
        took = time.monotonic() - started
        assert svc.proc.poll() is None, svc.err()
        refusals = cg.refusals()
        assert refusals > 0, "the limit was never reached"
    assert len(got) == n
    assert set(got.values()) <= {200, 503}, sorted(got.items(), key=lambda kv: kv[1])[:5]
    # The threads the system refused are reported, not once per request.
    refused = svc.err().count("http: cannot start a worker thread: Resource temporarily unavailable")
    assert 1 <= refused <= 10, svc.err()

    # Afterwards it answers as ever; every application answered 200 is there.
    emu.load({"admins": ["boss"]})
    r = curl(sb, svc.port, "GET", "/admin/keys", uid="boss")
    assert r.status == 200
    listed = {x["publicKey"] for x in r.json() or []}
    applied = {key(int(tag[1:])) for tag, status in got.items() if tag.startswith("a") and status == 200}
    assert applied <= listed
    assert len(applied) > 0
    print(f"{n} requests in {took:.1f}s: {sum(1 for s in got.values() if s == 200)} answered 200, "
          f"{refusals} threads refused")
