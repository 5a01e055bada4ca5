// devshell, isDevshell and isDevshellV2 run in-process against the stand-in
// docker client.
#include <gtest/gtest.h>

#include "app/app.h"
#include "containers/containers.h"
#include "support/standin.h"

namespace tandrel {
namespace {

using namespace tandrel::testing;

// The fixture sets this as DOCKER_HOST, and the expected argument lists carry it after -H.
constexpr char kHost[] = "unix:///run/test/docker.sock";

class ContainerCommands : public ::testing::Test {
 protected:
  ContainerCommands() : standins_(scratch_.path()) { standins_.env().Set("DOCKER_HOST", kHost); }

  // Runs `cmd` with the given flags and positional arguments, standard input
  // from `input`, and standard output, standard error and the log captured.
  base::Status Run(cli::Command& cmd, const std::vector<std::pair<std::string, std::string>>& flags,
                   const std::vector<std::string>& args, const std::string& input = "") {
    for (const auto& [k, v] : flags) SetFlag(cmd, k, v);
    // Each run replaces the previous capture. The object outlives the run, so tests can still read
    // its output, log and paths afterwards.
    streams_.emplace(scratch_.path() / "io", input);
    auto st = cmd.run(cmd, args);
    // Restored before returning, so that what the test itself prints does not end up in the
    // capture.
    streams_->Restore();
    return st;
  }

  // standins_ is built from scratch_'s path, and members are constructed in the order declared, so
  // scratch_ must stay first.
  ScratchDir scratch_;
  StandIns standins_;
  std::optional<Streams> streams_;
};

// The container name drops the dots of the id and takes the uid in front only when userapp is set:
// a.b.c with uid 7 gives 7abc-app-1, but abc-app-1 without userapp. Everything after the id goes
// to docker unchanged, including "--", "-x" and an empty argument.
TEST_F(ContainerCommands, DevshellRunsDockerExecWithInheritedStreams) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> flags;
    std::vector<std::string> args;
    std::vector<std::string> want_argv;
  } cases[] = {
      {"command after the id",
       {},
       {"a.b.c", "sh", "-c", "echo hi"},
       {"-H", kHost, "exec", "-ti", "abc-app-1", "sh", "-c", "echo hi"}},
      {"id only", {}, {"a.b.c"}, {"-H", kHost, "exec", "-ti", "abc-app-1"}},
      {"multi-instance with uid",
       {{"uid", "7"}, {"userapp", "true"}},
       {"a.b.c", "--", "-x"},
       {"-H", kHost, "exec", "-ti", "7abc-app-1", "--", "-x"}},
      {"uid without multi-instance", {{"uid", "7"}}, {"a.b.c", ""}, {"-H", kHost, "exec", "-ti", "abc-app-1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the records of the previous case, so that the count of one run below holds for this
    // case alone.
    standins_.Reset();
    auto cmd = appDevshell();
    auto st = Run(*cmd, c.flags, c.args, "typed input\n");
    ASSERT_TRUE(st) << st.error().text();
    auto runs = standins_.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].prog, "docker");
    EXPECT_EQ(runs[0].argv, c.want_argv);
    EXPECT_EQ(runs[0].env, base::Environ());
    EXPECT_EQ(runs[0].cwd, fs::current_path().string());
    // The child's descriptors must be the very files the command was given, not pipes that the
    // command copies through.
    EXPECT_EQ(runs[0].fd0, streams_->InPath().string());
    EXPECT_EQ(runs[0].fd1, streams_->OutPath().string());
    EXPECT_EQ(runs[0].fd2, streams_->ErrPath().string());
    EXPECT_EQ(runs[0].stdin_data, "typed input\n");
  }
}

TEST_F(ContainerCommands, DevshellFailsWithTheChildsFailure) {
  auto cmd = appDevshell();
  standins_.SetExits("3");
  auto st = Run(*cmd, {}, {"a.b.c", "false"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 3");

  // With docker hidden, no child starts, so the error comes from the search in $PATH instead of an
  // exit status.
  standins_.Hide();
  st = Run(*cmd, {}, {"a.b.c"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exec: \"docker\": executable file not found in $PATH");
}

// The probe commands with the marker read from compose directories under a
// test base.
class ProbeCommands : public ContainerCommands {
 protected:
  fs::path Base() const { return scratch_.path() / "compose"; }
  DevShellCheck Check() const {
    // Has the signature the probe commands expect, but looks for the marker under the test's base
    // directory. The base is captured as a string of its own, so the check does not depend on the
    // fixture.
    return [base = Base().string()](const std::string& appid, const std::string& uid, bool multi) {
      return AppDevShellMarked(appid, uid, multi, base);
    };
  }
  void Mark(const std::string& dir_name, const std::string& content) {
    WriteFile(Base() / dir_name / "pkg" / "devshell", content);
  }
};

// A marker counts when it holds nothing but white space, and any other text turns the probe off.
// The Unicode case uses U+00A0 and U+3000, which take several bytes in UTF-8, so a test of single
// ASCII bytes would not do.
TEST_F(ProbeCommands, MarkerDecidesWhetherToProbe) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;  // nullopt: no marker file
    bool probed;
  } cases[] = {
      {"empty", "", true},
      {"one line feed", "\n", true},
      {"blanks, tabs and line ends", " \t\r\n \n", true},
      {"Unicode white space", "\xc2\xa0\xe3\x80\x80\n", true},
      {"other text", "0\n", false},
      {"text between blanks", "  on  ", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standins_.Reset();
    // Removes the marker of the case before, so that "missing" really has none.
    fs::remove_all(Base());
    if (c.marker) Mark("a.b.c", *c.marker);
    auto cmd = appIsDevshellWith(Check());
    auto st = Run(*cmd, {}, {"a.b.c", "ignored"});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(standins_.Runs().size(), c.probed ? 1u : 0u);
    // "true" comes without a line feed, and without a probe nothing is printed. The command
    // succeeds either way.
    EXPECT_EQ(streams_->Out(), c.probed ? "true" : "");
    if (c.marker) {
      EXPECT_EQ(streams_->Log(), "");
    }
  }
}

// The marker is placed only in marker_dir, so a probe also proves which directory was looked up.
// With userapp and an empty uid that is @a.b.c, though the container is still abc-app-1. Unlike
// devshell, the probe passes no -ti.
TEST_F(ProbeCommands, ProbeArgumentsAndStreams) {
  struct Case {
    std::string name;
    bool v2;
    std::vector<std::pair<std::string, std::string>> flags;
    std::string marker_dir;
    std::vector<std::string> want_argv;
  } cases[] = {
      {"isDevshell", false, {}, "a.b.c", {"-H", kHost, "exec", "abc-app-1", "/usr/lib/tandrel/busybox", "echo"}},
      {"isDevshellV2 keeps the dots in the probe path",
       true,
       {},
       "a.b.c",
       {"-H", kHost, "exec", "abc-app-1", "/qrlinit/a.b.c", "--version"}},
      {"multi-instance",
       true,
       {{"uid", "7"}, {"userapp", "true"}},
       "7@a.b.c",
       {"-H", kHost, "exec", "7abc-app-1", "/qrlinit/a.b.c", "--version"}},
      {"multi-instance, empty uid",
       false,
       {{"userapp", "true"}},
       "@a.b.c",
       {"-H", kHost, "exec", "abc-app-1", "/usr/lib/tandrel/busybox", "echo"}},
      {"uid alone changes nothing",
       false,
       {{"uid", "7"}},
       "a.b.c",
       {"-H", kHost, "exec", "abc-app-1", "/usr/lib/tandrel/busybox", "echo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standins_.Reset();
    fs::remove_all(Base());
    Mark(c.marker_dir, "");
    auto cmd = c.v2 ? appIsDevshellV2With(Check()) : appIsDevshellWith(Check());
    // This input must stay unread by the probe, whose three streams are all /dev/null.
    auto st = Run(*cmd, c.flags, {"a.b.c"}, "not for the probe");
    ASSERT_TRUE(st) << st.error().text();
    auto runs = standins_.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].prog, "docker");
    EXPECT_EQ(runs[0].argv, c.want_argv);
    EXPECT_EQ(runs[0].env, base::Environ());
    EXPECT_EQ(runs[0].fd0, "/dev/null");
    EXPECT_EQ(runs[0].fd1, "/dev/null");
    EXPECT_EQ(runs[0].fd2, "/dev/null");
    EXPECT_EQ(runs[0].stdin_data, "");
    EXPECT_EQ(streams_->Out(), "true");
    EXPECT_EQ(streams_->Log(), "");
  }
}

// A failed probe does not fail the command. Standard output then carries the docker command line
// and the reason in place of "true".
TEST_F(ProbeCommands, FailedProbeIsReportedAndSucceeds) {
  Mark("a.b.c", "\n");
  auto cmd = appIsDevshellV2With(Check());
  standins_.SetExits("1");
  auto st = Run(*cmd, {}, {"a.b.c"});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(streams_->Out(),
            "CMD:  docker -H unix:///run/test/docker.sock exec abc-app-1 /qrlinit/a.b.c --version\n"
            "isDevshell error:  exit status 1\n");

  // The same report is expected when docker cannot be started at all; only the reason differs.
  standins_.Hide();
  cmd = appIsDevshellWith(Check());
  st = Run(*cmd, {}, {"a.b.c"});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(streams_->Out(),
            "CMD:  docker -H unix:///run/test/docker.sock exec abc-app-1 /usr/lib/tandrel/busybox echo\n"
            "isDevshell error:  exec: \"docker\": executable file not found in $PATH\n");
  EXPECT_EQ(ReadFile(streams_->ErrPath()), "");
}

TEST_F(ProbeCommands, UnreadableMarkerIsLogged) {
  // A missing marker and a marker that is a directory.
  const std::string missing = (Base() / "a.b.c/pkg/devshell").string();
  const std::string dir = (Base() / "d.e/pkg/devshell").string();
  // A directory stands where the marker file belongs. It can be opened but not read, so its log
  // line says "read" where the missing marker's says "open".
  fs::create_directories(dir);
  struct Case {
    std::string appid, want_log;
  } cases[] = {
      {"a.b.c", "read " + missing + " error: open " + missing + ": No such file or directory\n"},
      {"d.e", "read " + dir + " error: read " + dir + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    auto cmd = appIsDevshellWith(Check());
    auto st = Run(*cmd, {}, {c.appid});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(streams_->Out(), "");
    EXPECT_EQ(ReadFile(streams_->ErrPath()), "");
    const std::string log = streams_->Log();
    // The logger's "YYYY/MM/DD HH:MM:SS " prefix, then the line as given.
    ASSERT_GT(log.size(), 20u);
    // The prefix is 10 characters of date, a blank, 8 of time and a blank, 20 in all.
    EXPECT_EQ(log.substr(20), c.want_log);
  }
  EXPECT_TRUE(standins_.Runs().empty());
}

// An id that does not name a single directory below the base is refused before its marker is read:
// the log gets a line, nothing is printed and no probe runs, yet the command succeeds. In
// multi-instance mode the uid is part of that name, so "../outside/x" with "a" gives
// "../outside/x@a" and is refused too.
TEST_F(ProbeCommands, IdsThatLeaveTheComposeTreeAreNotRead) {
  // An empty marker outside the compose tree that "../outside" would reach.
  WriteFile(scratch_.path() / "outside" / "pkg" / "devshell", "");
  struct Case {
    std::vector<std::pair<std::string, std::string>> flags;
    std::string appid;
  } cases[] = {
      {{}, "../outside"},
      {{}, ".."},
      {{{"userapp", "true"}, {"uid", "../outside/x"}}, "a"},
      {{{"userapp", "true"}, {"uid", "a/b"}}, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appid);
    standins_.Reset();
    auto cmd = appIsDevshellWith(Check());
    auto st = Run(*cmd, c.flags, {c.appid});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(streams_->Out(), "");
    // Searched for rather than compared, as the line starts with the logger's date and time.
    EXPECT_NE(streams_->Log().find("error: application id does not name one directory\n"), std::string::npos);
    EXPECT_TRUE(standins_.Runs().empty());
  }
}

}  // namespace
}  // namespace tandrel
