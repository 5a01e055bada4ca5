#include "client/sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback.h"

namespace client {
namespace {

TEST(ParseSyncTarget, Forms) {
  struct Case {
    const char* in;
    const char* container;
    const char* module;
    const char* path;
  } cases[] = {
      {"demo::data", "demo", "data", ""},
      {"demo::data/", "demo", "data", ""},
      {"demo::data/site", "demo", "data", "site"},
      {"my-app.v2::m//a/./b/", "my-app.v2", "m", "a/b"},
      {"demo::data/a/../b", "demo", "data", "b"},
      {"demo::data/with space/\xc3\xa9", "demo", "data", "with space/\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto t = ParseSyncTarget(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->container, c.container) << c.in;
    EXPECT_EQ(t->module, c.module) << c.in;
    EXPECT_EQ(t->path, c.path) << c.in;
  }
}

TEST(ParseSyncTarget, Errors) {
  struct Case {
    const char* in;
    const char* why;
  } cases[] = {
      {"demo:data", "no \"::\" after the container"},
      {"./site", "no \"::\" after the container"},
      {"::data", "the container is missing"},
      {"demo::", "the module is missing"},
      {"demo::/x", "the module is missing"},
      {"de mo::data", "a container name holds letters, digits, \"-\" and \".\" only"},
      {"a@b::data", "a container name holds letters, digits, \"-\" and \".\" only"},
      {"demo.::data", "a container name neither starts nor ends with \".\" and does not start with \"-\""},
      {"-x::data", "a container name neither starts nor ends with \".\" and does not start with \"-\""},
      {"demo::data/../../etc", "the path climbs out of the module"},
  };
  for (const auto& c : cases) {
    auto t = ParseSyncTarget(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().text(), "\"" + std::string(c.in) + "\" is not a sync target: " + c.why +
                                    "; write CONTAINER::MODULE[/PATH], e.g. demo::data/site");
  }
}

TEST(RsyncUrl, NamesTheContainerInTheUserField) {
  SyncTarget t{"demo", "data", "a/b"};
  EXPECT_EQ(RsyncUrl({"127.0.0.1", 873, "quorrel.box"}, t), "rsync://demo.quorrel.box@127.0.0.1:873/data/a/b/");
  EXPECT_EQ(RsyncUrl({"::1", 8873, "x.y"}, {"c", "m", ""}), "rsync://c.x.y@[::1]:8873/m/");
}

TEST(RsyncArgs, ExcludesAndDeletion) {
  SyncOptions o;
  o.dir = "/src";
  o.target = {"demo", "data", ""};
  o.relay = {"h", 873, "d"};
  o.excludes = {"node_modules"};
  auto has = [](const std::vector<std::string>& a, const std::string& s) {
    return std::find(a.begin(), a.end(), s) != a.end();
  };
  auto full = RsyncArgs(o, false);
  EXPECT_TRUE(has(full, "--exclude=node_modules"));
  EXPECT_TRUE(has(full, "--exclude=.git/"));
  for (const auto& p : {"*.swp", "*~", ".#*", "4913"}) EXPECT_TRUE(has(full, std::string("--exclude=") + p));
  EXPECT_FALSE(has(full, "--delete"));
  EXPECT_EQ(full[full.size() - 2], "/src/");
  EXPECT_EQ(full.back(), "rsync://demo.d@h:873/data/");

  o.include_vcs = true;
  o.del = true;
  auto batch = RsyncArgs(o, true);
  EXPECT_FALSE(has(batch, "--exclude=.git/"));
  EXPECT_TRUE(has(batch, "--delete-missing-args"));
  EXPECT_FALSE(has(batch, "--delete"));  // it would compare whole directories
  // A batch may wait for its list as long as it takes; the client watches it instead.
  EXPECT_FALSE(has(batch, "--timeout=15"));
  EXPECT_TRUE(has(full, "--timeout=15"));
  o.del = false;
  EXPECT_TRUE(has(RsyncArgs(o, true), "--ignore-missing-args"));

  o.pull = true;
  auto pull = RsyncArgs(o, false);
  EXPECT_EQ(pull[pull.size() - 2], "rsync://demo.d@h:873/data/");
  EXPECT_EQ(pull.back(), "/src/");
}

TEST(RsyncEnv, PasswordEmptyUnlessTheUserSetOne) {
  auto find = [](const std::vector<std::string>& env) {
    std::vector<std::string> out;
    for (const auto& e : env) {
      if (e.starts_with("RSYNC_PASSWORD=")) out.push_back(e);
    }
    return out;
  };
  ::unsetenv("RSYNC_PASSWORD");
  EXPECT_EQ(find(RsyncEnv()), std::vector<std::string>{"RSYNC_PASSWORD="});
  ::setenv("RSYNC_PASSWORD", "mine", 1);
  EXPECT_EQ(find(RsyncEnv()), std::vector<std::string>{"RSYNC_PASSWORD=mine"});
  ::unsetenv("RSYNC_PASSWORD");
}

TEST(CountItemized, LinesOfRsyncsOutFormat) {
  struct Case {
    const char* line;
    size_t sent, removed;
    uint64_t bytes;
  } cases[] = {
      {"<f+++++++++ 4096 dir/new file", 1, 0, 4096},
      {">f.st...... 12 pulled", 1, 0, 12},
      {".f...p..... 100 chmod only", 1, 0, 0},
      {"cL+++++++++ 7 link -> target", 1, 0, 0},
      {"cd+++++++++ 4096 newdir/", 0, 0, 0},
      {".d..t...... 4096 ./", 0, 0, 0},
      {"*deleting   0 gone", 0, 1, 0},
      {"*deleting   0 gone dir/", 0, 0, 0},
      {"created 1 directory for site", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    RsyncResult r;
    CountItemized(c.line, r);
    EXPECT_EQ(r.sent, c.sent) << c.line;
    EXPECT_EQ(r.removed, c.removed) << c.line;
    EXPECT_EQ(r.bytes, c.bytes) << c.line;
  }
}

TEST(FailureHint, NamesTheHopThatFailed) {
  SyncOptions o;
  o.device = "box1";
  o.target = {"demo", "data", ""};
  o.relay = {"10.0.0.5", 873, "quorrel.box"};
  // rsync's own words for each failure, as it prints them through the relay.
  struct Case {
    const char* err;
    const char* want;  // a part of the hint; "" for none
  } cases[] = {
      {"@ERROR: Internal error\nrsync error: error starting client-server protocol (code 5)",
       "hint: the device's relay cannot reach the container \"demo\" (demo.quorrel.box, port 873)"},
      {"rsync: didn't get server startup line\nrsync error: error starting client-server protocol (code 5)",
       "hint: the device's relay refused the container name demo.quorrel.box: check the container's name and the "
       "device's application domain (quorrel.box; tandrelctl device set box1 --domain DOMAIN changes it)"},
      {"rsync: [sender] failed to connect to 10.0.0.5 (10.0.0.5): Connection refused (111)",
       "hint: nothing answers on the device's relay at 10.0.0.5:873"},
      {"rsync error: timeout waiting for daemon connection (code 35) at socket.c(429) [sender=3.5.0]",
       "hint: nothing answers on the device's relay at 10.0.0.5:873"},
      {"@ERROR: Unknown module 'nomod'", ""},
  };
  for (const auto& c : cases) {
    RsyncResult r;
    r.status = base::Fail("exit status 5");
    r.err_tail = c.err;
    auto hint = FailureHint(o, r);
    if (*c.want == 0) {
      EXPECT_FALSE(hint) << *hint;
    } else {
      ASSERT_TRUE(hint) << c.err;
      EXPECT_EQ(hint->substr(0, std::string(c.want).size()), c.want);
    }
  }
}

TEST(HumanBytes, Units) {
  EXPECT_EQ(HumanBytes(0), "0 B");
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(4096), "4.0 KiB");
  EXPECT_EQ(HumanBytes(3 * 1024 * 1024 + 200 * 1024), "3.2 MiB");
}

// A listener that never accepts nor says a word: an rsync daemon that hangs
// (the kernel completes the connection).
using SilentDaemon = sdk_test::LoopbackListener;

std::vector<std::string> ArgsTo(int port) {
  return {"-a", "--contimeout=5", "/dev/null", "rsync://x@127.0.0.1:" + std::to_string(port) + "/m/"};
}

TEST(RsyncProcess, EndedWhenItMovesNoData) {
  SilentDaemon daemon;
  RsyncIo io;
  io.echo_err = false;
  io.idle_limit = std::chrono::seconds(1);
  auto r = RunRsync(ArgsTo(daemon.port()), io);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(r->status);
  EXPECT_EQ(r->status.error().text(), "no data moved for 1 s");
  EXPECT_FALSE(r->stopped);
}

TEST(RsyncProcess, StopEndsItAndSaysSo) {
  SilentDaemon daemon;
  int stop = ::eventfd(0, EFD_CLOEXEC);
  RsyncIo io;
  io.echo_err = false;
  io.stop_fd = stop;
  std::thread later([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t one = 1;
    (void)!::write(stop, &one, sizeof one);
  });
  auto r = RunRsync(ArgsTo(daemon.port()), io);
  later.join();
  ::close(stop);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->status);
}

TEST(RsyncProcess, StartedAheadStaysAliveUntilItsPeerGoes) {
  auto daemon = std::make_unique<SilentDaemon>();
  auto p = RsyncProcess::Start(ArgsTo(daemon->port()), true);
  ASSERT_TRUE(p) << p.error().text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(p->Alive());
  daemon.reset();  // the connection it waits on closes
  for (int i = 0; i < 100 && p->Alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(p->Alive());
}

}  // namespace
}  // namespace client
