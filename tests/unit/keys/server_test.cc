// The key service in-process on 127.0.0.1, port 0, with a fake user
// manager, spoken to with raw HTTP bytes.
#include "keys/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "keys/authorized_keys.h"
#include "base/logger.h"
#include "base/strings.h"
#include "keys/server_store.h"
#include "test_http.h"
#include "test_util.h"

namespace tandrel {
namespace {

using testing::Conn;
using testing::HttpResponse;
using testing::RawRequest;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using json = nlohmann::json;
using Headers = std::vector<std::string>;

// K1 and K3 carry the same key data and differ only in the trailing comment, yet the tests expect
// both in the file and the listing side by side. A key is identified by its whole trimmed line,
// not by the encoded part.
const std::string K1 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK one@host";
const std::string K2 = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ two@host";
const std::string K3 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK three@host";

Headers Id(const std::string& uid, const std::string& device = "dev-1") {
  return {"X-Qm-User-Id: " + uid, "X-Qm-Device-Id: " + device};
}

// The key goes through the JSON escaper because some tests pass blanks and line feeds inside it; a
// raw line feed would make the body invalid JSON and test the decoder instead of the key check.
std::string KeyBody(const std::string& key) {
  std::string out = "{\"publicKey\":";
  AppendJSONString(out, key);
  return out + "}";
}

// Roles of the fake user manager: uid "admin*" is an administrator, "down"
// fails the call, "boom" throws, "wait" blocks until the request's context
// ends; anyone else is a normal user.
class FakeUserManager {
 public:
  // The returned function captures `this`, so the fake must outlive the service that holds it. It
  // is called from service threads, several at a time, hence the atomic counter and the mutex
  // around the flags.
  UserRoleFn Fn() {
    return [this](const base::Context& ctx, const std::string& uid) -> base::Result<int> {
      // Counted before any branch, so failing and throwing lookups count as well.
      calls_++;
      if (uid == "down") return base::Fail("rpc error: code = Unavailable desc = connection refused");
      if (uid == "boom") throw std::runtime_error("role lookup exploded");
      if (uid == "wait") {
        {
          // The lock is dropped before the long wait below; held across it, it would keep
          // WaitUntil from ever seeing the flag while the lookup is blocked.
          std::lock_guard<std::mutex> lock(mu_);
          waiting_ = true;
        }
        cv_.notify_all();
        // The 20 seconds are longer than the 10 that WaitUntil allows, so a context that never
        // ends shows up as a failed WaitUntil, and the service thread is still released later
        // instead of hanging for good.
        const bool ended = ctx.WaitFor(std::chrono::seconds(20));
        {
          std::lock_guard<std::mutex> lock(mu_);
          wait_ended_ = ended;
        }
        cv_.notify_all();
        return ended ? base::Result<int>(base::Fail(ctx.Err())) : base::Result<int>(2);
      }
      // A prefix match: "admin", "admin2" and the like all get the administrator role.
      return uid.starts_with("admin") ? kRoleAdmin : 2;
    };
  }
  // With false it waits until a "wait" lookup has begun, with true until its context has ended.
  // Returns false after 10 seconds. The flags are never reset, so a second "wait" request in the
  // same test would find them already set.
  bool WaitUntil(bool want_ended) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return want_ended ? wait_ended_ : waiting_; });
  }
  int calls() const { return calls_; }

 private:
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool wait_ended_ = false;
};

class KeyServiceTest : public ::testing::Test {
 protected:
  // Creates an empty key file, because a missing one makes the listing fail. The log descriptor is
  // a process-wide setting and is switched before any test body starts the service.
  void SetUp() override {
    keys_ = dir_ / "authorized_keys";
    db_ = dir_ / "db";
    WriteFile(keys_, "");
    log_fd_ = open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    base::SetLogFd(log_fd_);
  }

  // The order matters: first the service threads end, then logging goes back to standard error,
  // and only then is the descriptor closed. Otherwise a late log line could go to a closed or
  // reused descriptor. Stop does nothing if the test has already stopped the service.
  void TearDown() override {
    Stop();
    base::SetLogFd(2);
    close(log_fd_);
  }

  // Port 0 lets the kernel choose a free port, which Do reads back from the service. The paths are
  // the same on each call, so a second start works on the same store and files.
  ServerOptions Options() {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.db_dir = db_;
    o.audit = dir_ / "audit.jsonl";
    o.authorized_keys = keys_;
    // Called from service threads while the test thread may be in Out(), so both take out_mu_.
    o.out = [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(out_mu_);
      out_ += s;
    };
    return o;
  }

  // KeyService::Start has already bound the address when it returns, so requests may be sent at
  // once, even if the thread below has not reached Serve yet. Serve blocks until Stop, which is
  // why it gets a thread of its own.
  void Start() {
    auto s = KeyService::Start(Options(), users_.Fn());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    service_ = std::move(*s);
    serving_ = std::thread([this] { served_ = service_->Serve(); });
  }

  // Stop makes Serve return, and the join must come before served_ is read, since the serving
  // thread writes it. Resetting the service closes the store, without which WithStore could not
  // open it. The early return allows a second call from TearDown.
  void Stop() {
    if (!service_) return;
    service_->Stop();
    serving_.join();
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a success.
    EXPECT_TRUE(served_.has_value()) << served_.error().text();
    service_.reset();
  }

  // Runs `fn` on the store while the service is not running.
  void WithStore(const std::function<void(RecordStore&)>& fn) {
    // LevelDB lets one holder at a time open a database directory, so this fails while the service
    // runs. The store closes when `db` leaves scope, which frees it for the next Start.
    auto db = RecordStore::Open(db_);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    fn(**db);
  }

  // Opens a new connection for each request, so it can be called from several threads at once. It
  // uses EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value; if no answer can be read, the caller gets a default response and its own checks fail
  // too.
  HttpResponse Do(const std::string& method, const std::string& target, const std::string& body,
                  const Headers& headers) {
    Conn c(service_->port());
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.Send(RawRequest(method, target, body, headers)));
    auto res = c.Read();
    EXPECT_TRUE(res.has_value()) << method << " " << target;
    return res.value_or(HttpResponse{});
  }

  // Listing is not a pure read: it also deletes granted records whose key is no longer in the
  // file, and it adds one to the user manager's call count. An empty listing is the JSON value
  // null, whose size() is 0.
  json List() {
    HttpResponse res = Do("GET", "/admin/keys", "", Id("admin"));
    EXPECT_EQ(res.status, 200);
    return json::parse(res.body);
  }

  std::string Out() {
    std::lock_guard<std::mutex> lock(out_mu_);
    return out_;
  }
  std::string Log() { return ReadFile(dir_ / "log"); }

  // Members are destroyed in reverse order, so the directory goes last and the fake user manager
  // outlives the service. The output buffer and its mutex are destroyed before the service,
  // though, so Stop must have ended the callbacks by then.
  TempDir dir_;
  std::string keys_, db_;
  int log_fd_ = -1;
  FakeUserManager users_;
  std::unique_ptr<KeyService> service_;
  std::thread serving_;
  base::Status served_;
  std::mutex out_mu_;
  std::string out_;
};

// The "?" fallback makes a missing Content-Length fail: the header must be there and say 0.
void ExpectStatusOnly(const HttpResponse& res, int status, const std::string& what) {
  EXPECT_EQ(res.status, status) << what;
  EXPECT_EQ(res.Header("Content-Length").value_or("?"), "0") << what;
  EXPECT_FALSE(res.Header("Content-Type").has_value()) << what;
  EXPECT_EQ(res.body, "") << what;
}

TEST_F(KeyServiceTest, RoutesChecksAndResponseForms) {
  Start();
  // The cases also fix the order of the checks. "/nowhere" without a device id gives 401 but with
  // both ids 404, so identity is checked before the route. "/admin/add/" without any ids is still
  // redirected, so the slash is handled before identity. The redirect needs a route for the same
  // method: POST "/admin/keys/" gives 404 because only GET is served there. GET is redirected with
  // 301, other methods with 307, which keeps method and body.
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string content_type;  // "-": none
    std::string body;
    std::string location;
  } cases[] = {
      {"GET", "/admin/keys", {}, 401, "-", "", ""},
      {"GET", "/admin/keys", {"X-Qm-User-Id: admin", "X-Qm-Device-Id:"}, 401, "-", "", ""},
      {"GET", "/admin/keys", {"X-Qm-User-Id: admin"}, 401, "-", "", ""},
      {"POST", "/normal/apply", {"X-Qm-User-Id: alice", "X-Qm-Device-Id:"}, 401, "-", "", ""},
      {"DELETE", "/admin/del", {"X-Qm-Device-Id: d"}, 401, "-", "", ""},
      {"GET", "/nowhere", {"X-Qm-User-Id: admin", "X-Qm-Device-Id:"}, 401, "-", "", ""},
      {"GET", "/admin/keys", Id("alice"), 401, "-", "", ""},
      {"POST", "/admin/add", Id("alice"), 401, "-", "", ""},
      {"GET", "/admin/keys", Id("down"), 500, "-", "", ""},
      {"GET", "/admin/keys", Id("boom"), 500, "-", "", ""},
      {"GET", "/admin/keys", Id("admin"), 200, "application/json; charset=utf-8", "null", ""},
      // Header names in any case; of a repeated header the first counts.
      {"GET", "/admin/keys", {"x-qm-user-id: admin", "X-QM-DEVICE-ID: d", "X-Qm-User-Id: alice"}, 200,
       "application/json; charset=utf-8", "null", ""},
      {"GET", "/admin/keys", {"X-Qm-User-Id: alice", "X-Qm-Device-Id: d", "X-Qm-User-Id: admin"}, 401, "-", "", ""},
      {"GET", "/nowhere", Id("alice"), 404, "text/plain", "404 page not found", ""},
      {"GET", "/normal/apply", Id("alice"), 404, "text/plain", "404 page not found", ""},
      {"POST", "/admin/keys", Id("admin"), 404, "text/plain", "404 page not found", ""},
      {"PUT", "/admin/add", Id("admin"), 404, "text/plain", "404 page not found", ""},
      // Trailing slashes: redirected before any check.
      {"POST", "/admin/add/", {}, 307, "", "", "/admin/add"},
      {"DELETE", "/admin/del/", {}, 307, "", "", "/admin/del"},
      {"POST", "/normal/apply/", {}, 307, "", "", "/normal/apply"},
      {"GET", "/admin/keys/?a=1", {}, 301, "", "", "/admin/keys?a=1"},
      {"POST", "/admin/keys/", Id("admin"), 404, "text/plain", "404 page not found", ""},
      // Paths are matched after percent-decoding.
      {"GET", "/admin/%6beys", Id("admin"), 200, "application/json; charset=utf-8", "null", ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.target;
    HttpResponse res = Do(c.method, c.target, "", c.headers);
    EXPECT_TRUE(res.Header("Date").has_value()) << what;
    // "-" demands a bare status without Content-Type; an empty content_type, used for the
    // redirects, leaves that header unchecked.
    if (c.content_type == "-") {
      ExpectStatusOnly(res, c.status, what);
      continue;
    }
    EXPECT_EQ(res.status, c.status) << what;
    EXPECT_EQ(res.body, c.body) << what;
    EXPECT_EQ(res.Header("Content-Length").value_or("?"), std::to_string(c.body.size())) << what;
    if (!c.content_type.empty()) {
      EXPECT_EQ(res.Header("Content-Type").value_or(""), c.content_type) << what;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(res.Header("Location").value_or(""), c.location) << what;
    }
  }
  // The exception's text goes to the log only; the client has seen a bare 500. The cases after
  // "boom" show that the service goes on serving.
  EXPECT_NE(Log().find("role lookup exploded"), std::string::npos) << Log();
}

// Out() is read as soon as the last answer has arrived, without waiting, so the access line must
// be written before the client has the complete answer.
TEST_F(KeyServiceTest, AccessLog) {
  Start();
  Do("GET", "/admin/keys", "", Id("down"));
  Do("POST", "/admin/review", KeyBody(K1), Id("admin"));
  Do("GET", "/nowhere?x=1", "", {});
  Do("POST", "/admin/add/", "", {});  // redirect: before the chain, not logged

  const std::string out = Out();
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| )";
  // The elapsed time varies in value, unit and padding, so the pattern accepts any number with one
  // of four units, padded with spaces on the left.
  const std::string took = R"( \| +[0-9.]+(ns|µs|ms|s) \| +127\.0\.0\.1 \| )";
  EXPECT_TRUE(std::regex_search(out, std::regex(stamp + "500" + took + R"(GET +"/admin/keys"\n)"
                                                "Error #01: rpc error: code = Unavailable desc = connection refused\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(stamp + "400" + took + R"(POST +"/admin/review"\n)"
                                                "Error #01: public key not found, don't grant\n")))
      << out;
  // No "Error #01" line may follow a 401. The line must therefore be followed directly by the next
  // time stamp or by the end of the output; a plain search for the line would not notice an extra
  // one.
  EXPECT_TRUE(std::regex_search(out, std::regex(stamp + "401" + took + R"(GET +"/nowhere\?x=1"\n)" + stamp)) ||
              std::regex_search(out, std::regex(stamp + "401" + took + R"(GET +"/nowhere\?x=1"\n$)")))
      << out;
  EXPECT_EQ(out.find("/admin/add"), std::string::npos) << out;
}

TEST_F(KeyServiceTest, ApplyByUsersAndAdministrators) {
  Start();
  // Undecodable or empty bodies.
  for (const std::string body : {"", "not json", "null", "{}", R"({"publicKey":" \n\t "})",
                                 R"({"publicKey":5})", R"({"publicKey":"ssh-rsa A","addTime":"now"})"}) {
    ExpectStatusOnly(Do("POST", "/normal/apply", body, Id("alice")), 400, body);
  }
  // A key of blanks only is trimmed to nothing and reported like a missing one.
  EXPECT_NE(Out().find("Error #01: public key param is empty.\n"), std::string::npos);

  // A user's key: pending, stored trimmed, file untouched.  Extra members
  // and a second value after the first are accepted.
  HttpResponse res = Do("POST", "/normal/apply",
                        "{\"publicKey\":\" \\n" + K1 + " \\n\",\"extra\":[1,2],\"uid\":\"forged\"} {\"x\":",
                        Id("alice", "dev-a"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, R"({"status":"pending"})");
  EXPECT_EQ(ReadFile(keys_), "");
  json list = List();
  ASSERT_EQ(list.size(), 1u);
  // The JSON body had a space and an escaped line feed on both sides of the key; the record holds
  // the trimmed text.
  EXPECT_EQ(list[0]["publicKey"], K1);
  // The ids come from the request headers; the "uid" member in the body, "forged", is ignored.
  EXPECT_EQ(list[0]["uid"], "alice");
  EXPECT_EQ(list[0]["deviceId"], "dev-a");
  EXPECT_EQ(list[0]["status"], "pending");

  // The latest applicant's ids replace the record.
  EXPECT_EQ(Do("POST", "/normal/apply", KeyBody(K1), Id("bob", "dev-b")).body, R"({"status":"pending"})");
  list = List();
  // Records are stored under the key's text, so a second application for the same key overwrites
  // the first instead of adding one.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["uid"], "bob");

  // The user manager down: 500, nothing stored.
  ExpectStatusOnly(Do("POST", "/normal/apply", KeyBody(K2), Id("down")), 500, "down");
  EXPECT_EQ(List().size(), 1u);

  // An administrator's key: answered "pending", but granted and in the file.
  res = Do("POST", "/normal/apply", KeyBody(K2), Id("admin", "dev-x"));
  EXPECT_EQ(res.body, R"({"status":"pending"})");
  // Appending writes a line feed, the key and another line feed, even to an empty file. That is
  // where the leading blank line comes from.
  EXPECT_EQ(ReadFile(keys_), "\n" + K2 + "\n");
  EXPECT_NE(Log().find("current user is admin, auto grant...\n"), std::string::npos);
  list = List();
  ASSERT_EQ(list.size(), 2u);
  // K2 was stored last but is listed first, because keys in the file come before pending records.
  EXPECT_EQ(list[0]["publicKey"], K2);
  EXPECT_EQ(list[0]["status"], "grant");
  EXPECT_EQ(list[0]["uid"], "admin");
  EXPECT_EQ(list[0]["deviceId"], "dev-x");

  // Granted: "exist", no user manager call, nothing changes.
  const int calls = users_.calls();
  // The stored "grant" record settles the answer before the role lookup, so the unchanged call
  // count below is part of the expected behaviour, and so is the record keeping the
  // administrator's ids.
  EXPECT_EQ(Do("POST", "/normal/apply", KeyBody(K2), Id("alice")).body, R"({"status":"exist"})");
  EXPECT_EQ(users_.calls(), calls);

  // A key the file does not take: an administrator gets 400 and nothing is
  // stored; a user's application is stored, can be rejected but neither
  // reviewed nor deleted.
  const std::string ecdsa = "ecdsa-sha2-nistp256 AAAAE2VjZHNh x@host";
  ExpectStatusOnly(Do("POST", "/normal/apply", KeyBody(ecdsa), Id("admin")), 400, "admin ecdsa");
  EXPECT_NE(Out().find("Error #01: invalid public key\n"), std::string::npos);
  EXPECT_EQ(List().size(), 2u);
  // Applying as a normal user only stores a record, so the key's type is not checked here; it is
  // checked once the key would have to go into or out of the file.
  EXPECT_EQ(Do("POST", "/normal/apply", KeyBody(ecdsa), Id("alice")).body, R"({"status":"pending"})");
  EXPECT_EQ(List().size(), 3u);
  ExpectStatusOnly(Do("POST", "/admin/review", KeyBody(ecdsa), Id("admin")), 400, "review ecdsa");
  ExpectStatusOnly(Do("DELETE", "/admin/del", KeyBody(ecdsa), Id("admin")), 400, "del ecdsa");
  // The failed review and the failed delete must both leave the pending record in place.
  EXPECT_EQ(List().size(), 3u);
  // Rejecting works on the record alone and never looks at the file, so it is the way to get rid
  // of such an application.
  ExpectStatusOnly(Do("POST", "/admin/reject", KeyBody(ecdsa), Id("admin")), 200, "reject ecdsa");
  EXPECT_EQ(List().size(), 2u);
  EXPECT_EQ(ReadFile(keys_), "\n" + K2 + "\n");
}

TEST_F(KeyServiceTest, ReviewRejectDeleteAndAdd) {
  WriteFile(keys_, K3 + "\n");
  Start();
  // Without a record.
  ExpectStatusOnly(Do("POST", "/admin/review", KeyBody(K1), Id("admin")), 400, "review none");
  EXPECT_NE(Out().find("Error #01: public key not found, don't grant\n"), std::string::npos);
  ExpectStatusOnly(Do("POST", "/admin/reject", KeyBody(K1), Id("admin")), 200, "reject none");
  ExpectStatusOnly(Do("DELETE", "/admin/del", KeyBody(K1), Id("admin")), 200, "del none");
  EXPECT_EQ(ReadFile(keys_), K3 + "\n");
  // A body whose addTime is not a date-time fails every handler.
  ExpectStatusOnly(Do("POST", "/admin/reject", R"({"publicKey":"ssh-rsa A","addTime":5})", Id("admin")), 400,
                   "reject bad time");

  // Apply, then review: the key enters the file, the applicant's ids stay.
  Do("POST", "/normal/apply", KeyBody(K1), Id("alice", "dev-a"));
  // Index 1, because K3 from the file takes index 0 and the pending K1 follows.
  const std::string applied_time = List()[1]["addTime"];
  // Makes sure that the time of the review differs from the time of the application, which the
  // comparison of addTime below depends on.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ExpectStatusOnly(Do("POST", "/admin/review", KeyBody("  " + K1 + "\n"), Id("admin", "dev-x")), 200, "review");
  // The file held K3 and a line feed; the append adds its own leading line feed, hence the blank
  // line between the keys.
  EXPECT_EQ(ReadFile(keys_), K3 + "\n\n" + K1 + "\n");
  json list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["publicKey"], K1);
  EXPECT_EQ(list[1]["status"], "grant");
  EXPECT_EQ(list[1]["uid"], "alice");
  EXPECT_EQ(list[1]["deviceId"], "dev-a");
  // A review refreshes addTime, although the uid and device id remain the applicant's.
  EXPECT_NE(list[1]["addTime"], applied_time);
  EXPECT_EQ(list[0]["uid"], "unknown");  // K3: in the file, no record

  // Removed from the file by hand: still "exist" until a listing drops the
  // stale record; then it is recorded again.
  WriteFile(keys_, K3 + "\n");
  // "exist" comes from the stored record, not from a look at the file. Only the listing on the
  // next line compares the two and drops the record, after which the same application counts as
  // new.
  EXPECT_EQ(Do("POST", "/normal/apply", KeyBody(K1), Id("alice")).body, R"({"status":"exist"})");
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(Do("POST", "/normal/apply", KeyBody(K1), Id("alice")).body, R"({"status":"pending"})");

  // Deleting a pending key leaves the file byte for byte and drops the record.
  WriteFile(keys_, "  " + K3 + " \r\n\n");
  ExpectStatusOnly(Do("DELETE", "/admin/del", KeyBody(K1), Id("admin")), 200, "del pending");
  // K1 is not in the file, so there is nothing to remove and the file is not rewritten: the odd
  // blanks and the carriage return survive.
  EXPECT_EQ(ReadFile(keys_), "  " + K3 + " \r\n\n");
  EXPECT_EQ(List().size(), 1u);

  // Added by an administrator: in the file, record with the admin's ids.
  ExpectStatusOnly(Do("POST", "/admin/add", KeyBody(K2), Id("admin", "dev-x")), 200, "add");
  // Appending leaves the existing text as it is. It ended in two line feeds, the append puts a
  // third before K2.
  EXPECT_EQ(ReadFile(keys_), "  " + K3 + " \r\n\n\n" + K2 + "\n");
  list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["uid"], "admin");
  EXPECT_EQ(list[1]["deviceId"], "dev-x");
  EXPECT_EQ(list[1]["status"], "grant");

  // Rejecting a granted key drops the record only: it lists as unknown.
  ExpectStatusOnly(Do("POST", "/admin/reject", KeyBody(K2), Id("admin")), 200, "reject granted");
  // The key still gives access through the file, so it is listed as granted, but without a record
  // nobody knows whose it is.
  list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["publicKey"], K2);
  EXPECT_EQ(list[1]["uid"], "unknown");
  EXPECT_EQ(list[1]["deviceId"], "unknown");
  EXPECT_EQ(list[1]["status"], "grant");

  // Deleting a granted key: gone from the file (which is normalised) and the store.
  ExpectStatusOnly(Do("POST", "/admin/add", KeyBody(K2), Id("admin")), 200, "add again");
  ExpectStatusOnly(Do("DELETE", "/admin/del", KeyBody(K2), Id("admin")), 200, "del granted");
  // Removing a key rewrites the file: the remaining lines are trimmed and blank lines dropped, so
  // the spaces and the carriage return around K3 are gone now.
  EXPECT_EQ(ReadFile(keys_), K3 + "\n");
  EXPECT_EQ(List().size(), 1u);

  // A key spread over two lines is never written to the file.
  ExpectStatusOnly(Do("POST", "/admin/add", KeyBody(K1 + "\n" + K2), Id("admin")), 400, "add two lines");
  // Trimming does not touch a line feed in the middle of a key. Had the text been accepted, one
  // request would have added two lines.
  EXPECT_EQ(ReadFile(keys_), K3 + "\n");
}

TEST_F(KeyServiceTest, ListingReconcilesStoreWithFile) {
  // In UTC this is 2024-05-09T09:53:28Z, the text expected in the listing below.
  const Time t{1715248408, 0, 0};
  // One record for each situation: pending and in the file (F1), pending and not in the file (P1),
  // granted but missing from the file (G1), and a status that is neither (X1).
  WithStore([&](RecordStore& db) {
    ASSERT_TRUE(db.Set("ssh-rsa F1", {"ssh-rsa F1", "u1", "d1", t, "pending"}).has_value());
    ASSERT_TRUE(db.Set("ssh-rsa P1", {"ssh-rsa P1", "u2", "d2", t, "pending"}).has_value());
    ASSERT_TRUE(db.Set("ssh-rsa G1", {"ssh-rsa G1", "u3", "d3", t, "grant"}).has_value());
    ASSERT_TRUE(db.Set("ssh-rsa X1", {"ssh-rsa X1", "u4", "d4", t, "other"}).has_value());
  });
  {
    // Written through LevelDB directly, because RecordStore only stores well-formed records. "[1]"
    // is valid JSON but not an object, and the other has a number where uid must be a string. The
    // handle must be deleted before Start, which needs the database lock.
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), db_, &raw).ok());
    ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "ssh-rsa BAD", "[1]").ok());
    ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "ssh-rsa BADF", "{\"uid\":7}").ok());
    delete raw;
  }
  WriteFile(keys_, "ssh-rsa F1\n\n  ssh-rsa U1 \r\nssh-rsa BADF\nssh-rsa U1\n");
  Start();

  HttpResponse res = Do("GET", "/admin/keys", "", Id("admin"));
  ASSERT_EQ(res.status, 200);
  const std::string f1 =
      R"({"publicKey":"ssh-rsa F1","uid":"u1","deviceId":"d1","addTime":"2024-05-09T09:53:28Z","status":"pending"})";
  const std::string p1 =
      R"({"publicKey":"ssh-rsa P1","uid":"u2","deviceId":"d2","addTime":"2024-05-09T09:53:28Z","status":"pending"})";
  // The file's keys in file order (once per line), then pending records
  // not in the file; records as stored, byte for byte.
  ASSERT_TRUE(res.body.starts_with("[" + f1 + ",")) << res.body;
  ASSERT_TRUE(res.body.ends_with("," + p1 + "]")) << res.body;
  json list = json::parse(res.body);
  // The file gives F1, U1 and U1 again; its blank line and the undecodable BADF give no entry. P1
  // comes from the store. That makes four.
  ASSERT_EQ(list.size(), 4u);
  for (int i : {1, 2}) {
    EXPECT_EQ(list[i]["publicKey"], "ssh-rsa U1");
    EXPECT_EQ(list[i]["uid"], "unknown");
    EXPECT_EQ(list[i]["deviceId"], "unknown");
    EXPECT_EQ(list[i]["status"], "grant");
    // For a key without a record the time is made up by the service, so only its form can be
    // checked.
    EXPECT_TRUE(ParseRFC3339(list[i]["addTime"].get<std::string>()).has_value());
  }
  // Only BADF is looked up by key, because it has a line in the file. BAD is met only in the pass
  // over the whole store, which reports both through the output callback.
  EXPECT_NE(Log().find("get ssh-rsa BADF public key error: json: cannot decode number into member \"uid\" (a string)\n"),
            std::string::npos)
      << Log();
  EXPECT_NE(Out().find("unmarshal error ssh-rsa BAD\n"), std::string::npos) << Out();
  EXPECT_NE(Out().find("unmarshal error ssh-rsa BADF\n"), std::string::npos) << Out();

  Stop();
  WithStore([&](RecordStore& db) {
    PublicKeyInfo r;
    // Get yields a bool inside a result: false means that there is no such record, which is
    // different from a failed read.
    EXPECT_FALSE(*db.Get("ssh-rsa G1", &r));  // granted, not in the file: deleted
    EXPECT_TRUE(*db.Get("ssh-rsa X1", &r));   // other status: kept
    EXPECT_TRUE(*db.Get("ssh-rsa P1", &r));
  });
}

TEST_F(KeyServiceTest, ListingWithoutFileDeletesNothing) {
  // A granted record whose key is not in the file is what a listing normally deletes. If an
  // unreadable file were treated as an empty one, a single listing would wipe out every granted
  // record.
  WithStore([&](RecordStore& db) { ASSERT_TRUE(db.Set(K1, {K1, "u", "d", Time{}, "grant"}).has_value()); });
  unlink(keys_.c_str());
  Start();
  ExpectStatusOnly(Do("GET", "/admin/keys", "", Id("admin")), 500, "no file");
  EXPECT_NE(Out().find("Error #01: open " + keys_ + ": No such file or directory\n"), std::string::npos) << Out();
  ExpectStatusOnly(Do("POST", "/admin/add", KeyBody(K2), Id("admin")), 400, "add without file");
  // Adding must not create the file, and the store check below shows that a failed add leaves no
  // record either.
  EXPECT_FALSE(testing::Exists(keys_));
  Stop();
  WithStore([&](RecordStore& db) {
    PublicKeyInfo r;
    EXPECT_TRUE(*db.Get(K1, &r));
    EXPECT_FALSE(*db.Get(K2, &r));
  });
}

TEST_F(KeyServiceTest, PersistentConnections) {
  Start();
  Conn c(service_->port());
  // Three requests on the same connection: each answer must end exactly where its Content-Length
  // says, or the next Read would start in the wrong place.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(RawRequest("GET", "/admin/keys", "", Id("admin"))));
    auto res = c.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "null");
  }
  // Two requests in one write: two answers in order.
  ASSERT_TRUE(c.Send(RawRequest("GET", "/nowhere", "", Id("alice")) + RawRequest("GET", "/admin/keys", "", Id("admin"))));
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(second->status, 200);
  // HEAD: the headers of the answer, no body.
  ASSERT_TRUE(c.Send(RawRequest("HEAD", "/nowhere", "", Id("alice"))));
  // The reader must be told that this answers a HEAD; otherwise it would wait for the 18 bytes
  // that Content-Length announces but that never come.
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 404);
  // The length of "404 page not found", the body a GET would have received.
  EXPECT_EQ(head->Header("Content-Length").value_or(""), "18");
  // Expect: 100-continue: the interim answer, then the body is read.
  const std::string body = KeyBody(K1);
  ASSERT_TRUE(c.Send("POST /normal/apply HTTP/1.1\r\nHost: x\r\nX-Qm-User-Id: alice\r\nX-Qm-Device-Id: d\r\n"
                     "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // The body is held back until this answer is in, so a server that waited for the body first
  // would get stuck here.
  auto interim = c.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send(body));
  auto applied = c.Read();
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->body, R"({"status":"pending"})");
  // Connection: close is honoured.
  ASSERT_TRUE(c.Send(RawRequest("GET", "/admin/keys", "", {"Connection: close", "X-Qm-User-Id: a", "X-Qm-Device-Id: d"})));
  auto last = c.Read();
  ASSERT_TRUE(last.has_value());
  // "a" is not an administrator. An error answer must also carry out the requested close.
  EXPECT_EQ(last->status, 401);
  EXPECT_TRUE(c.PeerClosed());

  // A request that cannot be parsed is answered 400 and the connection closed.
  Conn bad(service_->port());
  // "Bad Header" has no colon, so it is not a header line.
  ASSERT_TRUE(bad.Send("GET /admin/keys HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"));
  auto res = bad.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(bad.PeerClosed());

  // A body over 1 MiB is refused before the chain, on its length alone.
  Conn big(service_->port());
  // 1048577 is 1 MiB plus one byte. Only one byte of the body is ever sent, so the answer cannot
  // depend on reading the rest, and with no ids in the request a 413 instead of a 401 shows that
  // the size is checked first.
  ASSERT_TRUE(big.Send("POST /normal/apply HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n{"));
  res = big.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 413);
  EXPECT_TRUE(big.PeerClosed());
}

TEST_F(KeyServiceTest, IdleConnectionsDoNotDelayANewRequest) {
  Start();
  // Holds the connections open until the test ends; they must all still exist while the request
  // below is timed.
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Conn>(service_->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 2 == 0) {  // half have served a request and sit in keep-alive
      ASSERT_TRUE(idle.back()->Send(RawRequest("GET", "/nowhere", "", Id("alice"))));
      ASSERT_TRUE(idle.back()->Read().has_value()) << i;
    } else {  // half have sent part of a request
      ASSERT_TRUE(idle.back()->Send("GET /admin/keys HTTP/1.1\r\n"));
    }
  }
  // The clock starts after all connections are set up, so only the one new request is measured,
  // including its connect.
  const auto start = std::chrono::steady_clock::now();
  HttpResponse res = Do("GET", "/admin/keys", "", Id("admin"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(res.status, 200);
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST_F(KeyServiceTest, BlockedRequestDelaysNoOtherAndIsCancelledWhenClientLeaves) {
  Start();
  auto waiting = std::make_unique<Conn>(service_->port());
  ASSERT_TRUE(waiting->Send(RawRequest("GET", "/admin/keys", "", Id("wait"))));
  // Without this wait the next request might be finished before the first one has reached the user
  // manager, and the test would prove nothing.
  ASSERT_TRUE(users_.WaitUntil(false));  // the role lookup is blocked

  HttpResponse res = Do("GET", "/admin/keys", "", Id("admin"));
  EXPECT_EQ(res.status, 200);

  waiting->Close();  // the client goes away: the lookup's context ends
  // The fake reports the end only if its context ended, not when its own 20 seconds run out, so
  // this passes only if the disconnect was noticed.
  EXPECT_TRUE(users_.WaitUntil(true));
}

TEST_F(KeyServiceTest, ConcurrentGrantsAndDeletesAllLand) {
  // A line no request ever names; it must survive every append and every rewrite.
  WriteFile(keys_, "ssh-rsa kept-by-hand\n");
  Start();
  auto key = [](int i) { return "ssh-ed25519 AAAAC3Nza" + std::to_string(i) + " k" + std::to_string(i); };
  // Sixteen threads draw numbers from one shared counter, so each number in [from, to) is handled
  // exactly once, in no fixed order. All threads are joined before it returns, so one round is
  // complete before the next begins.
  auto run = [&](int from, int to, auto&& request) {
    std::vector<std::thread> threads;
    std::atomic<int> next{from};
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < to;) request(i);
      });
    }
    for (auto& t : threads) t.join();
  };
  run(0, 200, [&](int i) { EXPECT_EQ(Do("POST", "/admin/add", KeyBody(key(i)), Id("admin")).status, 200); });
  // Deletes of the even keys race with grants of new keys.
  run(0, 300, [&](int i) {
    if (i < 200) {
      if (i % 2 == 0) {
        // A delete rewrites the whole file while grants append to it. If the two were not
        // serialised, a rewrite based on an older copy would lose a key just added or bring back
        // one just deleted.
        EXPECT_EQ(Do("DELETE", "/admin/del", KeyBody(key(i)), Id("admin")).status, 200);
      }
    } else {
      // Both requests for a key run one after the other on the same thread, because a review needs
      // the record that the application stores.
      Do("POST", "/normal/apply", KeyBody(key(i)), Id("alice"));
      EXPECT_EQ(Do("POST", "/admin/review", KeyBody(key(i)), Id("admin")).status, 200);
    }
  });

  // 201 keys: the one kept by hand, the 100 odd ones below 200 and the 100 new ones.
  std::set<std::string> want = {"ssh-rsa kept-by-hand"};
  for (int i = 1; i < 200; i += 2) want.insert(key(i));
  for (int i = 200; i < 300; ++i) want.insert(key(i));
  // A multiset, so that a key written twice makes the comparison fail; a set would hide it.
  std::multiset<std::string> lines;
  const std::string content = ReadFile(keys_);
  for (auto l : SplitLines(content)) {
    // Each append puts a line feed before its key, so blank lines are expected and skipped.
    if (!base::Trim(l).empty()) lines.insert(std::string(base::Trim(l)));
  }
  EXPECT_EQ(lines, std::multiset<std::string>(want.begin(), want.end()));
  json list = List();
  EXPECT_EQ(list.size(), want.size());
  // This holds for the key kept by hand too: it has no record and is listed as granted.
  for (const auto& r : list) EXPECT_EQ(r["status"], "grant") << r["publicKey"];
}

TEST_F(KeyServiceTest, StartupFailures) {
  Start();
  // The store is held by the running service.
  auto second = KeyService::Start(Options(), users_.Fn());
  ASSERT_FALSE(second.has_value());
  // rfind with position 0 tests for a prefix. The rest of the message comes from the system and is
  // not compared.
  EXPECT_EQ(second.error().text().rfind("IO error: lock " + db_ + "/LOCK", 0), 0u) << second.error().text();

  // The address is taken: the store is closed again before the error returns.
  Stop();
  // Take a port with a listener of our own.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ServerOptions o = Options();
  o.addr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto taken = KeyService::Start(o, users_.Fn());
  // Closed before the first assertion, which would leave the function on failure; the listener is
  // needed only for the start attempt above.
  close(fd);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text(), "listen tcp " + o.addr + ": bind: Address already in use");
  WithStore([](RecordStore&) {});  // opens: the failed start closed it

  o.addr = "8078";
  auto no_port = KeyService::Start(o, users_.Fn());
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().text(), "listen tcp 8078: address 8078: missing port in address");

  // --db naming a regular file.
  o = Options();
  // The options are built afresh, so the address is valid again and the regular file is the only
  // cause of failure.
  o.db_dir = dir_ / "plain";
  WriteFile(o.db_dir, "x");
  auto file = KeyService::Start(o, users_.Fn());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "mkdir " + o.db_dir + ": Not a directory");
}

TEST(EnsureDir, CreatesMissingParents) {
  TempDir dir;
  EXPECT_TRUE(EnsureDir(dir / "a/b/c").has_value());
  struct stat st{};
  ASSERT_EQ(stat((dir / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(EnsureDir(dir / "link").has_value());  // a link to a directory will do
  WriteFile(dir / "f", "");
  auto st2 = EnsureDir(dir / "f/sub");
  ASSERT_FALSE(st2.has_value());
  // The error names "f", the part of the path that is in the way, not the full path that was asked
  // for.
  EXPECT_EQ(st2.error().text(), "mkdir " + (dir / "f") + ": Not a directory");
}

}  // namespace
}  // namespace tandrel
