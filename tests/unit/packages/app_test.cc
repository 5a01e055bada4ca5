// App's package operations against an in-process package manager: what goes
// on the wire, what comes back, and the install's one-shot server as the
// package manager sees it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/app.h"
#include "packages/packages.h"
#include "http_client.h"
#include "packages/package_bytes.h"
#include "sdk/gateway.h"
#include "support/test_support.h"
#include "support/thread_limit.h"
#include "sys/package_manager.grpc.pb.h"
#include "tandrel/settings.h"

namespace tandrel {
namespace {

namespace sys = cloud::quorrel::apis::sys;
using google::protobuf::Empty;

// One call as the package manager received it.
struct Call {
  std::string method;
  // Kept as bytes, not as a parsed message, so a test can tell a field that was not sent from one
  // sent with its default value.
  std::string request;  // wire bytes
  std::string uid_header;
  std::string qrlapi_uid;
  std::string downloaded;  // Install: the body fetched from the URL
};

// "<absent>" keeps a missing header apart from one sent with an empty value, as appResume with an
// empty uid does. The metadata value need not end in a NUL, so it is copied by its length.
std::string Header(grpc::ServerContext* ctx, const std::string& key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(key);
  return it == md.end() ? "<absent>" : std::string(it->second.data(), it->second.size());
}

// A package manager that records every call and answers from a script.
class FakePackageManager final : public sys::PackageManager::Service {
 public:
  // Read without the lock, as is query_replies, so a test sets them only while no call is running.
  grpc::Status error = grpc::Status::OK;  // returned by every call when set
  std::vector<sys::QueryApplicationResponse> query_replies;  // one per call, the last repeats

  // Returns a copy made under the lock, since gRPC runs the handlers on its own threads.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // The download happens inside the handler because the caller's server is there only until this
  // call returns. The configured error is returned after the fetch, so a failing install is asked
  // for its package too.
  grpc::Status Install(grpc::ServerContext* ctx, const sys::InstallRequest* req, Empty*) override {
    Call c = Record(ctx, "Install", *req);
    // Fetch the package as the device would: the host name is the bridge's
    // own, which leads to loopback here.
    std::smatch m;
    // Must be a reference to the request's own string: the match results hold iterators into it.
    const std::string& url = req->url();
    // The whole URL has to match, so anything after the port, even a slash, leaves downloaded
    // empty.
    if (std::regex_match(url, m, std::regex(R"(http://[^:/]+:(\d+))"))) {
      Client client(static_cast<uint16_t>(std::stoi(m[1])));
      client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      c.downloaded = client.Read().body;
    }
    // Stored last, so that the recorded call already contains the downloaded body.
    Keep(std::move(c));
    return error;
  }
  grpc::Status Uninstall(grpc::ServerContext* ctx, const sys::UninstallRequest* req, Empty*) override {
    Keep(Record(ctx, "Uninstall", *req));
    return error;
  }
  grpc::Status Resume(grpc::ServerContext* ctx, const sys::AppInstance* req, Empty*) override {
    Keep(Record(ctx, "Resume", *req));
    return error;
  }
  grpc::Status QueryApplication(grpc::ServerContext* ctx, const sys::QueryApplicationRequest* req,
                                sys::QueryApplicationResponse* resp) override {
    size_t n;
    {
      // The inner scope frees the mutex before Keep takes it again; std::mutex cannot be locked
      // twice by one thread.
      std::lock_guard<std::mutex> lock(mu_);
      n = queries_++;
    }
    Keep(Record(ctx, "QueryApplication", *req));
    // The index stops at the last reply: with one reply, the third query (n = 2) still gets reply
    // 0. The empty check must come first, as size() - 1 would wrap around.
    if (!query_replies.empty()) *resp = query_replies[std::min(n, query_replies.size() - 1)];
    return error;
  }

 private:
  // Touches no members and so needs no lock. The downloaded field starts empty, and only Install
  // fills it.
  static Call Record(grpc::ServerContext* ctx, std::string method, const google::protobuf::Message& req) {
    return Call{std::move(method), req.SerializeAsString(), Header(ctx, "x-qm-user-id"), Header(ctx, "x_qrlapi_uid"),
                ""};
  }
  void Keep(Call c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
  }

  // Guards calls_ and queries_.
  std::mutex mu_;
  std::vector<Call> calls_;
  // Never reset, so a test that replaces query_replies between calls gets the expected reply
  // because a single-element list answers every index.
  size_t queries_ = 0;
};

class PackageOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&fake_);
    // No listening port is added: the server is reached only through the in-process channel.
    server_ = builder.BuildAndStart();
    auto channel = server_->InProcessChannel(grpc::ChannelArguments());
    // The channel is captured by value because App keeps this function beyond the end of SetUp.
    app_ = std::make_unique<App>([this, channel](const base::Context&) {
      // Counts how often App asks for a gateway, which shows whether it reuses a connection or
      // makes none at all.
      ++connects_;
      auto h = [&](std::string name) { return sdk::ServiceHandle(channel, std::move(name)); };
      return base::Result<std::shared_ptr<sdk::APIGateway>>(std::make_shared<sdk::APIGateway>(sdk::APIGateway{
          .conn = channel,
          .cred = nullptr,
          .Box = h("Box"),
          .Users = sdk::UserManagerClient(channel),
          .Devices = h("Devices"),
          .Permisions = h("Permisions"),
          .PeripheralDevice = h("PeripheralDevice"),
          .FileTransfer = h("FileTransfer"),
          .PkgManager = sdk::PkgManagerClient(channel),
          .AccessControler = h("AccessControler"),
          .Btrfs = h("Btrfs"),
          .DirMonitor = h("DirMonitor"),
          .Message = h("Message"),
          .TvOS = h("TvOS"),
          .Version = h("Version"),
      }));
    });
  }
  // A deadline of now cancels calls still running instead of waiting for them.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now()); }

  static sys::AppInfo Info(const std::string& appid, int status) {
    sys::AppInfo info;
    info.set_appid(appid);
    // The cast from int lets a test send a number that has no name in the enum, such as 9.
    info.set_status(static_cast<sys::AppStatus>(status));
    return info;
  }

  const base::Context bg_ = base::Context::Background();
  // Declared before server_, which holds a plain pointer to it, and so destroyed after it. app_ is
  // declared later still and goes before both.
  FakePackageManager fake_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<App> app_;
  int connects_ = 0;
};

// Requires the refusal itself, so a connection that fails for another reason does not pass as a
// closed port.
bool Refused(uint16_t port) { return Client(port).connect_errno() == ECONNREFUSED; }

TEST_F(PackageOpsTest, InstallServesThePackageUntilTheCallReturns) {
  const std::string package = "qar\0package\r\n bytes" + std::string(100000, 'x');
  ASSERT_TRUE(app_->appInstall(bg_, "u1", PackageBytes::FromString(package)).has_value());

  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  sys::InstallRequest req;
  ASSERT_TRUE(req.ParseFromString(calls[0].request));
  // "http://app.<SelfAppID>.<AppDomain>:<port>", nothing after the port.
  const std::string prefix = "http://app." + std::string(SelfAppID) + "." + std::string(AppDomain) + ":";
  ASSERT_TRUE(req.url().starts_with(prefix)) << req.url();
  const std::string port = req.url().substr(prefix.size());
  // The match covers the rest of the URL, so a path, a trailing slash or a leading zero in the
  // port would fail it.
  ASSERT_TRUE(std::regex_match(port, std::regex("[1-9][0-9]*"))) << req.url();
  // Only the url travels: the other fields are absent, not empty.
  sys::InstallRequest only_url;
  // A message with nothing but this url must serialize to the same bytes. A further field in the
  // request would make it longer.
  only_url.set_url(req.url());
  EXPECT_EQ(calls[0].request, only_url.SerializeAsString());
  EXPECT_EQ(calls[0].uid_header, "u1");
  EXPECT_EQ(calls[0].qrlapi_uid, "u1");
  // Compared inside EXPECT_TRUE, so a mismatch does not print more than 100000 bytes.
  EXPECT_TRUE(calls[0].downloaded == package);
  // The port was open during the call, as the download shows, and is closed once appInstall has
  // returned.
  EXPECT_TRUE(Refused(static_cast<uint16_t>(std::stoi(port))));
}

TEST_F(PackageOpsTest, FailedInstallPassesTheErrorOnAndClosesTheListener) {
  fake_.error = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no install permission");
  auto st = app_->appInstall(bg_, "", PackageBytes::FromString(""));
  ASSERT_FALSE(st.has_value());
  // The status code is spelled as a name in mixed case, PermissionDenied, followed by the server's
  // message unchanged.
  EXPECT_EQ(st.error().text(), "rpc error: code = PermissionDenied desc = no install permission");
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].downloaded, "");
  sys::InstallRequest req;
  ASSERT_TRUE(req.ParseFromString(calls[0].request));
  EXPECT_TRUE(Refused(static_cast<uint16_t>(std::stoi(req.url().substr(req.url().rfind(':') + 1)))));
}

TEST_F(PackageOpsTest, ResumeAndUninstallWireContents) {
  auto resume = [](std::string appid, std::string uid) {
    sys::AppInstance m;
    m.set_appid(appid);
    m.set_uid(uid);
    return m.SerializeAsString();
  };
  auto uninstall = [](std::string appid, bool clear) {
    sys::UninstallRequest m;
    m.set_appid(appid);
    m.set_clear_data(clear);
    return m.SerializeAsString();
  };
  ASSERT_TRUE(app_->appResume(bg_, "com.a", "u1").has_value());
  ASSERT_TRUE(app_->appResume(bg_, "com.a", "").has_value());
  ASSERT_TRUE(app_->appUninstall(bg_, "com.a", "u2", false).has_value());
  ASSERT_TRUE(app_->appUninstall(bg_, "com.a", "u2", true).has_value());
  ASSERT_TRUE(app_->appUninstall(bg_, "", "u2", false).has_value());

  // In the same order as the five calls above. Resume carries the uid both in its message and in
  // the headers, Uninstall in the headers only.
  const std::vector<Call> want = {
      {"Resume", resume("com.a", "u1"), "u1", "u1", ""},
      {"Resume", std::string("\x0a\x05" "com.a", 7), "", "", ""},  // uid empty: not sent
      {"Uninstall", std::string("\x0a\x05" "com.a", 7), "u2", "u2", ""},  // clear_data false: not sent
      {"Uninstall", uninstall("com.a", true), "u2", "u2", ""},
      {"Uninstall", "", "u2", "u2", ""},  // nothing set: an empty message
  };
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].method, want[i].method) << i;
    EXPECT_EQ(calls[i].request, want[i].request) << i;
    EXPECT_EQ(calls[i].uid_header, want[i].uid_header) << i;
    EXPECT_EQ(calls[i].qrlapi_uid, want[i].qrlapi_uid) << i;
  }
  // Checks the helper against fixed bytes, since helper and App build their messages from the same
  // generated code. The uid adds tag 0x12, length 2 and "u1": 7 + 4 = 11 bytes.
  EXPECT_EQ(resume("com.a", "u1"), std::string("\x0a\x05" "com.a\x12\x02u1", 11));
  // Five operations shared one gateway.
  EXPECT_EQ(connects_, 1);

  fake_.error = grpc::Status(grpc::StatusCode::NOT_FOUND, "app com.a not installed");
  // Both calls run while the list is built, before the first check of the loop.
  for (auto st : {app_->appResume(bg_, "com.a", "u1"), app_->appUninstall(bg_, "com.a", "u1", true)}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "rpc error: code = NotFound desc = app com.a not installed");
  }
}

TEST_F(PackageOpsTest, StatusUsesTheFirstRecordAndNamesItsStatus) {
  struct Case {
    const char* what;
    std::vector<sys::AppInfo> records;
    base::Result<std::string> want;
  };
  // A number without a name is still a success, with empty text; only a reply without records is
  // an error. With two records the first one decides: status 2 gives "Paused" although the second
  // has the requested appid.
  const std::vector<Case> cases = {
      {"one record", {Info("com.a", 4)}, "Installed"},
      {"two records: the first, whatever its appid", {Info("other", 2), Info("com.a", 4)}, "Paused"},
      {"number without a name", {Info("com.a", 9)}, ""},
      {"no record", {}, base::Fail("don't find app info.")},
  };
  for (const auto& c : cases) {
    sys::QueryApplicationResponse reply;
    for (const auto& r : c.records) *reply.add_info_list() = r;
    fake_.query_replies = {reply};
    // Compares whole results, so the error case is checked by the same line as the texts.
    EXPECT_EQ(app_->appStatus(bg_, "com.a", "u1"), c.want) << c.what;
  }
  for (const auto& call : fake_.calls()) {
    sys::QueryApplicationRequest req;
    ASSERT_TRUE(req.ParseFromString(call.request));
    // Each query asks for just the one application, whatever records the scripted reply contains.
    ASSERT_EQ(req.appid_list_size(), 1);
    EXPECT_EQ(req.appid_list(0), "com.a");
    EXPECT_EQ(call.uid_header, "u1");
  }
  fake_.error = grpc::Status(grpc::StatusCode::UNAVAILABLE, "pkgm is restarting");
  EXPECT_EQ(app_->appStatus(bg_, "com.a", "u1"), base::Fail("rpc error: code = Unavailable desc = pkgm is restarting"));
}

TEST_F(PackageOpsTest, FollowerWaitsBeforeItsFirstQuery) {
  // Already ended: no query at all, only the clearing sequence.
  auto [ended, cancel] = base::WithCancel(bg_);
  // Cancelled before the follower starts, so its first wait ends without a query.
  cancel();
  std::string out;
  app_->appStatusFollow(ended, "com.a", "u1", [&](std::string_view s) { out += s; });
  // ESC [2K erases the terminal line and the carriage return moves the cursor to its start.
  EXPECT_EQ(out, "\x1b[2K\r");
  EXPECT_TRUE(fake_.calls().empty());

  // A live context: the first query comes after a full interval.
  sys::QueryApplicationResponse reply;
  *reply.add_info_list() = Info("com.a", 5);
  fake_.query_replies = {reply};
  out.clear();
  const auto start = std::chrono::steady_clock::now();
  app_->appStatusFollow(bg_, "com.a", "u7", [&](std::string_view s) { out += s; });
  // Only a lower bound, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // The line is cleared, the state drawn after a "|" and the line cleared again at the end.
  // "Failed" is a final state: the follower returns by itself after one query, although its
  // context is never cancelled.
  EXPECT_EQ(out, "\x1b[2K\r| Failed\x1b[2K\r");
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uid_header, "u7");
}

TEST_F(PackageOpsTest, InstallFromAFileThatCannotBeReadMakesNoConnection) {
  auto cmd = appInstall(*app_);
  // The second argument has no influence on the outcome: the error names the first path only.
  auto st = cmd->run(*cmd, {"/nonexistent/pkg.qar", "ignored"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "open /nonexistent/pkg.qar: No such file or directory");
  // The package is opened before a gateway is requested, so an unreadable file costs no
  // connection.
  EXPECT_EQ(connects_, 0);
  EXPECT_TRUE(fake_.calls().empty());
}

TEST(InstallCommand, FollowerThreadTheSystemRefusesIsAnError) {
  sdk_test::TempDir dir;
  sdk_test::WriteAll(dir / "pkg.qar", "qar bytes");
  const std::string package = dir / "pkg.qar";
  // The body reports through its return value: 0 for the expected error, 1 to 3 for the ways it
  // can go wrong.
  auto status = sdk_test::RunWithThreadLimit(1, [&] {
    App app([](const base::Context&) -> base::Result<std::shared_ptr<sdk::APIGateway>> {
      // Should the command carry on without its follower, it would meet this error instead, and
      // the body would return 2.
      return base::Fail("no connection is made");
    });
    auto cmd = appInstall(app);
    // Returns 3, a code of its own, if the flag cannot be set, since the test would then not reach
    // its subject.
    if (!cmd->Flags().Set(*cmd->Flags().Lookup("pkgId"), "com.example.demo")) return 3;
    auto st = cmd->run(*cmd, {package});
    if (st) return 1;
    // The second half is the system's text for EAGAIN, which thread creation reports when the
    // limit is reached.
    return st.error().text() == "start the progress follower: Resource temporarily unavailable" ? 0 : 2;
  });
  // No value means that the limit could not be put in place, so the test is skipped and not
  // failed.
  if (!status) GTEST_SKIP() << "no pids cgroup can be made here (needs root and a pids controller)";
  EXPECT_EQ(*status, 0) << "1: installed anyway, 2: another error, 134: aborted";
}

}  // namespace
}  // namespace tandrel
