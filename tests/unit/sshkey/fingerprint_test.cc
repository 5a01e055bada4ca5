// Fingerprint against what `ssh-keygen -lf` prints for the same line: keys
// generated here of every type it makes, and those keys spelt in ways that
// it reads or refuses.
#include "sshkey/fingerprint.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace sshkey {
namespace {

using sdk_test::ReadAll;
using sdk_test::TempDir;
using sdk_test::WriteAll;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// What ssh-keygen -lf prints as the fingerprint of a file holding `line`;
// "" when it reads no key there.
std::string Reference(const TempDir& dir, const std::string& line) {
  const std::string path = dir / "line.pub";
  WriteAll(path, line + "\n");
  const std::string out = Shell("ssh-keygen -lf " + path + " 2>/dev/null");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(^\d+ (SHA256:[A-Za-z0-9+/]+) )"))) return "";
  return m[1];
}

std::string B64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += i + 1 < in.size() ? a[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? a[v & 63] : '=';
  }
  return out;
}

std::string Unb64(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    acc = acc << 6 | static_cast<uint32_t>(
        std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c));
    if ((bits += 6) >= 8) out += static_cast<char>(acc >> (bits -= 8));
  }
  return out;
}

std::string Str(const std::string& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + s;
}

struct Key {
  std::string type, blob64, comment;
  std::string Line() const { return type + " " + blob64 + " " + comment; }
};

class FingerprintTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const char* spec : {"ed25519", "rsa -b 1024", "rsa -b 3072", "ecdsa -b 256", "ecdsa -b 384",
                             "ecdsa -b 521", "dsa"}) {
      const std::string path = *dir_ / "k";
      Shell("rm -f " + path + " " + path + ".pub; ssh-keygen -q -N '' -C 'me@host' -t " + std::string(spec) +
          " -f " + path + " >/dev/null 2>&1");
      const std::string pub = ReadAll(path + ".pub");
      std::smatch m;
      if (std::regex_search(pub, m, std::regex(R"((\S+) (\S+) (\S+))"))) {
        keys_->push_back(Key{m[1], m[2], m[3]});
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    keys_->clear();
  }

  // Who reads a line as a key: both ssh-keygen and Fingerprint (with the
  // same fingerprint), neither, or only ssh-keygen, which also skips one
  // leading field of options or host names that the SSH server would
  // refuse on a line of the key service.  The expectation is checked
  // against ssh-keygen too, so a table that goes wrong (every line refused
  // by both) does not pass unnoticed.
  enum Reader { kBoth, kNeither, kKeygenOnly };

  void Check(const std::vector<std::pair<std::string, Reader>>& cases) {
    for (const auto& [line, reader] : cases) {
      const std::string want = Reference(*dir_, line);
      ASSERT_EQ(!want.empty(), reader != kNeither) << "ssh-keygen on: " << line;
      EXPECT_EQ(Fingerprint(line), reader == kBoth ? want : "") << line;
    }
  }

  static TempDir* dir_;
  static std::vector<Key>* keys_;
};

TempDir* FingerprintTest::dir_ = nullptr;
std::vector<Key>* FingerprintTest::keys_ = new std::vector<Key>();

TEST_F(FingerprintTest, GeneratedKeysOfEveryType) {
  ASSERT_EQ(keys_->size(), 7u) << "ssh-keygen did not make every key";
  std::vector<std::pair<std::string, Reader>> cases;
  for (const auto& k : *keys_) {
    cases.push_back({k.Line(), kBoth});
    cases.push_back({k.type + " " + k.blob64, kBoth});                  // no comment
    cases.push_back({k.type + "\t \t" + k.blob64 + "\tsome words", kBoth});
  }
  Check(cases);
  // A fixed key, so that the form is checked even where ssh-keygen and
  // this code could agree on something else.
  EXPECT_EQ(Fingerprint("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB x"),
            "SHA256:RXm/ruZ0eTzRXKwi1AQEDynB0VgHQ2ac9KPSFdf/YnA");
}

TEST_F(FingerprintTest, SpellingsReadOrRefused) {
  ASSERT_EQ(keys_->size(), 7u);
  const Key& ed = (*keys_)[0];
  const Key& rsa = (*keys_)[2];
  const Key& ec = (*keys_)[3];
  const std::string ed_blob = Unb64(ed.blob64), rsa_blob = Unb64(rsa.blob64), ec_blob = Unb64(ec.blob64);
  const std::string ed_pk = ed_blob.substr(ed_blob.size() - 32);
  const std::string ed_unpadded = B64(ed_blob + "ab").substr(0, B64(ed_blob + "ab").find('='));
  std::string ec_pad = ec.blob64;  // nistp256 blobs need one "=": a bit set under it
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  ec_pad[ec_pad.size() - 2] = alphabet[alphabet.find(ec_pad[ec_pad.size() - 2]) | 1];
  // The RSA blob with the exponent spelt with a leading zero byte: the
  // same key, the same fingerprint.
  std::string rsa_e_zero = Str("ssh-rsa");
  {
    size_t pos = 4 + 7;
    const uint32_t elen = (uint8_t(rsa_blob[pos]) << 24) | (uint8_t(rsa_blob[pos + 1]) << 16) |
                          (uint8_t(rsa_blob[pos + 2]) << 8) | uint8_t(rsa_blob[pos + 3]);
    rsa_e_zero += Str(std::string(1, '\0') + rsa_blob.substr(pos + 4, elen)) + rsa_blob.substr(pos + 4 + elen);
  }
  Check({
      {"rsa-sha2-256 " + rsa.blob64, kBoth},                      // a signature name for an RSA key
      {"ssh-rsa " + B64(rsa_e_zero), kBoth},                         // non-canonical exponent
      {"rsa-sha2-512 " + B64(Str("rsa-sha2-512") + rsa_blob.substr(4 + 7)), kBoth},  // ... inside the blob too
      {"ssh-rsa " + ed.blob64, kNeither},                            // label and blob disagree
      {"ecdsa-sha2-nistp384 " + ec.blob64, kNeither},                // another curve
      {"ssh-ed25519 " + B64(ed_blob + "x"), kNeither},               // trailing bytes
      {"ssh-ed25519 " + B64(Str("ssh-ed25519") + Str(ed_pk.substr(1))), kNeither},  // 31-byte key
      {"ssh-ed25519 " + B64(Str(std::string("ssh-ed25519") + '\0') + Str(ed_pk)), kBoth},  // NUL at the end
      {"ssh-ed25519 " + B64(Str(std::string("ssh-ed25519\0x", 13)) + Str(ed_pk)), kNeither},
      {"ssh-ed25519 " + ed_unpadded, kNeither},                      // padding left out
      {"ecdsa-sha2-nistp256 " + ec_pad, kNeither},                   // bits under the padding
      {"ecdsa-sha2-nistp256 " + ec.blob64 + "=", kNeither},          // one "=" too many
      {"ecdsa-sha2-nistp256 " + ec.blob64.substr(0, 30) + "\r\v" + ec.blob64.substr(30) + " c", kBoth},
      {"ecdsa-sha2-nistp256 " + B64(ec_blob.substr(0, ec_blob.size() - 1) + char(ec_blob.back() ^ 1)), kNeither},
      {"ssh-rsa " + B64(Str("ssh-rsa") + Str("\x01\x00\x01") + Str(std::string(1, '\0') + std::string(64, '\xc1'))),
       kNeither},                                                    // 512-bit modulus
      {"ssh-rsa " + B64(Str("ssh-rsa") + Str("\x01\x00\x01") + Str(std::string(128, '\xc1'))), kNeither},  // negative
      {"ssh-ed25519 " + ed.blob64 + "x", kNeither},
      {"ssh-ed25519 " + ed.blob64 + "#c", kNeither},
      {"ssh-ed25519", kNeither},
      {"ssh-ed25519 ", kNeither},
      {"ED25519 " + ed.blob64, kNeither},
      {"# ssh-ed25519 " + ed.blob64, kNeither},
      {"   " + ed.Line(), kBoth},
      // A leading field: options, quoted with blanks inside, or a host name.
      // The server reads options there, but none begins with "ssh-", so no
      // line of the key service admits a key this way.
      {"from=\"10.0.0.1\",no-pty " + ed.Line(), kKeygenOnly},
      {"command=\"echo \\\"a b\\\"\",no-pty " + ed.Line(), kKeygenOnly},
      {"from=\"a b\" " + ed.Line(), kKeygenOnly},
      {"host.example,10.0.0.2 " + ed.Line(), kKeygenOnly},
      {"ssh-x " + ed.Line(), kKeygenOnly},
      {"ssh-ed25519 " + ed.Line(), kKeygenOnly},
      {"opts  " + ed.Line(), kNeither},                              // two blanks after the field
      {"a b " + ed.Line(), kNeither},                                // only one field is skipped
      {"5 " + ed.Line(), kNeither},                                  // a number is no options field
      {"-5 " + ed.Line(), kNeither},
      {"0 " + ed.Line(), kKeygenOnly},
      {"ssh-ed25519-cert-v01@openssh.com " + ed.blob64, kNeither},
  });
}

// Lines as users write them, and the lines that made an earlier console show
// one key while the server admitted another: a vertical tab, form feed or
// carriage return inside the base64 word is skipped by the server's
// decoder, so the key is the first one, not the one in the comment.
TEST_F(FingerprintTest, OddButValidLinesAndHiddenKeys) {
  ASSERT_EQ(keys_->size(), 7u);
  const Key& ed = (*keys_)[0];
  const Key& rsa = (*keys_)[2];
  const std::string long_comment(5000, 'c');
  const std::string braille = [] {
    std::string s;
    for (int i = 0; i < 5200; ++i) s += "\xe2\xa0\x80";  // U+2800
    return s;
  }();
  std::vector<std::pair<std::string, Reader>> cases = {
      {ed.type + "\t" + ed.blob64 + "\t" + ed.comment, kBoth},
      {ed.type + "     " + ed.blob64 + "      two  spaces\t\ttabs ", kBoth},
      {"\t " + ed.type + " " + ed.blob64, kBoth},
      {ed.type + " " + ed.blob64 + " " + long_comment, kBoth},
      {ed.type + " " + ed.blob64 + " " + braille + " Fingerprint SHA256:x", kBoth},
      {ed.type + " " + ed.blob64 + " J\xc3\xbcrgen@\xe6\x9d\xb1\xe4\xba\xac \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", kBoth},
      {ed.type + " " + ed.blob64 + " \xff\xfe not UTF-8", kBoth},
      {rsa.type + "\t\t" + rsa.blob64 + " " + long_comment, kBoth},
  };
  for (const char* hidden : {"\v", "\f", "\r"}) {
    const std::string line = ed.type + " " + ed.blob64.substr(0, 4) + hidden + ed.blob64.substr(4) + " " + rsa.Line();
    cases.push_back({line, kBoth});
    const std::string want = Reference(*dir_, ed.Line());
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Fingerprint(line), want) << "not the first key of " << line;
  }
  Check(cases);
}

}  // namespace
}  // namespace sshkey
