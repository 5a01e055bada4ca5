"""The platform's HTTP ingress in front of the key service: Debian's nginx
with a configuration of its own, run like the device's other services.

What it promises the key service, which believes its identity headers:

  - Every request is authenticated (HTTP basic, one password per user id,
    random at each start); nginx answers 401 itself otherwise.
  - Every request passed on carries "X-Qm-User-Id" (the authenticated user)
    and "X-Qm-Device-Id" (DEVICE_ID), and no client-sent header of either
    name: proxy_set_header replaces every client header of the same name
    whatever its letter case, and names spelled with underscores are
    invalid to nginx (underscores_in_headers off), so ignore_invalid_headers
    drops them before they can be passed on.
  - The client's "Host" header is passed on unchanged; its "Authorization"
    header (the password) is not.

Files.  nginx runs as root with its configuration, pid file and logs in
`directory` (inside the device's root directory, 0700).  Its worker
processes run as www-data and read the password file at every request, but
cannot enter that directory; so the part they need, `directory`/www
(root:www-data, 0750: the password file, 0640, and the temporary files'
directories), is bind-mounted at RUN_DIR inside the device's mount
namespace only.  The host's RUN_DIR stays an empty mount point, and the
host's own nginx (configuration, service, /var/lib/nginx) is not touched.
"""

import grp
import os
import secrets
import subprocess

import harness
import services

NGINX = "/usr/sbin/nginx"
RUN_DIR = "/run/tandrel-ingress"  # where the workers' part is mounted inside the device
WORKER_USER = "www-data"
DEVICE_ID = "browser"
REALM = "tandrel device"
START_TIMEOUT = 60


def passwords(uids):
    """A fresh random password for each user id (URL-safe, so that it can
    stand in a URL's user information as it is)."""
    return {uid: secrets.token_urlsafe(18) for uid in uids}


def crypt_sha512(password):
    """The SHA-512 crypt hash ("$6$...") of `password`, with a random salt.
    The password goes to openssl on standard input, not on its command line."""
    r = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password.encode() + b"\n",
                       capture_output=True, timeout=harness.DEFAULT_TIMEOUT)
    hashed = r.stdout.decode().strip()
    if r.returncode != 0 or not hashed.startswith("$6$"):
        raise RuntimeError(f"openssl passwd failed: {r.stderr.decode(errors='replace')}")
    return hashed


def config_text(directory, listen_port, upstream_port):
    """nginx.conf: listens on 127.0.0.1:`listen_port` inside the device and
    passes every authenticated request to 127.0.0.1:`upstream_port`."""
    temp = {name: f"{RUN_DIR}/temp/{name}" for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi")}
    return f"""\
daemon off;
master_process on;
worker_processes 1;
user {WORKER_USER} {WORKER_USER};
pid {directory}/nginx.pid;
error_log stderr notice;

events {{
    worker_connections 256;
}}

http {{
    log_format ingress '$remote_addr $remote_user [$time_local] "$request" $status '
                       '$body_bytes_sent host="$http_host"';
    access_log /dev/stdout ingress;
    server_tokens off;

    # Not the compiled-in paths under /var/lib/nginx: those are the host's.
    client_body_temp_path {temp["body"]};
    proxy_temp_path {temp["proxy"]};
    fastcgi_temp_path {temp["fastcgi"]};
    uwsgi_temp_path {temp["uwsgi"]};
    scgi_temp_path {temp["scgi"]};

    # A header name with an underscore (X_Qm_User_Id) is invalid here and
    # dropped, so that no spelling of an identity header gets through.
    underscores_in_headers off;
    ignore_invalid_headers on;

    server {{
        listen 127.0.0.1:{listen_port};

        auth_basic "{REALM}";
        auth_basic_user_file {RUN_DIR}/htpasswd;

        location / {{
            proxy_pass http://127.0.0.1:{upstream_port};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $http_host;
            # These replace any client header of the same name, in any
            # letter case.  $remote_user is the user that basic
            # authentication accepted.
            proxy_set_header X-Qm-User-Id $remote_user;
            proxy_set_header X-Qm-Device-Id {DEVICE_ID};
            proxy_set_header Authorization "";
        }}
    }}
}}
"""


def write_files(directory, users, listen_port, upstream_port):
    """Creates `directory` with the configuration and the password file of
    `users` (uid -> clear password; only their hashes are written)."""
    os.makedirs(directory, mode=0o700)
    gid = grp.getgrnam(WORKER_USER).gr_gid
    www = os.path.join(directory, "www")
    os.makedirs(os.path.join(www, "temp"))
    for d in (www, os.path.join(www, "temp")):
        os.chown(d, 0, gid)
        os.chmod(d, 0o750)
    htpasswd = os.path.join(www, "htpasswd")
    fd = os.open(htpasswd, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o640)
    with os.fdopen(fd, "w") as f:
        os.fchown(f.fileno(), 0, gid)
        for uid, password in users.items():
            f.write(f"{uid}:{crypt_sha512(password)}\n")
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.write(config_text(directory, listen_port, upstream_port))
    return conf


def start(sb, directory, users, listen_port, upstream_port, log):
    """Writes the files, mounts the workers' part at RUN_DIR inside sandbox
    `sb`, checks the configuration and starts nginx there; returns the
    process once it listens.  RUN_DIR must exist on the host."""
    conf = write_files(directory, users, listen_port, upstream_port)
    sb.run_checked(["mount", "--bind", os.path.join(directory, "www"), RUN_DIR])
    argv = [NGINX, "-p", directory, "-c", conf, "-e", "stderr"]
    check = sb.run(argv + ["-t", "-q"])
    if check.returncode != 0:
        raise RuntimeError(f"nginx rejects its configuration: {check.stderr.decode(errors='replace')}")
    p = sb.spawn(argv, stdout=log, stderr=log)
    services.wait_listening(sb, p, listen_port, "the ingress", log.name)
    return p
