// The five calls on the wire: the bytes and metadata the device receives,
// decoding of its replies, the end of a call with its context, error texts.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>

#include "app/app.h"
#include "base/context.h"
#include "support/fake_device.h"
#include "sdk/pkgm_client.h"
#include "sdk/users_client.h"
#include "support/test_support.h"

namespace sdk_test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace sys = sdk::sys;
namespace common = sdk::common;

// gRPC names a method on the wire as /package.Service/Method. The tests compare these paths with
// what the device recorded, and also pass them to SetReply to choose which method gets a canned
// reply. A change to a proto package, service or method name therefore has to be repeated here.
constexpr const char* kInstall = "/cloud.quorrel.apis.sys.PackageManager/Install";
constexpr const char* kUninstall = "/cloud.quorrel.apis.sys.PackageManager/Uninstall";
constexpr const char* kResume = "/cloud.quorrel.apis.sys.PackageManager/Resume";
constexpr const char* kQueryApplication = "/cloud.quorrel.apis.sys.PackageManager/QueryApplication";
constexpr const char* kQueryUserInfo = "/cloud.quorrel.apis.common.UserManager/QueryUserInfo";

// The error text of a failed result, "" on success.
template <typename T>
std::string ErrorOf(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}

// The framework builds a new fixture for each test, so every test starts with its own device and
// an empty list of recorded calls, and a reply set in one test does not reach another.
class CallsTest : public ::testing::Test {
 protected:
  // Must stay the first member: the channel's initializer asks it for its address, and since
  // members are destroyed in reverse order, the clients and the channel are gone before the
  // device.
  FakeDevice device_{FakeDevice::Plain()};
  // Creating a channel does not connect yet; the first call does. Both clients share this one
  // channel.
  std::shared_ptr<grpc::Channel> channel_ =
      grpc::CreateChannel(device_.tcp_address(), grpc::InsecureChannelCredentials());
  sdk::PkgManagerClient pkgm_{channel_};
  sdk::UserManagerClient users_{channel_};
};

// Proto3 implicit presence: default values are not sent, and fields that
// are not set stay absent.
TEST_F(CallsTest, RequestsCarryOnlyTheFieldsSet) {
  const auto bg = base::Context::Background();
  // The url has 32 characters, so the expected bytes are 0x12 (field 2, length-delimited: 2 << 3 |
  // 2), the length 0x20, then the text. The single length byte holds only while the url stays
  // below 128 bytes; from there on protobuf writes the length as two bytes or more.
  const std::string url = "http://192.168.7.2:41234/app.qar";
  struct Case {
    const char* name;
    const char* method;
    // Returning just the error text lets calls with different reply types share one table. The
    // lambdas capture the test's locals by reference, so they may only run inside this test.
    std::function<std::string()> call;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"Install with only url: field 2 alone", kInstall,
       [&] {
         sys::InstallRequest req;
         req.set_url(url);
         return ErrorOf(pkgm_.Install(bg, req));
       },
       "\x12"s + static_cast<char>(url.size()) + url},
      {"Uninstall keeping data: appid alone", kUninstall,
       [&] {
         sys::UninstallRequest req;
         req.set_appid("cloud.app");
         // Setting false explicitly gives the same bytes as not setting the field: tag 0x0a,
         // length 9, "cloud.app" and nothing after it. In the expected literal the length and the
         // text are separate pieces because a hex escape takes in as many hex digits as follow,
         // and "c" is one.
         req.set_clear_data(false);
         return ErrorOf(pkgm_.Uninstall(bg, req));
       },
       "\x0a\x09" "cloud.app"s},
      {"Uninstall deleting data", kUninstall,
       [&] {
         sys::UninstallRequest req;
         req.set_appid("cloud.app");
         // A true flag adds two bytes: 0x10 (field 2 as a varint, 2 << 3 | 0) and 0x01.
         req.set_clear_data(true);
         return ErrorOf(pkgm_.Uninstall(bg, req));
       },
       "\x0a\x09" "cloud.app\x10\x01"s},
      {"Uninstall with an empty id: an empty message", kUninstall,
       [&] { return ErrorOf(pkgm_.Uninstall(bg, sys::UninstallRequest())); }, ""},
      {"Resume", kResume,
       [&] {
         // Two strings in field order: 0x0a, 1, "a" for the appid in field 1, then 0x12, 1, "u"
         // for the uid in field 2.
         sys::AppInstance req;
         req.set_appid("a");
         req.set_uid("u");
         return ErrorOf(pkgm_.Resume(bg, req));
       },
       "\x0a\x01" "a\x12\x01u"s},
      {"QueryApplication with one id", kQueryApplication,
       [&] {
         sys::QueryApplicationRequest req;
         // A repeated string field writes a tag and a length for each element, so one id looks
         // just like a single string in field 1.
         req.add_appid_list("a");
         return ErrorOf(pkgm_.QueryApplication(bg, req));
       },
       "\x0a\x01" "a"s},
      {"QueryUserInfo", kQueryUserInfo,
       [&] {
         common::UserID req;
         req.set_uid("u1");
         return ErrorOf(users_.QueryUserInfo(bg, req));
       },
       "\x0a\x02" "u1"s},
  };
  // The device's record grows across the cases, so after case i it must hold i + 1 calls, with
  // this case's call at index i. The size check also shows that one client call makes exactly one
  // request, and it guards the indexing below.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), "");
    auto calls = device_.Calls();
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls[i].method, c.method);
    EXPECT_EQ(calls[i].request, c.bytes);
    // The background context has no deadline, so the client must not invent one.
    EXPECT_FALSE(calls[i].has_deadline);
  }
}

TEST_F(CallsTest, RepliesDecode) {
  const auto bg = base::Context::Background();
  // Replies are written as raw bytes, not serialized from a message, so the field numbers
  // themselves are put to the test. SetReply comes first in each query, since the device answers
  // with the reply that is set when the call arrives.
  auto query = [&](const std::string& body) {
    device_.SetReply(kQueryApplication, Reply::Body(body));
    return pkgm_.QueryApplication(bg, sys::QueryApplicationRequest());
  };
  auto user = [&](const std::string& body) {
    device_.SetReply(kQueryUserInfo, Reply::Body(body));
    return users_.QueryUserInfo(bg, common::UserID());
  };

  {
    SCOPED_TRACE("an AppStatus number outside the table survives");
    // Field 1 holds a record of 2 bytes, and in it field 2 (0x10) is 7. Proto3 enums are open, so
    // the parser keeps a number it has no name for; the check compares it as an int.
    auto r = query("\x0a\x02\x10\x07"s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->info_list_size(), 1);
    EXPECT_EQ(static_cast<int>(r->info_list(0).status()), 7);
  }
  {
    SCOPED_TRACE("two records keep their order");
    auto r = query("\x0a\x03\x0a\x01" "a" "\x0a\x03\x0a\x01" "b"s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->info_list_size(), 2);
    EXPECT_EQ(r->info_list(0).appid(), "a");
  }
  {
    SCOPED_TRACE("download progress, and an unknown field 99 ignored");
    // The record is 9 bytes long. 0x98 0x06 is a two-byte tag: 0x18 + (6 << 7) = 792 = 99 << 3, so
    // field 99 as a varint, with value 1. Then 0x10 0x01 sets the status to 1, and 0x42 0x02 opens
    // field 8 with two bytes, 0x08 0x05, which set current to 5.
    auto r = query("\x0a\x09\x98\x06\x01\x10\x01\x42\x02\x08\x05"s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->info_list_size(), 1);
    const sys::AppInfo& info = r->info_list(0);
    EXPECT_EQ(info.status(), sys::Downloading);
    // A message field has presence even in proto3, so it can be told apart from an absent one. The
    // total inside it was not sent and reads as 0.
    ASSERT_TRUE(info.has_download_progress());
    EXPECT_EQ(info.download_progress().current(), 5u);
    EXPECT_EQ(info.download_progress().total(), 0u);
  }
  {
    SCOPED_TRACE("a reply that cannot be decoded is a failed call");
    // The record claims 5 bytes but only one follows, so parsing runs out of input.
    auto r = query("\x0a\x05\x10"s);
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 tests for a prefix. The code and description that follow are left open
    // and shown if the check fails.
    EXPECT_EQ(r.error().text().rfind("rpc error: code = ", 0), 0u) << r.error().text();
  }
  {
    SCOPED_TRACE("a UserInfo without role is ROLE_NORMAL");
    auto r = user("\x0a\x02" "u1"s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->uid(), "u1");
    EXPECT_EQ(r->role(), common::ROLE_NORMAL);
  }
  {
    SCOPED_TRACE("role 1 is ROLE_ADMIN");
    // 0x20 is field 4 as a varint (4 << 3), so the role is 1.
    auto r = user("\x0a\x02" "u1\x20\x01"s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->role(), common::ROLE_ADMIN);
  }
}

// The metadata a call carries beyond what gRPC adds by itself.
std::vector<std::pair<std::string, std::string>> OwnMetadata(const RecordedCall& call) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : call.metadata) {
    // gRPC reserves the "grpc-" prefix for its own headers and adds a user-agent to each call;
    // whatever is left was set by the client code.
    if (k == "user-agent" || k.rfind("grpc-", 0) == 0) continue;
    out.emplace_back(k, v);
  }
  return out;
}

TEST_F(CallsTest, UserMetadataOnTheWire) {
  const auto bg = base::Context::Background();
  struct Case {
    const char* name;
    base::Context ctx;
    std::string uid;
  };
  const std::vector<Case> cases = {
      {"a user id", tandrel::ToGrpcContext(bg, "1000"), "1000"},
      {"an empty user id still sends both", tandrel::ToGrpcContext(bg, ""), ""},
      {"the second call replaces the first", tandrel::ToGrpcContext(tandrel::ToGrpcContext(bg, "first"), "second"),
       "second"},
      {"earlier metadata is replaced", tandrel::ToGrpcContext(bg.WithOutgoing({{"X-Other", "x"}}), "u2"), "u2"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto r = pkgm_.QueryApplication(c.ctx, sys::QueryApplicationRequest());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto calls = device_.Calls();
    ASSERT_EQ(calls.size(), i + 1);
    // Both keys carry the same user id. The whole list is compared, order included, so a leftover
    // X-Other or a value from an earlier ToGrpcContext would fail the case.
    const std::vector<std::pair<std::string, std::string>> want = {{"x-qm-user-id", c.uid},
                                                                   {"x_qrlapi_uid", c.uid}};
    EXPECT_EQ(OwnMetadata(calls[i]), want);
  }
}

// gRPC cannot send such metadata; the user id is passed on untested, so
// this must be a failed call, not the end of the process.
TEST_F(CallsTest, UnsendableMetadataFailsTheCall) {
  const auto bg = base::Context::Background();
  // Shared by two cases: a line feed lies below the printable ASCII range, the bytes 0xc3 0xbc
  // above it. The text names the key but does not repeat the value.
  const std::string bad_value =
      "rpc error: code = Internal desc = header key \"x-qm-user-id\" contains value with non-printable ASCII characters";
  struct Case {
    const char* name;
    base::Context ctx;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"line feed in the user id", tandrel::ToGrpcContext(bg, "u\n1"), bad_value},
      {"non-ASCII user id", tandrel::ToGrpcContext(bg, "\xc3\xbc"), bad_value},
      {"blank in a key", bg.WithOutgoing({{"Bad Key", "v"}}),
       "rpc error: code = Internal desc = header key \"bad key\" contains illegal characters not in [0-9a-z-_.]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pkgm_.QueryApplication(c.ctx, sys::QueryApplicationRequest());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The refusal happens on the client's side: none of the three calls was recorded by the device.
  EXPECT_TRUE(device_.Calls().empty());
}

TEST_F(CallsTest, TheContextEndsTheCall) {
  // The device never answers, so only the context can end a call here.
  device_.SetReply(kQueryApplication, Reply::Hang());
  enum class End { kCancelInFlight, kCancelledBefore, kDeadline };
  struct Case {
    const char* name;
    End end;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cancelled while in flight", End::kCancelInFlight, "rpc error: code = Canceled desc = context canceled"},
      {"cancelled before the call", End::kCancelledBefore, "rpc error: code = Canceled desc = context canceled"},
      {"deadline passed", End::kDeadline, "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, because a call cancelled beforehand need not show up at the
    // device.
    const size_t before = device_.Calls().size();
    auto [ctx, cancel] = c.end == End::kDeadline
                             ? base::WithDeadline(base::Context::Background(), base::Clock::now() + 300ms)
                             : base::WithCancel(base::Context::Background());
    if (c.end == End::kCancelledBefore) cancel();
    // The call blocks, so it runs on its own thread. ToGrpcContext is applied to the cancellable
    // context, which also checks that the derived context still ends with its parent.
    auto call = std::async(std::launch::async, [&, ctx = tandrel::ToGrpcContext(ctx, "u")] {
      return pkgm_.QueryApplication(ctx, sys::QueryApplicationRequest());
    });
    if (c.end == End::kCancelInFlight) {
      // Cancelling before the device has the request would test the other case, cancelled before
      // the call, so wait for the request to arrive first.
      ASSERT_TRUE(device_.WaitForCalls(before + 1, 5s));
      EXPECT_NE(call.wait_for(200ms), std::future_status::ready) << "the call did not wait for the device";
      cancel();
    }
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    auto r = call.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    if (c.end == End::kDeadline) {
      auto calls = device_.Calls();
      ASSERT_EQ(calls.size(), before + 1);
      // The deadline is not just a local timer: it is sent along, and the device sees it.
      EXPECT_TRUE(calls.back().has_deadline);
    }
    // In the two cancel cases this is the second call, so cancel must tolerate being repeated.
    cancel();
  }
  // Two, for the call cancelled in flight and the one whose deadline passed. The device learns of
  // the end a little after the client, hence the wait.
  EXPECT_TRUE(device_.WaitForCancelled(2, 5s)) << "the device did not see the in-flight calls end";
}

TEST_F(CallsTest, FailedCallsCarryTheStatus) {
  device_.SetReply(kInstall, Reply::Error(grpc::StatusCode::PERMISSION_DENIED, "user 1000 may not install"));
  sys::InstallRequest req;
  req.set_url("http://x/");
  auto r = pkgm_.Install(base::Context::Background(), req);
  ASSERT_FALSE(r.has_value());
  // The status name is spelt PermissionDenied instead of gRPC's PERMISSION_DENIED, and the
  // device's message follows unchanged after "desc = ".
  EXPECT_EQ(r.error().text(), "rpc error: code = PermissionDenied desc = user 1000 may not install");

  // Nobody listens: the call fails at once as unavailable.
  auto dead = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  // The channel was created without an error although nothing is there; the failure only shows
  // with the first call.
  auto r2 = sdk::PkgManagerClient(dead).QueryApplication(base::Context::Background(), {});
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().text().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r2.error().text();
}

}  // namespace
}  // namespace sdk_test
