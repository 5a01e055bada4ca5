// The "add-ssh-public-key" command: appends a key read from standard input
// to the authorized keys file in the home directory of the user running it.
// It shares no state with the key service and does not use the key records.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "keys/authorized_keys.h"
#include "base/file.h"
#include "base/strings.h"
#include "keys/add_key.h"
#include "keys/whole_file.h"

namespace tandrel {
namespace {

// HOME joined with ".ssh" and "authorized_keys".
base::Result<std::string> UserAuthorizedKeys() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Fail("$HOME is not defined");
  std::string dir = home;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  return dir + ".ssh/authorized_keys";
}

base::Status runAddSSHPublicKey() {
  auto input = base::ReadAll(0, "/dev/stdin");
  if (!input) return base::Fail(input.error());
  if (input->empty() || !input->starts_with("ssh-")) {
    base::WriteStdout("stdin:  " + *input + "\n");
    return base::Fail("invalid public key from stdin.");
  }
  auto path = UserAuthorizedKeys();
  if (!path) return base::Fail(path.error());
  auto content = base::ReadFile(*path);
  if (!content) return base::Fail(content.error());

  const std::string_view want = base::Trim(*input);
  for (std::string_view line : SplitLines(*content)) {
    if (base::Trim(line) == want) return base::OK();
  }
  // Never join the input to a last line that has no line feed: that would
  // damage both keys.
  std::string next = std::move(*content);
  if (!next.empty() && next.back() != '\n') next += '\n';
  next += *input;
  base::WriteStdout("All Public Key: \n" + next + "\n");
  return ReplaceFileContent(*path, next);
}

}  // namespace

std::unique_ptr<cli::Command> addSSHPublicKey() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "add-ssh-public-key";
  cmd->hidden = true;
  cmd->flag_parsing = cli::FlagParsing::kIgnoreUnknown;
  cmd->run = [](cli::Command&, const std::vector<std::string>&) { return runAddSSHPublicKey(); };
  return cmd;
}

}  // namespace tandrel
