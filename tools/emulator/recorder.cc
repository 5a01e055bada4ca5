/*
 * Turns each CallRecord into a line of JSON, numbers it and appends it to the file that Open
 * prepared. The line is built without the lock; numbering and writing then share one lock, so
 * lines stand in the file in the order of their seq. A failed write is logged and does not fail
 * the call.
 */
#include "recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/logger.h"

namespace emulator {
namespace {

std::string NowRfc3339() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r fills a local tm; Append calls this before it takes its lock, so gmtime's shared
  // buffer would not do.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, ms);
}

}  // namespace

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up give a valid index: 0xaf gives 10 and 15, hence "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

base::Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& path) {
  // -1 stands for "no file"; Append and the destructor both test for it.
  int fd = -1;
  if (!path.empty()) {
    // O_APPEND keeps the records of earlier runs and puts every write at the current end of the
    // file.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  }
  return std::unique_ptr<Recorder>(new Recorder(fd));
}

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t Recorder::Append(const CallRecord& r) {
  using nlohmann::json;
  json line = json::object();
  line["time"] = NowRfc3339();
  line["method"] = r.method;
  line["path"] = r.path;
  line["raw_hex"] = Hex(r.raw);
  // Empty text is the only sign of a failed decode, so a request without fields must come as "{}".
  if (r.request_json.empty()) {
    line["request"] = nullptr;
    line["decode_error"] = r.decode_error;
  } else {
    // With exceptions off, malformed text gives a discarded value instead of a throw.
    line["request"] = json::parse(r.request_json, nullptr, false);
  }
  json md = json::array();
  for (const auto& [k, v] : r.metadata) md.push_back(json::array({k, v}));
  line["metadata"] = md;
  line["authority"] = r.authority;
  line["peer"] = r.peer;
  line["peer_identity"] = r.peer_identity;

  std::lock_guard<std::mutex> lock(mu_);
  line["seq"] = ++seq_;
  if (fd_ >= 0) {
    // Invalid UTF-8 (a binary metadata value) is replaced, never fatal.
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const char* p = text.data();
    size_t n = text.size();
    // write may take only part of the line; the loop goes on with the rest and retries after a
    // signal. Any other error gives up on this line, but its number stays used.
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        base::Logf("call record not written: {}", base::ErrnoText(errno));
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  return seq_;
}

}  // namespace emulator
