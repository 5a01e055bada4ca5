// keys ls, grant, reject, revoke and add: the device's SSH keys as an
// administrator sees them, through the ingress.
//
// Keys and comments are other users' text: every one shown on the
// terminal goes through base::Visible, comments come last on their line
// and are cut, so that no comment can drive the terminal or push the
// fingerprint out of sight.  A key is read as the SSH server reads it
// (sshkey::ReadKeyLine), so the type, comment and fingerprint shown are
// those of the key that the server would admit.
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "client/commands.h"
#include "client/http.h"
#include "client/password.h"
#include "client/table.h"
#include "sshkey/fingerprint.h"
#include "sshkey/key_line.h"

namespace client {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kCommentShown = 120;  // characters of a comment shown

// One key of the service's listing.
struct Listed {
  Json record;      // as the service sent it
  std::string key;  // its "publicKey"
  std::string fp;   // "" when the line reads as no key
};

// The administrator's ingress credentials for one command.
struct Admin {
  Device device;
  std::string user;
  std::string password;
  ~Admin() { Wipe(password); }
};

void AddAdminFlags(cli::Command& c) {
  c.Flags().String("user", 0, "", "the administrator to sign in to the ingress as (default: the user of the last login)");
  c.Flags().Bool("password-stdin", 0, false, "read the password from the first line of standard input");
}

base::Result<std::unique_ptr<Admin>> SignIn(Session& s, const cli::Command& c) {
  auto d = s.CurrentDevice();
  if (!d) return base::Fail(d.error());
  if (!d->ingress) {
    return base::Fail("device " + d->name + " has no ingress; set it with tandrelctl device set " + d->name +
                      " --ingress URL");
  }
  auto a = std::make_unique<Admin>();
  a->device = *d;
  a->user = c.Flags().Changed("user") ? c.Flags().GetString("user") : d->user.value_or("");
  if (a->user.empty()) return base::Fail("give the administrator to sign in as with --user USER");
  if (auto st = CheckUser(a->user); !st) return base::Fail(st.error());
  auto pw = ReadPassword(a->user, c.Flags().GetBool("password-stdin"));
  if (!pw) return base::Fail(pw.error());
  a->password = std::move(*pw);
  return a;
}

// A request to the key service's administrator routes; any answer but 200
// is an error that says who answered what.
base::Result<std::string> Call(const Admin& a, const std::string& method, const std::string& path,
                               const std::optional<std::string>& key) {
  HttpRequest r;
  r.method = method;
  r.url = *a.device.ingress + path;
  r.user = a.user;
  r.password = a.password;
  if (key) r.json_body = Json{{"publicKey", *key}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto answer = Request(r);
  Wipe(r.password);
  if (!answer) {
    return base::Fail("cannot reach the ingress of device " + a.device.name + " (" + base::Visible(answer.error().text()) +
                      "); is its --ingress right? (tandrelctl doctor)");
  }
  if (answer->status == 401) {
    return base::Fail("the ingress refused the password of " + base::Visible(a.user) + ", or " +
                      base::Visible(a.user) + " is not an administrator (HTTP 401)");
  }
  if (answer->status != 200) {
    return base::Fail("the key service answered HTTP " + std::to_string(answer->status) + " to " + method + " " +
                      path);
  }
  return std::move(answer->body);
}

base::Result<std::vector<Listed>> List(const Admin& a) {
  auto body = Call(a, "GET", "/admin/keys", std::nullopt);
  if (!body) return base::Fail(body.error());
  Json j = Json::parse(*body, nullptr, false);
  if (j.is_null()) return std::vector<Listed>{};  // the service's empty listing
  if (!j.is_array()) return base::Fail("the key service's listing is not a JSON array");
  std::vector<Listed> out;
  for (auto& r : j) {
    if (!r.is_object() || !r["publicKey"].is_string()) return base::Fail("the key service's listing holds a non-key");
    Listed l;
    l.key = r["publicKey"].get<std::string>();
    l.fp = sshkey::Fingerprint(l.key);
    l.record = std::move(r);
    out.push_back(std::move(l));
  }
  return out;
}

std::string Member(const Json& r, const char* name) {
  auto it = r.find(name);
  return it != r.end() && it->is_string() ? it->get<std::string>() : "";
}

size_t Characters(std::string_view s) {
  size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(std::max<size_t>(1, base::DecodeRune(s).size));
  return n;
}

// A comment as shown: made visible, then cut to kCommentShown characters
// (escapes count as they show), with the comment's own length after a cut.
std::string ShownComment(std::string_view comment) {
  const std::string shown = base::Visible(comment);
  std::string_view rest = shown;
  size_t chars = 0;
  while (!rest.empty() && chars < kCommentShown) {
    rest.remove_prefix(std::max<size_t>(1, base::DecodeRune(rest).size));
    ++chars;
  }
  if (rest.empty()) return shown;
  return shown.substr(0, shown.size() - rest.size()) + "... (" + std::to_string(Characters(comment)) +
         " characters)";
}

// "2026-05-09T09:53:28.1234+02:00" as "2026-05-09 09:53:28".
std::string ShownTime(const std::string& t) {
  if (t.size() >= 19 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':') {
    return t.substr(0, 10) + " " + t.substr(11, 8);
  }
  return base::Visible(t);
}

// Type, fingerprint and comment columns of a key.
struct KeyColumns {
  std::string type, fp, comment;
};

KeyColumns Columns(const Listed& l) {
  auto line = sshkey::ReadKeyLine(l.key);
  if (!line) return {"unreadable", "-", ShownComment(l.key)};
  std::string comment = ShownComment(line->comment);
  if (sshkey::HasControlBytes(base::Trim(l.key))) {
    comment = "[control bytes: cannot be granted] " + comment;
  }
  return {base::Visible(line->type), l.fp.empty() ? "-" : l.fp, comment};
}

// One line per key for messages: fingerprint, status, user and comment.
std::string Candidates(const std::vector<const Listed*>& keys) {
  std::string out;
  for (const Listed* l : keys) {
    KeyColumns c = Columns(*l);
    out += "\n  " + c.fp + "  " + base::Visible(Member(l->record, "status")) + "  " +
           base::Visible(Member(l->record, "uid")) + "  " + c.comment;
  }
  return out.empty() ? "\n  (the device has no keys)" : out;
}

// The records that KEY names: a fingerprint or a unique prefix of one (with
// or without "SHA256:"), or a .pub file whose key is listed.  All records
// of the one key it names; an error listing the candidates when it names
// none or several.
base::Result<std::vector<const Listed*>> Select(const std::vector<Listed>& keys, const std::string& arg) {
  std::vector<const Listed*> matches;
  std::string what;
  struct stat st;
  const bool is_file = (arg.size() > 4 && arg.substr(arg.size() - 4) == ".pub") ||
                       (::stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode));
  if (is_file) {
    auto text = base::ReadFile(arg);
    if (!text) return base::Fail("cannot read the key file " + arg + ": " + text.error().text());
    std::string line(base::Trim(text->substr(0, text->find('\n'))));
    const std::string fp = sshkey::Fingerprint(line);
    if (fp.empty()) return base::Fail(arg + " holds no key that the SSH server would read");
    for (const auto& l : keys)
      if (l.fp == fp || l.key == line) matches.push_back(&l);
    what = "the key of " + arg + " (" + fp + ")";
  } else {
    std::string prefix = arg.rfind("SHA256:", 0) == 0 ? arg.substr(7) : arg;
    if (prefix.empty()) return base::Fail("give a fingerprint, a prefix of one, or a .pub file");
    for (const auto& l : keys)
      if (!l.fp.empty() && l.fp.substr(7).rfind(prefix, 0) == 0) matches.push_back(&l);
    what = base::Visible(arg);
  }
  std::set<std::string> fps;
  for (const Listed* l : matches) fps.insert(l->fp);
  if (matches.empty()) {
    std::vector<const Listed*> all;
    for (const auto& l : keys) all.push_back(&l);
    return base::Fail("no key of device matches " + what + "; the device's keys:" + Candidates(all));
  }
  if (fps.size() > 1) {
    return base::Fail(what + " matches " + std::to_string(fps.size()) +
                      " keys; give more of the fingerprint:" + Candidates(matches));
  }
  return matches;
}

// keys grant, reject and revoke: one request per record of the key.
std::unique_ptr<cli::Command> Act(Session& s, std::string name, std::string short_text, std::string method,
                                  std::string path, std::string done) {
  auto c = std::make_unique<cli::Command>();
  c->use = name + " KEY";
  c->short_text = std::move(short_text);
  c->long_text = c->short_text +
                 ".\nKEY is a fingerprint, a prefix of one that names one key (with or without SHA256:),\n"
                 "or a .pub file.";
  c->args = cli::ArgsRule::Minimum(1);
  AddAdminFlags(*c);
  const bool granting = path == "/admin/review";
  c->run = [&s, method, path, done, granting](cli::Command& self, const std::vector<std::string>& args) -> base::Status {
    auto a = SignIn(s, self);
    if (!a) return base::Fail(a.error());
    auto keys = List(**a);
    if (!keys) return base::Fail(keys.error());
    auto chosen = Select(*keys, args[0]);
    if (!chosen) return base::Fail(chosen.error());
    for (const Listed* l : *chosen) {
      // The SSH server and a reader of the keys file would not see the same
      // line: such a key is never granted.
      if (granting && sshkey::HasControlBytes(base::Trim(l->key))) {
        return base::Fail("key " + l->fp + " of " + base::Visible(Member(l->record, "uid")) +
                          " is written with control bytes and is not granted; reject it instead:" +
                          Candidates({l}));
      }
    }
    for (const Listed* l : *chosen) {
      auto answer = Call(**a, method, path, l->key);
      if (!answer) return base::Fail(answer.error());
      base::WriteStdout(done + " key " + l->fp + " of " + base::Visible(Member(l->record, "uid")) + " (" +
                        Columns(*l).comment + ")\n");
    }
    return base::OK();
  };
  return c;
}

std::unique_ptr<cli::Command> Ls(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "ls";
  c->short_text = "list the device's keys";
  AddAdminFlags(*c);
  c->Flags().Bool("json", 0, false,
                  "print the key service's listing, each key with its fingerprint (non-ASCII as \\u escapes)");
  c->run = [&s](cli::Command& self, const std::vector<std::string>&) -> base::Status {
    auto a = SignIn(s, self);
    if (!a) return base::Fail(a.error());
    auto keys = List(**a);
    if (!keys) return base::Fail(keys.error());
    if (self.Flags().GetBool("json")) {
      Json out = Json::array();
      for (const auto& l : *keys) {
        Json r = l.record;
        r["fingerprint"] = l.fp.empty() ? Json(nullptr) : Json(l.fp);
        out.push_back(std::move(r));
      }
      base::WriteStdout(out.dump(2, ' ', true, Json::error_handler_t::replace) + "\n");
      return base::OK();
    }
    std::vector<std::vector<std::string>> rows = {{"STATUS", "USER", "DEVICE", "ADDED", "TYPE", "FINGERPRINT", "COMMENT"}};
    for (const auto& l : *keys) {
      KeyColumns k = Columns(l);
      rows.push_back({base::Visible(Member(l.record, "status")), base::Visible(Member(l.record, "uid")),
                      base::Visible(Member(l.record, "deviceId")), ShownTime(Member(l.record, "addTime")), k.type,
                      k.fp, k.comment});
    }
    base::WriteStdout(keys->empty() ? "the device has no keys\n" : Table(rows));
    return base::OK();
  };
  return c;
}

std::unique_ptr<cli::Command> Add(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "add FILE";
  c->short_text = "add the key of a .pub file as granted";
  c->args = cli::ArgsRule::Minimum(1);
  AddAdminFlags(*c);
  c->run = [&s](cli::Command& self, const std::vector<std::string>& args) -> base::Status {
    auto text = base::ReadFile(args[0]);
    if (!text) return base::Fail("cannot read the key file " + args[0] + ": " + text.error().text());
    std::string_view rest = base::Trim(*text);
    if (rest.find('\n') != std::string_view::npos) {
      return base::Fail(args[0] + " holds more than one line; add one key at a time");
    }
    const std::string key(rest);
    auto line = sshkey::ReadKeyLine(key);
    if (!line || sshkey::HasControlBytes(key)) {
      return base::Fail(args[0] + " holds no key that the SSH server would read" +
                        (line ? std::string(" (control bytes)") : " (" + line.error().text() + ")"));
    }
    auto a = SignIn(s, self);
    if (!a) return base::Fail(a.error());
    auto answer = Call(**a, "POST", "/admin/add", key);
    if (!answer) return base::Fail(answer.error());
    base::WriteStdout("added key " + sshkey::Fingerprint(key) + " (" + ShownComment(line->comment) + ") as granted\n");
    return base::OK();
  };
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> KeysCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "keys";
  c->short_text = "list, grant, reject, revoke and add the device's SSH keys (administrators)";
  c->AddCommand(Ls(s));
  c->AddCommand(Act(s, "grant", "grant a pending key", "POST", "/admin/review", "granted"));
  c->AddCommand(Act(s, "reject", "reject a pending key", "POST", "/admin/reject", "rejected"));
  c->AddCommand(Act(s, "revoke", "revoke a key", "DELETE", "/admin/del", "revoked"));
  c->AddCommand(Add(s));
  return c;
}

}  // namespace client
