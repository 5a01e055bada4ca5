/*
 * Appends an audit line for requests that change keys and serves the latest lines as a JSON array.
 * The trail handler runs the rest of the chain first, then builds the record from the headers, the
 * body and the final status. The listing joins stored lines without encoding them again, so
 * IsAuditRecord must pass only whole JSON objects. Both handlers hold a bare pointer to the log,
 * which must outlive them.
 */
#include "keys/server_audit.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "keys/key_info.h"
#include "sshkey/fingerprint.h"

namespace tandrel {
namespace {

constexpr size_t kDefaultLimit = 100;
// ParseAuditLimit refuses values of more than four characters before it compares, so raising this
// past 9999 means widening that test too.
constexpr size_t kMaxLimit = 1000;

// The texts at their bounds, the time, the status and the member names.
static_assert(3 * kMaxAuditText + 2 * kMaxAuditOwnText + 512 <= kMaxAuditLine);

struct Route {
  std::string_view method, path, action;
};
constexpr Route kRecorded[] = {
    {"POST", "/normal/apply", "apply"}, {"POST", "/admin/add", "add"},       {"POST", "/admin/review", "review"},
    {"POST", "/admin/reject", "reject"}, {"DELETE", "/admin/del", "delete"},
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // "%41" gives 4 * 16 + 1 = 65, "A"; in "%4" the second digit is missing, i + 2 reaches the
    // size and decoding fails.
    if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
    i += 2;
  }
  return out;
}

// The trimmed key of a request body as the handlers read it; "" when the
// body does not decode.
std::string BodyKey(std::string_view body) {
  PublicKeyInfo info;
  if (!DecodeJSON(body, JSONInput::kFirstValue, &info)) return "";
  std::string& key = info.Publickey;
  const std::string_view trimmed = base::Trim(key);
  const size_t begin = static_cast<size_t>(trimmed.data() - key.data());
  // The tail goes first, while `begin` still fits: "  ab " has begin 2, becomes "  ab", then "ab".
  key.erase(begin + trimmed.size()).erase(0, begin);  // no copy of a key that may be 1 MiB
  return std::move(key);
}

}  // namespace

base::Result<std::string> EncodeAuditRecord(const AuditRecord& r) {
  auto time = FormatRFC3339(r.time);
  if (!time) return base::Fail(time.error());
  bool whole = true;
  std::string out = "{\"time\":";
  AppendJSONString(out, *time);  // an RFC 3339 time: under 40 bytes
  out += ",\"uid\":";
  // `&=` does not short-circuit, so the later members are still written after one has been cut.
  whole &= AppendJSONString(out, r.uid, kMaxAuditText);
  out += ",\"deviceId\":";
  whole &= AppendJSONString(out, r.device_id, kMaxAuditText);
  out += ",\"action\":";
  whole &= AppendJSONString(out, r.action, kMaxAuditOwnText);
  out += ",\"publicKey\":";
  whole &= AppendJSONString(out, r.public_key, kMaxAuditText);
  out += ",\"fingerprint\":";
  whole &= AppendJSONString(out, r.fingerprint, kMaxAuditOwnText);
  out += fmt::format(",\"status\":{}", r.status);
  if (!whole) out += ",\"truncated\":true";
  out += '}';
  return out;
}

bool IsAuditRecord(std::string_view line) {
  // Numbers and arrays are valid JSON too; the brace test leaves only objects, and the empty test
  // keeps front() defined.
  return !line.empty() && line.front() == '{' && nlohmann::json::accept(line);
}

std::string_view AuditAction(std::string_view method, std::string_view path) {
  for (const auto& r : kRecorded) {
    if (r.method == method && r.path == path) return r.action;
  }
  return {};
}

base::Result<size_t> ParseAuditLimit(std::string_view raw_query) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // The first pair named "limit" decides. A name that does not decode is nullopt, which never
    // equals the text, so that pair is skipped.
    if (PercentDecode(pair.substr(0, eq)) != "limit") continue;
    const auto bad = [&] { return base::Fail(fmt::format("limit must be a number from 1 to {}", kMaxLimit)); };
    if (eq == std::string_view::npos) return bad();
    const auto value = PercentDecode(pair.substr(eq + 1));
    // Four digits at most keep `n` from overflowing; "0" and "007" fail here, "1001" only at the
    // kMaxLimit test.
    if (!value || value->empty() || value->size() > 4 || (*value)[0] == '0') return bad();
    size_t n = 0;
    for (char c : *value) {
      if (c < '0' || c > '9') return bad();
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (n > kMaxLimit) return bad();
    return n;
  }
  return kDefaultLimit;
}

http::HandlerFunc AuditTrail(AuditLog* log) {
  return [log](http::RequestContext& c) {
    const http::Request& req = c.request();
    const std::string_view action = AuditAction(req.method, req.path);
    // Returning without Next() lets the chain carry on, unrecorded.
    if (action.empty()) return;
    const std::string_view uid = c.Header("X-Qm-User-Id");
    const std::string_view device = c.Header("X-Qm-Device-Id");
    if (uid.empty() || device.empty()) return;

    const auto record = [&](int status) -> base::Status {
      base::Result<std::string> line;
      {
        // The whole key lives only until its record line is made, not
        // while the line waits for its sync.
        AuditRecord r{Time::Now(), std::string(uid), std::string(device), std::string(action),
                      BodyKey(req.body), {}, status};
        // Taken before encoding cuts the key at kMaxAuditText, so the fingerprint in a truncated
        // record still covers the full key.
        r.fingerprint = sshkey::Fingerprint(r.public_key);
        line = EncodeAuditRecord(r);
      }
      if (!line) return base::Fail(line.error());
      return log->Append(*line);
    };
    try {
      c.Next();
    } catch (...) {
      (void)record(500);  // the recovery answers 500; the failure goes on to it
      throw;
    }
    // The handler's own answer goes out only once its record is appended; otherwise a 500 replaces
    // it, while changes the handler made to file or store stay.
    if (auto st = record(c.response().status); !st) {
      c.Reset(http::Response{500, {}, {}, {}});
      c.Error(st.error());
    }
  };
}

http::HandlerFunc AuditListing(const AuditLog* log) {
  return [log](http::RequestContext& c) {
    auto limit = ParseAuditLimit(c.request().raw_query);
    if (!limit) {
      c.AbortWithError(400, limit.error());
      return;
    }
    // Each line costs its length and a separator ("," or the closing "]");
    // the opening "[" is the one byte more.
    auto lines = log->Latest(*limit, kMaxAuditListing - 1, IsAuditRecord);
    if (!lines) {
      c.AbortWithError(500, lines.error());
      return;
    }
    // With no lines the loop adds nothing and the answer is "[]".
    std::string body = "[";
    for (size_t i = 0; i < lines->size(); ++i) {
      if (i > 0) body += ',';
      body += (*lines)[i];
    }
    body += ']';
    c.JSON(200, std::move(body));
  };
}

}  // namespace tandrel
