// The connection under the client's ssh: what it says when it cannot
// connect (the client reads it as ssh's own words), and a relay that
// loses no byte in either direction and ends as the connection ends.
#include "client/tcp_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback.h"

namespace client {
namespace {

using sdk_test::LoopbackListener;

std::string PortOf(const LoopbackListener& l) { return std::to_string(l.port()); }

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 10));
  return s;
}

void WriteAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
}

// Everything until the end of stream; gives up after 10 s without data.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return out + "<stalled>";
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(TcpProxy, FailuresReadAsSshsOwn) {
  LoopbackListener closed;
  const std::string port = PortOf(closed);
  closed.Close();
  auto refused = ConnectTcp("127.0.0.1", port, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ssh: connect to host 127.0.0.1 port " + port + ": Connection refused");

  auto unknown = ConnectTcp("no-such-host.invalid", "22", 5);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("ssh: Could not resolve hostname no-such-host.invalid: "))
      << unknown.error().text();
}

// ssh's side of the relay: two pipes, as ssh gives its proxy command, or
// two socket pairs (which the relay cannot splice, and copies).
struct SshSide {
  int to_proxy[2];    // ssh writes [1], the relay reads [0]
  int from_proxy[2];  // the relay writes [1], ssh reads [0]
  explicit SshSide(bool pipes = true) {
    if (pipes) {
      EXPECT_EQ(::pipe2(to_proxy, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(from_proxy, O_CLOEXEC), 0);
    } else {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_proxy), 0);
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from_proxy), 0);
    }
  }
};

class TcpProxyRelay : public ::testing::TestWithParam<bool> {};

TEST_P(TcpProxyRelay, RelaysBothWaysAndPassesEachEndOfStream) {
  LoopbackListener device;
  auto sock = ConnectTcp("127.0.0.1", PortOf(device), 5);
  ASSERT_TRUE(sock) << sock.error().text();
  const int peer = device.Accept();
  ASSERT_GE(peer, 0);
  SshSide ssh(GetParam());
  std::thread relay([&] { Relay(*sock, ssh.to_proxy[0], ssh.from_proxy[1]); });

  // More than the pipes and the relay's buffers hold, both ways at once.
  const std::string up = Pattern(3 << 20, 1), down = Pattern(5 << 20, 2);
  std::string device_got, ssh_got;
  std::thread device_reads([&] { device_got = ReadToEnd(peer); });
  std::thread ssh_reads([&] { ssh_got = ReadToEnd(ssh.from_proxy[0]); });
  WriteAll(ssh.to_proxy[1], up);
  ::close(ssh.to_proxy[1]);  // ssh's end of stream reaches the device as its own
  device_reads.join();
  EXPECT_EQ(device_got.size(), up.size());
  EXPECT_TRUE(device_got == up);

  // The other direction keeps going after that half-close.
  WriteAll(peer, down);
  ::shutdown(peer, SHUT_WR);
  ssh_reads.join();
  relay.join();  // the device's end of stream ends the relay
  EXPECT_EQ(ssh_got.size(), down.size());
  EXPECT_TRUE(ssh_got == down);
  ::close(peer);
  ::close(ssh.to_proxy[0]);
  ::close(ssh.from_proxy[0]);
}

INSTANTIATE_TEST_SUITE_P(PipesOrSockets, TcpProxyRelay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pipes" : "SocketPairs"; });

TEST(TcpProxy, EndsWhenSshGoes) {
  LoopbackListener device;
  auto sock = ConnectTcp("127.0.0.1", PortOf(device), 5);
  ASSERT_TRUE(sock);
  const int peer = device.Accept();
  ASSERT_GE(peer, 0);
  SshSide ssh;
  ::signal(SIGPIPE, SIG_IGN);  // as tcp-proxy runs it
  std::thread relay([&] { Relay(*sock, ssh.to_proxy[0], ssh.from_proxy[1]); });
  // ssh dies: both its pipes close.  The device is told, and the relay
  // ends although the device keeps its side open.
  ::close(ssh.to_proxy[1]);
  ::close(ssh.from_proxy[0]);
  EXPECT_EQ(ReadToEnd(peer), "");
  relay.join();
  ::close(peer);
  ::close(ssh.to_proxy[0]);
}

}  // namespace
}  // namespace client
