"""devshell and build through the executable: the front end's argument and
flag handling around them, exit statuses and reports, with stand-in docker
and buildah programs (tests/fixtures/containers/standin.sh) that record each
run.  The real tar is used."""

import io
import os
import shutil
import subprocess
import tarfile

import pytest

BIN = os.environ["TANDREL_BIN"]
STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "containers", "standin.sh")
DEFAULT_HOST = "unix:///qrlapp/run/qrl-docker/docker.sock"
SOURCES = '{"insecureRegistries":["%s"]}' % os.environ["TANDREL_PUBLIC_REGISTRY_HOST"]
PUSH = "docker://registry.{}.{}:5000/".format(os.environ["TANDREL_SELF_APP_ID"], os.environ["TANDREL_APP_DOMAIN"])


class Bridge:
    def __init__(self, root):
        self.root = str(root)
        self.record = os.path.join(self.root, "record")
        self.tmpdir = os.path.join(self.root, "tmp")
        bindir = os.path.join(self.root, "bin")
        for d in (self.record, self.tmpdir, bindir):
            os.mkdir(d)
        for name in ("docker", "docker-compose", "buildah"):
            os.symlink(os.path.realpath(STANDIN), os.path.join(bindir, name))
        self.env = {
            "PATH": bindir + ":/usr/bin:/bin",
            "STANDIN_RECORD": self.record,
            "TMPDIR": self.tmpdir,
        }

    def run(self, args, stdin=b"", exits="", **env):
        e = dict(self.env, STANDIN_EXIT=exits)
        e.update(env)
        e = {k: v for k, v in e.items() if v is not None}
        return subprocess.run([BIN, *args], input=stdin, env=e, capture_output=True, timeout=60, cwd=self.root)

    def runs(self):
        out = []
        n = 1
        while os.path.isdir(os.path.join(self.record, str(n))):
            d = os.path.join(self.record, str(n))

            def read(name):
                with open(os.path.join(d, name), "rb") as f:
                    return f.read()

            out.append({
                "prog": read("prog").decode().strip(),
                "argv": [a.decode() for a in read("argv").split(b"\0")[:-1]],
                "env": [a.decode() for a in read("env").split(b"\0") if a],
                "cwd": read("cwd").decode().strip(),
            })
            n += 1
        return out


@pytest.fixture
def bridge(tmp_path):
    return Bridge(tmp_path)


@pytest.mark.parametrize("args,env,want", [
    (["devshell", "a.b.c", "--", "sh", "-c", "echo hi"], {"DOCKER_HOST": "tcp://10.0.0.1:2375"},
     ["-H", "tcp://10.0.0.1:2375", "exec", "-ti", "abc-app-1", "sh", "-c", "echo hi"]),
    (["devshell", "a.b.c"], {}, ["-H", DEFAULT_HOST, "exec", "-ti", "abc-app-1"]),
    (["devshell", "a.b.c"], {"DOCKER_HOST": ""}, ["-H", DEFAULT_HOST, "exec", "-ti", "abc-app-1"]),
    (["devshell", "--uid", "7", "a.b.c", "--userapp", "--", "-x", "--"], {},
     ["-H", DEFAULT_HOST, "exec", "-ti", "7abc-app-1", "-x", "--"]),
    (["devshell", "a.b.c", "--uid=7", "ls"], {}, ["-H", DEFAULT_HOST, "exec", "-ti", "abc-app-1", "ls"]),
])
def test_devshell_argument_vector(bridge, args, env, want):
    r = bridge.run(args, **env)
    assert r.returncode == 0, r.stderr
    runs = bridge.runs()
    assert [(x["prog"], x["argv"]) for x in runs] == [("docker", want)]


def test_devshell_child_failure_is_exit_1(bridge):
    r = bridge.run(["devshell", "a.b.c", "false"], exits="3")
    assert r.returncode == 1
    assert r.stderr.startswith(b"Error: exit status 3\n")
    assert r.stdout == b"cmd:  \n"


@pytest.mark.parametrize("args,message", [
    (["devshell", "a.b.c", "-x"], b"Error: unknown shorthand flag: "),
    (["devshell"], b"Error: requires at least 1 arg(s), only received 0\n"),
    (["build"], b'Error: required flag(s) "tag" not set\n'),
])
def test_rejected_before_running(bridge, args, message):
    r = bridge.run(args, SSH_ORIGINAL_COMMAND="tandrel " + " ".join(args))
    assert r.returncode == 1
    assert r.stderr.startswith(message)
    assert r.stdout == ("cmd:  tandrel " + " ".join(args) + "\n").encode()
    assert bridge.runs() == []
    assert os.listdir(bridge.tmpdir) == []


def context():
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        info = tarfile.TarInfo("Dockerfile")
        data = b"FROM scratch\n"
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


@pytest.mark.parametrize("flag", [["-t", "team/app:1.0"], ["--tag=team/app:1.0"], ["x", "--tag", "team/app:1.0", "y"]])
def test_build_steps(bridge, flag):
    r = bridge.run(["build", *flag], stdin=context(), BUILDAH_ISOLATION="oci")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Dockerfile\n"  # tar -xvf; the stand-ins print nothing
    runs = bridge.runs()
    assert [x["argv"] for x in runs] == [
        ["build", "--layers", "-t", "team/app:1.0", "-f", "Dockerfile", "."],
        ["push", "--tls-verify=false", "team/app:1.0", PUSH + "team/app:1.0"],
    ]
    assert os.path.dirname(runs[0]["cwd"]) == bridge.tmpdir
    assert runs[1]["cwd"] == bridge.root
    for x in runs:
        assert "BUILD_REGISTRY_SOURCES=" + SOURCES in x["env"]
        assert [e for e in x["env"] if e.startswith("BUILDAH_ISOLATION=")] == ["BUILDAH_ISOLATION=chroot"]
    assert os.listdir(bridge.tmpdir) == []


def test_build_failure_is_exit_1(bridge):
    r = bridge.run(["build", "-t", "t"], stdin=context(), exits="0 4")
    assert r.returncode == 1
    assert r.stderr.startswith(b"Error: exit status 4\n")
    assert r.stdout == b"Dockerfile\ncmd:  \n"
    assert len(bridge.runs()) == 2
    assert os.listdir(bridge.tmpdir) == []
