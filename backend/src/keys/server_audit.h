// The key service's audit trail: one record for every request to a route
// that changes keys, and GET /admin/audit to read the latest records.
//
// Recorded requests: the five changing routes
//
//   POST   /normal/apply   "apply"        POST /admin/review  "review"
//   POST   /admin/add      "add"          POST /admin/reject  "reject"
//   DELETE /admin/del      "delete"
//
// when the request carries both identity headers, non-empty (the rule of
// the identity check), whatever its outcome: answered by the handler, by
// the administrator check (401, or 500 when the user manager fails), for a
// body that does not decode (400), by the same-origin check (403: a request
// that another web site made the administrator's browser send reaches the
// service with the identity the ingress added, so it is recorded as an
// attempt in that user's name), or by a failure that the recovery answers
// (500).  Requests without identity are not recorded: nobody is named; nor
// are requests answered before the request chain runs (a full service's
// 503, 413, an unparsable request).  The listing, GET /admin/audit and
// every other path are never recorded.
//
// A record is one JSON object on one line, members always in this order:
//
//   {"time":"2025-05-09T09:53:28.123456789+02:00","uid":"alice",
//    "deviceId":"laptop","action":"apply","publicKey":"ssh-ed25519 AAAA... a@b",
//    "fingerprint":"SHA256:...","status":200}
//
// "time" as the key records write it (key_time.h: local offset, trailing
// zeros of the nanoseconds dropped), taken once the outcome is known;
// "uid" and "deviceId" the identity headers' values; "publicKey" the
// body's key trimmed, as the handlers read it, or "" when the body does not
// decode; "fingerprint" as sshkey/fingerprint.h makes it from the whole
// key, or ""; "status" the status answered, a number.  Texts use the
// escapes of the key records.  A record holds no error text.
//
// Bounds: a client can send texts of any length and make each byte of them
// six in JSON ("<" is \u003c).  Each text from the client ("uid",
// "deviceId", "publicKey") is therefore cut so that its JSON string,
// quotes included, is at most kMaxAuditText (16 KiB), between two
// characters (never inside an escape or a UTF-8 sequence); the service's
// own texts ("action", "fingerprint") are cut at kMaxAuditOwnText, which
// they never reach.  A record in which a text was cut ends with
// ,"truncated":true; one in which none was has no such member.  A record
// line is thus at most kMaxAuditLine (64 KiB).
//
// The record is on disk before the answer is sent (AuditLog::Append).
// When it cannot be written the request is answered status only 500,
// carrying the write's error, whatever the handler had answered: the change
// the handler made stays made, but no caller is told of a change that the
// trail does not show.
//
// GET /admin/audit (administrators): a JSON array of the latest records,
// newest first, from the file and its older generation; "[]" when there
// are none.  The answer is at most kMaxAuditListing (4 MiB): records are
// added newest first until the limit is reached or the next record would
// take the answer past 4 MiB; the list ends there, even when an older
// record would still fit.  As a record line is at most 64 KiB, that cuts
// only long lists, or a trail that holds longer lines from before the
// bound.  The query's "limit" parameter sets how many: a decimal number
// from 1 to 1000 without sign or leading zeros ("limit=1000", not "05",
// "+5", "1e2" or " 5"), percent escapes decoded first; default 100.  Any
// other value, an empty one or "limit" without "=" is answered status
// only 400; of a repeated "limit" the first counts; other parameters are
// ignored.
//
// Thread safety: the handlers run in parallel; the AuditLog orders appends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/context.h"
#include "keys/audit_log.h"
#include "keys/key_time.h"

namespace tandrel {

inline constexpr size_t kMaxAuditText = 16 * 1024;
inline constexpr size_t kMaxAuditOwnText = 256;
inline constexpr size_t kMaxAuditLine = 64 * 1024;
inline constexpr size_t kMaxAuditListing = 4 * 1024 * 1024;

struct AuditRecord {
  Time time;
  std::string uid;
  std::string device_id;
  std::string action;
  std::string public_key;
  std::string fingerprint;
  int status = 0;
};

// The record's line, without line feed, at most kMaxAuditLine long; fails
// only when the time cannot be written (FormatRFC3339).
base::Result<std::string> EncodeAuditRecord(const AuditRecord& r);

// Whether `line` is a whole record line (a JSON object), not one cut by a
// crash.
bool IsAuditRecord(std::string_view line);

// The action recorded for a route, or "" for a route that is not recorded.
std::string_view AuditAction(std::string_view method, std::string_view path);

// The "limit" of GET /admin/audit from the raw query (rules above).
base::Result<size_t> ParseAuditLimit(std::string_view raw_query);

// The middleware that records: placed after the access logger and the
// recovery and before the same-origin and identity checks, so that it sees
// every outcome.
http::HandlerFunc AuditTrail(AuditLog* log);

// The handler of GET /admin/audit.
http::HandlerFunc AuditListing(const AuditLog* log);

}  // namespace tandrel
