// What the commands of one run of the client share: the client's own flags
// (those before the command word), the state directory, the device list,
// and the exit status that a command passes on from the bridge.
//
// Thread safety: one Session per run, used from the main thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/channel.h"
#include "client/devices.h"
#include "client/ssh.h"

namespace client {

// The client's own flags, given before the command word:
//   -d NAME, --device NAME   the device to act on
//   --no-share               a connection of the command's own
struct Globals {
  std::string device;
  bool share = true;
};

// Takes the client's own flags from the front of `args`; returns them and
// the arguments from the command word on.  "-dNAME", "-d=NAME" and
// "--device=NAME" are accepted too.
base::Result<std::pair<Globals, std::vector<std::string>>> ParseGlobals(const std::vector<std::string>& args);

class Session {
 public:
  explicit Session(Globals g) : globals_(std::move(g)) {}

  const Globals& globals() const { return globals_; }

  // The state directory, made (0700) on first use.
  base::Result<std::string> StateDir();
  // The device list, as read the first time this run asked for it.
  base::Result<DeviceList> Devices();
  // The device the command acts on: -d/--device, else $TANDREL_DEVICE,
  // else the default.
  base::Result<Device> CurrentDevice();
  // The device's SSH files (socket directory made on first use).
  base::Result<SshFiles> Files(const Device& d);
  // The workstation's public key line, the key pair made on first need.
  base::Result<std::string> PublicKey();
  // The channel to `d`, shared unless --no-share was given.
  base::Result<Channel> OpenChannel(const Device& d, Reach* reach = nullptr);
  // A connection of its own to `d`, for a check that a live shared
  // connection would not make: whether the device admits the key now.
  base::Result<Channel> OpenOwnChannel(const Device& d, Reach* reach = nullptr);
  // Runs the bridge command `words` on the current device and passes its
  // exit status on (exit_status).
  base::Status RunBridge(const std::vector<std::string>& words, const ChannelIo& io);
  // Passes the exit status `code` of what a command ran on (exit_status),
  // or its failure.
  base::Status Pass(const base::Result<int>& code);

  // The exit status of the run when no command failed: 0, or the bridge's.
  int exit_status = 0;

 private:
  Globals globals_;
  std::optional<std::string> state_dir_;
  std::optional<DeviceList> devices_;  // as first read; commands that change it write it themselves
};

}  // namespace client
