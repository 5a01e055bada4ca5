"""The device emulator (tandrel-emulator) inside a harness Sandbox.

    from harness import Sandbox
    from emulator import Emulator

    with Sandbox() as sb:
        emu = Emulator(sb, scenario={"admins": ["u1"]})
        r = sb.bridge("status", "com.example.app", "--uid", "u1")
        rec = emu.wait_calls(1)[0]          # what the bridge sent
        wire_fields(rec["raw_hex"])         # [(1, 2, b"com.example.app")]

Emulator(sb, scenario=None, tcp=False, with_certs=True, listen="127.0.0.1:0")
    Starts the emulator in the sandbox and waits until it accepts calls.
    With with_certs, the CA "box.crt" (and box.key), "server.crt"/"server.key"
    (name "localhost") and the bridge's "app.crt"/"app.key" are created in
    /qrlapp/run/certs/ first.  Default transport: TLS on
    /qrlapp/run/sys/qrl-apis.socket, client certificate required.  tcp=True:
    plain gRPC on `listen` inside the sandbox's network; `emu.address` is then
    "127.0.0.1:PORT", the value for QRLAPP_API_GATEWAY_ADDRESS.  `scenario`
    is the scenario as a dict (format in tools/emulator/scenario.h: admins,
    install settings, initial app records, per-method steps of replies,
    errors, raw replies, delays).
emu.load(scenario)        replaces the scenario while running (steps start
                          over); raises when the emulator rejects it.
emu.calls()               every call so far, as dicts (tools/emulator/recorder.h):
                          seq, method, path, raw_hex, request, metadata
                          ([key, value] pairs), authority, peer, peer_identity.
emu.wait_calls(n)         waits until at least n calls are recorded.
emu.package(seq)          the bytes that Install call `seq` downloaded, or None.
emu.call(method, raw, metadata=(), timeout=10)
                          a direct call with raw request bytes (the test's own
                          client; it is recorded like any other); returns the
                          raw response bytes, raises grpc.RpcError.
emu.log()                 the emulator's standard error so far.
emu.stop()                stops it (the sandbox also does on close()).

make_certs(sb, dir)       a fresh, unrelated certificate set in sandbox path dir.
host_path(sb, path)       the host's path of a sandbox path under /qrlapp.

Protobuf wire helpers, for checking requests where the bytes are:
wire_fields(raw)          [(field number, wire type, value)] of the top level;
                          value is an int for varints and fixed, bytes for
                          length-delimited fields.  raw: bytes or hex text.
pb_varint(n, v), pb_bytes(n, b)   one encoded field.
"""

import json
import os
import shutil
import signal
import time

import harness
from harness import wait_until

EMULATOR = os.path.join(harness.BUILD_DIR, "tools", "emulator", "tandrel-emulator")
CERTS_DIR = "/qrlapp/run/certs"
SOCKET_PATH = "/qrlapp/run/sys/qrl-apis.socket"

PACKAGE_MANAGER = "/cloud.quorrel.apis.sys.PackageManager/"
USER_MANAGER = "/cloud.quorrel.apis.common.UserManager/"
METHOD_PATHS = {
    "Install": PACKAGE_MANAGER + "Install",
    "Uninstall": PACKAGE_MANAGER + "Uninstall",
    "Resume": PACKAGE_MANAGER + "Resume",
    "QueryApplication": PACKAGE_MANAGER + "QueryApplication",
    "QueryUserInfo": USER_MANAGER + "QueryUserInfo",
}


def host_path(sb, path):
    if path != "/qrlapp" and not path.startswith("/qrlapp/"):
        raise ValueError(f"{path} is not under /qrlapp")
    return sb.qrlapp + path[len("/qrlapp"):]


def make_certs(sb, directory=CERTS_DIR):
    sb.run_checked([EMULATOR, "certs", directory])


class Emulator:
    def __init__(self, sb, scenario=None, tcp=False, with_certs=True, listen="127.0.0.1:0"):
        self.sb = sb
        self.dir = os.path.join(sb.root, "emulator")
        os.makedirs(self.dir, exist_ok=True)
        self._scenario = os.path.join(self.dir, "scenario.json")
        self._calls = os.path.join(self.dir, "calls.jsonl")
        self._ready = os.path.join(self.dir, "ready.json")
        self._packages = os.path.join(self.dir, "packages")
        self._log = os.path.join(self.dir, "emulator.log")
        self._channel = None
        # A second emulator in the same sandbox starts from clean records.
        for p in (self._calls, self._ready):
            if os.path.exists(p):
                os.remove(p)
        shutil.rmtree(self._packages, ignore_errors=True)
        self._write_scenario(scenario or {})
        if with_certs:
            make_certs(sb, CERTS_DIR)
        argv = [EMULATOR, "serve", "--scenario", self._scenario, "--calls", self._calls,
                "--packages", self._packages, "--ready", self._ready]
        self.tcp = tcp
        if tcp:
            argv += ["--listen", listen]
        else:
            argv += ["--socket", SOCKET_PATH, "--certs", CERTS_DIR]
        self._log_file = open(self._log, "wb")
        self.proc = sb.spawn(argv, stdout=self._log_file, stderr=self._log_file)
        wait_until(lambda: os.path.exists(self._ready) or self.proc.poll() is not None,
                   timeout=20, what="the emulator to start")
        if self.proc.poll() is not None:
            raise RuntimeError(f"emulator failed to start: {self.log()}")
        ready = self._read_ready()
        self.port = ready["port"]
        self.address = f"127.0.0.1:{self.port}" if tcp else "unix://" + SOCKET_PATH
        self._generation = ready["generation"]
        self.pid = ready["pid"]

    # Scenario ----------------------------------------------------------

    def _write_scenario(self, scenario):
        tmp = self._scenario + ".tmp"
        with open(tmp, "w") as f:
            json.dump(scenario, f)
        os.replace(tmp, self._scenario)

    def _read_ready(self):
        with open(self._ready) as f:
            return json.load(f)

    def load(self, scenario, timeout=10):
        self._write_scenario(scenario)
        want = self._generation + 1
        os.kill(self.pid, signal.SIGHUP)
        wait_until(lambda: self._read_ready()["generation"] >= want, timeout=timeout,
                   what="the emulator to reload its scenario")
        ready = self._read_ready()
        self._generation = ready["generation"]
        if ready["error"]:
            raise ValueError(ready["error"])

    # Records -------------------------------------------------------------

    def calls(self):
        if not os.path.exists(self._calls):
            return []
        with open(self._calls) as f:
            # A line is written with one write(2); only whole lines count.
            return [json.loads(line) for line in f.read().splitlines(keepends=True)
                    if line.endswith("\n")]

    def wait_calls(self, n, timeout=10):
        wait_until(lambda: len(self.calls()) >= n, timeout=timeout, what=f"{n} emulator calls")
        return self.calls()

    def package(self, seq):
        p = os.path.join(self._packages, f"{seq}.pkg")
        if not os.path.exists(p):
            return None
        with open(p, "rb") as f:
            return f.read()

    def log(self):
        with open(self._log, "rb") as f:
            return f.read().decode(errors="replace")

    # Direct calls ------------------------------------------------------

    def channel(self):
        """A grpc channel to the emulator, with the bridge's certificates."""
        import grpc
        if self._channel is None:
            if self.tcp:
                if self.sb.net:
                    raise RuntimeError("the test's process cannot reach a TCP emulator "
                                       "inside the sandbox's network; use Sandbox(net=False)")
                self._channel = grpc.insecure_channel(self.address)
            else:
                def read(name):
                    with open(host_path(self.sb, f"{CERTS_DIR}/{name}"), "rb") as f:
                        return f.read()
                creds = grpc.ssl_channel_credentials(read("box.crt"), read("app.key"), read("app.crt"))
                self._channel = grpc.secure_channel("unix:" + host_path(self.sb, SOCKET_PATH), creds)
        return self._channel

    def call(self, method, raw=b"", metadata=(), timeout=10):
        stub = self.channel().unary_unary(METHOD_PATHS[method])
        return stub(raw, metadata=list(metadata), timeout=timeout)

    def stop(self):
        if self._channel is not None:
            self._channel.close()
            self._channel = None
        if self.proc.poll() is None:
            self.sb.stop(self.proc)
        self._log_file.close()


# Protobuf wire format -----------------------------------------------------

def _varint(raw, i):
    v, shift = 0, 0
    while True:
        if i >= len(raw):
            raise ValueError("truncated varint")
        b = raw[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, i


def wire_fields(raw):
    if isinstance(raw, str):
        raw = bytes.fromhex(raw)
    out, i = [], 0
    while i < len(raw):
        key, i = _varint(raw, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = _varint(raw, i)
        elif wt == 1:
            v, i = int.from_bytes(raw[i:i + 8], "little"), i + 8
        elif wt == 2:
            n, i = _varint(raw, i)
            v, i = raw[i:i + n], i + n
            if len(v) != n:
                raise ValueError("truncated field")
        elif wt == 5:
            v, i = int.from_bytes(raw[i:i + 4], "little"), i + 4
        else:
            raise ValueError(f"unsupported wire type {wt}")
        out.append((num, wt, v))
    return out


def _enc_varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def pb_varint(num, v):
    return _enc_varint(num << 3) + _enc_varint(v)


def pb_bytes(num, b):
    if isinstance(b, str):
        b = b.encode()
    return _enc_varint((num << 3) | 2) + _enc_varint(len(b)) + b
