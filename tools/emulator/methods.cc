/*
 * Holds the fixed tables behind method lookup and status code names. Methods() owns the one method
 * table; MethodOf reads it by position and FindMethod searches it by name. ParseStatusCode and
 * StatusCodeName share kCodes, so a code and its spellings need to be changed in one place only.
 */
#include "methods.h"

#include <google/protobuf/empty.pb.h>

#include <charconv>

#include "common/users.pb.h"
#include "sys/package_manager.pb.h"

namespace emulator {
namespace {

namespace sys = cloud::quorrel::apis::sys;
namespace common = cloud::quorrel::apis::common;

// Gives each message type a plain function with the same signature, so that the table can hold it
// as a function pointer.
template <typename T>
std::unique_ptr<google::protobuf::Message> New() {
  return std::make_unique<T>();
}

struct CodeName {
  grpc::StatusCode code;
  std::string_view upper;  // NOT_FOUND
  std::string_view camel;  // NotFound
};

// The two spellings can differ in more than case: "CANCELLED" has two Ls, "Canceled" one, and
// "Cancelled" matches neither.
constexpr CodeName kCodes[] = {
    {grpc::StatusCode::OK, "OK", "OK"},
    {grpc::StatusCode::CANCELLED, "CANCELLED", "Canceled"},
    {grpc::StatusCode::UNKNOWN, "UNKNOWN", "Unknown"},
    {grpc::StatusCode::INVALID_ARGUMENT, "INVALID_ARGUMENT", "InvalidArgument"},
    {grpc::StatusCode::DEADLINE_EXCEEDED, "DEADLINE_EXCEEDED", "DeadlineExceeded"},
    {grpc::StatusCode::NOT_FOUND, "NOT_FOUND", "NotFound"},
    {grpc::StatusCode::ALREADY_EXISTS, "ALREADY_EXISTS", "AlreadyExists"},
    {grpc::StatusCode::PERMISSION_DENIED, "PERMISSION_DENIED", "PermissionDenied"},
    {grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED", "ResourceExhausted"},
    {grpc::StatusCode::FAILED_PRECONDITION, "FAILED_PRECONDITION", "FailedPrecondition"},
    {grpc::StatusCode::ABORTED, "ABORTED", "Aborted"},
    {grpc::StatusCode::OUT_OF_RANGE, "OUT_OF_RANGE", "OutOfRange"},
    {grpc::StatusCode::UNIMPLEMENTED, "UNIMPLEMENTED", "Unimplemented"},
    {grpc::StatusCode::INTERNAL, "INTERNAL", "Internal"},
    {grpc::StatusCode::UNAVAILABLE, "UNAVAILABLE", "Unavailable"},
    {grpc::StatusCode::DATA_LOSS, "DATA_LOSS", "DataLoss"},
    {grpc::StatusCode::UNAUTHENTICATED, "UNAUTHENTICATED", "Unauthenticated"},
};

}  // namespace

// The table is built on the first call, which C++ makes safe among threads, and is not changed
// afterwards, so pointers into it stay valid. Its rows must keep the order of MethodId, because
// MethodOf uses the id as the index.
const std::vector<Method>& Methods() {
  static const std::vector<Method> methods = {
      {MethodId::kInstall, "Install", "/cloud.quorrel.apis.sys.PackageManager/Install",
       New<sys::InstallRequest>, New<google::protobuf::Empty>},
      {MethodId::kUninstall, "Uninstall", "/cloud.quorrel.apis.sys.PackageManager/Uninstall",
       New<sys::UninstallRequest>, New<google::protobuf::Empty>},
      {MethodId::kResume, "Resume", "/cloud.quorrel.apis.sys.PackageManager/Resume",
       New<sys::AppInstance>, New<google::protobuf::Empty>},
      {MethodId::kQueryApplication, "QueryApplication",
       "/cloud.quorrel.apis.sys.PackageManager/QueryApplication", New<sys::QueryApplicationRequest>,
       New<sys::QueryApplicationResponse>},
      {MethodId::kQueryUserInfo, "QueryUserInfo", "/cloud.quorrel.apis.common.UserManager/QueryUserInfo",
       New<common::UserID>, New<common::UserInfo>},
  };
  return methods;
}

// kResume has the value 2 and so gives the third row. The index is not checked: a new MethodId
// needs its row at the same position.
const Method& MethodOf(MethodId id) { return Methods()[static_cast<size_t>(id)]; }

const Method* FindMethod(std::string_view name) {
  for (const Method& m : Methods()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Tries a number first, then the names. "5" is consumed whole and gives NOT_FOUND; "17" and "-1"
// are numbers out of range and give nullopt. "5x" leaves a rest, so it goes on to the names and
// matches none, as does empty text.
std::optional<grpc::StatusCode> ParseStatusCode(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (n >= 0 && n <= 16) return static_cast<grpc::StatusCode>(n);
    return std::nullopt;
  }
  for (const CodeName& c : kCodes) {
    if (text == c.upper || text == c.camel) return c.code;
  }
  return std::nullopt;
}

// A value that is not in the table is shown as UNKNOWN, so the result is never empty.
std::string_view StatusCodeName(grpc::StatusCode code) {
  for (const CodeName& c : kCodes) {
    if (c.code == code) return c.upper;
  }
  return "UNKNOWN";
}

}  // namespace emulator
