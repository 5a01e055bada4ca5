// The bridge's commands run over the channel: status, resume, uninstall,
// shell, docker, compose and exec.  Each passes the bridge's output and
// exit status on unchanged.
#include <unistd.h>

#include "client/commands.h"

namespace client {
namespace {

// A command that runs the bridge command `bridge_word` for a user, with
// the application id first and then the words `extra` gives.
std::unique_ptr<cli::Command> AppCommand(Session& s, std::string use, std::string short_text, std::string bridge_word,
                                         std::vector<std::string> (*extra)(const cli::Command&)) {
  // The words go out in a fixed order: bridge word, user words, extra words, then the id.
  // Uninstalling demo with --delete-data thus sends uninstall, what UidWords gives, --delete-data,
  // demo.
  auto c = std::make_unique<cli::Command>();
  c->use = std::move(use);
  c->short_text = std::move(short_text);
  c->args = cli::ArgsRule::Minimum(1);
  AddUidFlag(*c);
  // The lambda runs after this function has returned, so it copies bridge_word and extra; s is
  // held by reference and must outlive the command.
  c->run = [&s, bridge_word, extra](cli::Command& self, const std::vector<std::string>& args) -> base::Status {
    auto d = s.CurrentDevice();
    if (!d) return base::Fail(d.error());
    std::vector<std::string> words = {bridge_word};
    for (auto& w : UidWords(self, *d)) words.push_back(std::move(w));
    if (extra) {
      for (auto& w : extra(self)) words.push_back(std::move(w));
    }
    // rfind with position 0 tests the start of the id alone: -x goes out as -- -x, while demo-x
    // goes as it is.
    if (args[0].rfind('-', 0) == 0) words.push_back("--");  // an id the bridge must not read as a flag
    words.push_back(args[0]);
    // A default ChannelIo has null input, inherited output and no terminal, so these commands
    // leave the user's standard input unread.
    return s.RunBridge(words, ChannelIo{});
  };
  return c;
}

bool Terminal(int fd) { return ::isatty(fd) == 1; }

// A pass-through of the engine's client `bridge_word`: every argument goes
// on as it is, with a terminal when both ends of the user's are one.
std::unique_ptr<cli::Command> EngineCommand(Session& s, std::string name, std::string short_text,
                                            std::string bridge_word) {
  auto c = std::make_unique<cli::Command>();
  c->use = name + " [ARGS...]";
  c->short_text = std::move(short_text);
  c->long_text = c->short_text + ".\nEvery argument, flags and --help included, goes to it unchanged.";
  // Parsing must be off, or the client would take flags such as --help for itself and the engine's
  // client would not see them.
  c->flag_parsing = cli::FlagParsing::kOff;
  c->run = [&s, bridge_word](cli::Command&, const std::vector<std::string>& args) -> base::Status {
    std::vector<std::string> words = {bridge_word};
    words.insert(words.end(), args.begin(), args.end());
    ChannelIo io;
    io.in = base::Stream::Inherit();
    // With docker ps > list.txt descriptor 1 is a file, so tty is false and the output arrives
    // without a terminal's line-ending changes; input from a pipe turns it off likewise.
    io.tty = Terminal(0) && Terminal(1);
    return s.RunBridge(words, io);
  };
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> StatusCommand(Session& s) {
  return AppCommand(s, "status ID", "print an application's status", "status", nullptr);
}

std::unique_ptr<cli::Command> ResumeCommand(Session& s) {
  return AppCommand(s, "resume ID", "resume a paused application", "resume", nullptr);
}

std::unique_ptr<cli::Command> UninstallCommand(Session& s) {
  // The lambda captures nothing, which lets it convert to the plain function pointer that
  // AppCommand takes. It reads the flag when the command runs, by which time the Flags().Bool call
  // below has registered it.
  auto c = AppCommand(s, "uninstall ID", "uninstall an application", "uninstall",
                      [](const cli::Command& self) -> std::vector<std::string> {
                        if (self.Flags().GetBool("delete-data")) return {"--delete-data"};
                        return {};
                      });
  c->Flags().Bool("delete-data", 0, false, "delete the application's data too");
  return c;
}

std::unique_ptr<cli::Command> ShellCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "shell ID [-- COMMAND...]";
  c->short_text = "run a shell or a command in an application's container";
  c->long_text =
      "Runs COMMAND (default /bin/sh) in the container of application ID, with a terminal\n"
      "when this one has one.";
  c->args = cli::ArgsRule::Minimum(1);
  AddUidFlag(*c);
  c->Flags().Bool("userapp", 0, false, "the application runs one instance per user");
  c->run = [&s](cli::Command& self, const std::vector<std::string>& args) -> base::Status {
    auto d = s.CurrentDevice();
    if (!d) return base::Fail(d.error());
    std::vector<std::string> words = {"devshell"};
    for (auto& w : UidWords(self, *d)) words.push_back(std::move(w));
    if (self.Flags().GetBool("userapp")) words.push_back("--userapp");
    words.push_back(args[0]);
    // The mark is sent with or without a command and keeps the command's words apart from the id
    // and flags: the arguments demo, ls, -l go out as demo -- ls -l.
    words.push_back("--");
    if (args.size() == 1) {
      words.push_back("/bin/sh");
    } else {
      words.insert(words.end(), args.begin() + 1, args.end());
    }
    ChannelIo io;
    io.in = base::Stream::Inherit();
    io.tty = Terminal(0);
    return s.RunBridge(words, io);
  };
  return c;
}

std::unique_ptr<cli::Command> DockerCommand(Session& s) {
  return EngineCommand(s, "docker", "run the device's docker client", "qrl-docker");
}

std::unique_ptr<cli::Command> ComposeCommand(Session& s) {
  return EngineCommand(s, "compose", "run the device's docker-compose client", "qrl-docker-compose");
}

std::unique_ptr<cli::Command> ExecCommand(Session& s) {
  auto c = std::make_unique<cli::Command>();
  c->use = "exec -- WORDS...";
  c->short_text = "run any bridge command, word for word";
  c->long_text =
      "Runs the bridge command WORDS on the device exactly as given (no --uid is added),\n"
      "with this standard input; for scripts.";
  c->flag_parsing = cli::FlagParsing::kOff;
  c->run = [&s](cli::Command&, const std::vector<std::string>& args) -> base::Status {
    std::vector<std::string> words = args;
    // One leading -- is dropped; a second one stays and goes to the bridge. The erase works on a
    // copy, since args is const.
    if (!words.empty() && words[0] == "--") words.erase(words.begin());
    // Both exec alone and exec -- end here, before anything is sent.
    if (words.empty()) return base::Fail("exec needs the bridge command's words, such as: tandrelctl exec -- version");
    ChannelIo io;
    io.in = base::Stream::Inherit();
    // tty stays false even when the user sits at a terminal: on a terminal of its own the remote
    // command's output and error would come back merged into one stream.
    return s.RunBridge(words, io);
  };
  return c;
}

}  // namespace client
