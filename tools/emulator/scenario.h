// Scenario: the emulator's configuration and test script, read from a JSON
// file at start and again on SIGHUP.
//
//   {
//     "admins": ["uid-1"],                 // QueryUserInfo answers ROLE_ADMIN
//     "install": {                         // the device's own Install
//       "appid": "com.example.demo",       // id of an install without appid
//       "installing_ms": 500,              // time spent Installing
//       "reply": "installed",              // or "downloaded": answer earlier
//       "chunk_bytes": 65536,              // read size of the download ...
//       "chunk_delay_ms": 0,               // ... and pause after each read
//       "idle_timeout_ms": 30000           // a stalled download fails
//     },
//     "apps": [ {AppInfo as JSON} ],       // replaces the device's records
//     "methods": {                         // per method, a list of steps
//       "QueryApplication": [
//         {"reply": {"infoList": [{"appid": "a", "status": 9}]}},
//         {"error": {"code": "NOT_FOUND", "message": "gone"}, "delay_ms": 50},
//         {"reply_hex": "0a00"},
//         {"device": true}
//       ]
//     }
//   }
//
// Every member is optional; unknown members are errors.  A step is one of
// "reply" (the response message as protobuf JSON), "reply_hex" (the
// response's wire bytes, sent as they are), "error" (code as a number, as
// "NOT_FOUND" or as "NotFound"; message) or "device" (the device's own
// behaviour), with an optional "delay_ms" before it acts.  A method's steps
// are used one per call in order and the last one repeats; a single step may
// be given without the list.  A method without steps behaves as the device.
// On a reload, admins, install settings and steps are replaced (every method
// starts again from its first step); the device's records are replaced only
// when the new scenario has "apps".
//
// Thread safety: Scenario is a value.  Script is safe for concurrent use.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device.h"
#include "install.h"
#include "methods.h"

namespace emulator {

struct Step {
  enum class Kind { kDevice, kReply, kError };
  Kind kind = Kind::kDevice;
  std::string reply;  // the response's wire bytes (kReply)
  grpc::StatusCode code = grpc::StatusCode::OK;  // kError
  std::string message;                           // kError
  std::chrono::milliseconds delay{0};
};

struct Scenario {
  std::set<std::string> admins;
  InstallSettings install;
  std::optional<std::vector<AppInfo>> apps;
  std::map<MethodId, std::vector<Step>> steps;
};

base::Result<Scenario> ParseScenario(std::string_view json_text);
base::Result<Scenario> LoadScenario(const std::string& path);

// Hands out each method's steps in order; the last one repeats.
class Script {
 public:
  // Replaces all steps and starts every method from its first step.
  void Reset(std::map<MethodId, std::vector<Step>> steps);
  // The step for the next call of `m` (the device's own when it has none).
  Step Next(MethodId m);

 private:
  std::mutex mu_;
  std::map<MethodId, std::vector<Step>> steps_;
  std::map<MethodId, size_t> next_;
};

}  // namespace emulator
