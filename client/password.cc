/*
 * Gets a password from the environment, standard input or the controlling terminal, in that order,
 * and refuses an empty one. Input from the last two goes through ReadLine. For the terminal, the
 * old settings are stored in globals first, then the signal handlers are installed, and only then
 * is echo turned off, so an interrupt in between finds settings to restore.
 */
#include "client/password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/strings.h"

namespace client {
namespace {

// The terminal's settings while echo is off, for the signal handler that
// puts them back when the user interrupts the prompt.
int g_tty = -1;
termios g_saved;

// Raising the signal again under its default action ends the process by that signal, which its
// parent can then see.
void RestoreAndDie(int sig) {
  ::tcsetattr(g_tty, TCSAFLUSH, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

base::Result<std::string> ReadLine(int fd, std::string_view source) {
  std::string line;
  char c;
  for (;;) {
    // Reading one byte at a time leaves whatever follows the line feed unread on the descriptor.
    // End of input also ends the line.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Wipe(line);
      return base::Fail("cannot read the password from " + std::string(source) + ": " + base::ErrnoText(errno));
    }
    if (n == 0 || c == '\n') break;
    line += c;
  }
  // One trailing carriage return is dropped, so "abc\r\n" gives "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Result<std::string> FromTerminal(const std::string& user) {
  // The terminal is opened by name, so the prompt works even when standard input is redirected.
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) {
    return base::Fail("no password for " + base::Visible(user) +
                      ": set TANDREL_PASSWORD, give --password-stdin, or run in a terminal");
  }
  termios saved;
  if (::tcgetattr(tty, &saved) != 0) {
    ::close(tty);
    return base::Fail("no password for " + base::Visible(user) +
                      ": set TANDREL_PASSWORD, give --password-stdin, or run in a terminal");
  }
  base::WriteAll(tty, "Password of " + base::Visible(user) + " at the device's ingress: ");
  termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  g_tty = tty;
  g_saved = saved;
  auto old_int = ::signal(SIGINT, RestoreAndDie);
  auto old_term = ::signal(SIGTERM, RestoreAndDie);
  ::tcsetattr(tty, TCSAFLUSH, &quiet);
  auto line = ReadLine(tty, "the terminal");
  ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::signal(SIGINT, old_int);
  ::signal(SIGTERM, old_term);
  base::WriteAll(tty, "\n");
  ::close(tty);
  return line;
}

}  // namespace

void Wipe(std::string& secret) {
  // A plain memset before clear() could be optimised away; explicit_bzero is not.
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

base::Result<std::string> ReadPassword(const std::string& user, bool from_stdin) {
  base::Result<std::string> pw = std::string();
  if (const char* env = std::getenv("TANDREL_PASSWORD"); env != nullptr) {
    // A variable that is set but empty still wins, and fails below instead of falling through to
    // another source.
    pw = std::string(env);
  } else if (from_stdin) {
    pw = ReadLine(0, "standard input");
  } else {
    pw = FromTerminal(user);
  }
  if (pw && pw->empty()) return base::Fail("the password for " + base::Visible(user) + " is empty");
  return pw;
}

}  // namespace client
