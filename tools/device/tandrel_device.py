"""Runs the emulated device until SIGINT or SIGTERM, then tears it down.

    /usr/bin/python3 tools/device/tandrel_device.py [--build-dir DIR]
        [--ssh-port N] [--rsync-port N] [--registry-port N] [--http-port N]
        [--isolated] [--ready FILE]

Needs root.  Prints the guide on standard output once every service is up;
progress and errors go to standard error, and so do "stopping (WHY)" when
the teardown begins, whatever its cause, and "stopped; ..." at its end.

--ready FILE: the device's details as JSON (device.Device.info), written
whole once it is up, for a program that drives the device; it holds the
ingress's passwords, so only its owner may read it.  --isolated: the
forwarded ports are opened in a network namespace of their own instead of
on the host's loopback (its process id is in the guide and the ready file).

Exit status: 0 when stopped by a signal after a good start; 1 when the
device cannot start or a service ends on its own; 2 for a usage error.
"""

import argparse
import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


class Stop(Exception):
    """Raised in the main thread by SIGINT or SIGTERM."""


def _ignore_signals():
    signal.signal(signal.SIGINT, lambda *a: None)
    signal.signal(signal.SIGTERM, lambda *a: None)


def _on_signal(signum, frame):
    # Once: a second signal during the teardown must not cut it short.
    _ignore_signals()
    raise Stop(signal.Signals(signum).name)


def parse(argv):
    from layout import DEFAULT_OUTER_PORTS
    p = argparse.ArgumentParser(prog="tandrel-device", description="Run the emulated device.")
    p.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    for name, port in DEFAULT_OUTER_PORTS.items():
        p.add_argument(f"--{name}-port", type=int, default=port, metavar="N",
                       help=f"loopback port for {name} (default {port})")
    p.add_argument("--isolated", action="store_true",
                   help="open the ports in a network namespace of their own")
    p.add_argument("--ready", metavar="FILE", help="write the device's details here once it is up")
    return p.parse_args(argv)


def write_ready(path, info):
    tmp = path + ".tmp"
    try:
        os.unlink(tmp)  # a leftover would keep its own mode
    except FileNotFoundError:
        pass
    with os.fdopen(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        json.dump(info, f, indent=1)
    os.replace(tmp, path)


def _stderr(text):
    # Never raises: when standard error is a pipe into a program that the
    # same Ctrl-C ended (`device.sh 2>&1 | tee log`), the teardown must
    # still run to its end.
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


def say(msg):
    _stderr(f"device: {msg}")


def main(argv):
    sys.path.insert(0, HERE)
    import layout
    args = parse(argv)
    if os.geteuid() != 0:
        say("must run as root (namespaces, mounts, sshd)")
        return 2
    build_dir = os.path.abspath(args.build_dir)
    try:
        settings = layout.read_settings(build_dir)
        bins = layout.Binaries.of(build_dir)
    except (OSError, RuntimeError) as e:
        say(str(e))
        return 2
    # The shared test harness takes its settings from the environment.
    os.environ.update(TANDREL_BIN=bins.tandrel, TANDREL_BUILD_DIR=build_dir,
                      TANDREL_APP_DOMAIN=settings.app_domain, TANDREL_SELF_APP_ID=settings.self_app_id)
    sys.path.insert(1, os.path.join(REPO, "tests", "blackbox"))
    import device
    import guide

    ports = {name: getattr(args, f"{name}_port") for name in layout.DEFAULT_OUTER_PORTS}
    dev = device.Device(bins, settings, ports, isolated=args.isolated, say=lambda m: say(f"starting {m}"))
    signal.signal(signal.SIGINT, _on_signal)
    signal.signal(signal.SIGTERM, _on_signal)
    status = 0
    why = "start failed"
    try:
        dev.start()
        info = dev.info()
        client = os.path.join(build_dir, "client", "tandrelctl")
        print(guide.text(dev.root, settings, ports, dev.ws, dev.passwords, info["workstation_pid"],
                         client if os.access(client, os.X_OK) else None),
              flush=True)
        if args.ready:
            write_ready(args.ready, info)
        while True:
            dead = dev.dead_service()
            if dead:
                name, code, log = dead
                say(f"{name} ended on its own (status {code}); the end of {log}:")
                _stderr(device.services.log_tail(log))
                status = 1
                why = f"{name} ended"
                break
            time.sleep(1)
    except Stop as e:
        why = str(e)
    except Exception as e:  # a failed start: say why, then tear down what did start
        say(f"cannot start: {e}")
        status = 1
    finally:
        _ignore_signals()  # nor a first one that comes only now
        say(f"stopping ({why})")
        left = dev.close()
        if left:
            say(f"processes that would not end: {left}")
            status = 1
        else:
            say("stopped; nothing left behind")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
