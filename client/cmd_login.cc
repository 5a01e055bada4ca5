// login: enrols the workstation's key on a device through its ingress, then
// waits until an administrator has granted it.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "client/commands.h"
#include "client/duration.h"
#include "client/http.h"
#include "client/password.h"
#include "sshkey/fingerprint.h"

namespace client {
namespace {

// The pause between two attempts to log in; the last pause is shortened so that it ends at the
// deadline.
constexpr auto kRetry = std::chrono::seconds(2);

// Finds the device again by name inside the update, because the wait for a grant can be long and
// the list may have changed since the command read it. Find returns a pointer to the entry, so the
// assignment changes the list itself.
base::Status RecordUser(Session& s, const std::string& name, const std::string& user) {
  auto dir = s.StateDir();
  if (!dir) return base::Fail(dir.error());
  return UpdateDevices(*dir, [&](DeviceList& list) -> base::Status {
    Device* d = list.Find(name);
    if (d == nullptr) return base::Fail("device " + base::Quote(name) + " was removed meanwhile");
    d->user = user;
    return base::OK();
  });
}

// The key application: "pending" or "exist", or an error that says what
// answered.
base::Result<std::string> Apply(const Device& d, const std::string& user, std::string& password,
                                const std::string& public_key) {
  HttpRequest r;
  r.method = "POST";
  r.url = *d.ingress + "/normal/apply";
  r.user = user;
  r.password = password;
  r.json_body = nlohmann::json{{"publicKey", public_key}}.dump();
  auto answer = Request(r);
  // Both copies of the password are wiped before the answer is looked at, so no return below can
  // leave one behind. The caller's string is wiped as well, so a second application would need the
  // password read again.
  Wipe(r.password);
  Wipe(password);
  if (!answer) {
    return base::Fail("cannot reach the ingress of device " + d.name + " (" + answer.error().text() +
                      "); is its --ingress right? (tandrelctl doctor)");
  }
  if (answer->status == 401) {
    return base::Fail("the ingress refused " + base::Visible(user) + "'s password (HTTP 401); check the user and password");
  }
  if (answer->status != 200) {
    return base::Fail("the ingress at " + *d.ingress + " answered the key application with HTTP " +
                      std::to_string(answer->status) + "; the key service may be down (tandrelctl doctor)");
  }
  auto j = nlohmann::json::parse(answer->body, nullptr, false);
  // A body that is not JSON parses to a discarded value and fails is_object; a missing "status"
  // becomes null and fails is_string. Both fall through to the error below.
  if (j.is_object() && j["status"].is_string()) return j["status"].get<std::string>();
  return base::Fail("the ingress at " + *d.ingress + " answered the key application with something that is not "
                    "the key service's answer");
}

}  // namespace

// Applies once, then tries the key against the device until it is admitted. The device's own
// answer to a login decides the outcome, not the status that Apply returns, and the user is
// recorded only after a login has worked.
std::unique_ptr<cli::Command> LoginCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "login --user USER";
  c->short_text = "enrol this workstation's key on the device and wait until it is granted";
  c->long_text =
      "Applies with the workstation's key through the device's ingress as USER, then waits until\n"
      "an administrator has granted it (an administrator's own key is granted at once).\n"
      "The password comes from $TANDREL_PASSWORD, else with --password-stdin from the first\n"
      "line of standard input, else from the terminal.";
  c->Flags().String("user", 0, "", "the user to sign in to the ingress as");
  c->Flags().MarkRequired("user");
  c->Flags().Bool("password-stdin", 0, false, "read the password from the first line of standard input");
  c->Flags().String("timeout", 0, "10m", "how long to wait for the grant (s, m or h)");
  c->Flags().Bool("no-wait", 0, false, "say whether the key is pending or works, and do not wait");
  c->run = [&s](cli::Command& self, const std::vector<std::string>&) -> base::Status {
    const std::string user = self.Flags().GetString("user");
    // The user name, timeout, device, ingress and key are all checked before the password is read,
    // so nobody types a password for a run that could not start.
    if (auto st = CheckUser(user); !st) return st;
    auto timeout = ParseDuration(self.Flags().GetString("timeout"), "--timeout");
    if (!timeout) return base::Fail(timeout.error());
    auto d = s.CurrentDevice();
    if (!d) return base::Fail(d.error());
    if (!d->ingress) {
      return base::Fail("device " + d->name + " has no ingress; set it with tandrelctl device set " + d->name +
                        " --ingress URL");
    }
    auto key = s.PublicKey();
    if (!key) return base::Fail(key.error());
    const std::string fp = sshkey::Fingerprint(*key);
    auto password = ReadPassword(user, self.Flags().GetBool("password-stdin"));
    if (!password) return base::Fail(password.error());
    // Only failure matters here. Whether the service said "pending" or "exist", the loop below
    // finds out if the key works by using it.
    auto applied = Apply(*d, user, *password, *key);
    if (!applied) return base::Fail(applied.error());

    // A steady clock, so setting the system time neither shortens nor stretches the wait. The time
    // spent on the password and the application does not count.
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    bool waiting = false;
    // The first attempt comes before any look at the deadline, so a key that is already granted
    // logs in at once, however short the timeout.
    for (;;) {
      // A connection of its own: a shared one that is still open says
      // nothing of whether the device admits the key now.
      Reach reach;
      auto ch = s.OpenOwnChannel(*d, &reach);
      if (ch) break;
      // A refused key is the one failure that a grant can cure. Anything else, such as an
      // unreachable host, ends the wait with its own error.
      if (reach != Reach::kKeyRefused) return base::Fail(ch.error());
      if (self.Flags().GetBool("no-wait")) {
        base::WriteStdout("key " + fp + " is pending on device " + d->name +
                          ": an administrator must grant it (in the key console, or with tandrelctl keys grant)\n");
        // Returns without RecordUser, as no login has worked yet. With --no-wait and a key that is
        // already admitted, the loop was left above and the login is recorded as usual.
        return base::OK();
      }
      // Said once, not on every retry, and on standard error, so that standard output carries only
      // the final result.
      if (!waiting) {
        waiting = true;
        base::WriteAll(2, "key " + fp + " waits for an administrator of device " + d->name +
                              " to grant it; Ctrl-C stops waiting, the application stays\n");
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return base::Fail("key " + fp + " was not granted within " + self.Flags().GetString("timeout") +
                          "; it stays pending: run tandrelctl login again to wait more");
      }
      // With 0.5 s left this sleeps 0.5 s, not 2, and the loop then makes one last attempt before
      // giving up. The template argument is spelled out because kRetry and deadline - now may
      // differ in type, and std::min needs one type for both.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetry, deadline - now));
    }
    // Reached only through the break, that is, after the device has admitted the key. If recording
    // fails, the command reports that error, though the key itself stays granted.
    if (auto st = RecordUser(s, d->name, user); !st) return st;
    base::WriteStdout("logged in to device " + d->name + " as " + base::Visible(user) + " with key " + fp + "\n");
    return base::OK();
  };
  return c;
}

}  // namespace client
