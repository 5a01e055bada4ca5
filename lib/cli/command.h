// A small command runner: a tree of commands with flags, argument rules,
// help and usage texts, and error reports in the conventional layout.
//
// It knows nothing of the program that uses it.  A program builds a root
// Command, adds subcommands, and calls Execute with the argument list.
//
// Thread safety: a command tree is built and executed on one thread.  The
// run operation may start threads of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace cli {

// How a command parses its flags.
enum class FlagParsing {
  kNormal,         // an unknown flag is an error
  kIgnoreUnknown,  // an unknown flag is dropped; without "=value" the next
                   // argument goes with it unless it begins with "-"
  kOff,            // every argument is positional, "--help" included
};

// Positional-argument rule.
struct ArgsRule {
  int minimum = 0;  // fewer fails with "requires at least %d arg(s), only received %d"
  static ArgsRule Any() { return {0}; }
  static ArgsRule Minimum(int n) { return {n}; }
};

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  bool is_bool = false;
  std::string default_value;  // "false"/"true" for booleans
  std::string usage;
  bool required = false;
  std::string value;    // current value, starts as default_value
  bool changed = false;  // set on the command line
};

// The flags of one command, in order of definition.
class FlagSet {
 public:
  void String(std::string name, char shorthand, std::string default_value, std::string usage);
  void Bool(std::string name, char shorthand, bool default_value, std::string usage);
  // Marks a defined flag required.
  void MarkRequired(const std::string& name);

  // Values after parsing (the default when not given).  Asking for a flag
  // that was never defined is a programming error and aborts.
  const std::string& GetString(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  bool Changed(const std::string& name) const;

  const std::vector<Flag>& flags() const { return flags_; }
  std::vector<Flag>& flags() { return flags_; }
  Flag* Lookup(std::string_view name);
  Flag* LookupShorthand(char c);

 private:
  const Flag& Get(const std::string& name) const;
  std::vector<Flag> flags_;
};

class Command;
// The run operation: the positional arguments (all arguments when parsing is
// off).  Returns the command's error, if any.
using RunFunc = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  std::string use;         // first word is the name; the rest shows in help only
  std::string short_text;  // one line, shown in listings
  std::string long_text;   // shown in the command's own help
  bool hidden = false;     // left out of listings and suggestions; still runs
  FlagParsing flag_parsing = FlagParsing::kNormal;
  std::optional<ArgsRule> args;  // unset: any
  RunFunc run;                   // unset: the command only shows its help

  std::string Name() const;
  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  // Adds a subcommand; order of registration is kept.
  Command* AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }

  // The command context handed to the run operation: a background context
  // that is never cancelled.
  const base::Context& Context() const { return ctx_; }

  // Usage and help texts as the runner prints them.
  std::string UsageText() const;
  std::string HelpText() const;

 private:
  FlagSet flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  base::Context ctx_ = base::Context::Background();
};

// Where the runner writes help (out) and error reports (err).
struct Output {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  static Output Std();  // the process's standard output and error
};

// Selects the command named by `args`, parses its flags, applies its rules,
// and runs it.  Help and error reports are written to `io` as the runner's
// conventions say.  Returns the error that failed the run, if any.
base::Status Execute(Command& root, const std::vector<std::string>& args, const Output& io = Output::Std());

}  // namespace cli
