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

}  // namespace

base::Result<std::unique_ptr<RecordStore>> RecordStore::Open(const std::string& dir) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &db);
  if (!s.ok()) return base::Fail(s.ToString());
  return std::unique_ptr<RecordStore>(new RecordStore(db));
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

base::Status RecordStore::Set(std::string_view key, const PublicKeyInfo& value) {
  if (db_ == nullptr) return Closed();
  auto json = EncodeJSON(value);
  if (!json) return base::Fail(json.error());
  leveldb::WriteOptions options;
  options.sync = true;
  return FromLevel(db_->Put(options, ToSlice(key), *json));
}

base::Status RecordStore::Delete(std::string_view key) {
  if (db_ == nullptr) return Closed();
  leveldb::WriteOptions options;
  options.sync = true;
  return FromLevel(db_->Delete(options, ToSlice(key)));
}

base::Status RecordStore::Range(const Visitor& visit) {
  if (db_ == nullptr) return Closed();
  // An iterator reads the state of the store as of its creation.
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const leveldb::Slice k = it->key();
    const leveldb::Slice v = it->value();
    if (auto st = visit(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size())); !st) {
      return st;
    }
  }
  return FromLevel(it->status());
}

base::Status RecordStore::Close() {
  delete db_;
  db_ = nullptr;
  return base::OK();
}

}  // namespace tandrel
