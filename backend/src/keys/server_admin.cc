#include "keys/server_admin.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "keys/authorized_keys.h"
#include "base/logger.h"
#include "base/strings.h"
#include "keys/request.h"

namespace tandrel {

serverAdmin::serverAdmin(RecordStore* db, std::string authorized_keys, std::function<void(std::string_view)> out)
    : db_(db), authorized_keys_(std::move(authorized_keys)), out_(std::move(out)) {}

void serverAdmin::Register(http::RouterGroup& group) {
  group.GET("/keys", [this](http::RequestContext& c) { listPublicKeys(c); });
  group.POST("/add", [this](http::RequestContext& c) { addPublicKey(c); });
  group.DELETE("/del", [this](http::RequestContext& c) { delPublicKey(c); });
  group.POST("/review", [this](http::RequestContext& c) { reviewPublicKey(c); });
  group.POST("/reject", [this](http::RequestContext& c) { rejectPublicKey(c); });
}

void serverAdmin::listPublicKeys(http::RequestContext& c) {
  auto content = ReadAuthorizedKeys(authorized_keys_);
  if (!content) {
    c.AbortWithError(500, content.error());
    return;
  }

  // One walk over the store serves both passes: they see the store as it
  // was at one moment, and every stored record is read and decoded once
  // (a listing of thousands of keys would otherwise look each file line up
  // and decode every record twice).
  struct Stored {
    std::string key;
    std::optional<PublicKeyInfo> record;  // unset: the value did not decode
    std::string error;                    // why it did not
  };
  std::vector<Stored> stored;
  auto walked = db_->Range([&](std::string_view store_key, std::string_view value) -> base::Status {
    Stored entry{std::string(store_key), PublicKeyInfo{}, {}};
    if (auto st = DecodeJSON(value, JSONInput::kExactlyOne, &*entry.record); !st) {
      entry.record.reset();
      entry.error = st.error().text();
    }
    stored.push_back(std::move(entry));
    return base::OK();
  });
  if (!walked) {
    c.AbortWithError(500, walked.error());
    return;
  }
  std::unordered_map<std::string_view, const Stored*> by_key;
  by_key.reserve(stored.size());
  for (const auto& entry : stored) by_key.emplace(entry.key, &entry);

  // File pass: every key line, in file order, once per occurrence.
  std::vector<PublicKeyInfo> list;
  for (std::string_view line : SplitLines(*content)) {
    const std::string_view key = base::Trim(line);
    if (key.empty()) continue;
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      list.push_back(PublicKeyInfo{std::string(key), "unknown", "unknown", Time::Now(), std::string(kStatusGrant)});
    } else if (!it->second->record) {
      base::Logf("get {} public key error: {}\n", key, it->second->error);
    } else {
      list.push_back(*it->second->record);
    }
  }

  // Record pass, in key order: pending records not in the file are listed;
  // granted records whose key is no longer in the file are deleted.
  // `listed` holds the keys of the list as it stands.
  std::unordered_set<std::string> listed;
  listed.reserve(list.size());
  for (const auto& r : list) listed.insert(r.Publickey);
  for (auto& entry : stored) {
    if (!entry.record) {
      out_("unmarshal error " + entry.key + "\n");
      continue;
    }
    PublicKeyInfo& record = *entry.record;
    if (listed.contains(record.Publickey)) continue;
    if (record.Status == kStatusPending) {
      listed.insert(record.Publickey);
      list.push_back(std::move(record));
    } else if (record.Status == kStatusGrant) {
      (void)db_->Delete(record.Publickey);
    }
  }

  auto body = EncodeJSON(list);
  if (!body) {
    c.AbortWithError(500, body.error());
    return;
  }
  c.JSON(200, std::move(*body));
}

void serverAdmin::addPublicKey(http::RequestContext& c) {
  PublicKeyInfo info;
  if (!readPublicKeyBody(c, &info)) return;
  info.AddTime = Time::Now();
  info.DeviceId = c.GetString(kDeviceIdKey);
  info.Uid = c.GetString(kUidKey);
  info.Status = kStatusGrant;
  if (auto st = addPublicKeyToAuthorized(info.Publickey, authorized_keys_); !st) {
    c.AbortWithError(400, st.error());
    return;
  }
  if (auto st = db_->Set(info.Publickey, info); !st) {
    c.AbortWithError(400, st.error());
    return;
  }
}

void serverAdmin::delPublicKey(http::RequestContext& c) {
  PublicKeyInfo info;
  if (!readPublicKeyBody(c, &info)) return;
  if (auto st = delPublicKeyFromAuthorized(info.Publickey, authorized_keys_); !st) {
    c.AbortWithError(400, st.error());
    return;
  }
  (void)db_->Delete(info.Publickey);
}

void serverAdmin::reviewPublicKey(http::RequestContext& c) {
  PublicKeyInfo info;
  if (!readPublicKeyBody(c, &info)) return;
  PublicKeyInfo record;
  auto found = db_->Get(info.Publickey, &record);
  if (!found) {
    c.AbortWithError(400, found.error());
    return;
  }
  if (!*found) {
    c.AbortWithError(400, base::Error("public key not found, don't grant"));
    return;
  }
  record.Status = kStatusGrant;
  record.AddTime = Time::Now();
  if (auto st = addPublicKeyToAuthorized(record.Publickey, authorized_keys_); !st) {
    c.AbortWithError(400, st.error());
    return;
  }
  if (auto st = db_->Set(record.Publickey, record); !st) {
    c.AbortWithError(400, st.error());
    return;
  }
}

void serverAdmin::rejectPublicKey(http::RequestContext& c) {
  PublicKeyInfo info;
  if (!readPublicKeyBody(c, &info)) return;
  (void)db_->Delete(info.Publickey);
}

}  // namespace tandrel
