// Placeholder; the runner is being written.
#include "cli/command.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace cli {

void FlagSet::String(std::string name, char shorthand, std::string default_value, std::string usage) {
  flags_.push_back(Flag{std::move(name), shorthand, false, default_value, std::move(usage), false, default_value, false});
}
void FlagSet::Bool(std::string name, char shorthand, bool default_value, std::string usage) {
  std::string d = default_value ? "true" : "false";
  flags_.push_back(Flag{std::move(name), shorthand, true, d, std::move(usage), false, d, false});
}
void FlagSet::MarkRequired(const std::string& name) {
  if (auto* f = Lookup(name)) f->required = true;
}
Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) if (f.name == name) return &f;
  return nullptr;
}
Flag* FlagSet::LookupShorthand(char c) {
  for (auto& f : flags_) if (f.shorthand == c) return &f;
  return nullptr;
}
const Flag& FlagSet::Get(const std::string& name) const {
  for (auto& f : flags_) if (f.name == name) return f;
  std::abort();
}
const std::string& FlagSet::GetString(const std::string& name) const { return Get(name).value; }
bool FlagSet::GetBool(const std::string& name) const { return Get(name).value == "true"; }
bool FlagSet::Changed(const std::string& name) const { return Get(name).changed; }

std::string Command::Name() const { return use.substr(0, use.find(' ')); }
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}
std::string Command::UsageText() const { return {}; }
std::string Command::HelpText() const { return {}; }

Output Output::Std() {
  return {[](std::string_view s) { (void)!::write(1, s.data(), s.size()); },
          [](std::string_view s) { (void)!::write(2, s.data(), s.size()); }};
}

base::Status Execute(Command&, const std::vector<std::string>&, const Output&) {
  return base::Fail("command runner: not built yet");
}

}  // namespace cli
