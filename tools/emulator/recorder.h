// Recorder: the record of every call, one JSON object per line, appended to
// a file with one write per call so that a reader sees whole lines while the
// emulator runs.
//
// A line, written when the call arrives (before any delay or reply):
//   {"seq": 1,                          // 1, 2, ... in order of arrival
//    "time": "2025-05-09T09:53:28.123Z",
//    "method": "Install",
//    "path": "/cloud.quorrel.apis.sys.PackageManager/Install",
//    "raw_hex": "0a03...",              // the request's bytes as received
//    "request": {"url": "..."},         // decoded, protobuf JSON names;
//                                       // null when the bytes do not decode
//    "decode_error": "...",             // only when they do not
//    "metadata": [["x-qm-user-id", "u1"], ...],  // every pair received
//    "authority": "localhost",
//    "peer": "...",                     // the transport's peer address
//    "peer_identity": ["..."]}          // the client certificate's names
//
// Thread safety: Append may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace emulator {

struct CallRecord {
  std::string method;
  std::string path;
  std::string raw;
  std::string request_json;  // empty when the request did not decode
  std::string decode_error;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string authority;
  std::string peer;
  std::vector<std::string> peer_identity;
};

class Recorder {
 public:
  // Appends to `path`, creating it.  An empty path records nothing (calls
  // are still numbered).
  static base::Result<std::unique_ptr<Recorder>> Open(const std::string& path);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Numbers the call and appends its line.  Returns the number.
  uint64_t Append(const CallRecord& record);

 private:
  explicit Recorder(int fd) : fd_(fd) {}

  std::mutex mu_;
  int fd_;
  uint64_t seq_ = 0;
};

// Lower-case hex digits of `bytes`.
std::string Hex(const std::string& bytes);

}  // namespace emulator
