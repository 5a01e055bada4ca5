/*
 * Builds rsync command lines from sync options, runs rsync as a child process and reduces its
 * output to counts, a status and, on failure, a hint. A parsed target goes into the URL that
 * RsyncArgs uses as source or destination. Start launches the child with its pipes; Finish then
 * feeds, reads and reaps it in one poll loop, handing each output line to CountItemized. Finish
 * uses up the pipes, so a process is finished once.
 */
#include "client/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "client/sync_filter.h"

namespace client {
namespace {

constexpr size_t kErrTail = 4096;
constexpr std::chrono::seconds kKillGrace{2};

// The ranges are spelled out, so the locale plays no part. "@", ":" and "/" are refused, which
// matters because RsyncUrl puts the name into the URL unescaped.
bool HostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::unexpected<base::Error> BadTarget(std::string_view text, std::string_view why) {
  return base::Fail(fmt::format("{} is not a sync target: {}; write CONTAINER::MODULE[/PATH], e.g. demo::data/site",
                                base::Quote(text), why));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<SyncTarget> ParseSyncTarget(std::string_view text) {
  // The first "::" splits the text and a later one stays in the module: a::b::c/d gives container
  // a, module b::c, path d.
  size_t sep = text.find("::");
  if (sep == std::string_view::npos) return BadTarget(text, "no \"::\" after the container");
  SyncTarget t;
  t.container = std::string(text.substr(0, sep));
  if (t.container.empty()) return BadTarget(text, "the container is missing");
  for (char c : t.container) {
    if (!HostNameByte(c)) return BadTarget(text, "a container name holds letters, digits, \"-\" and \".\" only");
  }
  if (t.container.front() == '.' || t.container.back() == '.' || t.container.front() == '-') {
    return BadTarget(text, "a container name neither starts nor ends with \".\" and does not start with \"-\"");
  }
  std::string_view rest = text.substr(sep + 2);
  size_t slash = rest.find('/');
  t.module = std::string(rest.substr(0, slash));
  if (t.module.empty()) return BadTarget(text, "the module is missing");
  if (slash != std::string_view::npos) {
    std::string_view raw = rest.substr(slash + 1);
    while (raw.starts_with('/')) raw.remove_prefix(1);
    std::string path = base::CleanPath(raw);
    if (path == ".") path.clear();
    // Only the start of the path is tested, so this relies on CleanPath having moved any climbing
    // ".." to the front. A name such as "..x" passes.
    if (path == ".." || path.starts_with("../")) return BadTarget(text, "the path climbs out of the module");
    t.path = path;
  }
  return t;
}

std::string RsyncUrl(const Relay& relay, const SyncTarget& target) {
  // An IPv6 address holds colons itself, so brackets keep it apart from the port: ::1 becomes
  // [::1].
  std::string host = relay.host.find(':') != std::string::npos ? "[" + relay.host + "]" : relay.host;
  std::string url = fmt::format("rsync://{}.{}@{}:{}/{}/", target.container, relay.domain, host, relay.port,
                                target.module);
  // Module data and path site end the URL in data/site/; an empty path would give data//.
  if (!target.path.empty()) url += target.path + "/";
  return url;
}

// SyncWatch builds its SyncFilter from this same list, which keeps the watch and rsync in step.
std::vector<std::string> ExcludePatterns(const SyncOptions& o) {
  std::vector<std::string> out = o.excludes;
  out.insert(out.end(), kEditorTempPatterns.begin(), kEditorTempPatterns.end());
  if (!o.include_vcs) out.emplace_back(kVcsPattern);
  return out;
}

std::vector<std::string> RsyncArgs(const SyncOptions& o, bool batch) {
  std::vector<std::string> a = {"-a"};
  // With --files-from, -a no longer implies recursion: a listed directory goes over without its
  // contents, which need entries of their own.
  if (batch) {
    a.emplace_back("--from0");
    a.emplace_back("--files-from=-");
    if (o.del) {
      a.emplace_back("--delete-missing-args");
      // A path gone here may be a non-empty directory there, which rsync removes only with --force
      // or --delete.
      a.emplace_back("--force");
    } else {
      a.emplace_back("--ignore-missing-args");
    }
  } else if (o.del) {
    a.emplace_back("--delete");
  }
  a.emplace_back("--mkpath");
  a.emplace_back("--sockopts=TCP_NODELAY");
  a.push_back(fmt::format("--contimeout={}", kConnectSeconds));
  if (!batch) a.push_back(fmt::format("--timeout={}", kIoSeconds));
  // CountItemized relies on this order: the change marks, a space, the length, a space, the name.
  a.emplace_back("--out-format=%i %l %n");
  for (const std::string& p : ExcludePatterns(o)) a.push_back("--exclude=" + p);
  std::string local = o.dir;
  // The slash makes rsync copy the directory's contents; without it a push would create the
  // directory itself inside the target.
  if (!local.ends_with('/')) local += '/';
  const std::string url = RsyncUrl(o.relay, o.target);
  if (o.pull) {
    a.push_back(url);
    a.push_back(local);
  } else {
    a.push_back(local);
    a.push_back(url);
  }
  return a;
}

std::vector<std::string> RsyncEnv() {
  std::vector<std::string> env = base::Environ();
  for (const std::string& e : env) {
    if (e.starts_with("RSYNC_PASSWORD=")) return env;
  }
  env.emplace_back("RSYNC_PASSWORD=");
  return env;
}

// "<f+++++++++ 1200 a.txt" adds one to sent and 1200 to bytes; "cd+++++++++ 4096 src/" is a
// directory and adds nothing. Lines of another shape are passed over without an error.
void CountItemized(std::string_view line, RsyncResult& r) {
  if (line.starts_with("*deleting")) {
    if (!line.ends_with('/')) ++r.removed;  // a directory's own removal is not a file's
    return;
  }
  // "%i" is 11 characters: the update type, the file type, then attributes.
  if (line.size() < 13 || line[11] != ' ') return;
  const char update = line[0], type = line[1];
  if (std::string_view("<>ch.").find(update) == std::string_view::npos) return;
  if (std::string_view("fdLDS").find(type) == std::string_view::npos) return;
  if (type == 'd') return;
  // Links, devices and attribute-only changes (update ".") count as entries too, but only a
  // regular file marked "<" or ">" adds its length to bytes.
  ++r.sent;
  if (type != 'f' || (update != '<' && update != '>')) return;
  uint64_t n = 0;
  for (size_t i = 12; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) n = n * 10 + (line[i] - '0');
  r.bytes += n;
}

namespace {

// Bytes that process `pid` has read and written through any descriptor,
// or nullopt when the system does not say.
std::optional<uint64_t> IoBytes(pid_t pid) {
  auto text = base::ReadFile(fmt::format("/proc/{}/io", pid));
  if (!text) return std::nullopt;
  uint64_t total = 0;
  // These count what passes through read and write calls, pipes and sockets included. Finish only
  // compares one sum with the next; a missing key gives nullopt, which keeps the idle check from
  // ending rsync.
  for (std::string_view key : {"rchar: ", "wchar: "}) {
    size_t at = text->find(key);
    if (at == std::string::npos) return std::nullopt;
    total += std::strtoull(text->c_str() + at + key.size(), nullptr, 10);
  }
  return total;
}

}  // namespace

base::Result<RsyncProcess> RsyncProcess::Start(const std::vector<std::string>& args, bool feed) {
  RsyncProcess p;
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  // Close-on-exec leaves the child only its standard streams. If it also held our write end of its
  // input, it would never see that input end.
  if ((feed && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return base::Fail(fmt::format("pipe: {}", base::ErrnoText(errno)));
  }
  // Our copies of the child's ends must close when Start returns: while we held a write end,
  // Finish would never read end of file from that pipe.
  Fd in_r{in_pipe[0]}, out_w{out_pipe[1]};
  p.in_ = in_pipe[1];
  p.out_ = out_pipe[0];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::Fail(fmt::format("pipe: {}", base::ErrnoText(errno)));
  Fd err_w{err_pipe[1]};
  p.err_ = err_pipe[0];

  base::Command cmd;
  cmd.program = "rsync";
  cmd.args = args;
  cmd.env = RsyncEnv();
  cmd.in = feed ? base::Stream::Fd(in_r.fd) : base::Stream::Null();
  cmd.out = base::Stream::Fd(out_w.fd);
  cmd.err = base::Stream::Fd(err_w.fd);
  auto child = base::Start(cmd);
  if (!child) {
    return base::Fail(fmt::format("{}; install rsync on this workstation (the Debian package rsync)",
                                  child.error().text()));
  }
  p.child_ = std::move(*child);
  return p;
}

RsyncProcess::RsyncProcess(RsyncProcess&& o) noexcept
    : child_(std::move(o.child_)), in_(o.in_), out_(o.out_), err_(o.err_) {
  // The source must forget the descriptors, or its destructor would close the ones now in use
  // here.
  o.in_ = o.out_ = o.err_ = -1;
}

RsyncProcess& RsyncProcess::operator=(RsyncProcess&& o) noexcept {
  // Moving onto itself would have Close kill the very process to be kept.
  if (this != &o) {
    Close();
    child_ = std::move(o.child_);
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    o.in_ = o.out_ = o.err_ = -1;
  }
  return *this;
}

RsyncProcess::~RsyncProcess() { Close(); }

void RsyncProcess::Close() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  child_ = base::Child();  // kills and reaps one that still runs
}

bool RsyncProcess::Alive() const {
  if (!child_.running() || err_ < 0) return false;
  pollfd p{err_, POLLIN, 0};
  // Zero means that nothing waits on the pipe. A hangup makes poll return 1, and so does text
  // already written, so an rsync that has complained counts as gone too.
  return ::poll(&p, 1, 0) == 0;
}

// One loop serves all the pipes, since waiting on one alone could leave rsync blocked on another
// that is full. It runs until both output pipes are closed, even after a signal, so rsync's last
// words are still read.
base::Result<RsyncResult> RsyncProcess::Finish(const RsyncIo& io, std::string_view input) {
  const auto start = std::chrono::steady_clock::now();
  RsyncResult r;
  base::Status watch_error = base::OK();
  std::string line;
  char buf[16 * 1024];
  bool stop_polled = io.stop_fd >= 0, watch_polled = io.watch_fd >= 0;
  // A list larger than the pipe's buffer would otherwise block the write while rsync waits for its
  // output to be read.
  if (in_ >= 0) ::fcntl(in_, F_SETFL, O_NONBLOCK);
  if (in_ >= 0 && input.empty()) {
    ::close(in_);
    in_ = -1;
  }
  std::optional<uint64_t> moved;
  // Idle time counts from this call, so the wait of a process started ahead is not held against
  // it.
  auto last_move = start;
  bool idle_killed = false;
  // rsync cleans up on SIGTERM and may block doing so (a last message to a
  // peer that does not answer); past kKillGrace it is killed outright.
  std::optional<std::chrono::steady_clock::time_point> terminated;
  auto terminate = [&] {
    // Only the first call sets the time; a second reason to stop must not extend the grace.
    if (!terminated) {
      terminated = std::chrono::steady_clock::now();
      child_.Signal(SIGTERM);
    }
  };
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[5];
    int n = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_stop = -1, i_watch = -1;
    if (in_ >= 0) { i_in = n; fds[n++] = {in_, POLLOUT, 0}; }
    if (out_ >= 0) { i_out = n; fds[n++] = {out_, POLLIN, 0}; }
    if (err_ >= 0) { i_err = n; fds[n++] = {err_, POLLIN, 0}; }
    if (stop_polled) { i_stop = n; fds[n++] = {io.stop_fd, POLLIN, 0}; }
    if (watch_polled) { i_watch = n; fds[n++] = {io.watch_fd, POLLIN, 0}; }
    // The idle limit and the kill grace are checked after poll returns, so it must wake every 250
    // ms for them; otherwise it can sleep until something happens.
    int ready = ::poll(fds, n, io.idle_limit.count() > 0 || terminated ? 250 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("poll: {}", base::ErrnoText(errno)));
    }
    if (terminated && std::chrono::steady_clock::now() - *terminated > kKillGrace) child_.Signal(SIGKILL);
    if (io.idle_limit.count() > 0 && !idle_killed) {
      auto now = std::chrono::steady_clock::now();
      auto bytes = IoBytes(child_.pid());
      // A changed sum restarts the clock. With a limit of 15 s and the last change seen at 4 s,
      // rsync is told to end on the first pass at 19 s or later.
      if (bytes != moved) {
        moved = bytes;
        last_move = now;
      } else if (bytes && now - last_move >= io.idle_limit) {
        idle_killed = true;
        terminate();
      }
    }
    if (i_in >= 0 && fds[i_in].revents) {
      ssize_t k = ::write(in_, input.data(), input.size());
      if (k > 0) input.remove_prefix(static_cast<size_t>(k));
      // The pipe may take only part of the list; the rest waits for the next round, as after
      // EAGAIN or EINTR. Closing after the last byte tells rsync that the list is complete.
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
        ::close(in_);  // done, or rsync went away (its end says why)
        in_ = -1;
      }
    }
    if (i_out >= 0 && fds[i_out].revents) {
      ssize_t k = ::read(out_, buf, sizeof buf);
      if (k <= 0 && !(k < 0 && errno == EINTR)) {
        if (!line.empty()) CountItemized(line, r);
        ::close(out_);
        out_ = -1;
      }
      for (ssize_t j = 0; j < k; ++j) {
        if (buf[j] == '\n') {
          CountItemized(line, r);
          line.clear();
        } else if (line.size() < 64 * 1024) {
          // A line can span several reads, so it is kept between rounds. Past 64 KiB the rest is
          // dropped, which bounds memory and keeps the change marks and length at the start.
          line += buf[j];
        }
      }
    }
    if (i_err >= 0 && fds[i_err].revents) {
      ssize_t k = ::read(err_, buf, sizeof buf);
      if (k <= 0 && !(k < 0 && errno == EINTR)) {
        ::close(err_);
        err_ = -1;
      } else if (k > 0) {
        if (io.echo_err) base::WriteAll(2, std::string_view(buf, static_cast<size_t>(k)));
        r.err_tail.append(buf, static_cast<size_t>(k));
        // Cut from the front to keep the newest text: 4096 bytes held plus 100 read drops the
        // oldest 100.
        if (r.err_tail.size() > kErrTail) r.err_tail.erase(0, r.err_tail.size() - kErrTail);
      }
    }
    if (i_stop >= 0 && fds[i_stop].revents) {
      r.stopped = true;
      // The descriptor stays readable, so polling it further would make the loop spin.
      stop_polled = false;  // the caller reads the stop itself
      terminate();
    }
    if (i_watch >= 0 && fds[i_watch].revents && io.on_watch) {
      watch_error = io.on_watch();
      // The error is held back until rsync has ended and been reaped.
      if (!watch_error) {
        watch_polled = false;
        terminate();
      }
    }
  }
  // Output can end before all input was taken. The pipe must close before Wait, or an rsync still
  // reading its list would never exit.
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  r.status = child_.Wait();
  // Names the reason in place of the status a signal leaves behind. A stop that came as well takes
  // precedence.
  if (idle_killed && !r.stopped) {
    r.status = base::Fail(fmt::format("no data moved for {} s", io.idle_limit.count()));
  }
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A failed watch outranks rsync's own result, which is dropped.
  if (!watch_error) return base::Fail(watch_error.error());
  return r;
}

base::Result<RsyncResult> RunRsync(const std::vector<std::string>& args, const RsyncIo& io) {
  auto p = RsyncProcess::Start(args, false);
  if (!p) return base::Fail(p.error());
  return p->Finish(io);
}

// Searches only the kept tail of standard error, and the first match wins; the broad "timed out"
// is therefore tried after the more telling messages.
std::optional<std::string> FailureHint(const SyncOptions& o, const RsyncResult& r) {
  if (r.status || r.stopped) return std::nullopt;
  const std::string name = o.target.container + "." + o.relay.domain;
  const std::string& e = r.err_tail;
  if (e.find("@ERROR: Internal error") != std::string::npos) {
    return fmt::format(
        "hint: the device's relay cannot reach the container {} ({}, port 873): is its application running, "
        "with an rsync daemon?",
        base::Quote(o.target.container), name);
  }
  if (e.find("didn't get server startup line") != std::string::npos) {
    return fmt::format(
        "hint: the device's relay refused the container name {}: check the container's name and the device's "
        "application domain ({}; tandrelctl device set {} --domain DOMAIN changes it)",
        name, o.relay.domain, o.device.empty() ? "NAME" : o.device);
  }
  if (e.find("did not see server greeting") != std::string::npos) {
    return fmt::format(
        "hint: the connection to the device's relay at {}:{} closed before the relay greeted: is the relay running "
        "on the device? tandrelctl doctor checks it",
        o.relay.host, o.relay.port);
  }
  if (e.find("failed to connect to") != std::string::npos || e.find("timed out") != std::string::npos ||
      e.find("io timeout") != std::string::npos || e.find("timeout waiting for daemon connection") != std::string::npos) {
    return fmt::format(
        "hint: nothing answers on the device's relay at {}:{}: check the device's rsync port (tandrelctl device "
        "set {} --rsync-port N) or run tandrelctl doctor",
        o.relay.host, o.relay.port, o.device.empty() ? "NAME" : o.device);
  }
  return std::nullopt;
}

std::string HumanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  // 1536 bytes skip the loop and print as 1.5 KiB. TiB is the last unit, so larger values stay in
  // it: 2^50 bytes print as 1024.0 TiB.
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string Summary(const RsyncResult& r, bool pull) {
  const long long ms = r.took.count();
  std::string took = ms < 1000 ? fmt::format("{} ms", ms) : fmt::format("{:.1f} s", ms / 1000.0);
  return fmt::format("{} {} file{} ({}) and removed {} in {}", pull ? "received" : "sent", r.sent,
                     r.sent == 1 ? "" : "s", HumanBytes(r.bytes), r.removed, took);
}

}  // namespace client
