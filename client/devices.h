// The device list: the devices this workstation knows, and which one is the
// default.
//
// It is one JSON file in the state directory, devices.json:
//
//   {"default": "home", "devices": [
//     {"name": "home", "host": "192.168.1.20", "sshPort": 22, "login": "box",
//      "ingress": "http://192.168.1.20", "rsyncPort": 873,
//      "domain": "quorrel.box", "user": "u1"}]}
//
// "ingress" and "user" are null when unset.  A missing file is an empty
// list.  The file is replaced atomically (base::WriteFileAtomically), under
// an exclusive lock on devices.lock beside it so that two commands that
// change the list at once both land.  A file that does not parse, or holds
// a device that fails the checks below, is an error naming the file; such a
// file is never written over.
//
// Thread safety: Device and DeviceList are values.  Update serialises
// processes (and threads) through the lock file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace client {

struct Device {
  std::string name;
  std::string host;
  int ssh_port = 22;
  std::string login = "box";
  std::optional<std::string> ingress;  // base URL, no trailing "/"
  int rsync_port = 873;
  std::string domain;                  // the application domain
  std::optional<std::string> user;     // the user id of the last login

  friend bool operator==(const Device&, const Device&) = default;
};

struct DeviceList {
  std::vector<Device> devices;  // in the order they were added
  std::string default_name;     // empty only when the list is empty

  Device* Find(std::string_view name);
  const Device* Find(std::string_view name) const;
  // The names, comma-separated, for messages ("none" when empty).
  std::string Names() const;
  // The error for a `name` that the list does not hold, naming those it does.
  base::Error Unknown(std::string_view name) const;
};

// Checks of single fields; each error says what is wrong and what a good
// value looks like.  CheckIngress also normalises: the URL with any "/" at
// its end removed.
base::Status CheckName(std::string_view name);
base::Status CheckHost(std::string_view host);
base::Result<int> ParsePort(std::string_view text, std::string_view flag);
base::Status CheckLogin(std::string_view login);
base::Result<std::string> CheckIngress(std::string_view url);
base::Status CheckDomain(std::string_view domain);
base::Status CheckUser(std::string_view user);
// The checks of one device as read from the list (the ingress URL's full
// check is CheckIngress's, when it is set).
base::Status CheckDevice(const Device& d);

// The JSON text of the list (pretty, ending with a line feed), and back.
std::string ToJson(const DeviceList& list);
base::Result<DeviceList> FromJson(std::string_view text);

// The list in the state directory `dir`.
base::Result<DeviceList> LoadDevices(const std::string& dir);

// Reads the list under the lock, lets `change` modify it, and writes it
// back when `change` succeeds.  When `change` fails, nothing is written and
// its error is returned.
base::Status UpdateDevices(const std::string& dir, const std::function<base::Status(DeviceList&)>& change);

// The device that a command acts on: `flag` (-d/--device) when not empty,
// else `env` ($TANDREL_DEVICE) when not empty, else the default.  Errors
// say how to add a device or which names exist.
base::Result<Device> ResolveDevice(const DeviceList& list, std::string_view flag, std::string_view env);

}  // namespace client
