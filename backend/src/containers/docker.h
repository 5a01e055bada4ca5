// The container engine pass-through commands: "qrl-docker" and
// "qrl-docker-compose" run the engine's own clients against DOCKER_HOST with
// every argument untouched.
#pragma once

#include <memory>

#include "cli/command.h"

namespace tandrel {

std::unique_ptr<cli::Command> qrlDocker();
std::unique_ptr<cli::Command> qrlDockerCompose();

}  // namespace tandrel
