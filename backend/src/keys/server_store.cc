/*
 * Keeps records in a LevelDB database beside an in-memory count of pending ones per uid. Set goes
 * through SetBounded, which like Delete takes the key's lock, reads the key's pending owner and
 * passes the old and new owner to Write, where disk and count change. The key lock comes before
 * count_mu_, and count_mu_ is not held during disk access. Open fills the count through Range
 * before it hands the store out.
 */
#include "keys/server_store.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

namespace tandrel {
namespace {

base::Status FromLevel(const leveldb::Status& s) {
  if (s.ok()) return base::OK();
  return base::Fail(s.ToString());
}

base::Status Closed() { return base::Fail("record store is closed"); }

leveldb::Slice ToSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

// The uid of a stored value when it is a pending record.
std::optional<std::string> PendingUid(std::string_view value) {
  PublicKeyInfo r;
  if (!DecodeJSON(value, JSONInput::kExactlyOne, &r) || r.Status != kStatusPending) return std::nullopt;
  return std::move(r.Uid);
}

}  // namespace

base::Result<std::unique_ptr<RecordStore>> RecordStore::Open(const std::string& dir) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &db);
  if (!s.ok()) return base::Fail(s.ToString());
  // From here the store owns db, so a failed walk below closes it through the destructor. The
  // count needs no lock yet, as no other thread has the store.
  std::unique_ptr<RecordStore> store(new RecordStore(db));
  auto counted = store->Range([&](std::string_view, std::string_view value) -> base::Status {
    if (auto uid = PendingUid(value)) ++store->pending_[*uid];
    return base::OK();
  });
  if (!counted) return base::Fail(counted.error());
  return store;
}

RecordStore::RecordStore(leveldb::DB* db) : db_(db) {}

RecordStore::~RecordStore() { Close(); }

base::Result<bool> RecordStore::Get(std::string_view key, PublicKeyInfo* record) {
  if (db_ == nullptr) return base::Fail(Closed().error());
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), ToSlice(key), &value);
  if (s.IsNotFound()) return false;
  if (!s.ok()) return base::Fail(s.ToString());
  if (auto st = DecodeJSON(value, JSONInput::kExactlyOne, record); !st) return base::Fail(st.error());
  return true;
}

std::mutex& RecordStore::KeyLock(std::string_view key) {
  // Different keys may share a mutex: hashes 66 and 130 both give slot 2 of 64. Holding two key
  // locks at once could therefore deadlock.
  return key_locks_[std::hash<std::string_view>{}(key) % key_locks_.size()];
}

std::optional<std::string> RecordStore::PendingOwner(std::string_view key) {
  std::string value;
  if (!db_->Get(leveldb::ReadOptions(), ToSlice(key), &value).ok()) return std::nullopt;
  return PendingUid(value);
}

base::Result<bool> RecordStore::Write(std::string_view key, const std::string* json,
                                      const std::optional<std::string>& before,
                                      const std::optional<std::string>& after, size_t limit) {
  // Replacing a pending record with one of the same uid moves nothing, so it skips the limit and
  // passes even for a user already at it.
  const bool moves = before != after;
  if (after && moves) {  // take the new record's place in the count first
    std::lock_guard<std::mutex> lock(count_mu_);
    size_t& n = pending_[*after];
    if (n >= limit) {
      // The lookup above creates a zero entry for a new uid; a refusal at limit 0 removes it
      // again, keeping absent as the only form of zero.
      if (n == 0) pending_.erase(*after);
      return false;
    }
    // Counting before the write stops two parallel applications under different keys from both
    // passing at 63 of 64: the second sees 64 and is refused.
    ++n;
  }
  leveldb::WriteOptions options;
  options.sync = true;
  const leveldb::Status s =
      json != nullptr ? db_->Put(options, ToSlice(key), *json) : db_->Delete(options, ToSlice(key));
  // A failed write changed nothing: give the place back.  A write done moves
  // the key away from its former owner.
  const std::optional<std::string>& released = s.ok() ? before : after;
  if (released && moves) {
    std::lock_guard<std::mutex> lock(count_mu_);
    auto it = pending_.find(*released);
    if (it != pending_.end() && --it->second == 0) pending_.erase(it);
  }
  if (!s.ok()) return base::Fail(s.ToString());
  return true;
}

base::Status RecordStore::Set(std::string_view key, const PublicKeyInfo& value) {
  // The largest size_t serves as no limit, so a refusal is not expected and only errors are passed
  // on.
  auto written = SetBounded(key, value, static_cast<size_t>(-1));
  if (!written) return base::Fail(written.error());
  return base::OK();
}

base::Result<bool> RecordStore::SetBounded(std::string_view key, const PublicKeyInfo& value, size_t max_pending) {
  if (db_ == nullptr) return base::Fail(Closed().error());
  auto json = EncodeJSON(value);
  if (!json) return base::Fail(json.error());
  std::optional<std::string> after;
  // Any other status leaves after empty: the limit does not apply, and granting a pending key
  // frees its owner's place.
  if (value.Status == kStatusPending) after = value.Uid;
  std::lock_guard<std::mutex> lock(KeyLock(key));
  return Write(key, &*json, PendingOwner(key), after, max_pending);
}

base::Status RecordStore::Delete(std::string_view key) {
  if (db_ == nullptr) return Closed();
  std::lock_guard<std::mutex> lock(KeyLock(key));
  auto written = Write(key, nullptr, PendingOwner(key), std::nullopt, 0);
  if (!written) return base::Fail(written.error());
  return base::OK();
}

size_t RecordStore::PendingCount(std::string_view uid) {
  std::lock_guard<std::mutex> lock(count_mu_);
  auto it = pending_.find(uid);
  return it == pending_.end() ? 0 : it->second;
}

base::Status RecordStore::Range(const Visitor& visit) {
  if (db_ == nullptr) return Closed();
  // An iterator reads the state of the store as of its creation.  A walk
  // reads every block once: it does not fill the block cache.
  leveldb::ReadOptions options;
  options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const leveldb::Slice k = it->key();
    const leveldb::Slice v = it->value();
    if (auto st = visit(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size())); !st) {
      return st;
    }
  }
  // The loop ends both at the last key and on a read error; only the iterator's status tells them
  // apart.
  return FromLevel(it->status());
}

base::Status RecordStore::Close() {
  delete db_;
  // Get, SetBounded, Delete and Range test for this null, and it makes a second Close, such as the
  // destructor's, delete nothing.
  db_ = nullptr;
  return base::OK();
}

}  // namespace tandrel
