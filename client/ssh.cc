#include "client/ssh.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "client/words.h"

namespace client {
namespace {

// How long the shared connection stays after its last use, in seconds.
constexpr int kPersistSeconds = 600;
// A connection of one command's own is ended by that command; should the
// command die first, it ends by itself this long after its last use.
constexpr int kOwnPersistSeconds = 10;

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A path as a value of ssh's configuration: "%" is a token character there
// and is doubled; a path with blanks, quotes or backslashes is put in
// double quotes with those escaped.
std::string PathValue(std::string_view path) {
  std::string v;
  bool quote = false;
  for (char c : path) {
    if (c == '%') {
      v += "%%";
      continue;
    }
    if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\'' || c == '#' || c == '=') quote = true;
    if (c == '"' || c == '\\') v += '\\';
    v += c;
  }
  return quote ? "\"" + v + "\"" : v;
}

// The value of ProxyCommand that runs `proxy`'s tcp-proxy for the device
// (its words quoted as /bin/sh reads them, which the entry's quoting is),
// or "" when `proxy` is empty or holds a control character.  ssh runs it
// as `$SHELL -c "exec VALUE"` after expanding its "%" tokens, so "%" is
// doubled.
std::string ProxyValue(const std::string& proxy, const Device& d, const std::string& socket) {
  if (proxy.empty() || HasControl(proxy)) return "";
  std::string line = QuoteWord(proxy) + " " + kTcpProxyCommand + " " + QuoteWord(d.host) + " " +
                     std::to_string(d.ssh_port) + " " + QuoteWord(ProxyReport(socket));
  std::string out;
  for (char c : line) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::vector<std::string> Options(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> out = {"-F", "none"};
  for (const auto& [k, v] : settings) {
    out.push_back("-o");
    out.push_back(k + "=" + v);
  }
  return out;
}

}  // namespace

base::Result<std::string> EnsureSocketDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/tandrel"
                                                                   : fmt::format("/tmp/tandrel-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail("cannot make the socket directory " + dir + ": " + base::ErrnoText(errno));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Fail("cannot read the socket directory " + dir + ": " + base::ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::Fail("the socket directory " + dir +
                      " is not a private directory of this user; remove it, or set XDG_RUNTIME_DIR");
  }
  return dir;
}

base::Result<SshFiles> FilesFor(const std::string& state_dir, const std::string& socket_dir,
                                const std::string& name) {
  if (HasControl(state_dir) || HasControl(socket_dir)) {
    return base::Fail("the state or socket directory's path holds control characters; set TANDREL_HOME or "
                      "XDG_RUNTIME_DIR to another directory");
  }
  SshFiles f;
  f.key = state_dir + "/id_ed25519";
  f.known_hosts = state_dir + "/known_hosts";
  const std::string stem = fmt::format("{}/{:016x}", socket_dir, Fnv1a(state_dir + '\0' + name));
  f.socket = stem + ".sock";
  f.lock = stem + ".lock";
  // ssh binds the socket under a name 17 bytes longer, then renames it; a
  // connection of a command's own adds "-PID" (OwnSocket).
  if (f.socket.size() + 17 + 11 >= sizeof(sockaddr_un{}.sun_path)) {
    return base::Fail("the socket directory " + socket_dir +
                      " has too long a path for a Unix socket; set XDG_RUNTIME_DIR to a shorter one");
  }
  return f;
}

std::string OwnSocket(const SshFiles& f, long pid) {
  return f.socket.substr(0, f.socket.size() - 5) + fmt::format("-{}.sock", pid);
}

std::string ProxyReport(const std::string& socket) { return socket + ".why"; }

std::string HostKeyAlias(const std::string& name) { return "tandrelctl." + name; }

std::vector<std::pair<std::string, std::string>> Settings(const Device& d, const SshFiles& f, bool accept_new) {
  return {
      {"HostName", d.host},
      {"Port", std::to_string(d.ssh_port)},
      {"User", d.login},
      {"IdentityFile", PathValue(f.key)},
      {"IdentitiesOnly", "yes"},
      {"IdentityAgent", "none"},
      {"PasswordAuthentication", "no"},
      {"KbdInteractiveAuthentication", "no"},
      {"BatchMode", "yes"},
      {"HostKeyAlias", HostKeyAlias(d.name)},
      {"UserKnownHostsFile", PathValue(f.known_hosts)},
      {"GlobalKnownHostsFile", "/dev/null"},
      {"StrictHostKeyChecking", accept_new ? "accept-new" : "yes"},
      {"UpdateHostKeys", "no"},
      {"HashKnownHosts", "no"},
      {"CheckHostIP", "no"},
      {"ConnectTimeout", std::to_string(kConnectTimeoutSeconds)},
      {"ServerAliveInterval", "15"},
      {"ServerAliveCountMax", "4"},
      {"ForwardAgent", "no"},
      {"ForwardX11", "no"},
      {"ClearAllForwardings", "yes"},
      {"LogLevel", "ERROR"},
  };
}

std::vector<std::string> MasterArgs(const Device& d, const SshFiles& f, const std::string& socket, bool own,
                                    const std::string& proxy) {
  auto args = Options(Settings(d, f, true));
  if (std::string value = ProxyValue(proxy, d, socket); !value.empty()) {
    args.push_back("-o");
    args.push_back("ProxyCommand=" + value);
  }
  const int persist = own ? kOwnPersistSeconds : kPersistSeconds;
  args.insert(args.end(), {"-o", "ControlMaster=yes", "-o", "ControlPersist=" + std::to_string(persist), "-o",
                           "ControlPath=" + PathValue(socket), "-f", "-N", "--", d.host});
  return args;
}

std::vector<std::string> RunArgs(const Device& d, const SshFiles& f, const std::string& socket,
                                 const std::string& command, bool tty) {
  auto args = Options(Settings(d, f, false));
  args.insert(args.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=" + PathValue(socket), tty ? "-t" : "-T",
                           "--", d.host, command});
  return args;
}

std::vector<std::string> ExitArgs(const Device& d, const std::string& socket) {
  return {"-F", "none", "-o", "LogLevel=ERROR", "-o", "ControlPath=" + PathValue(socket), "-O", "exit", "--", d.host};
}

std::string HostBlock(const Device& d, const SshFiles& f) {
  std::string out = "Host " + d.name + "\n";
  for (const auto& [k, v] : Settings(d, f, true)) {
    if (k == "BatchMode" || k == "LogLevel") continue;  // an interactive ssh may prompt and warn
    out += "  " + k + " " + v + "\n";
  }
  out += "  ControlMaster auto\n";
  out += "  ControlPath " + PathValue(f.socket) + "\n";
  out += fmt::format("  ControlPersist {}m\n", kPersistSeconds / 60);
  return out;
}

}  // namespace client
