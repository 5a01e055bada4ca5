// The password of an ingress user, for login and the keys commands.
//
// It comes from $TANDREL_PASSWORD when that is set; else, when asked, from
// the first line of standard input; else from the terminal, typed without
// echo.  It is kept in memory only: never written to a file or a log, and
// never put into a child process's arguments.
//
// Thread safety: ReadPassword uses the process's terminal; call it from one
// thread.
#pragma once

#include <string>

#include "base/error.h"

namespace client {

// The password for `user` (named in the prompt).  Fails, saying how to give
// one, when none of the three sources has one.
base::Result<std::string> ReadPassword(const std::string& user, bool from_stdin);

// Overwrites the text's bytes before it goes.
void Wipe(std::string& secret);

}  // namespace client
