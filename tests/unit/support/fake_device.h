// An in-process stand-in for the device's system API, for unit tests.
//
// It answers every method with a generic handler, so tests see each call as
// it was on the wire: the method path, the request's raw bytes, the
// metadata, the authority, whether a deadline came with it and the client
// certificate's common name.  Replies are raw bytes or a status, set per
// method path; a method may also hang until the client cancels.
//
// Listeners: TLS on a Unix socket (client certificate required and verified
// against a CA), and/or plain HTTP/2 on 127.0.0.1 behind a byte relay that
// counts the TCP connections clients open.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

namespace sdk_test {

struct RecordedCall {
  std::string method;
  std::string request;                            // raw message bytes
  std::multimap<std::string, std::string> metadata;  // as received
  std::string authority;
  bool has_deadline = false;
  std::string peer_cn;  // client certificate common name; empty over plain TCP
};

struct Reply {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;  // status message when code is not OK
  std::string body;     // raw response bytes when code is OK
  bool hang = false;    // answer only when the call is cancelled

  static Reply Body(std::string body) { return {grpc::StatusCode::OK, "", std::move(body), false}; }
  static Reply Error(grpc::StatusCode code, std::string message) { return {code, std::move(message), "", false}; }
  static Reply Hang() { return {grpc::StatusCode::OK, "", "", true}; }
};

class FakeDevice {
 public:
  struct Options {
    // TLS on "unix:<socket_path>" when not empty.
    std::string socket_path;
    std::string server_crt, server_key, client_ca;  // PEM file paths
    // Plain HTTP/2 on 127.0.0.1 (system-chosen port).
    bool tcp = false;
  };
  static Options Plain() { return {"", "", "", "", true}; }
  static Options Tls(std::string socket_path, std::string server_crt, std::string server_key,
                     std::string client_ca, bool tcp = false) {
    return {std::move(socket_path), std::move(server_crt), std::move(server_key), std::move(client_ca), tcp};
  }

  explicit FakeDevice(const Options& opts);
  ~FakeDevice();

  void SetReply(const std::string& method, Reply reply);
  std::vector<RecordedCall> Calls() const;
  // Waits until at least `n` calls arrived; false on timeout.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until a hanging call has been cancelled by its client.
  bool WaitForCancelled(size_t n, std::chrono::milliseconds timeout) const;

  // "127.0.0.1:<port>" of the plain listener.
  std::string tcp_address() const;
  // TCP connections accepted so far.
  int tcp_connections() const { return tcp_connections_.load(); }

 private:
  class Service;
  class Reactor;

  void acceptLoop();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::vector<RecordedCall> calls_;
  size_t cancelled_ = 0;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int backend_port_ = 0;  // the server's own plain listener
  int listen_fd_ = -1;    // the counting relay in front of it
  int tcp_port_ = 0;
  std::atomic<int> tcp_connections_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<int> relay_fds_;       // touched by acceptor_, then by the destructor
  std::vector<std::thread> relays_;  // likewise
};

}  // namespace sdk_test
