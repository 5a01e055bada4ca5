// Credentials, dialling and the gateway against an in-process device.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "support/fake_device.h"
#include "sdk/dial.h"
#include "sdk/gateway.h"
#include "support/test_support.h"

namespace sdk_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kQueryApplication = "/cloud.quorrel.apis.sys.PackageManager/QueryApplication";

// Runs NewAPIGateway on a thread of its own with a cancellable context; the
// destructor cancels it and waits for it.
class BackgroundDial {
 public:
  // The context and the paths are copied into the thread's function, so it does not depend on the
  // caller's objects.
  explicit BackgroundDial(const sdk::GatewayPaths& paths) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    result_ = std::async(std::launch::async, [ctx, paths] { return sdk::NewAPIGateway(ctx, paths); });
  }
  // The body cancels first; then result_ is destroyed, and a future from std::async blocks there
  // until its thread is done. Without the cancel, a dial that cannot succeed would block here
  // forever.
  ~BackgroundDial() { cancel_(); }

  // Waiting does not consume the result, so this may be called repeatedly, also after Cancel.
  bool FinishesWithin(std::chrono::milliseconds d) { return result_.wait_for(d) == std::future_status::ready; }
  void Cancel() { cancel_(); }
  // Call at most once: get() moves the result out and leaves the future invalid.
  base::Result<std::shared_ptr<sdk::APIGateway>> Get() { return result_.get(); }

 private:
  std::function<void()> cancel_;
  std::future<base::Result<std::shared_ptr<sdk::APIGateway>>> result_;
};

class DialTest : public ::testing::Test {
 protected:
  // Each test gets its own directory with a fresh set of certificates and keys; the files a test
  // adds later go in beside them.
  void SetUp() override { WritePki(dir_.path()); }

  // The defaults are the matching device files, so a case names only the file it wants to be
  // wrong. The order is CA, key, certificate, as in the returned struct.
  sdk::GatewayPaths Paths(const std::string& ca = "ca.crt", const std::string& key = "app.key",
                          const std::string& crt = "app.crt") const {
    return {dir_ / ca, dir_ / key, dir_ / crt, "unix:" + socket()};
  }
  // Clients reach this path through the "unix:" address and TLS devices listen on it. The system
  // limits the length of a socket path, so the directory name has to stay short.
  std::string socket() const { return dir_ / "api.sock"; }

  TempDir dir_;
};

TEST_F(DialTest, CredentialFilesAreCheckedBeforeUse) {
  const std::string d = dir_.path();
  WriteAll(dir_ / "empty.crt", "");
  // The PEM frame is intact but its content is no certificate. The table below expects the same
  // error for it as for a file with no certificate at all.
  WriteAll(dir_ / "corrupt_ca.crt", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  struct Case {
    const char* name;
    std::string ca, key, crt;
    std::string error;  // empty: credentials built
  };
  // Each case spoils one file, so the expected text shows which check fired. It carries the full
  // path, and the mismatch names both the key and the certificate file.
  const std::vector<Case> cases = {
      {"device files", "ca.crt", "app.key", "app.crt", ""},
      {"certificate file missing", "ca.crt", "app.key", "missing.crt",
       fmt::format("open {}/missing.crt: No such file or directory", d)},
      {"key file missing", "ca.crt", "missing.key", "app.crt",
       fmt::format("open {}/missing.key: No such file or directory", d)},
      {"CA file missing", "missing.crt", "app.key", "app.crt",
       fmt::format("open {}/missing.crt: No such file or directory", d)},
      {"key of another certificate", "ca.crt", "rogue.key", "app.crt",
       fmt::format("tls: private key in {0}/rogue.key does not match the certificate in {0}/app.crt", d)},
      {"certificate file without a certificate", "ca.crt", "app.key", "no_cert.pem",
       fmt::format("tls: no PEM certificate found in {}/no_cert.pem", d)},
      {"key file without a key", "ca.crt", "app.crt", "app.crt",
       fmt::format("tls: no usable private key found in {}/app.crt", d)},
      {"CA file holding only a key", "no_cert.pem", "app.key", "app.crt",
       fmt::format("credentials: no CA certificate found in {}/no_cert.pem", d)},
      {"CA file empty", "empty.crt", "app.key", "app.crt",
       fmt::format("credentials: no CA certificate found in {}/empty.crt", d)},
      {"CA file with a corrupt certificate block", "corrupt_ca.crt", "app.key", "app.crt",
       fmt::format("credentials: no CA certificate found in {}/corrupt_ca.crt", d)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing listens in this test: the files are judged while the credentials are built, before
    // any connection.
    auto cred = sdk::BuildClientCredOption(dir_ / c.ca, dir_ / c.key, dir_ / c.crt);
    if (c.error.empty()) {
      ASSERT_TRUE(cred.has_value()) << cred.error().text();
      EXPECT_NE(*cred, nullptr);
    } else {
      ASSERT_FALSE(cred.has_value());
      EXPECT_EQ(cred.error().text(), c.error);
    }
  }
}

// With the override address set the connection is plain TCP, yet the key
// pair and the CA must load first, and a failure to load makes no dial.
TEST_F(DialTest, OverrideIsPlainButCredentialsStillLoad) {
  FakeDevice device(FakeDevice::Plain());
  // Paths() still names the socket, where nothing listens in this test, so a connection can only
  // come from this address taking its place.
  ScopedEnv env(sdk::kGatewayAddressEnv, device.tcp_address());  // no scheme: host and port

  struct Case {
    const char* name;
    sdk::GatewayPaths paths;
    bool connects;
  };
  // The case that connects must stay last: the device's connection count is never reset, and the
  // failing cases expect it to be 0.
  const std::vector<Case> cases = {
      {"CA file without a certificate", Paths("no_cert.pem"), false},
      {"key not matching the certificate", Paths("ca.crt", "rogue.key"), false},
      {"key file missing", Paths("ca.crt", "missing.key"), false},
      {"device files", Paths(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = sdk::NewAPIGateway(base::Context::Background(), c.paths);
    if (!c.connects) {
      EXPECT_FALSE(gw.has_value());
      EXPECT_EQ(device.tcp_connections(), 0);
      continue;
    }
    ASSERT_TRUE(gw.has_value()) << gw.error().text();
    // Checked before the first call: the gateway has already connected when it is returned,
    // instead of waiting for a call to do so.
    EXPECT_EQ(device.tcp_connections(), 1);
    auto resp = (*gw)->PkgManager.QueryApplication(base::Context::Background(), {});
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    auto calls = device.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, kQueryApplication);
    EXPECT_EQ(calls[0].peer_cn, "");  // no TLS, no client certificate
  }
}

TEST_F(DialTest, EmptyOverrideUsesTheSocketWithTls) {
  // The device also listens on TCP, so that the final check of 0 TCP connections means the socket
  // was chosen, not that there was nothing else to connect to.
  FakeDevice device(
      FakeDevice::Tls(socket(), dir_ / "server.crt", dir_ / "server.key", dir_ / "ca.crt", /*tcp=*/true));
  ScopedEnv env(sdk::kGatewayAddressEnv, "");

  auto gw = sdk::NewAPIGateway(base::Context::Background(), Paths());
  ASSERT_TRUE(gw.has_value()) << gw.error().text();
  auto resp = (*gw)->PkgManager.QueryApplication(base::Context::Background(), {});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  auto calls = device.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // A socket path has no host name, so the client uses "localhost"; the server certificate has to
  // be valid for that name.
  EXPECT_EQ(calls[0].authority, "localhost");
  EXPECT_EQ(calls[0].peer_cn, "tandrel");  // the client certificate was presented
  EXPECT_EQ(device.tcp_connections(), 0);
}

// Which handshakes succeed, and that a dial that cannot succeed keeps
// waiting until its context is cancelled.
TEST_F(DialTest, DialWaitsUntilTheHandshakeSucceedsOrTheContextEnds) {
  ScopedEnv env(sdk::kGatewayAddressEnv, std::nullopt);
  // The device's CA comes last, after a line of plain text and another CA. The dial succeeds only
  // if the loader skips the text and does not stop at the first certificate.
  WriteAll(dir_ / "bundle.crt", "comment line\n" + ReadAll(dir_ / "other_ca.crt") + ReadAll(dir_ / "ca.crt"));
  struct Case {
    const char* name;
    const char* server;  // certificate and key base name; null: nothing listens
    sdk::GatewayPaths client;
    bool connects;
    // Failing cases take this long on purpose, 3 × 1500 + 2000 = 6500 ms in all; connecting cases
    // do not read it.
    std::chrono::milliseconds wait;  // how long a failing dial must keep waiting
  };
  const std::vector<Case> cases = {
      {"device CA and own certificate", "server", Paths(), true, 0ms},
      {"every certificate of the CA file is trusted", "server", Paths("bundle.crt"), true, 0ms},
      {"client certificate of another CA: server refuses", "server", Paths("ca.crt", "rogue.key", "rogue.crt"),
       false, 1500ms},
      {"server certificate of another CA", "foreign", Paths(), false, 1500ms},
      {"server certificate not for localhost", "wrongname", Paths(), false, 1500ms},
      {"nothing listens", nullptr, Paths(), false, 2000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the dial, so at the end of each round the dial's thread is finished before
    // the device goes away. The next case then listens on the same socket path.
    std::optional<FakeDevice> device;
    if (c.server != nullptr) {
      const std::string server = c.server;
      // The CA for checking clients is the same in all cases; only the server's own certificate
      // and key vary.
      device.emplace(FakeDevice::Tls(socket(), dir_ / (server + ".crt"), dir_ / (server + ".key"), dir_ / "ca.crt"));
    }
    BackgroundDial dial(c.client);
    if (c.connects) {
      ASSERT_TRUE(dial.FinishesWithin(10s));
      auto gw = dial.Get();
      EXPECT_TRUE(gw.has_value()) << gw.error().text();
      continue;
    }
    // A refused handshake must count as a reason to go on waiting, not as a final error, so a
    // result of either kind within this time is wrong.
    EXPECT_FALSE(dial.FinishesWithin(c.wait)) << "the dial gave up by itself";
    dial.Cancel();
    ASSERT_TRUE(dial.FinishesWithin(5s)) << "cancelling did not end the dial";
    auto gw = dial.Get();
    ASSERT_FALSE(gw.has_value());
    // The caller gets the context's own error, without an "rpc error" prefix and without the
    // reason the handshakes failed.
    EXPECT_EQ(gw.error().text(), "context canceled");
  }
}

}  // namespace
}  // namespace sdk_test
