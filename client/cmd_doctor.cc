// doctor: every hop between the workstation and the device, checked in
// order, one line per step; a failed step says what to do.  Steps that do
// not depend on a failed one still run.
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/strings.h"
#include "client/commands.h"
#include "client/http.h"
#include "client/probe.h"

namespace client {
namespace {

// Given to both FirstLine probes, the SSH port's and the relay's; the steps in between and the
// ingress request are not given it.
constexpr auto kProbeTimeout = std::chrono::seconds(5);
// The application id of the harmless status call; no application has it.
constexpr const char* kProbeApp = "tandrelctl.doctor.probe";

// Prints each step the moment it is decided and remembers whether one did not pass. failed_ only
// ever goes from false to true, so a later pass cannot hide an earlier failure from the exit
// status.
class Report {
 public:
  void Pass(std::string_view step, const std::string& detail) { Line("ok  ", step, detail); }
  void Fail(std::string_view step, const std::string& detail) {
    failed_ = true;
    Line("FAIL", step, detail);
  }
  // A skipped step counts as failed too: it was not checked, so the run as a whole must not report
  // success.
  void Skip(std::string_view step, const std::string& why) {
    failed_ = true;
    Line("skip", step, why);
  }
  bool failed() const { return failed_; }

 private:
  // The marks passed in are all four characters wide, which keeps the step names aligned. Both
  // views are copied into strings because they are joined with operator+.
  void Line(std::string_view mark, std::string_view step, const std::string& detail) {
    base::WriteStdout(std::string(mark) + "  " + std::string(step) + ": " + detail + "\n");
  }
  bool failed_ = false;
};

}  // namespace

// The verdict travels in s.exit_status, while run returns OK even after failed steps, since the
// report has already told the user what went wrong. The lambda holds the session by reference, so
// the session must outlive the command.
std::unique_ptr<cli::Command> DoctorCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "doctor";
  c->short_text = "check every hop to the device and say what to do about a failure";
  c->run = [&s](cli::Command&, const std::vector<std::string>&) -> base::Status {
    Report r;
    constexpr std::string_view kEntry = "the device's entry", kPort = "the SSH port answers",
                               kHostKey = "the host key matches", kLogin = "the workstation's key logs in",
                               kBridge = "the bridge answers version", kApi = "the system API answers",
                               kRelay = "the relay greets like an rsync daemon", kIngress = "the ingress answers";

    auto d = s.CurrentDevice();
    if (!d) {
      r.Fail(kEntry, d.error().text());
      // Without an entry there is no host, port or ingress to try, so the seven remaining steps
      // are skipped and the run ends here. This is the only failure that stops every later step.
      for (auto step : {kPort, kHostKey, kLogin, kBridge, kApi, kRelay, kIngress}) r.Skip(step, "no device");
      s.exit_status = 1;
      return base::OK();
    }
    r.Pass(kEntry, "device " + d->name + ", host " + d->host + ", ssh port " + std::to_string(d->ssh_port) +
                       ", login " + d->login + (d->user ? ", user " + base::Visible(*d->user) : ", no login yet"));

    auto banner = FirstLine(d->host, d->ssh_port, kProbeTimeout);
    // rfind with position 0 can match only at the start, so this is a prefix test: "SSH-2.0-x"
    // passes and "HTTP/1.1 400" does not. An error from FirstLine leaves ssh_up false as well.
    bool ssh_up = banner && banner->rfind("SSH-", 0) == 0;
    if (ssh_up) {
      r.Pass(kPort, d->host + " port " + std::to_string(d->ssh_port) + " answers " + base::Visible(*banner));
    } else {
      r.Fail(kPort, (banner ? "not an SSH server: " + base::Visible(*banner) : base::Visible(banner.error().text())) +
                        "; is the device up, and are --host and --ssh-port right?");
    }

    // Stays empty unless the login below succeeds; the bridge and API steps run only when it holds
    // a channel.
    std::optional<Channel> ch;
    if (!ssh_up) {
      for (auto step : {kHostKey, kLogin, kBridge, kApi}) r.Skip(step, "no SSH server");
    } else {
      // A connection of its own, so that the host key and the login are
      // checked now, not taken from a shared connection made earlier.
      Reach reach;
      // reach tells how far the attempt got, which lets one connection attempt answer two steps,
      // the host key and the login.
      auto opened = s.OpenOwnChannel(*d, &reach);
      if (opened) ch.emplace(std::move(*opened));
      switch (reach) {
        case Reach::kOk:
          r.Pass(kHostKey, "as recorded");
          r.Pass(kLogin, "as " + d->login);
          break;
        case Reach::kKeyRefused:
          // In SSH the server proves its host key before the client authenticates, so a refused
          // login key means that the host key had already been accepted.
          r.Pass(kHostKey, "as recorded");
          r.Fail(kLogin, opened.error().text());
          break;
        default:
          r.Fail(kHostKey, opened.error().text());
          r.Skip(kLogin, "the host key is not trusted");
          break;
      }
      if (!ch) {
        for (auto step : {kBridge, kApi}) r.Skip(step, "no SSH login");
      } else {
        auto v = ch->Capture({"version"});
        // Exceptions are off, so malformed output gives a discarded value instead of a throw. A
        // failed call or a non-zero exit status gives null. Neither is an object, so all these
        // cases reach the Fail branch below.
        auto j = v && v->code == 0 ? nlohmann::json::parse(v->out, nullptr, false) : nlohmann::json();
        // On a non-const object operator[] inserts null for a missing member, so an answer without
        // "version" fails the is_string test and does not throw.
        if (j.is_object() && j["version"].is_string()) {
          r.Pass(kBridge, "version " + base::Visible(j["version"].get<std::string>()));
        } else {
          r.Fail(kBridge, !v ? v.error().text()
                             : "exit status " + std::to_string(v->code) + ": " + base::Visible(v->err.substr(0, 200)) +
                                   "; is the bridge installed behind the device's SSH server?");
        }
        // --uid is followed by a word even when no login is recorded: the value is then empty, and
        // kProbeApp keeps its place as the last word.
        std::vector<std::string> words = {"status", "--uid", d->user.value_or(""), kProbeApp};
        auto st = ch->Capture(words);
        if (!st) {
          r.Fail(kApi, st.error().text());
        } else if (st->code == 2) {
          r.Fail(kApi, "the bridge cannot reach the device's system API (exit status 2); the platform's "
                       "services on the device may be down");
        } else {
          // Exit statuses other than 2 land here, non-zero ones included. The probe names an
          // application that does not exist, so what counts is that an answer came back, not that
          // it was a success.
          r.Pass(kApi, "a status call got its answer");
        }
      }
    }

    // The relay and the ingress are reached without SSH, so both steps run whatever happened above
    // and need only the device's entry.
    auto greeting = FirstLine(d->host, d->rsync_port, kProbeTimeout);
    if (greeting && greeting->rfind("@RSYNCD: ", 0) == 0) {
      r.Pass(kRelay, "port " + std::to_string(d->rsync_port) + " says " + base::Visible(*greeting));
    } else {
      r.Fail(kRelay, (greeting ? "port " + std::to_string(d->rsync_port) + " says " + base::Visible(*greeting)
                               : base::Visible(greeting.error().text())) +
                         "; is --rsync-port right (tandrelctl device set " + d->name + " --rsync-port N)?");
    }

    if (!d->ingress) {
      r.Fail(kIngress, "no ingress set; set it with tandrelctl device set " + d->name + " --ingress URL");
    } else {
      // The request carries no user or password, so a 401 is an expected answer and still proves
      // that the ingress is up. Only statuses from 500 upwards fail: 401 and 404 pass, 502 does
      // not.
      HttpRequest req;
      req.url = *d->ingress + "/normal/apply";
      auto answer = Request(req);
      if (!answer) {
        r.Fail(kIngress, base::Visible(answer.error().text()) + "; is --ingress right?");
      } else if (answer->status >= 500) {
        r.Fail(kIngress, "HTTP " + std::to_string(answer->status) + " from " + *d->ingress +
                             "; the key service behind it may be down");
      } else {
        r.Pass(kIngress, "HTTP " + std::to_string(answer->status) + " from " + *d->ingress +
                             (answer->status == 401 ? " (it asks for a password, as it should)" : ""));
      }
    }
    s.exit_status = r.failed() ? 1 : 0;
    return base::OK();
  };
  return c;
}

}  // namespace client
