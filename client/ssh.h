// How the client runs the OpenSSH client for a device.
//
// Every ssh the client starts reads no configuration file (-F none) and is
// told everything on its command line, so that nothing in the user's own
// ssh configuration or known hosts changes what the client does:
//
//   - the workstation's key alone (IdentitiesOnly, no agent), no password
//     or other prompt (BatchMode);
//   - the device's host key is looked up in the client's known_hosts only,
//     under a HostKeyAlias of the device ("tandrelctl.NAME"), so that it
//     does not depend on how the host is spelled; the first contact records
//     it (accept-new), a different key later is refused;
//   - one shared connection per device: a control socket in the socket
//     directory, named after a hash of the state directory and the device
//     name, so that two state directories never share a connection;
//   - a connection that the client starts runs over `tandrelctl tcp-proxy`
//     (tcp_proxy.h says why), through /bin/sh as ssh runs proxy commands
//     through $SHELL: the client sets SHELL=/bin/sh for that ssh.
//
// The same settings make the Host block of `tandrelctl ssh-config`.
//
// Thread safety: pure functions, except EnsureSocketDir (file system).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/devices.h"

namespace client {

// Where one device's SSH files are.
struct SshFiles {
  std::string key;          // the workstation's private key
  std::string known_hosts;  // the client's known hosts
  std::string socket;       // the shared connection's control socket
  std::string lock;         // held while a command checks for, or starts, the connection
};

// The socket directory: $XDG_RUNTIME_DIR/tandrel, or /tmp/tandrel-UID when
// that is unset; made 0700 when missing.  An existing one must be a
// directory (not a link) owned by this user with no access for others.
base::Result<std::string> EnsureSocketDir();

// The files of device `name` for the state directory `state_dir`.  Fails
// when a path could not be given to ssh (control characters, or a socket
// path too long for a Unix socket).
base::Result<SshFiles> FilesFor(const std::string& state_dir, const std::string& socket_dir,
                                const std::string& name);

// The control socket of a connection of one command's own, for process `pid`.
std::string OwnSocket(const SshFiles& f, long pid);

// How long a connection attempt may take, in seconds (ssh's ConnectTimeout
// and the proxy's).
inline constexpr int kConnectTimeoutSeconds = 10;

// The hidden command of tandrelctl that ssh runs as its proxy command:
// `tandrelctl tcp-proxy HOST PORT [REPORT]`.  ssh sends the standard error
// of a proxy command to /dev/null when it starts a shared connection, so
// the proxy also writes why it could not connect to the file REPORT.
inline constexpr char kTcpProxyCommand[] = "tcp-proxy";

// The REPORT file of the proxy under the connection at `socket`.
std::string ProxyReport(const std::string& socket);

// The HostKeyAlias of a device.
std::string HostKeyAlias(const std::string& name);

// The settings that every connection to the device uses, as (keyword,
// value) pairs, values already quoted for ssh's configuration syntax.
// `accept_new`: whether an unknown host key is recorded (the first
// contact) or refused.
std::vector<std::pair<std::string, std::string>> Settings(const Device& d, const SshFiles& f, bool accept_new);

// The argument vector (after "ssh") that starts a connection in the
// background: it returns once the connection is authenticated and its
// control socket listens, or fails with ssh's status 255.  The shared
// connection ends 10 minutes after its last use, one of a command's `own`
// 10 seconds after.  `proxy`: the path of tandrelctl, whose tcp-proxy
// carries the connection; "" (or a path that ssh could not be given)
// lets ssh connect by itself.
std::vector<std::string> MasterArgs(const Device& d, const SshFiles& f, const std::string& socket, bool own,
                                    const std::string& proxy = "");

// The argument vector (after "ssh") that runs `command` (already quoted for
// the device's entry) through the connection at `socket`.  `tty`: ask for
// a terminal (-t) or not (-T).
std::vector<std::string> RunArgs(const Device& d, const SshFiles& f, const std::string& socket,
                                 const std::string& command, bool tty);

// The argument vector (after "ssh") that asks the connection at `socket`
// to end.
std::vector<std::string> ExitArgs(const Device& d, const std::string& socket);

// The Host block of `tandrelctl ssh-config`.
std::string HostBlock(const Device& d, const SshFiles& f);

}  // namespace client
