// Constructors of the commands that do not use App, and the front end's
// own, each defined in the file of its concern.
#pragma once

#include <memory>

#include "cli/command.h"

namespace tandrel {

std::unique_ptr<cli::Command> forwardRsync();      // rsync.cc
std::unique_ptr<cli::Command> server();            // server.cc
std::unique_ptr<cli::Command> versionCommand();    // version.cc
std::unique_ptr<cli::Command> addSSHPublicKey();   // ssh.cc
std::unique_ptr<cli::Command> buildImage();        // build.cc
std::unique_ptr<cli::Command> qrlDocker();         // docker.cc
std::unique_ptr<cli::Command> qrlDockerCompose();  // docker.cc

}  // namespace tandrel
