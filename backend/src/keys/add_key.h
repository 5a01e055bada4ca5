// The "add-ssh-public-key" command: a user who already has access adds a key
// read from standard input to the authorized keys file of the account.
#pragma once

#include <memory>

#include "cli/command.h"

namespace tandrel {

std::unique_ptr<cli::Command> addSSHPublicKey();

}  // namespace tandrel
