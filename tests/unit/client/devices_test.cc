// The device list: field checks, its JSON file (round trip, damaged files
// never overwritten, concurrent changes), and which device a command acts on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "client/devices.h"
#include "support/test_support.h"

namespace client {
namespace {

using sdk_test::TempDir;

Device Dev(std::string name) {
  Device d;
  d.name = std::move(name);
  d.host = "192.168.1.20";
  d.domain = "quorrel.box";
  return d;
}

TEST(Devices, FieldChecks) {
  struct Case {
    std::string what, value;
    bool good;
  };
  const Case cases[] = {
      {"name", "home", true},          {"name", "a.b_c-d9", true},     {"name", "-x", false},
      {"name", ".x", false},           {"name", "a b", false},         {"name", "", false},
      {"name", std::string(65, 'a'), false}, {"name", "a/b", false},   {"name", "\x1b[2J", false},
      {"host", "192.168.1.20", true},  {"host", "box.local", true},    {"host", "::1", true},
      {"host", "-oProxyCommand=x", false}, {"host", "a b", false},     {"host", "", false},
      {"host", "h\n", false},          {"login", "box", true},         {"login", "-l", false},
      {"login", "a;b", false},         {"domain", "quorrel.box", true}, {"domain", "a..b", false},
      {"domain", ".box", false},       {"domain", "box.", false},      {"user", "u1", true},
      {"user", "Ünï code", true},      {"user", "u\x07", false},       {"user", "", false},
  };
  for (const auto& c : cases) {
    base::Status st = c.what == "name"    ? CheckName(c.value)
                      : c.what == "host"  ? CheckHost(c.value)
                      : c.what == "login" ? CheckLogin(c.value)
                      : c.what == "domain" ? CheckDomain(c.value)
                                           : CheckUser(c.value);
    EXPECT_EQ(static_cast<bool>(st), c.good) << c.what << " " << c.value;
  }
}

TEST(Devices, Ports) {
  struct Case {
    std::string text;
    int port;  // 0: refused
  };
  const Case cases[] = {{"22", 22}, {"1", 1}, {"65535", 65535}, {"0", 0},   {"65536", 0}, {"-1", 0},
                        {"22x", 0}, {"", 0},  {" 22", 0},       {"+22", 0}, {"0022", 22}, {"999999", 0}};
  for (const auto& c : cases) {
    auto p = ParsePort(c.text, "--ssh-port");
    if (c.port == 0) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_NE(p.error().text().find("--ssh-port"), std::string::npos);
    } else {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(*p, c.port);
    }
  }
}

TEST(Devices, IngressUrls) {
  struct Case {
    std::string url, normal;  // normal empty: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://box.example/", "https://box.example"},
      {"http://box/ingress//", "http://box/ingress"},
      {"ftp://box", ""},
      {"box.example", ""},
      {"http://user:secret@box", ""},
      {"http://box/?q=1", ""},
      {"http://box/#top", ""},
      {"http://bo x", ""},
      {"http://box\n", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) {
    auto u = CheckIngress(c.url);
    if (c.normal.empty()) {
      EXPECT_FALSE(u) << c.url;
    } else {
      ASSERT_TRUE(u) << c.url << ": " << u.error().text();
      EXPECT_EQ(*u, c.normal);
    }
  }
}

TEST(Devices, JsonRoundTrip) {
  DeviceList list;
  Device a = Dev("home");
  a.ingress = "http://192.168.1.20";
  a.user = "u1";
  Device b = Dev("lab");
  b.ssh_port = 2222;
  b.login = "dev";
  b.rsync_port = 8873;
  list.devices = {a, b};
  list.default_name = "lab";
  auto back = FromJson(ToJson(list));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->devices, list.devices);
  EXPECT_EQ(back->default_name, "lab");
  EXPECT_NE(ToJson(list).find("\"ingress\": null"), std::string::npos);
}

TEST(Devices, DamagedJsonIsRefused) {
  const char* cases[] = {
      "",
      "[]",
      "{\"devices\": {}}",
      "{\"default\": \"x\", \"devices\": []}",
      "{\"default\": null, \"devices\": [{\"name\": \"a\"}]}",
      R"({"default": "a", "devices": [{"name": "a", "host": "h", "sshPort": 0, "login": "box",
          "ingress": null, "rsyncPort": 873, "domain": "d", "user": null}]})",
      R"({"default": "a", "devices": [{"name": "a", "host": "-oProxyCommand=x", "sshPort": 22, "login": "box",
          "ingress": null, "rsyncPort": 873, "domain": "d", "user": null}]})",
      R"({"default": "a", "devices": [
          {"name": "a", "host": "h", "sshPort": 22, "login": "box", "ingress": null, "rsyncPort": 873, "domain": "d", "user": null},
          {"name": "a", "host": "h", "sshPort": 22, "login": "box", "ingress": null, "rsyncPort": 873, "domain": "d", "user": null}]})",
  };
  for (const char* text : cases) EXPECT_FALSE(FromJson(text)) << text;
}

TEST(Devices, UpdateWritesAtomicallyAndNeverOverDamage) {
  TempDir dir;
  const std::string file = dir.path() + "/devices.json";
  ASSERT_TRUE(UpdateDevices(dir.path(), [](DeviceList& l) {
    l.devices.push_back(Dev("home"));
    l.default_name = "home";
    return base::OK();
  }));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto list = LoadDevices(dir.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->devices.size(), 1u);

  // A failing change writes nothing.
  auto before = base::ReadFile(file);
  EXPECT_FALSE(UpdateDevices(dir.path(), [](DeviceList& l) {
    l.devices.clear();
    return base::Fail("no");
  }));
  EXPECT_EQ(base::ReadFile(file), before);

  // A damaged file is named in the error and left as it is.
  ASSERT_TRUE(base::WriteFileAtomically(file, "{not json", 0600));
  auto st2 = UpdateDevices(dir.path(), [](DeviceList& l) {
    l.devices.push_back(Dev("other"));
    return base::OK();
  });
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().text().find(file), std::string::npos) << st2.error().text();
  EXPECT_EQ(*base::ReadFile(file), "{not json");
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST(Devices, ConcurrentUpdatesAllLand) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&dir, i] {
      auto st = UpdateDevices(dir.path(), [i](DeviceList& l) {
        l.devices.push_back(Dev("d" + std::to_string(i)));
        if (l.default_name.empty()) l.default_name = l.devices.front().name;
        return base::OK();
      });
      EXPECT_TRUE(st);
    });
  }
  for (auto& t : threads) t.join();
  auto list = LoadDevices(dir.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->devices.size(), 8u);
}

TEST(Devices, Resolve) {
  DeviceList list;
  list.devices = {Dev("home"), Dev("lab")};
  list.default_name = "home";
  struct Case {
    std::string flag, env, want;  // want empty: an error
  };
  const Case cases[] = {
      {"", "", "home"}, {"lab", "", "lab"}, {"", "lab", "lab"}, {"home", "lab", "home"},
      {"nope", "", ""}, {"", "nope", ""},
  };
  for (const auto& c : cases) {
    auto d = ResolveDevice(list, c.flag, c.env);
    if (c.want.empty()) {
      ASSERT_FALSE(d) << c.flag << "/" << c.env;
      EXPECT_NE(d.error().text().find("home, lab"), std::string::npos) << d.error().text();
    } else {
      ASSERT_TRUE(d) << c.flag << "/" << c.env;
      EXPECT_EQ(d->name, c.want);
    }
  }
  auto none = ResolveDevice(DeviceList{}, "", "");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("device add"), std::string::npos);
}

}  // namespace
}  // namespace client
