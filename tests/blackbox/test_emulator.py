"""The device emulator does what the bridge's tests rely on.

Driven with the test's own gRPC client (python3-grpcio) and hand-encoded
protobuf bytes, so nothing here shares code with the bridge's client.
"""

import json
import os
import subprocess
import threading
import time

import grpc
import pytest

from emulator import EMULATOR, Emulator, host_path, make_certs, pb_bytes, pb_varint, wire_fields
from harness import Sandbox, wait_until

PKG_HOST = "pkg.example.test"
PKG_PORT = 8089
APPID = "com.example.pkg"

# A package server with exact control of the response framing, run inside
# the sandbox's network.  Arguments: mode, port, body file, pieces, pause
# (seconds between pieces), request log.
PKG_SERVER = r"""
import socket, sys, time
mode, port, body_file, pieces, pause, log = sys.argv[1:]
port, pieces, pause = int(port), int(pieces), float(pause)
body = open(body_file, "rb").read()
step = -(-len(body) // pieces)
parts = [body[i:i + step] for i in range(0, len(body), step)]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(8)
while True:
    c, _ = s.accept()
    req = b""
    while b"\r\n\r\n" not in req:
        d = c.recv(4096)
        if not d:
            break
        req += d
    with open(log, "ab") as f:
        f.write(req)
    try:
        if mode == "404":
            c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        elif mode == "chunked":
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            for p in parts:
                time.sleep(pause)
                c.sendall(b"%x\r\n%s\r\n" % (len(p), p))
            c.sendall(b"0\r\n\r\n")
        else:
            head = b"HTTP/1.1 200 OK\r\n"
            if mode != "close":
                head += b"Content-Length: %d\r\n" % len(body)
            c.sendall(head + b"Connection: close\r\n\r\n")
            for i, p in enumerate(parts):
                time.sleep(pause)
                if mode == "short" and i == len(parts) - 1:
                    break
                c.sendall(p)
                if mode == "stall":
                    time.sleep(60)
    except OSError:
        pass
    c.close()
"""


def start_pkg_server(sb, mode, body, pieces=4, pause=0.4):
    body_file = os.path.join(sb.root, "pkg.bin")
    log = os.path.join(sb.root, "pkg-requests.log")
    with open(body_file, "wb") as f:
        f.write(body)
    sb.set_host(PKG_HOST, "127.0.0.1")
    sb.spawn(["/usr/bin/python3", "-c", PKG_SERVER, mode, str(PKG_PORT), body_file,
              str(pieces), str(pause), log])
    wait_until(lambda: f":{PKG_PORT}".encode() in sb.run(["ss", "-ltn"]).stdout,
               what="the package server")
    return log


def app_records(response):
    """QueryApplicationResponse bytes -> [{appid, status, progress, error_reason}]."""
    out = []
    for num, _, info in wire_fields(response):
        assert num == 1
        rec = {"appid": "", "status": 0, "progress": None, "error_reason": None}
        for n, _, v in wire_fields(info):
            if n == 1:
                rec["appid"] = v.decode()
            elif n == 2:
                rec["status"] = v
            elif n == 8:
                p = dict((k, val) for k, _, val in wire_fields(v))
                rec["progress"] = (p.get(1, 0), p.get(2, 0))
            elif n == 10:
                rec["error_reason"] = v.decode()
        out.append(rec)
    return out


def query(emu, *ids):
    return app_records(emu.call("QueryApplication", b"".join(pb_bytes(1, i) for i in ids)))


def install_future(emu, url, timeout=30):
    stub = emu.channel().unary_unary("/cloud.quorrel.apis.sys.PackageManager/Install")
    return stub.future(pb_bytes(2, url), timeout=timeout)


# Transport ------------------------------------------------------------------

@pytest.mark.parametrize("roots,pair,accepted", [
    ("/qrlapp/run/certs", "/qrlapp/run/certs", True),
    ("/qrlapp/run/certs", None, False),            # no client certificate
    ("/qrlapp/run/certs", "/qrlapp/other", False),  # client certificate of another CA
    ("/qrlapp/other", "/qrlapp/run/certs", False),  # server is not of the trusted CA
])
def test_tls_socket_requires_a_client_certificate_of_its_ca(roots, pair, accepted):
    with Sandbox() as sb:
        emu = Emulator(sb)
        make_certs(sb, "/qrlapp/other")

        def read(d, name):
            with open(host_path(sb, f"{d}/{name}"), "rb") as f:
                return f.read()
        creds = grpc.ssl_channel_credentials(
            read(roots, "box.crt"),
            read(pair, "app.key") if pair else None,
            read(pair, "app.crt") if pair else None)
        sock = host_path(sb, "/qrlapp/run/sys/qrl-apis.socket")
        with grpc.secure_channel("unix:" + sock, creds) as ch:
            stub = ch.unary_unary("/cloud.quorrel.apis.common.UserManager/QueryUserInfo")
            if accepted:
                assert stub(pb_bytes(1, "u1"), timeout=10) == pb_bytes(1, "u1")
                rec, = emu.calls()
                assert rec["authority"] == "localhost"
                assert rec["peer_identity"] == ["tandrel"]
            else:
                with pytest.raises(grpc.RpcError) as e:
                    stub(pb_bytes(1, "u1"), timeout=10)
                assert e.value.code() == grpc.StatusCode.UNAVAILABLE
                assert emu.calls() == []
        emu.stop()


def test_plain_tcp_and_user_roles():
    with Sandbox(net=False) as sb:
        emu = Emulator(sb, tcp=True, scenario={"admins": ["boss"]})
        assert emu.address.startswith("127.0.0.1:") and emu.port > 0
        # The bridge loads its key pair even with the override: they exist.
        assert os.path.exists(host_path(sb, "/qrlapp/run/certs/app.key"))
        for uid, role in [("boss", 1), ("worker", 0), ("", 0)]:
            fields = wire_fields(emu.call("QueryUserInfo", pb_bytes(1, uid) if uid else b""))
            assert (4, 0, 1) in fields if role else all(n != 4 for n, _, _ in fields)
        rec = emu.calls()[0]
        assert rec["peer"].startswith("ipv4:127.0.0.1:")
        assert rec["peer_identity"] == []
        emu.stop()


# The believable install ------------------------------------------------------

@pytest.mark.parametrize("framing", ["length", "chunked", "close"])
def test_install_downloads_while_the_call_is_in_progress(framing):
    body = os.urandom(200_000)
    with Sandbox() as sb:
        emu = Emulator(sb, scenario={"install": {"appid": APPID, "installing_ms": 1000}})
        log = start_pkg_server(sb, framing, body)
        assert query(emu, APPID) == []

        fut = install_future(emu, f"http://{PKG_HOST}:{PKG_PORT}")
        seen = []  # (status, progress, install call done)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            done = fut.done()
            recs = query(emu, APPID)
            if recs:
                seen.append((recs[0]["status"], recs[0]["progress"], done))
            if done:
                break
            time.sleep(0.05)
        assert fut.result() == b""

        statuses = [s for s, _, _ in seen]
        order = [s for i, s in enumerate(statuses) if i == 0 or statuses[i - 1] != s]
        assert order == [1, 3, 4], seen  # Downloading, Installing, Installed
        downloading = [p for s, p, _ in seen if s == 1]
        currents = [c for c, _ in downloading]
        assert currents == sorted(currents)
        partial = [(c, t) for c, t in downloading if 0 < c < len(body)]
        assert partial, seen
        for c, t in partial:
            assert t == (len(body) if framing == "length" else c)
        # The call was still open while bytes were missing.
        assert not any(done for s, p, done in seen if s == 1 and p[0] < len(body))
        assert all(p == (len(body), len(body)) for s, p, _ in seen if s == 3)
        assert seen[-1] == (4, None, True)

        rec, = [r for r in emu.calls() if r["method"] == "Install"]
        assert emu.package(rec["seq"]) == body
        with open(log, "rb") as f:
            req = f.read()
        assert req.startswith(b"GET / HTTP/1.1\r\n")
        assert f"\r\nHost: {PKG_HOST}:{PKG_PORT}\r\n".encode() in req
        emu.stop()


@pytest.mark.parametrize("mode,host,reason", [
    ("404", PKG_HOST, "unexpected HTTP status 404"),
    ("short", PKG_HOST, "connection closed early"),
    ("length", "nohost.example.test", "lookup nohost.example.test"),
])
def test_failed_download_fails_the_install(mode, host, reason):
    with Sandbox() as sb:
        emu = Emulator(sb, scenario={"install": {"appid": APPID}})
        start_pkg_server(sb, mode, b"x" * 1000, pieces=2, pause=0.1)
        with pytest.raises(grpc.RpcError) as e:
            install_future(emu, f"http://{host}:{PKG_PORT}/p").result()
        assert e.value.code() == grpc.StatusCode.UNAVAILABLE
        assert e.value.details().startswith("download failed: ")
        assert reason in e.value.details()
        rec, = query(emu, APPID)
        assert rec["status"] == 5 and reason in rec["error_reason"]
        call, = [r for r in emu.calls() if r["method"] == "Install"]
        assert emu.package(call["seq"]) is None
        emu.stop()


def test_cancelled_install_stops_the_download():
    with Sandbox() as sb:
        emu = Emulator(sb, scenario={"install": {"appid": APPID}})
        start_pkg_server(sb, "stall", b"y" * 100_000, pieces=4, pause=0.1)
        fut = install_future(emu, f"http://{PKG_HOST}:{PKG_PORT}")
        wait_until(lambda: any(r["progress"] and r["progress"][0] > 0 for r in query(emu, APPID)),
                   what="download progress")
        fut.cancel()
        wait_until(lambda: query(emu, APPID)[0]["status"] == 5, what="the install to fail")
        assert query(emu, APPID)[0]["error_reason"] == "cancelled"
        emu.stop()


# Device state ---------------------------------------------------------------

def test_resume_uninstall_and_query_act_on_the_device_state():
    apps = [{"appid": "p", "status": "Paused"}, {"appid": "i", "status": "Installed"},
            {"appid": "d", "status": "Downloading"}]
    with Sandbox() as sb:
        emu = Emulator(sb, scenario={"apps": apps})
        assert [r["appid"] for r in query(emu, "i", "missing", "p")] == ["i", "p"]
        cases = [  # method, request, expected code, (appid, status after; None: gone)
            ("Resume", pb_bytes(1, "p") + pb_bytes(2, "u1"), None, ("p", 4)),
            ("Resume", pb_bytes(1, "i"), None, ("i", 4)),
            ("Resume", pb_bytes(1, "d"), grpc.StatusCode.FAILED_PRECONDITION, ("d", 1)),
            ("Resume", pb_bytes(1, "missing"), grpc.StatusCode.NOT_FOUND, ("missing", None)),
            ("Uninstall", pb_bytes(1, "i") + pb_varint(2, 1), None, ("i", None)),
            ("Uninstall", pb_bytes(1, "i"), grpc.StatusCode.NOT_FOUND, ("i", None)),
            ("Uninstall", b"", grpc.StatusCode.NOT_FOUND, ("p", 4)),
        ]
        for method, raw, code, (appid, after) in cases:
            if code is None:
                assert emu.call(method, raw) == b""
            else:
                with pytest.raises(grpc.RpcError) as e:
                    emu.call(method, raw)
                assert e.value.code() == code, (method, raw)
            recs = query(emu, appid)
            assert [r["status"] for r in recs] == ([] if after is None else [after]), (method, raw)
        emu.stop()


# Scripts --------------------------------------------------------------------

RAW_REPLY = bytes.fromhex("0a0a0a01721007") + b"\xff"  # one record, then a stray byte


def test_scripted_steps_in_order_the_last_repeating():
    scenario = {
        "methods": {
            "QueryApplication": [
                {"reply": {"infoList": [
                    {"appid": "other", "status": 9},
                    {"appid": "second", "status": "Installed",
                     "downloadProgress": {"current": "512", "total": "2048"}}]}},
                {"reply": {}},
                {"error": {"code": "NotFound", "message": "no such app"}},
                {"reply_hex": RAW_REPLY.hex(), "delay_ms": 300},
            ],
            "Install": {"error": {"code": 7, "message": "denied"}},
            "Uninstall": {"error": {"code": "UNAVAILABLE", "message": "busy"}, "delay_ms": 200},
            "QueryUserInfo": {"reply": {"uid": "x", "role": "ROLE_ADMIN", "nickname": "n"}},
        },
    }
    with Sandbox() as sb:
        emu = Emulator(sb, scenario=scenario)
        ask = pb_bytes(1, "a")
        assert app_records(emu.call("QueryApplication", ask)) == [
            {"appid": "other", "status": 9, "progress": None, "error_reason": None},
            {"appid": "second", "status": 4, "progress": (512, 2048), "error_reason": None}]
        assert emu.call("QueryApplication", ask) == b""
        with pytest.raises(grpc.RpcError) as e:
            emu.call("QueryApplication", ask)
        assert (e.value.code(), e.value.details()) == (grpc.StatusCode.NOT_FOUND, "no such app")
        for _ in range(2):  # the last step repeats
            t0 = time.monotonic()
            assert emu.call("QueryApplication", ask) == RAW_REPLY
            assert time.monotonic() - t0 >= 0.3
        for method, code, details, min_delay in [
                ("Install", grpc.StatusCode.PERMISSION_DENIED, "denied", 0),
                ("Uninstall", grpc.StatusCode.UNAVAILABLE, "busy", 0.2)]:
            t0 = time.monotonic()
            with pytest.raises(grpc.RpcError) as e:
                emu.call(method, pb_bytes(2, "http://nowhere.example.test"))
            assert (e.value.code(), e.value.details()) == (code, details)
            assert time.monotonic() - t0 >= min_delay
        assert wire_fields(emu.call("QueryUserInfo", pb_bytes(1, "u"))) == [
            (1, 2, b"x"), (2, 2, b"n"), (4, 0, 1)]

        # Reload: new steps from their start, new records; a bad scenario
        # is refused and the one in force stays.
        emu.load({"apps": [{"appid": "a", "status": "Paused"}],
                  "methods": {"QueryApplication": {"device": True}}})
        assert [r["status"] for r in query(emu, "a")] == [2]
        with pytest.raises(ValueError, match="unknown method"):
            emu.load({"methods": {"Bogus": {"device": True}}})
        assert [r["status"] for r in query(emu, "a")] == [2]
        emu.stop()


@pytest.mark.parametrize("scenario,message", [
    ('{"methods": {"Bogus": {"device": true}}}', 'unknown method "Bogus"'),
    ('{"methods": {"Install": {"reply": {}, "error": {"code": 5}}}}', "exactly one of"),
    ('{"methods": {"Install": {"error": {"code": "NOPE"}}}}', "not an error code"),
    ('{"methods": {"Install": {"error": {"code": 0}}}}', "not an error code"),
    ('{"methods": {"QueryApplication": {"reply": {"nope": 1}}}}', "methods.QueryApplication.reply"),
    ('{"methods": {"Install": {"device": true, "delay": 5}}}', 'unknown member "delay"'),
    ('{"install": {"installing_ms": -1}}', "install.installing_ms"),
    ('{"admins": "boss"}', "admins"),
    ('{"methods": ', "scenario:"),
])
def test_bad_scenario_stops_the_start(tmp_path, scenario, message):
    path = tmp_path / "scenario.json"
    path.write_text(scenario)
    r = subprocess.run([EMULATOR, "serve", "--listen", "127.0.0.1:0", "--scenario", str(path)],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert r.returncode == 1
    assert message in r.stderr.decode()


# Call records ---------------------------------------------------------------

def test_call_records_hold_the_wire_bytes_and_metadata():
    scenario = {"methods": {"Install": {"reply": {}}}}
    # Uninstall with a length written in two bytes (0x83 0x00 = 3) and an
    # unknown field 99: a re-encoding would differ from what was sent.
    odd = bytes.fromhex("0a8300") + b"abc" + pb_varint(99, 1)
    cases = [  # method, request bytes, decoded request, metadata
        ("Install", pb_bytes(2, "http://h:1"), {"url": "http://h:1"},
         [("x-qm-user-id", "u1"), ("x_qrlapi_uid", "u1")]),
        ("Uninstall", b"", {}, [("x-qm-user-id", ""), ("x_qrlapi_uid", "")]),
        ("Uninstall", odd, {"appid": "abc"}, [("x-dup", "1"), ("x-dup", "2")]),
        ("QueryApplication", b"\x0a\x05ab", None, []),  # truncated: does not decode
    ]
    with Sandbox() as sb:
        emu = Emulator(sb, scenario=scenario)
        for method, raw, _, md in cases:
            try:
                emu.call(method, raw, metadata=md)
            except grpc.RpcError as e:
                if method == "QueryApplication":
                    assert e.code() == grpc.StatusCode.INVALID_ARGUMENT
        recs = emu.calls()  # read while the emulator runs
        assert [r["seq"] for r in recs] == [1, 2, 3, 4]
        for rec, (method, raw, decoded, md) in zip(recs, cases):
            assert rec["method"] == method
            assert rec["path"].endswith("/" + method) and rec["path"].startswith("/cloud.quorrel.apis.")
            assert rec["raw_hex"] == raw.hex()
            assert rec["request"] == decoded
            if decoded is None:
                assert rec["decode_error"]
            sent = [tuple(p) for p in rec["metadata"] if p[0] != "user-agent"]
            assert sent == md
        assert wire_fields(recs[0]["raw_hex"]) == [(2, 2, b"http://h:1")]
        emu.stop()
