#include "keys/server_admin.h"

#include <deque>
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
  const http::RouteOptions stored_key{.max_body_bytes = kMaxStoredKeyBodyBytes};
  group.DELETE("/del", [this](http::RequestContext& c) { delPublicKey(c); }, stored_key);
  group.POST("/review", [this](http::RequestContext& c) { reviewPublicKey(c); }, stored_key);
  group.POST("/reject", [this](http::RequestContext& c) { rejectPublicKey(c); }, stored_key);
}

void serverAdmin::listPublicKeys(http::RequestContext& c) {
  auto content = ReadAuthorizedKeys(authorized_keys_);
  if (!content) {
    c.AbortWithError(500, content.error());
    return;
  }
  // The file's keys, in file order, once per line; views into `content`.
  std::vector<std::string_view> file_keys;
  std::unordered_set<std::string_view> in_file;
  for (std::string_view line : SplitLines(*content)) {
    const std::string_view key = base::Trim(line);
    if (key.empty()) continue;
    file_keys.push_back(key);
    in_file.insert(key);
  }

  // One walk over the store serves both passes: they see the store as it
  // was at one moment, and every record is read and decoded once.  The walk
  // keeps only what the passes use, so the listing holds little beyond the
  // records it answers with and the answer itself:
  //  - records stored under a key of the file, for the file pass (a record
  //    that decodes is listed there with its own "publicKey", so the record
  //    pass has nothing more to do with it);
  //  - in key order, what the record pass does with the others: print an
  //    "unmarshal error" line (any key), list a pending record or delete a
  //    granted one unless its "publicKey" is listed by then.
  struct FileRecord {
    std::optional<PublicKeyInfo> record;  // unset: the value did not decode
    std::string error;                    // why it did not
  };
  std::unordered_map<std::string_view, FileRecord> file_records;
  struct Later {
    enum class Kind { kUnmarshalError, kPending, kGrant } kind;
    std::string key;       // kUnmarshalError: the store key; kGrant: the record's "publicKey"
    PublicKeyInfo record;  // kPending
  };
  std::vector<Later> later;
  auto walked = db_->Range([&](std::string_view store_key, std::string_view value) -> base::Status {
    PublicKeyInfo record;
    auto decoded = DecodeJSON(value, JSONInput::kExactlyOne, &record);
    const auto file_key = in_file.find(store_key);
    if (file_key != in_file.end()) {
      FileRecord& entry = file_records[*file_key];
      if (decoded) {
        entry.record = std::move(record);
      } else {
        entry.error = decoded.error().text();
      }
    }
    if (!decoded) {
      later.push_back({Later::Kind::kUnmarshalError, std::string(store_key), {}});
    } else if (file_key != in_file.end()) {
      // Listed by the file pass.
    } else if (record.Status == kStatusPending) {
      later.push_back({Later::Kind::kPending, {}, std::move(record)});
    } else if (record.Status == kStatusGrant) {
      later.push_back({Later::Kind::kGrant, std::move(record.Publickey), {}});
    }
    return base::OK();
  });
  if (!walked) {
    c.AbortWithError(500, walked.error());
    return;
  }

  // The list: the file's keys in file order, then the pending records not
  // in the file in key order.  `listed` holds the "publicKey" of every
  // listed record; its views point into records that stay where they are
  // until the answer is written.
  std::vector<const PublicKeyInfo*> list;
  std::deque<PublicKeyInfo> unknown;  // file keys without a record, built on the spot
  std::unordered_set<std::string_view> listed;

  // File pass.
  for (std::string_view key : file_keys) {
    auto it = file_records.find(key);
    if (it == file_records.end()) {
      list.push_back(&unknown.emplace_back(
          PublicKeyInfo{std::string(key), "unknown", "unknown", Time::Now(), std::string(kStatusGrant)}));
      listed.insert(key);
    } else if (!it->second.record) {
      base::Logf("get {} public key error: {}\n", key, it->second.error);
    } else {
      list.push_back(&*it->second.record);
      listed.insert(it->second.record->Publickey);
    }
  }

  // Record pass.
  for (const Later& entry : later) {
    switch (entry.kind) {
      case Later::Kind::kUnmarshalError:
        out_("unmarshal error " + entry.key + "\n");
        break;
      case Later::Kind::kPending:
        if (listed.insert(entry.record.Publickey).second) list.push_back(&entry.record);
        break;
      case Later::Kind::kGrant:
        if (!listed.contains(entry.key)) (void)db_->Delete(entry.key);
        break;
    }
  }

  // The answer, "null" when the list is empty.  Its room is taken at once:
  // a record's texts plus 100 bytes of names, quotes and time hold its JSON
  // form unless a text needs escapes, so the answer is not copied as it
  // grows.  Any record that cannot be encoded fails the whole answer.
  if (list.empty()) {
    c.JSON(200, "null");
    return;
  }
  size_t room = 2;
  for (const PublicKeyInfo* r : list) {
    room += r->Publickey.size() + r->Uid.size() + r->DeviceId.size() + r->Status.size() + 100;
  }
  std::string body;
  body.reserve(room);
  body += '[';
  for (const PublicKeyInfo* r : list) {
    auto json = EncodeJSON(*r);
    if (!json) {
      c.AbortWithError(500, json.error());
      return;
    }
    if (body.size() > 1) body += ',';
    body += *json;
  }
  body += ']';
  c.JSON(200, std::move(body));
}

void serverAdmin::addPublicKey(http::RequestContext& c) {
  PublicKeyInfo info;
  if (!readNewPublicKeyBody(c, &info)) return;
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
