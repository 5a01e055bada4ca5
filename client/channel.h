// The channel to a device: one SSH connection that every command of the
// client shares, and the bridge commands run over it.
//
// The shared connection is an OpenSSH control master (ssh.h) that stays up
// 10 minutes after its last use.  Open finds it live by connecting to its
// control socket; when it is not, Open starts it, holding the device's lock
// file meanwhile, so that commands started together start one connection
// and all use it.  Starting it is where the device is reached, its host key
// checked and the workstation's key offered, so that failures are told
// apart there, before any command is sent:
//
//   - the first contact records the device's host key and says so on
//     standard error with its fingerprint;
//   - a host key that differs from the recorded one is refused, with both
//     fingerprints and how to accept the new one;
//   - a key that the device does not admit, a device that cannot be
//     reached, and any other failure of ssh each get a message of their own.
//
// With share off, Open starts a connection of the command's own beside the
// shared one, and the Channel ends it when it goes.
//
// Thread safety: a Channel may run commands from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "client/devices.h"
#include "client/ssh.h"

namespace client {

// Why a device could not be reached.
enum class Reach {
  kOk,
  kUnreachable,     // no SSH server answered at the device's host and port
  kHostKeyChanged,  // the device offered another host key than the recorded one
  kKeyRefused,      // the device does not admit the workstation's key
  kFailed,          // ssh failed otherwise
};

// Where a bridge command's standard streams go, and whether it runs on a
// terminal of its own on the device.
struct ChannelIo {
  base::Stream in = base::Stream::Null();
  base::Stream out = base::Stream::Inherit();
  base::Stream err = base::Stream::Inherit();
  bool tty = false;
};

class Channel {
 public:
  // Opens the channel to `device` (see above).  On failure `*reach` (when
  // given) says why; the error is one line that says what to do.
  static base::Result<Channel> Open(const Device& device, const SshFiles& files, bool share,
                                    Reach* reach = nullptr);

  Channel(Channel&& o) noexcept;
  Channel& operator=(Channel&&) = delete;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();  // ends a connection of the command's own

  // Runs the bridge command `words` (quoted for the device's entry) and
  // returns its exit status.  Fails when the connection failed (ssh's 255)
  // or ssh ended by a signal.
  base::Result<int> Run(const std::vector<std::string>& words, const ChannelIo& io) const;

  // Runs `words` with no input and its output kept: the exit status and
  // what it wrote to standard output and error.  Fails as Run does.
  struct Output {
    int code = 0;
    std::string out, err;
  };
  base::Result<Output> Capture(const std::vector<std::string>& words) const;

  const Device& device() const { return device_; }

 private:
  Channel(Device d, SshFiles f, std::string socket, bool own)
      : device_(std::move(d)), files_(std::move(f)), socket_(std::move(socket)), own_(own) {}

  Device device_;
  SshFiles files_;
  std::string socket_;
  bool own_ = false;  // a connection of this command's own, ended with it
};

// Whether a connection listens on the control socket at `socket`.
bool ConnectionLive(const std::string& socket);

// Ends the device's shared connection.  Returns whether one was open.
base::Result<bool> EndConnection(const Device& device, const SshFiles& files);

}  // namespace client
