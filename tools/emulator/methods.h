// The five system API methods that the emulator serves, and gRPC status code
// names.
//
// Thread safety: immutable tables; every function may be called from any
// thread.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

enum class MethodId { kInstall, kUninstall, kResume, kQueryApplication, kQueryUserInfo };

struct Method {
  MethodId id;
  std::string_view name;  // "Install", as scenarios and call records name it
  std::string_view path;  // "/cloud.quorrel.apis.sys.PackageManager/Install"
  // Fresh, empty messages of the request and response types.
  std::unique_ptr<google::protobuf::Message> (*new_request)();
  std::unique_ptr<google::protobuf::Message> (*new_response)();
};

// Every method, in the order above.
const std::vector<Method>& Methods();
const Method& MethodOf(MethodId id);
// The method named `name` ("Install"), if there is one.
const Method* FindMethod(std::string_view name);

// "NOT_FOUND" or "NotFound" or "5" to the code; nullopt for anything else.
std::optional<grpc::StatusCode> ParseStatusCode(std::string_view text);
// The code's upper-case name, "NOT_FOUND".
std::string_view StatusCodeName(grpc::StatusCode code);

}  // namespace emulator
