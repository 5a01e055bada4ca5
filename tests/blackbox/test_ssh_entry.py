"""tandrel-ssh-entry, the emulated device's forced command: the client's
command line becomes an argument vector without any shell.

Each case runs the entry with SSH_ORIGINAL_COMMAND set and a recording
program that writes its arguments NUL-separated, then compares the words.
Where the line holds only blanks, quotes, backslashes and plain bytes, the
expected words are also checked against the real shell's own splitting.
"""

import os
import subprocess

import pytest

from harness import Sandbox

ENTRY = os.path.join(os.environ.get("TANDREL_BUILD_DIR", ""), "tools", "ssh-entry", "tandrel-ssh-entry")
# Writes its arguments NUL-separated and SSH_ORIGINAL_COMMAND on stderr.
RECORDER = ["/bin/sh", "-c", 'for a; do printf "%s\\0" "$a"; done; printf "%s" "$SSH_ORIGINAL_COMMAND" >&2', "rec"]


def run_entry(line, argv=RECORDER):
    env = {"PATH": "/usr/bin:/bin"}
    if line is not None:
        env["SSH_ORIGINAL_COMMAND"] = line
    return subprocess.run([ENTRY, *argv], env=env, capture_output=True, timeout=10)


def words_of(stdout):
    assert stdout == b"" or stdout.endswith(b"\0"), stdout
    return [w.decode() for w in stdout.split(b"\0")[:-1]]


def shell_words(line):
    """The words that the shell makes of `line` as a function's arguments."""
    # The line stands at the very end of the script, as it would in sh -c.
    script = 'words() { for a; do printf "%s\\0" "$a"; done; }; words ' + line
    r = subprocess.run(["/bin/sh", "-c", script], capture_output=True, timeout=10)
    assert r.returncode == 0, r.stderr
    return words_of(r.stdout)


# (command line, words) where the shell agrees.
QUOTING = [
    ("status com.example.demo", ["status", "com.example.demo"]),
    ("  install\t--uid  u1   --pkgId x  ", ["install", "--uid", "u1", "--pkgId", "x"]),
    ("a\\ b c", ["a b", "c"]),
    ("'a b' 'it''s'", ["a b", "its"]),
    ("\"a b\" \"x\\\"y\" \"back\\\\slash\"", ["a b", 'x"y', "back\\slash"]),
    ("\"keep\\q\" 'no\\escape'", ["keep\\q", "no\\escape"]),
    ("'' \"\" x''", ["", "", "x"]),
    ("pre'mid dle'\"post\"fix", ["premid dlepostfix"]),
    ("a\\\nb", ["ab"]),
    ("\"a\\\nb\"", ["ab"]),
    ("end\\", ["end\\"]),
    ("'dollar $HOME' \"quoted \\$x\"", ["dollar $HOME", "quoted $x"]),
    ("ünï\tcode", ["ünï", "code"]),
]

# (command line, words) with bytes that a shell would expand or treat as
# operators: the entry keeps them as plain bytes, and an unquoted line feed
# is one more blank, not the end of a command.
LITERAL = [
    ("install --uid u1\n--pkgId x", ["install", "--uid", "u1", "--pkgId", "x"]),
    ("status $HOME", ["status", "$HOME"]),
    ("status `id` $(id)", ["status", "`id`", "$(id)"]),
    ("status x;id", ["status", "x;id"]),
    ("status a | id && id > /tmp/x", ["status", "a", "|", "id", "&&", "id", ">", "/tmp/x"]),
    ("status * ~ # comment", ["status", "*", "~", "#", "comment"]),
    ("\"$HOME\" \"`id`\"", ["$HOME", "`id`"]),
]


@pytest.mark.parametrize("line,words", QUOTING)
def test_quoting_as_the_shell_splits(line, words):
    assert shell_words(line) == words
    r = run_entry(line)
    assert r.returncode == 0, r.stderr
    assert words_of(r.stdout) == words
    assert r.stderr.decode() == line  # passed on unchanged


@pytest.mark.parametrize("line,words", LITERAL)
def test_nothing_is_expanded_or_evaluated(line, words):
    r = run_entry(line)
    assert r.returncode == 0, r.stderr
    assert words_of(r.stdout) == words


@pytest.mark.parametrize("line", [None, "", " \t\n"])
def test_no_command_runs_the_program_without_words(line):
    r = run_entry(line)
    assert r.returncode == 0, r.stderr
    assert words_of(r.stdout) == []


@pytest.mark.parametrize("line,why", [
    ("status 'open", "unterminated single quote"),
    ("status \"open", "unterminated double quote"),
    ("status \"ends with escaped quote\\\"", "unterminated double quote"),
])
def test_unterminated_quotes_run_nothing(line, why):
    r = run_entry(line)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == f"tandrel-ssh-entry: cannot split the command line: {why}\n"


# Command lines that would start one of the device's own services: the
# program selects its command by the first word that is not a flag, and a
# flag without "=" may take the next word as its value.
SERVICES = [
    ("server", "server"),
    ("forward-rsync --port 873", "forward-rsync"),
    ("server --addr 0.0.0.0:8078 --db /tmp/db", "server"),
    ("--addr :1 server", "server"),
    ("--db=/x server", "server"),
    ("-x server", "server"),
    ("'' server", "server"),
    ("\"server\"", "server"),
    ("--verbose --other forward-rsync", "forward-rsync"),
]
# Lines that start no service run as before, whatever words follow.
NOT_SERVICES = [
    "status server",
    "--uid u1 status forward-rsync",
    "add-ssh-public-key",
    "version",
    "help server",
    "-- server",
    "servers",
]


@pytest.mark.parametrize("line,service", SERVICES)
def test_services_are_refused(line, service):
    r = run_entry(line)
    assert r.returncode == 1
    assert r.stdout == b""  # nothing ran
    assert r.stderr.decode() == (f"tandrel-ssh-entry: {service} is a service of the device and is not started "
                                 "over SSH\n")


@pytest.mark.parametrize("line", NOT_SERVICES)
def test_other_commands_run(line):
    r = run_entry(line)
    assert r.returncode == 0, r.stderr
    assert words_of(r.stdout) == shell_words(line)


MARK = "TANDREL_SSH_ENTRY"  # base/ssh_entry.h
# Writes its arguments NUL-separated, then the mark's value, if set, on stderr.
MARK_RECORDER = ["/bin/sh", "-c", 'for a; do printf "%s\\0" "$a"; done; printf "%s" "${' + MARK + '-unset}" >&2',
                 "rec"]


@pytest.mark.parametrize("sent", [None, "", "0", "1"], ids=["absent", "empty", "zero", "one"])
def test_the_started_program_carries_the_mark(sent):
    # What a client could put there through SSH's environment passing is
    # overwritten, never kept or removed.
    env = {"PATH": "/usr/bin:/bin", "SSH_ORIGINAL_COMMAND": "version"}
    if sent is not None:
        env[MARK] = sent
    r = subprocess.run([ENTRY, *MARK_RECORDER], env=env, capture_output=True, timeout=10)
    assert r.returncode == 0, r.stderr
    assert words_of(r.stdout) == ["version"]
    assert r.stderr == b"1"


@pytest.mark.parametrize("service", ["server", "forward-rsync"])
@pytest.mark.parametrize("mark", ["1", ""], ids=["set", "empty"])
def test_services_refuse_to_run_under_the_mark(service, mark):
    """Whatever the command line: the bridge itself refuses, before it opens
    anything.  (In a sandbox, so that a service that did start would listen
    and write nowhere else.)"""
    with Sandbox() as sb:
        r = sb.bridge("--addr=127.0.0.1:18078", "--db=/qrlapp/db", "--x", "--", service,
                      env=sb.env(**{MARK: mark}), timeout=10)
        assert (r.returncode, r.stdout) == (1, b""), r
        assert r.stderr.decode() == (f"tandrel-ssh-entry: {service} is a service of the device and is not started "
                                     "over SSH\n")
        assert os.listdir(sb.qrlapp) == []


@pytest.mark.parametrize("argv,code,err", [
    ([], 2, "usage:"),
    (["relative/program"], 2, "usage:"),
    (["/nonexistent/program"], 127, "tandrel-ssh-entry: cannot run /nonexistent/program: No such file or directory"),
])
def test_program_errors(argv, code, err):
    r = run_entry("status x", argv)
    assert r.returncode == code
    assert r.stdout == b""
    assert r.stderr.decode().startswith(err)
