#include "keys/server_store.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <map>
#include <vector>

#include "test_util.h"

namespace tandrel {
namespace {

using testing::TempDir;

PublicKeyInfo Rec(std::string key, std::string status, Time t = Time{}) {
  return PublicKeyInfo{std::move(key), "uid", "dev", t, std::move(status)};
}

// Pairs visited by Range, in order.
std::vector<std::pair<std::string, std::string>> Walk(RecordStore& db) {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = db.Range([&](std::string_view k, std::string_view v) {
    out.emplace_back(std::string(k), std::string(v));
    return base::OK();
  });
  EXPECT_TRUE(st.has_value());
  return out;
}

class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = RecordStore::Open(dir_ / "db");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = std::move(*db);
  }

  TempDir dir_;
  std::unique_ptr<RecordStore> db_;
};

TEST_F(RecordStoreTest, GetSetDelete) {
  PublicKeyInfo got;
  auto found = db_->Get("ssh-rsa never", &got);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);

  ASSERT_TRUE(db_->Set("k", Rec("k", "pending")).has_value());
  ASSERT_TRUE(db_->Set("k", Rec("k", "grant")).has_value());
  found = db_->Get("k", &got);
  ASSERT_TRUE(found.has_value() && *found);
  EXPECT_EQ(got, Rec("k", "grant"));
  EXPECT_EQ(Walk(*db_).size(), 1u);

  ASSERT_TRUE(db_->Delete("k").has_value());
  ASSERT_TRUE(db_->Delete("k").has_value());  // absent: no error
  EXPECT_FALSE(*db_->Get("k", &got));
}

TEST_F(RecordStoreTest, KeysAreExactBytes) {
  ASSERT_TRUE(db_->Set("ssh-rsa A", Rec("ssh-rsa A", "grant")).has_value());
  PublicKeyInfo got;
  EXPECT_FALSE(*db_->Get(" ssh-rsa A", &got));
  EXPECT_FALSE(*db_->Get("ssh-rsa A\n", &got));
  ASSERT_TRUE(db_->Set(" ssh-rsa A", Rec(" ssh-rsa A", "pending")).has_value());
  EXPECT_EQ(Walk(*db_).size(), 2u);
}

TEST_F(RecordStoreTest, RangeOrderAndStoredForm) {
  EXPECT_TRUE(Walk(*db_).empty());
  ASSERT_TRUE(db_->Set("ssh-rsa B&C", Rec("ssh-rsa B&C", "grant", Time{1715248408, 0, 0})).has_value());
  ASSERT_TRUE(db_->Set("ssh-ed25519 A", Rec("ssh-ed25519 A", "pending", Time{1715248408, 5000, 0})).has_value());
  auto pairs = Walk(*db_);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "ssh-ed25519 A");
  EXPECT_EQ(pairs[1].first, "ssh-rsa B&C");
  EXPECT_EQ(pairs[0].second,
            R"({"publicKey":"ssh-ed25519 A","uid":"uid","deviceId":"dev","addTime":"2024-05-09T09:53:28.000005Z","status":"pending"})");
  EXPECT_EQ(pairs[1].second,
            R"({"publicKey":"ssh-rsa B\u0026C","uid":"uid","deviceId":"dev","addTime":"2024-05-09T09:53:28Z","status":"grant"})");
  PublicKeyInfo got;
  ASSERT_TRUE(*db_->Get("ssh-rsa B&C", &got));
  EXPECT_EQ(got.Publickey, "ssh-rsa B&C");
}

TEST_F(RecordStoreTest, RangeStopsAtVisitorError) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(db_->Set(k, Rec(k, "grant")).has_value());
  std::vector<std::string> seen;
  auto st = db_->Range([&](std::string_view k, std::string_view) -> base::Status {
    seen.emplace_back(k);
    if (k == "b") return base::Fail("stop here");
    return base::OK();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RecordStoreTest, RangeSeesTheStoreAsItStarted) {
  for (const char* k : {"a", "c", "e"}) ASSERT_TRUE(db_->Set(k, Rec(k, "grant")).has_value());
  std::map<std::string, std::string> seen;
  auto st = db_->Range([&](std::string_view k, std::string_view v) -> base::Status {
    seen[std::string(k)] = std::string(v);
    if (k == "a") {
      EXPECT_TRUE(db_->Delete("c").has_value());
      EXPECT_TRUE(db_->Set("b", Rec("b", "grant")).has_value());
      EXPECT_TRUE(db_->Set("e", Rec("e", "pending")).has_value());
    }
    return base::OK();
  });
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen.contains("c"));
  EXPECT_NE(seen["e"].find("\"grant\""), std::string::npos);
  EXPECT_EQ(Walk(*db_).size(), 3u);  // a, b, e
}

TEST(RecordStore, StoredValuesThatAreNotRecords) {
  TempDir dir;
  {
    leveldb::DB* raw = nullptr;
    leveldb::Options o;
    o.create_if_missing = true;
    ASSERT_TRUE(leveldb::DB::Open(o, dir / "db", &raw).ok());
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"array", "[]"}, {"number", "5"}, {"string", "\"ssh-rsa\""}, {"null", "null"},
             {"two", "{} {}"}, {"broken", "{\"publicKey\":"}, {"padded", " {\"status\":\"grant\"} \n"}}) {
      ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), k, v).ok());
    }
    delete raw;
  }
  auto db = RecordStore::Open(dir / "db");
  ASSERT_TRUE(db.has_value());
  for (const char* k : {"array", "number", "string", "two", "broken"}) {
    PublicKeyInfo got;
    auto found = (*db)->Get(k, &got);
    EXPECT_FALSE(found.has_value()) << k;
  }
  PublicKeyInfo got;
  auto found = (*db)->Get("null", &got);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  EXPECT_EQ(got, PublicKeyInfo{});
  found = (*db)->Get("padded", &got);
  ASSERT_TRUE(found.has_value() && *found);
  EXPECT_EQ(got.Status, "grant");
}

TEST(RecordStore, DirectoryBelongsToOneStore) {
  TempDir dir;
  auto first = RecordStore::Open(dir / "db");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = RecordStore::Open(dir / "db");
  ASSERT_FALSE(second.has_value());
  // The engine's own error, unchanged.
  EXPECT_EQ(second.error().text().rfind("IO error: lock " + (dir / "db") + "/LOCK", 0), 0u) << second.error().text();

  ASSERT_TRUE((*first)->Set("k", Rec("k", "grant")).has_value());
  ASSERT_TRUE((*first)->Close().has_value());
  PublicKeyInfo got;
  EXPECT_FALSE((*first)->Get("k", &got).has_value());  // closed
  EXPECT_FALSE((*first)->Set("k", Rec("k", "grant")).has_value());

  auto again = RecordStore::Open(dir / "db");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  auto found = (*again)->Get("k", &got);
  ASSERT_TRUE(found.has_value() && *found);  // survived the close
}

TEST(RecordStore, OpenFailureIsTheEnginesError) {
  TempDir dir;
  testing::WriteFile(dir / "file", "x");
  auto db = RecordStore::Open(dir / "file");
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().text().find(dir / "file"), std::string::npos) << db.error().text();
}

TEST(RecordStore, EncodingFailureWritesNothing) {
  TempDir dir;
  auto db = RecordStore::Open(dir / "db");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Set("k", Rec("k", "grant")).has_value());
  EXPECT_FALSE((*db)->Set("k", Rec("k", "pending", Time{INT64_MAX, 0, 0})).has_value());
  PublicKeyInfo got;
  ASSERT_TRUE(*(*db)->Get("k", &got));
  EXPECT_EQ(got.Status, "grant");
}

}  // namespace
}  // namespace tandrel
