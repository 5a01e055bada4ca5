// The handler pool and the server's answer when it is full: threads stay
// within their bound, tasks beyond it wait their turn, a full queue refuses,
// and a thread that the system refuses only makes tasks wait.
#include "http/workers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "support/thread_limit.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// Tasks wait here until Open().
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Until `n` tasks wait; false after 10 s.
  bool AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(WorkerPool, ThreadsStayWithinTheirBoundAndTasksWaitTheirTurn) {
  WorkerPool pool(WorkerLimits{.max_threads = 3, .max_queued = 100});
  ASSERT_TRUE(pool.Start().has_value());
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Wait();
      ++ran;
    }));
  }
  ASSERT_TRUE(gate.AwaitWaiting(3));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ran, 0) << "a queued task ran while every thread was busy";
  EXPECT_EQ(pool.threads(), 3u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return ran == 23; })) << ran;
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(WorkerPool, FullQueueRefusesAndDropsTheTask) {
  WorkerPool pool(WorkerLimits{.max_threads = 1, .max_queued = 2});
  ASSERT_TRUE(pool.Start().has_value());
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  auto held = std::make_shared<int>(0);
  EXPECT_FALSE(pool.Submit([&, held] { ran += 100; }));
  EXPECT_EQ(held.use_count(), 1) << "a refused task is kept";
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return ran == 2; })) << ran;
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));  // room again
  EXPECT_TRUE(Eventually([&] { return ran == 3; })) << ran;
}

TEST(WorkerPool, IdleThreadsEndButOneStays) {
  WorkerPool pool(WorkerLimits{.max_threads = 4, .max_queued = 10, .idle_limit = 50ms});
  ASSERT_TRUE(pool.Start().has_value());
  Gate gate;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }));
  ASSERT_TRUE(gate.AwaitWaiting(4));
  EXPECT_EQ(pool.threads(), 4u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 1; })) << pool.threads();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.threads(), 1u);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

// Exit codes of the child below: 0 when every step holds.
enum Step { kOK = 0, kStartFailed = 1, kRefused, kRanEarly, kNotRun, kThreads, kStartWorked, kStartText };

TEST(WorkerPool, ThreadTheSystemRefusesOnlyMakesTasksWait) {
  // Two tasks: the child's own thread and the pool's first.
  auto status = sdk_test::RunWithThreadLimit(2, [] {
    WorkerPool pool(WorkerLimits{.max_threads = 8, .max_queued = 100});
    if (!pool.Start()) return kStartFailed;
    Gate gate;
    std::atomic<int> ran{0};
    if (!pool.Submit([&] { gate.Wait(); })) return kRefused;
    if (!gate.AwaitWaiting(1)) return kNotRun;
    for (int i = 0; i < 50; ++i) {
      if (!pool.Submit([&] { ++ran; })) return kRefused;  // no thread can start: queued
    }
    std::this_thread::sleep_for(100ms);
    if (ran != 0) return kRanEarly;
    if (pool.threads() != 1) return kThreads;
    gate.Open();
    if (!Eventually([&] { return ran == 50; })) return kNotRun;
    return kOK;
  });
  if (!status) GTEST_SKIP() << "no pids cgroup can be made here (needs root and a pids controller)";
  EXPECT_EQ(*status, kOK);

  // Without the first thread the pool does not start, and says why.
  status = sdk_test::RunWithThreadLimit(1, [] {
    WorkerPool pool;
    auto st = pool.Start();
    if (st) return kStartWorked;
    return st.error().text() == "start worker thread: Resource temporarily unavailable" ? kOK : kStartText;
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kOK);
}

// One request on a fresh connection to 127.0.0.1:`port`; the status and
// the Content-Length, or 0 when no answer came within 10 s.
struct Answer {
  int status = 0;
  std::string content_length;
};

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~Client() { ::close(fd_); }

  void Send(const std::string& path) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  // The next answer's head (every answer here has an empty body).
  Answer Read() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<size_t>(n));
    }
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Answer a;
    a.status = std::stoi(head.substr(9, 3));
    if (auto p = head.find("Content-Length: "); p != std::string::npos) {
      a.content_length = head.substr(p + 16, head.find("\r\n", p) - p - 16);
    }
    return a;
  }

 private:
  int fd_;
  std::string buf_;
};

TEST(Server, FullQueueIsAnswered503AndServingGoesOn) {
  Engine engine;
  Gate gate;
  auto group = engine.Group("");
  group.GET("/block", [&](RequestContext&) { gate.Wait(); });
  group.GET("/quick", [](RequestContext&) {});
  auto server = Server::Listen("127.0.0.1:0", &engine, ServerLimits{.max_handlers = 1, .max_queued = 1});
  ASSERT_TRUE(server.has_value()) << server.error().text();
  std::thread serving([&] { (void)(*server)->Serve(); });

  Client running((*server)->port()), first((*server)->port()), second((*server)->port());
  running.Send("/block");
  ASSERT_TRUE(gate.AwaitWaiting(1));  // the only handler is busy
  // One of these two takes the one place in the queue and the other is
  // refused at once (which one depends on the order they are read in).
  first.Send("/quick");
  std::this_thread::sleep_for(100ms);
  second.Send("/quick");
  std::this_thread::sleep_for(100ms);
  gate.Open();
  EXPECT_EQ(running.Read().status, 200);
  const Answer a = first.Read(), b = second.Read();
  EXPECT_EQ(std::min(a.status, b.status), 200);
  EXPECT_EQ(std::max(a.status, b.status), 503);
  EXPECT_EQ((a.status == 503 ? a : b).content_length, "0");
  Client& refused = a.status == 503 ? first : second;
  refused.Send("/quick");  // the same connection, served now
  EXPECT_EQ(refused.Read().status, 200);

  (*server)->Shutdown();
  serving.join();
}

}  // namespace
}  // namespace http
