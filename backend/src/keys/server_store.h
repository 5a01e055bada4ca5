// RecordStore: the key records of the key service on local disk.
//
// One record per public key, stored under the key's text (the exact bytes
// the caller gives) with the record's JSON form (key_info.h) as the value.
// Keys are ordered byte-wise.  Every write and delete is synchronous: it is
// on disk before the call returns.  The store directory belongs to one open
// store at a time, in this process or another; a second Open fails with the
// engine's own error.  Every engine error is passed up unchanged, with the
// engine's text.
//
// Pending applications per user: the store keeps in memory, for each uid,
// how many stored records with that "uid" have the status "pending" (records
// whose value does not decode count as none).  Open counts them with one
// walk; from then on every Set and Delete reads the key's earlier value and
// keeps the count, so no request has to walk the store.  SetBounded uses the
// count to bound what one user can make the store hold.
//
// Thread safety: Get, Set, SetBounded, Delete, Range and PendingCount may be
// called from several threads at once; each Set, SetBounded or Delete
// changes one key atomically, and writes of one key (with their reading of
// its earlier value) run one at a time, so the counts stay exact.  Close
// must not run at the same time as any other call; calls after Close fail.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keys/key_info.h"

namespace leveldb {
class DB;
}

namespace tandrel {

class RecordStore {
 public:
  // Opens the store in `dir` with the engine's default settings, creating
  // the directory (not its parents) when missing, and counts its pending
  // records.
  static base::Result<std::unique_ptr<RecordStore>> Open(const std::string& dir);

  ~RecordStore();  // closes the store if still open
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Looks `key` up and decodes its value (JSONInput::kExactlyOne) into
  // `*record`.  true: found and decoded.  false: no such key.  An error: the
  // lookup failed, or the value did not decode (then `*record` may be partly
  // filled).
  base::Result<bool> Get(std::string_view key, PublicKeyInfo* record);

  // Stores the JSON form of `value` under `key`, replacing any earlier value.
  // An encoding failure writes nothing.
  base::Status Set(std::string_view key, const PublicKeyInfo& value);

  // Set, unless `value` is a pending record and its uid already holds
  // `max_pending` or more pending records under other keys: then nothing is
  // written and the result is false.  (A user's own pending record under
  // `key` is replaced whatever the count.)
  base::Result<bool> SetBounded(std::string_view key, const PublicKeyInfo& value, size_t max_pending);

  // Removes `key`; removing an absent key is no error.
  base::Status Delete(std::string_view key);

  // The number of pending records whose uid is `uid`.
  size_t PendingCount(std::string_view uid);

  // Calls `visit` for each pair in ascending key order, over a consistent
  // view taken when the walk starts: writes made during the walk, also by
  // `visit`, do not change what it visits.  `value` is valid only during the
  // call.  An error from `visit` ends the walk and is returned at once;
  // otherwise the walk's own error, if any, is returned.
  using Visitor = std::function<base::Status(std::string_view key, std::string_view value)>;
  base::Status Range(const Visitor& visit);

  // Closes the store.  Calling it again is harmless.
  base::Status Close();

 private:
  explicit RecordStore(leveldb::DB* db);

  // The uid of the record stored under `key` when it is a pending record,
  // else empty.  Read with the key's write lock held.
  std::optional<std::string> PendingOwner(std::string_view key);
  // Writes `json` (or deletes, when null) under `key` and moves the count
  // from `before` (the key's pending owner) to `after`.  A refusal by
  // `limit` (a count of `after` at or over it, not counting `key` itself)
  // writes nothing and returns false.  Key lock held.
  base::Result<bool> Write(std::string_view key, const std::string* json, const std::optional<std::string>& before,
                           const std::optional<std::string>& after, size_t limit);
  std::mutex& KeyLock(std::string_view key);

  leveldb::DB* db_;  // null once closed
  // Writes of keys that hash alike wait for each other; others run at once,
  // so the engine still groups concurrent synced writes.
  std::array<std::mutex, 64> key_locks_;
  std::mutex count_mu_;  // guards pending_
  std::map<std::string, size_t, std::less<>> pending_;  // uid -> pending records (none: absent)
};

}  // namespace tandrel
