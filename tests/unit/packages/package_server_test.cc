// The one-shot package server, spoken to over real loopback sockets.
#include "package_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tandrel {
namespace {

std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A blocking client socket whose reads give up after 10 seconds.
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

class PackageServerTest : public ::testing::Test {
 protected:
  void Serve(std::string bytes) {
    package_ = std::move(bytes);
    auto s = PackageServer::Start(PackageBytes::FromString(package_), "127.0.0.1", 0);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server_ = std::move(*s);
    ASSERT_NE(server_->port(), 0);
  }

  std::string package_;
  std::unique_ptr<PackageServer> server_;
};

TEST_F(PackageServerTest, EveryRequestGetsTheWholePackage) {
  Serve(RandomBytes(300000));
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"POST elsewhere with a body", "POST /a/b?c=d&e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
      {"byte range", "GET /pkg.qar HTTP/1.1\r\nHost: x\r\nRange: bytes=10-20\r\n\r\n"},
      {"chunked body", "PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"made-up method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"absolute target", "GET http://app.example:1/x HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client client(server_->port());
    ASSERT_EQ(client.connect_errno(), 0);
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r.complete) << c.what << ": " << r.head;
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 OK\r\n")) << c.what << ": " << r.head;
    EXPECT_EQ(r.body.size(), package_.size()) << c.what;
    EXPECT_TRUE(r.body == package_) << c.what;
  }
}

TEST_F(PackageServerTest, HeadGetsHeadersAlone) {
  Serve("0123456789");
  Client client(server_->port());
  client.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = client.Read(/*head_only=*/true);
  ASSERT_TRUE(head.complete);
  EXPECT_NE(head.head.find("Content-Length: 10\r\n"), std::string::npos) << head.head;
  // The next response starts right after the head: no body was sent.
  auto get = client.Read();
  ASSERT_TRUE(get.complete) << get.head;
  EXPECT_TRUE(get.head.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(get.body, "0123456789");
}

TEST_F(PackageServerTest, PersistentAndClosingConnections) {
  Serve("pkg");
  Client client(server_->port());
  // Two pipelined requests and a third after them, on one connection.
  client.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(client.Read().body, "pkg") << i;
  client.Send("GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto last = client.Read();
  EXPECT_EQ(last.body, "pkg");
  EXPECT_TRUE(client.ClosedByPeer());

  Client old(server_->port());
  old.Send("GET / HTTP/1.0\r\n\r\n");
  auto r = old.Read();
  EXPECT_TRUE(r.head.starts_with("HTTP/1.0 200 OK\r\n")) << r.head;
  EXPECT_EQ(r.body, "pkg");
  EXPECT_TRUE(old.ClosedByPeer());
}

TEST_F(PackageServerTest, ExpectContinueGetsTheInterimAnswer) {
  Serve("pkg");
  Client client(server_->port());
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.Read(/*head_only=*/true);
  EXPECT_TRUE(interim.head.starts_with("HTTP/1.1 100 Continue\r\n")) << interim.head;
  client.Send("body");
  EXPECT_EQ(client.Read().body, "pkg");
}

TEST_F(PackageServerTest, EmptyPackage) {
  Serve("");
  Client client(server_->port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = client.Read();
  ASSERT_TRUE(r.complete);
  EXPECT_NE(r.head.find("Content-Length: 0\r\n"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "");
}

// Two downloads that overlap: each is half read before the other finishes,
// and each gets every byte.  The package is larger than the socket buffers,
// so the server must serve both at once to get either done.
TEST_F(PackageServerTest, ConcurrentDownloads) {
  Serve(RandomBytes(24 << 20));
  Client a(server_->port()), b(server_->port());
  a.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a_half = a.Read(false, package_.size() / 2);
  auto b_whole = b.Read();
  ASSERT_TRUE(a_half.complete && b_whole.complete);
  EXPECT_TRUE(b_whole.body == package_);
  EXPECT_TRUE(a_half.body == package_.substr(0, package_.size() / 2));
}

TEST_F(PackageServerTest, CloseRefusesNewConnectionsButFinishesAcceptedOnes) {
  Serve(RandomBytes(16 << 20));
  Client early(server_->port());
  ASSERT_EQ(early.connect_errno(), 0);
  early.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = early.Read(false, 1000);  // the transfer is under way
  ASSERT_TRUE(first.complete);

  const uint16_t port = server_->port();
  server_->Close();
  Client late(port);
  EXPECT_EQ(late.connect_errno(), ECONNREFUSED);

  server_.reset();  // does not wait for the transfer under way either
  auto rest = early.ReadExactly(package_.size() - 1000);
  EXPECT_TRUE(first.body + rest == package_);
}

}  // namespace
}  // namespace tandrel
