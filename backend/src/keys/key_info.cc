#include "keys/key_info.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tandrel {
namespace {

enum class Field { kNone, kPublickey, kUid, kDeviceId, kAddTime, kStatus };

struct FieldName {
  Field field;
  std::string_view name;   // as written
  std::string_view lower;  // ASCII lower case, for the case-blind match
};
constexpr FieldName kFields[] = {
    {Field::kPublickey, "publicKey", "publickey"}, {Field::kUid, "uid", "uid"},
    {Field::kDeviceId, "deviceId", "deviceid"},    {Field::kAddTime, "addTime", "addtime"},
    {Field::kStatus, "status", "status"},
};

std::string_view NameOf(Field f) {
  for (const auto& fn : kFields) {
    if (fn.field == f) return fn.name;
  }
  return "";
}

// Case folding for member names: ASCII upper case to lower case, and the two
// non-ASCII letters whose simple case folding is an ASCII letter (U+212A
// KELVIN SIGN is "k", U+017F LATIN SMALL LETTER LONG S is "s").
char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212A) return 'k';
  if (r == 0x17F) return 's';
  return r;
}

bool EqualFold(std::string_view name, std::string_view lower) {
  size_t i = 0;
  for (char want : lower) {
    if (i >= name.size()) return false;
    const base::Rune r = base::DecodeRune(name.substr(i));
    if (FoldRune(r.value) != static_cast<char32_t>(want)) return false;
    i += r.size;
  }
  return i == name.size();
}

Field Lookup(std::string_view name) {
  for (const auto& fn : kFields) {
    if (name == fn.name) return fn.field;
  }
  for (const auto& fn : kFields) {
    if (EqualFold(name, fn.lower)) return fn.field;
  }
  return Field::kNone;
}

// Applies the member rules to the event stream of one JSON value.
class RecordReader {
 public:
  using json = nlohmann::json;

  explicit RecordReader(PublicKeyInfo* info) : info_(info) {}

  // The outcome after the parse: the syntax error, else the first member error.
  base::Status Result() const {
    if (!syntax_error_.empty()) return base::Fail(syntax_error_);
    if (!value_error_.empty()) return base::Fail(value_error_);
    return base::OK();
  }

  bool null() { return Scalar("null", nullptr); }
  bool boolean(bool) { return Scalar("bool", nullptr); }
  bool number_integer(json::number_integer_t) { return Scalar("number", nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar("number", nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar("number", nullptr); }
  bool string(json::string_t& s) { return Scalar("string", &s); }
  bool binary(json::binary_t&) { return Scalar("binary", nullptr); }

  bool start_object(std::size_t) { return Open("object"); }
  bool start_array(std::size_t) { return Open("array"); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(json::string_t& name) {
    if (skip_depth_ == 0) field_ = Lookup(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // what() reads "[json.exception.parse_error.101] parse error at ...".
    std::string_view what = ex.what();
    if (const auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    syntax_error_ = fmt::format("json: {}", what);
    return false;
  }

 private:
  bool InRecordMember() const { return in_record_ && skip_depth_ == 0; }

  void ValueError(std::string text) {
    if (value_error_.empty()) value_error_ = std::move(text);
  }

  bool Scalar(std::string_view kind, const std::string* s) {
    if (skip_depth_ > 0) return true;
    if (!in_record_) {  // the top-level value
      if (kind != "null") ValueError(fmt::format("json: cannot decode {} into a public key record", kind));
      return true;
    }
    const Field f = field_;
    field_ = Field::kNone;
    if (f == Field::kNone || kind == "null") return true;
    if (s == nullptr) {
      ValueError(fmt::format("json: cannot decode {} into member \"{}\" (a string)", kind, NameOf(f)));
      return true;
    }
    switch (f) {
      case Field::kPublickey: info_->Publickey = *s; break;
      case Field::kUid: info_->Uid = *s; break;
      case Field::kDeviceId: info_->DeviceId = *s; break;
      case Field::kStatus: info_->Status = *s; break;
      case Field::kAddTime: {
        auto t = ParseRFC3339(*s);
        if (t) {
          info_->AddTime = *t;
        } else {
          ValueError(fmt::format("json: member \"addTime\": {}", t.error().text()));
        }
        break;
      }
      case Field::kNone: break;
    }
    return true;
  }

  bool Open(std::string_view kind) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (!in_record_ && !record_done_) {  // the top-level value
      if (kind == "object") {
        in_record_ = true;
      } else {
        ValueError(fmt::format("json: cannot decode {} into a public key record", kind));
        skip_depth_ = 1;
      }
      return true;
    }
    // A member value that is an object or an array.
    if (field_ != Field::kNone) {
      ValueError(fmt::format("json: cannot decode {} into member \"{}\" (a string)", kind, NameOf(field_)));
    }
    field_ = Field::kNone;
    skip_depth_ = 1;
    return true;
  }

  bool Close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else if (in_record_) {
      in_record_ = false;
      record_done_ = true;
    }
    return true;
  }

  PublicKeyInfo* info_;
  bool in_record_ = false;    // inside the top-level object
  bool record_done_ = false;  // the top-level object has ended
  int skip_depth_ = 0;        // > 0: inside a value that is not looked at
  Field field_ = Field::kNone;  // the field the next member value goes to
  std::string syntax_error_;
  std::string value_error_;
};

base::Status AppendJSON(std::string& out, const PublicKeyInfo& info) {
  auto t = FormatRFC3339(info.AddTime);
  if (!t) return base::Fail(t.error());
  out += "{\"publicKey\":";
  AppendJSONString(out, info.Publickey);
  out += ",\"uid\":";
  AppendJSONString(out, info.Uid);
  out += ",\"deviceId\":";
  AppendJSONString(out, info.DeviceId);
  out += ",\"addTime\":";
  AppendJSONString(out, *t);
  out += ",\"status\":";
  AppendJSONString(out, info.Status);
  out += '}';
  return base::OK();
}

// Appends the escaped form of the character that `s` begins with (not
// empty); returns how many bytes of `s` it took.
size_t AppendJSONChar(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) {
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&':
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
    return 1;
  }
  const base::Rune r = base::DecodeRune(s);
  if (r.value == base::kRuneError && r.size == 1) {
    out += "\\ufffd";
  } else if (r.value == 0x2028) {
    out += "\\u2028";
  } else if (r.value == 0x2029) {
    out += "\\u2029";
  } else {
    out.append(s.substr(0, r.size));
  }
  return r.size;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) i += AppendJSONChar(out, s.substr(i));
  out += '"';
}

bool AppendJSONString(std::string& out, std::string_view s, size_t max_bytes) {
  out += '"';
  const size_t begin = out.size();
  const size_t room = max_bytes - 2;  // the quotes'
  size_t i = 0;
  while (i < s.size()) {
    const size_t mark = out.size();
    const size_t n = AppendJSONChar(out, s.substr(i));
    if (out.size() - begin > room) {
      out.resize(mark);
      break;
    }
    i += n;
  }
  out += '"';
  return i == s.size();
}

base::Result<std::string> EncodeJSON(const PublicKeyInfo& info) {
  std::string out;
  if (auto st = AppendJSON(out, info); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> EncodeJSON(const std::vector<PublicKeyInfo>& list) {
  if (list.empty()) return std::string("null");
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    if (auto st = AppendJSON(out, list[i]); !st) return base::Fail(st.error());
  }
  out += ']';
  return out;
}

namespace {

// Decodes the form the encoder writes: the five members in their order,
// each a string of printable ASCII without escapes, nothing around the
// object.  Stored values nearly always have it, and a listing decodes
// thousands of them, so this form skips the general parser.  Anything else
// (escapes, other bytes, white space, another order, a bad time) answers
// false and is left to the parser, which gives the same record or the
// error.
bool DecodeCanonical(std::string_view data, PublicKeyInfo* info) {
  static constexpr std::string_view kOpenings[] = {"{\"publicKey\":\"", "\",\"uid\":\"", "\",\"deviceId\":\"",
                                                   "\",\"addTime\":\"", "\",\"status\":\""};
  std::string_view values[5];
  std::string_view rest = data;
  for (size_t i = 0; i < 5; ++i) {
    if (!rest.starts_with(kOpenings[i])) return false;
    rest.remove_prefix(kOpenings[i].size());
    size_t end = 0;
    for (; end < rest.size() && rest[end] != '"'; ++end) {
      const auto c = static_cast<unsigned char>(rest[end]);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    if (end == rest.size()) return false;
    values[i] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (rest != "\"}") return false;
  auto t = ParseRFC3339(values[3]);
  if (!t) return false;
  info->Publickey = values[0];
  info->Uid = values[1];
  info->DeviceId = values[2];
  info->AddTime = *t;
  info->Status = values[4];
  return true;
}

}  // namespace

base::Status DecodeJSON(std::string_view data, JSONInput mode, PublicKeyInfo* info) {
  if (DecodeCanonical(data, info)) return base::OK();
  // The parser would skip a UTF-8 byte order mark; JSON text does not begin with one.
  if (data.starts_with("\xEF\xBB\xBF")) {
    return base::Fail("json: parse error at line 1, column 1: invalid byte order mark");
  }
  RecordReader reader(info);
  nlohmann::json::sax_parse(data.begin(), data.end(), &reader, nlohmann::json::input_format_t::json,
                            /*strict=*/mode == JSONInput::kExactlyOne);
  return reader.Result();
}

}  // namespace tandrel
