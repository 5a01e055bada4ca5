// App's one-time connection: shared by concurrent callers, fatal on failure.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/context.h"
#include "support/fake_device.h"
#include "sdk/dial.h"
#include "sdk/gateway.h"
#include "sdk/pkgm_client.h"
#include "support/test_support.h"

namespace sdk_test {
namespace {

using namespace std::chrono_literals;

TEST(AppTest, ConcurrentLazyinitMakesOneConnection) {
  TempDir dir;
  WritePki(dir.path());
  FakeDevice device(FakeDevice::Plain());
  ScopedEnv env(sdk::kGatewayAddressEnv, device.tcp_address());
  const sdk::GatewayPaths paths{dir / "ca.crt", dir / "app.key", dir / "app.crt", "unix:" + (dir / "none.sock")};

  // The connector holds the first caller until released, so the second
  // caller arrives while the first is still connecting.
  std::atomic<int> builds{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  tandrel::App app([&](const base::Context& ctx) {
    ++builds;
    released.wait_for(10s);
    return sdk::NewAPIGateway(ctx, paths);
  });

  std::atomic<int> returned{0};
  auto task = [&] {
    app.lazyinit();
    ++returned;
    return app.pkgm().QueryApplication(base::Context::Background(), {}).has_value();
  };
  auto a = std::async(std::launch::async, task);
  auto b = std::async(std::launch::async, task);

  for (int i = 0; i < 500 && builds == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // let the second caller arrive
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(returned, 0) << "a caller returned before the connection was made";
  release.set_value();

  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(device.tcp_connections(), 1);
  EXPECT_EQ(device.Calls().size(), 2u);
}

TEST(AppDeathTest, FailedConnectionEndsTheProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;  // holds no certificates
  tandrel::App app([&](const base::Context& ctx) {
    return sdk::NewAPIGateway(ctx, {dir / "ca.crt", dir / "app.key", dir / "app.crt", "unix:" + (dir / "s")});
  });
  // The error's text and a line feed, nothing else.  The child ends with
  // _exit, past every destructor: it removes its own directory first (the
  // certificate path is missing all the same).
  EXPECT_EXIT(
      {
        dir.Remove();
        app.lazyinit();
      },
      testing::ExitedWithCode(2), "^open [^\n]*/app\\.crt: No such file or directory\n$");
}

TEST(AppDeathTest, NewAppUsesTheDeviceCertificates) {
  if (std::filesystem::exists("/qrlapp/run/certs")) GTEST_SKIP() << "runs only where the device paths are absent";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto app = tandrel::NewApp();
  EXPECT_EXIT(app->lazyinit(), testing::ExitedWithCode(2),
              "^open /qrlapp/run/certs/app\\.crt: No such file or directory\n$");
}

}  // namespace
}  // namespace sdk_test
