// The ssh command lines, read back by the real ssh: `ssh -G` prints the
// settings it would use, so paths with blanks, quotes and "%" must come out
// as they went in, and the user's own configuration must not count.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/capture.h"
#include "base/file.h"
#include "client/ssh.h"
#include "support/test_support.h"

namespace client {
namespace {

// ssh -G's settings for `args` (an argument vector after "ssh").
std::map<std::string, std::string> Resolved(std::vector<std::string> args) {
  args.insert(args.begin(), "-G");
  base::Command cmd;
  cmd.program = "ssh";
  cmd.args = args;
  cmd.in = base::Stream::Null();
  auto run = base::RunCaptured(cmd);
  EXPECT_TRUE(run && run->status) << (run ? run->err : run.error().text());
  std::map<std::string, std::string> out;
  if (!run) return out;
  size_t start = 0;
  while (start < run->out.size()) {
    size_t nl = run->out.find('\n', start);
    std::string line = run->out.substr(start, nl - start);
    start = nl == std::string::npos ? run->out.size() : nl + 1;
    size_t sp = line.find(' ');
    if (sp != std::string::npos && !out.count(line.substr(0, sp))) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

std::string Expanded(std::string s) {
  for (size_t at = s.find("%%"); at != std::string::npos; at = s.find("%%", at + 1)) s.erase(at, 1);
  return s;
}

Device Dev() {
  Device d;
  d.name = "lab";
  d.host = "192.0.2.7";
  d.ssh_port = 2222;
  d.login = "box";
  d.domain = "quorrel.box";
  return d;
}

TEST(Ssh, OddPathsReachSshUnchanged) {
  const std::string dirs[] = {"/tmp/plain", "/tmp/with space", "/tmp/per%cent%h", "/tmp/q\"uote", "/tmp/back\\slash",
                              "/tmp/hash#x", "/tmp/it's"};
  for (const auto& dir : dirs) {
    auto f = FilesFor(dir, dir + "/run", "lab");
    ASSERT_TRUE(f) << dir;
    auto master = Resolved(MasterArgs(Dev(), *f, f->socket, false));
    // ssh -G shows the identity file before its "%" tokens are expanded,
    // which happens when the file is read.
    EXPECT_EQ(Expanded(master["identityfile"]), f->key) << dir;
    EXPECT_EQ(master["userknownhostsfile"], f->known_hosts) << dir;
    EXPECT_EQ(master["controlpath"], f->socket) << dir;
    EXPECT_EQ(master["hostkeyalias"], "tandrelctl.lab");
    EXPECT_EQ(master["globalknownhostsfile"], "/dev/null");
    EXPECT_EQ(master["hostname"], "192.0.2.7");
    EXPECT_EQ(master["port"], "2222");
    EXPECT_EQ(master["user"], "box");
    EXPECT_EQ(master["stricthostkeychecking"], "accept-new");
    EXPECT_EQ(master["controlmaster"], "true");
    EXPECT_EQ(master["controlpersist"], "600");
    auto run = Resolved(RunArgs(Dev(), *f, f->socket, "version", false));
    EXPECT_EQ(run["stricthostkeychecking"], "true");
    EXPECT_EQ(run["controlmaster"], "false");
    EXPECT_EQ(run["controlpath"], f->socket);
    EXPECT_EQ(run["identitiesonly"], "yes");
    EXPECT_EQ(run["batchmode"], "yes");
  }
}

// The proxy command as ssh runs it: its "%" tokens expanded, then
// `$SHELL -c "exec VALUE"` with SHELL=/bin/sh.  A stand-in at an odd path
// prints the words it gets.
TEST(Ssh, ProxyCommandReachesTheProxyWordForWord) {
  sdk_test::TempDir tmp;
  const std::string root = tmp.path();
  for (const std::string name : {"plain", "with space", "it's", "per%cent%h", "q\"uote$(x)`y`"}) {
    const std::string dir = root + "/" + name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    const std::string self = dir + "/tandrelctl";
    ASSERT_TRUE(base::WriteFileAtomically(self, "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done\n", 0755));
    auto f = FilesFor(dir, dir, "lab");
    ASSERT_TRUE(f);
    auto master = Resolved(MasterArgs(Dev(), *f, f->socket, false, self));
    const std::string value = Expanded(master["proxycommand"]);
    base::Command sh;
    sh.program = "/bin/sh";
    sh.args = {"-c", "exec " + value};
    sh.in = base::Stream::Null();
    auto run = base::RunCaptured(sh);
    ASSERT_TRUE(run && run->status) << name << ": " << value;
    EXPECT_EQ(run->out, "[tcp-proxy][192.0.2.7][2222][" + ProxyReport(f->socket) + "]") << name;
  }
  // A path that ssh could not be given: ssh connects by itself (and
  // ssh -G lists no proxy command).
  auto f = FilesFor("/tmp/s", "/tmp/s/run", "lab");
  ASSERT_TRUE(f);
  EXPECT_EQ(Resolved(MasterArgs(Dev(), *f, f->socket, false, "/tmp/new\nline")).count("proxycommand"), 0u);
  EXPECT_EQ(Resolved(MasterArgs(Dev(), *f, f->socket, false)).count("proxycommand"), 0u);
}

TEST(Ssh, OwnConnectionEndsSoon) {
  auto f = FilesFor("/tmp/s", "/tmp/s/run", "lab");
  ASSERT_TRUE(f);
  const std::string own = OwnSocket(*f, 4242);
  EXPECT_NE(own, f->socket);
  auto master = Resolved(MasterArgs(Dev(), *f, own, true));
  EXPECT_EQ(master["controlpath"], own);
  EXPECT_EQ(master["controlpersist"], "10");
}

TEST(Ssh, FilesRefuseWhatSshCannotTake) {
  EXPECT_FALSE(FilesFor("/tmp/new\nline", "/tmp/run", "lab"));
  EXPECT_FALSE(FilesFor("/tmp/s", "/tmp/" + std::string(100, 'x'), "lab"));
  // One socket per state directory and device.
  auto a = FilesFor("/tmp/a", "/run/x", "lab"), b = FilesFor("/tmp/b", "/run/x", "lab"),
       c = FilesFor("/tmp/a", "/run/x", "lab2");
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->socket, b->socket);
  EXPECT_NE(a->socket, c->socket);
  EXPECT_NE(a->lock, a->socket);
}

}  // namespace
}  // namespace client
