// Container naming, the developer-shell marker, and the devshell, isDevshell
// and isDevshellV2 commands.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "base/file.h"
#include "base/logger.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "containers/containers.h"

namespace tandrel {
namespace {

// The engine address; the front end gives DOCKER_HOST its default at start.
std::string dockerHost() {
  // getenv returns null for an unset variable, and a std::string must not be built from null; that
  // case becomes an empty address, which is still passed after -H.
  const char* v = std::getenv("DOCKER_HOST");
  return v ? v : "";
}

std::unique_ptr<cli::Command> shellCommand(std::string use, std::string short_text, std::string long_text) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->short_text = std::move(short_text);
  cmd->long_text = std::move(long_text);
  // The run functions below read args.at(0) as the application id and rely on this minimum.
  cmd->args = cli::ArgsRule::Minimum(1);
  AddUidFlag(*cmd);
  cmd->Flags().Bool("userapp", 0, false, "Whether multi-instance app");
  return cmd;
}

// The probe program and its arguments for the application `appid`.
using ProbeFunc = std::function<std::vector<std::string>(const std::string& appid)>;

// isDevshell and isDevshellV2: when the marker says developer-shell mode,
// run the probe in the application's container with no input and discarded
// output; report "true" or the failed run on standard output.  Only the
// runner's checks (and a failed App connection inside `check`) fail them.
cli::RunFunc probeRun(DevShellCheck check, ProbeFunc probe) {
  // Both callables are moved into the returned function, which runs long after this call has
  // ended; whatever they capture by reference must live as long as the command.
  return [check = std::move(check), probe = std::move(probe)](
             cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    const std::string& appid = args.at(0);
    const std::string& uid = cmd.Flags().GetString("uid");
    const bool multi = cmd.Flags().GetBool("userapp");
    // An unmarked application prints nothing and still succeeds, so a caller has to tell the
    // outcomes apart by standard output, not by the exit status.
    if (!check(appid, uid, multi)) return base::OK();

    base::Command run;
    run.program = "docker";
    // With uid 7, id a.b and --userapp, isDevshellV2 runs: docker -H <host> exec 7ab-app-1
    // /qrlinit/a.b --version. The container name loses the dots, while the probe gets the id
    // unchanged.
    run.args = {"-H", dockerHost(), "exec", ToAppContainerName(appid, uid, multi)};
    for (auto& a : probe(appid)) run.args.push_back(std::move(a));
    run.in = base::Stream::Null();
    run.out = base::Stream::Null();
    run.err = base::Stream::Null();
    auto st = base::Run(run);
    if (!st) {
      std::string line = "docker";
      for (const auto& a : run.args) line += " " + a;
      base::WriteStdout(fmt::format("CMD:  {}\nisDevshell error:  {}\n", line, st.error().text()));
      return base::OK();
    }
    // Passed without a line feed, unlike the failure report above.
    base::WriteStdout("true");
    return base::OK();
  };
}

}  // namespace

std::string ToAppContainerName(std::string_view appid, std::string_view uid, bool multi_instance) {
  std::string name = multi_instance ? std::string(uid) : std::string();
  // Only the id loses its dots; a user id put in front is kept as it is.
  for (char c : appid) {
    if (c != '.') name += c;
  }
  return name + "-app-1";
}

std::string ToAppComposeDirPath(std::string_view appid, std::string_view uid, bool multi_instance,
                                std::string_view base) {
  std::string last = multi_instance ? fmt::format("{}@{}", uid, appid) : std::string(appid);
  return base::CleanPath(fmt::format("{}/{}", base, last));
}

bool DevShellMarked(std::string_view compose_dir) {
  const std::string path = base::CleanPath(fmt::format("{}/pkg/devshell", compose_dir));
  // A missing marker takes the same path as an unreadable one, so ordinary applications also leave
  // a log line.
  auto content = base::ReadFile(path);
  if (!content) {
    base::Log(fmt::format("read {} error: {}\n", path, content.error().text()));
    return false;
  }
  // The content decides, not mere existence: an empty file or a lone line feed counts as marked, a
  // file holding text does not.
  return base::Trim(*content).empty();
}

bool AppDevShellMarked(std::string_view appid, std::string_view uid, bool multi_instance, std::string_view base) {
  // Must be formed exactly as in ToAppComposeDirPath, or the test below would cover a different
  // name from the one opened.
  const std::string element = multi_instance ? fmt::format("{}@{}", uid, appid) : std::string(appid);
  // Tested before any cleaning, since CleanPath would fold the telling parts away. In the
  // multi-instance form the "@" rules out the first three cases, so only "/" can refuse it: uid 7
  // with id ".." gives "7@..", an ordinary directory name.
  if (element.empty() || element == "." || element == ".." || element.find('/') != std::string::npos) {
    // This path is built for the log line only and is not opened.
    const std::string path = base::CleanPath(fmt::format("{}/{}/pkg/devshell", base, element));
    base::Log(fmt::format("read {} error: application id does not name one directory\n", path));
    return false;
  }
  return DevShellMarked(ToAppComposeDirPath(appid, uid, multi_instance, base));
}

bool App::appIsDevShell(const std::string& appid, const std::string& uid, bool multi_instance) {
  // The marker is a local file, yet connecting comes first: a failed connection ends the process
  // before the marker is read.
  lazyinit();
  return AppDevShellMarked(appid, uid, multi_instance);
}

std::unique_ptr<cli::Command> appDevshell() {
  auto cmd = shellCommand("devshell <pkgId>", "app container shell", "Give you a shell. You can do anything.");
  // No marker check is made here. Unlike the probes, the run keeps its default streams for an
  // interactive session, and its status is returned, so a failed docker run fails the command.
  cmd->run = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    const std::string& uid = cmd.Flags().GetString("uid");
    const bool multi = cmd.Flags().GetBool("userapp");
    base::Command run;
    run.program = "docker";
    run.args = {"-H", dockerHost(), "exec", "-ti", ToAppContainerName(args.at(0), uid, multi)};
    // Words after the id become the command run in the container: "a.b sh" ends in "ab-app-1 sh".
    // With the id alone nothing is added.
    run.args.insert(run.args.end(), args.begin() + 1, args.end());
    return base::Run(run);
  };
  return cmd;
}

std::unique_ptr<cli::Command> appIsDevshellWith(DevShellCheck check) {
  auto cmd = shellCommand("isDevshell <pkgId>", "whether app is devshell status",
                          "Watch current app status whether is devshell status.");
  // The probe is the same for every application, so the id is ignored; it succeeds if the
  // container can start this program.
  cmd->run = probeRun(std::move(check), [](const std::string&) {
    return std::vector<std::string>{"/usr/lib/tandrel/busybox", "echo"};
  });
  return cmd;
}

std::unique_ptr<cli::Command> appIsDevshellV2With(DevShellCheck check) {
  auto cmd = shellCommand("isDevshellV2 <pkgId>", "whether app is devshell status",
                          "Watch current app status whether is devshell status.");
  cmd->run = probeRun(std::move(check), [](const std::string& appid) {
    return std::vector<std::string>{"/qrlinit/" + appid, "--version"};
  });
  return cmd;
}

std::unique_ptr<cli::Command> appIsDevshell(App& app) {
  // Captures the App by reference, so the App must outlive the command; main creates it before the
  // command tree.
  return appIsDevshellWith([&app](const std::string& appid, const std::string& uid, bool multi) {
    return app.appIsDevShell(appid, uid, multi);
  });
}

std::unique_ptr<cli::Command> appIsDevshellV2(App& app) {
  return appIsDevshellV2With([&app](const std::string& appid, const std::string& uid, bool multi) {
    return app.appIsDevShell(appid, uid, multi);
  });
}

}  // namespace tandrel
