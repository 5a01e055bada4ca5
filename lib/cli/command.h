// A small command runner: a tree of commands with flags, argument rules,
// help and usage texts, and error reports in the conventional layout.
//
// It knows nothing of the program that uses it.  A program builds a root
// Command, adds subcommands, and calls Execute with the argument list.
//
// Behaviour (the conventions of the well-known runners of this kind):
//
//  * Selection: the non-flag arguments are walked from the root, matching
//    command names exactly (no abbreviations, no aliases).  Flags met on the
//    way are skipped; a flag that the command at that point does not know as
//    a boolean is taken to own the next argument, so "--uid u1 status" skips
//    "u1".  A lone "--" ends the walk.  When the walk stays at the root, the
//    root's argument rule is unset, it has subcommands and a non-flag
//    argument remains, the run fails with
//      unknown command %q for %q%s
//    (argument, command path, suggestion block) and the report on the error
//    writer is "Error: " + message + "\n" + "Run '<path> --help' for usage.\n".
//  * Flags: "--name value", "--name=value", "-n value", "-nvalue", "-n=value";
//    booleans take no value ("--name" sets true) but accept "--name=false";
//    "-abc" is a cluster of shorthands.  Flags may stand anywhere among the
//    positional arguments; a lone "--" ends flag parsing.  Every command gets
//    a boolean "help" flag with shorthand "h" (unless it defines either name)
//    when it is executed.  Parser messages:
//      unknown flag: --%s
//      unknown shorthand flag: %q in -%s       (%q of one byte: 'x')
//      flag needs an argument: %s              ("--tag", or "'t' in -t")
//      bad flag syntax: %s
//      invalid argument %q for %q flag: %v     (value, "-t, --tag" or "--x", reason)
//  * Order of checks for the selected command: flags parsed; help if asked
//    (or if the command has no run operation), written to the output writer;
//    argument rule ("requires at least %d arg(s), only received %d");
//    required flags (required flag(s) "a", "b" not set); run operation.
//    Any error is reported as "Error: " + text + "\n", then the usage text
//    and an empty line, on the error writer; an error of the run operation
//    of a command that has `run_errors_without_usage` set (on itself or an
//    ancestor) is the "Error:" line alone.  Flag values start from their
//    defaults on every Execute.
//  * A "help [command]" subcommand is added to a root that has subcommands,
//    registered last.  No completion command exists.
//  * Suggestions for an unknown command: the visible commands (and "help")
//    whose name is within two edits (Levenshtein) of the argument or begins
//    with it, compared without regard to case, in registration order.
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
  bool repeated = false;  // every occurrence is kept, in order (values)
  std::vector<std::string> values;
  bool auto_help = false;  // the runner's own "help" flag
};

// The flags of one command, in order of definition.
class FlagSet {
 public:
  void String(std::string name, char shorthand, std::string default_value, std::string usage);
  void Bool(std::string name, char shorthand, bool default_value, std::string usage);
  // A string flag that may be given many times; GetStrings has every value
  // in the order given (none by default).
  void StringArray(std::string name, char shorthand, std::string usage);
  // Marks a defined flag required.
  void MarkRequired(const std::string& name);

  // Values after parsing (the default when not given).  Asking for a flag
  // that was never defined is a programming error and aborts.
  const std::string& GetString(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  const std::vector<std::string>& GetStrings(const std::string& name) const;
  bool Changed(const std::string& name) const;

  const std::vector<Flag>& flags() const { return flags_; }
  std::vector<Flag>& flags() { return flags_; }
  Flag* Lookup(std::string_view name);
  Flag* LookupShorthand(char c);
  const Flag* Lookup(std::string_view name) const;
  const Flag* LookupShorthand(char c) const;

  // Sets a flag from its text as the parser does ("true"/"1"/"t"/... for
  // booleans).  Errors carry the "invalid argument" message.
  base::Status Set(Flag& flag, const std::string& value);

  // The "Flags:" block of a usage text: one line per flag, sorted by name,
  // with shorthand, name, value type, help text and non-empty default.
  std::string Usages() const;

 private:
  const Flag& Get(const std::string& name) const;
  std::vector<Flag> flags_;
};

// Where the runner writes help (out) and error reports (err).
struct Output {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  static Output Std();  // the process's standard output and error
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
  // When set here or on an ancestor, an error returned by the run operation
  // is reported without the usage text: for programs whose run errors say
  // what to do in one line.  Flag and argument errors still show it.
  bool run_errors_without_usage = false;

  std::string Name() const;
  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  // Adds a subcommand; order of registration is kept.
  Command* AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  // Removes a subcommand and hands it back (null if it is not a child).
  std::unique_ptr<Command> RemoveCommand(Command* child);

  // The names from the root down to this command, separated by blanks.
  std::string CommandPath() const;
  // The usage line: the parent's path, the use line, and " [flags]" when the
  // command has visible flags.
  std::string UseLine() const;

  // The command context handed to the run operation: a background context
  // that is never cancelled.
  const base::Context& Context() const { return ctx_; }

  // The writers of the execution in progress (the process's standard output
  // and error outside one).  A command writes its results to IO().out.
  const Output& IO() const;

  // Usage and help texts as the runner prints them.  The usage text ends
  // with a line feed; the help text is the long text (or the short text),
  // an empty line, then the usage text.
  std::string UsageText() const;
  std::string HelpText() const;

  // Adds the runner's boolean "help" flag ("-h, --help", "help for NAME")
  // unless the command already has a flag named "help".
  void InitDefaultHelpFlag();

 private:
  friend base::Status Execute(Command&, const std::vector<std::string>&, const Output&);
  friend struct Runner;

  bool Runnable() const { return static_cast<bool>(run); }
  bool IsAvailableCommand() const;
  bool HasAvailableSubCommands() const;
  bool IsAdditionalHelpTopicCommand() const;
  const Command* Root() const;

  FlagSet flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  Command* help_command_ = nullptr;  // the runner's "help" child (root only)
  const Output* io_ = nullptr;       // set on the root while executing
  base::Context ctx_ = base::Context::Background();
};

// Selects the command named by `args`, parses its flags, applies its rules,
// and runs it.  Help and error reports are written to `io` as the runner's
// conventions say.  Returns the error that failed the run, if any.
base::Status Execute(Command& root, const std::vector<std::string>& args, const Output& io = Output::Std());

// Helpers of the runner, exposed for tests.
namespace detail {
// Levenshtein distance between the texts after lower-casing both.
int Distance(std::string_view a, std::string_view b);
// Unicode lower case of a UTF-8 text (invalid bytes become U+FFFD).
std::string ToLower(std::string_view s);
// %q of one byte: a single-quoted character literal ('x', '\n', '\x00').
std::string QuoteByte(unsigned char c);
}  // namespace detail

}  // namespace cli
