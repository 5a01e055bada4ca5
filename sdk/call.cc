/*
 * Carries metadata, deadline and cancellation from a base::Context into a gRPC call, and turns the
 * call's status back into an error text. The CallContext constructor sets up the client context
 * and registers a cancellation callback, and the destructor undoes the registration. Both sides
 * share a Canceller, whose mutex orders a late cancel against destruction. CheckMetadata is meant
 * to run before a CallContext is built, as the constructor copies metadata in without checking it.
 */
#include "sdk/call.h"

#include <chrono>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"

namespace sdk {

// The cancellation callback may run on another thread at any time, even
// after RemoveOnDone (the context hands callbacks out before running them),
// so it reaches the ClientContext only through this guarded pointer, which
// the CallContext clears before the ClientContext goes away.
struct CallContext::Canceller {
  std::mutex mu;
  grpc::ClientContext* client = nullptr;

  void Cancel() {
    // Held across TryCancel, so the destructor, which takes the same lock, waits until a running
    // cancel has finished with the ClientContext.
    std::lock_guard<std::mutex> lock(mu);
    if (client != nullptr) client->TryCancel();
  }
};

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through, and CheckMetadata
// refuses them in a key.
std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

CallContext::CallContext(const base::Context& ctx) : ctx_(ctx), canceller_(std::make_shared<Canceller>()) {
  for (const auto& [key, value] : ctx_.Outgoing()) client_.AddMetadata(Lower(key), value);
  if (auto deadline = ctx_.Deadline()) {
    // gRPC takes wall-clock deadlines; carry the time left over.
    client_.set_deadline(std::chrono::system_clock::now() + (*deadline - base::Clock::now()));
  }
  // Must come before OnDone. A callback that runs at once would otherwise find a null pointer and
  // the cancellation would be lost.
  canceller_->client = &client_;
  // Runs at once, on this thread, if the context is already cancelled;
  // TryCancel before the call starts makes the call fail as cancelled.
  on_done_ = ctx_.OnDone([c = canceller_] { c->Cancel(); });
}

CallContext::~CallContext() {
  // A callback already handed out may still run after this. It holds its own reference to the
  // Canceller, finds `client` null once the lines below have run, and does nothing.
  ctx_.RemoveOnDone(on_done_);
  std::lock_guard<std::mutex> lock(canceller_->mu);
  canceller_->client = nullptr;
}

base::Error CallContext::ToError(const grpc::Status& status) const {
  const grpc::StatusCode code = status.error_code();
  // The status is replaced only when this context has really ended. A DEADLINE_EXCEEDED that the
  // server reports while the context is live keeps its own message.
  if ((code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) && ctx_.Done()) {
    std::string reason = ctx_.Err();
    // The reason decides the code by exact text, so this literal must match what Context::Err
    // returns. A call that gRPC reports as CANCELLED after the context's deadline passed becomes
    // "DeadlineExceeded".
    return RpcError(reason == "context deadline exceeded" ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                          : grpc::StatusCode::CANCELLED,
                    reason);
  }
  return RpcError(code, status.error_message());
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A status can carry a number outside the enum; 42 becomes "Code(42)".
    default: return fmt::format("Code({})", static_cast<int>(code));
  }
}

base::Status CheckMetadata(const base::Metadata& md) {
  for (const auto& [key, value] : md) {
    const std::string k = Lower(key);
    bool legal_key = !k.empty();
    for (char c : k) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.')) legal_key = false;
    }
    if (!legal_key) {
      return base::Fail(RpcError(grpc::StatusCode::INTERNAL,
                                 fmt::format("header key {} contains illegal characters not in [0-9a-z-_.]",
                                             base::Quote(k))));
    }
    // The size test keeps `size() - 4` from wrapping on short keys. Values of "-bin" keys may hold
    // arbitrary bytes, so they are not examined.
    if (k.size() >= 4 && k.compare(k.size() - 4, 4, "-bin") == 0) continue;
    for (unsigned char c : value) {
      // A tab or any byte of a UTF-8 sequence beyond ASCII is refused, while an empty value
      // passes. The error names the key but does not repeat the value.
      if (c < 0x20 || c > 0x7e) {
        return base::Fail(RpcError(grpc::StatusCode::INTERNAL,
                                   fmt::format("header key {} contains value with non-printable ASCII characters",
                                               base::Quote(k))));
      }
    }
  }
  return base::OK();
}

// The code survives only as text: NOT_FOUND with "no app" becomes "rpc error: code = NotFound desc
// = no app".
base::Error RpcError(grpc::StatusCode code, std::string_view message) {
  return base::Error(fmt::format("rpc error: code = {} desc = {}", CodeName(code), message));
}

}  // namespace sdk
