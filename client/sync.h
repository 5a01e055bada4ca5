// `tandrelctl sync` and `pull`: the real rsync against the device's relay.
//
// A target is written CONTAINER::MODULE[/PATH], as rsync writes a daemon
// target.  rsync runs against
//   rsync://CONTAINER.DOMAIN@HOST:PORT/MODULE/PATH/
// where HOST, PORT (the relay's) and DOMAIN (the application domain) come
// from the device.  The relay learns the container from the user name and
// never checks the password, so RSYNC_PASSWORD is set empty unless the user
// set it: rsync then never prompts.
//
// Every run has -a, --mkpath (PATH and its parents are made on the device
// for a push, DIR and its parents here for a pull), the user's --exclude
// patterns, the editors' temporary files (sync_filter.h) and, unless
// include_vcs, ".git/"; --delete when asked.  A batch of a watch adds
// --files-from (NUL-separated relative paths on standard input) and, with
// delete, --delete-missing-args --force so that a listed path that is gone
// here is removed there; without delete, --ignore-missing-args.
//
// rsync's standard error passes through as it comes (or is kept for the
// caller to show); its standard output is read for the itemized changes
// (--out-format), which give the counts of a run.  Every run asks for
// TCP_NODELAY: rsync's small protocol messages otherwise wait for the
// peer's delayed acknowledgements, several times per run.  Connections wait
// at most kConnectSeconds for the relay.  A whole-tree run fails after
// kIoSeconds without data (rsync's --timeout, which the device's side
// keeps too).  A batch has no --timeout, so that it can be started ahead
// and wait for its list (RsyncProcess); the client ends it instead when
// rsync moves no byte for kIoSeconds once it has its list.
//
// Thread safety: functions share nothing; an RsyncProcess belongs to one
// thread, and Finish blocks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace client {

inline constexpr int kConnectSeconds = 10;
inline constexpr int kIoSeconds = 15;

struct SyncTarget {
  std::string container;  // host name before the application domain
  std::string module;
  std::string path;       // cleaned, no leading or trailing "/"; may be empty
};

// Parses CONTAINER::MODULE[/PATH].  Errors say how the target is written.
base::Result<SyncTarget> ParseSyncTarget(std::string_view text);

// The device's side of a sync.
struct Relay {
  std::string host;
  int port = 873;
  std::string domain;
};

struct SyncOptions {
  std::string device;  // the device's name in the client's list (for hints)
  std::string dir;     // the local directory
  SyncTarget target;
  Relay relay;
  bool pull = false;
  bool del = false;
  bool include_vcs = false;
  std::vector<std::string> excludes;  // the user's, in order
};

// The rsync daemon URL of the target, ending with "/".
std::string RsyncUrl(const Relay& relay, const SyncTarget& target);
// Every exclude pattern of a run: the user's, the editors', ".git/".
std::vector<std::string> ExcludePatterns(const SyncOptions& o);
// rsync's arguments: a whole tree, or (batch) the paths on standard input.
std::vector<std::string> RsyncArgs(const SyncOptions& o, bool batch);
// This process's environment, with RSYNC_PASSWORD empty unless it is set.
std::vector<std::string> RsyncEnv();

struct RsyncResult {
  base::Status status;   // as base::Run reports rsync's end
  bool stopped = false;  // a stop came while it ran; rsync was told to end
  size_t sent = 0;       // entries other than directories sent or updated
  size_t removed = 0;    // entries other than directories removed on the receiving side
  uint64_t bytes = 0;    // size of the files whose data was sent
  std::chrono::milliseconds took{0};
  std::string err_tail;  // the last 4 KiB of rsync's standard error
};

// Counts one line of rsync's --out-format="%i %l %n" output into `r`.
void CountItemized(std::string_view line, RsyncResult& r);

// How a run is driven while it runs.
struct RsyncIo {
  bool echo_err = true;  // pass rsync's standard error through as it comes
  int stop_fd = -1;      // readable: end rsync (SIGTERM), the result says stopped
  int watch_fd = -1;     // readable: call on_watch; its error ends rsync and is returned
  std::function<base::Status()> on_watch;
  // End rsync (SIGTERM) when it reads and writes nothing for this long;
  // zero: never.  Its result then reads "no data moved for N s".
  std::chrono::seconds idle_limit{0};
};

// A started rsync.  Move-only; destroying one that was not finished kills
// it.
class RsyncProcess {
 public:
  // Starts rsync with `args`.  With `feed`, its standard input is a pipe
  // that Finish fills; else /dev/null.  Fails when rsync cannot be started.
  static base::Result<RsyncProcess> Start(const std::vector<std::string>& args, bool feed);

  RsyncProcess(RsyncProcess&&) noexcept;
  RsyncProcess& operator=(RsyncProcess&&) noexcept;
  RsyncProcess(const RsyncProcess&) = delete;
  RsyncProcess& operator=(const RsyncProcess&) = delete;
  ~RsyncProcess();

  // False once rsync has ended or closed its standard error (a process
  // started ahead that went away meanwhile).
  bool Alive() const;

  // Writes `input` to rsync's standard input (when fed) and closes it,
  // reads its output until it ends, and waits for it.  Fails with
  // io.on_watch's error.
  base::Result<RsyncResult> Finish(const RsyncIo& io, std::string_view input = {});

 private:
  RsyncProcess() = default;
  void Close();

  base::Child child_;
  int in_ = -1, out_ = -1, err_ = -1;  // our ends of its pipes
};

// Start and Finish in one, without input.
base::Result<RsyncResult> RunRsync(const std::vector<std::string>& args, const RsyncIo& io);

// A one-line hint for a failed run whose cause the client can tell from
// rsync's words: the relay refused the container name, could not reach the
// container, closed before it greeted, or nothing answers on its port in
// time; nullopt otherwise.
std::optional<std::string> FailureHint(const SyncOptions& o, const RsyncResult& r);

// "sent 3 files (12.0 KiB) and removed 1 in 84 ms" ("received" for a pull)
std::string Summary(const RsyncResult& r, bool pull);
// "4.0 KiB", "12 B", "3.1 MiB"
std::string HumanBytes(uint64_t n);

}  // namespace client
