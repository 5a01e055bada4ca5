"""A developer's walk through the emulated device, with real clients only.

The device runs as the README's main job runs it (rundevice.py), with
--isolated: its forwarded ports are on the loopback of a network namespace
of their own, the "workstation", and every client here (ssh, curl, rsync,
tar) runs in that namespace.  Nothing touches the host's network.

The walk, in order: install a package over ssh and read the progress line
off the output, status, uninstall; enrol a new key through the platform's
ingress and log in with it, as the guide has it; push and pull files through
the rsync relay; build an image and read it back from the registry; stop
the device and find nothing left behind.  A failed step shows the command,
its output and the logs of the services involved.
"""

import gzip
import io
import json
import os
import re
import subprocess
import tarfile

import pytest

from rundevice import (STEP_TIMEOUT, RunningDevice, pinned_namespaces, processes_in, running_device,
                       tail)

BUILD_TIMEOUT = 300
CLEAR = b"\x1b[2K\r"
PROGRESS = re.compile(rb"([|/\-\\]) Downloading: ([0-9]+\.[0-9]{2}) \(([0-9]+)/([0-9]+)\)")
MANIFEST_TYPES = ("application/vnd.oci.image.manifest.v1+json",
                  "application/vnd.docker.distribution.manifest.v2+json")


class Walk(RunningDevice):
    """The running device and the developer's clients of it."""

    def ssh(self, *words, input=b"", timeout=STEP_TIMEOUT):
        """ssh as the guide has it: the session's configuration and key."""
        return self.run(["ssh", "-F", self.info["ssh_config"], self.info["ssh_host_alias"], *words],
                        input=input, timeout=timeout)

    def ssh_with_only(self, key, *words):
        """ssh as the guide's key login has it: the device without the
        session key, offering `key` and no other; its outcome is that key's."""
        return self.run(["ssh", "-F", self.info["ssh_config"], "-o", "IdentitiesOnly=yes", "-i", key,
                         self.info["own_key_host_alias"], *words])

    def http(self, method, path, uid, body=None):
        """A request to the key service through the ingress as user `uid`
        (its password from the ready file); (status, body, the run)."""
        argv = ["curl", "-sS", "-u", f"{uid}:{self.info['passwords'][uid]}", "-X", method,
                "-o", "-", "-w", "\n%{http_code}"]
        if body is not None:
            argv += ["--data-binary", "@-"]
        r = self.run(argv + [self.info["ingress_url"] + path],
                     input=json.dumps(body).encode() if body is not None else b"")
        assert r.returncode == 0, self.report(r, "ingress", "keys")
        text, _, code = r.stdout.decode().rpartition("\n")
        return int(code), text, r

    def registry(self, path, accept=()):
        headers = [a for t in accept for a in ("-H", f"Accept: {t}")]
        r = self.run(["curl", "-sS", "-D", "/dev/stderr", *headers,
                      f"http://127.0.0.1:{self.info['ports']['registry']}{path}"])
        assert r.returncode == 0, self.report(r, "registry")
        return r

    def rsync(self, *args):
        return self.run(["rsync", *args], env={"RSYNC_PASSWORD": "not-checked"})

    def rsync_url(self, path):
        i = self.info
        return f"rsync://{i['container_host']}@127.0.0.1:{i['ports']['rsync']}/{i['module']}/{path}"


@pytest.fixture(scope="module")
def walk():
    with running_device(Walk) as dev:
        yield dev


def test_the_guide_names_what_the_walk_uses(walk):
    guide = walk.guide()
    i = walk.info
    for text in (f"D={os.path.dirname(i['ssh_config'])}",
                 f"install --uid u1 --pkgId {i['app']} < $D/",
                 f"tandrelctl sync $D/site {i['container']}::{i['module']}/site\n",
                 f"tandrelctl sync --watch $D/site {i['container']}::{i['module']}/site\n",
                 f"tandrelctl pull {i['container']}::{i['module']}/site $D/pulled\n",
                 f"-u u1:{i['passwords']['u1']} ", f"-u admin:{i['passwords']['admin']} ",
                 f"{i['ingress_url']}/normal/apply", f"{i['ingress_url']}/admin/review",
                 f"{i['ingress_url']}/admin/console\n", f"password {i['passwords']['admin']}\n",
                 i["ingress_url"].replace("://", f"://admin:{i['passwords']['admin']}@") + "/admin/console\n",
                 "ssh -F $D/ssh_config -o IdentitiesOnly=yes -i $D/mykey own-key version    # refused",
                 "tandrelctl build $D/context -t demo/app:1\n"):
        assert text in guide, guide


def test_the_developer_side_listens_only_on_loopback_forwarded_ports(walk):
    r = walk.run(["ss", "-Hltn"])
    assert r.returncode == 0, walk.report(r)
    listeners = sorted(line.split()[3] for line in r.stdout.decode().splitlines())
    expected = sorted(f"127.0.0.1:{p}" for p in walk.info["ports"].values())
    # The key service trusts its identity headers: no TCP port leads to it
    # but the ingress's.
    assert listeners == expected, r.stdout


def test_install_shows_progress_then_status_and_uninstall(walk):
    app = walk.info["app"]
    with open(walk.info["package"], "rb") as f:
        package = f.read()
    r = walk.ssh("install", "--uid", "u1", "--pkgId", app, input=package, timeout=120)
    assert r.returncode == 0, walk.report(r, "sshd", "emulator")
    # The progress line: redrawn in place, a frame, "Downloading", a percentage.
    assert r.stdout.startswith(CLEAR) and b"\n" not in r.stdout, walk.report(r, "emulator")
    progress = [m.groups() for m in PROGRESS.finditer(r.stdout)]
    percentages = [float(p) for _, p, _, _ in progress]
    assert len(set(percentages)) >= 3, walk.report(r, "emulator")
    assert percentages == sorted(percentages), walk.report(r)
    assert all(int(total) == len(package) for *_, total in progress), walk.report(r)
    frames = [f for f, *_ in progress]
    assert len(set(frames)) > 1, walk.report(r)

    r = walk.ssh("status", "--uid", "u1", app)
    assert (r.returncode, r.stdout) == (0, b"Installed"), walk.report(r, "emulator")

    r = walk.ssh("uninstall", "--uid", "u1", app)
    assert r.returncode == 0, walk.report(r, "emulator")
    r = walk.ssh("status", "--uid", "u1", app)
    # Gone; and the failure's "cmd:" line shows the command line that ssh sent.
    assert r.returncode == 1, walk.report(r, "emulator")
    assert b"don't find app info." in r.stderr, walk.report(r)
    assert r.stdout == f"cmd:  status --uid u1 {app}\n".encode(), walk.report(r)


def test_key_enrolment_ends_with_a_login(walk):
    key = os.path.join(walk.scratch, "walk_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "walk", "-f", key],
                   check=True, capture_output=True, timeout=STEP_TIMEOUT)
    with open(key + ".pub") as f:
        public = f.read().strip()

    # Refused before the review: the login offers this key alone, and the
    # session key (granted, in the same ssh_config) is not tried after it.
    r = walk.ssh_with_only(key, "version")
    assert r.returncode == 255 and b"Permission denied" in r.stderr, walk.report(r, "sshd")

    code, body, r = walk.http("POST", "/normal/apply", "u1", {"publicKey": public})
    assert (code, body) == (200, '{"status":"pending"}'), walk.report(r, "keys")
    code, body, r = walk.http("GET", "/admin/keys", "u1")
    assert code == 401, walk.report(r, "keys")  # not an administrator

    code, body, r = walk.http("GET", "/admin/keys", "admin")
    assert code == 200, walk.report(r, "keys")
    mine = [k for k in json.loads(body) if k["publicKey"] == public]
    assert [(k["uid"], k["deviceId"], k["status"]) for k in mine] == [("u1", "browser", "pending")], body
    r = walk.ssh_with_only(key, "version")
    assert r.returncode == 255 and b"Permission denied" in r.stderr, walk.report(r, "sshd")

    code, body, r = walk.http("POST", "/admin/review", "admin", {"publicKey": public})
    assert (code, body) == (200, ""), walk.report(r, "keys")
    code, body, r = walk.http("GET", "/admin/keys", "admin")
    assert [k["status"] for k in json.loads(body) if k["publicKey"] == public] == ["grant"], body

    r = walk.ssh_with_only(key, "version")
    assert r.returncode == 0, walk.report(r, "sshd", "keys")
    assert set(json.loads(r.stdout)) == {"commit", "date", "version"}, walk.report(r)


def tree(root):
    """{relative path: bytes} of every file under root."""
    out = {}
    for d, _, files in os.walk(root):
        for name in files:
            p = os.path.join(d, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


def test_rsync_push_and_pull_through_the_relay(walk):
    push = os.path.join(walk.scratch, "push")
    os.makedirs(os.path.join(push, "deep", "er"))
    files = {"a.txt": b"alpha\n", "deep/b.bin": bytes(range(256)) * 512, "deep/er/c": b"",
             "name with blanks": b"x\n"}
    for rel, data in files.items():
        with open(os.path.join(push, rel), "wb") as f:
            f.write(data)

    r = walk.rsync("-a", push + "/", walk.rsync_url("walk/"))
    assert r.returncode == 0, walk.report(r, "relay", "rsyncd")
    pull = os.path.join(walk.scratch, "pull")
    r = walk.rsync("-a", walk.rsync_url("walk/"), pull + "/")
    assert r.returncode == 0, walk.report(r, "relay", "rsyncd")
    assert tree(pull) == files

    # The name of a container that is not on the device gets the relay's error.
    bad = walk.rsync_url("walk/").replace(walk.info["container"] + ".", "absent.")
    r = walk.rsync("-a", bad, pull + "/")
    assert r.returncode != 0 and b"Internal error" in r.stderr, walk.report(r, "relay")


def test_build_pushes_an_image_to_the_registry(walk):
    hello = b"built on the device\n"
    context = os.path.join(walk.scratch, "context")
    os.makedirs(context)
    for name, data in (("Dockerfile", b"FROM scratch\nCOPY hello.txt /hello.txt\n"), ("hello.txt", hello)):
        with open(os.path.join(context, name), "wb") as f:
            f.write(data)
    # The bridge's build as plain tools reach it: tar's output piped into ssh.
    r = walk.run(["sh", "-c", 'tar -C "$1" -c . | ssh -F "$2" "$3" build -t walk/app:1', "sh",
                  context, walk.info["ssh_config"], walk.info["ssh_host_alias"]], timeout=BUILD_TIMEOUT)
    assert r.returncode == 0, walk.report(r, "sshd", "registry")
    assert b"hello.txt" in r.stdout, walk.report(r)  # tar -xvf on the device lists the context

    r = walk.registry("/v2/walk/app/manifests/1", accept=MANIFEST_TYPES)
    manifest = json.loads(r.stdout)
    assert len(manifest["layers"]) == 1, walk.report(r, "registry")
    r = walk.registry("/v2/walk/app/blobs/" + manifest["layers"][0]["digest"])
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(r.stdout))) as layer:
        assert layer.extractfile("hello.txt").read() == hello


def test_stopping_leaves_nothing_behind(walk):
    info = walk.info
    fds, ids = pinned_namespaces(info["namespace_pids"])
    try:
        assert processes_in(ids), "the device's namespaces hold no process while it runs"
        status = walk.stop()  # SIGINT, as Ctrl-C
        assert status == 0, tail(walk.err_path)
        with open(walk.err_path) as f:
            said = f.read().splitlines()
        assert said[-2:] == ["device: stopping (SIGINT)", "device: stopped; nothing left behind"], said
        assert processes_in(ids) == []
        assert not os.path.exists(info["root"])
        assert not os.path.exists(os.path.dirname(info["ssh_config"]))
    finally:
        for fd in fds:
            os.close(fd)
