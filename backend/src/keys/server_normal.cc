/*
 * Takes a user's application for a public key from the request body to a stored record. apply
 * looks for an existing grant, stamps the record with the caller's identity, and lets the caller's
 * role decide between granting at once and leaving the record pending. A failure in the body, role
 * lookup, file or record write returns at once, so later steps do not run.
 */
#include "keys/server_normal.h"

#include <fmt/format.h>

#include "keys/authorized_keys.h"
#include "base/logger.h"
#include "base/strings.h"

namespace tandrel {
namespace {

std::string StatusAnswer(std::string_view status) {
  std::string out = "{\"status\":";
  AppendJSONString(out, status);
  out += '}';
  return out;
}

}  // namespace

serverNormal::serverNormal(RecordStore* db, UserRoleFn roles, std::string authorized_keys)
    : db_(db), roles_(std::move(roles)), authorized_keys_(std::move(authorized_keys)) {}

void serverNormal::Register(http::RouterGroup& group) {
  group.POST("/apply", [this](http::RequestContext& c) { apply(c); });
}

void serverNormal::apply(http::RequestContext& c) {
  PublicKeyInfo info;
  if (!readNewPublicKeyBody(c, &info)) return;
  const std::string& key = info.Publickey;

  // A failed lookup or a record that does not decode counts as no record.
  PublicKeyInfo stored;
  if (auto found = db_->Get(key, &stored); found && *found && stored.Status == kStatusGrant) {
    c.JSON(200, StatusAnswer("exist"));
    return;
  }

  // Device, user and time are set here and the status below, over whatever the body decoded to, so
  // the body's own values for them are not stored.
  info.DeviceId = c.GetString(kDeviceIdKey);
  info.Uid = c.GetString(kUidKey);
  info.AddTime = Time::Now();

  auto role = roles_(c.Context(), info.Uid);
  if (!role) {
    c.AbortWithError(500, role.error());
    return;
  }
  if (*role == kRoleAdmin) {
    base::Log("current user is admin, auto grant...");
    info.Status = kStatusGrant;
    if (auto st = addPublicKeyToAuthorized(key, authorized_keys_); !st) {
      c.AbortWithError(400, st.error());
      return;
    }
  } else {
    info.Status = kStatusPending;
  }
  // A user's pending applications are bounded; an administrator's record
  // is granted and not counted.
  auto written = db_->SetBounded(key, info, kMaxPendingPerUser);
  if (!written) {
    c.AbortWithError(400, written.error());
    return;
  }
  // Here the write did not fail but the bound refused it: with 64 pending under other keys, a 65th
  // ends here.
  if (!*written) {
    c.AbortWithError(429, base::Error(fmt::format("{} already holds {} pending applications", info.Uid,
                                                  kMaxPendingPerUser)));
    return;
  }
  c.JSON(200, StatusAnswer("pending"));
}

}  // namespace tandrel
