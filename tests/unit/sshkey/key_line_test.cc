// ReadKeyLine's words and refusals, and which texts hold control bytes.
// Whether the key read is the one the SSH tools read is fingerprint_test's
// business; this fixes what the line's other words become.
#include "sshkey/key_line.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace sshkey {
namespace {

// A fixed ed25519 key: its blob in base64 and decoded.
const std::string kB64 = "AAAAC3NzaC1lZDI1NTE5AAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB";
const std::string kBlob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, '\x01');

TEST(ReadKeyLine, Words) {
  struct Case {
    std::string line, comment;
  } cases[] = {
      {"ssh-ed25519 " + kB64, ""},
      {"ssh-ed25519 " + kB64 + " me@host", "me@host"},
      {" \t ssh-ed25519\t \t" + kB64 + "\t  two  words \t", "two  words \t"},
      {"ssh-ed25519 " + kB64.substr(0, 4) + "\v\f\r\n" + kB64.substr(4) + " c", "c"},
      {"ssh-ed25519 " + kB64 + " a\vb\rc", "a\vb\rc"},  // the comment as it stands
      {"ssh-ed25519 " + kB64 + " cut" + std::string(1, '\0') + " after a NUL", "cut"},
  };
  for (const auto& c : cases) {
    auto got = ReadKeyLine(c.line);
    ASSERT_TRUE(got) << base::Quote(c.line) << ": " << got.error().text();
    EXPECT_EQ(got->type, "ssh-ed25519") << base::Quote(c.line);
    EXPECT_EQ(got->blob, kBlob) << base::Quote(c.line);
    EXPECT_EQ(got->comment, c.comment) << base::Quote(c.line);
  }
}

TEST(ReadKeyLine, RefusalsSayWhy) {
  struct Case {
    std::string line, why;
  } cases[] = {
      {"", "empty"},
      {" \t", "empty"},
      {"# ssh-ed25519 " + kB64, "comment"},
      {"ssh-ed25519", "no key after its first word"},
      {"ssh-ed25519 \t", "no key after its type"},
      {"ssh-ed2551 " + kB64, "unknown key type \"ssh-ed2551\""},
      {"ssh-ed25519\v" + kB64, "no key after its first word"},  // \v separates no words
      {"ssh-ed25519 " + kB64 + "=", "not base64"},
      {"ssh-ed25519 " + kB64.substr(0, 41) + std::string(1, '\0') + kB64.substr(41), "not base64"},  // cut at the NUL
      {"ssh-rsa " + kB64, "holds a \"ssh-ed25519\" key, not a ssh-rsa key"},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", "not a valid ssh-ed25519 key"},
  };
  for (const auto& c : cases) {
    auto got = ReadKeyLine(c.line);
    ASSERT_FALSE(got) << base::Quote(c.line);
    EXPECT_NE(got.error().text().find(c.why), std::string::npos) << base::Quote(c.line) << ": " << got.error().text();
  }
}

TEST(HasControlBytes, EveryByteBelowSpaceButTabAndDelete) {
  for (int b = 0; b < 256; ++b) {
    const std::string text = "ssh-ed25519 AA" + std::string(1, static_cast<char>(b)) + "AA c";
    const bool want = (b < 0x20 && b != '\t') || b == 0x7F;
    EXPECT_EQ(HasControlBytes(text), want) << b;
  }
  EXPECT_FALSE(HasControlBytes(""));
  EXPECT_FALSE(HasControlBytes("ssh-ed25519 AAAA J\xc3\xbcrgen \xe2\xa0\x80 \xc2\x85"));  // U+0085 is no byte below 0x20
}

}  // namespace
}  // namespace sshkey
