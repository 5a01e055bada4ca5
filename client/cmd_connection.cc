// ssh-config, disconnect and version: the device's connection as plain
// tools see it, its end, and the versions on both sides; and tcp-proxy,
// the connection under the client's own ssh.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/strings.h"
#include "client/commands.h"
#include "client/ssh.h"
#include "client/tcp_proxy.h"

namespace tandrel {
// The build record (cmake/WriteBuildInfo.cmake).
extern const char* const qarBuild;
extern const char* const qarVersion;
extern const char* const qarBuildDate;
}  // namespace tandrel

namespace client {

std::unique_ptr<cli::Command> SshConfigCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "ssh-config";
  c->short_text = "print an ssh configuration block for the device";
  c->long_text =
      "Prints a Host block named after the device, for plain ssh, scp and editors with remote\n"
      "support: append it to ~/.ssh/config, then `ssh NAME` uses the workstation's key, the\n"
      "client's known hosts and the client's shared connection.";
  c->run = [&s](cli::Command&, const std::vector<std::string>&) -> base::Status {
    auto d = s.CurrentDevice();
    if (!d) return base::Fail(d.error());
    auto f = s.Files(*d);
    if (!f) return base::Fail(f.error());
    // The key itself is not used here: the call makes the command fail when there is no public key
    // to be had, before a block is printed that relies on it.
    if (auto key = s.PublicKey(); !key) return base::Fail(key.error());
    base::WriteStdout(HostBlock(*d, *f));
    return base::OK();
  };
  return c;
}

std::unique_ptr<cli::Command> DisconnectCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "disconnect";
  c->short_text = "end the shared SSH connection to the device";
  c->run = [&s](cli::Command&, const std::vector<std::string>&) -> base::Status {
    auto d = s.CurrentDevice();
    if (!d) return base::Fail(d.error());
    auto f = s.Files(*d);
    if (!f) return base::Fail(f.error());
    // No channel is opened first, since OpenChannel could start the very connection that is to
    // end.
    auto ended = EndConnection(*d, *f);
    if (!ended) return base::Fail(ended.error());
    // Finding nothing open is a success too, so a second disconnect in a row just prints the other
    // line.
    base::WriteStdout(*ended ? "disconnected from device " + d->name + "\n"
                             : "no open connection to device " + d->name + "\n");
    return base::OK();
  };
  return c;
}

std::unique_ptr<cli::Command> VersionCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "version";
  c->short_text = "print the client's version and the device's";
  c->run = [&s](cli::Command&, const std::vector<std::string>&) -> base::Status {
    // This line goes out before the device is looked up, so the client's version is shown even
    // when the device cannot be reached.
    base::WriteStdout(std::string("client: ") + tandrel::qarVersion + " (commit " + tandrel::qarBuild + ", built " +
                      tandrel::qarBuildDate + ")\n");
    auto d = s.CurrentDevice();
    if (!d) return base::Fail(d.error());
    auto ch = s.OpenChannel(*d);
    if (!ch) return base::Fail(ch.error());
    auto run = ch->Capture({"version"});
    if (!run) return base::Fail(run.error());
    // The bridge answered, but with a failure: its error text and exit status are passed on, and
    // its standard output is left out.
    if (run->code != 0) {
      base::WriteAll(2, run->err);
      s.exit_status = run->code;
      return base::OK();
    }
    const std::string& text = run->out;
    // With exceptions off, bad JSON gives a discarded value, for which is_object is false, so
    // plain text falls through to the else branch.
    auto j = nlohmann::json::parse(text, nullptr, false);
    // is_object has to come first, since indexing a number, string or array by a key throws. In an
    // object a missing key is added as null by this non-const indexing and then fails is_string,
    // so {"version":"1.2"} alone is printed as raw text.
    if (j.is_object() && j["version"].is_string() && j["commit"].is_string() && j["date"].is_string()) {
      base::WriteStdout("device " + d->name + ": " + base::Visible(j["version"].get<std::string>()) + " (commit " +
                        base::Visible(j["commit"].get<std::string>()) + ", built " + base::Visible(j["date"].get<std::string>()) +
                        ")\n");
    } else {
      base::WriteStdout("device " + d->name + ": " + base::Visible(text) + "\n");
    }
    return base::OK();
  };
  return c;
}

std::unique_ptr<cli::Command> TcpProxyCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = std::string(kTcpProxyCommand) + " HOST PORT [REPORT]";
  c->short_text = "connect to HOST:PORT and relay standard input and output (ssh's proxy command)";
  c->hidden = true;
  c->args = cli::ArgsRule::Minimum(2);
  // Once connected, standard output carries the SSH stream, so nothing else may be printed there;
  // failure texts go to standard error and the report file.
  c->run = [&s](cli::Command&, const std::vector<std::string>& args) -> base::Status {
    ::signal(SIGPIPE, SIG_IGN);  // a closed side ends the relay through write's error
    auto sock = ConnectTcp(args[0], args[1], kConnectTimeoutSeconds);
    if (!sock) {
      base::WriteAll(2, sock.error().text() + "\n");
      if (args.size() > 2) {
        // O_TRUNC drops an earlier report, O_NOFOLLOW refuses a path whose last part is a symbolic
        // link, and 0600 keeps a new file to its owner. When the open fails the report is skipped;
        // the same line has already gone to standard error.
        int report = ::open(args[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (report >= 0) {
          base::WriteAll(report, sock.error().text() + "\n");
          ::close(report);
        }
      }
      s.exit_status = 255;  // what ssh exits with when it cannot connect
      return base::OK();
    }
    // Nothing more is said on standard error, which may be a terminal or
    // a file that its reader reads to the end: it is not held for as long
    // as the connection lives.
    if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
    Relay(*sock, 0, 1);
    return base::OK();
  };
  return c;
}

}  // namespace client
