"""Black-box tests of the key service's audit trail and of its refusal of
requests that other web sites make a browser send: the real `tandrel server`
in a sandbox with the device emulator as its system API, driven by curl.

The unit tests (tests/unit/keys/server_audit_test.cc, audit_log_test.cc)
check the chain and the file layer in-process; these check what only the
real process shows: the default path and its flag, records as they land on
disk in the local time zone, rotation of a full-size file (also under
concurrent writers), records that outlive a SIGKILL, the bounds of records
and of the listing under oversized requests, and the refused requests
leaving the keys file and the store as they were.
"""

import base64
import hashlib
import json
import os
import random
import re
import subprocess
import threading

from emulator import host_path
from keyservice import KeyService, curl, curl_many, key_body, read_keys, write_keys
from keyservice import built, emu, sb  # fixtures: pytest finds them by name in this module

AUDIT = "/qrlapp/var/key-audit.jsonl"
MiB = 1 << 20
TEXT = 16 * 1024  # the most JSON text a record keeps of a client's text
LINE = 64 * 1024  # the longest record line
RECORD_KEYS = ["time", "uid", "deviceId", "action", "publicKey", "fingerprint", "status"]
STAMP = r"\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| "
TOOK = r" \| +[0-9.]+(ns|µs|ms|s) \| +127\.0\.0\.1 \| "


def make_key(sb, kind, name):
    """A key made by ssh-keygen and its fingerprint as ssh-keygen prints it."""
    path = os.path.join(sb.root, name)
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-C", f"{name}@host", *kind.split(), "-f", path],
                   check=True, timeout=30)
    listed = subprocess.run(["ssh-keygen", "-lf", path + ".pub"], check=True, capture_output=True, text=True,
                            timeout=30).stdout
    with open(path + ".pub") as f:
        return f.read().strip(), listed.split()[1]


def random_key(rng, tag):
    blob = b"\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20" + rng.randbytes(32)
    fp = "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")
    return f"ssh-ed25519 {base64.b64encode(blob).decode()} {tag}@host", fp


def audit_bytes(sb, path=AUDIT):
    with open(host_path(sb, path), "rb") as f:
        return f.read()


def audit_records(sb, path=AUDIT):
    return [json.loads(line) for line in audit_bytes(sb, path).decode().splitlines()]


def audit_listing(sb, port, query=""):
    r = curl(sb, port, "GET", "/admin/audit" + query, uid="boss")
    assert r.status == 200, r
    assert r.headers["content-type"] == "application/json; charset=utf-8"
    return r.json()


def assert_status_only(r, status, what):
    assert (r.status, r.body, r.headers.get("content-length"), r.headers.get("content-type")) == \
        (status, b"", "0", None), (what, r)


def test_records_of_every_action_and_outcome(sb, emu):
    # In a zone with a half-hour offset, so the local offset shows.
    ed, ed_fp = make_key(sb, "-t ed25519", "ed")
    rsa, rsa_fp = make_key(sb, "-t rsa -b 2048", "rsa")
    ec, ec_fp = make_key(sb, "-t ecdsa -b 256", "ec")
    write_keys(sb, "")
    svc = KeyService(sb, env={"TZ": "XST-05:30"})
    port = svc.port
    cases = [
        # (method, path, body, uid, device, status, action, recorded key, fingerprint)
        ("POST", "/normal/apply", key_body("\n " + ed + " \t"), "alice", "laptop", 200, "apply", ed, ed_fp),
        ("POST", "/normal/apply", '{"publicKey":', "alice", "laptop", 400, "apply", "", ""),
        ("POST", "/normal/apply", key_body(ec), "alice", "laptop", 200, "apply", ec, ec_fp),
        ("POST", "/admin/add", key_body(rsa), "alice", "laptop", 401, "add", rsa, rsa_fp),
        ("POST", "/admin/review", key_body(ed), "boss", "console", 200, "review", ed, ed_fp),
        ("POST", "/admin/review", key_body(ec), "boss", "console", 400, "review", ec, ec_fp),  # not "ssh-"
        ("POST", "/admin/reject", key_body(ec), "boss", "console", 200, "reject", ec, ec_fp),
        ("POST", "/admin/add", key_body(rsa), "boss", "console", 200, "add", rsa, rsa_fp),
        ("DELETE", "/admin/del", key_body(rsa), "boss", "console", 200, "delete", rsa, rsa_fp),
        ("DELETE", "/admin/del", "", "boss", "console", 400, "delete", "", ""),
        ("POST", "/admin/reject", '{"publicKey":" "}', "boss", "console", 400, "reject", "", ""),
    ]
    for method, path, body, uid, device, status, *_ in cases:
        r = curl(sb, port, method, path, body, uid=uid, device=device)
        assert r.status == status, (method, path, r)
    # The user manager unreachable: the administrator check answers 500.
    emu.load({"admins": ["boss"],
              "methods": {"QueryUserInfo": {"error": {"code": "Unavailable", "message": "user manager down"}}}})
    assert_status_only(curl(sb, port, "POST", "/admin/add", key_body(ed), uid="boss", device="console"), 500, "down")
    cases.append(("POST", "/admin/add", "", "boss", "console", 500, "add", ed, ed_fp))
    emu.load({"admins": ["boss"]})
    # Neither listing is recorded, nor a request without identity.
    assert curl(sb, port, "GET", "/admin/keys", uid="boss").status == 200
    assert_status_only(curl(sb, port, "POST", "/admin/add", key_body(ed), uid="boss", device=""), 401, "no device")
    assert read_keys(sb) == ed + "\n"

    lines = audit_bytes(sb).decode().split("\n")
    assert lines[-1] == "" and len(lines) == len(cases) + 1, lines
    for line, (method, path, _, uid, device, status, action, key, fp) in zip(lines, cases):
        rec = json.loads(line)
        assert list(rec) == RECORD_KEYS, line
        m = re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?\+05:30", rec["time"])
        assert m and not (m.group(1) or "").endswith("0"), line  # trailing zeros of the fraction dropped
        assert (rec["uid"], rec["deviceId"], rec["action"], rec["publicKey"], rec["fingerprint"], rec["status"]) == \
            (uid, device, action, key, fp, status), (method, path, line)
        assert line == json.dumps(rec, separators=(",", ":")).replace("&", "\\u0026"), line
    # GET /admin/audit: the same records, newest first, as the file has them.
    assert audit_listing(sb, port) == [json.loads(line) for line in reversed(lines[:-1])]
    assert audit_listing(sb, port, "?limit=2") == [json.loads(line) for line in lines[-3:-1][::-1]]
    assert len(audit_records(sb)) == len(cases)
    assert os.stat(host_path(sb, AUDIT)).st_mode & 0o777 == 0o600


def test_refusals_of_the_bounds_are_recorded(sb, emu):
    # The 65th pending application of one user (429) and an oversized key
    # (400) leave records like any other outcome.
    write_keys(sb, "")
    svc = KeyService(sb)
    rng = random.Random(11)
    keys = [random_key(rng, f"p{i}") for i in range(65)]
    got = curl_many(sb, svc.port, [(f"a{i}", "POST", "/normal/apply", key_body(k), "carol")
                                   for i, (k, _) in enumerate(keys[:64])])
    assert set(got.values()) == {200}
    key, fp = keys[64]
    assert_status_only(curl(sb, svc.port, "POST", "/normal/apply", key_body(key), uid="carol"), 429, "65th")
    big = "ssh-ed25519 " + "A" * (16 * 1024)
    assert_status_only(curl(sb, svc.port, "POST", "/normal/apply", key_body(big), uid="dave"), 400, "big key")
    last = audit_records(sb)[-2:]
    assert [(r["uid"], r["action"], r["publicKey"], r["fingerprint"], r["status"], r.get("truncated")) for r in last] == \
        [("carol", "apply", key, fp, 429, None), ("dave", "apply", big[:TEXT - 2], "", 400, True)]


def json_text(s):
    """The JSON text of `s` as the records write it (the escapes that matter here)."""
    return json.dumps(s, ensure_ascii=False).replace("<", "\\u003c").replace("&", "\\u0026")


def assert_lines_bounded(sb):
    """Every line of the trail is whole JSON and at most 64 KiB; returns the records."""
    recs = []
    for path in (AUDIT + ".1", AUDIT):
        if os.path.exists(host_path(sb, path)):
            for line in audit_bytes(sb, path).split(b"\n")[:-1]:
                assert len(line) <= LINE, (path, len(line), line[:200])
                recs.append(json.loads(line))
    return recs


def cut(text):
    """`text` cut as the records cut it, for texts of ASCII characters."""
    out, size = "", 2
    for ch in text:
        size += len(json_text(ch)) - 2
        if size > TEXT:
            break
        out += ch
    return out


def test_oversized_keys_leave_a_small_trail(sb, emu):
    # A normal user sends 64 applies of 1 MiB, {"publicKey":"ssh-<<<..."},
    # where each "<" is six bytes of JSON.  They are refused, by the handler
    # (400: recorded, the key cut) or, where the service bounds apply's
    # body, before the request chain (413: not recorded); either way the
    # trail stays small.
    write_keys(sb, "")
    svc = KeyService(sb)
    flood = "ssh-" + "<" * (MiB - 20)
    assert len(key_body(flood)) == MiB
    got = curl_many(sb, svc.port, [(f"f{i}", "POST", "/normal/apply", key_body(flood), "mallory") for i in range(64)],
                    parallel=16, timeout=120)
    assert len(got) == 64 and set(got.values()) <= {400, 413}, got
    refused_by_handler = list(got.values()).count(400)
    recs = assert_lines_bounded(sb)
    assert [(r["uid"], r["action"], r["publicKey"], r["status"], r["truncated"]) for r in recs] == \
        [("mallory", "apply", cut(flood), 400, True)] * refused_by_handler
    assert len(cut(flood)) == 4 + (TEXT - 2 - 4) // 6

    # What stays dangerous however apply's body is bounded: an
    # administrator's del, reject and review take bodies up to 1 MiB, an
    # apply up to 64 KiB, and the ids come from headers.
    ids = "<" * 5000
    emu.load({"admins": ["boss", ids]})
    removal = "<" * (MiB - 64)
    near = "ssh-" + "<" * (64 * 1024 - 32)
    sent = [("DELETE", "/admin/del", removal, "boss", "console"),
            ("POST", "/admin/reject", removal, "boss", "console"),
            ("POST", "/admin/review", removal, ids, ids),
            ("POST", "/normal/apply", near, "mallory", "laptop"),
            ("POST", "/normal/apply", near, ids, ids)]
    for method, path, key, uid, device in sent:
        r = curl(sb, svc.port, method, path, key_body(key), uid=uid, device=device)
        assert r.status not in (413, 431, 500), (path, r)
    recs = assert_lines_bounded(sb)[refused_by_handler:]
    assert [(r["action"], r["uid"], r["deviceId"], r["publicKey"], r["truncated"]) for r in recs] == \
        [(path.rsplit("/", 1)[1].replace("del", "delete"), cut(uid), cut(device), cut(key), True)
         for _, path, key, uid, device in sent]
    total = sum(os.path.getsize(host_path(sb, p)) for p in (AUDIT, AUDIT + ".1") if os.path.exists(host_path(sb, p)))
    assert total < 2 * MiB, total


def test_limit_and_who_may_read(sb, emu):
    write_keys(sb, "")
    svc = KeyService(sb)
    rng = random.Random(7)
    keys = [random_key(rng, f"k{i}")[0] for i in range(12)]
    got = curl_many(sb, svc.port, [(f"r{i}", "POST", "/admin/reject", key_body(k), "boss") for i, k in enumerate(keys)],
                    parallel=1)
    assert set(got.values()) == {200}
    assert [r["publicKey"] for r in audit_listing(sb, svc.port)] == keys[::-1]
    assert [r["publicKey"] for r in audit_listing(sb, svc.port, "?limit=5")] == keys[::-1][:5]
    assert len(audit_listing(sb, svc.port, "?limit=1000")) == 12
    for bad in ["0", "1001", "abc", "", "+5", "05", "-1", "5.0"]:
        assert_status_only(curl(sb, svc.port, "GET", "/admin/audit?limit=" + bad, uid="boss"), 400, bad)
    assert_status_only(curl(sb, svc.port, "GET", "/admin/audit", uid="alice"), 401, "normal user")
    assert_status_only(curl(sb, svc.port, "GET", "/admin/audit"), 401, "no identity")
    assert len(audit_records(sb)) == 12
    assert re.search(STAMP + "400" + TOOK + r'GET +"/admin/audit\?limit=05"\n', svc.out()), svc.out()


def record_line(key, uid="u"):
    return json.dumps({"time": "2025-01-01T00:00:00Z", "uid": uid, "deviceId": "d", "action": "apply",
                       "publicKey": key, "fingerprint": "", "status": 200}, separators=(",", ":")) + "\n"


def test_listing_at_most_4_mib(sb, emu):
    # A trail from before records were bounded holds a record of 6 MiB; new
    # records of about 32 KiB each follow it.  GET /admin/audit?limit=1000
    # answers the newest records up to 4 MiB and stops before the next,
    # even before one that would still fit.
    write_keys(sb, "")
    old = [record_line(f"old{i}") for i in range(3)]
    giant = record_line("ssh-" + "<" * MiB).replace("<", "\\u003c")
    os.makedirs(os.path.dirname(host_path(sb, AUDIT)), exist_ok=True)
    with open(host_path(sb, AUDIT), "w") as f:
        f.write(old[0] + giant + old[1] + old[2])
    svc = KeyService(sb)
    listed = curl(sb, svc.port, "GET", "/admin/audit?limit=1000", uid="boss")
    assert listed.status == 200 and [r["publicKey"] for r in listed.json()] == ["old2", "old1"], listed

    got = curl_many(sb, svc.port, [(f"n{i}", "POST", "/normal/apply", key_body(f"{i:03d}" + "<" * 3000),
                                    f"{i:03d}" + "<" * 3000) for i in range(150)], parallel=8)
    assert set(got.values()) == {200}, got
    lines = audit_bytes(sb).decode().split("\n")[:-1][::-1]  # newest first
    for query in ("?limit=1000", "?limit=200", ""):
        r = curl(sb, svc.port, "GET", "/admin/audit" + query, uid="boss")
        assert r.status == 200 and len(r.body) <= 4 * MiB, (query, r.status, len(r.body))
        n = len(r.json())
        assert r.body.decode() == "[" + ",".join(lines[:n]) + "]", query
        if query:
            assert n < 150 and len(r.body) + 1 + len(lines[n]) > 4 * MiB, (query, n, len(r.body))
    assert len(audit_listing(sb, svc.port, "?limit=50")) == 50


def test_rotation_under_concurrent_writers(sb, emu):
    # The trail is 1.5 MiB short of 16 MiB when 32 administrators' clients
    # write 160 records of about 16 KiB at once: the records fill the file,
    # it is rotated, and the rest begin the new one.  No file passes 16 MiB,
    # and every answered request has its one whole record.
    write_keys(sb, "")
    filler = record_line("x" * 1000)
    content = filler * ((16 * MiB - 3 * MiB // 2) // len(filler))
    os.makedirs(os.path.dirname(host_path(sb, AUDIT)), exist_ok=True)
    with open(host_path(sb, AUDIT), "w") as f:
        f.write(content)
    svc = KeyService(sb)
    got = curl_many(sb, svc.port, [(f"c{i}", "POST", "/admin/reject", key_body(f"c{i:03d}" + "<" * 3000), "boss")
                                   for i in range(160)], parallel=32)
    assert set(got.values()) == {200}, got
    old, cur = audit_bytes(sb, AUDIT + ".1"), audit_bytes(sb)
    assert len(old) <= 16 * MiB and len(cur) <= 16 * MiB, (len(old), len(cur))
    assert old.startswith(content.encode()) and len(old) > len(content) and cur
    recs = assert_lines_bounded(sb)[len(content) // len(filler):]
    assert sorted(r["publicKey"][:4] for r in recs) == [f"c{i:03d}" for i in range(160)]
    assert {(r["action"], r["status"], len(r["publicKey"]), r["truncated"]) for r in recs} == \
        {("reject", 200, len(cut("c000" + "<" * 3000)), True)}


def test_flag_default_and_off(sb, emu):
    # The flag names another file (its directory made); "" keeps no trail.
    write_keys(sb, "")
    svc = KeyService(sb, args=["--addr", "127.0.0.1:0", "--audit", "/qrlapp/logs/a/trail.jsonl"])
    assert curl(sb, svc.port, "POST", "/normal/apply", key_body(random_key(random.Random(1), "x")[0]),
                uid="alice").status == 200
    assert [r["action"] for r in audit_records(sb, "/qrlapp/logs/a/trail.jsonl")] == ["apply"]
    assert not os.path.exists(host_path(sb, AUDIT))
    svc.kill()
    off = KeyService(sb, args=["--addr", "127.0.0.1:0", "--audit", ""])
    assert curl(sb, off.port, "POST", "/normal/apply", key_body(random_key(random.Random(2), "y")[0]),
                uid="alice").status == 200
    r = curl(sb, off.port, "GET", "/admin/audit", uid="boss")
    assert (r.status, r.body) == (404, b"404 page not found")
    assert not os.path.exists(host_path(sb, AUDIT))
    off.kill()
    # A path that cannot be opened ends the start with the error.
    r = sb.bridge("server", "--addr", "127.0.0.1:0", "--audit", "/qrlapp/var", timeout=30)
    assert r.returncode == 1, r
    assert r.stderr.decode().startswith("Error: open /qrlapp/var: Is a directory\n"), r.stderr


def test_rotation_past_16_mib(sb, emu):
    # A full-size file written before start: the first record that would
    # take it past 16 MiB goes to a new file, the full one becomes PATH.1
    # and replaces the older generation.
    rng = random.Random(3)
    write_keys(sb, "")
    line = record_line
    old = [line(random_key(rng, f"old{i}")[0]) for i in range(3)]
    rest = 16 * MiB - len(old[1]) - len(old[2])
    count = rest // len(old[0]) - 1
    pad = line("x" * (rest - count * len(old[0]) - len(line(""))))  # fills the file to exactly 16 MiB
    content = old[0] * count + pad + old[1] + old[2]
    assert len(content) == 16 * MiB
    os.makedirs(os.path.dirname(host_path(sb, AUDIT)), exist_ok=True)
    with open(host_path(sb, AUDIT), "w") as f:
        f.write(content)
    with open(host_path(sb, AUDIT + ".1"), "w") as f:
        f.write('{"older":"generation"}\n')

    svc = KeyService(sb)
    key, fp = random_key(rng, "new")
    assert curl(sb, svc.port, "POST", "/normal/apply", key_body(key), uid="alice").status == 200
    assert audit_bytes(sb, AUDIT + ".1") == content.encode()
    new = audit_records(sb)
    assert [(r["publicKey"], r["fingerprint"]) for r in new] == [(key, fp)]
    listed = audit_listing(sb, svc.port, "?limit=3")
    assert [r["publicKey"] for r in listed] == [key, json.loads(old[2])["publicKey"], json.loads(old[1])["publicKey"]]
    # Records go on in the new file.
    assert curl(sb, svc.port, "POST", "/normal/apply", key_body(key), uid="bob").status == 200
    assert [r["uid"] for r in audit_records(sb)] == ["alice", "bob"]


def test_records_survive_sigkill(sb, emu):
    # Administrators add keys from 8 connections while the server is killed
    # with SIGKILL, round after round, on one store and one trail.  Every
    # grant answered 200 has its record; after each kill no line of the
    # trail is broken but possibly the last, and the restarted server reads
    # them all.  The kill comes once the client has seen a random number of
    # grants answered, however slowly they come (a kill after a fixed time
    # could come before the first answer on a loaded machine), with the
    # next ones under way.
    write_keys(sb, "")
    rng = random.Random()
    answered = {}  # key -> fingerprint, of grants answered 200
    size = 0
    for rnd in range(5):
        svc = KeyService(sb)
        keys = [random_key(rng, f"r{rnd}-{i}") for i in range(1500)]
        reqs = [(f"{rnd}-{i}", "POST", "/admin/add", key_body(k), "boss") for i, (k, _) in enumerate(keys)]
        result = {}
        granted, enough = [0], threading.Event()
        kill_after = rng.randint(1, 300)

        def on_answer(tag, status):
            granted[0] += status == 200
            if granted[0] >= kill_after:
                enough.set()

        t = threading.Thread(target=lambda: result.update(
            curl_many(sb, svc.port, reqs, parallel=8, timeout=60, on_answer=on_answer)))
        t.start()
        enough.wait(timeout=60)
        svc.kill()
        t.join(timeout=60)
        assert not t.is_alive()
        ok = [keys[int(tag.split("-")[1])] for tag, status in result.items() if status == 200]
        assert kill_after <= len(ok) < len(keys), f"round {rnd}: {len(ok)} of {len(keys)} answered 200, " \
            f"killed after {kill_after}"
        answered.update(ok)

        data = audit_bytes(sb)
        lines = data[size:].decode().split("\n")
        for line in lines[:-1]:
            json.loads(line)  # whole
        size = len(data) + (0 if data.endswith(b"\n") else 1)  # a cut line gets its line feed at start
        recorded = {}
        for line in data.decode().split("\n"):
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if rec["action"] == "add" and rec["status"] == 200:
                recorded[rec["publicKey"]] = rec["fingerprint"]
        missing = [k for k in answered if recorded.get(k) != answered[k]]
        assert not missing, f"round {rnd}: {len(missing)} answered grants without their record"

    # Restarted: the listing is the trail's whole lines, newest first.
    svc = KeyService(sb)
    whole = []
    for line in audit_bytes(sb).decode().splitlines():
        try:
            whole.append(json.loads(line))
        except ValueError:
            pass
    assert audit_listing(sb, svc.port, "?limit=1000") == whole[::-1][:1000]


def test_requests_from_other_sites_refused(sb, emu):
    # A form on another site posts a JSON body as text/plain to /admin/add in
    # the administrator's browser; the ingress adds the identity.
    hand = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHand put-there-by-hand"
    write_keys(sb, hand + "\n")
    svc = KeyService(sb)
    port = svc.port
    rng = random.Random(5)
    key, fp = random_key(rng, "stranger")
    form = ["Content-Type: text/plain"]

    def add(headers, k=key):
        return curl(sb, port, "POST", "/admin/add", key_body(k), uid="boss", headers=form + headers)

    refused = [["Sec-Fetch-Site: cross-site"],
               ["Sec-Fetch-Site: same-site"],
               ["Sec-Fetch-Site: cross-site", "Origin: http://127.0.0.1:%d" % port],
               ["Origin: http://evil.example"],
               ["Origin: null"],
               ["Origin: http://127.0.0.1:%d" % (port + 1)]]
    for headers in refused:
        assert_status_only(add(headers), 403, headers)
    r = curl(sb, port, "DELETE", "/admin/del", key_body(hand), uid="boss", headers=["Sec-Fetch-Site: cross-site"])
    assert_status_only(r, 403, "del")
    # The administrator's listings are refused to other sites as well (an
    # image or a fetch of another site's page), and leave no record.
    for path in ("/admin/keys", "/admin/audit?limit=1000"):
        for headers in (["Sec-Fetch-Site: cross-site"], ["Sec-Fetch-Site: same-site"],
                        ["Origin: http://evil.example"]):
            assert_status_only(curl(sb, port, "GET", path, uid="boss", headers=headers), 403, (path, headers))
    # The keys file and the store as they were; each refusal of a change
    # shows in the access log and, as it came with the administrator's
    # identity, in the trail.
    assert read_keys(sb) == hand + "\n"
    r = curl(sb, port, "GET", "/admin/keys", uid="boss")
    assert r.status == 200 and [x["uid"] for x in r.json()] == ["unknown"]
    assert len(re.findall(STAMP + "403" + TOOK + r'POST +"/admin/add"\n', svc.out())) == len(refused)
    assert len(re.findall(STAMP + "403" + TOOK + r'GET +"/admin/(keys|audit\?limit=1000)"\n', svc.out())) == 6
    recs = audit_records(sb)
    assert [(x["action"], x["publicKey"], x["fingerprint"], x["status"]) for x in recs] == \
        [("add", key, fp, 403)] * len(refused) + [("delete", hand, "", 403)]
    for headers in (["Sec-Fetch-Site: same-origin"], ["Sec-Fetch-Site: none"]):
        r = curl(sb, port, "GET", "/admin/audit", uid="boss", headers=headers)
        assert r.status == 200 and "access-control-allow-origin" not in r.headers, (headers, r)

    # The service's own pages, the user's own doing, a matching origin, and
    # tooling that sends neither header pass.
    k2, k3, k4, k5 = (random_key(rng, f"ok{i}")[0] for i in range(4))
    for headers, k in [(["Sec-Fetch-Site: same-origin"], key), (["Sec-Fetch-Site: none"], k2),
                       ([f"Origin: http://127.0.0.1:{port}"], k3), (["Sec-Fetch-Site: same-origin", "Origin: http://evil.example"], k4),
                       ([], k5)]:
        r = add(headers, k)
        assert_status_only(r, 200, headers)
        assert "access-control-allow-origin" not in r.headers
    assert read_keys(sb).split("\n")[1:] == ["", key, "", k2, "", k3, "", k4, "", k5, ""]
