#include "cli/command.h"
#include "base/file.h"

#include <errno.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"

namespace cli {

namespace detail {

std::string QuoteByte(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    case '\'': out += "\\'"; break;
    default: {
      static const char kHex[] = "0123456789abcdef";
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else if (base::IsPrint(c)) {
        base::AppendRune(out, c);  // the byte as the character U+00XX
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out += "'";
  return out;
}

std::string ToLower(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // Non-ASCII: the C.UTF-8 locale's case table, made once; ASCII folding
  // only where that locale is missing.
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    s.remove_prefix(r.size);
    char32_t v = r.value;
    if (v >= 'A' && v <= 'Z') {
      v = v - 'A' + 'a';
    } else if (v >= 0x80 && loc != static_cast<locale_t>(0)) {
      v = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(v), loc));
    }
    base::AppendRune(out, v);
  }
  return out;
}

int Distance(std::string_view a_in, std::string_view b_in) {
  const std::string a = ToLower(a_in), b = ToLower(b_in);
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace detail

namespace {

std::string TrimRight(std::string s) {
  std::string_view v = s;
  while (!v.empty()) {
    base::Rune r = base::DecodeLastRune(v);
    if (r.value == base::kRuneError && r.size == 1) break;
    if (!base::IsSpace(r.value)) break;
    v.remove_suffix(r.size);
  }
  s.resize(v.size());
  return s;
}

std::string Rpad(const std::string& s, size_t width) {
  std::string out = s;
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

constexpr size_t kMinPadding = 11;

// True when s can be shown between backquotes unchanged: valid UTF-8 with
// no backquote, byte order mark, DEL or control character other than tab.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (r.value == base::kRuneError && r.size == 1) return false;
    s.remove_prefix(r.size);
    if (r.value == '`' || r.value == 0xFEFF || r.value == 0x7F) return false;
    if (r.value < ' ' && r.value != '\t') return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// FlagSet

void FlagSet::String(std::string name, char shorthand, std::string default_value, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.default_value = default_value;
  f.value = std::move(default_value);
  f.usage = std::move(usage);
  flags_.push_back(std::move(f));
}

void FlagSet::Bool(std::string name, char shorthand, bool default_value, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.is_bool = true;
  f.default_value = default_value ? "true" : "false";
  f.value = f.default_value;
  f.usage = std::move(usage);
  flags_.push_back(std::move(f));
}

void FlagSet::StringArray(std::string name, char shorthand, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.repeated = true;
  f.usage = std::move(usage);
  flags_.push_back(std::move(f));
}

void FlagSet::MarkRequired(const std::string& name) {
  if (auto* f = Lookup(name)) f->required = true;
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}
Flag* FlagSet::LookupShorthand(char c) {
  if (c == 0) return nullptr;
  for (auto& f : flags_)
    if (f.shorthand == c) return &f;
  return nullptr;
}
const Flag* FlagSet::Lookup(std::string_view name) const { return const_cast<FlagSet*>(this)->Lookup(name); }
const Flag* FlagSet::LookupShorthand(char c) const { return const_cast<FlagSet*>(this)->LookupShorthand(c); }

const Flag& FlagSet::Get(const std::string& name) const {
  if (const Flag* f = Lookup(name)) return *f;
  std::abort();
}
const std::string& FlagSet::GetString(const std::string& name) const { return Get(name).value; }
bool FlagSet::GetBool(const std::string& name) const { return Get(name).value == "true"; }
const std::vector<std::string>& FlagSet::GetStrings(const std::string& name) const { return Get(name).values; }
bool FlagSet::Changed(const std::string& name) const { return Get(name).changed; }

base::Status FlagSet::Set(Flag& flag, const std::string& value) {
  std::string v = value;
  if (flag.is_bool) {
    static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    bool known = false;
    for (auto* t : kTrue)
      if (value == t) v = "true", known = true;
    for (auto* t : kFalse)
      if (value == t) v = "false", known = true;
    if (!known) {
      std::string name = flag.shorthand ? std::string("-") + flag.shorthand + ", --" + flag.name : "--" + flag.name;
      return base::Fail("invalid argument " + base::Quote(value) + " for " + base::Quote(name) +
                        " flag: not a boolean (true, false, 1, 0, t, f)");
    }
  }
  if (flag.repeated) flag.values.push_back(v);
  flag.value = std::move(v);
  flag.changed = true;
  return base::OK();
}

std::string FlagSet::Usages() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const Flag* f : sorted) {
    Line l;
    if (f->shorthand) {
      l.head = std::string("  -") + f->shorthand + ", --" + f->name;
    } else {
      l.head = "      --" + f->name;
    }
    // A back-quoted word in the help text names the value; else its type.
    std::string usage = f->usage, varname;
    size_t i = usage.find('`');
    size_t j = i == std::string::npos ? std::string::npos : usage.find('`', i + 1);
    if (j != std::string::npos) {
      varname = usage.substr(i + 1, j - i - 1);
      usage = usage.substr(0, i) + varname + usage.substr(j + 1);
    } else if (!f->is_bool) {
      varname = "string";
    }
    if (!varname.empty()) l.head += " " + varname;
    maxlen = std::max(maxlen, l.head.size());
    l.usage = usage;
    const bool zero = f->is_bool ? f->default_value == "false" : f->default_value.empty();
    if (!zero) {
      l.usage += f->is_bool ? " (default " + f->default_value + ")" : " (default " + base::Quote(f->default_value) + ")";
    }
    lines.push_back(std::move(l));
  }
  std::string out;
  for (const auto& l : lines) {
    // Three blanks after the longest head; further lines of a help text are
    // indented by as much.
    std::string usage;
    for (char ch : l.usage) {
      usage += ch;
      if (ch == '\n') usage.append(maxlen + 3, ' ');
    }
    out += Rpad(l.head, maxlen) + "   " + usage + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Command

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

std::unique_ptr<Command> Command::RemoveCommand(Command* child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == child) {
      std::unique_ptr<Command> out = std::move(*it);
      children_.erase(it);
      out->parent_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

const Command* Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

const Output& Command::IO() const {
  static const Output kStd = Output::Std();
  const Command* root = Root();
  return root->io_ ? *root->io_ : kStd;
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  bool has_flags = !flags_.flags().empty();
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::IsAvailableCommand() const {
  if (hidden) return false;
  if (parent_ && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  for (const auto& c : children_)
    if (c->IsAvailableCommand()) return true;
  return false;
}

bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || hidden) return false;
  for (const auto& c : children_)
    if (!c->IsAdditionalHelpTopicCommand()) return false;
  return true;
}

void Command::InitDefaultHelpFlag() {
  if (flags_.Lookup("help")) return;
  std::string name = Name();
  std::string usage = "help for " + (name.empty() ? std::string("this command") : name);
  flags_.Bool("help", flags_.LookupShorthand('h') ? 0 : 'h', false, usage);
  flags_.flags().back().auto_help = true;
}

std::string Command::UsageText() const {
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  const bool subs = HasAvailableSubCommands();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (subs) {
    std::vector<const Command*> sorted;
    size_t pad = kMinPadding;
    for (const auto& c : children_) {
      sorted.push_back(c.get());
      pad = std::max(pad, c->Name().size());
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    s += "\n\nAvailable Commands:";
    for (const Command* c : sorted) {
      if (c->IsAvailableCommand() || c->Name() == "help") s += "\n  " + Rpad(c->Name(), pad) + " " + c->short_text;
    }
  }
  if (!flags_.flags().empty()) s += "\n\nFlags:\n" + TrimRight(flags_.Usages());
  // Commands that only hold help texts.
  std::vector<const Command*> topics;
  size_t path_pad = kMinPadding;
  for (const auto& c : children_) {
    path_pad = std::max(path_pad, c->CommandPath().size());
    if (c->IsAdditionalHelpTopicCommand()) topics.push_back(c.get());
  }
  if (!topics.empty()) {
    std::stable_sort(topics.begin(), topics.end(),
                     [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    s += "\n\nAdditional help topics:";
    for (const Command* c : topics) s += "\n  " + Rpad(c->CommandPath(), path_pad) + " " + c->short_text;
  }
  if (subs) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  s += "\n";
  return s;
}

std::string Command::HelpText() const {
  std::string s;
  std::string text = TrimRight(!long_text.empty() ? long_text : short_text);
  if (!text.empty()) s = text + "\n\n";
  if (Runnable() || !children_.empty()) s += UsageText();
  return s;
}

Output Output::Std() {
  return {[](std::string_view s) { base::WriteAll(1, s); }, [](std::string_view s) { base::WriteAll(2, s); }};
}

// ---------------------------------------------------------------------------
// The runner

struct Runner {
  // True when `name` is a flag of `c` that takes no value.  The runner's own
  // help flag is not consulted: the walk sees the flags the command defines.
  static bool LongIsBool(const Command& c, std::string_view name) {
    const Flag* f = c.Flags().Lookup(name);
    return f && !f->auto_help && f->is_bool;
  }
  static bool ShortIsBool(const Command& c, char ch) {
    const Flag* f = c.Flags().LookupShorthand(ch);
    return f && !f->auto_help && f->is_bool;
  }
  static bool Has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }
  static bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

  // Whether `s` is a flag that takes the next argument as its value.
  static bool TakesValue(const Command& c, std::string_view s) {
    if (StartsWith(s, "--") && !Has(s, '=') && !LongIsBool(c, s.substr(2))) return true;
    if (StartsWith(s, "-") && !Has(s, '=') && s.size() == 2 && !ShortIsBool(c, s[1])) return true;
    return false;
  }

  // The non-flag arguments, flags and their values skipped, up to "--".
  static std::vector<std::string> StripFlags(const std::vector<std::string>& args, const Command& c) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      if (s == "--") break;
      if (TakesValue(c, s)) {
        ++i;
        continue;
      }
      if (!s.empty() && s[0] != '-') out.push_back(s);
    }
    return out;
  }

  // `args` without the first non-flag argument equal to `x`.
  static std::vector<std::string> ArgsMinusFirst(const std::vector<std::string>& args, const std::string& x,
                                                 const Command& c) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      if (s == "--") break;
      if (TakesValue(c, s)) {
        ++i;
        continue;
      }
      if (!StartsWith(s, "-") && s == x) {
        std::vector<std::string> out(args.begin(), args.begin() + static_cast<long>(i));
        out.insert(out.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        return out;
      }
    }
    return args;
  }

  static Command* FindNext(Command& c, const std::string& name) {
    for (const auto& child : c.children_)
      if (child->Name() == name) return child.get();
    return nullptr;
  }

  static std::string Suggestions(const Command& c, const std::string& arg) {
    std::vector<std::string> names;
    const std::string larg = detail::ToLower(arg);
    for (const auto& child : c.children_) {
      if (!child->IsAvailableCommand() && child.get() != c.help_command_) continue;
      const std::string name = child->Name();
      if (detail::Distance(arg, name) <= 2 || StartsWith(detail::ToLower(name), larg)) names.push_back(name);
    }
    if (names.empty()) return "";
    std::string s = "\n\nDid you mean this?\n";
    for (const auto& n : names) s += "\t" + n + "\n";
    return s;
  }

  struct Found {
    Command* cmd;
    std::vector<std::string> args;
    base::Status status;
  };

  static Found Find(Command& root, const std::vector<std::string>& args) {
    Command* c = &root;
    std::vector<std::string> rest = args;
    for (;;) {
      std::vector<std::string> words = StripFlags(rest, *c);
      if (words.empty()) break;
      Command* next = FindNext(*c, words[0]);
      if (!next) break;
      rest = ArgsMinusFirst(rest, words[0], *c);
      c = next;
    }
    // A command without an argument rule and with subcommands: at the root,
    // a remaining word names no command.
    if (!c->args && !c->children_.empty() && !c->parent_) {
      std::vector<std::string> words = StripFlags(rest, *c);
      if (!words.empty()) {
        return {c, rest,
                base::Fail("unknown command " + base::Quote(words[0]) + " for " + base::Quote(c->CommandPath()) +
                           Suggestions(*c, words[0]))};
      }
    }
    return {c, rest, base::OK()};
  }

  // --- flag parsing ---------------------------------------------------------

  static std::vector<std::string> StripUnknownValue(std::vector<std::string> a) {
    if (a.empty()) return a;
    if (!a[0].empty() && a[0][0] == '-') return a;
    a.erase(a.begin());
    return a;
  }

  static base::Status ParseLong(Command& c, const std::string& s, std::vector<std::string>& a) {
    std::string name = s.substr(2);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail("bad flag syntax: " + s);
    size_t eq = name.find('=');
    const bool has_value = eq != std::string::npos;
    std::string value = has_value ? name.substr(eq + 1) : "";
    if (has_value) name.resize(eq);
    Flag* f = c.Flags().Lookup(name);
    if (!f) {
      if (c.flag_parsing == FlagParsing::kIgnoreUnknown) {
        if (!has_value) a = StripUnknownValue(std::move(a));
        return base::OK();
      }
      return base::Fail("unknown flag: --" + name);
    }
    if (!has_value) {
      if (f->is_bool) {
        value = "true";
      } else if (!a.empty()) {
        value = a.front();
        a.erase(a.begin());
      } else {
        return base::Fail("flag needs an argument: " + s);
      }
    }
    return c.Flags().Set(*f, value);
  }

  // One shorthand at the front of `shorts`; returns the rest of the cluster.
  static base::Status ParseSingleShort(Command& c, std::string& shorts, const std::vector<std::string>& args,
                                       std::vector<std::string>& out_args) {
    out_args = args;
    const std::string all = shorts;
    const char ch = all[0];
    shorts = all.substr(1);
    Flag* f = c.Flags().LookupShorthand(ch);
    if (!f) {
      if (c.flag_parsing == FlagParsing::kIgnoreUnknown) {
        if (all.size() > 2 && all[1] == '=') {
          shorts.clear();
          return base::OK();
        }
        out_args = StripUnknownValue(out_args);
        return base::OK();
      }
      return base::Fail("unknown shorthand flag: " + detail::QuoteByte(static_cast<unsigned char>(ch)) + " in -" +
                        all);
    }
    std::string value;
    if (all.size() > 2 && all[1] == '=') {
      value = all.substr(2);
      shorts.clear();
    } else if (f->is_bool) {
      value = "true";
    } else if (all.size() > 1) {
      value = all.substr(1);
      shorts.clear();
    } else if (!args.empty()) {
      value = args.front();
      out_args.erase(out_args.begin());
    } else {
      return base::Fail("flag needs an argument: " + detail::QuoteByte(static_cast<unsigned char>(ch)) + " in -" +
                        all);
    }
    return c.Flags().Set(*f, value);
  }

  static base::Status ParseShort(Command& c, const std::string& s, std::vector<std::string>& a) {
    std::string shorts = s.substr(1);
    const std::vector<std::string> args = a;  // every letter sees the same following arguments
    while (!shorts.empty()) {
      if (auto st = ParseSingleShort(c, shorts, args, a); !st) return st;
    }
    return base::OK();
  }

  // Parses the command's flags; fills `positional`.
  static base::Status ParseFlags(Command& c, const std::vector<std::string>& in, std::vector<std::string>& positional) {
    for (auto& f : c.Flags().flags()) {
      f.value = f.default_value;
      f.changed = false;
      f.values.clear();
    }
    std::vector<std::string> a = in;
    while (!a.empty()) {
      std::string s = a.front();
      a.erase(a.begin());
      if (s.size() < 2 || s[0] != '-') {
        positional.push_back(s);
        continue;
      }
      if (s[1] == '-') {
        if (s.size() == 2) {  // "--" ends the flags
          positional.insert(positional.end(), a.begin(), a.end());
          break;
        }
        if (auto st = ParseLong(c, s, a); !st) return st;
      } else {
        if (auto st = ParseShort(c, s, a); !st) return st;
      }
    }
    return base::OK();
  }

  // --- execution ------------------------------------------------------------

  // Runs the selected command; sets `help` instead when its help text is
  // asked for (or it has no run operation), and `ran` when the error comes
  // from the run operation itself.
  static base::Status Run(Command& c, const std::vector<std::string>& args, bool& help, bool& ran) {
    help = false;
    ran = false;
    c.InitDefaultHelpFlag();
    std::vector<std::string> positional;
    if (c.flag_parsing != FlagParsing::kOff) {
      if (auto st = ParseFlags(c, args, positional); !st) return st;
      if (c.Flags().GetBool("help")) {
        help = true;
        return base::OK();
      }
    } else {
      positional = args;
    }
    if (!c.Runnable()) {
      help = true;
      return base::OK();
    }
    if (c.args && static_cast<int>(positional.size()) < c.args->minimum) {
      return base::Fail("requires at least " + std::to_string(c.args->minimum) + " arg(s), only received " +
                        std::to_string(positional.size()));
    }
    if (c.flag_parsing != FlagParsing::kOff) {
      std::vector<const Flag*> missing;
      for (const auto& f : c.Flags().flags())
        if (f.required && !f.changed) missing.push_back(&f);
      std::stable_sort(missing.begin(), missing.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
      if (!missing.empty()) {
        std::string names;
        for (size_t i = 0; i < missing.size(); ++i) names += (i ? "\", \"" : "") + missing[i]->name;
        return base::Fail("required flag(s) \"" + names + "\" not set");
      }
    }
    ran = true;
    return c.run(c, positional);
  }

  static bool RunErrorsWithoutUsage(const Command& c) {
    for (const Command* p = &c; p; p = p->parent_)
      if (p->run_errors_without_usage) return true;
    return false;
  }

  static void AddHelpCommand(Command& root) {
    if (root.children_.empty() && !root.help_command_) return;
    if (!root.help_command_) {
      auto help = std::make_unique<Command>();
      help->use = "help [command]";
      help->short_text = "Help about any command";
      help->long_text = "Help provides help for any command in the application.\nSimply type " + root.Name() +
                        " help [path to command] for full details.";
      help->run = [](Command& self, const std::vector<std::string>& topic) -> base::Status {
        Command* rootp = &self;
        while (rootp->parent_) rootp = rootp->parent_;
        Found f = Find(*rootp, topic);
        if (!f.status) {
          std::string list;
          for (size_t i = 0; i < topic.size(); ++i) {
            list += i ? " " : "";
            list += CanBackquote(topic[i]) ? "`" + topic[i] + "`" : base::Quote(topic[i]);
          }
          self.IO().err("Unknown help topic [" + list + "]\n");
          self.IO().err(rootp->UsageText());
          return base::OK();
        }
        f.cmd->InitDefaultHelpFlag();
        self.IO().out(f.cmd->HelpText());
        return base::OK();
      };
      root.help_command_ = root.AddCommand(std::move(help));
      return;
    }
    // Already there (an earlier Execute): keep it registered last.
    root.AddCommand(root.RemoveCommand(root.help_command_));
  }
};

base::Status Execute(Command& root, const std::vector<std::string>& args, const Output& io) {
  root.io_ = &io;
  struct Reset {
    Command& r;
    ~Reset() { r.io_ = nullptr; }
  } reset{root};

  Runner::AddHelpCommand(root);
  Runner::Found found = Runner::Find(root, args);
  if (!found.status) {
    io.err("Error: " + found.status.error().text() + "\n");
    io.err("Run '" + found.cmd->CommandPath() + " --help' for usage.\n");
    return found.status;
  }
  Command& cmd = *found.cmd;
  bool help = false, ran = false;
  base::Status st = Runner::Run(cmd, found.args, help, ran);
  if (help) {
    io.out(cmd.HelpText());
    return base::OK();
  }
  if (!st) {
    io.err("Error: " + st.error().text() + "\n");
    if (!(ran && Runner::RunErrorsWithoutUsage(cmd))) io.err(cmd.UsageText() + "\n");
  }
  return st;
}

}  // namespace cli
