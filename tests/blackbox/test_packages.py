"""The package lifecycle commands against the device emulator.

install, status, resume and uninstall run as the built executable inside a
Sandbox whose hosts file sends the bridge's own host name to loopback, so the
emulated package manager really downloads each package from the bridge.
"""

import os
import re
import subprocess
import pytest

from emulator import Emulator, wire_fields
from harness import APP_DOMAIN, BIN, SELF_APP_ID, Sandbox, wait_until

APP = "com.example.demo"  # the emulator's id for an install without appid
HOST = f"app.{SELF_APP_ID}.{APP_DOMAIN}"
URL = re.compile(r"http://" + re.escape(HOST) + r":([1-9][0-9]*)")
CLEAR = b"\x1b[2K\r"
FRAMES = [b"|", b"/", b"-", b"\\"]
LINE = re.compile(rb"([|/\-\\]) ([A-Za-z]*)(?:: ([0-9]+\.[0-9]{2}|--) \(([0-9]+)/([0-9]+)\))?")

# Status numbers.
NOT_INSTALLED, DOWNLOADING, PAUSED, INSTALLING, INSTALLED, FAILED = range(6)


def package_bytes(n, seed=1):
    """n bytes that are not all alike (so truncation or reordering shows)."""
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        out += x.to_bytes(8, "little")
    return bytes(out[:n])


def record(status, progress=None, appid=APP):
    r = {"appid": appid, "status": status}
    if progress is not None:
        r["downloadProgress"] = {"current": str(progress[0]), "total": str(progress[1])}
    return r


def reply(*records):
    return {"reply": {"infoList": list(records)}}


def parse_progress(out):
    """The follower's output as [(frame, name, pct, current, total)] and
    whether it ended with the clearing sequence.  Fails on anything else."""
    assert b"\n" not in out, out
    parts = out.split(CLEAR)
    assert parts[0] == b"", out
    pieces = parts[1:]
    cleared = bool(pieces) and pieces[-1] == b""
    if cleared:
        pieces = pieces[:-1]
    lines = []
    for i, p in enumerate(pieces):
        m = LINE.fullmatch(p)
        assert m, f"line {i} is not a progress line: {p!r}"
        frame, name, pct, cur, total = m.groups()
        assert frame == FRAMES[i % 4], f"line {i} has frame {frame!r}: {out!r}"
        lines.append((frame, name.decode(), pct and pct.decode(),
                      cur and int(cur), total and int(total)))
    return lines, cleared


def calls_of(emu, method):
    return [c for c in emu.calls() if c["method"] == method]


def metadata(call, key):
    return [v for k, v in call["metadata"] if k == key]


@pytest.fixture
def sb():
    with Sandbox(hosts={HOST: "127.0.0.1"}) as s:
        yield s


def start(sb, scenario):
    return Emulator(sb, scenario=scenario)


# install -----------------------------------------------------------------

def test_install_from_stdin_shows_the_download_and_delivers_the_exact_bytes(sb):
    pkg = package_bytes(384 * 1024)
    emu = start(sb, {
        # A record before the install starts, so that the follower's first
        # query finds one however fast the bridge connects.
        "apps": [record(NOT_INSTALLED)],
        # About 1.5 s of download, watched every 150 ms.
        "install": {"chunk_bytes": 16384, "chunk_delay_ms": 60, "installing_ms": 600},
    })
    r = sb.bridge("install", "--uid", "u1", "--pkgId", APP, input=pkg, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""

    [install] = calls_of(emu, "Install")
    url = install["request"]["url"]
    assert URL.fullmatch(url), url
    # Only field 2 (url) is sent.
    assert wire_fields(install["raw_hex"]) == [(2, 2, url.encode())]
    assert metadata(install, "x-qm-user-id") == ["u1"]
    assert metadata(install, "x_qrlapi_uid") == ["u1"]
    assert emu.package(install["seq"]) == pkg

    for q in calls_of(emu, "QueryApplication"):
        assert wire_fields(q["raw_hex"]) == [(1, 2, APP.encode())]
        assert metadata(q, "x-qm-user-id") == ["u1"]

    lines, _ = parse_progress(r.stdout)
    names = [name for _, name, *_ in lines]
    assert set(names) <= {"NotInstalled", "Downloading", "Installing", "Installed"}, names
    progress = [(pct, cur, total) for _, name, pct, cur, total in lines if name == "Downloading"]
    assert len(progress) >= 3, r.stdout
    last = -1
    for pct, cur, total in progress:
        assert total == len(pkg)
        assert last <= cur <= total
        assert pct == f"{cur / total * 100:.2f}"
        last = cur
    assert progress[0][1] < len(pkg)  # a partial download was shown
    assert "Installing" in names
    # The display runs in order: nothing after Installing goes back.
    assert names.index("Installing") > max(i for i, n in enumerate(names) if n == "Downloading")

    # The listener went with the call.
    port = URL.fullmatch(url).group(1)
    c = sb.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{port}/"], timeout=10)
    assert c.returncode == 7  # could not connect


def test_install_from_a_file_ignores_stdin_and_writes_nothing_without_pkgid(sb):
    emu = start(sb, {"install": {"installing_ms": 0}})
    pkg = package_bytes(70000, seed=2)
    path = os.path.join(sb.root, "demo.qar")
    with open(path, "wb") as f:
        f.write(pkg)
    r = sb.bridge("install", path, "ignored-extra", "--uid", "u2", input=b"not the package", timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    [install] = calls_of(emu, "Install")
    assert emu.package(install["seq"]) == pkg
    assert calls_of(emu, "QueryApplication") == []


def test_install_of_an_empty_package_still_calls_install(sb):
    emu = start(sb, {"install": {"installing_ms": 0}})
    r = sb.bridge("install", "--uid", "u1", input=b"", timeout=30)
    [install] = calls_of(emu, "Install")
    assert emu.package(install["seq"]) == b""
    assert r.returncode == 0, r.stderr  # the emulated device accepts it


def test_install_of_a_missing_file_fails_before_anything_else(sb):
    emu = start(sb, {})
    missing = os.path.join(sb.root, "missing.qar")
    # Standard input stays open: reading it would hang the bridge.
    p = sb.spawn([BIN, "install", missing, "--pkgId", APP], stdin=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        pytest.fail("install read standard input although a file was named")
    assert p.returncode == 1
    assert err.startswith(f"Error: open {missing}: No such file or directory\n".encode()), err
    assert CLEAR not in out
    assert emu.calls() == []


def test_install_error_passes_through_after_the_listener_closes(sb):
    emu = start(sb, {"methods": {"Install": {"error": {"code": "PERMISSION_DENIED",
                                                        "message": "no install permission"}}}})
    r = sb.bridge("install", "--uid", "u1", input=b"pkg", timeout=30)
    assert r.returncode == 1
    assert r.stderr.startswith(
        b"Error: rpc error: code = PermissionDenied desc = no install permission\n"), r.stderr
    assert r.stdout.startswith(b"cmd: ")
    [install] = calls_of(emu, "Install")
    assert URL.fullmatch(install["request"]["url"])


def test_one_shot_server_answers_any_request_while_the_call_runs(sb):
    pkg = package_bytes(2 * 1024 * 1024, seed=3)
    # The package manager waits 4 s before it downloads: the test's own
    # requests go to the server in that time.
    emu = start(sb, {"methods": {"Install": {"device": True, "delay_ms": 4000}},
                     "install": {"installing_ms": 0}})
    bridge = sb.spawn([BIN, "install", "--uid", "u1"], stdin=subprocess.PIPE)
    bridge.stdin.write(pkg)
    bridge.stdin.close()
    [install] = emu.wait_calls(1)
    port = URL.fullmatch(install["request"]["url"]).group(1)
    base = f"http://127.0.0.1:{port}"
    out = os.path.join(sb.root, "got")

    def curl(*args, url=base + "/", dest=out):
        c = sb.run(["curl", "-s", "-S", "-o", dest, "-w", "%{http_code}", *args, url], timeout=20)
        assert c.returncode == 0, c.stderr
        return c.stdout

    for args, url in [((), base), (("-X", "POST", "--data-binary", "x" * 3000), base + "/a/b?c=d"),
                      (("-H", "Range: bytes=0-99"), base + "/pkg.qar"), (("-X", "DELETE"), base + "/")]:
        assert curl(*args, url=url) == b"200", args
        with open(out, "rb") as f:
            assert f.read() == pkg, args
    head = sb.run(["curl", "-s", "-I", base + "/"], timeout=20)
    assert head.stdout.startswith(b"HTTP/1.1 200 OK\r\n")
    assert f"Content-Length: {len(pkg)}\r\n".encode() in head.stdout

    # Two downloads at once, slowed so that they overlap.
    outs = [os.path.join(sb.root, f"par{i}") for i in range(2)]
    par = sb.run(["sh", "-c", " & ".join(
        f"curl -s --limit-rate 2M -o {o} {base}/{i}" for i, o in enumerate(outs)) + " & wait"], timeout=30)
    assert par.returncode == 0
    for o in outs:
        with open(o, "rb") as f:
            assert f.read() == pkg

    assert bridge.wait(timeout=30) == 0, bridge.stderr.read()
    assert emu.package(install["seq"]) == pkg
    c = sb.run(["curl", "-s", "-o", "/dev/null", base + "/"], timeout=10)
    assert c.returncode == 7


# The follower, driven by scripted QueryApplication replies while the install
# call is held open long enough for every pass.
FOLLOWER_CASES = {
    "quarter downloaded then failed": (
        [reply(record(DOWNLOADING, (512, 2048))), reply(record(FAILED))],
        b"\x1b[2K\r| Downloading: 25.00 (512/2048)\x1b[2K\r/ Failed\x1b[2K\r", 2),
    "five installing then failed": (
        [reply(record(INSTALLING))] * 5 + [reply(record(FAILED))],
        b"\x1b[2K\r| Installing\x1b[2K\r/ Installing\x1b[2K\r- Installing\x1b[2K\r\\ Installing"
        b"\x1b[2K\r| Installing\x1b[2K\r/ Failed\x1b[2K\r", 6),
    "two records: the first counts": (
        [reply(record(PAUSED, appid="other.app"), record(INSTALLED))],
        b"\x1b[2K\r| Paused\x1b[2K\r", 1),
    "status number without a name": (
        [reply(record(9)), reply(record(PAUSED))],
        b"\x1b[2K\r| \x1b[2K\r/ Paused\x1b[2K\r", 2),
    "empty info_list": ([reply()], b"\x1b[2K\r", 1),
    "query fails": ([{"error": {"code": "UNAVAILABLE", "message": "busy"}}], b"\x1b[2K\r", 1),
}


@pytest.mark.parametrize("case", FOLLOWER_CASES)
def test_follower_output(sb, case):
    steps, want, queries = FOLLOWER_CASES[case]
    emu = start(sb, {"methods": {"QueryApplication": steps,
                                 "Install": {"device": True, "delay_ms": 2500}},
                     "install": {"installing_ms": 0}})
    r = sb.bridge("install", "--uid", "u3", "--pkgId", APP, input=b"pkg", timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout == want
    qs = calls_of(emu, "QueryApplication")
    assert len(qs) == queries  # the follower stopped by itself
    assert all(metadata(q, "x_qrlapi_uid") == ["u3"] for q in qs)


# status ------------------------------------------------------------------

STATUS_CASES = {
    "installed": ([reply(record(INSTALLED))], 0, b"Installed", b""),
    "two records": ([reply(record(DOWNLOADING, (1, 2), appid="x"), record(FAILED))], 0, b"Downloading", b""),
    "unnamed number": ([reply(record(7))], 0, b"", b""),
    "empty info_list": ([reply()], 1, b"cmd: ", b"Error: don't find app info.\n"),
    "call fails": ([{"error": {"code": "NOT_FOUND", "message": "gone"}}], 1, b"cmd: ",
                   b"Error: rpc error: code = NotFound desc = gone\n"),
}


@pytest.mark.parametrize("case", STATUS_CASES)
def test_status(sb, case):
    steps, code, out, err = STATUS_CASES[case]
    emu = start(sb, {"methods": {"QueryApplication": steps}})
    r = sb.bridge("status", "com.a", "extra", "--uid", "u1", timeout=30)
    assert r.returncode == code, r.stderr
    if code == 0:
        assert r.stdout == out and r.stderr == err
    else:
        assert r.stdout.startswith(out) and r.stderr.startswith(err), (r.stdout, r.stderr)
    [q] = emu.calls()
    assert wire_fields(q["raw_hex"]) == [(1, 2, b"com.a")]
    assert metadata(q, "x-qm-user-id") == ["u1"] and metadata(q, "x_qrlapi_uid") == ["u1"]


# resume and uninstall ----------------------------------------------------

WIRE_CASES = {
    "resume": (["resume", "com.a", "--uid", "u1"], "Resume", [(1, 2, b"com.a"), (2, 2, b"u1")], "u1"),
    "resume, empty uid": (["resume", "com.a", "more"], "Resume", [(1, 2, b"com.a")], ""),
    "uninstall keeps data": (["uninstall", "com.a", "--uid", "u2"], "Uninstall", [(1, 2, b"com.a")], "u2"),
    "uninstall deletes data": (["uninstall", "--delete-data", "com.a", "x", "--uid", "u2"], "Uninstall",
                               [(1, 2, b"com.a"), (2, 0, 1)], "u2"),
}


@pytest.mark.parametrize("case", WIRE_CASES)
def test_resume_and_uninstall_wire(sb, case):
    args, method, fields, uid = WIRE_CASES[case]
    emu = start(sb, {"methods": {method: {"reply": {}}}})
    r = sb.bridge(*args, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    [c] = emu.calls()
    assert c["method"] == method
    assert wire_fields(c["raw_hex"]) == fields
    assert metadata(c, "x-qm-user-id") == [uid] and metadata(c, "x_qrlapi_uid") == [uid]


@pytest.mark.parametrize("command", ["resume", "uninstall"])
def test_resume_and_uninstall_errors(sb, command):
    method = command.capitalize()
    emu = start(sb, {"methods": {method: {"error": {"code": "FAILED_PRECONDITION",
                                                    "message": "app com.a is not paused"}}}})
    r = sb.bridge(command, "com.a", "--uid", "u1", timeout=30)
    assert r.returncode == 1
    assert r.stderr.startswith(
        b"Error: rpc error: code = FailedPrecondition desc = app com.a is not paused\n"), r.stderr
    assert r.stdout.startswith(b"cmd: ")
    assert len(emu.calls()) == 1

    r = sb.bridge(command, timeout=30)
    assert r.returncode == 1
    assert r.stderr.startswith(b"Error: requires at least 1 arg(s), only received 0\n")
    assert len(emu.calls()) == 1  # no call without an application id
