// The build command run in-process: real tar, stand-in buildah.
#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "image/build.h"
#include "support/standin.h"
#include "tandrel/settings.h"

namespace tandrel {
namespace {

using namespace tandrel::testing;

// The exact text the command must leave in BUILD_REGISTRY_SOURCES. It is compared byte for byte,
// so a change in spacing or key order in the command's JSON fails the tests.
const std::string kSources = std::string("{\"insecureRegistries\":[\"") + std::string(PublicRegistryHost) + "\"]}";
// Ends in a slash, so a tag is joined on as it stands: "demo" gives a destination ending in
// ":5000/demo", and the empty tag one ending in ":5000/".
const std::string kRegistry = "docker://registry." + std::string(SelfAppID) + "." + std::string(AppDomain) + ":5000/";
constexpr char kDockerfile[] = "FROM scratch\nCOPY hello /hello\n";

// True when `path` is base + "/tandrel.build.image" + one or more digits.
bool IsTempDirUnder(const std::string& path, const std::string& base) {
  const std::string prefix = base + "/tandrel.build.image";
  // rfind from position 0 is a "starts with" test. Equal length means no digit follows the prefix;
  // it needs its own check because all_of over an empty range is true.
  if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return false;
  // The parameter is unsigned char because isdigit is undefined for negative char values.
  return std::all_of(path.begin() + prefix.size(), path.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Runs the command against a private temporary base, so that whatever it leaves behind can be
// seen. Each test builds an archive with Context, feeds it in through Run, then looks at the
// recorded buildah invocations and at the disk.
class Build : public ::testing::Test {
 protected:
  Build() : standins_(scratch_.path()) {
    standins_.env().Save("BUILD_REGISTRY_SOURCES");
    // BuildahEnv appends this variable to the process environment. An inherited value would put it
    // in the expected list twice and fail the comparison.
    standins_.env().Unset("BUILDAH_ISOLATION");
    tmp_ = scratch_.path() / "tmp";
    fs::create_directories(tmp_);
    standins_.env().Set("TMPDIR", tmp_.string());
  }

  // A build context made by the real tar from the given files.  The archive
  // names the files only, not ".", so that unpacking leaves the mode of the
  // temporary directory as the command made it.
  std::string Context(const std::map<std::string, std::string>& files) {
    const fs::path dir = scratch_.path() / "ctx";
    // A test may call Context more than once. Without this, files of the earlier call would get
    // into the next archive, and a context meant to lack a Dockerfile would have one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [name, content] : files) WriteFile(dir / name, content);
    const fs::path tar = scratch_.path() / "ctx.tar";
    base::Command c;
    c.program = "tar";
    c.args = {"-cf", tar.string(), "-C", dir.string()};
    // The iterator does not descend: a directory is named once and tar walks it, so "sub/x" is
    // stored as the entries "sub/" and "sub/x". The iteration order is unspecified.
    for (const auto& e : fs::directory_iterator(dir)) c.args.push_back(e.path().filename().string());
    c.out = base::Stream::Null();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_TRUE(base::Run(c));
    return ReadFile(tar);
  }

  base::Status Run(const std::string& tag, const std::string& input, const std::vector<std::string>& args = {}) {
    auto cmd = buildImage();
    SetFlag(*cmd, "tag", tag);
    // emplace ends the streams of the previous run and makes new ones. They stay in the optional
    // after Restore, so that a test can still ask for their paths and for the captured output.
    streams_.emplace(scratch_.path() / "io", input);
    auto st = cmd->run(*cmd, args);
    streams_->Restore();
    return st;
  }

  base::Status RunClosedStdin(const std::string& tag) {
    auto cmd = buildImage();
    SetFlag(*cmd, "tag", tag);
    streams_.emplace(scratch_.path() / "io", Streams::Closed{});
    auto st = cmd->run(*cmd, {});
    streams_->Restore();
    return st;
  }

  // The environment the build and push steps must see, given this process's
  // environment after the run.
  static std::vector<std::string> BuildahEnv() {
    // Call this after the run, as the command sets BUILD_REGISTRY_SOURCES in this very process.
    // The lists are compared in order, so the isolation setting has to come last.
    auto env = base::Environ();
    env.push_back("BUILDAH_ISOLATION=chroot");
    return env;
  }

  bool TmpIsEmpty() const { return fs::is_empty(tmp_); }

  // Declared before standins_, whose constructor takes its path; members are built in this order
  // and destroyed in reverse.
  ScratchDir scratch_;
  StandIns standins_;
  fs::path tmp_;
  std::optional<Streams> streams_;
};

// The tag is handed through unchecked, even when empty, and positional arguments leave no trace in
// either command line.
TEST_F(Build, UnpacksBuildsAndPushes) {
  struct Case {
    std::string tag;
  } cases[] = {{"demo"}, {"team/app:1.0"}, {""}};
  const std::string context = Context({{"Dockerfile", kDockerfile}, {"hello", "hi\n"}, {"sub/x", "x"}});
  for (const auto& c : cases) {
    SCOPED_TRACE("tag=" + c.tag);
    standins_.Reset();
    auto st = Run(c.tag, context, {"ignored", "args"});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_STREQ(std::getenv("BUILD_REGISTRY_SOURCES"), kSources.c_str());

    auto runs = standins_.Runs();
    ASSERT_EQ(runs.size(), 2u);
    const Invocation& build = runs[0];
    EXPECT_EQ(build.prog, "buildah");
    EXPECT_EQ(build.argv, (std::vector<std::string>{"build", "--layers", "-t", c.tag, "-f", "Dockerfile", "."}));
    EXPECT_TRUE(IsTempDirUnder(build.cwd, tmp_.string())) << build.cwd;
    EXPECT_EQ(build.cwd_mode, "700");
    // tar -xvf ran in the temporary directory; the stored archive is gone
    // before the build, so no "COPY ." takes it into the image.
    EXPECT_EQ(build.files, "Dockerfile\nhello\nsub\n");
    EXPECT_EQ(build.dockerfile, kDockerfile);
    EXPECT_EQ(build.env, BuildahEnv());
    // The build gets the command's own three streams, not pipes.
    EXPECT_EQ(build.fd0, streams_->InPath().string());
    EXPECT_EQ(build.fd1, streams_->OutPath().string());
    EXPECT_EQ(build.fd2, streams_->ErrPath().string());

    const Invocation& push = runs[1];
    EXPECT_EQ(push.prog, "buildah");
    EXPECT_EQ(push.argv, (std::vector<std::string>{"push", "--tls-verify=false", c.tag, kRegistry + c.tag}));
    // Only the build runs in the temporary directory; the push stays in the caller's.
    EXPECT_EQ(push.cwd, fs::current_path().string());
    EXPECT_EQ(push.env, BuildahEnv());
    EXPECT_EQ(push.fd1, streams_->OutPath().string());

    // tar's listing reached standard output; the directory is gone.
    std::vector<std::string> listed;
    std::istringstream out(streams_->Out());
    for (std::string line; std::getline(out, line);) listed.push_back(line);
    // Archive order follows the directory iteration, so both sides are compared sorted. The whole
    // output is compared: one extra line on standard output would fail.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Dockerfile", "hello", "sub/", "sub/x"}));
    EXPECT_FALSE(fs::exists(build.cwd));
    EXPECT_TRUE(TmpIsEmpty());
  }
}

// A context that brings its own "context.tar" keeps it: only the archive
// the bridge stored is taken away before the build.
TEST_F(Build, ContextsOwnArchiveOfTheStoredNameStays) {
  ASSERT_TRUE(Run("t", Context({{"Dockerfile", kDockerfile}, {"context.tar", "the developer's own\n"}})));
  auto runs = standins_.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].files, "Dockerfile\ncontext.tar\n");
}

TEST_F(Build, InheritedIsolationIsOverridden) {
  standins_.env().Set("BUILDAH_ISOLATION", "oci");
  ASSERT_TRUE(Run("t", Context({{"Dockerfile", kDockerfile}})));
  auto runs = standins_.Runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) {
    // An environment block may hold the same name twice, so the entries are counted: appending
    // "chroot" while leaving "oci" in place would give 2.
    int seen = 0;
    for (const auto& e : r.env) {
      if (e.rfind("BUILDAH_ISOLATION=", 0) == 0) {
        ++seen;
        EXPECT_EQ(e, "BUILDAH_ISOLATION=chroot");
      }
    }
    EXPECT_EQ(seen, 1);
  }
}

TEST_F(Build, StopsAtTheFirstFailureAndCleansUp) {
  const std::string with_dockerfile = Context({{"Dockerfile", kDockerfile}});
  const std::string without_dockerfile = Context({{"Containerfile", kDockerfile}});
  struct Case {
    std::string name;
    std::string input;
    // Exit codes for the buildah calls in order: "0 5" lets the build pass and the push fail with
    // 5, while "1" fails the build, so the push never runs and want_runs is 1.
    std::string exits;
    std::string want_error;
    size_t want_runs;
  } cases[] = {
      {"empty input: tar fails", "", "", "exit status 2", 0},
      {"not a tar archive", "garbage\n", "", "exit status 2", 0},
      {"build fails (no Dockerfile)", without_dockerfile, "1", "exit status 1", 1},
      {"push fails", with_dockerfile, "0 5", "exit status 5", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standins_.Reset();
    standins_.SetExits(c.exits);
    auto st = Run("t", c.input);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want_error);
    auto runs = standins_.Runs();
    EXPECT_EQ(runs.size(), c.want_runs);
    // When tar fails buildah has not run, and there is no runs[0] to look at.
    if (!runs.empty()) {
      EXPECT_FALSE(fs::exists(runs[0].cwd));
    }
    EXPECT_TRUE(TmpIsEmpty());
  }
}

// The failed lookup is reported in its own words, not as an exit status, and the unpacked
// directory is still removed.
TEST_F(Build, BuildahMissing) {
  standins_.Hide();
  auto st = Run("t", Context({{"Dockerfile", kDockerfile}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exec: \"buildah\": executable file not found in $PATH");
  EXPECT_TRUE(TmpIsEmpty());
}

// The read error ends the command before any buildah call and leaves no temporary directory.
TEST_F(Build, ClosedStandardInput) {
  auto st = RunClosedStdin("t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read /dev/stdin: Bad file descriptor");
  EXPECT_TRUE(standins_.Runs().empty());
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(Build, TemporaryBase) {
  const std::string context = Context({{"Dockerfile", kDockerfile}});
  // TMPDIR empty or unset: /tmp.
  for (bool unset : {true, false}) {
    standins_.Reset();
    if (unset) {
      standins_.env().Unset("TMPDIR");
    } else {
      standins_.env().Set("TMPDIR", "");
    }
    ASSERT_TRUE(Run("t", context));
    auto runs = standins_.Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(IsTempDirUnder(runs[0].cwd, "/tmp")) << runs[0].cwd;
    // TmpIsEmpty looks at tmp_, which this run does not use, so the directory is checked by its
    // recorded name.
    EXPECT_FALSE(fs::exists(runs[0].cwd));
  }

  // A base that does not exist: nothing runs, but the registry-sources
  // variable is already set.
  ::unsetenv("BUILD_REGISTRY_SOURCES");
  const std::string missing = (scratch_.path() / "nowhere").string();
  standins_.env().Set("TMPDIR", missing);
  standins_.Reset();
  auto st = Run("t", context);
  ASSERT_FALSE(st);
  // The message shows the name pattern, with "*" where the digits would go.
  EXPECT_EQ(st.error().text(), "mkdirtemp " + missing + "/tandrel.build.image*: No such file or directory");
  EXPECT_TRUE(standins_.Runs().empty());
  // The variable was cleared just above, so this value can only come from the failed run.
  EXPECT_STREQ(std::getenv("BUILD_REGISTRY_SOURCES"), kSources.c_str());
}

}  // namespace
}  // namespace tandrel
