// Libraries opened at run time: what a missing library or symbol says, and
// a table that is bound once whatever the number of threads asking.
#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(SharedLibrary, BindsWhatTheLibraryHas) {
  auto libc = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().text();
  size_t (*len)(const char*) = nullptr;
  ASSERT_TRUE(libc->Bind("strlen", len));
  EXPECT_EQ(len("four"), 4u);
  // len still points to strlen here; the failed Bind sets it to null, so no stale function remains
  // to be called.
  EXPECT_FALSE(libc->Bind("tandrel_no_such_function", len));
  EXPECT_EQ(len, nullptr);
}

TEST(SharedLibrary, MissingLibraryNamedWithTheLoadersReason) {
  auto lib = SharedLibrary::Open("libtandrel-missing.so.0");
  ASSERT_FALSE(lib);
  // rfind with position 0 matches at the start or not at all, which makes this a prefix test. The
  // loader's own words follow the parenthesis.
  EXPECT_EQ(lib.error().text().rfind("cannot load libtandrel-missing.so.0 (", 0), 0u) << lib.error().text();
  EXPECT_NE(lib.error().text().find("libtandrel-missing.so.0: cannot open shared object file"), std::string::npos)
      << lib.error().text();
}

struct LenApi {
  size_t (*len)(const char*);
};

// Counts binder runs. The LazyApi tests share it, so each sets it to 0 first; it is atomic because
// a binder may run on any of their threads.
std::atomic<int> binds{0};

Status BindLen(const SharedLibrary& lib, LenApi& api) {
  ++binds;
  if (!lib.Bind("strlen", api.len)) return Fail("no strlen");
  return OK();
}

// Fails although the library opens, to separate a binding failure from a loading failure.
Status BindNothing(const SharedLibrary&, LenApi&) {
  ++binds;
  return Fail("libc.so.6 lacks what it should have");
}

TEST(LazyApi, BoundOnceForAllThreads) {
  binds = 0;
  LazyApi<LenApi> api("libc.so.6", "install libc", BindLen);
  // Sized before the threads start, so each writes its own element and nothing is reallocated. A
  // slot left null means that Get failed.
  std::vector<const LenApi*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Captures i by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto r = api.Get();
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(binds, 1);
  for (const LenApi* g : got) {
    ASSERT_NE(g, nullptr);
    // Equal addresses show that the callers share one table instead of getting copies.
    EXPECT_EQ(g, got[0]);
  }
  EXPECT_EQ(got[0]->len("three"), 5u);
}

TEST(LazyApi, FailureKeptAndNotRetried) {
  binds = 0;
  LazyApi<LenApi> missing("libtandrel-missing.so.0", "install tandrel-missing (Debian: nothing)", BindLen);
  for (int i = 0; i < 2; ++i) {
    auto r = missing.Get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("cannot load libtandrel-missing.so.0 (", 0), 0u) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("); install tandrel-missing (Debian: nothing)")) << r.error().text();
  }
  // The library never opened, so the binder was not reached.
  EXPECT_EQ(binds, 0);

  LazyApi<LenApi> unbound("libc.so.6", "install libc", BindNothing);
  for (int i = 0; i < 2; ++i) {
    auto r = unbound.Get();
    ASSERT_FALSE(r);
    // The binder's error comes back as it is, without the install hint that a loading failure
    // carries.
    EXPECT_EQ(r.error().text(), "libc.so.6 lacks what it should have");
  }
  // Two calls of Get but one run of the binder: the second call returned the kept failure.
  EXPECT_EQ(binds, 1);
}

}  // namespace
}  // namespace base
