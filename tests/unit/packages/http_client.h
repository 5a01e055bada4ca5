// A small blocking HTTP/1.1 client for tests: raw requests out, responses
// framed by Content-Length in.  Reads give up after 10 seconds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel {

// A client connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect_errno_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  }
  ~Client() { close(fd_); }

  int connect_errno() const { return connect_errno_; }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = write(fd_, s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one response: the head (status line and headers) and, unless
  // `head_only`, a body of Content-Length bytes.  Up to `body_limit` bytes of
  // body are read at most; the rest stays in the socket.
  struct Response {
    std::string head;
    std::string body;
    bool complete = false;
  };
  Response Read(bool head_only = false, size_t body_limit = SIZE_MAX) {
    Response r;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    r.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    if (head_only) {
      r.complete = true;
      return r;
    }
    const size_t at = r.head.find("Content-Length: ");
    if (at == std::string::npos) return r;
    const size_t want = std::min<size_t>(std::stoull(r.head.substr(at + 16)), body_limit);
    while (pending_.size() < want) {
      if (!Fill()) return r;
    }
    r.body = pending_.substr(0, want);
    pending_.erase(0, want);
    r.complete = true;
    return r;
  }

  // Reads exactly n further bytes (fewer if the connection ends first).
  std::string ReadExactly(size_t n) {
    while (pending_.size() < n && Fill()) {
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

  // True once the server has closed the connection (and nothing is pending).
  bool ClosedByPeer() { return pending_.empty() && !Fill(); }

 private:
  bool Fill() {
    char buf[1 << 16];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  int connect_errno_;
  std::string pending_;
};

}  // namespace tandrel
