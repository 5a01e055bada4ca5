"""The system API connection as the built executable makes it.

What only a whole process shows: how a failure to load the certificates
ends the process, that an unreachable service keeps a command waiting, which
transport the override address picks, and what reaches the device's wire
(checked at the emulator's records, not through the bridge's own decoder).
"""

import shutil
import time

import pytest

from emulator import CERTS_DIR, Emulator, host_path, make_certs
from harness import BIN, Sandbox, wait_until

ENV = "QRLAPP_API_GATEWAY_ADDRESS"
APP = "com.example.app"
SSH_CMD = "status com.example.app"  # echoed only on the "cmd:" line of a failed command
INSTALLED = {"methods": {"QueryApplication": {"reply": {"infoList": [{"appid": APP, "status": "Installed"}]}}}}


def certs(sb, name):
    return host_path(sb, f"{CERTS_DIR}/{name}")


def user_metadata(call):
    """The metadata the bridge itself put on the call (not gRPC's own)."""
    return [tuple(kv) for kv in call["metadata"]
            if kv[0] != "user-agent" and not kv[0].startswith("grpc-") and not kv[0].startswith(":")]


# Certificates ---------------------------------------------------------------

def no_certificates(sb):
    shutil.rmtree(host_path(sb, CERTS_DIR))


def ca_without_certificate(sb):
    shutil.copyfile(certs(sb, "app.key"), certs(sb, "box.crt"))


def key_of_another_certificate(sb):
    make_certs(sb, "/qrlapp/other")
    shutil.copyfile(host_path(sb, "/qrlapp/other/app.key"), certs(sb, "app.key"))


CERT_FAILURES = {  # how the files are spoilt, the command, the one line on standard error
    "no certificates": (no_certificates, ["status", APP, "--uid", "u1"],
                        f"open {CERTS_DIR}/app.crt: No such file or directory"),
    "CA file without a certificate": (ca_without_certificate, ["resume", APP],
                                      f"credentials: no CA certificate found in {CERTS_DIR}/box.crt"),
    "key of another certificate": (key_of_another_certificate, ["uninstall", "--delete-data", APP],
                                   f"tls: private key in {CERTS_DIR}/app.key does not match "
                                   f"the certificate in {CERTS_DIR}/app.crt"),
}


@pytest.mark.parametrize("override", [False, True], ids=["socket", "override"])
@pytest.mark.parametrize("case", CERT_FAILURES)
def test_certificate_failure_ends_the_process_with_status_2(case, override):
    spoil, args, text = CERT_FAILURES[case]
    with Sandbox() as sb:
        # A device that would answer (the emulator also writes the
        # bridge's certificates): the failure is the files', not the dial's.
        emu = Emulator(sb, scenario=INSTALLED, tcp=override)
        spoil(sb)
        env = sb.env(SSH_ORIGINAL_COMMAND=SSH_CMD, **({ENV: emu.address} if override else {}))
        r = sb.bridge(*args, env=env, timeout=20)
        assert (r.returncode, r.stdout, r.stderr.decode()) == (2, b"", text + "\n")
        assert emu.calls() == []
        emu.stop()


# Unreachable service ----------------------------------------------------------

# Each prepares a sandbox; returns the bridge's extra environment and the
# emulator, if one runs.
def nothing_listens_on_the_socket(sb):
    make_certs(sb)
    return {}, None


def nothing_listens_on_the_override(sb):
    make_certs(sb)
    return {ENV: "127.0.0.1:9"}, None


def server_of_another_ca(sb):
    # The device is up, but its certificate is not of the CA the bridge
    # trusts: every handshake fails and is tried again.
    emu = Emulator(sb)
    make_certs(sb, "/qrlapp/other")
    shutil.copyfile(host_path(sb, "/qrlapp/other/box.crt"), certs(sb, "box.crt"))
    return {}, emu


UNREACHABLE = {
    "nothing listens on the socket": nothing_listens_on_the_socket,
    "nothing listens at the override address": nothing_listens_on_the_override,
    "TLS handshake refused": server_of_another_ca,
}
WAIT = 3.0


def test_unreachable_service_keeps_the_command_waiting():
    # The cases run side by side, each in a sandbox of its own, and share
    # one wait.
    runs = {}
    try:
        for name, prepare in UNREACHABLE.items():
            sb = Sandbox()
            runs[name] = [sb, None, None]
            extra, runs[name][1] = prepare(sb)
            runs[name][2] = sb.spawn([BIN, "status", APP, "--uid", "u1"],
                                     env=sb.env(SSH_ORIGINAL_COMMAND=SSH_CMD, **extra))
        time.sleep(WAIT)
        for name, (sb, emu, p) in runs.items():
            assert p.poll() is None, f"{name}: ended with {p.returncode}: {sb.stop(p)}"
            out, err = sb.stop(p)  # killed by the test
            # Nothing reported: the transport's own log lines about failed
            # handshakes may stand on standard error, no error report.
            assert out == b"" and b"Error:" not in err and b"cmd:" not in err, (name, out, err)
            if emu is not None:
                assert emu.calls() == [], name
    finally:
        for sb, _, _ in runs.values():
            sb.close()


def test_a_waiting_command_goes_on_when_the_service_comes_up():
    with Sandbox() as sb:
        make_certs(sb)
        p = sb.spawn([BIN, "status", APP, "--uid", "u1"])
        time.sleep(2)
        assert p.poll() is None
        emu = Emulator(sb, scenario=INSTALLED, with_certs=False)
        # The channel's backoff decides when it tries again: within seconds.
        wait_until(lambda: p.poll() is not None, timeout=30, what="the status command to finish")
        out, err = p.stdout.read(), p.stderr.read()
        assert (p.returncode, out, err) == (0, b"Installed", b"")
        [call] = emu.calls()
        assert call["method"] == "QueryApplication"
        emu.stop()


# Transport and user metadata ----------------------------------------------------

TRANSPORTS = {  # override (None: unset; "tcp": the emulator's address), --uid, TLS expected
    "socket, override unset": (None, "u1", True),
    "socket, override empty": ("", "1000", True),
    "override": ("tcp", "u2", False),
    "override, empty uid": ("tcp", "", False),
}


@pytest.mark.parametrize("case", TRANSPORTS)
def test_transport_and_user_metadata(case):
    override, uid, tls = TRANSPORTS[case]
    with Sandbox() as sb:
        # The emulator writes the bridge's certificates also for plain TCP:
        # they must load, though the connection does not use them.
        emu = Emulator(sb, scenario=INSTALLED, tcp=not tls)
        env = sb.env(**{ENV: emu.address if override == "tcp" else override})
        r = sb.bridge("status", APP, "--uid", uid, env=env, timeout=20)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"Installed", b"")
        [call] = emu.calls()
        assert user_metadata(call) == [("x-qm-user-id", uid), ("x_qrlapi_uid", uid)]
        if tls:
            assert call["authority"] == "localhost"
            assert call["peer_identity"] == ["tandrel"]  # the client certificate was shown
        else:
            assert call["authority"] == emu.address
            assert call["peer"].startswith("ipv4:127.0.0.1:")
            assert call["peer_identity"] == []
        emu.stop()


# A user id that cannot be sent --------------------------------------------------

BAD_UID = (b"Error: rpc error: code = Internal desc = header key \"x-qm-user-id\" "
           b"contains value with non-printable ASCII characters\n")


@pytest.mark.parametrize("args", [["status", APP], ["resume", APP], ["uninstall", APP]],
                         ids=lambda a: a[0])
def test_user_id_with_a_line_feed_fails_the_command(args):
    with Sandbox() as sb:
        emu = Emulator(sb, scenario=INSTALLED)
        r = sb.bridge(*args, "--uid", "u\n1", env=sb.env(SSH_ORIGINAL_COMMAND=SSH_CMD), timeout=20)
        assert r.returncode == 1, r.stderr
        assert r.stderr.startswith(BAD_UID), r.stderr
        assert f"\nUsage:\n  tandrel {args[0]} <pkgId> [flags]\n".encode() in r.stderr  # then the usage text
        assert r.stdout == f"cmd:  {SSH_CMD}\n".encode()
        assert emu.calls() == []
        emu.stop()
