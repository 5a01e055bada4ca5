// Temporary: the run operation of a command whose concern is not built yet.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/command.h"

namespace tandrel {

inline cli::RunFunc NotBuilt(std::string name) {
  return [name](cli::Command&, const std::vector<std::string>&) -> base::Status {
    return base::Fail(name + ": not built yet");
  };
}

}  // namespace tandrel
