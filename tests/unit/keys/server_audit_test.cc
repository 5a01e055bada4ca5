// The audit trail in the key service's request chain: which requests leave
// a record and with what, GET /admin/audit, the limit, and a trail that
// cannot be written.
#include "keys/server_audit.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/logger.h"
#include "keys/key_info.h"
#include "keys/server.h"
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

// A key whose fingerprint ssh-keygen -lf prints as kFingerprint.
const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB me&you@host";
const std::string kFingerprint = "SHA256:RXm/ruZ0eTzRXKwi1AQEDynB0VgHQ2ac9KPSFdf/YnA";
const std::string kOther = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK not-a-whole-key";

Headers Id(const std::string& uid, const std::string& device = "dev-1") {
  return {"X-Qm-User-Id: " + uid, "X-Qm-Device-Id: " + device};
}

std::string Body(const std::string& key) { return json{{"publicKey", key}}.dump(); }

class AuditTrailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "authorized_keys", "");
    log_fd_ = open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    base::SetLogFd(log_fd_);
  }
  void TearDown() override {
    if (service_) {
      service_->Stop();
      serving_.join();
    }
    base::SetLogFd(2);
    close(log_fd_);
  }

  // Roles: "admin*" administrators, "down" fails the call, "boom" throws.
  void Start(const std::string& audit) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.db_dir = dir_ / "db";
    o.audit = audit;
    o.authorized_keys = dir_ / "authorized_keys";
    o.out = [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      out_ += s;
    };
    auto roles = [](const base::Context&, const std::string& uid) -> base::Result<int> {
      if (uid == "down") return base::Fail("rpc error: code = Unavailable desc = user manager down");
      if (uid == "boom") throw std::runtime_error("role lookup exploded");
      return uid.starts_with("admin") ? kRoleAdmin : 2;
    };
    auto s = KeyService::Start(o, roles);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    service_ = std::move(*s);
    serving_ = std::thread([this] { (void)service_->Serve(); });
  }

  HttpResponse Do(const std::string& method, const std::string& target, const std::string& body,
                  const Headers& headers) {
    Conn c(service_->port());
    EXPECT_TRUE(c.Send(RawRequest(method, target, body, headers)));
    auto res = c.Read();
    EXPECT_TRUE(res.has_value()) << method << " " << target;
    return res.value_or(HttpResponse{});
  }

  std::string Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }

  TempDir dir_;
  int log_fd_ = -1;
  std::unique_ptr<KeyService> service_;
  std::thread serving_;
  std::mutex mu_;
  std::string out_;
};

TEST_F(AuditTrailTest, EveryOutcomeOfTheChangingRoutes) {
  const std::string audit = dir_ / "trail/audit.jsonl";  // its directory is made
  Start(audit);
  struct Case {
    std::string method, path, body;
    Headers headers;
    int status;
    std::string action;  // "": no record
    std::string key;     // recorded "publicKey"
    std::string fingerprint;
  } cases[] = {
      {"POST", "/normal/apply", Body(" \n" + kKey + "\t"), Id("alice", "laptop"), 200, "apply", kKey, kFingerprint},
      {"POST", "/normal/apply", "{\"publicKey\":", Id("alice"), 400, "apply", "", ""},
      {"POST", "/normal/apply", Body(kOther), Id("down"), 500, "apply", kOther, ""},
      {"POST", "/admin/add", Body(kKey), Id("alice"), 401, "add", kKey, kFingerprint},
      {"POST", "/admin/add", Body(kKey), Id("down"), 500, "add", kKey, kFingerprint},
      {"POST", "/admin/add", Body(kKey), Id("boom"), 500, "add", kKey, kFingerprint},
      {"POST", "/admin/review", Body(kOther), Id("admin"), 400, "review", kOther, ""},
      {"POST", "/admin/review", Body(kKey), Id("admin", "console"), 200, "review", kKey, kFingerprint},
      {"POST", "/admin/reject", Body("  "), Id("admin"), 400, "reject", "", ""},
      {"DELETE", "/admin/del", Body(kKey), Id("admin"), 200, "delete", kKey, kFingerprint},
      // Refused as sent by another site: recorded, as the identity is there.
      {"POST", "/admin/add", Body(kOther), {"X-Qm-User-Id: admin", "X-Qm-Device-Id: b", "Sec-Fetch-Site: cross-site"},
       403, "add", kOther, ""},
      // Not recorded: no identity, another route, a redirect, the listings.
      {"POST", "/admin/add", Body(kKey), {"X-Qm-User-Id: admin", "X-Qm-Device-Id:"}, 401, "", "", ""},
      {"POST", "/admin/add", Body(kKey), {"X-Qm-Device-Id: d"}, 401, "", "", ""},
      {"GET", "/normal/apply", "", Id("alice"), 404, "", "", ""},
      {"POST", "/admin/add/", Body(kKey), Id("admin"), 307, "", "", ""},
      {"GET", "/admin/keys", "", Id("admin"), 200, "", "", ""},
      {"GET", "/admin/audit", "", Id("admin"), 200, "", "", ""},
  };
  const Time before = Time::Now();
  std::vector<const Case*> recorded;
  for (const auto& c : cases) {
    EXPECT_EQ(Do(c.method, c.path, c.body, c.headers).status, c.status) << c.method << " " << c.path;
    if (!c.action.empty()) recorded.insert(recorded.begin(), &c);
  }

  HttpResponse res = Do("GET", "/admin/audit", "", Id("admin"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
  const json got = json::parse(res.body);
  ASSERT_EQ(got.size(), recorded.size()) << res.body;
  for (size_t i = 0; i < recorded.size(); ++i) {
    const Case& c = *recorded[i];
    const json& r = got[i];
    const std::string what = c.method + " " + c.path + " " + std::to_string(c.status);
    std::vector<std::string> names;
    for (auto it = r.begin(); it != r.end(); ++it) names.push_back(it.key());
    // nlohmann's object sorts its members: the order is checked on the bytes below.
    EXPECT_EQ(names.size(), 7u) << what;
    EXPECT_EQ(r["uid"], c.headers[0].substr(c.headers[0].find(": ") + 2)) << what;
    EXPECT_EQ(r["deviceId"], c.headers[1].substr(c.headers[1].find(": ") + 2)) << what;
    EXPECT_EQ(r["action"], c.action) << what;
    EXPECT_EQ(r["publicKey"], c.key) << what;
    EXPECT_EQ(r["fingerprint"], c.fingerprint) << what;
    EXPECT_EQ(r["status"], c.status) << what;
    auto t = ParseRFC3339(r["time"].get<std::string>());
    ASSERT_TRUE(t.has_value()) << r["time"];
    EXPECT_EQ(t->offset, before.offset);
    EXPECT_GE(t->unix_seconds, before.unix_seconds);
    EXPECT_LE(t->unix_seconds, Time::Now().unix_seconds);
  }
  // The file: one line per record, oldest first, members in their order,
  // the texts escaped as the key records are.
  const std::string file = ReadFile(audit);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), static_cast<long>(recorded.size()));
  EXPECT_TRUE(std::regex_search(
      file, std::regex("^\\{\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)\","
                       "\"uid\":\"alice\",\"deviceId\":\"laptop\",\"action\":\"apply\","
                       "\"publicKey\":\"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB "
                       "me\\\\u0026you@host\",\"fingerprint\":\"" + kFingerprint + "\",\"status\":200\\}\n")))
      << file;
  // The failure that the recovery answered is still logged as before.
  EXPECT_NE(ReadFile(dir_ / "log").find("role lookup exploded"), std::string::npos);
}

// The raw JSON text of a record line's member `name`, which `next` follows.
std::string MemberText(const std::string& line, const std::string& name, const std::string& next) {
  const std::string open = "\"" + name + "\":", close = ",\"" + next + "\":";
  const size_t begin = line.find(open) + open.size();
  return line.substr(begin, line.find(close, begin) - begin);
}

TEST(AuditRecord, ClientTextsAreCut) {
  const std::string mib(1 << 20, '<');
  const std::string fits(16 * 1024 - 2, 'a');  // a JSON string of exactly 16 KiB
  struct Case {
    std::string what, uid, device, key;
    bool truncated;
  } cases[] = {
      {"short", "alice", "laptop", kKey, false},
      {"at the bound", fits, fits, fits, false},
      {"one byte past", "alice", "laptop", fits + "a", true},
      {"escapes", "alice", "laptop", mib, true},
      {"long ids", mib, std::string(1 << 20, '\xff'), kKey, true},
      {"all long", mib, std::string(100000, '\x01'), std::string(300000, '\xe2'), true},
      {"non-ASCII", "alice", "laptop", "ssh-" + [] {
         std::string s;
         for (int i = 0; i < 9000; ++i) s += "\xc3\xa9";
         return s;
       }(), true},
  };
  for (const auto& c : cases) {
    auto line = EncodeAuditRecord(AuditRecord{Time::Now(), c.uid, c.device, "apply", c.key, kFingerprint, 400});
    ASSERT_TRUE(line.has_value()) << c.what;
    EXPECT_LE(line->size(), kMaxAuditLine) << c.what;
    const json r = json::parse(*line);  // whole and valid UTF-8
    // The texts: prefixes of what was sent (stray bytes read as U+FFFD),
    // each at most 16 KiB of JSON.
    const std::tuple<std::string, std::string, std::string> texts[] = {
        {"uid", "deviceId", c.uid}, {"deviceId", "action", c.device}, {"publicKey", "fingerprint", c.key}};
    for (const auto& [name, next, sent] : texts) {
      const std::string text = MemberText(*line, name, next);
      EXPECT_LE(text.size(), kMaxAuditText) << c.what << " " << name;
      std::string whole_text;
      AppendJSONString(whole_text, sent);
      EXPECT_TRUE(whole_text.starts_with(text.substr(0, text.size() - 1))) << c.what << " " << name;
      if (!c.truncated) {
        EXPECT_EQ(r[name], sent) << c.what;
      }
    }
    EXPECT_EQ(r["fingerprint"], kFingerprint);
    EXPECT_EQ(r["status"], 400);
    if (c.truncated) {
      EXPECT_TRUE(line->ends_with(",\"status\":400,\"truncated\":true}")) << c.what;
    } else {
      EXPECT_TRUE(line->ends_with(",\"status\":400}")) << c.what;
      EXPECT_FALSE(r.contains("truncated")) << c.what;
    }
  }
}

TEST_F(AuditTrailTest, LongTextsCutFingerprintFromTheWholeKey) {
  // A real key with a comment that takes its record past the bound: the
  // record keeps the key's beginning and the fingerprint of the whole key.
  Start(dir_ / "audit.jsonl");
  const std::string key = kKey + " " + std::string(20000, 'c');
  const std::string ids(6000, '<');
  ASSERT_EQ(Do("POST", "/admin/review", Body(key), Id("admin")).status, 400);
  ASSERT_EQ(Do("POST", "/normal/apply", Body(kKey), Id(ids, ids)).status, 200);
  HttpResponse res = Do("GET", "/admin/audit", "", Id("admin"));
  ASSERT_EQ(res.status, 200);
  const json got = json::parse(res.body);
  ASSERT_EQ(got.size(), 2u);
  const std::string cut_key = got[1]["publicKey"];
  EXPECT_EQ(cut_key.size(), 16 * 1024 - 2 - 5);  // the "&" of kKey takes six bytes
  EXPECT_TRUE(key.starts_with(cut_key));
  EXPECT_EQ(got[1]["fingerprint"], kFingerprint);
  EXPECT_EQ(got[1]["truncated"], true);
  EXPECT_EQ(got[0]["uid"], ids.substr(0, (16 * 1024 - 2) / 6));
  EXPECT_EQ(got[0]["deviceId"], got[0]["uid"]);
  EXPECT_EQ(got[0]["publicKey"], kKey);
  EXPECT_EQ(got[0]["truncated"], true);
}

TEST_F(AuditTrailTest, ListingStaysWithin4MiB) {
  // Records of about 48 KiB each: a thousand of them would make 48 MiB.
  // The listing stops before the record that would pass 4 MiB.
  const std::string audit = dir_ / "audit.jsonl";
  Start(audit);
  const std::string ids(3000, '<');
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Do("POST", "/normal/apply", Body(std::to_string(i) + ids), Id("u" + std::to_string(i) + ids, ids)).status,
              200);
  }
  HttpResponse res = Do("GET", "/admin/audit?limit=1000", "", Id("admin"));
  ASSERT_EQ(res.status, 200);
  EXPECT_LE(res.body.size(), kMaxAuditListing);
  // The newest lines of the file, as many as fit.
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(audit));
  for (std::string l; std::getline(in, l);) lines.insert(lines.begin(), l);
  std::string want = "[";
  size_t n = 0;
  while (n < lines.size() && want.size() + lines[n].size() + 1 <= kMaxAuditListing) want += lines[n++] + ",";
  want.back() = ']';
  ASSERT_LT(n, lines.size());
  EXPECT_GT(n, 60u);
  EXPECT_EQ(res.body, want);
}

TEST_F(AuditTrailTest, Limit) {
  Start(dir_ / "audit.jsonl");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Do("POST", "/admin/reject", Body(kKey + std::to_string(i)), Id("admin")).status, 200);
  }
  auto keys = [&](const std::string& query) {
    HttpResponse res = Do("GET", "/admin/audit" + query, "", Id("admin"));
    std::vector<std::string> out;
    if (res.status != 200) return std::vector<std::string>{std::to_string(res.status)};
    for (const auto& r : json::parse(res.body)) out.push_back(r["publicKey"].get<std::string>().substr(kKey.size()));
    return out;
  };
  EXPECT_EQ(keys(""), (std::vector<std::string>{"4", "3", "2", "1", "0"}));
  EXPECT_EQ(keys("?limit=2"), (std::vector<std::string>{"4", "3"}));
  EXPECT_EQ(keys("?x=1&limit=1&limit=3"), (std::vector<std::string>{"4"}));
  EXPECT_EQ(keys("?limit=%33"), (std::vector<std::string>{"4", "3", "2"}));
  EXPECT_EQ(keys("?limit=1000"), (std::vector<std::string>{"4", "3", "2", "1", "0"}));
  for (const std::string bad : {"0", "1001", "abc", "", "+5", "05", "-1", "1e2", "%20", "99999", "2x"}) {
    HttpResponse res = Do("GET", "/admin/audit?limit=" + bad, "", Id("admin"));
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body, "") << bad;
  }
  EXPECT_EQ(Do("GET", "/admin/audit?limit", "", Id("admin")).status, 400);
  // Administrators only, like every /admin route.
  EXPECT_EQ(Do("GET", "/admin/audit", "", Id("alice")).status, 401);
  EXPECT_EQ(Do("GET", "/admin/audit", "", Id("down")).status, 500);
  EXPECT_EQ(Do("GET", "/admin/audit", "", {}).status, 401);
}

TEST_F(AuditTrailTest, UnwritableTrailAnswers500) {
  // A device that takes no bytes: the handler has done its work, the record
  // cannot be written, so the answer is 500 carrying the write's error.
  Start("/dev/full");
  HttpResponse res = Do("POST", "/normal/apply", Body(kKey), Id("alice"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_NE(Out().find("Error #01: write /dev/full: No space left on device\n"), std::string::npos) << Out();
  // Routes that are not recorded are not affected.
  EXPECT_EQ(Do("GET", "/admin/keys", "", Id("admin")).status, 200);
}

TEST_F(AuditTrailTest, NoTrailWhenThePathIsEmpty) {
  Start("");
  EXPECT_EQ(Do("POST", "/normal/apply", Body(kKey), Id("alice")).status, 200);
  HttpResponse res = Do("GET", "/admin/audit", "", Id("admin"));
  EXPECT_EQ(res.status, 404);
}

}  // namespace
}  // namespace tandrel
