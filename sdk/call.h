// The call layer shared by the service clients: how a base::Context becomes
// a gRPC call context, and how a failed call becomes a base::Error.
//
// Thread safety: a CallContext belongs to the one call it was made for; the
// context it watches may be cancelled from any thread while the call runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "base/context.h"
#include "base/error.h"

namespace sdk {

// A grpc::ClientContext tied to a base::Context for the length of one call:
//  - the context's outgoing metadata become the call's metadata, keys in
//    lower case (the form gRPC requires on the wire);
//  - cancelling the context cancels the call, also while it is in flight,
//    and a context cancelled before the call starts makes the call fail at
//    once;
//  - the call has a deadline only when the context has one.
// Destroy it only after the call has returned.
class CallContext {
 public:
  explicit CallContext(const base::Context& ctx);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return &client_; }

  // The error of a finished call: "rpc error: code = <CodeName> desc =
  // <message>".  A call that ended because this context was cancelled or
  // ran out of time carries the context's own reason as the message.
  base::Error ToError(const grpc::Status& status) const;

 private:
  struct Canceller;  // shared with the cancellation callback

  base::Context ctx_;
  grpc::ClientContext client_;
  std::shared_ptr<Canceller> canceller_;
  uint64_t on_done_ = 0;
};

// The name of a status code as error texts show it: "OK", "Canceled",
// "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
// "AlreadyExists", "PermissionDenied", "ResourceExhausted",
// "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented",
// "Internal", "Unavailable", "DataLoss", "Unauthenticated"; any other
// number is written "Code(<n>)".
std::string CodeName(grpc::StatusCode code);

// "rpc error: code = <CodeName> desc = <message>".
base::Error RpcError(grpc::StatusCode code, std::string_view message);

// Checks outgoing metadata before it is sent (gRPC would abort the process
// on metadata it cannot send).  Keys, in lower case, must be non-empty and
// made of 0-9 a-z - _ . only; values of keys that do not end in "-bin" must
// be printable ASCII (0x20 to 0x7e).  The error is "rpc error: code =
// Internal desc = header key %q contains illegal characters not in
// [0-9a-z-_.]" or "... desc = header key %q contains value with
// non-printable ASCII characters".
base::Status CheckMetadata(const base::Metadata& md);

// Runs one unary call `method` (a generated stub method) with `req` on
// `ctx` and returns the decoded response or the call's error.  Metadata
// that cannot be sent fails the call before anything is sent.
template <typename Stub, typename Req, typename Resp>
base::Result<Resp> UnaryCall(const base::Context& ctx, Stub& stub,
                             grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                             const Req& req) {
  if (auto ok = CheckMetadata(ctx.Outgoing()); !ok) return std::unexpected(ok.error());
  CallContext call(ctx);
  Resp resp;
  grpc::Status status = (stub.*method)(call.get(), req, &resp);
  if (!status.ok()) return std::unexpected(call.ToError(status));
  return resp;
}

}  // namespace sdk
