/*
 * Parses the flags before the command word and gives one run's commands their directory, device,
 * key and channels. Session methods call those they depend on, so things are read or made when
 * first needed. The state directory and device list are cached after a success; a failure is
 * returned and the next call tries again. RunBridge resolves the device, opens a channel, runs the
 * words and leaves the resulting status in exit_status.
 */
#include "client/session.h"

#include <cstdlib>

#include "client/home.h"
#include "client/keypair.h"

namespace client {

base::Result<std::pair<Globals, std::vector<std::string>>> ParseGlobals(const std::vector<std::string>& args) {
  Globals g;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> value;
    if (a == "--no-share") {
      g.share = false;
      continue;
    }
    if (a == "-d" || a == "--device") {
      if (i + 1 == args.size()) return base::Fail("flag needs an argument: " + a);
      // The next argument is taken whatever it looks like: "-d --no-share" names a device
      // "--no-share".
      value = args[++i];
    } else if (a.rfind("--device=", 0) == 0) {
      value = a.substr(9);
    } else if (a.rfind("-d=", 0) == 0) {
      value = a.substr(3);
    } else if (a.rfind("-d", 0) == 0 && a.size() > 2) {
      // This test must follow the one for "-d=", or "-d=box" would give "=box" instead of "box".
      value = a.substr(2);
    } else {
      // The first argument that is no known flag ends the loop; it and everything after it are
      // returned untouched.
      break;
    }
    // An empty Globals::device means that no flag was given, so an empty value is refused here.
    if (value->empty()) return base::Fail("flag " + a + " needs a device name");
    g.device = *value;
  }
  return std::make_pair(g, std::vector<std::string>(args.begin() + static_cast<long>(i), args.end()));
}

base::Result<std::string> Session::StateDir() {
  if (state_dir_) return *state_dir_;
  auto dir = EnsureStateDir();
  if (!dir) return dir;
  state_dir_ = *dir;
  return dir;
}

base::Result<DeviceList> Session::Devices() {
  if (devices_) return *devices_;
  auto dir = StateDir();
  if (!dir) return base::Fail(dir.error());
  auto list = LoadDevices(*dir);
  if (!list) return list;
  devices_ = *list;
  return list;
}

base::Result<Device> Session::CurrentDevice() {
  auto list = Devices();
  if (!list) return base::Fail(list.error());
  const char* env = std::getenv("TANDREL_DEVICE");
  // An unset and an empty TANDREL_DEVICE look the same to ResolveDevice.
  return ResolveDevice(*list, globals_.device, env ? env : "");
}

base::Result<SshFiles> Session::Files(const Device& d) {
  auto dir = StateDir();
  if (!dir) return base::Fail(dir.error());
  auto sockets = EnsureSocketDir();
  if (!sockets) return base::Fail(sockets.error());
  return FilesFor(*dir, *sockets, d.name);
}

base::Result<std::string> Session::PublicKey() {
  auto dir = StateDir();
  if (!dir) return base::Fail(dir.error());
  return EnsureKeyPair(*dir);
}

namespace {

// With `share` false the liveness check is skipped and the key pair is always ensured first.
base::Result<Channel> Open(Session& s, const Device& d, bool share, Reach* reach) {
  auto files = s.Files(d);
  if (!files) return base::Fail(files.error());
  // The key is needed to make a connection, not to use a live one.
  if (!share || !ConnectionLive(files->socket)) {
    // The key line itself is not used; the call is made so that the pair exists before ssh needs
    // it.
    if (auto key = s.PublicKey(); !key) return base::Fail(key.error());
  }
  return Channel::Open(d, *files, share, reach);
}

}  // namespace

base::Result<Channel> Session::OpenChannel(const Device& d, Reach* reach) {
  return Open(*this, d, globals_.share, reach);
}

base::Result<Channel> Session::OpenOwnChannel(const Device& d, Reach* reach) { return Open(*this, d, false, reach); }

base::Status Session::RunBridge(const std::vector<std::string>& words, const ChannelIo& io) {
  auto d = CurrentDevice();
  if (!d) return base::Fail(d.error());
  auto ch = OpenChannel(*d);
  if (!ch) return base::Fail(ch.error());
  return Pass(ch->Run(words, io));
}

// A nonzero code is still OK here: a bridge status of 2 lands in exit_status, and main returns 2.
// Returning a failure instead would turn it into 1.
base::Status Session::Pass(const base::Result<int>& code) {
  if (!code) return base::Fail(code.error());
  exit_status = *code;
  return base::OK();
}

}  // namespace client
