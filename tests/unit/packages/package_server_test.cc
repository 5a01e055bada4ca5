// The one-shot package server, spoken to over real loopback sockets.
#include "packages/package_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>

#include "http_client.h"
#include "support/thread_limit.h"

namespace tandrel {
namespace {

// Starts a PackageServer on loopback and speaks raw HTTP to it through Client. Serve launches the
// fixture's server and keeps the bytes in package_, against which the tests compare what they
// receive. The cases cover request forms, connection reuse, overlapping downloads and shutdown
// during a transfer; the last test stands outside the fixture and starts a server under a thread
// limit.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class PackageServerTest : public ::testing::Test {
 protected:
  void Serve(std::string bytes) {
    package_ = std::move(bytes);
    // Port 0 lets the system choose a free port, so tests must ask server_->port() for the real
    // one.
    auto s = PackageServer::Start(PackageBytes::FromString(package_), "127.0.0.1", 0);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server_ = std::move(*s);
    ASSERT_NE(server_->port(), 0);
  }

  // Declared before server_, so it is destroyed after it.
  std::string package_;
  std::unique_ptr<PackageServer> server_;
};

TEST_F(PackageServerTest, EveryRequestGetsTheWholePackage) {
  Serve(RandomBytes(300000));
  struct Case {
    const char* what;
    std::string request;
  };
  // Method, target and headers must make no difference: even the Range request expects status 200
  // and all 300000 bytes.
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"POST elsewhere with a body", "POST /a/b?c=d&e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
      {"byte range", "GET /pkg.qar HTTP/1.1\r\nHost: x\r\nRange: bytes=10-20\r\n\r\n"},
      {"chunked body", "PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"made-up method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"absolute target", "GET http://app.example:1/x HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"large header", "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(20000, 'c') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case keeps unread bytes of one exchange out of the next.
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
  // Both requests go out together. Were a body sent for HEAD, its ten digits would stand before
  // the second status line and the starts_with check would fail.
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
  // The server must consume the POST body "hi"; left in the stream, it would become the start of
  // the third request.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(client.Read().body, "pkg") << i;
  client.Send("GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto last = client.Read();
  EXPECT_EQ(last.body, "pkg");
  EXPECT_TRUE(client.ClosedByPeer());

  // An HTTP/1.0 request that does not ask for keep-alive is answered with the same version, and
  // then the connection closes.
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
  // The interim answer is a head without a body, so reading stops at its blank line. The request
  // body is held back until then.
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
  // Completeness here depends on an explicit Content-Length of 0; without the header, Read returns
  // with `complete` false.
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
  // Client a stops reading after 12 of the 24 MiB, so its transfer stalls while b downloads
  // everything.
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
  // The listening socket must already be gone when Close returns, as there is no retry here.
  EXPECT_EQ(late.connect_errno(), ECONNREFUSED);

  server_.reset();  // does not wait for the transfer under way either
  // ReadExactly first hands out what the earlier Read had buffered past its 1000 bytes, so the two
  // parts join without a gap.
  auto rest = early.ReadExactly(package_.size() - 1000);
  EXPECT_TRUE(first.body + rest == package_);
}

TEST(PackageServerStart, ThreadTheSystemRefusesIsAnError) {
  // Only the child's own thread may run: the serving thread is refused.
  auto status = sdk_test::RunWithThreadLimit(1, [] {
    auto s = PackageServer::Start(PackageBytes::FromString("x"), "127.0.0.1", 0);
    if (s) return 1;
    return s.error().text() == "start the package server: Resource temporarily unavailable" ? 0 : 2;
  });
  // An empty status means the limit could not be set up, so the test is skipped and not failed.
  if (!status) GTEST_SKIP() << "no pids cgroup can be made here (needs root and a pids controller)";
  EXPECT_EQ(*status, 0) << "1: started anyway, 2: another error, 134: aborted";
}

}  // namespace
}  // namespace tandrel
