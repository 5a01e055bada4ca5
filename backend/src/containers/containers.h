// Application containers: how an application id leads to its main container
// and its compose directory, the developer-shell marker, and the probe
// commands built on them.
//
// The application id and the user id are used as given, except that the
// marker is only read when they name one directory under the compose base.
//
// Thread safety: pure functions, except that DevShellMarked reads the file
// system and may log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "tandrel/settings.h"

namespace tandrel {

// The name of the application's main container: the id with every "."
// removed, then "-app-1"; for a multi-instance application the user id comes
// first, with nothing in between ("7" + "a.b.c" -> "7abc-app-1").
std::string ToAppContainerName(std::string_view appid, std::string_view uid, bool multi_instance);

// The application's compose directory: `base` joined with the id, or for a
// multi-instance application with uid + "@" + id, then cleaned lexically.
std::string ToAppComposeDirPath(std::string_view appid, std::string_view uid, bool multi_instance,
                                std::string_view base = paths::ComposeBaseDir);

// True when `compose_dir` carries the developer-shell marker "pkg/devshell"
// and the marker holds nothing but white space.  A marker that cannot be read
// is logged as "read <path> error: <error>" and answers false.
bool DevShellMarked(std::string_view compose_dir);

// DevShellMarked for the application's compose directory under `base`.  An
// id (or user id) that would make the directory leave `base` (one holding
// "/", or "." or "..") answers false and logs
// "read <path> error: application id does not name one directory", so no
// file outside the compose tree is ever read.
bool AppDevShellMarked(std::string_view appid, std::string_view uid, bool multi_instance,
                       std::string_view base = paths::ComposeBaseDir);

// The question the probe commands ask before probing; in the executable it is
// App::appIsDevShell.
using DevShellCheck = std::function<bool(const std::string& appid, const std::string& uid, bool multi_instance)>;

// The isDevshell and isDevshellV2 commands with the marker question supplied
// by the caller.  appIsDevshell(App&) and appIsDevshellV2(App&) are these
// with App::appIsDevShell.
std::unique_ptr<cli::Command> appIsDevshellWith(DevShellCheck check);
std::unique_ptr<cli::Command> appIsDevshellV2With(DevShellCheck check);

class App;

// The "devshell" command and the probe commands asking the shared App.
std::unique_ptr<cli::Command> appDevshell();
std::unique_ptr<cli::Command> appIsDevshell(App& app);
std::unique_ptr<cli::Command> appIsDevshellV2(App& app);

}  // namespace tandrel
