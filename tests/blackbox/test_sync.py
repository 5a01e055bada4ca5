"""`tandrelctl sync` and `pull` against the emulated device: the real rsync,
the bridge's relay and the container's rsync daemon (module "data").

The daemon runs without chroot, so it stores a symbolic link's target with
the prefix "/rsyncd-munged/" and takes it off again when it sends the link
back; the device's copy is compared with that prefix removed.
"""

import os
import stat

from ctl import Ctl
from ctl import ctl, dev  # fixtures: pytest finds them by name in this module

MUNGED = b"/rsyncd-munged/"

# Names a developer's tree may hold: nested directories, blanks, UTF-8 and
# bytes that are not UTF-8 at all.
TREE = {
    b"index.html": b"<p>hello</p>\n",
    b"empty": b"",
    b"deep/er/est/data.bin": bytes(range(256)) * 1200,
    b"name with spaces/and more.txt": b"blanks\n",
    b"caf\xc3\xa9/\xe2\x98\x83.txt": b"snowman\n",
    b"bytes \xff\xfe/\x80.bin": b"\x00\x01\x02",
}
LINKS = {b"link-to-data": b"deep/er/est/data.bin", b"deep/up": b"../index.html", b"dangling": b"../../nowhere"}
EXECUTABLE = b"deep/run.sh"


def make_tree(root):
    root = os.fsencode(root)
    for rel, data in TREE.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for rel, target in LINKS.items():
        os.symlink(target, os.path.join(root, rel))
    with open(os.path.join(root, EXECUTABLE), "wb") as f:
        f.write(b"#!/bin/sh\necho run\n")
    os.chmod(os.path.join(root, EXECUTABLE), 0o755)


def snapshot(root, munged=False):
    """{relative path (bytes): (kind, content or link target, permission bits)}."""
    root = os.fsencode(root)
    out = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(d, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                target = os.readlink(path)
                if munged:
                    assert target.startswith(MUNGED), (rel, target)
                    target = target[len(MUNGED):]
                out[rel] = ("link", target, None)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", None, stat.S_IMODE(st.st_mode))
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read(), stat.S_IMODE(st.st_mode))
    return out


def on_device(dev, *parts):
    return os.path.join(dev.info["module_dir"], *parts)


def test_a_tree_arrives_byte_for_byte_and_comes_back(dev, ctl):
    src = os.path.join(dev.scratch, "tree")
    make_tree(src)
    want = snapshot(src)

    # PATH and its parents do not exist yet on the device.
    r = ctl("sync", src, f"{dev.info['container']}::{dev.info['module']}/rt/deep/er")
    assert r.returncode == 0, ctl.report(r, "relay", "rsyncd")
    files = sum(1 for kind, _, _ in want.values() if kind != "dir")
    assert r.stdout.decode().startswith(f"sent {files} files ("), ctl.report(r)
    assert snapshot(on_device(dev, "rt", "deep", "er"), munged=True) == want

    back = os.path.join(dev.scratch, "pulled", "not", "yet")
    r = ctl("pull", f"{dev.info['container']}::{dev.info['module']}/rt/deep/er", back)
    assert r.returncode == 0, ctl.report(r, "relay", "rsyncd")
    assert r.stdout.decode().startswith(f"received {files} files ("), ctl.report(r)
    assert snapshot(back) == want


def test_delete_exclude_and_what_is_never_sent(dev, ctl):
    src = os.path.join(dev.scratch, "rules")
    files = {".git/config": "[core]\n", "keep.txt": "k", "build.log": "log", "main.c.swp": "swap",
             "notes~": "backup", ".#main.c": "lock", "4913": "", "sub/.git/HEAD": "ref",
             "sub/code.c": "int x;\n", "node_modules/m/index.js": "js"}
    for rel, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
        with open(os.path.join(src, rel), "w") as f:
            f.write(data)
    target = f"{dev.info['container']}::{dev.info['module']}/rules"
    dest = on_device(dev, "rules")

    r = ctl("sync", "--exclude", "*.log", "--exclude", "node_modules", src, target)
    assert r.returncode == 0, ctl.report(r, "rsyncd")
    assert sorted(snapshot(dest)) == [b"keep.txt", b"sub", b"sub/code.c"]

    # Without --delete a file removed here stays there; with it, it goes.
    os.remove(os.path.join(src, "keep.txt"))
    r = ctl("sync", "--exclude", "*.log", "--exclude", "node_modules", src, target)
    assert r.returncode == 0, ctl.report(r, "rsyncd")
    assert os.path.exists(os.path.join(dest, "keep.txt"))
    r = ctl("sync", "--delete", "--exclude", "*.log", "--exclude", "node_modules", src, target)
    assert r.returncode == 0, ctl.report(r, "rsyncd")
    assert "removed 1 in" in r.stdout.decode(), ctl.report(r)
    assert sorted(snapshot(dest)) == [b"sub", b"sub/code.c"]

    r = ctl("sync", "--include-vcs", "--exclude", "*.log", "--exclude", "node_modules", src, target)
    assert r.returncode == 0, ctl.report(r, "rsyncd")
    assert os.path.exists(os.path.join(dest, ".git", "config"))
    assert os.path.exists(os.path.join(dest, "sub", ".git", "HEAD"))
    assert not os.path.exists(os.path.join(dest, "main.c.swp"))


def test_errors_say_which_hop_failed(dev, ctl):
    src = os.path.join(dev.scratch, "small")
    os.makedirs(src)
    with open(os.path.join(src, "f"), "w") as f:
        f.write("x")
    module = dev.info["module"]
    device = dev.info["client_device_add"][3]

    # The client's own errors: exit status 1, one line that says what to do.
    cases = [
        (["sync", src, f"demo:{module}"], "is not a sync target"),
        (["sync", os.path.join(src, "absent"), f"demo::{module}"], "give the directory whose contents to send"),
        (["sync", os.path.join(src, "f"), f"demo::{module}"], "not a directory"),
        (["pull", f"demo::{module}", os.path.join(src, "f")], "not a directory"),
    ]
    for args, said in cases:
        r = ctl(*args)
        assert r.returncode == 1 and said in r.stderr.decode(), ctl.report(r)

    # rsync's failures: its status and words pass through, with the hint.
    r = ctl("sync", src, f"absent::{module}")
    assert r.returncode == 5, ctl.report(r, "relay")
    err = r.stderr.decode()
    assert "@ERROR: Internal error" in err and "hint: the device's relay cannot reach the container \"absent\"" in err

    other = Ctl(dev, "od")
    other.add_device()
    other.ok("device", "set", device, "--domain", "elsewhere.test")
    r = other("sync", src, f"{dev.info['container']}::{module}")
    assert r.returncode == 5, other.report(r, "relay")
    assert "hint: the device's relay refused the container name " in r.stderr.decode(), other.report(r)

    other.ok("device", "set", device, "--domain", dev.info["container_host"].split(".", 1)[1], "--rsync-port", "1")
    r = other("sync", src, f"{dev.info['container']}::{module}")
    assert r.returncode == 10, other.report(r)
    assert "hint: nothing answers on the device's relay at 127.0.0.1:1" in r.stderr.decode(), other.report(r)
