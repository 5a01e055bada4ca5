/*
 * Turns the text of a key into "SHA256:" plus the unpadded base64 of a digest, taken over the
 * bytes CanonicalBlob returns, not over the text. A failure at any step gives an empty string, so
 * callers must check for it.
 */
#include "sshkey/fingerprint.h"

#include <openssl/evp.h>

#include <cstdint>

#include "sshkey/key_line.h"
#include "sshkey/wire.h"

namespace sshkey {
namespace {

// A 32-byte digest gives ten full groups (40 characters) and two bytes left over (3 more), 43 in
// all, with no '=' added.
std::string EncodeBase64NoPad(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace

std::string Fingerprint(std::string_view key_text) {
  auto line = ReadKeyLine(key_text);
  if (!line) return "";
  auto blob = CanonicalBlob(line->type, line->blob);
  if (!blob) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(blob->data(), blob->size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  return "SHA256:" + EncodeBase64NoPad(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace sshkey
