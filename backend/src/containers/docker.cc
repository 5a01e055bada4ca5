// The container engine pass-through commands: "qrl-docker" and
// "qrl-docker-compose" run the engine's clients against $DOCKER_HOST with
// every argument unchanged.
#include <cstdlib>

#include "base/process.h"
#include "containers/docker.h"

namespace tandrel {
namespace {

// Runs `program` -H $DOCKER_HOST args..., with the bridge's own standard
// streams, environment and working directory, and waits for it.
base::Status passThrough(const std::string& program, const std::vector<std::string>& args) {
  const char* host = std::getenv("DOCKER_HOST");
  base::Command c;
  c.program = program;
  c.args.reserve(args.size() + 2);
  c.args.push_back("-H");
  c.args.push_back(host ? host : "");
  c.args.insert(c.args.end(), args.begin(), args.end());
  return base::Run(c);
}

std::unique_ptr<cli::Command> passThroughCommand(std::string use, std::string short_text, std::string long_text,
                                                 std::string program) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->short_text = std::move(short_text);
  cmd->long_text = std::move(long_text);
  cmd->flag_parsing = cli::FlagParsing::kOff;
  cmd->run = [program = std::move(program)](cli::Command&, const std::vector<std::string>& args) {
    return passThrough(program, args);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> qrlDocker() {
  return passThroughCommand("qrl-docker", "quorrel cloud apps docker.", "Give you my docker.", "docker");
}

std::unique_ptr<cli::Command> qrlDockerCompose() {
  return passThroughCommand("qrl-docker-compose", "quorrel cloud apps docker-compose.", "Give you my docker-compose.",
                            "docker-compose");
}

}  // namespace tandrel
