// What a client can make the server hold: the head and body limits and
// their answers, the drain after a refusal, the bound on bodies held at
// once and the connection limit with its eviction of idle, then stalled,
// connections.
// Small limits keep the requests small; the defaults are the same code.
#include "http/server.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "support/http_client.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using tandrel::testing::Conn;
using tandrel::testing::HttpResponse;

// Handlers of /hold wait here until Open(); it also keeps the largest sum
// of the bodies that held handlers had at once.
class Holder {
 public:
  void Hold(size_t body) {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    held_ += body;
    peak_ = std::max(peak_, held_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    held_ -= body;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` handlers have entered; false after 10 s.
  bool AwaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  size_t peak() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  size_t held_ = 0, peak_ = 0;
  bool open_ = false;
};

constexpr size_t kRouteBody = 5000;  // the body limit of /large

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits) {
    auto g = engine_.Group("");
    g.GET("/ok", [](RequestContext& c) { c.Data(200, "text/plain", "ok"); });
    g.POST("/small", [](RequestContext& c) { c.Data(200, "text/plain", std::to_string(c.request().body.size())); });
    g.POST("/large", [](RequestContext& c) { c.Data(200, "text/plain", std::to_string(c.request().body.size())); },
           RouteOptions{.max_body_bytes = kRouteBody});
    g.POST("/hold", [this](RequestContext& c) { holder_.Hold(c.request().body.size()); },
           RouteOptions{.max_body_bytes = kRouteBody});
    auto s = Server::Listen("127.0.0.1:0", &engine_, limits);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server_ = std::move(*s);
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    holder_.Open();
    if (server_) {
      server_->Shutdown();
      serving_.join();
    }
  }

  uint16_t port() const { return server_->port(); }

  Engine engine_;
  Holder holder_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A GET of /ok whose head, with its final blank line, is `size` bytes.
std::string HeadOf(size_t size) {
  const std::string start = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Fill: ", end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'f') + end;
}

std::string WithFields(size_t n) {
  std::string r = "GET /ok HTTP/1.1\r\n";
  for (size_t i = 0; i < n; ++i) r += "F" + std::to_string(i) + ": v\r\n";
  return r + "\r\n";
}

void ExpectStatusOnly(const std::optional<HttpResponse>& res, int status, const std::string& what) {
  ASSERT_TRUE(res.has_value()) << what << ": no answer";
  EXPECT_EQ(res->status, status) << what;
  EXPECT_EQ(res->Header("Content-Length").value_or("?"), "0") << what;
  EXPECT_FALSE(res->Header("Content-Type").has_value()) << what;
  EXPECT_EQ(res->body, "") << what;
}

// The answer to GET /ok on `c`; false when none came.
bool Served(Conn& c) {
  if (!c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  auto res = c.Read();
  return res && res->status == 200;
}

// True when a poll of the connection shows nothing to read within `wait`.
bool Silent(Conn& c, std::chrono::milliseconds wait) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

TEST_F(ServerTest, HeadAndBodyLimits) {
  Start(ServerLimits{.max_header_bytes = 1024, .max_header_fields = 20, .max_body_bytes = 1000});
  const std::string chunked = "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "258\r\n" + std::string(600, 'c') + "\r\n";  // 0x258 = 600
  struct Case {
    std::string what, request;
    int status;
    std::string body;  // of a 200
  } cases[] = {
      {"head at the limit", HeadOf(1024), 200, "ok"},
      {"head one past the limit", HeadOf(1025), 431, ""},
      {"a head of a megabyte", HeadOf(1 << 20), 431, ""},
      {"fields at the limit (Host and 19)", "GET /ok HTTP/1.1\r\nHost: x\r\n" + WithFields(19).substr(18), 200, "ok"},
      {"one field too many", WithFields(21), 431, ""},
      {"default body at the limit", Post("/small", std::string(1000, 'b')), 200, "1000"},
      {"default body one past", Post("/small", std::string(1001, 'b')), 413, ""},
      {"route's own body at its limit", Post("/large", std::string(kRouteBody, 'b')), 200, "5000"},
      {"route's own body one past", Post("/large", std::string(kRouteBody + 1, 'b')), 413, ""},
      {"no route: the default", Post("/nowhere", std::string(1001, 'b')), 413, ""},
      {"a route with another method: the default", "PUT /large HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       413, ""},
      {"chunked within the limit", chunked + chunk + "0\r\n\r\n", 200, "600"},
      {"chunked past the limit", chunked + chunk + chunk + "0\r\n\r\n", 413, ""},
      {"Content-Length alone tells", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{", 413, ""},
      {"a target that is no path", "GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    Conn conn(port());
    ASSERT_TRUE(conn.Send(c.request)) << c.what;
    auto res = conn.Read();
    if (c.status != 200) {
      ExpectStatusOnly(res, c.status, c.what);
      // Refused: the connection ends, with its end of stream after the answer.
      EXPECT_TRUE(conn.EndOfStream()) << c.what;
      continue;
    }
    ASSERT_TRUE(res.has_value()) << c.what;
    EXPECT_EQ(res->status, 200) << c.what;
    EXPECT_EQ(res->body, c.body) << c.what;
    // Answered: the connection serves the next request.
    ASSERT_TRUE(conn.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")) << c.what;
    res = conn.Read();
    ASSERT_TRUE(res.has_value()) << c.what;
    EXPECT_EQ(res->status, 200) << c.what;
  }
}

TEST_F(ServerTest, AConnectionKeepsNoBufferBetweenRequests) {
  // Bytes the process has allocated, before and after 100 idle
  // connections each served a request with a head of 16 KiB: what a
  // connection keeps of it must be far less than the head.
  Start(ServerLimits{});
  const int n = 100;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<Conn>(port()));
    ASSERT_TRUE(Served(*conns.back()));
  }
  const std::string large = HeadOf(16 * 1024);
  const size_t before = mallinfo2().uordblks;
  for (auto& c : conns) {
    ASSERT_TRUE(c->Send(large));
    auto res = c->Read();
    ASSERT_TRUE(res.has_value());
    ASSERT_EQ(res->status, 200);
  }
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + n * 2048) << "kept per connection: " << (static_cast<double>(after) - before) / n;
}

TEST_F(ServerTest, AClientStillSendingReadsTheRefusal) {
  // Whole requests written before a byte is read back, as a client that
  // does not expect an early answer writes them, and more of them than the
  // sockets' buffers hold (the client's is made small): the client is
  // still sending when the refusal comes.  It reads the refusal, followed
  // by the end of the stream, not a reset.
  Start(ServerLimits{.max_header_bytes = 1024, .max_body_bytes = 1000});
  struct Case {
    std::string what, request;
    int status;
  } cases[] = {
      {"a body of 600 KB", Post("/small", std::string(600 * 1000, 'b')), 413},
      {"a head of 600 KB", HeadOf(600 * 1000), 431},
  };
  for (const auto& c : cases) {
    Conn conn(port());
    const int small = 16 * 1024;
    ASSERT_EQ(::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_TRUE(conn.Send(c.request)) << c.what << ": the server stopped reading";
    ExpectStatusOnly(conn.Read(), c.status, c.what);
    EXPECT_TRUE(conn.EndOfStream()) << c.what;
  }
}

// Sends on `fd` until the server refuses more (a reset: true) or `limit`
// bytes went out or a send waits past the client's time-out (false).
bool SendUntilRefused(int fd, size_t limit, size_t* sent) {
  const std::string chunk(64 * 1024, 'x');
  *sent = 0;
  while (*sent < limit) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EPIPE || errno == ECONNRESET;
    *sent += static_cast<size_t>(n);
  }
  return false;
}

TEST_F(ServerTest, TheDrainEndsAfterItsBytes) {
  Start(ServerLimits{.max_header_bytes = 1024, .drain_bytes = 256 * 1024, .drain_time = 60s});
  // A client that never stops sending is cut off once the drain has read
  // its share: long before the drain time, and before it sent 64 MiB (the
  // socket buffers on both sides take a few MiB).
  Conn conn(port());
  ASSERT_TRUE(conn.Send(HeadOf(2048).substr(0, 2000)));
  size_t sent = 0;
  EXPECT_TRUE(SendUntilRefused(conn.fd(), 64u << 20, &sent)) << sent;
  EXPECT_LT(sent, 64u << 20);
}

TEST_F(ServerTest, TheDrainEndsAfterItsTime) {
  Start(ServerLimits{.max_header_bytes = 1024, .drain_time = 300ms});
  // A client that stops sending is closed once the drain time has passed:
  // what it sends then meets a closed connection.
  Conn conn(port());
  ASSERT_TRUE(conn.Send(HeadOf(2048).substr(0, 2000)));
  ExpectStatusOnly(conn.Read(), 431, "stalled head");
  EXPECT_TRUE(conn.EndOfStream());
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(conn.Send("more"));  // goes out; the server answers with a reset
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(::send(conn.fd(), "more", 4, MSG_NOSIGNAL), -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST_F(ServerTest, BodiesHeldAtOnceAreBounded) {
  // Room for two bodies of 1,500 bytes, not three.
  Start(ServerLimits{.max_handlers = 8, .max_bodies_held = 3000});
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<Conn>(port()));
    ASSERT_TRUE(conns.back()->Send(Post("/hold", std::string(1500, 'b'))));
  }
  ASSERT_TRUE(holder_.AwaitEntered(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(holder_.entered(), 2) << "a third body was taken past the bound";
  // A request without a body does not wait for room.
  Conn plain(port());
  ASSERT_TRUE(plain.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = plain.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  // Once the first two are answered, the third is read and handled.
  holder_.Open();
  for (auto& c : conns) {
    res = c->Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(holder_.entered(), 3);
  EXPECT_EQ(holder_.peak(), 3000u);
}

TEST_F(ServerTest, AWaitingBodyIsGivenUpWhenItsClientLeaves) {
  // Room for one body of 1,500 bytes.  The second waits for its turn
  // (asking to continue, so nothing of its body is sent), then its client
  // leaves: the room it waited for goes to the third at once.
  Start(ServerLimits{.max_bodies_held = 2000});
  Conn first(port());
  ASSERT_TRUE(first.Send(Post("/hold", std::string(1500, 'b'))));
  ASSERT_TRUE(holder_.AwaitEntered(1));
  auto leaving = std::make_unique<Conn>(port());
  ASSERT_TRUE(leaving->Send("POST /large HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1500\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  Conn third(port());
  ASSERT_TRUE(third.Send(Post("/large", std::string(400, 'b'))));
  EXPECT_TRUE(Silent(third, 300ms)) << "served before the request that waited first";
  leaving.reset();
  auto res = third.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "400");
  EXPECT_EQ(holder_.entered(), 1);  // the first is still held
}

TEST_F(ServerTest, AtTheConnectionLimitTheLongestIdleMakesRoom) {
  Start(ServerLimits{.max_connections = 3});
  // Idle in the order c1 (a fresh connection that has sent nothing), c2,
  // c3 (each after a request).
  Conn c1(port());
  std::this_thread::sleep_for(100ms);
  Conn c2(port()), c3(port());
  ASSERT_TRUE(Served(c2));
  ASSERT_TRUE(Served(c3));

  Conn c4(port());
  EXPECT_TRUE(Served(c4));
  EXPECT_TRUE(c1.PeerClosed());
  // c2 serves again and so is idle anew: c3 is now the longest idle.
  ASSERT_TRUE(Served(c2));
  Conn c5(port());
  EXPECT_TRUE(Served(c5));
  EXPECT_TRUE(c3.PeerClosed());
  EXPECT_TRUE(Served(c2));
}

TEST_F(ServerTest, WithNoneIdleNewConnectionsWaitForASlot) {
  Start(ServerLimits{.max_connections = 3});
  // Three connections in the middle of a request: none is idle.
  std::vector<std::unique_ptr<Conn>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Conn>(port()));
    ASSERT_TRUE(busy.back()->Send("GET /ok HTTP/1.1\r\n"));
  }
  std::this_thread::sleep_for(100ms);
  Conn waiting(port());  // connects: the listen backlog holds it
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(Silent(waiting, 1500ms)) << "served past the connection limit";
  // A slot comes free: the waiting connection is served within a second.
  const auto freed = std::chrono::steady_clock::now();
  busy[1].reset();
  auto res = waiting.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 1s);
  // The busy ones were not cut off.
  ASSERT_TRUE(busy[0]->Send("Host: x\r\n\r\n"));
  res = busy[0]->Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
}

TEST_F(ServerTest, AConnectionEndingAfterARefusalCountsAsIdle) {
  // A connection draining after a refusal makes room for a new one.
  Start(ServerLimits{.max_connections = 2, .max_header_bytes = 1024});
  Conn busy(port());
  ASSERT_TRUE(busy.Send("GET /ok HTTP/1.1\r\n"));
  Conn refused(port());
  ASSERT_TRUE(refused.Send(HeadOf(2048)));
  ExpectStatusOnly(refused.Read(), 431, "head past the limit");
  Conn next(port());
  EXPECT_TRUE(Served(next));
}

// At the connection limit with none idle, the request stalled longest
// makes room: a head or a body of which no byte came for the stall time.
// Stalled requests stay while no new connection needs their slot, and one
// still coming is not cut.
TEST_F(ServerTest, AtTheLimitTheRequestStalledLongestMakesRoom) {
  Start(ServerLimits{.max_connections = 3, .stall_time = 300ms, .slow_request_time = 60s});
  Conn head(port()), body(port()), later(port());
  ASSERT_TRUE(head.Send("GET /ok HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(body.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n123"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(later.Send("GET /ok HTTP/1.1\r\n"));
  std::this_thread::sleep_for(900ms);
  // All three stalled, at the limit, and nobody waits for a slot.
  for (Conn* c : {&head, &body, &later}) EXPECT_TRUE(Silent(*c, 0ms)) << "cut with nobody waiting";

  // A newcomer: the head stalled longest goes, at once.
  Conn first(port());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(Served(first));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  EXPECT_TRUE(head.PeerClosed());
  // The newcomer's next request is on its way, freshly; the next newcomer
  // takes the slot of the body stalled longest, not this one's.
  ASSERT_TRUE(first.Send("GET /ok HTTP/1.1\r\n"));
  Conn second(port());
  ASSERT_TRUE(Served(second));
  EXPECT_TRUE(body.PeerClosed());
  // The others were not cut: their requests complete.
  ASSERT_TRUE(later.Send("Host: x\r\n\r\n"));
  auto res = later.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(first.Send("Host: x\r\n\r\n"));
  res = first.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
}

// A request that keeps coming a byte at a time is stalled all the same once
// it has been coming for the slow-request time.
TEST_F(ServerTest, AtTheLimitATrickledRequestMakesRoomAfterTheSlowRequestTime) {
  Start(ServerLimits{.max_connections = 2, .stall_time = 60s, .slow_request_time = 800ms});
  // One slot held by a request in its handler, which is never cut.
  Conn held(port());
  ASSERT_TRUE(held.Send(Post("/hold", "b")));
  ASSERT_TRUE(holder_.AwaitEntered(1));
  Conn trickle(port());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(trickle.Send("GET /ok HTTP/1.1\r\nX-Fill: "));
  std::atomic<bool> stop = false;
  std::thread feeder([&] {
    for (int i = 0; i < 50 && !stop; ++i) {
      if (::send(trickle.fd(), "f", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  Conn probe(port());
  ASSERT_TRUE(probe.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = probe.Read();
  const auto answered = std::chrono::steady_clock::now() - started;
  stop = true;
  feeder.join();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_GE(answered, 800ms) << "cut before its time";
  EXPECT_LT(answered, 3s);
  EXPECT_TRUE(trickle.PeerClosed());
  EXPECT_TRUE(Silent(held, 0ms));
  EXPECT_EQ(holder_.entered(), 1);
}

// A request held up by the server, in its handler or waiting for room for
// its body, is not stalled, however long it waits.
TEST_F(ServerTest, ARequestWaitingOnTheServerIsNotStalled) {
  Start(ServerLimits{.max_connections = 2, .max_bodies_held = 2000, .stall_time = 200ms,
                     .slow_request_time = 200ms});
  Conn held(port());
  ASSERT_TRUE(held.Send(Post("/hold", std::string(1500, 'b'))));
  ASSERT_TRUE(holder_.AwaitEntered(1));
  Conn waiting(port());  // asks to continue: nothing of its body comes until there is room
  ASSERT_TRUE(waiting.Send("POST /large HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1500\r\n\r\n"));
  Conn probe(port());
  ASSERT_TRUE(probe.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(Silent(probe, 1500ms)) << "served past the connection limit";
  EXPECT_TRUE(Silent(held, 0ms));
  EXPECT_TRUE(Silent(waiting, 0ms));
  // The handler answers: that connection turns idle and makes room.
  holder_.Open();
  auto res = held.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  res = probe.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  // The waiting one got its room and reads its body.
  res = waiting.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 100);
  ASSERT_TRUE(waiting.Send(std::string(1500, 'b')));
  res = waiting.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "1500");
}

}  // namespace
}  // namespace http
