/*
 * Turns one line of SSH public key text into a SHA-256 fingerprint. Fingerprint cuts the line out
 * and hands it to ReadKey, which splits off the type label, decodes the base64 and passes both to
 * CanonicalBlob. That function walks the blob with a Reader and writes each accepted field into a
 * fresh blob, so the digest covers the rebuilt bytes and not the input's. A failure at any stage
 * travels up as nullopt; Fingerprint then skips one leading field, tries once more, and answers an
 * empty string if that fails too. The type table ties the stages together, since label and blob
 * name are both looked up there.
 */
#include "keys/fingerprint.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace tandrel {
namespace {

enum class Kind { kEd25519, kRSA, kDSS, kECDSA, kSkEd25519, kSkECDSA };

struct KeyType {
  std::string_view name;      // as labelled on a line or in a blob
  Kind kind;
  int nid;                    // the curve of an ECDSA type, else 0
  std::string_view canonical; // the name its canonical blob carries
  std::string_view curve;     // the curve name inside an ECDSA blob
};

// Several names may share one canonical name: a blob named "rsa-sha2-512" is rebuilt under
// "ssh-rsa" and so hashes like the plain key. A new row needs a kind that CanonicalBlob's switch
// handles.
constexpr KeyType kTypes[] = {
    {"ssh-ed25519", Kind::kEd25519, 0, "ssh-ed25519", ""},
    {"ssh-rsa", Kind::kRSA, 0, "ssh-rsa", ""},
    {"rsa-sha2-256", Kind::kRSA, 0, "ssh-rsa", ""},
    {"rsa-sha2-512", Kind::kRSA, 0, "ssh-rsa", ""},
    {"ssh-dss", Kind::kDSS, 0, "ssh-dss", ""},
    {"ecdsa-sha2-nistp256", Kind::kECDSA, NID_X9_62_prime256v1, "ecdsa-sha2-nistp256", "nistp256"},
    {"ecdsa-sha2-nistp384", Kind::kECDSA, NID_secp384r1, "ecdsa-sha2-nistp384", "nistp384"},
    {"ecdsa-sha2-nistp521", Kind::kECDSA, NID_secp521r1, "ecdsa-sha2-nistp521", "nistp521"},
    {"sk-ssh-ed25519@openssh.com", Kind::kSkEd25519, 0, "sk-ssh-ed25519@openssh.com", ""},
    {"sk-ecdsa-sha2-nistp256@openssh.com", Kind::kSkECDSA, NID_X9_62_prime256v1,
     "sk-ecdsa-sha2-nistp256@openssh.com", "nistp256"},
    {"webauthn-sk-ecdsa-sha2-nistp256@openssh.com", Kind::kSkECDSA, NID_X9_62_prime256v1,
     "sk-ecdsa-sha2-nistp256@openssh.com", "nistp256"},
};

// The match is exact, including letter case. The result points into the constant table, so it
// stays valid and needs no freeing.
const KeyType* TypeNamed(std::string_view name) {
  for (const auto& t : kTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// 2048 bytes of magnitude; Mpint lets an encoding be one byte longer when that byte is a leading
// zero.
constexpr size_t kMaxBignumBytes = 16384 / 8;
constexpr int kMinRSABits = 1024;
constexpr size_t kEd25519KeyBytes = 32;

// Standard base64 with "=" padding; white space anywhere is skipped, a
// partial last group without padding and non-zero bits left over by the
// padding are refused.
std::optional<std::string> DecodeBase64(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::string out;
  uint32_t acc = 0;
  int state = 0;  // sextets in `acc`
  size_t i = 0;
  for (; i < in.size(); ++i) {
    const char c = in[i];
    if (space(c)) continue;
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Each character adds six bits, so four of them fill 24 bits, or three bytes: "TWFu" gathers
    // 0x4D616E and yields "Man".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++state == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      state = 0;
    }
  }
  // The input ended without padding, so only whole groups of four are accepted; empty input
  // decodes to an empty string.
  if (i == in.size()) {
    if (state != 0) return std::nullopt;
    return out;
  }
  // At the first "=": two sextets need "==", three need "=".
  if (state < 2) return std::nullopt;
  ++i;
  if (state == 2) {
    while (i < in.size() && space(in[i])) ++i;
    if (i == in.size() || in[i] != '=') return std::nullopt;
    ++i;
  }
  // After the padding only white space may follow; a third "=" or more data is refused.
  for (; i < in.size(); ++i) {
    if (!space(in[i])) return std::nullopt;
  }
  // Two sextets hold 12 bits, one byte and four spare bits: "TQ==" leaves 0x4D0, whose low four
  // bits are zero, and gives "M". Three sextets hold 18 bits, two bytes and two spare bits.
  // Refusing non-zero spare bits leaves one spelling for each tail.
  if (state == 2) {
    if (acc & 0xF) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    if (acc & 0x3) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

std::string EncodeBase64NoPad(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left over gives two characters and two bytes give three, with the missing low bits as
  // zeros. A 32-byte digest is ten groups and two bytes, hence 43 characters.
  if (const size_t rest = in.size() - i; rest > 0) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Reads the fields of the key wire format from a blob.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}
  bool empty() const { return rest_.empty(); }

  // A field is a four-byte big-endian length and that many bytes. The result is a view into the
  // blob, which must outlive it; on failure nothing is consumed.
  std::optional<std::string_view> String() {
    if (rest_.size() < 4) return std::nullopt;
    const uint32_t n = (uint8_t(rest_[0]) << 24) | (uint8_t(rest_[1]) << 16) | (uint8_t(rest_[2]) << 8) |
                       uint8_t(rest_[3]);
    // The check above keeps this subtraction from wrapping, and comparing this way avoids adding 4
    // to a length taken from the input.
    if (rest_.size() - 4 < n) return std::nullopt;
    std::string_view s = rest_.substr(4, n);
    rest_.remove_prefix(4 + n);
    return s;
  }

  // A text: a NUL is allowed only as its last byte, which is then dropped.
  std::optional<std::string_view> Text() {
    auto s = String();
    if (!s) return std::nullopt;
    const size_t nul = s->find('\0');
    if (nul != std::string_view::npos && nul + 1 < s->size()) return std::nullopt;
    if (nul != std::string_view::npos) s->remove_suffix(1);
    return s;
  }

  // An unsigned multiple-precision integer, its magnitude without leading
  // zero bytes; negative or oversized values are refused.
  std::optional<std::string_view> Mpint() {
    auto s = String();
    if (!s) return std::nullopt;
    // The top bit of the first byte is the sign in this format, so a positive number with that bit
    // set must carry a zero byte in front.
    if (!s->empty() && (uint8_t((*s)[0]) & 0x80)) return std::nullopt;
    // The limit is tested before zeros are stripped: 2049 bytes pass only if the first is zero,
    // and longer padding is refused even when the value is small.
    if (s->size() > kMaxBignumBytes + 1 || (s->size() == kMaxBignumBytes + 1 && (*s)[0] != 0)) {
      return std::nullopt;
    }
    while (!s->empty() && (*s)[0] == 0) s->remove_prefix(1);
    return s;
  }

 private:
  std::string_view rest_;
};

void PutString(std::string& out, std::string_view s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(s);
}

// `magnitude` has no leading zero bytes.
void PutMpint(std::string& out, std::string_view magnitude) {
  // The zero byte keeps the number positive: magnitude 0x80 is written as 00 80. Zero, an empty
  // magnitude, is written as a field of length 0.
  if (!magnitude.empty() && (uint8_t(magnitude[0]) & 0x80)) {
    PutString(out, std::string(1, '\0') + std::string(magnitude));
  } else {
    PutString(out, magnitude);
  }
}

// Relies on the first byte being non-zero, as Mpint leaves it: 01 00 01 counts two full bytes and
// one bit, 17 in all.
int Bits(std::string_view magnitude) {
  if (magnitude.empty()) return 0;
  int top = 0;
  for (uint8_t b = uint8_t(magnitude[0]); b; b >>= 1) ++top;
  return static_cast<int>(magnitude.size() - 1) * 8 + top;
}

// A public point of `nid`'s curve, uncompressed, that a peer may use: on
// the curve, not at infinity, of the group's order, both coordinates longer
// than half the order's bits and below the order less one.
bool ValidPoint(int nid, std::string_view point) {
  // The decoder below also understands compressed points, so the form byte is tested here to admit
  // only the uncompressed one.
  if (point.empty() || point[0] != 0x04) return false;
  using Group = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
  using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
  using Num = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  Group group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  if (!group) return false;
  Point q(EC_POINT_new(group.get()), EC_POINT_free);
  Point nq(EC_POINT_new(group.get()), EC_POINT_free);
  Num x(BN_new(), BN_free), y(BN_new(), BN_free), limit(BN_new(), BN_free);
  if (!q || !nq || !x || !y || !limit) return false;
  if (EC_POINT_oct2point(group.get(), q.get(), reinterpret_cast<const unsigned char*>(point.data()), point.size(),
                         nullptr) != 1) {
    return false;
  }
  if (EC_POINT_is_at_infinity(group.get(), q.get())) return false;
  if (EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), nullptr) != 1) return false;
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // For the 256-bit curve the order has 256 bits, so each coordinate needs at least 129.
  const int half = BN_num_bits(order) / 2;
  if (BN_num_bits(x.get()) <= half || BN_num_bits(y.get()) <= half) return false;
  // Multiplying the point by the group's order must give infinity; otherwise the point lies
  // outside the group of that order.
  if (EC_POINT_mul(group.get(), nq.get(), nullptr, q.get(), order, nullptr) != 1 ||
      !EC_POINT_is_at_infinity(group.get(), nq.get())) {
    return false;
  }
  if (!BN_sub(limit.get(), order, BN_value_one())) return false;
  return BN_cmp(x.get(), limit.get()) < 0 && BN_cmp(y.get(), limit.get()) < 0;
}

// The canonical blob of the key in `blob`, which a line labelled `label`
// carries; nullopt when the blob is not a key of that type.
std::optional<std::string> CanonicalBlob(const KeyType& label, std::string_view blob) {
  Reader r(blob);
  auto name = r.Text();
  if (!name) return std::nullopt;
  const KeyType* type = TypeNamed(*name);
  // Kinds are compared, not names, so a line labelled "rsa-sha2-256" may carry a blob named
  // "ssh-rsa".
  if (!type || type->kind != label.kind) return std::nullopt;
  // The three ECDSA types share one kind, so the curve has to be compared as well.
  if (type->kind == Kind::kECDSA && type->nid != label.nid) return std::nullopt;

  std::string out;
  PutString(out, type->canonical);
  switch (type->kind) {
    case Kind::kEd25519:
    case Kind::kSkEd25519: {
      auto pk = r.String();
      if (!pk || pk->size() != kEd25519KeyBytes) return std::nullopt;
      PutString(out, *pk);
      break;
    }
    case Kind::kRSA: {
      auto e = r.Mpint();
      // The exponent precedes the modulus on the wire. If it could not be read, the modulus
      // becomes nullopt too and the one test below covers both.
      auto n = e ? r.Mpint() : std::nullopt;
      if (!n || Bits(*n) < kMinRSABits) return std::nullopt;
      PutMpint(out, *e);
      PutMpint(out, *n);
      break;
    }
    case Kind::kDSS:
      // The four numbers p, q, g and y are only re-encoded; their sizes and relations are not
      // checked beyond what Mpint demands.
      for (int i = 0; i < 4; ++i) {
        auto v = r.Mpint();
        if (!v) return std::nullopt;
        PutMpint(out, *v);
      }
      break;
    case Kind::kECDSA:
    case Kind::kSkECDSA: {
      auto curve = r.Text();
      if (!curve || *curve != type->curve) return std::nullopt;
      auto point = r.String();
      if (!point || !ValidPoint(type->nid, *point)) return std::nullopt;
      PutString(out, type->curve);
      PutString(out, *point);
      break;
    }
  }
  // Security key types end with an application string, which is part of the key: the same point
  // under another application gets another fingerprint.
  if (type->kind == Kind::kSkEd25519 || type->kind == Kind::kSkECDSA) {
    auto application = r.Text();
    if (!application) return std::nullopt;
    PutString(out, *application);
  }
  // Must come after every field has been read, since only then do remaining bytes mean trailing
  // data.
  if (!r.empty()) return std::nullopt;
  return out;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// "TYPE BASE64 [COMMENT]" at the start of `text`: the canonical blob.
std::optional<std::string> ReadKey(std::string_view text) {
  const size_t type_end = text.find_first_of(" \t");
  if (type_end == std::string_view::npos) return std::nullopt;
  const KeyType* label = TypeNamed(text.substr(0, type_end));
  if (!label) return std::nullopt;
  size_t start = type_end;
  while (start < text.size() && Blank(text[start])) ++start;
  if (start == text.size()) return std::nullopt;
  // Without a comment the search finds nothing and returns npos, which the minimum turns into the
  // end of the text.
  const size_t end = std::min(text.find_first_of(" \t", start), text.size());
  auto blob = DecodeBase64(text.substr(start, end - start));
  if (!blob) return std::nullopt;
  return CanonicalBlob(*label, *blob);
}

}  // namespace

std::string Fingerprint(std::string_view key_text) {
  // The explicit length 2 makes the NUL part of the search set; a plain literal would end before
  // it.
  std::string_view text = key_text.substr(0, key_text.find_first_of(std::string_view("\n\0", 2)));
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  if (text.empty() || text.front() == '#') return "";

  // The key is tried first, so that a line starting with a key type is not mistaken for one with a
  // leading field.
  auto blob = ReadKey(text);
  if (!blob) {
    // One leading field (options, possibly quoted, or a host name), unless
    // it is a number: then the line is of a key format not read here.
    const size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    size_t end = sign;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // A number is an optional sign and digits, not all zero, followed by a blank. Text starting
    // "2048 " is one, "0 " is not. The text then stays as it is, so the second ReadKey fails like
    // the first.
    const bool number = end > sign && end < text.size() && Blank(text[end]) &&
                        text.substr(sign, end - sign).find_first_not_of('0') != std::string_view::npos;
    if (!number) {
      bool quoted = false;
      size_t i = 0;
      // Blanks inside quotes belong to the field: command="a b" is skipped as a whole.
      for (; i < text.size() && (quoted || !Blank(text[i])); ++i) {
        // An escaped quote is stepped over as a pair, so it does not open or close a quotation.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
          ++i;
        } else if (text[i] == '"') {
          quoted = !quoted;
        }
      }
      // No blank ended the field, either because it is the last one or because a quote was never
      // closed, so no key can follow.
      if (i == text.size()) return "";
      text.remove_prefix(i + 1);
    }
    blob = ReadKey(text);
    if (!blob) return "";
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(blob->data(), blob->size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  return "SHA256:" + EncodeBase64NoPad(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace tandrel
