"""Black-box tests of the command front end and the container engine
pass-through commands: the built executable ($TANDREL_BIN) is run
with subprocess, and its exact standard output, standard error and exit
status are checked.  Where a child program is needed, a fake `docker` /
`docker-compose` on a test PATH records what it was given.
"""

import os
import re
import subprocess

import pytest

BIN = os.environ.get("TANDREL_BIN", "")
TIMEOUT = 30  # seconds, for every run

DEFAULT_DOCKER_HOST = "unix:///qrlapp/run/qrl-docker/docker.sock"
UID_HELP = "pkgm install need current user uid(might to get the uid from ssh pam module feture)"

ROOT_HELP = """tandrel tools

Usage:
  tandrel [command]

Available Commands:
  build              use buildah build image, reading context from stdin
  devshell           app container shell
  help               Help about any command
  install            install qar
  isDevshell         whether app is devshell status
  isDevshellV2       whether app is devshell status
  qrl-docker         quorrel cloud apps docker.
  qrl-docker-compose quorrel cloud apps docker-compose.
  resume             resume app
  status             watch app status
  uninstall          uninstall app
  version            print current version.

Flags:
  -h, --help   help for tandrel

Use "tandrel [command] --help" for more information about a command.
"""

STATUS_USAGE = f"""Usage:
  tandrel status <pkgId> [flags]

Flags:
  -h, --help         help for status
      --uid string   {UID_HELP}
"""

BUILD_USAGE = """Usage:
  tandrel build [flags]

Flags:
  -h, --help         help for build
  -t, --tag string   image tag
"""

SERVER_USAGE = """Usage:
  tandrel server [flags]

Flags:
      --addr string    server listen addr (default ":8078")
      --audit string   audit trail file (default "/qrlapp/var/key-audit.jsonl")
      --db string      database dir (default "/qrlapp/var/db")
  -h, --help           help for server
"""


def usage_of(name):
    return f"""Usage:
  tandrel {name} [flags]

Flags:
  -h, --help   help for {name}
"""


FAKE_CLIENT = r"""#!/bin/sh
# A fake container engine client: records its arguments (NUL-separated),
# DOCKER_HOST, working directory and standard input, then answers.
d="$FAKE_DIR"
: > "$d/$NAME.args"
for a in "$@"; do printf '%s\0' "$a" >> "$d/$NAME.args"; done
printf '%s' "${DOCKER_HOST-<unset>}" > "$d/$NAME.env"
pwd > "$d/$NAME.cwd"
if [ -n "$FAKE_READ_STDIN" ]; then cat > "$d/$NAME.stdin"; fi
printf '%s out\n' "$NAME"
printf '%s err\n' "$NAME" >&2
exit "${FAKE_EXIT:-0}"
"""


@pytest.fixture(scope="module", autouse=True)
def _binary():
    if not BIN or not os.access(BIN, os.X_OK):
        pytest.fail("TANDREL_BIN must name the built tandrel executable")


@pytest.fixture
def fake(tmp_path):
    """A directory with fake docker and docker-compose clients."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for name in ("docker", "docker-compose"):
        p = bindir / name
        p.write_text(FAKE_CLIENT.replace("$NAME", name))
        p.chmod(0o755)
    return tmp_path


def base_env(fake_dir=None, **extra):
    """A small, fixed environment: no SSH_ORIGINAL_COMMAND, no DOCKER_HOST."""
    path = "/usr/bin:/bin"
    env = {"PATH": path, "LC_ALL": "C", "HOME": "/nonexistent"}
    if fake_dir is not None:
        env["PATH"] = f"{fake_dir}/bin:{path}"
        env["FAKE_DIR"] = str(fake_dir)
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run(args, env=None, stdin=b"", cwd=None):
    return subprocess.run(
        [BIN, *args],
        input=stdin,
        capture_output=True,
        env=env if env is not None else base_env(),
        cwd=cwd,
        timeout=TIMEOUT,
    )


def recorded(fake_dir, name):
    raw = (fake_dir / f"{name}.args").read_bytes()
    args = raw.split(b"\0")[:-1] if raw else []
    return [a.decode() for a in args]


# --- help and the root ------------------------------------------------------


def test_no_arguments_prints_root_help():
    r = run([])
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (ROOT_HELP, "", 0)


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["help"], ["--"]])
def test_root_help_forms(args):
    r = run(args)
    assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (ROOT_HELP, "", 0)


def test_command_help_to_stdout():
    want = "This status was provided by pkgm, not `qm status`\n\n" + STATUS_USAGE
    for args in (["status", "--help"], ["status", "-h"], ["help", "status"], ["status", "x", "--uid", "u", "-h"]):
        r = run(args)
        assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (want, "", 0), args


def test_build_help_before_required_flag_check():
    r = run(["build", "--help"])
    assert r.stdout.decode() == "build image and upload to registry\n\n" + BUILD_USAGE
    assert (r.stderr, r.returncode) == (b"", 0)


def test_no_completion_command():
    r = run(["completion", "bash"])
    assert r.returncode == 1
    assert r.stderr.decode() == (
        'Error: unknown command "completion" for "tandrel"\n' "Run 'tandrel --help' for usage.\n"
    )
    assert r.stdout.decode() == "cmd:  \n"


# --- unknown commands ---------------------------------------------------------


def test_statu_suggests_status():
    r = run(["statu"])
    assert r.stderr.decode() == (
        'Error: unknown command "statu" for "tandrel"\n'
        "\n"
        "Did you mean this?\n"
        "\tstatus\n"
        "\n"
        "Run 'tandrel --help' for usage.\n"
    )
    assert r.stdout.decode() == "cmd:  \n"
    assert r.returncode == 1


def test_unknown_command_without_suggestion():
    r = run(["frobnicate"])
    assert r.stderr.decode() == (
        'Error: unknown command "frobnicate" for "tandrel"\n' "Run 'tandrel --help' for usage.\n"
    )
    assert (r.stdout.decode(), r.returncode) == ("cmd:  \n", 1)


def test_suggestions_case_insensitive_prefix_and_help_last():
    r = run(["HE"])
    # "he" is a prefix of "help" only; resume/devshell etc. are further away.
    assert r.stderr.decode() == (
        'Error: unknown command "HE" for "tandrel"\n\nDid you mean this?\n\thelp\n\n'
        "Run 'tandrel --help' for usage.\n"
    )
    r = run(["isdevshell"])  # exact names are case-sensitive; suggestions are not
    assert r.stderr.decode() == (
        'Error: unknown command "isdevshell" for "tandrel"\n\nDid you mean this?\n'
        "\tdevshell\n\tisDevshell\n\tisDevshellV2\n\n"
        "Run 'tandrel --help' for usage.\n"
    )
    assert r.returncode == 1


def test_unknown_command_quoting():
    r = run(["a\tb\x01"])
    assert r.stderr.decode() == (
        'Error: unknown command "a\\tb\\x01" for "tandrel"\n' "Run 'tandrel --help' for usage.\n"
    )


# --- hidden commands ------------------------------------------------------------


def test_hidden_commands_absent_from_help_and_suggestions():
    for hidden in ("forward-rsync", "server", "add-ssh-public-key"):
        assert hidden not in ROOT_HELP.split("Available Commands:")[1]
    for near in ("serve", "serverx", "forward-rsyn", "add-ssh-public-ke"):
        r = run([near])
        assert r.stderr.decode() == (
            f'Error: unknown command "{near}" for "tandrel"\n' "Run 'tandrel --help' for usage.\n"
        ), near
        assert r.returncode == 1


def test_hidden_commands_run_when_named():
    for name in ("forward-rsync", "add-ssh-public-key"):
        r = run([name, "--help"])
        assert (r.stdout.decode(), r.stderr.decode(), r.returncode) == (usage_of(name), "", 0)
    r = run(["help", "server"])
    assert (r.stdout.decode(), r.returncode) == (SERVER_USAGE, 0)


def test_server_flag_needs_its_value():
    # `server` tolerates unknown flags (test_server.py runs it so), but a
    # flag of its own still counts, and a bad one is still an error.
    r = run(["server", "--addr"])
    assert r.stderr.decode() == "Error: flag needs an argument: --addr\n" + SERVER_USAGE + "\n"
    assert r.returncode == 1


# --- argument rules and flags ---------------------------------------------------------


def test_status_without_id():
    r = run(["status"])
    assert r.stderr.decode() == ("Error: requires at least 1 arg(s), only received 0\n" + STATUS_USAGE + "\n")
    assert (r.stdout.decode(), r.returncode) == ("cmd:  \n", 1)


def test_flags_do_not_count_as_arguments():
    for args in (["status", "--uid", "u1"], ["status", "--uid=u1"], ["--uid", "u1", "status"], ["status", "--", ]):
        r = run(args)
        assert r.stderr.decode() == (
            "Error: requires at least 1 arg(s), only received 0\n" + STATUS_USAGE + "\n"
        ), args
        assert r.returncode == 1


STAMP = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)


def outcome(args, seconds=10):
    """stdout, stderr without log time stamps, and exit status; or a marker
    when the command was still running after `seconds` (a command that waits
    for the system API)."""
    try:
        r = subprocess.run([BIN, *args], input=b"", capture_output=True, env=base_env(), timeout=seconds)
    except subprocess.TimeoutExpired:
        return "still running"
    return (r.stdout, STAMP.sub(b"", r.stderr), r.returncode)


def test_flag_order_does_not_matter():
    # Whatever `status` does once it runs, every order reaches it the same way.
    a = outcome(["status", "myapp", "--uid", "u1"])
    assert a == outcome(["status", "--uid", "u1", "myapp"])
    assert a == outcome(["status", "--uid=u1", "myapp"])
    assert a == outcome(["--uid", "u1", "status", "myapp"])
    if a != "still running":
        assert b"unknown flag" not in a[1] and b"requires at least" not in a[1]


def test_bad_flags():
    cases = [
        (["status", "x", "--bogus"], "unknown flag: --bogus", STATUS_USAGE),
        (["status", "-x", "y"], "unknown shorthand flag: 'x' in -x", STATUS_USAGE),
        (["status", "x", "--uid"], "flag needs an argument: --uid", STATUS_USAGE),
        (["status", "---uid", "x"], "bad flag syntax: ---uid", STATUS_USAGE),
        (["build", "-t"], "flag needs an argument: 't' in -t", BUILD_USAGE),
        (
            ["uninstall", "x", "--delete-data=maybe"],
            'invalid argument "maybe" for "--delete-data" flag: not a boolean (true, false, 1, 0, t, f)',
            None,
        ),
        (["build"], 'required flag(s) "tag" not set', BUILD_USAGE),
    ]
    for args, msg, usage in cases:
        r = run(args)
        err = r.stderr.decode()
        assert err.startswith("Error: " + msg + "\nUsage:\n"), (args, err)
        if usage is not None:
            assert err == "Error: " + msg + "\n" + usage + "\n", args
        assert (r.stdout.decode(), r.returncode) == ("cmd:  \n", 1), args


def test_build_without_tag():
    r = run(["build"])
    assert r.stderr.decode() == 'Error: required flag(s) "tag" not set\n' + BUILD_USAGE + "\n"
    assert (r.stdout.decode(), r.returncode) == ("cmd:  \n", 1)


# --- the "cmd:" line ---------------------------------------------------------------------


def test_cmd_line_unset_and_set():
    r = run(["status"], env=base_env(SSH_ORIGINAL_COMMAND=None))
    assert r.stdout == b"cmd:  \n"
    r = run(["status"], env=base_env(SSH_ORIGINAL_COMMAND=""))
    assert r.stdout == b"cmd:  \n"
    r = run(["status"], env=base_env(SSH_ORIGINAL_COMMAND="tandrel status  'a b'"))
    assert r.stdout == b"cmd:  tandrel status  'a b'\n"


def test_no_cmd_line_on_success():
    r = run(["version"], env=base_env(SSH_ORIGINAL_COMMAND="version"))
    assert b"cmd:" not in r.stdout and r.returncode == 0


# --- version -------------------------------------------------------------------------------


VERSION_RE = re.compile(
    r'\A\{\n    "commit": "[^"\\<>&]*",\n    "date": "\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d",\n'
    r'    "version": "[^"\\<>&]*"\n\}\n\Z'
)


def test_version():
    r = run(["version"])
    assert VERSION_RE.match(r.stdout.decode()), r.stdout
    assert (r.stderr, r.returncode) == (b"", 0)


def test_version_ignores_arguments():
    want = run(["version"]).stdout
    for args in (["version", "x"], ["version", "a", "b", "--", "--c"], ["version", "--", "-x"]):
        r = run(args)
        assert (r.stdout, r.stderr, r.returncode) == (want, b"", 0), args


# --- qrl-docker and qrl-docker-compose ---------------------------------------------------


def test_qrl_docker_help_reaches_client(fake):
    r = run(["qrl-docker", "--help"], env=base_env(fake))
    assert (r.stdout, r.stderr, r.returncode) == (b"docker out\n", b"docker err\n", 0)
    assert recorded(fake, "docker") == ["-H", DEFAULT_DOCKER_HOST, "--help"]


@pytest.mark.parametrize(
    "client,args",
    [
        ("docker", []),
        ("docker", ["ps", "-a"]),
        ("docker", ["-h"]),
        ("docker", ["--", "--help", "-H", "tcp://x:1", "", "a b", "--uid=1", "-t"]),
        ("docker-compose", ["-f", "docker-compose.yml", "up", "-d"]),
        ("docker-compose", ["--help"]),
        ("docker-compose", ["-H", "other", "version"]),
    ],
)
def test_arguments_reach_client_untouched(fake, client, args):
    r = run([f"qrl-{client}", *args], env=base_env(fake))
    assert (r.stdout, r.stderr, r.returncode) == (f"{client} out\n".encode(), f"{client} err\n".encode(), 0)
    assert recorded(fake, client) == ["-H", DEFAULT_DOCKER_HOST, *args]


def test_docker_host_default_unset_and_empty(fake):
    for value in (None, ""):
        r = run(["qrl-docker", "ps"], env=base_env(fake, DOCKER_HOST=value))
        assert r.returncode == 0
        assert recorded(fake, "docker") == ["-H", DEFAULT_DOCKER_HOST, "ps"]
        # Child processes inherit the defaulted value.
        assert (fake / "docker.env").read_text() == DEFAULT_DOCKER_HOST


def test_docker_host_set_is_kept(fake):
    r = run(["qrl-docker-compose", "ps"], env=base_env(fake, DOCKER_HOST="tcp://10.0.0.9:2375"))
    assert r.returncode == 0
    assert recorded(fake, "docker-compose") == ["-H", "tcp://10.0.0.9:2375", "ps"]
    assert (fake / "docker-compose.env").read_text() == "tcp://10.0.0.9:2375"
    r = run(["qrl-docker", "ps"], env=base_env(fake, DOCKER_HOST=" "))
    assert recorded(fake, "docker") == ["-H", " ", "ps"]


def test_client_gets_stdin_and_working_directory(fake, tmp_path):
    work = tmp_path / "work dir"
    work.mkdir()
    r = run(["qrl-docker", "load"], env=base_env(fake, FAKE_READ_STDIN="1"), stdin=b"tar\x00bytes\n", cwd=work)
    assert r.returncode == 0
    assert (fake / "docker.stdin").read_bytes() == b"tar\x00bytes\n"
    assert (fake / "docker.cwd").read_text() == f"{work}\n"


def test_client_exit_3(fake):
    env = base_env(fake, FAKE_EXIT="3")
    r = run(["qrl-docker", "ps"], env=env)
    assert r.stdout == b"docker out\ncmd:  \n"
    assert r.stderr.decode() == "docker err\nError: exit status 3\n" + usage_of("qrl-docker") + "\n"
    assert r.returncode == 1
    env["SSH_ORIGINAL_COMMAND"] = "qrl-docker-compose down"
    r = run(["qrl-docker-compose", "down"], env=env)
    assert r.stdout == b"docker-compose out\ncmd:  qrl-docker-compose down\n"
    assert r.stderr.decode() == (
        "docker-compose err\nError: exit status 3\n" + usage_of("qrl-docker-compose") + "\n"
    )
    assert r.returncode == 1


def test_client_other_exit_statuses(fake):
    for code in ("1", "2", "255"):
        r = run(["qrl-docker"], env=base_env(fake, FAKE_EXIT=code))
        assert r.returncode == 1
        assert f"Error: exit status {code}\n".encode() in r.stderr


def test_client_missing(tmp_path):
    empty = tmp_path / "bin"
    empty.mkdir()
    env = base_env()
    env["PATH"] = str(empty)
    r = run(["qrl-docker", "ps"], env=env)
    assert r.stderr.decode() == (
        'Error: exec: "docker": executable file not found in $PATH\n' + usage_of("qrl-docker") + "\n"
    )
    assert (r.stdout, r.returncode) == (b"cmd:  \n", 1)


def test_help_of_pass_through_commands():
    r = run(["help", "qrl-docker"])
    assert r.stdout.decode() == "Give you my docker.\n\n" + usage_of("qrl-docker")
    r = run(["help", "qrl-docker-compose"])
    assert r.stdout.decode() == "Give you my docker-compose.\n\n" + usage_of("qrl-docker-compose")
