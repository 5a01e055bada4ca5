// The peer of the key service's apply benchmark: synced Puts on a fresh
// LevelDB with default options, as the service's record store does them.
//
//   leveldb_sync_put put DIR COUNT THREADS KEY_BYTES VALUE_BYTES
//       COUNT synced Puts of distinct keys, spread over THREADS threads;
//       prints "puts_per_second X".
//   leveldb_sync_put load DIR < PAIRS
//       stores "key<TAB>value" lines (unsynced batches); prints "loaded N".
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<leveldb::DB> Open(const std::string& dir) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &db);
  if (!s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), s.ToString().c_str());
    std::exit(1);
  }
  return std::unique_ptr<leveldb::DB>(db);
}

int Put(const std::string& dir, long count, int threads, size_t key_bytes, size_t value_bytes) {
  auto db = Open(dir);
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  leveldb::WriteOptions sync;
  sync.sync = true;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::string key, value(value_bytes, 'v');
      for (long i; (i = next++) < count;) {
        key = "ssh-ed25519 " + std::to_string(i) + " ";
        key.resize(key_bytes, 'k');
        value[0] = static_cast<char>('a' + i % 26);
        if (!db->Put(sync, key, value).ok()) failed = true;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a Put failed\n");
    return 1;
  }
  std::printf("puts_per_second %.1f\n", static_cast<double>(count) / secs);
  return 0;
}

int Load(const std::string& dir) {
  auto db = Open(dir);
  leveldb::WriteBatch batch;
  long n = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    batch.Put(line.substr(0, tab), line.substr(tab + 1));
    if (++n % 1000 == 0) {
      if (!db->Write(leveldb::WriteOptions(), &batch).ok()) return 1;
      batch.Clear();
    }
  }
  leveldb::WriteOptions sync;
  sync.sync = true;
  if (!db->Write(sync, &batch).ok()) return 1;
  std::printf("loaded %ld\n", n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "put" && argc == 7) {
    return Put(argv[2], std::atol(argv[3]), std::atoi(argv[4]), std::strtoul(argv[5], nullptr, 10),
               std::strtoul(argv[6], nullptr, 10));
  }
  if (mode == "load" && argc == 3) return Load(argv[2]);
  std::fprintf(stderr, "usage: leveldb_sync_put put DIR COUNT THREADS KEY_BYTES VALUE_BYTES | load DIR\n");
  return 2;
}
