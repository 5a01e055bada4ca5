/*
 * Turns each raw call into a recorded, scripted and finished reply. Handle runs on gRPC's thread:
 * it gathers what the answer needs into a shared Call, appends the record, takes the script's step
 * and starts a detached thread. There Answer waits out the delay and either sends the scripted
 * outcome or asks DeviceReply, which works on the shared device. The response buffer must be
 * filled before the reactor is finished, and the reactor is finished exactly once per call.
 */
#include "services.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/logger.h"

namespace emulator {

namespace sys = cloud::quorrel::apis::sys;
namespace common = cloud::quorrel::apis::common;

namespace {

std::string Bytes(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A string_ref carries a length and need not end in a zero byte, so both are passed on; the copy
// lets the record outlive the call.
std::string Str(grpc::string_ref r) { return std::string(r.data(), r.size()); }

}  // namespace

// One call in progress.  ctx, response and reactor belong to gRPC and may be
// used only until the reactor is finished.
struct Handler::Call {
  // Used by the answering thread after Handle has returned, so it must point to an entry that
  // stays in place.
  const Method* method;
  uint64_t seq;
  Step step;
  std::unique_ptr<google::protobuf::Message> request;  // null: did not decode
  InstallSettings install;
  grpc::CallbackServerContext* ctx;
  grpc::ByteBuffer* response;
  grpc::ServerUnaryReactor* reactor;

  // The slice copies the bytes, so a temporary string may be passed.
  void Reply(const std::string& bytes) {
    grpc::Slice slice(bytes);
    *response = grpc::ByteBuffer(&slice, 1);
  }
};

void Handler::SetInstallSettings(const InstallSettings& settings) {
  std::lock_guard<std::mutex> lock(mu_);
  install_ = settings;
}

grpc::ServerUnaryReactor* Handler::Handle(MethodId id, grpc::CallbackServerContext* ctx,
                                          const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
  auto call = std::make_shared<Call>();
  call->method = &MethodOf(id);
  call->ctx = ctx;
  call->response = response;
  call->reactor = ctx->DefaultReactor();
  {
    // The copy fixes the settings for this call; a later SetInstallSettings does not reach an
    // install already under way.
    std::lock_guard<std::mutex> lock(mu_);
    call->install = install_;
  }

  CallRecord rec;
  rec.method = std::string(call->method->name);
  rec.path = std::string(call->method->path);
  rec.raw = Bytes(*request);
  auto msg = call->method->new_request();
  // The request is kept even when printing it as JSON fails: decode_error is then set in the
  // record, yet the device still answers from the decoded message.
  if (msg->ParseFromString(rec.raw)) {
    google::protobuf::util::JsonPrintOptions opts;
    auto st = google::protobuf::util::MessageToJsonString(*msg, &rec.request_json, opts);
    if (!st.ok()) rec.decode_error = std::string(st.message());
    call->request = std::move(msg);
  } else {
    rec.decode_error = "the request does not decode as " + msg->GetTypeName();
  }
  for (const auto& [k, v] : ctx->client_metadata()) rec.metadata.emplace_back(Str(k), Str(v));
  rec.authority = Str(ctx->ExperimentalGetAuthority());
  rec.peer = ctx->peer();
  if (auto auth = ctx->auth_context()) {
    for (const auto& name : auth->GetPeerIdentity()) rec.peer_identity.push_back(Str(name));
  }
  // Recording comes before the step is chosen, so calls that a script answers are logged too, and
  // seq is ready for naming the package file.
  call->seq = recorder_.Append(rec);
  call->step = script_.Next(id);

  // The lambda's shared_ptr keeps the Call alive once Handle returns. The thread may finish the
  // reactor before the return below, which gRPC allows.
  std::thread([this, call] { Answer(*call); }).detach();
  return call->reactor;
}

void Handler::Answer(Call& call) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + call.step.delay;
  // Sleeps in slices of at most 20 ms to notice a cancelled client early: a 50 ms delay takes
  // about 20, 20 and 10. With no delay the loop, and its cancellation check, is skipped.
  while (Clock::now() < until) {
    if (call.ctx->IsCancelled()) {
      call.reactor->Finish({grpc::StatusCode::CANCELLED, "cancelled"});
      return;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
  }
  switch (call.step.kind) {
    case Step::Kind::kReply:
      call.Reply(call.step.reply);
      call.reactor->Finish(grpc::Status::OK);
      return;
    case Step::Kind::kError:
      call.reactor->Finish({call.step.code, call.step.message});
      return;
    case Step::Kind::kDevice: {
      bool finished = false;
      grpc::Status st = DeviceReply(call, finished);
      if (!finished) call.reactor->Finish(st);
      return;
    }
  }
}

// The device's own answer.  Sets `finished` when it finished the call itself
// (an install that answers before it is complete).
grpc::Status Handler::DeviceReply(Call& call, bool& finished) {
  // Checked only here, so a scripted reply or error also works for a request that does not decode.
  if (!call.request) return {grpc::StatusCode::INVALID_ARGUMENT, "cannot decode the request"};
  const google::protobuf::Message& req = *call.request;
  switch (call.method->id) {
    case MethodId::kInstall: {
      // The casts in this switch are unchecked; they rely on new_request building the type that
      // belongs to the method's id.
      const auto& r = static_cast<const sys::InstallRequest&>(req);
      // Presence decides, not content: an appid sent as an empty string still wins over the
      // configured one.
      std::string appid = r.has_appid() ? r.appid() : call.install.appid;
      std::string keep = packages_dir_.empty() ? "" : packages_dir_ + "/" + std::to_string(call.seq) + ".pkg";
      grpc::CallbackServerContext* ctx = call.ctx;
      grpc::Status st = DownloadPackage(device_, call.install, r.url(), appid, keep,
                                        [ctx] { return ctx->IsCancelled(); });
      if (!st.ok()) return st;
      // Zero bytes are a valid encoding of a message with no fields set.
      call.Reply("");
      if (call.install.reply_when_downloaded) {
        call.reactor->Finish(grpc::Status::OK);
        finished = true;
      }
      // May run after the call was finished, so it is given only the device, the Call's own
      // settings and the local appid, nothing owned by gRPC.
      CompleteInstall(device_, call.install, appid);
      return grpc::Status::OK;
    }
    case MethodId::kUninstall: {
      auto st = device_.Uninstall(static_cast<const sys::UninstallRequest&>(req).appid());
      if (st.ok()) call.Reply("");
      return st;
    }
    case MethodId::kResume: {
      auto st = device_.Resume(static_cast<const sys::AppInstance&>(req).appid());
      if (st.ok()) call.Reply("");
      return st;
    }
    case MethodId::kQueryApplication: {
      const auto& r = static_cast<const sys::QueryApplicationRequest&>(req);
      sys::QueryApplicationResponse out;
      for (const AppInfo& a : device_.Query({r.appid_list().begin(), r.appid_list().end()})) {
        *out.add_info_list() = a;
      }
      call.Reply(out.SerializeAsString());
      return grpc::Status::OK;
    }
    case MethodId::kQueryUserInfo: {
      const auto& r = static_cast<const common::UserID&>(req);
      common::UserInfo out;
      out.set_uid(r.uid());
      out.set_role(device_.IsAdmin(r.uid()) ? common::ROLE_ADMIN : common::ROLE_NORMAL);
      call.Reply(out.SerializeAsString());
      return grpc::Status::OK;
    }
  }
  return {grpc::StatusCode::UNIMPLEMENTED, "unknown method"};
}

}  // namespace emulator
