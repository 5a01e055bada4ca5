// PublicKeyInfo, the record of one SSH public key, and its JSON form.
//
// The JSON form is the same on disk and on the wire:
//
//   {"publicKey":"...","uid":"...","deviceId":"...","addTime":"...","status":"..."}
//
// no white space, the five members always present and in this order.  Texts
// are written with the escapes JSON requires (short forms \" \\ \b \f \n \r
// \t, other control characters as \u00xx in lower-case hex) and besides:
// "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and
// \u2029, and every byte that is not part of valid UTF-8 as \ufffd.
// "addTime" is written as FormatRFC3339 (key_time.h) writes it; encoding
// fails, writing nothing, when that fails.
//
// Decoding follows these member rules wherever a record is read:
//  - a member name selects the field whose JSON name equals it, or failing
//    that equals it without regard to letter case; other members are ignored
//    whatever their value;
//  - members are applied in order; a null value leaves the field as it was;
//    absent members leave their fields untouched;
//  - "addTime" must be a string holding an RFC 3339 date-time, or null; the
//    other four must be strings or null; anything else is an error;
//  - a top-level null changes nothing; any other top-level value but an
//    object is an error.
// The JSON syntax is strict: strings must be valid UTF-8 without lone
// surrogate escapes, a number must fit a double, a leading byte order mark
// is a syntax error.  On error the record may be partly filled.
//
// Thread safety: values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keys/key_time.h"

namespace tandrel {

// Whether an administrator has granted a key.  Other texts read from a
// stored record are carried unchanged and match neither.
using PublicKeyStatus = std::string;
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusGrant = "grant";

struct PublicKeyInfo {
  std::string Publickey;  // "publicKey": one authorized keys line, trimmed
  std::string Uid;        // "uid"
  std::string DeviceId;   // "deviceId"
  Time AddTime;           // "addTime"
  PublicKeyStatus Status; // "status"

  friend bool operator==(const PublicKeyInfo&, const PublicKeyInfo&) = default;
};

// Appends `s` as a JSON string with the escapes above.
void AppendJSONString(std::string& out, std::string_view s);

// Appends the longest prefix of `s` whose JSON string, quotes included, is
// at most `max_bytes` long (at least 2), as above.  The cut falls between
// characters of `s`: never inside an escape or a UTF-8 sequence.  Returns
// whether `s` was appended whole.
bool AppendJSONString(std::string& out, std::string_view s, size_t max_bytes);

// The JSON form of one record.
base::Result<std::string> EncodeJSON(const PublicKeyInfo& info);

// A JSON array of records, or "null" for an empty list.
base::Result<std::string> EncodeJSON(const std::vector<PublicKeyInfo>& list);

// How much of the input a decoding reads.
enum class JSONInput {
  kExactlyOne,  // one value, optionally surrounded by white space (stored values)
  kFirstValue,  // the first value; whatever follows is not looked at (request bodies)
};

// Decodes `data` into `*info` with the member rules above.
base::Status DecodeJSON(std::string_view data, JSONInput mode, PublicKeyInfo* info);

}  // namespace tandrel
