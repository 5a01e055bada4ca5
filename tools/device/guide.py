"""The short guide printed once the device is up: commands to type as they are."""

import shlex

from ingress import DEVICE_ID
from layout import ADMIN_UID, CONTAINER, DEVELOPER_UID, MODULE, SAMPLE_APP
from workstation import IGNORE_FILE, IGNORED_NOTE

CONSOLE_PATH = "/admin/console"


CLIENT_DEVICE_NAME = "emu"


def client_device_add(settings, ports):
    """The words of the `tandrelctl device add` command that reaches the device."""
    words = ["tandrelctl", "device", "add", CLIENT_DEVICE_NAME, "--host", "127.0.0.1",
             "--ssh-port", str(ports["ssh"]), "--ingress", f"http://127.0.0.1:{ports['http']}"]
    if ports["rsync"] != 873:
        words += ["--rsync-port", str(ports["rsync"])]
    return words + ["--domain", settings.app_domain]


def text(root, settings, ports, ws, passwords, workstation_pid=None, client=None):
    """The guide.  Paths of the session's files are written under $D, the
    workstation directory, which the guide's first command sets.
    `passwords`: the ingress's user -> clear password.  `client`: the path
    of the built tandrelctl, when there is one."""
    q = shlex.quote
    ssh = "ssh -F $D/ssh_config device"
    own_key_login = "ssh -F $D/ssh_config -o IdentitiesOnly=yes -i $D/mykey own-key version"

    def rel(path):
        return "$D/" + path[len(ws.dir) + 1:]
    ingress = f"http://127.0.0.1:{ports['http']}"
    as_user = f"-u {DEVELOPER_UID}:{passwords[DEVELOPER_UID]}"
    as_admin = f"-u {ADMIN_UID}:{passwords[ADMIN_UID]}"
    who_admin = f"-H 'X-Qm-User-Id: {ADMIN_UID}' -H 'X-Qm-Device-Id: console'"
    keys = "--unix-socket $D/keys.sock"
    body = "--data-binary \"{\\\"publicKey\\\":\\\"$(cat $D/mykey.pub)\\\"}\""
    status = "-w ' %{http_code}\\n'"
    lines = [
        "The emulated device is up; Ctrl-C stops it and removes everything it made.",
        f"Its files, logs included, are under {root}/ and go with it.",
    ]
    if workstation_pid is not None:
        lines += ["",
                  "Isolated: the ports below are on the loopback of a network namespace of their own;",
                  f"prefix each command with: nsenter -t {workstation_pid} -n --"]
    lines += [
        "",
        "In a shell on this machine, first:",
        f"  D={q(ws.dir)}",
        "",
        "The workstation client"
        + (f" ({client}; `cmake --install` puts it on the PATH)" if client else "") + ":",
        f"add the device, enrol this workstation's key as {DEVELOPER_UID!r} (login asks for the password shown"
        " below and",
        "waits until an administrator grants the key), grant it from a second shell, install and check every hop:",
        "  " + " ".join(q(w) for w in client_device_add(settings, ports)),
        f"  tandrelctl login --user {DEVELOPER_UID}",
        f"  tandrelctl keys ls --user {ADMIN_UID}                      # in the second shell",
        f"  tandrelctl keys grant SHA256:FIRST-LETTERS --user {ADMIN_UID}",
        f"  tandrelctl install {rel(ws.package)} --pkg-id {SAMPLE_APP}",
        f"  tandrelctl status {SAMPLE_APP}",
        "  tandrelctl doctor",
        f"An administrator's key needs no grant: tandrelctl login --user {ADMIN_UID}",
        "",
        f"SSH into the bridge (the session key belongs to the administrator {ADMIN_UID!r}):",
        f"  {ssh} version",
        "",
        "Install a sample package and watch its progress line, then status and uninstall:",
        f"  {ssh} install --uid {DEVELOPER_UID} --pkgId {SAMPLE_APP} < {rel(ws.package)}",
        f"  {ssh} status --uid {DEVELOPER_UID} {SAMPLE_APP}",
        f"  {ssh} uninstall --uid {DEVELOPER_UID} {SAMPLE_APP}",
        "",
        f"The key console in a browser, through the platform's ingress, signed in as {ADMIN_UID!r}:",
        f"  {ingress.replace('://', f'://{ADMIN_UID}:{passwords[ADMIN_UID]}@')}{CONSOLE_PATH}",
        "or without the password in the URL, signing in at the browser's prompt:",
        f"  {ingress}{CONSOLE_PATH}",
        f"  user {ADMIN_UID} (an administrator), password {passwords[ADMIN_UID]}",
        f"  user {DEVELOPER_UID} (a normal user), password {passwords[DEVELOPER_UID]}",
        "",
        "Enrol a key through the ingress (HTTP basic authentication; it sets X-Qm-User-Id to the user",
        f"and X-Qm-Device-Id to {DEVICE_ID!r}): apply as {DEVELOPER_UID!r}, list and grant as {ADMIN_UID!r},"
        " log in with it:",
        "  ssh-keygen -q -t ed25519 -N '' -f $D/mykey",
        f"  curl -s {as_user} {status} {body} {ingress}/normal/apply",
        f"  {own_key_login}    # refused: the key is not granted yet",
        f"  curl -s {as_admin} {status} {ingress}/admin/keys",
        f"  curl -s {as_admin} {status} {body} {ingress}/admin/review",
        f"  {own_key_login}",
        "",
        "The key service without the ingress (only root can open the socket; it believes any identity headers):",
        f"  curl -s {keys} {status} {who_admin} http://device/admin/keys",
        "",
        f"Copy a directory into the application container {CONTAINER!r} (module {MODULE!r}) through the rsync"
        " relay, keep it",
        "in step while you edit (a line for each change sent; Ctrl-C stops), and copy it back:",
        f"  tandrelctl sync {rel(ws.site)} {CONTAINER}::{MODULE}/site",
        f"  tandrelctl sync --watch {rel(ws.site)} {CONTAINER}::{MODULE}/site",
        f"  tandrelctl pull {CONTAINER}::{MODULE}/site $D/pulled",
        "",
        f"Build an image from a context (its {IGNORE_FILE} leaves {IGNORED_NOTE} out) and read it back from the"
        " device's registry:",
        f"  tandrelctl build {rel(ws.context)} -t demo/app:1",
        f"  curl -s http://127.0.0.1:{ports['registry']}/v2/demo/app/tags/list",
        "",
    ]
    return "\n".join(lines)
