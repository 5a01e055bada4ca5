// sync and pull: a directory copied into or out of an application
// container through the device's rsync relay (sync.h), and the watch that
// keeps the container in step (sync_watch.h).  rsync's own exit status is
// passed on.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/commands.h"
#include "client/sync_watch.h"

namespace client {
namespace {

// SIGINT, SIGTERM and SIGHUP, taken from their default action while the
// command runs and made readable on a descriptor: the command then ends
// what it runs and returns normally.  The children of the command start
// with no signal blocked (base::Start), so rsync still sees a terminal's
// Ctrl-C itself.
class StopSignals {
 public:
  StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~StopSignals() {
    if (fd_ >= 0) {
      // The signals that stopped the command are taken here, so that
      // unblocking them does not end the process after all.
      struct signalfd_siginfo info;
      while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      ::close(fd_);
    }
    ::sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  int fd() const { return fd_; }

 private:
  sigset_t old_;
  int fd_ = -1;
};

void AddSyncFlags(cli::Command& c) {
  c.Flags().Bool("delete", 0, false, "remove what is not in the source from the destination");
  c.Flags().StringArray("exclude", 0, "leave out paths that match rsync's `PATTERN` (may be repeated)");
  c.Flags().Bool("include-vcs", 0, false, "send .git/ too (left out by default)");
}

base::Result<SyncOptions> Options(Session& s, const cli::Command& c, const std::string& dir,
                                  const std::string& target, bool pull) {
  auto t = ParseSyncTarget(target);
  if (!t) return base::Fail(t.error());
  auto d = s.CurrentDevice();
  if (!d) return base::Fail(d.error());
  SyncOptions o;
  o.device = d->name;
  o.dir = dir;
  o.target = std::move(*t);
  o.relay = Relay{d->host, d->rsync_port, d->domain};
  o.pull = pull;
  o.del = c.Flags().GetBool("delete");
  o.include_vcs = c.Flags().GetBool("include-vcs");
  o.excludes = c.Flags().GetStrings("exclude");
  return o;
}

}  // namespace

std::unique_ptr<cli::Command> SyncCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "sync DIR CONTAINER::MODULE[/PATH]";
  c->short_text = "copy a directory into an application container; --watch keeps it in step";
  c->long_text =
      "Copies the contents of DIR into PATH of the container's rsync module MODULE, through the\n"
      "device's relay, as `rsync -a DIR/ rsync://CONTAINER.DOMAIN@HOST/MODULE/PATH/` would.\n"
      "PATH and its parents are made when missing.  .git/ and editors' swap and temporary files\n"
      "(*.swp, *~, .#*, 4913) are not sent.  rsync's exit status is passed on.\n"
      "\n"
      "With --watch, after the first copy the client watches DIR and sends each change as it is\n"
      "saved, one line per batch, until Ctrl-C (exit status 0).";
  c->args = cli::ArgsRule::Minimum(2);
  AddSyncFlags(*c);
  c->Flags().Bool("watch", 'w', false, "keep the container in step with DIR until Ctrl-C");
  c->run = [&s](cli::Command& self, const std::vector<std::string>& args) -> base::Status {
    if (args.size() != 2) {
      return base::Fail("sync takes two arguments, DIR and CONTAINER::MODULE[/PATH]; got " +
                        std::to_string(args.size()));
    }
    struct stat st;
    if (::stat(args[0].c_str(), &st) != 0) {
      return base::Fail(args[0] + ": " + base::ErrnoText(errno) + "; give the directory whose contents to send");
    }
    if (!S_ISDIR(st.st_mode)) return base::Fail(args[0] + ": not a directory; give the directory whose contents to send");
    auto o = Options(s, self, args[0], args[1], false);
    if (!o) return base::Fail(o.error());
    StopSignals stop;
    if (self.Flags().GetBool("watch")) return s.Pass(SyncWatch(*o, stop.fd()));
    return s.Pass(SyncOnce(*o, stop.fd()));
  };
  return c;
}

std::unique_ptr<cli::Command> PullCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "pull CONTAINER::MODULE[/PATH] DIR";
  c->short_text = "copy a directory out of an application container";
  c->long_text =
      "Copies the contents of PATH of the container's rsync module MODULE into DIR (made when\n"
      "missing), through the device's relay, with the same rules as sync.";
  c->args = cli::ArgsRule::Minimum(2);
  AddSyncFlags(*c);
  c->run = [&s](cli::Command& self, const std::vector<std::string>& args) -> base::Status {
    if (args.size() != 2) {
      return base::Fail("pull takes two arguments, CONTAINER::MODULE[/PATH] and DIR; got " +
                        std::to_string(args.size()));
    }
    struct stat st;
    if (::stat(args[1].c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return base::Fail(args[1] + ": not a directory; give the directory to copy into");
    }
    auto o = Options(s, self, args[1], args[0], true);
    if (!o) return base::Fail(o.error());
    StopSignals stop;
    return s.Pass(SyncOnce(*o, stop.fd()));
  };
  return c;
}

}  // namespace client
