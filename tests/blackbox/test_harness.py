"""The harness gives each test its own /qrlapp, /etc/hosts and network."""

import os

from harness import Sandbox


def test_private_qrlapp_hosts_and_network():
    with Sandbox() as sb:
        with open(os.path.join(sb.qrlapp, "marker"), "w") as f:
            f.write("mine")
        r = sb.run(["cat", "/qrlapp/marker"])
        assert r.stdout == b"mine"
        assert not os.path.exists("/qrlapp/marker")  # not visible outside

        sb.set_host("app.example.test", "127.0.0.1")
        r = sb.run(["getent", "hosts", "app.example.test"])
        assert r.returncode == 0 and r.stdout.startswith(b"127.0.0.1")

        h = sb.add_host("c1.example.test")
        srv = h.spawn(["socat", "-T5", "TCP-LISTEN:7777,reuseaddr", "SYSTEM:echo pong"])
        from harness import wait_until
        wait_until(lambda: h.run(["ss", "-ltn"]).stdout.find(b":7777") >= 0, what="listener")
        r = sb.run(["socat", "-T5", "-", "TCP:c1.example.test:7777"], timeout=10)
        assert r.stdout == b"pong\n"
        sb.stop(srv)
