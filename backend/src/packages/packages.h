// The application package commands, each with the shared App: "install"
// (the package read whole from standard input and served to the package
// manager, with an optional progress line), "status", "resume" and
// "uninstall".
#pragma once

#include <memory>

#include "app/app.h"
#include "cli/command.h"

namespace tandrel {

std::unique_ptr<cli::Command> appInstall(App& app);
std::unique_ptr<cli::Command> appResume(App& app);
std::unique_ptr<cli::Command> appStatus(App& app);
std::unique_ptr<cli::Command> appUninstall(App& app);

}  // namespace tandrel
