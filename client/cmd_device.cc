// device add, ls, set, use, rm and trust: the device list.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/strings.h"
#include "client/commands.h"
#include "client/known_hosts.h"
#include "client/table.h"
#include "tandrel/settings.h"

namespace client {
namespace {

// Declares the settings' flags for both add and set. Without with_defaults the defaults are empty,
// as set leaves alone what is not given; host and ingress have no default either way.
void AddSettingFlags(cli::Command& c, bool with_defaults) {
  auto def = [&](std::string v) { return with_defaults ? v : std::string(); };
  c.Flags().String("host", 0, "", "the device's host name or address");
  c.Flags().String("ssh-port", 0, def("22"), "the device's SSH port");
  c.Flags().String("login", 0, def("box"), "the device's SSH login");
  c.Flags().String("ingress", 0, "", "the device's ingress URL, such as http://192.168.1.20");
  c.Flags().String("rsync-port", 0, def("873"), "the port of the device's rsync relay");
  c.Flags().String("domain", 0, def(std::string(tandrel::AppDomain)), "the device's application domain");
}

// Applies the flags given on the command line to `d`; with `all`, every
// flag (their defaults included).
base::Status ApplySettingFlags(const cli::Command& c, Device& d, bool all) {
  // Each value is checked before it is stored, but the fields are stored one by one: when --login
  // is bad, host and port may already have changed in d. A caller must drop d on an error.
  const auto& f = c.Flags();
  auto given = [&](const char* name) { return all || f.Changed(name); };
  if (given("host")) {
    if (auto st = CheckHost(f.GetString("host")); !st) return st;
    d.host = f.GetString("host");
  }
  if (given("ssh-port")) {
    auto p = ParsePort(f.GetString("ssh-port"), "--ssh-port");
    if (!p) return base::Fail(p.error());
    d.ssh_port = *p;
  }
  if (given("login")) {
    if (auto st = CheckLogin(f.GetString("login")); !st) return st;
    d.login = f.GetString("login");
  }
  // Changed decides here even when all is set: the default is an empty string, which is not a URL
  // to check, and an add without the flag leaves ingress unset.
  if (f.Changed("ingress")) {
    if (f.GetString("ingress").empty()) {
      d.ingress.reset();  // --ingress "" forgets it
    } else {
      auto url = CheckIngress(f.GetString("ingress"));
      if (!url) return base::Fail(url.error());
      d.ingress = *url;
    }
  }
  if (given("rsync-port")) {
    auto p = ParsePort(f.GetString("rsync-port"), "--rsync-port");
    if (!p) return base::Fail(p.error());
    d.rsync_port = *p;
  }
  if (given("domain")) {
    if (auto st = CheckDomain(f.GetString("domain")); !st) return st;
    d.domain = f.GetString("domain");
  }
  return base::OK();
}

// Forgets what the client keeps of a device beside its entry: its open
// connection and, with `host_key`, its recorded host key.
base::Status Forget(Session& s, const Device& d, bool host_key) {
  auto files = s.Files(d);
  if (!files) return base::Fail(files.error());
  // The connection is ended before the host key is forgotten, and a failure here returns with the
  // key still recorded. A result of false, for no open connection, is not a failure.
  if (auto ended = EndConnection(d, *files); !ended) return base::Fail(ended.error());
  // The record is found by an alias made from the device's name, not its host, so a device set to
  // another host keeps the same record.
  if (host_key) return ForgetHostKey(files->known_hosts, HostKeyAlias(d.name));
  return base::OK();
}

std::unique_ptr<cli::Command> Add(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "add NAME --host HOST";
  c->short_text = "add a device";
  c->args = cli::ArgsRule::Minimum(1);
  AddSettingFlags(*c, true);
  c->Flags().MarkRequired("host");
  c->run = [&s](cli::Command& self, const std::vector<std::string>& args) -> base::Status {
    const std::string& name = args[0];
    if (auto st = CheckName(name); !st) return st;
    if (args.size() > 1) return base::Fail("device add takes one name; give the rest as flags (--host, ...)");
    Device d;
    d.name = name;
    // The flags are checked before UpdateDevices is called, so a bad value ends the command
    // without touching the list.
    if (auto st = ApplySettingFlags(self, d, true); !st) return st;
    auto dir = s.StateDir();
    if (!dir) return base::Fail(dir.error());
    bool is_default = false;
    auto st = UpdateDevices(*dir, [&](DeviceList& list) -> base::Status {
      // The name is looked up in the same callback that appends, so both steps act on the same
      // list and add does not enter a name twice.
      if (list.Find(name)) {
        return base::Fail("device " + name + " exists already; change it with tandrelctl device set " + name +
                          " --host ...");
      }
      list.devices.push_back(d);
      // An empty default_name means there is no default, as after rm took the last device; the
      // device added then becomes it.
      if (list.default_name.empty()) {
        list.default_name = name;
        is_default = true;
      }
      return base::OK();
    });
    if (!st) return st;
    std::string note = is_default ? " (the default device)" : "";
    // For a first device box1 without --ingress the line reads: added device box1 (the default
    // device); set its ingress with --ingress URL for login and keys.
    if (!d.ingress) note += "; set its ingress with --ingress URL for login and keys";
    base::WriteStdout("added device " + name + note + "\n");
    return base::OK();
  };
  return c;
}

std::unique_ptr<cli::Command> Set(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "set NAME";
  c->short_text = "change a device's settings";
  c->args = cli::ArgsRule::Minimum(1);
  AddSettingFlags(*c, false);
  c->run = [&s](cli::Command& self, const std::vector<std::string>& args) -> base::Status {
    const std::string& name = args[0];
    auto dir = s.StateDir();
    if (!dir) return base::Fail(dir.error());
    // Carries a copy of the entry out of the callback, where d points into the list; Forget needs
    // it afterwards.
    Device changed;
    auto st = UpdateDevices(*dir, [&](DeviceList& list) -> base::Status {
      Device* d = list.Find(name);
      if (!d) return base::Fail(list.Unknown(name));
      // Only given flags count: set box1 --ssh-port 2222 changes the port and leaves the login as
      // it was. With no flags at all the entry stays the same, yet the connection is still ended
      // below.
      if (auto st = ApplySettingFlags(self, *d, false); !st) return st;
      changed = *d;
      return base::OK();
    });
    if (!st) return st;
    // A connection made to the old settings would outlive them.
    if (auto f = Forget(s, changed, false); !f) return f;
    base::WriteStdout("changed device " + name + "\n");
    return base::OK();
  };
  return c;
}

std::unique_ptr<cli::Command> Ls(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "ls";
  c->short_text = "list the devices";
  c->Flags().Bool("json", 0, false, "print a JSON array, for scripts");
  c->run = [&s](cli::Command& self, const std::vector<std::string>&) -> base::Status {
    auto list = s.Devices();
    if (!list) return base::Fail(list.error());
    if (self.Flags().GetBool("json")) {
      // ordered_json prints keys in the order they are set here, where plain json would sort them.
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& d : list->devices) {
        nlohmann::ordered_json j;
        j["name"] = d.name;
        j["host"] = d.host;
        j["sshPort"] = d.ssh_port;
        j["login"] = d.login;
        j["ingress"] = d.ingress ? nlohmann::ordered_json(*d.ingress) : nlohmann::ordered_json(nullptr);
        j["rsyncPort"] = d.rsync_port;
        j["domain"] = d.domain;
        j["default"] = d.name == list->default_name;
        j["user"] = d.user ? nlohmann::ordered_json(*d.user) : nlohmann::ordered_json(nullptr);
        out.push_back(std::move(j));
      }
      // The true escapes non-ASCII characters, and the replace handler puts a replacement
      // character for invalid UTF-8, where the default would throw. An empty list prints [].
      base::WriteStdout(out.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n");
      return base::OK();
    }
    if (list->devices.empty()) {
      base::WriteStdout("no devices; add one with tandrelctl device add NAME --host HOST\n");
      return base::OK();
    }
    std::vector<std::vector<std::string>> rows = {{"", "NAME", "HOST", "SSH", "LOGIN", "USER", "INGRESS"}};
    for (const auto& d : list->devices) {
      rows.push_back({d.name == list->default_name ? "*" : "", d.name, d.host, std::to_string(d.ssh_port), d.login,
                      d.user ? base::Visible(*d.user) : "-", d.ingress.value_or("-")});
    }
    base::WriteStdout(Table(rows));
    return base::OK();
  };
  return c;
}

std::unique_ptr<cli::Command> Use(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "use NAME";
  c->short_text = "make a device the default";
  c->args = cli::ArgsRule::Minimum(1);
  c->run = [&s](cli::Command&, const std::vector<std::string>& args) -> base::Status {
    const std::string& name = args[0];
    auto dir = s.StateDir();
    if (!dir) return base::Fail(dir.error());
    auto st = UpdateDevices(*dir, [&](DeviceList& list) -> base::Status {
      // Checking the name first keeps use from making a default of a device that is not in the
      // list.
      if (!list.Find(name)) {
        return base::Fail(list.Unknown(name));
      }
      list.default_name = name;
      return base::OK();
    });
    if (!st) return st;
    base::WriteStdout("device " + name + " is the default\n");
    return base::OK();
  };
  return c;
}

std::unique_ptr<cli::Command> Rm(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "rm NAME";
  c->short_text = "remove a device, its host key and its connection";
  c->args = cli::ArgsRule::Minimum(1);
  c->run = [&s](cli::Command&, const std::vector<std::string>& args) -> base::Status {
    const std::string& name = args[0];
    auto dir = s.StateDir();
    if (!dir) return base::Fail(dir.error());
    Device gone;
    std::string new_default;
    auto st = UpdateDevices(*dir, [&](DeviceList& list) -> base::Status {
      // erase needs an iterator, and the entry is copied to gone before it is erased, because
      // Forget still needs it.
      auto it = std::find_if(list.devices.begin(), list.devices.end(),
                             [&](const Device& d) { return d.name == name; });
      if (it == list.devices.end()) {
        return base::Fail(list.Unknown(name));
      }
      gone = *it;
      list.devices.erase(it);
      // With a, b and c listed in that order and b the default, rm b makes a the default and sets
      // new_default to a. Removing a or c instead leaves new_default empty, so the message names
      // no new default. Removing the last device empties default_name, which lets the next add
      // fill it.
      if (list.default_name == name) {
        list.default_name = list.devices.empty() ? "" : list.devices.front().name;
        new_default = list.default_name;
      }
      return base::OK();
    });
    if (!st) return st;
    // By now the list has been updated, so an error here means that the connection or host key
    // could not be cleared, not that the removal from the list was refused.
    if (auto f = Forget(s, gone, true); !f) return f;
    base::WriteStdout("removed device " + name +
                      (new_default.empty() ? "" : "; " + new_default + " is now the default") + "\n");
    return base::OK();
  };
  return c;
}

std::unique_ptr<cli::Command> Trust(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "trust NAME";
  c->short_text = "forget a device's recorded host key, to accept the one it offers now";
  c->args = cli::ArgsRule::Minimum(1);
  c->run = [&s](cli::Command&, const std::vector<std::string>& args) -> base::Status {
    auto list = s.Devices();
    if (!list) return base::Fail(list.error());
    auto d = ResolveDevice(*list, args[0], "");
    if (!d) return base::Fail(d.error());
    // The connection has to end as well: the host key is checked when a connection starts, so a
    // live one would go on being used without recording a new key.
    if (auto f = Forget(s, *d, true); !f) return f;
    base::WriteStdout("forgot the host key of device " + d->name +
                      "; the next command records the key that the device offers\n");
    return base::OK();
  };
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> DeviceCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "device";
  c->short_text = "add, list, change and remove devices";
  c->AddCommand(Add(s));
  c->AddCommand(Ls(s));
  c->AddCommand(Set(s));
  c->AddCommand(Use(s));
  c->AddCommand(Rm(s));
  c->AddCommand(Trust(s));
  return c;
}

}  // namespace client
