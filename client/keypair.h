// The workstation's key: one ed25519 key pair in the state directory,
// id_ed25519 and id_ed25519.pub, with the comment "tandrelctl@HOSTNAME".
// It serves every device.  It is made by ssh-keygen the first time a
// command needs it; two commands that need it at once make it once.
//
// Thread safety: EnsureKeyPair serialises makers through a lock file.
#pragma once

#include <string>

#include "base/error.h"

namespace client {

// Makes the key pair in `state_dir` when it is missing and returns the
// public key line (trimmed).
base::Result<std::string> EnsureKeyPair(const std::string& state_dir);

}  // namespace client
