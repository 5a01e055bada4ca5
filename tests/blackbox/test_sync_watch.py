"""`tandrelctl sync --watch` against the emulated device: changes saved in
the directory appear in the container, bursts go in a few batches, an
outage of the relay loses nothing, and the watch ends as a developer
expects (Ctrl-C: status 0; the directory itself gone: status 1).
"""

import os
import signal
import subprocess
import threading
import time

import pytest

from ctl import ctl, dev  # fixtures: pytest finds them by name in this module
from harness import wait_until

ARRIVE = 20  # seconds for a change to reach the container (an outage's retries included)


class Watch:
    """A running watch; its output lines gathered as they come."""

    def __init__(self, ctl, *args):
        self.ctl = ctl
        self.proc = ctl.spawn("sync", "--watch", *args)
        self.out, self.err = [], []
        self._readers = [threading.Thread(target=self._read, args=(s, lines), daemon=True)
                         for s, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self._readers:
            t.start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line.decode(errors="replace").rstrip("\n"))

    def said(self):
        return f"stdout: {self.out!r}\nstderr: {self.err!r}"

    def wait_for_line(self, word, timeout=60):
        wait_until(lambda: any(word in line for line in self.out) or self.proc.poll() is not None,
                   timeout=timeout, what=f"a line with {word!r}")
        assert any(word in line for line in self.out), self.said()

    def batches(self):
        """The batch lines so far (not the full syncs)."""
        return [line for line in self.out if " sent " in line and "full sync" not in line]

    def stop(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("the watch did not end within 30 s of " + signal.Signals(sig).name)
        for t in self._readers:
            t.join(timeout=10)
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def watched(dev, ctl, request):
    """A directory under watch with --delete, and its copy's path on the device."""
    name = request.node.name
    src = os.path.join(dev.scratch, name)
    os.makedirs(os.path.join(src, "sub"))
    write(os.path.join(src, "sub", "first.txt"), "first")
    w = Watch(ctl, "--delete", src, f"{dev.info['container']}::{dev.info['module']}/{name}")
    try:
        w.wait_for_line("watching")
        yield w, src, os.path.join(dev.info["module_dir"], name)
    finally:
        w.close()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def content(path):
    try:
        with open(path) as f:
            return f.read()
    except (FileNotFoundError, NotADirectoryError):
        return None


def test_each_kind_of_change_appears(watched):
    w, src, dest = watched
    assert content(os.path.join(dest, "sub", "first.txt")) == "first", w.said()
    cases = [
        ("a write", lambda: write(os.path.join(src, "sub", "first.txt"), "second"),
         lambda: content(os.path.join(dest, "sub", "first.txt")) == "second"),
        ("a new directory with files", lambda: [write(os.path.join(src, "new", "deeper", f"f{i}"), str(i))
                                                for i in range(5)],
         lambda: all(content(os.path.join(dest, "new", "deeper", f"f{i}")) == str(i) for i in range(5))),
        ("a rename", lambda: os.rename(os.path.join(src, "new"), os.path.join(src, "renamed")),
         lambda: content(os.path.join(dest, "renamed", "deeper", "f4")) == "4"
         and not os.path.exists(os.path.join(dest, "new"))),
        ("a removal", lambda: os.remove(os.path.join(src, "sub", "first.txt")),
         lambda: not os.path.exists(os.path.join(dest, "sub", "first.txt"))),
    ]
    for what, act, arrived in cases:
        before = len(w.batches())
        act()
        wait_until(arrived, timeout=ARRIVE, what=f"{what} on the device\n{w.said()}")
        wait_until(lambda: len(w.batches()) > before, timeout=ARRIVE, what=f"the batch line of {what}")
    # One line per batch: local time, files sent and removed, size, time taken.
    assert all(line[:2].isdigit() and line[2] == ":" and " and removed " in line for line in w.batches()), w.said()
    assert w.stop() == 0, w.said()


def test_a_burst_goes_in_a_few_batches(watched):
    w, src, dest = watched
    before = len(w.batches())
    for i in range(1000):
        write(os.path.join(src, "burst", f"{i:04}.txt"), str(i))
    wait_until(lambda: all(os.path.exists(os.path.join(dest, "burst", f"{i:04}.txt")) for i in range(0, 1000, 37))
               and content(os.path.join(dest, "burst", "0999.txt")) == "999", timeout=60,
               what=f"the burst on the device\n{w.said()}")
    wait_until(lambda: sum(int(line.split(" sent ")[1].split()[0]) for line in w.batches()[before:]) >= 1000,
               timeout=ARRIVE, what=f"the batch lines of the burst\n{w.said()}")
    assert len(os.listdir(os.path.join(dest, "burst"))) == 1000
    assert len(w.batches()) - before <= 10, w.said()


def test_an_outage_of_the_relay_loses_no_change(dev, watched):
    w, src, dest = watched
    device_ns = str(dev.info["namespace_pids"][0])
    rule = ["INPUT", "-p", "tcp", "--dport", "873", "-j", "REJECT", "--reject-with", "tcp-reset"]

    def iptables(action):
        r = subprocess.run(["nsenter", "-t", device_ns, "-n", "--", "iptables", action, *rule],
                           capture_output=True, timeout=30)
        assert r.returncode == 0, r.stderr

    iptables("-I")
    try:
        write(os.path.join(src, "sub", "first.txt"), "during the outage")
        time.sleep(1)
        write(os.path.join(src, "made-during", "x"), "x")
        os.rename(os.path.join(src, "sub"), os.path.join(src, "moved"))
        # The failures are retried with back-off; the watch goes on.
        wait_until(lambda: any("failed" in line for line in w.err), timeout=ARRIVE,
                   what=f"a failed batch while the relay is away\n{w.said()}")
        time.sleep(2)
        assert w.proc.poll() is None, w.said()
    finally:
        iptables("-D")
    wait_until(lambda: content(os.path.join(dest, "moved", "first.txt")) == "during the outage"
               and content(os.path.join(dest, "made-during", "x")) == "x"
               and not os.path.exists(os.path.join(dest, "sub")), timeout=ARRIVE,
               what=f"the changes made during the outage\n{w.said()}")
    assert "hint: " in "\n".join(w.err), w.said()
    assert w.stop() == 0, w.said()


def test_ctrl_c_ends_with_status_0_and_the_directory_going_ends_with_1(dev, ctl):
    for how in ("ctrl-c", "removed", "moved"):
        src = os.path.join(dev.scratch, f"end-{how}")
        write(os.path.join(src, "f"), "x")
        w = Watch(ctl, src, f"{dev.info['container']}::{dev.info['module']}/end-{how}")
        try:
            w.wait_for_line("watching")
            if how == "ctrl-c":
                assert w.stop(signal.SIGINT) == 0, w.said()
                continue
            if how == "removed":
                subprocess.run(["rm", "-rf", src], check=True, timeout=30)
            else:
                os.rename(src, src + ".elsewhere")
            code = w.proc.wait(timeout=30)
            for t in w._readers:
                t.join(timeout=10)
            assert code == 1, w.said()
            assert any("was removed or moved away" in line for line in w.err), w.said()
        finally:
            w.close()
