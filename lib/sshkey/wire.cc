/*
 * Checks a decoded SSH public key blob field by field and writes the same key out again in one
 * fixed spelling. CanonicalBlob looks up the line's label and the blob's own name in kTypes, then
 * pulls each field through a Reader and appends it to the output with PutString or PutMpint. The
 * Reader consumes its input from the front, so the fields must be read in wire order, and whatever
 * remains at the end makes the blob invalid. Elliptic curve points also pass through ValidPoint,
 * which relies on OpenSSL.
 */
#include "sshkey/wire.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/strings.h"

namespace sshkey {
namespace {

enum class Kind { kEd25519, kRSA, kDSS, kECDSA, kSkEd25519, kSkECDSA };

// One accepted type name. Several names may share a kind and a canonical name, which is how an
// alias is expressed: the label and the blob name are compared by kind, and the output carries
// `canonical`.
struct KeyType {
  std::string_view name;      // as labelled on a line or in a blob
  Kind kind;
  int nid;                    // the curve of an ECDSA type, else 0
  std::string_view canonical; // the name its canonical blob carries
  std::string_view curve;     // the curve name inside an ECDSA blob
};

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

// Matches the whole name, case included. The result points into the static table, so it stays
// valid and is not to be freed; null means an unknown name.
const KeyType* TypeNamed(std::string_view name) {
  for (const auto& t : kTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// 2048 bytes of magnitude, not counting a leading sign byte.
constexpr size_t kMaxBignumBytes = 16384 / 8;
constexpr int kMinRSABits = 1024;
constexpr size_t kEd25519KeyBytes = 32;

// Reads the fields of the key wire format from a blob.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}
  bool empty() const { return rest_.empty(); }

  // Takes a four-byte big-endian length and that many bytes: 00 00 00 03 61 62 63 gives "abc". The
  // result is a view into the caller's blob, which must outlive it. On failure nothing is
  // consumed.
  std::optional<std::string_view> String() {
    if (rest_.size() < 4) return std::nullopt;
    // The uint8_t casts keep a byte of 0x80 or more from being sign-extended and spoiling the
    // higher bits of the length.
    const uint32_t n = (uint8_t(rest_[0]) << 24) | (uint8_t(rest_[1]) << 16) | (uint8_t(rest_[2]) << 8) |
                       uint8_t(rest_[3]);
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
    // set needs a zero byte in front.
    if (!s->empty() && (uint8_t((*s)[0]) & 0x80)) return std::nullopt;
    // A 16384-bit number has its top bit set and arrives as 2049 bytes, the first of them zero.
    // That one extra byte is admitted; longer zero padding is refused even when the number itself
    // is small.
    if (s->size() > kMaxBignumBytes + 1 || (s->size() == kMaxBignumBytes + 1 && (*s)[0] != 0)) {
      return std::nullopt;
    }
    while (!s->empty() && (*s)[0] == 0) s->remove_prefix(1);
    // Zero comes out as an empty view, which PutMpint writes as a string of length 0.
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
  // Puts back the zero byte that Mpint stripped, where the number would otherwise read as
  // negative: magnitude 80 is written as 00 00 00 02 00 80, and 7F as 00 00 00 01 7F.
  if (!magnitude.empty() && (uint8_t(magnitude[0]) & 0x80)) {
    PutString(out, std::string(1, '\0') + std::string(magnitude));
  } else {
    PutString(out, magnitude);
  }
}

// Counts from the highest set bit, so the magnitude must come without leading zeros, as Mpint
// returns it. For 01 00 01 the result is 2 * 8 + 1 = 17.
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
  // Admits only the uncompressed form. The decoder below also accepts compressed points, which
  // would give one key several spellings.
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
  // This also fails for a wrong length or for coordinates that are not on the curve.
  if (EC_POINT_oct2point(group.get(), q.get(), reinterpret_cast<const unsigned char*>(point.data()), point.size(),
                         nullptr) != 1) {
    return false;
  }
  if (EC_POINT_is_at_infinity(group.get(), q.get())) return false;
  if (EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), nullptr) != 1) return false;
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // For P-256 the order has 256 bits, so `half` is 128 and each coordinate needs at least 129
  // bits.
  const int half = BN_num_bits(order) / 2;
  if (BN_num_bits(x.get()) <= half || BN_num_bits(y.get()) <= half) return false;
  // Computes order * q, which is the point at infinity only when q lies in the subgroup of that
  // order.
  if (EC_POINT_mul(group.get(), nq.get(), nullptr, q.get(), order, nullptr) != 1 ||
      !EC_POINT_is_at_infinity(group.get(), nq.get())) {
    return false;
  }
  // `limit` is order - 1 and the comparison is strict, so the largest coordinate admitted is order
  // - 2.
  if (!BN_sub(limit.get(), order, BN_value_one())) return false;
  return BN_cmp(x.get(), limit.get()) < 0 && BN_cmp(y.get(), limit.get()) < 0;
}

}  // namespace

bool IsKeyType(std::string_view type) { return TypeNamed(type) != nullptr; }

base::Result<std::string> CanonicalBlob(std::string_view type, std::string_view blob) {
  const KeyType* label = TypeNamed(type);
  if (!label) return base::Fail("unknown key type " + base::Quote(type));
  const auto invalid = [&] { return base::Fail("the blob is not a valid " + std::string(type) + " key"); };
  Reader r(blob);
  auto name = r.Text();
  if (!name) return invalid();
  const KeyType* own = TypeNamed(*name);
  // Kinds are compared, not names, so a line labelled "rsa-sha2-512" may carry an "ssh-rsa" blob.
  // ECDSA types share one kind and need the curve compared as well; the kSkECDSA entries all use
  // the same curve.
  if (!own || own->kind != label->kind || (own->kind == Kind::kECDSA && own->nid != label->nid)) {
    return base::Fail("the blob holds a " + base::Quote(*name) + " key, not a " + std::string(type) + " key");
  }

  std::string out;
  PutString(out, own->canonical);
  switch (own->kind) {
    case Kind::kEd25519:
    case Kind::kSkEd25519: {
      auto pk = r.String();
      if (!pk || pk->size() != kEd25519KeyBytes) return invalid();
      PutString(out, *pk);
      break;
    }
    case Kind::kRSA: {
      auto e = r.Mpint();
      // A missing exponent makes `n` empty too, so the single test below covers both fields.
      auto n = e ? r.Mpint() : std::nullopt;
      if (!n || Bits(*n) < kMinRSABits) return invalid();
      PutMpint(out, *e);
      PutMpint(out, *n);
      break;
    }
    case Kind::kDSS:
      // The four numbers are p, q, g and y, in that order.
      for (int i = 0; i < 4; ++i) {
        auto v = r.Mpint();
        if (!v) return invalid();
        PutMpint(out, *v);
      }
      break;
    case Kind::kECDSA:
    case Kind::kSkECDSA: {
      auto curve = r.Text();
      if (!curve || *curve != own->curve) return invalid();
      auto point = r.String();
      if (!point || !ValidPoint(own->nid, *point)) return invalid();
      PutString(out, own->curve);
      // Copied unchanged, since ValidPoint has admitted just one encoding of the point.
      PutString(out, *point);
      break;
    }
  }
  // Security key types end with an application string. Text drops a final NUL, so both spellings
  // give the same canonical blob.
  if (own->kind == Kind::kSkEd25519 || own->kind == Kind::kSkECDSA) {
    auto application = r.Text();
    if (!application) return invalid();
    PutString(out, *application);
  }
  // Must follow the last field read. Without it, blobs that differ only in trailing bytes would
  // all yield the same canonical key.
  if (!r.empty()) return invalid();
  return out;
}

}  // namespace sshkey
