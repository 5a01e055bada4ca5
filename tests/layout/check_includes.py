"""Checks the include graph of the source tree against the layering that
backend/CMakeLists.txt links: a file may include its own folder and the
folders listed for it, nothing else.  A header-only include of a folder that
is not linked would compile; this catches it.

    /usr/bin/python3 tests/layout/check_includes.py [REPO]

Prints every offending include as FILE:LINE: FOLDER may not include "PATH"
and exits 1; prints "N files, layering holds" and exits 0 otherwise.
"""

import pathlib
import re
import sys

# Folder -> folders it may include (besides itself).  Generated headers:
# "tandrel/settings.h" may be included anywhere; the protocol messages
# ("sys/", "common/") belong to the sdk.
ALLOWED = {
    "lib/base": set(),
    "lib/cli": {"base"},
    "lib/http": {"base"},
    "lib/sshkey": {"base"},
    "sdk": {"base"},
    "app": {"sdk", "cli", "base"},
    "packages": {"app", "sdk", "cli", "base"},
    "containers": {"app", "cli", "base"},
    "image": {"cli", "base"},
    "relay": {"cli", "base"},
    "keys": {"http", "sshkey", "sdk", "cli", "base"},
    "frontend": {"app", "packages", "containers", "image", "relay", "keys", "sdk", "http", "sshkey", "cli", "base"},
    "client": {"sshkey", "cli", "base"},
}
EVERYWHERE = {"tandrel"}
SDK_PARTS = {"sys", "common"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(repo, path):
    rel = path.relative_to(repo).parts
    if rel[:2] == ("backend", "src"):
        return rel[2]
    if rel[0] == "lib":
        return "lib/" + rel[1]
    if rel[0] == "sdk":
        return "sdk"
    if rel[0] == "client":
        return "client"
    return None


def target_of(include):
    first = include.split("/", 1)[0]
    if "/" not in include:
        return None  # a file of the same folder
    if first in SDK_PARTS:
        return "sdk"
    return first


def main(argv):
    repo = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    files = [p for d in ("backend/src", "lib", "sdk", "client") for p in sorted((repo / d).rglob("*"))
             if p.suffix in (".h", ".cc")]
    bad = []
    for path in files:
        folder = folder_of(repo, path)
        own = folder.split("/")[-1]
        allowed = ALLOWED[folder] | {own} | EVERYWHERE
        for n, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = target_of(m.group(1))
            if target is not None and target not in allowed:
                bad.append(f"{path.relative_to(repo)}:{n}: {folder} may not include \"{m.group(1)}\"")
    for b in bad:
        print(b)
    if bad:
        return 1
    print(f"{len(files)} files, layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
