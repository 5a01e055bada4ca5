// The client's known_hosts: finding a device's key and forgetting it,
// leaving every other line byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/file.h"
#include "client/known_hosts.h"
#include "support/test_support.h"

namespace client {
namespace {

TEST(KnownHosts, FindAndForget) {
  sdk_test::TempDir dir;
  const std::string path = dir / "known_hosts";

  auto none = RecordedHostKey(path, "tandrelctl.lab");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(ForgetHostKey(path, "tandrelctl.lab"));  // no file: nothing to do

  const std::string text =
      "# a comment naming tandrelctl.lab\n"
      "tandrelctl.home ssh-ed25519 AAAAhome\n"
      "@revoked tandrelctl.lab ssh-ed25519 AAAArevoked\n"
      "tandrelctl.lab\tssh-ed25519   AAAAlab  trailing words\n"
      "tandrelctl.lab2 ssh-ed25519 AAAAlab2\n"
      "other,tandrelctl.lab ssh-rsa AAAAsecond\n"
      "no-newline-at-end ssh-ed25519 AAAAlast";
  ASSERT_TRUE(base::WriteFileAtomically(path, text, 0600));
  auto key = RecordedHostKey(path, "tandrelctl.lab");
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "ssh-ed25519 AAAAlab");
  auto prefix = RecordedHostKey(path, "tandrelctl.la");
  ASSERT_TRUE(prefix);
  EXPECT_FALSE(*prefix);

  ASSERT_TRUE(ForgetHostKey(path, "tandrelctl.lab"));
  EXPECT_EQ(*base::ReadFile(path),
            "# a comment naming tandrelctl.lab\n"
            "tandrelctl.home ssh-ed25519 AAAAhome\n"
            "@revoked tandrelctl.lab ssh-ed25519 AAAArevoked\n"
            "tandrelctl.lab2 ssh-ed25519 AAAAlab2\n"
            "no-newline-at-end ssh-ed25519 AAAAlast");
}

}  // namespace
}  // namespace client
