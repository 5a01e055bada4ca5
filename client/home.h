// Where the client keeps its state: one directory per workstation user.
//
//   $TANDREL_HOME when set and not empty, else $XDG_CONFIG_HOME/tandrel,
//   else $HOME/.config/tandrel.
//
// Thread safety: reads the environment; call from one thread.
#pragma once

#include <string>

#include "base/error.h"

namespace client {

// The state directory's path, from the environment as above.  Fails when
// none of the three variables gives one.
base::Result<std::string> StateDirPath();

// The state directory, made (with its parents) when missing.  The
// directory itself is created with mode 0700 and, when it exists already,
// set to 0700: it holds the workstation's private key.
base::Result<std::string> EnsureStateDir();

}  // namespace client
