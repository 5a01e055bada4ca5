#include "client/sync_watch.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/process.h"
#include "client/sync_filter.h"
#include "client/watch.h"

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

std::string Now() {
  time_t t = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Out(const std::string& line) { base::WriteStdout(line + "\n"); }
void Err(const std::string& line) { base::WriteAll(2, line + "\n"); }

int StatusOf(const RsyncResult& r) {
  if (r.status) return 0;
  auto code = base::ExitStatus(r.status);
  return code && *code != 0 ? *code : 1;
}

bool Succeeded(const RsyncResult& r) {
  auto code = base::ExitStatus(r.status);
  return code && (*code == 0 || *code == 24);
}

std::string Target(const SyncOptions& o) {
  return o.target.container + "::" + o.target.module + (o.target.path.empty() ? "" : "/" + o.target.path);
}

// The paths of a batch as rsync's --files-from reads them with --from0.
std::string FilesFrom(const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) {
    list += p;
    list += '\0';
  }
  return list;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

class Loop {
 public:
  Loop(const SyncOptions& o, int stop_fd, Watcher& w) : o_(o), stop_fd_(stop_fd), w_(w) {}

  base::Result<int> Run() {
    auto first = Full(true);
    if (!first) return base::Fail(first.error());
    if (first->stopped || Readable(stop_fd_)) return 0;
    if (!Succeeded(*first)) {
      Hint(*first);
      return StatusOf(*first);
    }
    Out(fmt::format("{} full sync: {}", Now(), Summary(*first, false)));
    PrepareStandby();
    Out(fmt::format("watching {} for changes, sending them to {}; Ctrl-C stops", o_.dir, Target(o_)));
    auto retry = std::chrono::milliseconds(0);
    bool need_full = false;
    while (true) {
      ChangeSet cs;
      if (!need_full) {
        auto gathered = Gather();
        if (!gathered) return base::Fail(gathered.error());
        if (!*gathered) return 0;
        auto taken = w_.Take();
        if (!taken) return base::Fail(taken.error());
        cs = std::move(*taken);
        if (cs.full) {
          Err(fmt::format("{} changes came faster than they could be followed; a full sync follows", Now()));
          need_full = true;
        }
      }
      auto r = need_full ? Full(false) : Batch(cs.paths);
      if (!r) return base::Fail(r.error());
      if (r->stopped || Readable(stop_fd_)) return 0;
      if (Succeeded(*r)) {
        base::WriteAll(2, r->err_tail);  // warnings of a run that went through
        Out(fmt::format("{} {}{}", Now(), need_full ? "full sync: " : "", Summary(*r, false)));
        need_full = false;
        retry = std::chrono::milliseconds(0);
        last_failure_.clear();
        PrepareStandby();
        continue;
      }
      standby_.reset();
      // While the same failure repeats (the device is away), one line per
      // attempt; rsync's words and the hint only when they change.
      if (r->err_tail != last_failure_) {
        base::WriteAll(2, r->err_tail);
        Hint(*r);
        last_failure_ = r->err_tail;
      }
      retry = retry.count() == 0 ? kFirstRetry : std::min(retry * 2, kMaxRetry);
      Err(fmt::format("{} {} failed ({}); a full sync follows in {:.2g} s", Now(), need_full ? "full sync" : "batch",
                      r->status.error().text(), retry.count() / 1000.0));
      need_full = true;
      auto paused = Pause(retry);
      if (!paused) return base::Fail(paused.error());
      if (!*paused) return 0;
    }
  }

  // The full sync: what changed before it starts is part of it.  `echo`:
  // rsync's errors as they come (the first sync), else kept for the loop.
  base::Result<RsyncResult> Full(bool echo) {
    auto n = w_.Read();
    if (!n) return base::Fail(n.error());
    auto dropped = w_.Take();
    if (!dropped) return base::Fail(dropped.error());
    standby_.reset();  // it would hold a second connection while the tree is compared
    return Rsync(RsyncArgs(o_, false), echo);
  }

  // A batch goes to the rsync started ahead when it is still there: it has
  // made its connection and passed the daemon's opening while the changes
  // were gathered, so only the transfer is left.  One that fails (its
  // connection went stale while it waited: the device restarted) is
  // followed at once by a fresh rsync, whose outcome counts.
  base::Result<RsyncResult> Batch(const std::vector<std::string>& paths) {
    const std::string list = FilesFrom(paths);
    if (standby_ && standby_->Alive()) {
      RsyncProcess ahead = std::move(*standby_);
      standby_.reset();
      auto r = ahead.Finish(Io(false, std::chrono::seconds(kIoSeconds)), list);
      if (!r || r->stopped || Succeeded(*r)) return r;
    }
    standby_.reset();
    auto p = RsyncProcess::Start(RsyncArgs(o_, true), true);
    if (!p) return base::Fail(p.error());
    return p->Finish(Io(false, std::chrono::seconds(kIoSeconds)), list);
  }

 private:
  RsyncIo Io(bool echo, std::chrono::seconds idle_limit) {
    RsyncIo io;
    io.echo_err = echo;
    io.stop_fd = stop_fd_;
    io.watch_fd = w_.fd();
    io.on_watch = [this]() -> base::Status {
      auto n = w_.Read();
      if (!n) return base::Fail(n.error());
      return base::OK();
    };
    io.idle_limit = idle_limit;
    return io;
  }

  base::Result<RsyncResult> Rsync(const std::vector<std::string>& args, bool echo) {
    return RunRsync(args, Io(echo, std::chrono::seconds(0)));
  }

  // Starts the next batch's rsync ahead (it connects, then waits for its
  // list).  Without one, a batch starts its own.
  void PrepareStandby() {
    if (standby_ && standby_->Alive()) return;
    auto p = RsyncProcess::Start(RsyncArgs(o_, true), true);
    if (p) standby_ = std::move(*p);
    else standby_.reset();
  }

  void Hint(const RsyncResult& r) {
    if (auto hint = FailureHint(o_, r)) Err(*hint);
  }

  // Waits for pending changes and then for kQuiet without an event.
  // Returns false when stopped.
  base::Result<bool> Gather() {
    std::optional<Clock::time_point> first, last;
    if (w_.pending()) first = last = Clock::now();
    while (true) {
      int timeout = -1;
      if (w_.pending()) {
        auto now = Clock::now();
        auto due = std::min(*last + kQuiet, *first + kMaxGather);
        if (now >= due) return true;
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      }
      auto events = Follow(timeout);
      if (!events) return base::Fail(events.error());
      if (!*events) return false;
      if (**events > 0 && w_.pending()) {
        last = Clock::now();
        if (!first) first = last;
      }
    }
  }

  // Waits `d`, following the tree meanwhile.  Returns false when stopped.
  base::Result<bool> Pause(std::chrono::milliseconds d) {
    const auto due = Clock::now() + d;
    while (true) {
      auto now = Clock::now();
      if (now >= due) return true;
      int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      auto events = Follow(timeout);
      if (!events) return base::Fail(events.error());
      if (!*events) return false;
    }
  }

  // Waits at most `timeout` ms (-1: no limit) for the tree's events, which
  // it reads, or for the stop.  The number of events read (0 when the wait
  // ended without any); nullopt when stopped.
  base::Result<std::optional<size_t>> Follow(int timeout) {
    pollfd fds[2] = {{w_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return base::Fail(fmt::format("poll: {}", base::ErrnoText(errno)));
    if (n <= 0) return 0;
    if (stop_fd_ >= 0 && fds[1].revents) return std::nullopt;
    if (!fds[0].revents) return 0;
    return w_.Read();
  }

  const SyncOptions& o_;
  int stop_fd_;
  Watcher& w_;
  std::string last_failure_;  // rsync's words at the last failure, while failures repeat
  std::optional<RsyncProcess> standby_;  // the next batch's rsync, started ahead
};

}  // namespace

base::Result<int> SyncOnce(const SyncOptions& o, int stop_fd) {
  RsyncIo io;
  io.stop_fd = stop_fd;
  auto r = RunRsync(RsyncArgs(o, false), io);
  if (!r) return base::Fail(r.error());
  if (r->status) {
    Out(Summary(*r, o.pull));
    return 0;
  }
  if (!r->stopped) {
    if (auto hint = FailureHint(o, *r)) Err(*hint);
  }
  return StatusOf(*r);
}

base::Result<int> SyncWatch(const SyncOptions& o, int stop_fd) {
  SyncFilter filter(ExcludePatterns(o));
  auto w = Watcher::Open(o.dir, [&filter](std::string_view p, bool dir) { return filter.Excluded(p, dir); });
  if (!w) return base::Fail(w.error());
  Loop loop(o, stop_fd, **w);
  return loop.Run();
}

}  // namespace client
