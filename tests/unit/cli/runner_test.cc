// The command runner, as tables of argument vectors: the selected command,
// its positional arguments and flag values, or the exact texts written.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/command.h"

namespace cli {
namespace {

using Args = std::vector<std::string>;

// What the run operation saw.
struct Seen {
  std::string cmd;  // command path; empty: no run operation was called
  Args args;
  std::map<std::string, std::string> flags;  // every flag's value
};

// The returned function holds a reference to seen, so the Seen must outlive the command tree that
// stores the function. Each call replaces cmd and args but only assigns into flags by name. A
// second run therefore overwrites the flags it knows and leaves entries written by another command
// in place.
RunFunc Recorder(Seen& seen) {
  return [&seen](Command& c, const Args& args) -> base::Status {
    seen.cmd = c.CommandPath();
    seen.args = args;
    // Copies the flags' values as text, defaults included, so an untouched bool reads "false". The
    // help flag is among them, which is how the row with "-h=false" can check "help".
    for (const auto& f : c.Flags().flags()) seen.flags[f.name] = f.value;
    return base::OK();
  };
}

// The test tree:
//   tandrel                      short "tandrel tools", no run
//     svc      (hidden)          unknown flags ignored; --addr, --db
//     show <id>                  minimum 1; --uid, -a/--all (bool)
//     build                      minimum 0; -t/--tag (required), -v/--verbose, --cache (bool, true)
//     pass                       flag parsing off
//     group                      no run; subcommand "sub"
//       sub
//     fail                       run returns "boom"
//     version                    any arguments
std::unique_ptr<Command> Tree(Seen& seen) {
  // The root gets no run function, so an empty argument vector ends in its help text instead of a
  // Recorder call. The Help test depends on that.
  auto root = std::make_unique<Command>();
  root->use = "tandrel";
  root->short_text = "tandrel tools";

  auto svc = std::make_unique<Command>();
  svc->use = "svc";
  // Hidden keeps svc out of the command list in kRootHelp and out of the suggestions, yet it can
  // still be run and still has help of its own.
  svc->hidden = true;
  svc->flag_parsing = FlagParsing::kIgnoreUnknown;
  svc->Flags().String("addr", 0, ":8078", "server listen addr");
  svc->Flags().String("db", 0, "/var/db", "database dir");
  svc->run = Recorder(seen);
  root->AddCommand(std::move(svc));

  auto show = std::make_unique<Command>();
  show->use = "show <id>";
  show->short_text = "show a thing";
  show->long_text = "Shows the thing named by id.";
  // "show" with no positional argument is an argument error, but "show --help" is not, because
  // help is handled before the count is checked.
  show->args = ArgsRule::Minimum(1);
  show->Flags().String("uid", 0, "", "the user id");
  show->Flags().Bool("all", 'a', false, "show all");
  show->run = Recorder(seen);
  root->AddCommand(std::move(show));

  auto build = std::make_unique<Command>();
  build->use = "build";
  build->short_text = "build an image";
  build->args = ArgsRule::Minimum(0);
  build->Flags().String("tag", 't', "", "image tag");
  build->Flags().MarkRequired("tag");
  build->Flags().Bool("verbose", 'v', false, "say more");
  // The only bool here whose default is true. It gives the tests a flag that "--cache=False" must
  // turn off, and a default that the help text has to print.
  build->Flags().Bool("cache", 0, true, "use the cache");
  build->run = Recorder(seen);
  root->AddCommand(std::move(build));

  auto pass = std::make_unique<Command>();
  pass->use = "pass";
  pass->short_text = "pass everything on";
  // With parsing off, even "--" and "--help" reach the run function unchanged. Help for this
  // command is therefore reached through "help pass" and not through its own flag.
  pass->flag_parsing = FlagParsing::kOff;
  pass->run = Recorder(seen);
  root->AddCommand(std::move(pass));

  auto group = std::make_unique<Command>();
  group->use = "group";
  group->short_text = "a group";
  auto sub = std::make_unique<Command>();
  sub->use = "sub";
  sub->short_text = "in the group";
  sub->run = Recorder(seen);
  // sub has to be moved into group before group is moved into the root, because the local pointer
  // group is null after that move.
  group->AddCommand(std::move(sub));
  root->AddCommand(std::move(group));

  auto fail = std::make_unique<Command>();
  fail->use = "fail";
  fail->short_text = "always fails";
  // Fails without touching seen, so seen.cmd stays empty for "fail" as well. ErrorMessages relies
  // on this when it expects an empty cmd in every row.
  fail->run = [](Command&, const Args&) -> base::Status { return base::Fail("boom"); };
  root->AddCommand(std::move(fail));

  auto version = std::make_unique<Command>();
  version->use = "version";
  version->short_text = "print current version.";
  version->run = Recorder(seen);
  root->AddCommand(std::move(version));
  return root;
}

// Everything one Exec call can observe: what the run function recorded, the two output streams
// kept apart, and the returned status. The error text stays empty when ok is true.
struct Outcome {
  Seen seen;
  std::string out, err;
  bool ok = false;
  std::string error;  // the returned error's text
};

// Builds a fresh tree for each call, so no flag value or added help command carries over from one
// table row to the next. Tests that need to change the tree, or to run it twice, call Tree and
// Execute themselves.
Outcome Exec(const Args& args) {
  Outcome o;
  // The tree's run functions refer to o.seen, so o is declared first and outlives the tree.
  auto root = Tree(o.seen);
  // Both writers append, so a message written in several pieces still compares as one string.
  Output io{[&o](std::string_view s) { o.out += s; }, [&o](std::string_view s) { o.err += s; }};
  base::Status st = Execute(*root, args, io);
  o.ok = static_cast<bool>(st);
  // The error is read only after the status is known to be a failure.
  if (!st) o.error = st.error().text();
  return o;
}

// Joins the quoted arguments into one label for failure messages, so that a failing table row can
// be told by its argument vector. An empty vector gives an empty label.
std::string Show(const Args& a) {
  std::string s;
  for (const auto& x : a) s += base::Quote(x) + " ";
  return s;
}

// --- selection, positional arguments and flag values --------------------------

TEST(Runner, SelectsCommandArgsAndFlags) {
  // Some rows worth tracing: in "-vtimg", v is a bool, so scanning goes on to t, which takes the
  // rest, "img". "-t=img" drops the equals sign, but in "-t=" nothing follows it and the value is
  // "=" itself. A string flag takes the next argument whatever it looks like, so "--uid --all x"
  // sets uid to "--all" and leaves all false. A bool never takes the next argument, so in "--all
  // false" the word "false" is positional.
  struct Case {
    Args argv;
    std::string cmd;
    Args args;
    std::map<std::string, std::string> flags;  // only those checked
  } cases[] = {
      {{"show", "x"}, "tandrel show", {"x"}, {{"uid", ""}, {"all", "false"}}},
      {{"show", "--uid", "u1", "x"}, "tandrel show", {"x"}, {{"uid", "u1"}}},
      {{"show", "x", "--uid", "u1"}, "tandrel show", {"x"}, {{"uid", "u1"}}},
      {{"show", "--uid=u1", "x"}, "tandrel show", {"x"}, {{"uid", "u1"}}},
      {{"show", "--uid=", "x"}, "tandrel show", {"x"}, {{"uid", ""}}},
      {{"show", "--uid=a=b", "x"}, "tandrel show", {"x"}, {{"uid", "a=b"}}},
      {{"--uid", "u1", "show", "x"}, "tandrel show", {"x"}, {{"uid", "u1"}}},
      {{"show", "a", "--uid", "u1", "b"}, "tandrel show", {"a", "b"}, {{"uid", "u1"}}},
      {{"show", "--uid", "u1", "--uid", "u2", "x"}, "tandrel show", {"x"}, {{"uid", "u2"}}},
      {{"show", "--uid", "--all", "x"}, "tandrel show", {"x"}, {{"uid", "--all"}, {"all", "false"}}},
      {{"show", "--", "--uid", "x"}, "tandrel show", {"--uid", "x"}, {{"uid", ""}}},
      {{"show", "x", "--", "-a"}, "tandrel show", {"x", "-a"}, {{"all", "false"}}},
      {{"show", "-", "x"}, "tandrel show", {"-", "x"}, {}},
      {{"show", "", "x"}, "tandrel show", {"", "x"}, {}},
      {{"show", "show"}, "tandrel show", {"show"}, {}},
      {{"show", "-a", "x"}, "tandrel show", {"x"}, {{"all", "true"}}},
      {{"show", "--all", "x"}, "tandrel show", {"x"}, {{"all", "true"}}},
      {{"show", "--all=false", "x"}, "tandrel show", {"x"}, {{"all", "false"}}},
      {{"show", "--all", "false"}, "tandrel show", {"false"}, {{"all", "true"}}},
      {{"show", "-a=0", "x"}, "tandrel show", {"x"}, {{"all", "false"}}},
      {{"show", "x", "-h=false"}, "tandrel show", {"x"}, {{"help", "false"}}},
      {{"build", "-t", "img"}, "tandrel build", {}, {{"tag", "img"}, {"verbose", "false"}, {"cache", "true"}}},
      {{"build", "-timg"}, "tandrel build", {}, {{"tag", "img"}}},
      {{"build", "-t=img"}, "tandrel build", {}, {{"tag", "img"}}},
      {{"build", "-t="}, "tandrel build", {}, {{"tag", "="}}},
      {{"build", "-vt", "img"}, "tandrel build", {}, {{"tag", "img"}, {"verbose", "true"}}},
      {{"build", "-vtimg", "x"}, "tandrel build", {"x"}, {{"tag", "img"}, {"verbose", "true"}}},
      {{"build", "--tag", "a b", "--verbose=T"}, "tandrel build", {}, {{"tag", "a b"}, {"verbose", "true"}}},
      {{"build", "-t", "i", "--cache=False"}, "tandrel build", {}, {{"cache", "false"}}},
      {{"build", "-t", "i", "--cache=1", "--verbose=t"}, "tandrel build", {}, {{"cache", "true"}, {"verbose", "true"}}},
      {{"build", "-t", "-v"}, "tandrel build", {}, {{"tag", "-v"}, {"verbose", "false"}}},
      {{"build", "--tag", ""}, "tandrel build", {}, {{"tag", ""}}},
      // Flag parsing off: everything is positional, "--help" included.
      {{"pass"}, "tandrel pass", {}, {}},
      {{"pass", "--help", "-h", "--", "x", "-H"}, "tandrel pass", {"--help", "-h", "--", "x", "-H"}, {}},
      {{"pass", "ps", "-a"}, "tandrel pass", {"ps", "-a"}, {}},
      {{"pass", "pass"}, "tandrel pass", {"pass"}, {}},
      // Unknown flags ignored: without "=value" the next argument goes too,
      // unless it begins with "-".
      {{"svc", "--unknown", "x"}, "tandrel svc", {}, {{"addr", ":8078"}, {"db", "/var/db"}}},
      {{"svc", "--unknown=v", "x"}, "tandrel svc", {"x"}, {}},
      {{"svc", "--unknown", "-x", "y"}, "tandrel svc", {}, {}},
      {{"svc", "--unknown", "--addr", ":1"}, "tandrel svc", {}, {{"addr", ":1"}}},
      {{"svc", "-u", "x", "y"}, "tandrel svc", {"y"}, {}},
      {{"svc", "-u=v", "x"}, "tandrel svc", {"x"}, {}},
      {{"svc", "-uvw", "x"}, "tandrel svc", {}, {}},
      {{"svc", "--addr", ":1", "--bogus", "x", "y"}, "tandrel svc", {"y"}, {{"addr", ":1"}}},
      {{"svc", "a", "--bogus"}, "tandrel svc", {"a"}, {}},
      {{"svc", "--bogus", ""}, "tandrel svc", {}, {}},
      // Nested commands.
      {{"group", "sub", "a"}, "tandrel group sub", {"a"}, {}},
      {{"group", "sub", "sub"}, "tandrel group sub", {"sub"}, {}},
      // Any arguments, ignored by the command.
      {{"version", "x", "y"}, "tandrel version", {"x", "y"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.argv));
    Outcome o = Exec(c.argv);
    // Stops the whole test at the first row that fails to run, since the recorded values would
    // mean nothing. The error and the text written to err go into the message.
    ASSERT_TRUE(o.ok) << o.error << "\n" << o.err;
    EXPECT_EQ(o.seen.cmd, c.cmd);
    EXPECT_EQ(o.seen.args, c.args);
    for (const auto& [k, v] : c.flags) EXPECT_EQ(o.seen.flags[k], v) << k;
    // Recorder writes nothing, so both streams must stay empty: any text here would come from the
    // runner itself.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

// --- error messages -------------------------------------------------------------

TEST(Runner, ErrorMessages) {
  // Short flags are consumed from the left, and the message shows what is left of the group. In
  // "-ax", a is accepted first, so the error names 'x' in "-x"; in "-xa" the bad letter comes
  // first and the whole group "-xa" is shown. In the same way "-vt" reports 't' in "-t".
  struct Case {
    Args argv;
    std::string error;
    std::string usage_of;  // the command whose usage follows; empty: none
  } cases[] = {
      {{"show"}, "requires at least 1 arg(s), only received 0", "show"},
      {{"show", "--uid", "u"}, "requires at least 1 arg(s), only received 0", "show"},
      {{"show", "--", }, "requires at least 1 arg(s), only received 0", "show"},
      {{"show", "--bogus", "x"}, "unknown flag: --bogus", "show"},
      {{"show", "x", "--bogus=1"}, "unknown flag: --bogus", "show"},
      {{"show", "-x", "a"}, "unknown shorthand flag: 'x' in -x", "show"},
      {{"show", "-ax", "a"}, "unknown shorthand flag: 'x' in -x", "show"},
      {{"show", "-xa", "a"}, "unknown shorthand flag: 'x' in -xa", "show"},
      {{"show", "-\n"}, "unknown shorthand flag: '\\n' in -\n", "show"},
      {{"show", "-'"}, "unknown shorthand flag: '\\'' in -'", "show"},
      {{"show", "a", "--uid"}, "flag needs an argument: --uid", "show"},
      {{"build", "-t"}, "flag needs an argument: 't' in -t", "build"},
      {{"build", "-vt"}, "flag needs an argument: 't' in -t", "build"},
      {{"show", "---x"}, "bad flag syntax: ---x", "show"},
      {{"show", "--=x"}, "bad flag syntax: --=x", "show"},
      {{"svc", "---x"}, "bad flag syntax: ---x", "svc"},
      {{"build", "--verbose=maybe", "-t", "x"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: not a boolean (true, false, 1, 0, t, f)",
       "build"},
      {{"build", "-t", "x", "--cache="},
       "invalid argument \"\" for \"--cache\" flag: not a boolean (true, false, 1, 0, t, f)", "build"},
      {{"build", "-v=yes"},
       "invalid argument \"yes\" for \"-v, --verbose\" flag: not a boolean (true, false, 1, 0, t, f)",
       "build"},
      {{"show", "x", "--help=nah"},
       "invalid argument \"nah\" for \"-h, --help\" flag: not a boolean (true, false, 1, 0, t, f)", "show"},
      {{"build"}, "required flag(s) \"tag\" not set", "build"},
      {{"build", "-v", "x"}, "required flag(s) \"tag\" not set", "build"},
      {{"fail"}, "boom", "fail"},
      {{"--bogus"}, "unknown flag: --bogus", ""},  // the root: checked below
      // A parse error wins over --help.
      {{"show", "--help", "--bogus"}, "unknown flag: --bogus", "show"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.argv));
    Outcome o = Exec(c.argv);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.seen.cmd, "");
    EXPECT_EQ(o.out, "");
    // Here err is compared with the usage text of the named command. A row with an empty usage_of
    // has only its error text, cmd and out checked.
    if (!c.usage_of.empty()) {
      Seen ignored;
      // Renders the expected usage from a second tree, because the one Exec used is already gone.
      // Tree needs a Seen to refer to, although nothing is run on this tree.
      auto root = Tree(ignored);
      Command* cmd = nullptr;
      // Looks only at the root's direct children, so usage_of must name a top-level command. A
      // nested one such as "sub" would leave cmd null and stop the test below.
      for (const auto& ch : root->Commands())
        if (ch->Name() == c.usage_of) cmd = ch.get();
      ASSERT_NE(cmd, nullptr);
      // Tree does not define the help flag. Without this call the expected usage would lack the
      // "-h, --help" line that the runner's own output has.
      cmd->InitDefaultHelpFlag();
      // The usage text already ends with a newline, so the added one makes a blank line at the end
      // of the report.
      EXPECT_EQ(o.err, "Error: " + c.error + "\n" + cmd->UsageText() + "\n");
    }
  }
}

// zeta is both defined and marked before alpha, yet the message must list alpha first, so the
// order comes from the names and not from registration. mid is not marked and must not appear.
TEST(Runner, RequiredFlagsListedByName) {
  Command root;
  root.use = "tandrel";
  auto c = std::make_unique<Command>();
  c->use = "two";
  c->Flags().String("zeta", 0, "", "z");
  c->Flags().String("alpha", 0, "", "a");
  c->Flags().String("mid", 0, "", "m");
  c->Flags().MarkRequired("zeta");
  c->Flags().MarkRequired("alpha");
  c->run = [](Command&, const Args&) { return base::OK(); };
  root.AddCommand(std::move(c));
  std::string err;
  Output io{[](std::string_view) {}, [&](std::string_view s) { err += s; }};
  base::Status st = Execute(root, {"two"}, io);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "required flag(s) \"alpha\", \"zeta\" not set");
  // "--zeta" is given an empty value here and the run still succeeds: a required flag has to be
  // present on the command line, not to have a non-empty value. The same root is used again after
  // the failed run.
  st = Execute(root, {"two", "--mid", "m", "--zeta", "", "--alpha=x"}, io);
  EXPECT_TRUE(st) << st.error().text();
}

// --- unknown commands and suggestions ---------------------------------------------

TEST(Runner, UnknownCommands) {
  // A suggestion is a command that the typed word begins, or one at most two edits away. "hew"
  // becomes "show" by inserting s and changing e to o, and "help" by changing w to l and adding p,
  // so both are offered. "ver" is four edits from "version" but is its prefix. In the "--uid show
  // x" row the flag takes "show" as its value, which leaves "x" as the command word.
  struct Case {
    Args argv;
    std::string err;
  } cases[] = {
      {{"bogus"}, "Error: unknown command \"bogus\" for \"tandrel\"\nRun 'tandrel --help' for usage.\n"},
      {{"shw"},
       "Error: unknown command \"shw\" for \"tandrel\"\n\nDid you mean this?\n\tshow\n\n"
       "Run 'tandrel --help' for usage.\n"},
      // Exact, case-sensitive selection; suggestions ignore case.
      {{"SHOW", "x"},
       "Error: unknown command \"SHOW\" for \"tandrel\"\n\nDid you mean this?\n\tshow\n\n"
       "Run 'tandrel --help' for usage.\n"},
      // No abbreviations: a prefix is only a suggestion.
      {{"ver"},
       "Error: unknown command \"ver\" for \"tandrel\"\n\nDid you mean this?\n\tversion\n\n"
       "Run 'tandrel --help' for usage.\n"},
      // Registration order, help last; within two edits or a prefix.
      {{"e"},
       "Error: unknown command \"e\" for \"tandrel\"\nRun 'tandrel --help' for usage.\n"},
      {{"ail"},
       "Error: unknown command \"ail\" for \"tandrel\"\n\nDid you mean this?\n\tfail\n\n"
       "Run 'tandrel --help' for usage.\n"},
      {{"hel"},
       "Error: unknown command \"hel\" for \"tandrel\"\n\nDid you mean this?\n\thelp\n\n"
       "Run 'tandrel --help' for usage.\n"},
      {{"pa"},
       "Error: unknown command \"pa\" for \"tandrel\"\n\nDid you mean this?\n\tpass\n\n"
       "Run 'tandrel --help' for usage.\n"},
      {{"x"},
       "Error: unknown command \"x\" for \"tandrel\"\nRun 'tandrel --help' for usage.\n"},
      {{"sub"}, "Error: unknown command \"sub\" for \"tandrel\"\nRun 'tandrel --help' for usage.\n"},
      {{"v"},
       "Error: unknown command \"v\" for \"tandrel\"\n\nDid you mean this?\n\tversion\n\n"
       "Run 'tandrel --help' for usage.\n"},
      {{"hew"},
       "Error: unknown command \"hew\" for \"tandrel\"\n\nDid you mean this?\n\tshow\n\thelp\n\n"
       "Run 'tandrel --help' for usage.\n"},
      // Hidden commands are never suggested.
      {{"svx"}, "Error: unknown command \"svx\" for \"tandrel\"\nRun 'tandrel --help' for usage.\n"},
      // A flag on the way owns the next argument.
      {{"--uid", "show", "x"}, "Error: unknown command \"x\" for \"tandrel\"\nRun 'tandrel --help' for usage.\n"},
      {{"a\tb"}, "Error: unknown command \"a\\tb\" for \"tandrel\"\nRun 'tandrel --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.argv));
    Outcome o = Exec(c.argv);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    // The suggestions are part of the returned error, not something added while writing. For "shw"
    // the error text runs from "unknown command" to "\tshow\n"; the newline added here then gives
    // the blank line before the "Run" hint.
    EXPECT_EQ("Error: " + o.error + "\n" + "Run 'tandrel --help' for usage.\n", c.err);
    EXPECT_EQ(o.seen.cmd, "");
  }
}

// From "statu", the first three names are one edit away, and "xstatus" and "start" are two.
// Listing "statx" before "stat" shows that equal distances are not sorted by name. All five come
// out, so the list is not cut short either.
TEST(Runner, SuggestionsAllWithinTwoEditsInRegistrationOrder) {
  Command root;
  root.use = "tandrel";
  for (const char* n : {"status", "statx", "stat", "xstatus", "start"}) {
    auto c = std::make_unique<Command>();
    c->use = n;
    c->run = [](Command&, const Args&) { return base::OK(); };
    root.AddCommand(std::move(c));
  }
  std::string err;
  Output io{[](std::string_view) {}, [&](std::string_view s) { err += s; }};
  ASSERT_FALSE(Execute(root, {"statu"}, io));
  EXPECT_EQ(err,
            "Error: unknown command \"statu\" for \"tandrel\"\n\nDid you mean this?\n\tstatus\n\tstatx\n\tstat\n"
            "\txstatus\n\tstart\n\nRun 'tandrel --help' for usage.\n");
}

// --- help -------------------------------------------------------------------------

const char kRootHelp[] =
    "tandrel tools\n"
    "\n"
    "Usage:\n"
    "  tandrel [command]\n"
    "\n"
    "Available Commands:\n"
    "  build       build an image\n"
    "  fail        always fails\n"
    "  group       a group\n"
    "  help        Help about any command\n"
    "  pass        pass everything on\n"
    "  show        show a thing\n"
    "  version     print current version.\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for tandrel\n"
    "\n"
    "Use \"tandrel [command] --help\" for more information about a command.\n";

// The long text replaces the short one when a command has both. Flags are sorted by name, although
// Tree defines uid before all. A flag without a short letter is indented so that the long names
// line up, and the type word appears for strings but not for bools.
const char kShowHelp[] =
    "Shows the thing named by id.\n"
    "\n"
    "Usage:\n"
    "  tandrel show <id> [flags]\n"
    "\n"
    "Flags:\n"
    "  -a, --all          show all\n"
    "  -h, --help         help for show\n"
    "      --uid string   the user id\n";

// Without a long text the short one opens the help. A default is printed only when it differs from
// the empty value of its type: cache shows "true", while verbose (false) and tag (empty) show
// none.
const char kBuildHelp[] =
    "build an image\n"
    "\n"
    "Usage:\n"
    "  tandrel build [flags]\n"
    "\n"
    "Flags:\n"
    "      --cache        use the cache (default true)\n"
    "  -h, --help         help for build\n"
    "  -t, --tag string   image tag\n"
    "  -v, --verbose      say more\n";

// svc has neither a short nor a long text, so the help starts at "Usage:" with no blank line
// before it. String defaults are printed in quotes, unlike the bool default in kBuildHelp.
const char kSvcHelp[] =
    "Usage:\n"
    "  tandrel svc [flags]\n"
    "\n"
    "Flags:\n"
    "      --addr string   server listen addr (default \":8078\")\n"
    "      --db string     database dir (default \"/var/db\")\n"
    "  -h, --help          help for svc\n";

// A command with subcommands and no run function has "[command]" in its usage line and no
// "[flags]" line. The descriptions start in the same column as in kRootHelp, although the longest
// name here has only three letters.
const char kGroupHelp[] =
    "a group\n"
    "\n"
    "Usage:\n"
    "  tandrel group [command]\n"
    "\n"
    "Available Commands:\n"
    "  sub         in the group\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for group\n"
    "\n"
    "Use \"tandrel group [command] --help\" for more information about a command.\n";

// The help flag is listed even though "pass --help" hands that argument to the run function, since
// the text does not depend on the parsing mode.
const char kPassHelp[] =
    "pass everything on\n"
    "\n"
    "Usage:\n"
    "  tandrel pass [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for pass\n";

// The second line and the usage line name the root command, so this text changes if Tree gives the
// root another name.
const char kHelpHelp[] =
    "Help provides help for any command in the application.\n"
    "Simply type tandrel help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  tandrel help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// Help is chosen after parsing but before the argument count and the required flags are checked:
// "show --help" has no id and "build --help" has no tag, and both succeed. In "svc --bogus x -h"
// the unknown flag takes "x" with it and parsing goes on to "-h". In "help show extra" the word
// that matches no subcommand is left aside.
TEST(Runner, Help) {
  struct Case {
    Args argv;
    std::string out;
  } cases[] = {
      {{}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"--"}, kRootHelp},
      {{"show", "--help"}, kShowHelp},
      {{"show", "-h", "x"}, kShowHelp},
      {{"show", "x", "--help=true"}, kShowHelp},
      {{"show", "-ah"}, kShowHelp},
      {{"help", "show"}, kShowHelp},
      {{"help", "show", "extra"}, kShowHelp},
      {{"build", "--help"}, kBuildHelp},  // help comes before the required-flag check
      {{"svc", "--help"}, kSvcHelp},      // hidden commands have help too
      {{"svc", "--bogus", "x", "-h"}, kSvcHelp},
      {{"help", "svc"}, kSvcHelp},
      {{"group"}, kGroupHelp},
      {{"group", "-h"}, kGroupHelp},
      {{"help", "group"}, kGroupHelp},
      {{"help", "pass"}, kPassHelp},
      {{"help", "help"}, kHelpHelp},
      {{"help", "--help"}, kHelpHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.argv));
    Outcome o = Exec(c.argv);
    ASSERT_TRUE(o.ok) << o.error;
    // Requested help goes to out and counts as success, while the usage that follows an error goes
    // to err.
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.seen.cmd, "");
  }
}

// An unknown topic returns success, yet its message goes to err. Each word is shown in backquotes
// unless it contains one, as "a`b" does, and then it gets double quotes. The usage has no Flags
// block, unlike kRootHelp, because the command selected here is help and not the root.
TEST(Runner, HelpForUnknownTopicShowsRootUsage) {
  Outcome o = Exec({"help", "nope", "a`b"});
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Unknown help topic [`nope` \"a`b\"]\n"
            "Usage:\n"
            "  tandrel [command]\n"
            "\n"
            "Available Commands:\n"
            "  build       build an image\n"
            "  fail        always fails\n"
            "  group       a group\n"
            "  help        Help about any command\n"
            "  pass        pass everything on\n"
            "  show        show a thing\n"
            "  version     print current version.\n"
            "\n"
            "Use \"tandrel [command] --help\" for more information about a command.\n");
}

TEST(Runner, RootFlagErrorShowsRootUsage) {
  Outcome o = Exec({"--bogus"});
  ASSERT_FALSE(o.ok);
  // Cuts the description and the blank line after it, 15 characters, from the front of kRootHelp,
  // because an error report shows only the usage part. The prefix is spelled out again here, so it
  // must be kept in step with the root's short text.
  std::string usage = std::string(kRootHelp).substr(std::string("tandrel tools\n\n").size());
  EXPECT_EQ(o.err, "Error: unknown flag: --bogus\n" + usage + "\n");
}

// "x" is accepted because fail sets no argument rule, so the error comes from the run function.
// The expected text is written out in full, whereas ErrorMessages compares with whatever UsageText
// returns.
TEST(Runner, RunErrorReport) {
  Outcome o = Exec({"fail", "x"});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error, "boom");
  EXPECT_EQ(o.err,
            "Error: boom\n"
            "Usage:\n"
            "  tandrel fail [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for fail\n"
            "\n");
}

// With run_errors_without_usage on an ancestor, the run operation's error is
// one line; a flag or argument error of the same command keeps the usage.
TEST(Runner, RunErrorsWithoutUsage) {
  struct Case {
    Args argv;
    std::string err;
  };
  const std::string usage =
      "Usage:\n"
      "  tandrel fail [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for fail\n"
      "\n";
  const Case cases[] = {
      {{"fail"}, "Error: boom\n"},
      {{"fail", "--bogus"}, "Error: unknown flag: --bogus\n" + usage},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto root = Tree(seen);
    // The field is set on the root while the error arises in its child fail, so the setting must
    // reach down the tree. It has to be set between building and running the tree, which is why
    // this test cannot use Exec.
    root->run_errors_without_usage = true;
    std::string out, err;
    Output io{[&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; }};
    EXPECT_FALSE(Execute(*root, c.argv, io)) << Show(c.argv);
    EXPECT_EQ(err, c.err) << Show(c.argv);
  }
}

TEST(Runner, WritersReachTheCommand) {
  Command root;
  root.use = "tandrel";
  auto c = std::make_unique<Command>();
  c->use = "say";
  // The command writes through its own IO(), which must lead to the writers passed to Execute. The
  // texts carry no newline and the checks below are exact, so nothing may be added on the way.
  c->run = [](Command& self, const Args& a) {
    self.IO().out("out:" + a.at(0));
    self.IO().err("err:" + a.at(0));
    return base::OK();
  };
  root.AddCommand(std::move(c));
  std::string out, err;
  Output io{[&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; }};
  ASSERT_TRUE(Execute(root, {"say", "hi"}, io));
  EXPECT_EQ(out, "out:hi");
  EXPECT_EQ(err, "err:hi");
}

// The order of steps matters. The first run puts the help command into the root, and the command
// added afterwards lands behind it. The second run has to bring help back to the end.
TEST(Runner, ExecuteTwiceKeepsHelpLastAndResetsFlags) {
  Seen seen;
  auto root = Tree(seen);
  std::string out, err;
  Output io{[&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; }};
  ASSERT_TRUE(Execute(*root, {"show", "--uid", "u1", "x"}, io));
  EXPECT_EQ(seen.flags["uid"], "u1");
  auto extra = std::make_unique<Command>();
  extra->use = "zzz";
  extra->short_text = "late";
  extra->run = Recorder(seen);
  root->AddCommand(std::move(extra));
  ASSERT_TRUE(Execute(*root, {"show", "y"}, io));
  // Recorder does not clear the map between runs, so "u1" would still be here if the second run
  // had not written uid again. The empty value therefore comes from the flag, back at its default.
  EXPECT_EQ(seen.flags["uid"], "");
  EXPECT_EQ(root->Commands().back()->Name(), "help");
  EXPECT_EQ(root->Flags().Lookup("help"), nullptr);  // the root itself never ran
}

// With no subcommands there is no help command, so "help" and "x" are plain positional arguments
// for the root's own run function. The "-h" flag still works and prints help instead of calling
// run.
TEST(Runner, RootWithoutSubcommandsHasNoHelpCommand) {
  Command root;
  root.use = "solo";
  root.short_text = "alone";
  Args got;
  root.run = [&](Command&, const Args& a) {
    got = a;
    return base::OK();
  };
  std::string out;
  Output io{[&](std::string_view s) { out += s; }, [](std::string_view) {}};
  ASSERT_TRUE(Execute(root, {"help", "x"}, io));
  EXPECT_EQ(got, (Args{"help", "x"}));
  ASSERT_TRUE(Execute(root, {"-h"}, io));
  EXPECT_EQ(out, "alone\n\nUsage:\n  solo [flags]\n\nFlags:\n  -h, --help   help for solo\n");
}

// Lines are sorted by name and share one description column. The longest left part, "
// --long-flag-name string", is 29 characters; three spaces follow it, so descriptions start after
// 32. A second description line is indented to the same column, and the default follows the last
// line.
TEST(Runner, FlagUsagesLayout) {
  FlagSet fs;
  // The word in backquotes replaces the type word "string" in the left part and loses its
  // backquotes in the description. The default holds a quote character to show that it is escaped
  // when printed.
  fs.String("name", 'n', "x\"y", "the `NAME` to use");
  fs.Bool("on", 0, true, "switch\nsecond line");
  fs.String("long-flag-name", 0, "", "");
  EXPECT_EQ(fs.Usages(),
            "      --long-flag-name string   \n"
            "  -n, --name NAME               the NAME to use (default \"x\\\"y\")\n"
            "      --on                      switch\n"
            "                                second line (default true)\n");
}

// --- helpers ------------------------------------------------------------------------

TEST(Detail, QuoteByte) {
  struct Case {
    unsigned char in;
    std::string want;
  } cases[] = {
      {'x', "'x'"},   {'\'', "'\\''"}, {'"', "'\"'"},     {'\\', "'\\\\'"}, {'\n', "'\\n'"},
      {0, "'\\x00'"}, {0x7f, "'\\x7f'"}, {0x85, "'\\u0085'"}, {0xa0, "'\\u00a0'"}, {0xe9, "'\xc3\xa9'"},
  };
  // The cast makes the failure message show the byte's number instead of a raw character.
  for (const auto& c : cases) EXPECT_EQ(detail::QuoteByte(c.in), c.want) << int(c.in);
}

// Counts insertions, deletions and replacements, ignoring case. Swapped neighbours cost two, as in
// "sttaus" to "status". "kitten" to "sitting" takes three: k to s, e to i, and a g added. The last
// row shows that case is also ignored outside ASCII.
TEST(Detail, Distance) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"", "", 0},          {"statu", "status", 1}, {"STATU", "status", 1}, {"sttaus", "status", 2},
      {"abc", "", 3},       {"kitten", "sitting", 3}, {"Help", "hELP", 0},  {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::Distance(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(Detail, ToLower) {
  EXPECT_EQ(detail::ToLower("StAtUs-V2"), "status-v2");
  EXPECT_EQ(detail::ToLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, three bytes long, so
  // the result can be longer than the input: two bytes turn into four here.
  EXPECT_EQ(detail::ToLower("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace cli
