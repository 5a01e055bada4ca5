// The relay's handshake and byte relay, played against loopback sockets: the
// test is the client on one side and the target daemon on the other.
#include "relay/rsync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logger.h"

namespace tandrel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = std::chrono::seconds(10);
const std::string kGreeting = "@RSYNCD: 31.0\n";

// A file in memory that collects what one output channel writes.
class Capture {
 public:
  Capture() : fd_(::memfd_create("capture", MFD_CLOEXEC)) {}
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }
  // Forgets what was written so far.
  void Reset() {
    ::lseek(fd_, 0, SEEK_SET);
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
  }

 private:
  int fd_;
};

void setTimeout(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A loopback listener on a port of the system's choice.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    setTimeout(fd);  // bounds accept
  }
  ~Listener() { ::close(fd); }
  int Accept() const {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) setTimeout(c);
    return c;
  }
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  setTimeout(fd);
  return fd;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "send failed";
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads exactly n bytes, or fewer when the stream ends or times out.
std::string readN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string readLine(int fd) {
  std::string out;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    out.push_back(c);
    if (c == '\n') break;
  }
  return out;
}

// Reads until the peer ends the stream (a reset counts as an end); fails
// the test on a time-out.
std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return out;
    if (r < 0) {
      ADD_FAILURE() << "no end of stream: " << std::strerror(errno);
      return out;
    }
    out.append(buf, static_cast<size_t>(r));
  }
}

// A connected pair: the test's client end and the end the relay serves.
struct Connection {
  int client = -1;
  int served = -1;
  Connection() {
    Listener l;
    client = connectTo(l.port);
    served = ::accept(l.fd, nullptr, nullptr);
  }
  ~Connection() { ::close(client); }
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogFd(log_.fd());
    setRsyncOutputFd(out_.fd());
  }
  void TearDown() override {
    base::SetLogFd(2);
    setRsyncOutputFd(1);
  }

  // Runs handleConnection on its own thread; Finish waits for it.
  void Start(int served, TargetResolver resolve) {
    done_ = std::async(std::launch::async, [served, resolve] { handleConnection(served, resolve); });
  }
  void Finish() { ASSERT_EQ(done_.wait_for(kWait), std::future_status::ready) << "handshake did not end"; }

  // Log entries without their date and time prefix (checked here).
  std::vector<std::string> LogLines() const {
    static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> lines;
    std::string text = log_.Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string entry = text.substr(start, nl - start + 1);
      start = nl + 1;
      EXPECT_TRUE(std::regex_search(entry, prefix)) << entry;
      lines.push_back(entry.substr(20));
    }
    return lines;
  }

  Capture log_;
  Capture out_;
  std::future<void> done_;
};

TargetAddress loopback(uint16_t port) {
  TargetAddress t;
  auto* a = reinterpret_cast<sockaddr_in*>(&t.addr);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  t.len = sizeof *a;
  return t;
}

// A resolver that records the name and gives the test's target listener.
struct FakeTarget {
  Listener listener;
  std::vector<std::string> dialed;
  std::mutex mu;
  TargetResolver Resolver() { return ResolverTo(listener.port); }
  TargetResolver ResolverTo(uint16_t port) {
    return [this, port](const std::string& name) -> base::Result<std::vector<TargetAddress>> {
      std::lock_guard<std::mutex> lock(mu);
      dialed.push_back(name);
      return std::vector<TargetAddress>{loopback(port)};
    };
  }
};

// A loopback port where nothing listens.
uint16_t closedPort() {
  Listener gone;
  return gone.port;
}

void expectChallenge(int client) {
  std::string line = readLine(client);
  static const std::regex challenge(R"(^@RSYNCD: AUTHREQD (0|[1-9][0-9]{0,19})\n$)");
  EXPECT_TRUE(std::regex_match(line, challenge)) << line;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(ExtractUsernameFromAuth, TakesUserFieldBeforeBlankAndAt) {
  struct Case {
    std::string line, name;
  } cases[] = {
      {"c1.quorrel.box 0123abcd", "c1.quorrel.box"},
      {"c1.quorrel.box", "c1.quorrel.box"},  // no response at all
      {"c1.quorrel.box@other.host resp", "c1.quorrel.box"},
      {"c1@x.quorrel.box resp", "c1"},
      {"@c1.quorrel.box resp", ""},
      {"a b c", "a"},
      {"a@b@c d", "a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Capture out;
    setRsyncOutputFd(out.fd());
    EXPECT_EQ(extractUsernameFromAuth(c.line), c.name) << c.line;
    EXPECT_EQ(out.Text(), "Rsync Auth Line:  " + c.line + "\n");
    setRsyncOutputFd(1);
  }
}

TEST_F(RelayTest, HandshakeThenRelaysBothWays) {
  FakeTarget target;
  Connection conn;
  Start(conn.served, target.Resolver());
  int client = conn.client;

  EXPECT_EQ(readN(client, kGreeting.size()), kGreeting);
  sendAll(client, "@RSYNCD: 31.0 md5 md4\r\n");
  sendAll(client, "  data \t\r\n");
  expectChallenge(client);
  // Bytes right behind the authentication line go to the target first.
  sendAll(client, "c1.quorrel.box Zm9vYmFy\nEARLY-CLIENT");

  int t = target.listener.Accept();
  ASSERT_GE(t, 0);
  EXPECT_EQ(readN(t, 23), "@RSYNCD: 31.0 md5 md4\r\n");
  // Bytes right behind the target's version line go to the client first.
  sendAll(t, "@RSYNCD: 32.0 sha1\nEARLY-TARGET");
  EXPECT_EQ(readN(t, 5 + 12), "data\nEARLY-CLIENT");
  EXPECT_EQ(readN(client, 12), "EARLY-TARGET");  // never the target's version
  Finish();

  // Large payloads both ways at once.
  const std::string up = randomBytes(8 << 20, 1), down = randomBytes(8 << 20, 2);
  std::thread up_writer([&] { sendAll(client, up); });
  std::thread down_writer([&] { sendAll(t, down); });
  std::string got_up = readN(t, up.size());
  std::string got_down = readN(client, down.size());
  up_writer.join();
  down_writer.join();
  EXPECT_TRUE(got_up == up) << "client-to-target bytes differ (" << got_up.size() << " bytes)";
  EXPECT_TRUE(got_down == down) << "target-to-client bytes differ (" << got_down.size() << " bytes)";

  // The client's end of stream reaches the target; the other way stays open.
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(readToEnd(t), "");
  sendAll(t, "bye");
  EXPECT_EQ(readN(client, 3), "bye");
  // The target's end closes the client connection.
  ::close(t);
  EXPECT_EQ(readToEnd(client), "");

  EXPECT_THAT(target.dialed, ElementsAre("c1.quorrel.box"));
  EXPECT_THAT(LogLines(), ElementsAre("Received client version: @RSYNCD: 31.0 md5 md4\r\n",
                                      "Received module name: data\n",
                                      "Extracted username: c1.quorrel.box\n"));
  EXPECT_EQ(out_.Text(),
            "Rsync Auth Line:  c1.quorrel.box Zm9vYmFy\n"
            "c1.quorrel.box rsync version: @RSYNCD: 32.0 sha1\n\n");
}

TEST_F(RelayTest, EmptyModuleLineReachesTargetAsLineFeed) {
  FakeTarget target;
  Connection conn;
  Start(conn.served, target.Resolver());
  readN(conn.client, kGreeting.size());
  sendAll(conn.client, "@RSYNCD: 31.0\n\n");
  expectChallenge(conn.client);
  sendAll(conn.client, ".quorrel.box\n");  // the bare suffix passes
  int t = target.listener.Accept();
  ASSERT_GE(t, 0);
  EXPECT_EQ(readN(t, 14), "@RSYNCD: 31.0\n");
  sendAll(t, "@RSYNCD: 31.0\n");
  EXPECT_EQ(readN(t, 1), "\n");
  Finish();
  ::close(t);
  EXPECT_EQ(readToEnd(conn.client), "");
  EXPECT_THAT(target.dialed, ElementsAre(".quorrel.box"));
}

// Every way the handshake ends before the target's version line.
TEST_F(RelayTest, HandshakeFailures) {
  const std::string v = "@RSYNCD: 31.0\n";
  const std::string longest(kMaxHandshakeLine - 1, 'v');
  const uint16_t closed = closedPort();
  struct Case {
    std::string label;
    std::string before_challenge;  // after the greeting
    std::optional<std::string> after_challenge;  // unset: no challenge expected
    std::vector<std::string> logs;
    std::vector<std::string> dialed;
    bool connect_fails = false;
    bool target_closes = false;  // target reads the version line and closes
    std::string reply;  // what the client receives after the challenge
  };
  const std::vector<Case> cases = {
      {"client closes at once", "", {}, {"Error reading client version: EOF\n"}, {}, false, false, ""},
      {"version without line feed", "@RSYNCD: 31.0", {}, {"Error reading client version: EOF\n"}, {}, false, false, ""},
      {"version line too long", std::string(kMaxHandshakeLine + 100, 'v'), {},
       {"Error reading client version: line longer than 4096 bytes\n"}, {}, false, false, ""},
      {"longest version line, then end", longest + "\n", {},
       {"Received client version: " + longest + "\n", "Error reading module name: EOF\n"}, {}, false, false, ""},
      {"module line too long", v + std::string(kMaxHandshakeLine, 'm'), {},
       {"Received client version: " + v, "Error reading module name: line longer than 4096 bytes\n"}, {}, false, false, ""},
      {"end before auth line", v + "mod\n", "",
       {"Received client version: " + v, "Received module name: mod\n", "Error reading auth line: EOF\n"}, {}, false, false, ""},
      {"name starts with @", v + "mod\n", "@c1.quorrel.box resp\n",
       {"Received client version: " + v, "Received module name: mod\n", "Extracted username: \n",
        "invalid username \n"}, {}, false, false, ""},
      {"bare host name", v + "mod\n", "c1 resp\n",
       {"Received client version: " + v, "Received module name: mod\n", "Extracted username: c1\n",
        "invalid username c1\n"}, {}, false, false, ""},
      {"address", v + "mod\n", "192.0.2.6 resp\n",
       {"Received client version: " + v, "Received module name: mod\n", "Extracted username: 192.0.2.6\n",
        "invalid username 192.0.2.6\n"}, {}, false, false, ""},
      {"domain without leading dot", v + "mod\n", "quorrel.box resp\n",
       {"Received client version: " + v, "Received module name: mod\n", "Extracted username: quorrel.box\n",
        "invalid username quorrel.box\n"}, {}, false, false, ""},
      {"suffix only after @", v + "mod\n", "c1@x.quorrel.box resp\n",
       {"Received client version: " + v, "Received module name: mod\n", "Extracted username: c1\n",
        "invalid username c1\n"}, {}, false, false, ""},
      {"target unreachable", v + "mod\n", "  c1.quorrel.box@more resp \r\n",
       {"Received client version: " + v, "Received module name: mod\n", "Extracted username: c1.quorrel.box\n",
        "Error connecting to container c1.quorrel.box: connect 127.0.0.1:" + std::to_string(closed) +
            ": Connection refused\n"},
       {"c1.quorrel.box"}, true, false, "@ERROR: Internal error\n"},
      {"target closes before its version", v + "mod\n", "c1.quorrel.box\n",
       {"Received client version: " + v, "Received module name: mod\n", "Extracted username: c1.quorrel.box\n",
        "Error reading target version: EOF\n"},
       {"c1.quorrel.box"}, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_.Reset();

    FakeTarget target;
    Connection conn;
    Start(conn.served, c.connect_fails ? target.ResolverTo(closed) : target.Resolver());
    EXPECT_EQ(readN(conn.client, kGreeting.size()), kGreeting);
    sendAll(conn.client, c.before_challenge);
    if (c.after_challenge) {
      expectChallenge(conn.client);
      sendAll(conn.client, *c.after_challenge);
    }
    if (c.target_closes) {
      int t = target.listener.Accept();
      ASSERT_GE(t, 0);
      EXPECT_EQ(readN(t, v.size()), v);
      ::close(t);
    }
    // A client that reaches the dial and then shuts its side has left;
    // the others end their stream to fail the read that waits for it.
    if (c.dialed.empty()) ::shutdown(conn.client, SHUT_WR);
    EXPECT_EQ(readToEnd(conn.client), c.reply);
    Finish();
    EXPECT_THAT(LogLines(), ElementsAreArray(c.logs));
    EXPECT_THAT(target.dialed, ElementsAreArray(c.dialed));
  }
}

// A client that leaves while the relay waits for the target's version line
// ends the session at once: the target connection closes too.
TEST_F(RelayTest, ClientThatLeavesEndsTheSession) {
  for (bool shut_only : {false, true}) {
    SCOPED_TRACE(shut_only ? "shuts its sending side" : "closes");
    log_.Reset();
    FakeTarget target;
    Connection conn;
    Start(conn.served, target.Resolver());
    readN(conn.client, kGreeting.size());
    sendAll(conn.client, "@RSYNCD: 31.0\nmod\n");
    expectChallenge(conn.client);
    sendAll(conn.client, "c1.quorrel.box resp\n");
    int t = target.listener.Accept();
    ASSERT_GE(t, 0);
    EXPECT_EQ(readN(t, 14), "@RSYNCD: 31.0\n");  // and never answers
    if (shut_only) {
      ::shutdown(conn.client, SHUT_WR);
    } else {
      ::close(conn.client);
      conn.client = -1;
    }
    EXPECT_EQ(readToEnd(t), "");  // the relay closed its end
    ::close(t);
    Finish();
    EXPECT_THAT(LogLines(), ElementsAre("Received client version: @RSYNCD: 31.0\n", "Received module name: mod\n",
                                        "Extracted username: c1.quorrel.box\n",
                                        "Client left while connecting to container c1.quorrel.box\n"));
  }
}

TEST(ServeRsync, PortTakenFailsWithLogLine) {
  Capture log;
  base::SetLogFd(log.fd());
  Listener taken;  // 127.0.0.1:port conflicts with the dual-stack wildcard
  auto st = serveRsync(taken.port);
  base::SetLogFd(2);
  ASSERT_FALSE(st.has_value());
  std::string want = "listen tcp :" + std::to_string(taken.port) + ": bind: Address already in use";
  EXPECT_EQ(st.error().text(), want);
  EXPECT_THAT(log.Text(), HasSubstr(" 无法启动监听: " + want + "\n"));
}

TEST(ServeRsync, AcceptsAndGreetsOnEveryAddressFamily) {
  Capture log;
  base::SetLogFd(log.fd());
  uint16_t port;
  { Listener probe; port = probe.port; }
  std::thread([port] { (void)serveRsync(port); }).detach();  // serves until the process ends

  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_GE(fd, 0);
  setTimeout(fd);
  EXPECT_EQ(readN(fd, kGreeting.size()), kGreeting);
  ::close(fd);

  int served = 1;
  int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  a6.sin6_port = htons(port);
  if (fd6 >= 0 && ::connect(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) {
    setTimeout(fd6);
    EXPECT_EQ(readN(fd6, kGreeting.size()), kGreeting);
    ++served;
  }
  ::close(fd6);

  // Each connection ends with its log line; wait for them so that none
  // lands in another test's capture.
  auto ended = [&log] {
    std::string text = log.Text();
    int n = 0;
    for (size_t at = 0; (at = text.find("Error reading client version: EOF", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (int i = 0; i < 500 && ended() < served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  base::SetLogFd(2);
  EXPECT_EQ(ended(), served);
  EXPECT_THAT(log.Text(), HasSubstr(" 开始监听 " + std::to_string(port) + " 端口\n"));
}

}  // namespace
}  // namespace tandrel
