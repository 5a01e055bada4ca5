/*
 * Runs commands on a device over an ssh connection reached through a local socket, and turns ssh's
 * failures into messages that say what to do. Channel::Open starts a connection of its own, or
 * uses the shared one at files.socket, which it starts under files.lock when nothing answers
 * there. Run and Capture then send commands through that socket. The destructor ends an own
 * connection but leaves a shared one running for later commands; EndConnection ends that one. When
 * a start fails with ssh's own status, Diagnose picks the cause from ssh's message text.
 */
#include "client/channel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/capture.h"
#include "base/file.h"
#include "base/file_lock.h"
#include "base/strings.h"
#include "client/known_hosts.h"
#include "client/words.h"
#include "sshkey/fingerprint.h"

namespace client {
namespace {

constexpr int kSshFailed = 255;  // ssh's own status for its failures

bool Has(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The last non-empty line of ssh's messages, for a failure we have no
// words of our own for.
std::string LastLine(std::string_view err) {
  std::string_view t = base::Trim(err);
  size_t nl = t.rfind('\n');
  return std::string(base::Trim(nl == std::string_view::npos ? t : t.substr(nl + 1)));
}

// The line of ssh's messages that says `what`.
std::string LineWith(std::string_view err, std::string_view what) {
  // Callers have already found `what` in the text. A missing newline before or after it means that
  // the line begins or ends with the text itself.
  size_t at = err.find(what);
  size_t start = err.rfind('\n', at);
  start = start == std::string_view::npos ? 0 : start + 1;
  size_t end = err.find('\n', at);
  return std::string(base::Trim(err.substr(start, end == std::string_view::npos ? err.npos : end - start)));
}

// This executable, for ssh to run as its proxy command; "" when it cannot
// be named.
std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink does not report truncation, so a result that fills the buffer counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The fingerprint ssh prints for the key that the device sent, in its
// warning about a changed host key.
std::string OfferedFingerprint(std::string_view err) {
  // The phrase is found first and the fingerprint after it, so a fingerprint printed earlier in
  // the messages is not taken.
  size_t at = err.find("sent by the remote host is");
  if (at == std::string_view::npos) return "";
  at = err.find("SHA256:", at);
  if (at == std::string_view::npos) return "";
  // Skips the 7 characters of "SHA256:", then takes base64 characters only: "SHA256:ab+/9." yields
  // "SHA256:ab+/9", without the full stop.
  size_t end = at + 7;
  while (end < err.size() && (std::isalnum(static_cast<unsigned char>(err[end])) || err[end] == '+' ||
                              err[end] == '/' || err[end] == '=')) {
    ++end;
  }
  return std::string(err.substr(at, end - at));
}

struct Failure {
  Reach reach;
  std::string message;
};

Failure Diagnose(const Device& d, const SshFiles& f, std::string_view err,
                 const std::optional<std::string>& recorded) {
  const std::string name = "device " + base::Quote(d.name);
  // Tested before the other causes, whose texts may appear in the same messages. A bare
  // verification failure counts as a change only if a key was recorded; otherwise there is nothing
  // it could differ from.
  if (Has(err, "IDENTIFICATION HAS CHANGED") || (recorded && Has(err, "Host key verification failed"))) {
    std::string offered = OfferedFingerprint(err);
    std::string old = recorded ? sshkey::Fingerprint(*recorded) : "";
    return {Reach::kHostKeyChanged,
            "the host key of " + name + " changed: recorded " + (old.empty() ? "(unreadable)" : old) +
                ", offered now " + (offered.empty() ? "(not shown by ssh)" : offered) +
                "; if the device was reset or its keys renewed, accept the new key with: tandrelctl device trust " +
                d.name};
  }
  if (Has(err, "Permission denied")) {
    auto key = base::ReadFile(f.key + ".pub");
    // An unreadable .pub file only leaves the fingerprint out of the message; the cause is still
    // reported.
    std::string fp = key ? sshkey::Fingerprint(std::string(base::Trim(*key))) : "";
    return {Reach::kKeyRefused, name + " does not admit this workstation's key " + fp +
                                    ": enrol it with tandrelctl login --user USER, or ask an administrator to grant it"};
  }
  // The order of this list, not of ssh's output, decides which line is quoted when several of
  // these texts occur.
  for (std::string_view unreachable :
       {"Connection refused", "timed out", "No route to host", "Could not resolve", "Network is unreachable",
        "Connection reset", "Connection closed", "kex_exchange_identification", "not known"}) {
    if (Has(err, unreachable)) {
      return {Reach::kUnreachable, "cannot reach " + name + " over SSH at " + d.host + " port " +
                                       std::to_string(d.ssh_port) + " (" + base::Visible(LineWith(err, unreachable)) +
                                       "); is the device up, and are its --host and --ssh-port right? "
                                       "(tandrelctl doctor)"};
    }
  }
  std::string last = LastLine(err);
  return {Reach::kFailed, "ssh to " + name + " failed" + (last.empty() ? "" : ": " + base::Visible(last)) +
                              " (tandrelctl doctor)"};
}

base::Result<base::Captured> Ssh(std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = "ssh";
  cmd.args = std::move(args);
  cmd.in = base::Stream::Null();
  // ssh runs its proxy command through $SHELL, and the command is written
  // for /bin/sh.
  std::vector<std::string> env;
  // The inherited SHELL is removed, not just followed by a new one, because with duplicates it is
  // unclear which value a program sees.
  for (std::string& e : base::Environ()) {
    if (!e.starts_with("SHELL=")) env.push_back(std::move(e));
  }
  env.emplace_back("SHELL=/bin/sh");
  cmd.env = std::move(env);
  return base::RunCaptured(std::move(cmd));
}

// Starts a connection at `socket`; on failure says why.  The first
// contact records the device's host key, also when the login then fails.
base::Status StartConnection(const Device& d, const SshFiles& f, const std::string& socket, bool own,
                             Reach* reach) {
  const std::string alias = HostKeyAlias(d.name);
  // Read before ssh runs, as ssh may record a key itself; this earlier value tells a first contact
  // from a changed key.
  auto recorded = RecordedHostKey(f.known_hosts, alias);
  if (!recorded) return base::Fail(recorded.error());
  ::unlink(socket.c_str());  // a socket left by a connection that died
  const std::string report = ProxyReport(socket);
  ::unlink(report.c_str());
  auto run = Ssh(MasterArgs(d, f, socket, own, SelfPath()));
  if (run && !run->status) {
    // The proxy's words come first, as ssh's own would when it connects.
    if (auto why = base::ReadFile(report)) run->err = *why + run->err;
  }
  ::unlink(report.c_str());
  if (!run) return base::Fail(run.error());
  if (!*recorded) {
    auto now = RecordedHostKey(f.known_hosts, alias);
    if (now && *now) {
      base::WriteAll(2, "tandrelctl: first contact with device " + base::Quote(d.name) + ": recorded its host key " +
                            sshkey::Fingerprint(**now) + "\n");
    }
  }
  if (run->status) return base::OK();
  auto code = base::ExitStatus(run->status);
  // No exit code but some message text falls through to Diagnose, which can still name a cause.
  if (!code && run->err.empty()) {  // ssh could not start at all
    *reach = Reach::kFailed;
    return base::Fail("cannot run ssh (" + run->status.error().text() + "); install the OpenSSH client");
  }
  // Statuses other than 255 are not ssh's own connection failures, so its messages are not
  // searched for a cause.
  if (code && *code != kSshFailed) {
    *reach = Reach::kFailed;
    return base::Fail("ssh to device " + base::Quote(d.name) + " failed: " + run->status.error().text());
  }
  Failure why = Diagnose(d, f, run->err, *recorded);
  *reach = why.reach;
  return base::Fail(why.message);
}

}  // namespace

// Tells a live connection from a leftover socket file by connecting: a file that no process
// listens on refuses. Nothing is sent, so success shows only that something accepts connections
// there.
bool ConnectionLive(const std::string& socket) {
  sockaddr_un addr{};
  // The path must leave room for its terminating zero, which the zeroed addr supplies; on Linux
  // sun_path has 108 bytes, so 107 characters is the longest path.
  if (socket.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

base::Result<Channel> Channel::Open(const Device& device, const SshFiles& files, bool share, Reach* reach) {
  Reach ignored;
  if (reach == nullptr) reach = &ignored;
  *reach = Reach::kOk;
  if (!share) {
    std::string socket = OwnSocket(files, static_cast<long>(::getpid()));
    if (auto st = StartConnection(device, files, socket, true, reach); !st) return base::Fail(st.error());
    return Channel(device, files, socket, true);
  }
  // A live shared connection is used without taking the lock. Otherwise the lock is held until
  // return, so that StartConnection's unlink cannot remove a socket that a parallel Open has just
  // created.
  if (ConnectionLive(files.socket)) return Channel(device, files, files.socket, false);
  auto lock = base::FileLock::Exclusive(files.lock);
  if (!lock) return base::Fail(lock.error());
  // Another command may have started it while this one waited.
  if (!ConnectionLive(files.socket)) {
    if (auto st = StartConnection(device, files, files.socket, false, reach); !st) return base::Fail(st.error());
  }
  return Channel(device, files, files.socket, false);
}

Channel::Channel(Channel&& o) noexcept
    : device_(std::move(o.device_)), files_(std::move(o.files_)), socket_(std::move(o.socket_)), own_(o.own_) {
  // The moved-from channel gives up ownership; otherwise its destructor would end the connection
  // that the new one still uses.
  o.own_ = false;
}

// Ends only an own connection. A failure is ignored, as a destructor has no way to return it, and
// the socket file is removed either way.
Channel::~Channel() {
  if (!own_) return;
  base::Command cmd;
  cmd.program = "ssh";
  cmd.args = ExitArgs(device_, socket_);
  cmd.in = base::Stream::Null();
  (void)base::RunCaptured(cmd);
  ::unlink(socket_.c_str());
}

// Returns the remote command's exit status as a value, also when it is not zero; an error means
// that ssh itself failed.
base::Result<int> Channel::Run(const std::vector<std::string>& words, const ChannelIo& io) const {
  base::Command cmd;
  cmd.program = "ssh";
  cmd.args = RunArgs(device_, files_, socket_, JoinWords(words), io.tty);
  cmd.in = io.in;
  cmd.out = io.out;
  cmd.err = io.err;
  base::Status st = base::Run(cmd);
  auto code = base::ExitStatus(st);
  if (!code) return base::Fail("ssh to device " + base::Quote(device_.name) + " failed: " + st.error().text());
  // ssh passes on the remote status but uses 255 for its own failures, so a remote command that
  // exits with 255 is reported as a lost connection too.
  if (*code == kSshFailed) {
    return base::Fail("the SSH connection to device " + base::Quote(device_.name) +
                      " failed or was lost; tandrelctl doctor shows why");
  }
  return *code;
}

// Like Run, but without input or terminal and with both outputs collected. A non-zero remote
// status still gives an Output, so callers must check its code.
base::Result<Channel::Output> Channel::Capture(const std::vector<std::string>& words) const {
  base::Command cmd;
  cmd.program = "ssh";
  cmd.args = RunArgs(device_, files_, socket_, JoinWords(words), false);
  cmd.in = base::Stream::Null();
  auto run = base::RunCaptured(std::move(cmd));
  if (!run) return base::Fail(run.error());
  auto code = base::ExitStatus(run->status);
  if (!code) return base::Fail("ssh to device " + base::Quote(device_.name) + " failed: " + run->status.error().text());
  if (*code == kSshFailed) {
    return base::Fail("the SSH connection to device " + base::Quote(device_.name) +
                      " failed or was lost; tandrelctl doctor shows why");
  }
  return Output{*code, std::move(run->out), std::move(run->err)};
}

// Takes the same lock as Channel::Open, so it cannot cut into a shared connection being started.
// Returns true if it ended a live connection, and false if there was none, after clearing any
// stale socket file.
base::Result<bool> EndConnection(const Device& device, const SshFiles& files) {
  auto lock = base::FileLock::Exclusive(files.lock);
  if (!lock) return base::Fail(lock.error());
  if (!ConnectionLive(files.socket)) {
    ::unlink(files.socket.c_str());
    return false;
  }
  base::Command cmd;
  cmd.program = "ssh";
  cmd.args = ExitArgs(device, files.socket);
  cmd.in = base::Stream::Null();
  auto run = base::RunCaptured(cmd);
  if (!run) return base::Fail(run.error());
  // Here ssh ran but reported failure; the error above means that it could not be run and captured
  // at all.
  if (!run->status) {
    return base::Fail("cannot end the connection to device " + base::Quote(device.name) + ": " +
                      base::Visible(LastLine(run->err)));
  }
  return true;
}

}  // namespace client
