/*
 * Drives RecordStore against a real LevelDB database in a temporary directory, checking exact
 * keys, the stored JSON, iteration, the count of pending records per user and opening and closing.
 * The fixture opens a new store for each of its tests, while the plain tests at the end open their
 * own because they prepare or share the directory. Wherever counts could drift, PendingCount is
 * compared with a count made by walking and decoding the stored values. LevelDB lets one opener at
 * a time hold a directory, so raw access to it happens before the store opens or after it has
 * closed.
 */
#include "keys/server_store.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "test_util.h"

namespace tandrel {
namespace {

using testing::TempDir;

// The fixed "uid" and "dev" reappear in the JSON that RangeOrderAndStoredForm expects, so changing
// them here breaks that test.
PublicKeyInfo Rec(std::string key, std::string status, Time t = Time{}) {
  return PublicKeyInfo{std::move(key), "uid", "dev", t, std::move(status)};
}

// Pairs visited by Range, in order.
std::vector<std::pair<std::string, std::string>> Walk(RecordStore& db) {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = db.Range([&](std::string_view k, std::string_view v) {
    // Key and value are copied, so the result does not depend on the views once the visitor has
    // returned.
    out.emplace_back(std::string(k), std::string(v));
    return base::OK();
  });
  // EXPECT, since gtest's ASSERT macros need a function returning void.
  EXPECT_TRUE(st.has_value());
  return out;
}

class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = RecordStore::Open(dir_ / "db");
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
    // db_.
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = std::move(*db);
  }

  // Declared before db_ and therefore destroyed after it: the store is gone before its directory
  // is removed.
  TempDir dir_;
  std::unique_ptr<RecordStore> db_;
};

TEST_F(RecordStoreTest, GetSetDelete) {
  PublicKeyInfo got;
  // Get answers on two levels: the result says whether the lookup worked, the bool in it whether
  // the key exists. An absent key is a successful lookup holding false.
  auto found = db_->Get("ssh-rsa never", &got);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);

  ASSERT_TRUE(db_->Set("k", Rec("k", "pending")).has_value());
  // A second Set on the same key replaces the record, which the walk below confirms by finding one
  // pair and not two.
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
  // Neither a leading space nor a trailing newline is trimmed, so both lookups miss although the
  // key differs by one byte.
  EXPECT_FALSE(*db_->Get(" ssh-rsa A", &got));
  EXPECT_FALSE(*db_->Get("ssh-rsa A\n", &got));
  ASSERT_TRUE(db_->Set(" ssh-rsa A", Rec(" ssh-rsa A", "pending")).has_value());
  EXPECT_EQ(Walk(*db_).size(), 2u);
}

TEST_F(RecordStoreTest, RangeOrderAndStoredForm) {
  EXPECT_TRUE(Walk(*db_).empty());
  // Inserted in reverse of the expected order: keys come back sorted by bytes, and "ssh-e"
  // precedes "ssh-r".
  ASSERT_TRUE(db_->Set("ssh-rsa B&C", Rec("ssh-rsa B&C", "grant", Time{1715248408, 0, 0})).has_value());
  ASSERT_TRUE(db_->Set("ssh-ed25519 A", Rec("ssh-ed25519 A", "pending", Time{1715248408, 5000, 0})).has_value());
  auto pairs = Walk(*db_);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "ssh-ed25519 A");
  EXPECT_EQ(pairs[1].first, "ssh-rsa B&C");
  // The second field of Time is nanoseconds: 5000 of them print as .000005, with trailing zeros
  // dropped. The other record has none and prints no fraction at all.
  EXPECT_EQ(pairs[0].second,
            R"({"publicKey":"ssh-ed25519 A","uid":"uid","deviceId":"dev","addTime":"2024-05-09T09:53:28.000005Z","status":"pending"})");
  // The ampersand is escaped inside the JSON value only. The database key keeps the raw byte, and
  // Get turns the escape back into "&".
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
    // The visitor's error ends the walk and becomes Range's own result, text unchanged. "b" is
    // already in seen by then, and "c" is never visited.
    if (k == "b") return base::Fail("stop here");
    return base::OK();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Range reads a snapshot. The visitor changes the store while at "a", yet the walk still yields a,
// c and e with their old values. Because the writes come from inside the visitor, Range must not
// hold a lock that Set or Delete waits for.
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
  // "e" was rewritten as pending before the walk reached it, so finding "grant" shows that the
  // value, and not just the key, comes from the snapshot.
  EXPECT_NE(seen["e"].find("\"grant\""), std::string::npos);
  EXPECT_EQ(Walk(*db_).size(), 3u);  // a, b, e
}

// Like Rec, but with the user chosen by the caller, for the tests that count by user.
PublicKeyInfo By(std::string key, std::string uid, std::string status) {
  return PublicKeyInfo{std::move(key), std::move(uid), "dev", Time{}, std::move(status)};
}

// The pending records of `uid`, counted by walking the store.
size_t WalkedPending(RecordStore& db, const std::string& uid) {
  size_t n = 0;
  for (const auto& [k, v] : Walk(db)) {
    PublicKeyInfo r;
    // A value that fails to decode is skipped, the same rule the store follows when it counts on
    // opening.
    if (DecodeJSON(v, JSONInput::kExactlyOne, &r) && r.Status == kStatusPending && r.Uid == uid) ++n;
  }
  return n;
}

TEST_F(RecordStoreTest, PendingCountsFollowEveryWrite) {
  // The steps run in order on one store, so each row's counts include the effect of the rows above
  // it. Inserting or moving a row changes the numbers after it.
  struct Step {
    const char* what;
    std::function<bool()> write;  // true: it succeeded
    size_t alice, bob;            // the counts after it
    bool fails = false;
  };
  auto set = [&](std::string key, std::string uid, std::string status) {
    // Captures by copy, because the returned function runs after this call's parameters are gone.
    return [=, this] { return db_->Set(key, By(key, uid, status)).has_value(); };
  };
  // A write must take the old record out of its owner's count before adding the new one. When bob
  // applies k1, alice drops from 2 to 1 and bob rises from 0 to 1. In the last row k4 stays bob's:
  // had the counts moved before encoding failed, they would read 1 and 0 instead of 0 and 1.
  const Step steps[] = {
      {"alice applies k1", set("k1", "alice", "pending"), 1, 0},
      {"alice applies k2", set("k2", "alice", "pending"), 2, 0},
      {"alice applies k1 again", set("k1", "alice", "pending"), 2, 0},
      {"bob applies k1: the record is his", set("k1", "bob", "pending"), 1, 1},
      {"k1 granted", set("k1", "bob", "grant"), 1, 0},
      {"k2 given another status", set("k2", "alice", "other"), 0, 0},
      {"alice applies k3", set("k3", "alice", "pending"), 1, 0},
      {"k3 deleted", [this] { return db_->Delete("k3").has_value(); }, 0, 0},
      {"an absent key deleted", [this] { return db_->Delete("k9").has_value(); }, 0, 0},
      {"bob applies k4", set("k4", "bob", "pending"), 0, 1},
      {"an encoding failure writes and counts nothing",
       [this] { return db_->Set("k4", PublicKeyInfo{"k4", "alice", "d", Time{INT64_MAX, 0, 0}, "pending"}).has_value(); },
       0, 1, /*fails=*/true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(step.write(), !step.fails) << step.what;
    EXPECT_EQ(db_->PendingCount("alice"), step.alice) << step.what;
    EXPECT_EQ(db_->PendingCount("bob"), step.bob) << step.what;
  }
  // Opening counts what is stored; a value that does not decode counts as no record.
  ASSERT_TRUE(db_->Set("k5", By("k5", "alice", "pending")).has_value());
  // Releases LevelDB's lock on the directory, without which the raw open below would fail.
  ASSERT_TRUE(db_->Close().has_value());
  {
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), dir_ / "db", &raw).ok());
    // The user and status would match, but addTime is a number where the stored form has a string,
    // so the value does not decode. Counting it would give alice 2.
    ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), "bad", R"({"uid":"alice","status":"pending","addTime":1})").ok());
    // Deleting the handle closes the database and frees the lock for the reopening below.
    delete raw;
  }
  auto again = RecordStore::Open(dir_ / "db");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // This one is k5, and bob's is k4. k1 is granted, k2 has another status and k3 was deleted.
  EXPECT_EQ((*again)->PendingCount("alice"), 1u);
  EXPECT_EQ((*again)->PendingCount("bob"), 1u);
  EXPECT_EQ((*again)->PendingCount("nobody"), 0u);
}

TEST_F(RecordStoreTest, SetBoundedRefusesAUserOverTheBound) {
  for (const char* k : {"a0", "a1", "a2"}) ASSERT_TRUE(*db_->SetBounded(k, By(k, "alice", "pending"), 3)) << k;
  PublicKeyInfo got;
  // A refusal is not an error: the result has a value and that value is false. With a0, a1 and a2
  // pending, a fourth record would pass the bound of 3.
  auto written = db_->SetBounded("a3", By("a3", "alice", "pending"), 3);
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(*written);
  EXPECT_FALSE(*db_->Get("a3", &got)) << "a refused record was stored";
  EXPECT_EQ(db_->PendingCount("alice"), 3u);
  // Her own pending key again, another user, a record that is not pending:
  // all taken.
  EXPECT_TRUE(*db_->SetBounded("a0", By("a0", "alice", "pending"), 3));
  EXPECT_TRUE(*db_->SetBounded("a3", By("a3", "bob", "pending"), 3));
  // Only pending records use up the bound, so a granted one is written while alice is still at 3.
  EXPECT_TRUE(*db_->SetBounded("a4", By("a4", "alice", "grant"), 3));
  // A place freed is a place to take.
  ASSERT_TRUE(db_->Delete("a1").has_value());
  // Deleting a1 brought her count to 2, and a5 takes it back to 3.
  EXPECT_TRUE(*db_->SetBounded("a5", By("a5", "alice", "pending"), 3));
  EXPECT_EQ(db_->PendingCount("alice"), 3u);
  EXPECT_EQ(WalkedPending(*db_, "alice"), 3u);
}

TEST_F(RecordStoreTest, ConcurrentWritesKeepCountsExact) {
  // Writers race on a few keys with every kind of change.
  std::vector<std::thread> threads;
  // Over any twelve successive values of i a thread meets all twelve pairs of key and kind of
  // write, since 3 and 4 share no factor. Four threads of 40 steps make 160 writes on three keys.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string key = "k" + std::to_string((i + t) % 3);
        switch ((i * 7 + t) % 4) {
          case 0: (void)db_->Set(key, By(key, "alice", "pending")); break;
          case 1: (void)db_->Set(key, By(key, "bob", "pending")); break;
          case 2: (void)db_->Set(key, By(key, "bob", "grant")); break;
          case 3: (void)db_->Delete(key); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The final records depend on how the threads interleaved, so the expected number comes from the
  // store's content and not from a constant.
  EXPECT_EQ(db_->PendingCount("alice"), WalkedPending(*db_, "alice"));
  EXPECT_EQ(db_->PendingCount("bob"), WalkedPending(*db_, "bob"));

  // Many applications of one user at once: exactly the bound is taken.
  threads.clear();
  // Forty attempts on forty different keys, with a bound of 10. Check and write must be one step:
  // if two threads could both see 9 and then both write, 11 would be taken.
  std::atomic<int> taken{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string key = "c" + std::to_string(t) + "-" + std::to_string(i);
        if (auto w = db_->SetBounded(key, By(key, "carol", "pending"), 10); w && *w) ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, 10);
  EXPECT_EQ(WalkedPending(*db_, "carol"), 10u);
  EXPECT_EQ(db_->PendingCount("carol"), 10u);
}

TEST(RecordStore, StoredValuesThatAreNotRecords) {
  TempDir dir;
  {
    leveldb::DB* raw = nullptr;
    leveldb::Options o;
    // LevelDB does not create a missing database by default.
    o.create_if_missing = true;
    ASSERT_TRUE(leveldb::DB::Open(o, dir / "db", &raw).ok());
    // Written through LevelDB directly, since Set would only store properly encoded records.
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"array", "[]"}, {"number", "5"}, {"string", "\"ssh-rsa\""}, {"null", "null"},
             {"two", "{} {}"}, {"broken", "{\"publicKey\":"}, {"padded", " {\"status\":\"grant\"} \n"}}) {
      ASSERT_TRUE(raw->Put(leveldb::WriteOptions(), k, v).ok());
    }
    delete raw;
  }
  auto db = RecordStore::Open(dir / "db");
  // Opening succeeds even though several of the values cannot be decoded; the failure shows up
  // only when such a key is read.
  ASSERT_TRUE(db.has_value());
  for (const char* k : {"array", "number", "string", "two", "broken"}) {
    PublicKeyInfo got;
    auto found = (*db)->Get(k, &got);
    // Valid JSON of the wrong kind, two values in a row and a truncated object all give an error,
    // not a false "absent".
    EXPECT_FALSE(found.has_value()) << k;
  }
  PublicKeyInfo got;
  auto found = (*db)->Get("null", &got);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  // JSON null counts as a record with every field at its default, so the key is found.
  EXPECT_EQ(got, PublicKeyInfo{});
  // Whitespace around the one value is accepted, unlike the second value in "two".
  found = (*db)->Get("padded", &got);
  ASSERT_TRUE(found.has_value() && *found);
  EXPECT_EQ(got.Status, "grant");
}

TEST(RecordStore, DirectoryBelongsToOneStore) {
  TempDir dir;
  auto first = RecordStore::Open(dir / "db");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The lock also holds against a second open within the same process.
  auto second = RecordStore::Open(dir / "db");
  // The rfind call from position 0 below is a prefix test: the rest of the message is left to the
  // engine.
  ASSERT_FALSE(second.has_value());
  // The engine's own error, unchanged.
  EXPECT_EQ(second.error().text().rfind("IO error: lock " + (dir / "db") + "/LOCK", 0), 0u) << second.error().text();

  ASSERT_TRUE((*first)->Set("k", Rec("k", "grant")).has_value());
  ASSERT_TRUE((*first)->Close().has_value());
  PublicKeyInfo got;
  // A closed store answers with errors while the object itself still exists.
  EXPECT_FALSE((*first)->Get("k", &got).has_value());  // closed
  EXPECT_FALSE((*first)->Set("k", Rec("k", "grant")).has_value());

  // Close alone released the lock, as first has not been destroyed yet.
  auto again = RecordStore::Open(dir / "db");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  auto found = (*again)->Get("k", &got);
  ASSERT_TRUE(found.has_value() && *found);  // survived the close
}

TEST(RecordStore, OpenFailureIsTheEnginesError) {
  TempDir dir;
  // A regular file stands where the database directory should be, so the engine cannot open it.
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
  // A time of INT64_MAX seconds cannot be encoded. Encoding has to come before the write, so the
  // earlier "grant" record stays as it was.
  EXPECT_FALSE((*db)->Set("k", Rec("k", "pending", Time{INT64_MAX, 0, 0})).has_value());
  PublicKeyInfo got;
  ASSERT_TRUE(*(*db)->Get("k", &got));
  EXPECT_EQ(got.Status, "grant");
}

}  // namespace
}  // namespace tandrel
