// The "build" command: a build context on standard input becomes an image
// in the device's registry (the image tools tar and buildah do the work).
#pragma once

#include <memory>

#include "cli/command.h"

namespace tandrel {

std::unique_ptr<cli::Command> buildImage();

}  // namespace tandrel
