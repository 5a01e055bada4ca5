"""End to end: `tandrel build` with the real tar and buildah, pushing to a real
image registry, and the pushed image read back over the registry's HTTP API.

Everything runs in a private mount and network namespace held open by a
sleeping process and entered with nsenter:
  - the loopback interface is brought up, so the registry can listen on
    127.0.0.1:5000 without meeting anything on the host;
  - a private hosts file maps the push destination's host name,
    registry.<SelfAppID>.<AppDomain>, to 127.0.0.1;
  - a tmpfs covers /var/lib/containers, where buildah keeps its blob cache
    whatever its storage configuration says.
buildah gets a private image store (vfs driver) through CONTAINERS_STORAGE_CONF
and an empty registries configuration through CONTAINERS_REGISTRIES_CONF; the
contexts are FROM scratch with one COPY, so no base image is downloaded.
Needs root, unshare and nsenter (util-linux), ip (iproute2), curl, buildah and
docker-registry.
"""

import gzip
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import time

import pytest

BIN = os.environ["TANDREL_BIN"]
REGISTRY_HOST = "registry.{}.{}".format(os.environ["TANDREL_SELF_APP_ID"], os.environ["TANDREL_APP_DOMAIN"])
STEP_TIMEOUT = 180  # seconds for any one child process
MANIFEST_TYPES = (
    "application/vnd.oci.image.manifest.v1+json",
    "application/vnd.docker.distribution.manifest.v2+json",
)
DOCKERFILE = b"FROM scratch\nCOPY hello /hello\n"


class Namespace:
    """A private mount and network namespace, kept alive by a sleeping process."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--mount", "--net", "sleep", "1800"])
        deadline = time.monotonic() + 10
        # unshare execs sleep once the namespaces exist.
        while self._netns() == os.readlink("/proc/self/ns/net"):
            if time.monotonic() > deadline:
                raise RuntimeError("namespace holder did not start")
            time.sleep(0.05)

    def _netns(self):
        try:
            return os.readlink(f"/proc/{self.holder.pid}/ns/net")
        except OSError:
            return os.readlink("/proc/self/ns/net")

    def argv(self, argv, cwd):
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", f"--wd={cwd}", "--"] + argv

    def run(self, argv, cwd="/", check=True, **kw):
        kw.setdefault("timeout", STEP_TIMEOUT)
        kw.setdefault("capture_output", True)
        r = subprocess.run(self.argv(argv, cwd), **kw)
        if check and r.returncode != 0:
            raise RuntimeError(f"{argv}: exit {r.returncode}: {r.stderr!r}")
        return r

    def close(self):
        self.holder.kill()
        self.holder.wait(timeout=10)


class Setup:
    def __init__(self, root, ns):
        self.root = root
        self.ns = ns
        self.tmpdir = os.path.join(root, "tmp")
        self.env = dict(os.environ)
        self.env.pop("SSH_ORIGINAL_COMMAND", None)
        self.env.update(
            CONTAINERS_STORAGE_CONF=os.path.join(root, "storage.conf"),
            CONTAINERS_REGISTRIES_CONF=os.path.join(root, "registries.conf"),
            TMPDIR=self.tmpdir,
        )

    def build(self, tag, context):
        return self.ns.run([BIN, "build", "-t", tag], cwd=self.root, check=False, input=context, env=self.env)

    def get(self, path, accept=()):
        """GET on the registry by its push host name: (status, content type, body)."""
        body = os.path.join(self.root, "body")
        headers = [a for t in accept for a in ("-H", f"Accept: {t}")]
        r = self.ns.run(
            ["curl", "-s", "-o", body, "-w", "%{http_code} %{content_type}", *headers,
             f"http://{REGISTRY_HOST}:5000{path}"],
            timeout=30,
        )
        code, _, ctype = r.stdout.decode().partition(" ")
        with open(body, "rb") as f:
            return int(code), ctype, f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def context_tar(files):
    """A build context: a tar archive of the given name -> bytes members."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


@pytest.fixture(scope="module")
def setup():
    root = tempfile.mkdtemp(prefix="tandrel-build-e2e.")
    for d in ("registry", "graph", "run", "tmp"):
        os.mkdir(os.path.join(root, d))
    write(os.path.join(root, "registry.yml"),
          "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
          f"    rootdirectory: {root}/registry\nhttp:\n  addr: 127.0.0.1:5000\n")
    write(os.path.join(root, "storage.conf"),
          f'[storage]\ndriver = "vfs"\nrunroot = "{root}/run"\ngraphroot = "{root}/graph"\n')
    write(os.path.join(root, "registries.conf"), "")
    write(os.path.join(root, "hosts"), f"127.0.0.1 localhost\n127.0.0.1 {REGISTRY_HOST}\n")

    ns = Namespace()
    registry = None
    try:
        ns.run(["ip", "link", "set", "lo", "up"])
        ns.run(["mount", "--bind", os.path.join(root, "hosts"), "/etc/hosts"])
        os.makedirs("/var/lib/containers", exist_ok=True)
        ns.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib/containers"])
        log = open(os.path.join(root, "registry.log"), "wb")
        registry = subprocess.Popen(ns.argv(["docker-registry", "serve", os.path.join(root, "registry.yml")], root),
                                    stdout=log, stderr=subprocess.STDOUT)
        log.close()
        s = Setup(root, ns)
        deadline = time.monotonic() + 30
        while True:
            try:
                if s.get("/v2/")[0] == 200:
                    break
            except RuntimeError:
                pass
            if time.monotonic() > deadline or registry.poll() is not None:
                with open(os.path.join(root, "registry.log"), "rb") as f:
                    raise RuntimeError(f"registry did not start: {f.read()!r}")
            time.sleep(0.1)
        yield s
    finally:
        if registry is not None:
            registry.terminate()
            try:
                registry.wait(timeout=10)
            except subprocess.TimeoutExpired:
                registry.kill()
                registry.wait(timeout=10)
        ns.close()
        shutil.rmtree(root, ignore_errors=True)


def test_build_pushes_image(setup):
    tag = "team/app:1.0"  # a repository path and a version: used unchanged
    r = setup.build(tag, context_tar({"Dockerfile": DOCKERFILE, "hello": b"hi\n"}))
    assert r.returncode == 0, r.stderr.decode()
    # tar -xvf lists the context on the caller's standard output.
    lines = r.stdout.decode().splitlines()
    assert "Dockerfile" in lines and "hello" in lines

    code, ctype, body = setup.get("/v2/team/app/manifests/1.0", accept=MANIFEST_TYPES)
    assert code == 200, body
    assert ctype in MANIFEST_TYPES
    manifest = json.loads(body)
    assert len(manifest["layers"]) == 1

    code, _, blob = setup.get("/v2/team/app/blobs/" + manifest["layers"][0]["digest"])
    assert code == 200
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(blob))) as layer:
        assert layer.extractfile("hello").read() == b"hi\n"

    assert os.listdir(setup.tmpdir) == []


def test_context_without_dockerfile(setup):
    r = setup.build("nodockerfile:1", context_tar({"Containerfile": DOCKERFILE}))
    assert r.returncode == 1
    # Unpacking ran; buildah's own complaint reached the caller; nothing pushed.
    assert "Containerfile" in r.stdout.decode().splitlines()
    assert "Dockerfile" in r.stderr.decode()
    assert r.stdout.endswith(b"cmd:  \n")
    assert setup.get("/v2/nodockerfile/manifests/1", accept=MANIFEST_TYPES)[0] == 404
    assert os.listdir(setup.tmpdir) == []
