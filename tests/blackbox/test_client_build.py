"""`tandrelctl build` against the emulated device: the tar that the client
sends, listed by the device's own `tar -xvf` (the bridge's unpack step
prints every member it unpacks), for a table of .dockerignore files; an
image built end to end and read back from the device's registry; the
upload bar on a terminal; the errors found before anything is sent.

buildah applies the ignore file again on the device, so only the tar itself
proves the client's rules; the image shows that the whole path works.
"""

import gzip
import io
import json
import os
import tarfile

import pexpect
import pytest

from ctl import admin, dev  # fixtures: pytest finds them by name in this module

BUILD_TIMEOUT = 300
MANIFEST_TYPES = ("application/vnd.oci.image.manifest.v1+json",
                  "application/vnd.docker.distribution.manifest.v2+json")
DOCKERFILE = "FROM scratch\nCOPY . /ctx/\n"
# The cases only read the tar's listing: an image of nothing builds fastest,
# and buildah's own reading of the ignore file cannot get in the way.
EMPTY_IMAGE = "FROM scratch\n"


def make_context(root, files, ignore=None, dockerfile=DOCKERFILE):
    os.makedirs(root)
    for rel, data in {"Dockerfile": dockerfile, **files}.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(data)
    if ignore is not None:
        with open(os.path.join(root, ".dockerignore"), "w") as f:
            f.write(ignore)


def sent(r, root):
    """The context paths that the device's tar listed while unpacking."""
    candidates = set()
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            candidates.add(os.path.relpath(os.path.join(d, name), root))
    listed = set()
    for line in r.stdout.decode(errors="replace").splitlines():
        name = line.strip().removeprefix("./").rstrip("/")
        if name in candidates:
            listed.add(name)
    return listed


FILES = {"main.c": "int main;\n", "README.md": "read me\n", "NOTES.md": "notes\n", "docs/a.md": "a\n",
         "docs/keep/b.md": "b\n", "src/x.tmp": "t\n", "src/deep/y.tmp": "t\n", "src/deep/z.c": "z\n",
         "secret.key": "k\n"}
ALL = {"Dockerfile", "main.c", "README.md", "NOTES.md", "docs", "docs/a.md", "docs/keep", "docs/keep/b.md",
       "src", "src/x.tmp", "src/deep", "src/deep/y.tmp", "src/deep/z.c", "secret.key"}

CASES = [
    # (case, .dockerignore, what is sent besides .dockerignore)
    ("none", None, ALL),
    ("comments and blanks", "# secret.key\n\n   \n#*.md\n", ALL),
    ("a star within one directory", "*.md\nsecret.*\n", ALL - {"README.md", "NOTES.md", "secret.key"}),
    ("double star", "**/*.tmp\n", ALL - {"src/x.tmp", "src/deep/y.tmp"}),
    ("an exception after a pattern", "*.md\n!README.md\n", ALL - {"NOTES.md"}),
    ("a directory and an exception inside it", "docs\n!docs/keep\n",
     ALL - {"docs/a.md"}),
    ("an exclusion after the exception wins", "!README.md\n*.md\n", ALL - {"README.md", "NOTES.md"}),
    ("the Dockerfile listed, and everything", "Dockerfile\n.dockerignore\n*\n", {"Dockerfile"}),
]


@pytest.mark.parametrize("case,ignore,want", CASES, ids=[c[0] for c in CASES])
def test_the_tar_sent_follows_the_ignore_file(dev, admin, case, ignore, want):
    root = os.path.join(admin.dir, "ctx-" + case.replace(" ", "-"))
    make_context(root, FILES, ignore, dockerfile=EMPTY_IMAGE)
    r = admin("build", root, "-t", "cases/ignore:1", timeout=BUILD_TIMEOUT)
    assert r.returncode == 0, admin.report(r, "sshd")
    expected = set(want) | ({".dockerignore"} if ignore is not None else set())
    assert sent(r, root) == expected, admin.report(r)


def test_an_image_built_end_to_end_lacks_the_ignored_files(dev, admin):
    root = os.path.join(admin.dir, "ctx-e2e")
    make_context(root, {"app/main.py": "print('hi')\n", "app/cache.pyc": "junk", "secret.env": "TOKEN=1\n",
                        "notes/todo.txt": "later\n"},
                 ignore="**/*.pyc\nsecret.env\nnotes\n")
    os.symlink("app/main.py", os.path.join(root, "entry.py"))
    os.chmod(os.path.join(root, "app", "main.py"), 0o750)
    r = admin("build", root, "-t", "e2e/app:1", timeout=BUILD_TIMEOUT)
    assert r.returncode == 0, admin.report(r, "sshd", "registry")

    port = dev.info["ports"]["registry"]
    r = dev.run(["curl", "-sS", *[a for t in MANIFEST_TYPES for a in ("-H", f"Accept: {t}")],
                 f"http://127.0.0.1:{port}/v2/e2e/app/manifests/1"])
    assert r.returncode == 0, dev.report(r, "registry")
    layers = json.loads(r.stdout)["layers"]
    members = {}
    for layer in layers:
        r = dev.run(["curl", "-sS", f"http://127.0.0.1:{port}/v2/e2e/app/blobs/{layer['digest']}"], timeout=120)
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(r.stdout))) as t:
            for m in t.getmembers():
                members[m.name.removeprefix("./").rstrip("/")] = m
    # Only what the client sent: the bridge's own stored archive is gone
    # before the build, so "COPY ." does not bring it along.
    files = {n for n, m in members.items() if not m.isdir()}
    assert files == {"ctx/Dockerfile", "ctx/.dockerignore", "ctx/app/main.py", "ctx/entry.py"}, sorted(members)
    assert members["ctx/entry.py"].issym() and members["ctx/entry.py"].linkname == "app/main.py"
    assert members["ctx/app/main.py"].mode & 0o777 == 0o750


def test_the_upload_bar_on_a_terminal_then_the_bridges_output(dev, admin):
    root = os.path.join(admin.dir, "ctx-bar")
    make_context(root, {"blob.bin": "x" * (3 << 20)})
    argv = admin.argv(["build", root, "-t", "bar/app:1"])
    child = pexpect.spawn(argv[0], argv[1:], env=admin.env(), timeout=BUILD_TIMEOUT)
    try:
        child.expect(r"Uploading context ctx-bar  [0-9.]+ [KMG]?i?B / 3\.0 MiB  100%  [0-9.]+ [KMG]?i?B/s  0:[0-9]{2}\r\n")
        child.expect(r"blob\.bin")  # the device's tar lists the context after the upload
        child.expect(pexpect.EOF)
    finally:
        child.close()
    assert child.exitstatus == 0, child.before

    # Without a terminal, no bar: standard error holds none of it.
    r = admin("build", root, "-t", "bar/app:2", timeout=BUILD_TIMEOUT)
    assert r.returncode == 0 and b"Uploading" not in r.stderr, admin.report(r)


def test_errors_before_anything_is_sent(dev, admin):
    root = os.path.join(admin.dir, "ctx-errors")
    os.makedirs(root)
    cases = [
        (["build", root, "-t", "x/y:1"], f"no Dockerfile in {root}"),
        (["build", root], 'required flag(s) "tag" not set'),
        (["build", root, "other", "-t", "x/y:1"], "build takes at most one directory"),
    ]
    for args, said in cases:
        r = admin(*args)
        assert r.returncode == 1 and said in r.stderr.decode(), admin.report(r)
    with open(os.path.join(root, "Dockerfile"), "w") as f:
        f.write(DOCKERFILE)
    with open(os.path.join(root, ".dockerignore"), "w") as f:
        f.write("[unclosed\n")
    r = admin("build", root, "-t", "x/y:1")
    assert r.returncode == 1 and b".dockerignore line 1: bad pattern" in r.stderr, admin.report(r)

    # A Dockerfile that buildah refuses: the bridge's status passes through.
    with open(os.path.join(root, ".dockerignore"), "w") as f:
        f.write("")
    with open(os.path.join(root, "Dockerfile"), "w") as f:
        f.write("NOT AN INSTRUCTION\n")
    r = admin("build", root, "-t", "x/y:1", timeout=BUILD_TIMEOUT)
    assert r.returncode == 1 and b"Error:" in r.stderr, admin.report(r)
