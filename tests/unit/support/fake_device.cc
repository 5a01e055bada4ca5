/*
 * Records gRPC calls of any method and answers them from a table of replies. Service makes one
 * Reactor per call; it reads the request, adds it to calls_, picks the reply by method path and
 * ends the call. Reactors share calls_, replies_ and cancelled_ with the test's threads under mu_,
 * and cv_ wakes the waiting ones. With opts.tcp, clients reach the server through a relay:
 * acceptLoop accepts, and two Pump threads per connection carry the bytes.
 */
#include "support/fake_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include "support/test_support.h"

namespace sdk_test {

namespace {

// A failed Dump gives an empty string, the same as an empty message.
std::string Flatten(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::string Str(grpc::string_ref r) { return std::string(r.data(), r.size()); }

}  // namespace

// One call: read the one request, record it, answer by the script.
class FakeDevice::Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(FakeDevice* device, grpc::GenericCallbackServerContext* ctx) : device_(device), ctx_(ctx) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    RecordedCall call;
    call.method = ctx_->method();
    call.request = Flatten(request_);
    for (const auto& [k, v] : ctx_->client_metadata()) call.metadata.emplace(Str(k), Str(v));
    call.authority = ctx_->host();
    // gRPC reports a call without a deadline as time_point::max().
    call.has_deadline = ctx_->deadline() != std::chrono::system_clock::time_point::max();
    auto cn = ctx_->auth_context()->FindPropertyValues("x509_common_name");
    if (!cn.empty()) call.peer_cn = Str(cn.front());
    Reply reply;
    {
      // Recording and lookup share one lock, and the reply is copied, so a later SetReply cannot
      // change it under this call. A path without an entry keeps the default Reply: OK with an
      // empty body. As the call is recorded before it is answered, a client that has its answer
      // will find the call in Calls().
      std::lock_guard<std::mutex> lock(device_->mu_);
      device_->calls_.push_back(std::move(call));
      auto it = device_->replies_.find(ctx_->method());
      if (it != device_->replies_.end()) reply = it->second;
    }
    device_->cv_.notify_all();
    if (reply.hang) return;  // OnCancel finishes
    if (reply.code != grpc::StatusCode::OK) {
      finish(grpc::Status(reply.code, reply.message));
      return;
    }
    grpc::Slice slice(reply.body);
    // The write is asynchronous, so the buffer is a member that lives until OnDone, not a local.
    response_ = grpc::ByteBuffer(&slice, 1);
    if (claim()) StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // Counts a cancelled call even if its reply was already claimed; finish then does nothing.
  void OnCancel() override {
    {
      std::lock_guard<std::mutex> lock(device_->mu_);
      ++device_->cancelled_;
    }
    device_->cv_.notify_all();
    finish(grpc::Status::CANCELLED);
  }

  // gRPC runs no reaction after this one, so the object made in CreateReactor can go here.
  void OnDone() override { delete this; }

 private:
  // True for the one caller that may finish the call.  (OnReadDone and
  // OnCancel may run at the same time.)
  bool claim() {
    // gRPC allows one finish per call. If a cancel arrives while OnReadDone is about to answer,
    // whichever takes the lock first gets true and the other leaves the call alone.
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return false;
    finished_ = true;
    return true;
  }
  void finish(const grpc::Status& status) {
    if (claim()) Finish(status);
  }

  FakeDevice* device_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::mutex mu_;
  bool finished_ = false;
};

class FakeDevice::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeDevice* device) : device_(device) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(device_, ctx);
  }

 private:
  FakeDevice* device_;
};

namespace {

// Copies bytes from `from` to `to` until `from` ends, then half-closes `to`.
void Pump(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      // send may take part of the buffer: with n = 16384 and 10000 taken, the next round sends the
      // remaining 6384. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
      // would end the test process.
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

FakeDevice::FakeDevice(const Options& opts) : service_(std::make_unique<Service>(this)) {
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(service_.get());
  if (!opts.socket_path.empty()) {
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = ReadAll(opts.client_ca);
    tls.pem_key_cert_pairs.push_back({ReadAll(opts.server_key), ReadAll(opts.server_crt)});
    builder.AddListeningPort("unix:" + opts.socket_path, grpc::SslServerCredentials(tls));
  }
  // backend_port_ is filled in by BuildAndStart, so it must not be used before that.
  if (opts.tcp) builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &backend_port_);
  server_ = builder.BuildAndStart();
  if (!server_) throw std::runtime_error("fake device: server did not start");

  if (opts.tcp) {
    // Clients connect to a relay in front of the server, which counts the
    // connections.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind picks a free port and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("fake device: TCP listener failed");
    }
    tcp_port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
}

// The order matters. Joining the acceptor first means relay_fds_ and relays_ no longer change.
// Shutting the sockets down wakes Pump threads blocked in read, so the joins return. Closing comes
// after the joins, since a closed descriptor's number could be reused while a Pump still holds it.
FakeDevice::~FakeDevice() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : relay_fds_) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : relays_) t.join();
  for (int fd : relay_fds_) ::close(fd);
  // Calls still hanging are cancelled once the grace period is over.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server_->Wait();
}

void FakeDevice::acceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ without a new connection.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Counted on accept, so a connection whose backend connect then fails is included.
    ++tcp_connections_;
    int backend = ConnectLoopback(backend_port_);
    if (backend < 0) {
      ::close(client);
      continue;
    }
    relay_fds_.push_back(client);
    relay_fds_.push_back(backend);
    // One thread per direction: when one side stops sending, its half-close is passed on while the
    // other direction can still carry data.
    relays_.emplace_back([client, backend] { Pump(client, backend); });
    relays_.emplace_back([client, backend] { Pump(backend, client); });
  }
}

// Replaces an earlier reply for the path and holds for every later call to it until set again.
void FakeDevice::SetReply(const std::string& method, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[method] = std::move(reply);
}

std::vector<RecordedCall> FakeDevice::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

bool FakeDevice::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before sleeping, so calls that came earlier count too, and n = 0
  // returns true at once.
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

bool FakeDevice::WaitForCancelled(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return cancelled_ >= n; });
}

std::string FakeDevice::tcp_address() const { return "127.0.0.1:" + std::to_string(tcp_port_); }

}  // namespace sdk_test
