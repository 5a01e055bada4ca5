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
// Thread safety: Get, Set, Delete and Range may be called from several
// threads at once; each Set or Delete changes one key atomically.  Close must
// not run at the same time as any other call; calls after Close fail.
#pragma once

#include <functional>
#include <memory>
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
  // the directory (not its parents) when missing.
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

  // Removes `key`; removing an absent key is no error.
  base::Status Delete(std::string_view key);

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
  leveldb::DB* db_;  // null once closed
};

}  // namespace tandrel
