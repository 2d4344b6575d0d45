/*
 * Holds a tree of commands and turns a list of words into a call of one run function, a help text
 * or a usage error. The tree is built first: children and flags are attached, and each flag points
 * to a variable that already holds its default. Execute then walks the words, moving down the tree
 * and storing flag values through those pointers, checks the argument count and calls the run
 * function. Unknown names are answered with near ones found by edit distance. Help and version
 * text goes into the caller's string; mistakes come back as coded errors.
 */
#include "cli/command.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "api/error.h"
#include "base/duration.h"
#include "base/format.h"

namespace quorvane::cli {
namespace {

// The result says whether the text was recognised, not which value it holds: "0" returns true with
// *out set to false. In `*out = true, true` the assignment happens first and the second true is
// returned. Other spellings such as "yes" leave *out untouched.
bool parseBoolText(const std::string& v, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return *out = false, true;
  }
  return false;
}

std::string flagDisplay(const Flag& f) {
  if (f.shorthand.empty()) return "--" + f.name;
  return "-" + f.shorthand + ", --" + f.name;
}

// Stores `value` in `f`; on refusal, the message of the usage error.
std::string setFlag(Flag& f, const std::string& value) {
  auto bad = [&](const char* want) {
    return Format("invalid argument %q for %q flag: %s", {value, flagDisplay(f), want});
  };
  // The check runs before the target is written, so a refused value leaves the old one in place
  // and `changed` as it was.
  if (f.check) {
    if (std::string why = f.check(value); !why.empty()) {
      return Format("invalid argument %q for %q flag: %s", {value, flagDisplay(f), why});
    }
  }
  switch (f.kind) {
    case FlagKind::kBool: {
      bool b;
      if (!parseBoolText(value, &b)) return bad("want true or false");
      *f.b = b;
      break;
    }
    case FlagKind::kString:
      *f.s = value;
      break;
    case FlagKind::kInt: {
      char* end = nullptr;
      errno = 0;
      long long v = value.empty() ? 0 : std::strtoll(value.c_str(), &end, 10);
      // The empty case is tested first because strtoll was then skipped and `end` is still null.
      // errno catches numbers out of range, and a character left at `end` catches text such as
      // "12x".
      if (value.empty() || errno != 0 || *end != '\0') return bad("want a whole number");
      *f.i = v;
      break;
    }
    case FlagKind::kDuration: {
      auto d = ParseDuration(value);
      if (!d) return bad("want a duration such as 30s, 10m or 2h");
      *f.d = *d;
      break;
    }
    case FlagKind::kStringList:
      // List values add up instead of replacing: `a,b` and then a second use with `c` give a, b,
      // c.
      for (auto& piece : Split(value, ',')) f.list->push_back(piece);
      break;
  }
  f.changed = true;
  return "";
}

// Edit distance (insertions, deletions, substitutions), case-blind.
size_t distance(std::string_view a, std::string_view b) {
  // One row of the table is enough: before row[j] is overwritten it holds the value from above,
  // and `diag` keeps the one above and to the left. For "ab" against "b" the row goes from 0,1 to
  // 1,1 and then 2,1, so the distance is 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                  std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The names a mistyped `typed` most likely meant: within two edits (one for
// words of up to three letters; three for words of five or more that start
// with the same letter, as a word spelt by ear: "sight" for "site"), or
// starting with it, in the order given.
std::vector<std::string> nearest(const std::string& typed, const std::vector<std::string>& names) {
  const size_t max_edits = typed.size() <= 3 ? 1 : 2;
  std::vector<std::string> out;
  for (const std::string& n : names) {
    const size_t d = distance(typed, n);
    const bool by_ear = typed.size() >= 5 && !n.empty() && d <= 3 &&
                        std::tolower(static_cast<unsigned char>(typed[0])) ==
                            std::tolower(static_cast<unsigned char>(n[0]));
    // The prefix test catches shortened words that are many edits away: "pub" is four from
    // "publish". It needs two letters, or a single one would bring up every name starting with it.
    bool close = d <= max_edits || by_ear || (typed.size() >= 2 && StartsWith(n, typed));
    if (close && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

std::string padRight(const std::string& s, size_t width) {
  if (s.size() >= width) return s;
  return s + std::string(width - s.size(), ' ');
}

}  // namespace

// Returns "" for an acceptable URL and otherwise the reason, which is the form setFlag expects of
// a flag's check.
std::string CheckHttpURL(const std::string& value) {
  std::string_view rest = value;
  if (StartsWith(rest, "https://")) {
    rest.remove_prefix(8);
  } else if (StartsWith(rest, "http://")) {
    rest.remove_prefix(7);
  } else {
    return "want an http:// or https:// URL";
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host[0] == ':') return "the URL has no host";
  // unsigned char matters: as signed chars, the bytes of non-ASCII text would be negative and fall
  // under the 0x20 test.
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7f) return "the URL holds a blank or a control character";
  }
  return "";
}

// Gives each command its own --help and -h. The flag points to help_ inside this object, so a
// Command must stay at its address once built; holding commands by unique_ptr keeps it there.
Command::Command(std::string use, std::string short_help, std::string long_help)
    : use_(std::move(use)), short_(std::move(short_help)), long_(std::move(long_help)) {
  Flag h;
  h.name = "help";
  h.shorthand = "h";
  h.kind = FlagKind::kBool;
  h.b = &help_;
  h.usage = "help for " + Name();
  flags_.push_back(std::make_unique<Flag>(std::move(h)));
}

// The first word of the use text: "invite <github-login>" gives "invite", which is what findChild
// compares.
std::string Command::Name() const {
  auto sp = use_.find(' ');
  return sp == std::string::npos ? use_ : use_.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

// Takes ownership and sets the back pointer that CommandPath and the persistent flag lookup climb.
// The returned reference stays valid while more children are added, since a growing vector moves
// the pointers, not the commands.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::AddCommand(std::string use, std::string short_help, std::string long_help) {
  return Add(
      std::make_unique<Command>(std::move(use), std::move(short_help), std::move(long_help)));
}

Flag& Command::addFlag(std::vector<std::unique_ptr<Flag>>& list, Flag f) {
  list.push_back(std::make_unique<Flag>(std::move(f)));
  return *list.back();
}

// Writes the default at once, so the target is set even if the flag is never given. Only the
// pointer is kept: the target must live until the command has run. The other flag methods keep
// their targets the same way.
Flag& Command::BoolFlag(bool* target, std::string name, std::string shorthand, bool def,
                        std::string usage) {
  *target = def;
  Flag f{std::move(name), std::move(shorthand), std::move(usage), FlagKind::kBool,
         def ? "true" : ""};
  f.b = target;
  return addFlag(flags_, std::move(f));
}

Flag& Command::StringFlag(std::string* target, std::string name, std::string shorthand,
                          std::string def, std::string usage) {
  *target = def;
  Flag f{std::move(name), std::move(shorthand), std::move(usage), FlagKind::kString,
         def.empty() ? "" : Quote(def)};
  f.s = target;
  return addFlag(flags_, std::move(f));
}

Flag& Command::IntFlag(int64_t* target, std::string name, std::string shorthand, int64_t def,
                       std::string usage) {
  *target = def;
  Flag f{std::move(name), std::move(shorthand), std::move(usage), FlagKind::kInt,
         def == 0 ? "" : std::to_string(def)};
  f.i = target;
  return addFlag(flags_, std::move(f));
}

Flag& Command::DurationFlag(std::chrono::nanoseconds* target, std::string name,
                            std::string shorthand, std::chrono::nanoseconds def,
                            std::string usage) {
  *target = def;
  Flag f{std::move(name), std::move(shorthand), std::move(usage), FlagKind::kDuration,
         def.count() == 0 ? "" : FormatDuration(def)};
  f.d = target;
  return addFlag(flags_, std::move(f));
}

Flag& Command::StringListFlag(std::vector<std::string>* target, std::string name,
                              std::string shorthand, std::string usage) {
  // Starts empty because setFlag appends to the list.
  target->clear();
  Flag f{std::move(name), std::move(shorthand), std::move(usage), FlagKind::kStringList, ""};
  f.list = target;
  return addFlag(flags_, std::move(f));
}

// Goes into pflags_, which the commands below this one search as well.
Flag& Command::PersistentBoolFlag(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Flag f{std::move(name), "", std::move(usage), FlagKind::kBool, def ? "true" : ""};
  f.b = target;
  return addFlag(pflags_, std::move(f));
}

Flag& Command::PersistentStringFlag(std::string* target, std::string name, std::string def,
                                    std::string usage) {
  *target = def;
  Flag f{std::move(name), "", std::move(usage), FlagKind::kString, def.empty() ? "" : Quote(def)};
  f.s = target;
  return addFlag(pflags_, std::move(f));
}

// Own flags come first, then persistent ones from this command up to the root, so the nearest
// definition of a name wins. On a root with a version set, `version` yields a marker without a
// target, which Execute must catch before setFlag would write through its null pointer.
const Flag* Command::FindFlag(const std::string& name) const {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (auto& f : c->pflags_) {
      if (f->name == name) return f.get();
    }
  }
  if (name == "version" && parent_ == nullptr && !version_.empty()) {
    static Flag version_flag{"version", "v", "", FlagKind::kBool, ""};
    return &version_flag;
  }
  return nullptr;
}

// Same order as FindFlag. Execute passes exactly one character, so flags with an empty shorthand
// do not match.
const Flag* Command::findFlagByShort(const std::string& s) const {
  for (auto& f : flags_) {
    if (f->shorthand == s) return f.get();
  }
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (auto& f : c->pflags_) {
      if (f->shorthand == s) return f.get();
    }
  }
  return nullptr;
}

// Tells a flag given with its default value from one not given. An unknown name counts as not
// given.
bool Command::Changed(const std::string& name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr && f->changed;
}

Command* Command::findChild(const std::string& name) const {
  for (auto& c : children_) {
    if (c->Name() == name) return c.get();
    for (auto& a : c->aliases_) {
      if (a == name) return c.get();
    }
  }
  return nullptr;
}

Error Command::unknownCommand(const std::string& name) const {
  std::vector<std::string> names;
  for (auto& c : children_) {
    if (c->hidden()) continue;
    names.push_back(c->Name());
    for (auto& a : c->aliases_) names.push_back(a);
  }
  std::vector<std::string> near = nearest(name, names);
  // An alias suggests the command it stands for.
  for (std::string& n : near) n = findChild(n)->Name();
  // unique drops only neighbours. A child's name and aliases were collected side by side and
  // nearest keeps that order, so a command matched by both stands next to itself here.
  near.erase(std::unique(near.begin(), near.end()), near.end());
  return UsageError(Format("unknown command %q for %q", {name, CommandPath()}), near);
}

Error Command::unknownFlag(const std::string& name) const {
  std::vector<std::string> names;
  for (auto& f : flags_) {
    if (!f->hidden) names.push_back(f->name);
  }
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (auto& f : c->pflags_) {
      if (!f->hidden) names.push_back(f->name);
    }
  }
  std::vector<std::string> near = nearest(name, names);
  for (std::string& n : near) n = "--" + n;
  return UsageError("unknown flag: --" + name, near);
}

// A command can get both lines: artisan runs by itself and has a child. The first carries the use
// text with its placeholders, the second just the path.
std::string Command::usageLine() const {
  std::string path = parent_ ? parent_->CommandPath() + " " + use_ : use_;
  std::string out;
  if (runnable()) out += "  " + path + " [flags]\n";
  bool visible_children =
      std::any_of(children_.begin(), children_.end(), [](auto& c) { return !c->hidden(); });
  if (visible_children) out += "  " + CommandPath() + " [command]\n";
  if (out.empty()) out = "  " + path + "\n";
  return out;
}

std::string Command::UsageSummary() const {
  std::string path = parent_ ? parent_->CommandPath() + " " + use_ : use_;
  if (runnable()) return path + " [flags]";
  return CommandPath() + " [command]";
}

// Run functions call this too, for mistakes the parser cannot see, such as a token id that is not
// a number. Suggestions, if there are some, come before the usage line and the --help pointer.
Error Command::UsageError(std::string message, const std::vector<std::string>& suggestions) const {
  std::string hint;
  if (suggestions.size() == 1) hint = "Did you mean this? " + suggestions[0] + "\n";
  if (suggestions.size() > 1) hint = "Did you mean one of these? " + Join(suggestions, ", ") + "\n";
  hint += "Usage: " + UsageSummary() + "\n";
  hint += "Run '" + CommandPath() + " --help' for more.";
  return api::NewError(api::kUsage, std::move(message), std::move(hint));
}

std::vector<std::string> Command::placeholders() const {
  std::vector<std::string> out;
  for (const std::string& word : Split(use_, ' ')) {
    if (word.size() > 2 && word[0] == '<') out.push_back(word);
  }
  return out;
}

Error Command::argCountError(int n) const {
  const ArgRule& r = args_;
  auto count = [](int k) { return Format("%d argument%s", {k, k == 1 ? "" : "s"}); };
  if (n < r.min) {
    std::vector<std::string> names = placeholders();
    if (static_cast<int>(names.size()) >= r.min) {
      // n is below r.min and names has at least r.min entries, so both iterators are in range.
      // `invite <github-login>` with nothing given yields "missing argument <github-login>".
      std::vector<std::string> missing(names.begin() + n, names.begin() + r.min);
      return UsageError(Format(
          "missing %s %s", {missing.size() == 1 ? "argument" : "arguments", Join(missing, " ")}));
    }
    return UsageError(
        Format("%s needs %s%s, got %d",
               {Name(), r.kind == ArgRule::kRange ? "at least " : "", count(r.min), n}));
  }
  return UsageError(Format("too many arguments: %s takes %s%s, got %d",
                           {Name(), r.kind == ArgRule::kRange ? "at most " : "", count(r.max), n}));
}

std::string Command::flagsHelp(bool inherited) const {
  std::vector<const Flag*> list;
  if (!inherited) {
    for (auto& f : flags_) list.push_back(f.get());
    for (auto& f : pflags_) list.push_back(f.get());
    if (parent_ == nullptr && !version_.empty()) {
      // Static because the list keeps a pointer to it after this block ends.
      static Flag v{"version", "v", "", FlagKind::kBool, ""};
      v.usage = "version for " + Name();
      list.push_back(&v);
    }
  } else {
    // Starts at the parent: this command's own persistent flags belong to the other section.
    for (const Command* c = parent_; c != nullptr; c = c->parent_) {
      for (auto& f : c->pflags_) list.push_back(f.get());
    }
  }
  std::sort(list.begin(), list.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : list) {
    if (f->hidden) continue;
    // Six blanks take the room of a shorthand such as "  -n, ", so the long names line up.
    std::string left =
        f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    switch (f->kind) {
      case FlagKind::kString:
        left += " string";
        break;
      case FlagKind::kInt:
        left += " int";
        break;
      case FlagKind::kDuration:
        left += " duration";
        break;
      case FlagKind::kStringList:
        left += " strings";
        break;
      case FlagKind::kBool:
        break;
    }
    std::string right = f->usage;
    if (!f->default_text.empty() && f->kind != FlagKind::kBool) {
      right += " (default " + f->default_text + ")";
    }
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [l, r] : rows) out += padRight(l, width) + "   " + r + "\n";
  return out;
}

std::string Command::HelpText() const {
  std::string out;
  std::string desc = long_.empty() ? short_ : long_;
  if (!desc.empty()) out += desc + "\n\n";
  out += "Usage:\n" + usageLine();
  if (!aliases_.empty()) out += "\nAliases:\n  " + Name() + ", " + Join(aliases_, ", ") + "\n";
  std::vector<const Command*> kids;
  for (auto& c : children_) {
    if (!c->hidden()) kids.push_back(c.get());
  }
  std::sort(kids.begin(), kids.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  if (!kids.empty()) {
    size_t width = 11;
    for (auto* k : kids) width = std::max(width, k->Name().size());
    out += "\nAvailable Commands:\n";
    for (auto* k : kids) out += "  " + padRight(k->Name(), width) + " " + k->short_help() + "\n";
  }
  out += "\nFlags:\n" + flagsHelp(false);
  std::string inherited = flagsHelp(true);
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + inherited;
  if (!kids.empty()) {
    out +=
        "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  if (!examples_.empty()) {
    out += "\nExamples:\n";
    for (const std::string& e : examples_) out += "  " + e + "\n";
  }
  return out;
}

// Flags are stored as they are met, before the argument count is checked, so their values stay
// written when the run is refused. Help, version and a group named without a subcommand put their
// text in *out and count as success.
Status Command::Execute(const Context& ctx, const std::vector<std::string>& argv,
                        std::string* out) {
  Command* cur = this;
  std::vector<std::string> positional;
  bool version_requested = false;

  // `help [command...]` prints the help of the named command.
  if (!argv.empty() && argv[0] == "help" && findChild("help") == nullptr) {
    Command* target = this;
    for (size_t i = 1; i < argv.size(); ++i) {
      Command* c = target->findChild(argv[i]);
      if (c == nullptr) {
        // Called for its code and its hint with suggestions; only the message is replaced.
        Error e = target->unknownCommand(argv[i]);
        return api::NewError(e.code(), Format("unknown help topic %q", {argv[i]}), e.hint());
      }
      target = c;
    }
    *out += target->HelpText();
    return {};
  }

  bool flags_done = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (!flags_done && a == "--") {
      flags_done = true;
      continue;
    }
    // A lone "-" is too short to be a flag and is handled as a plain word.
    if (!flags_done && a.size() > 1 && a[0] == '-') {
      std::string name, value;
      bool has_value = false;
      const Flag* found = nullptr;
      if (a[1] == '-') {
        name = a.substr(2);
        if (auto eq = name.find('='); eq != std::string::npos) {
          value = name.substr(eq + 1);
          name = name.substr(0, eq);
          has_value = true;
        }
        // Looked up on the command reached so far: `--json` works before `admin`, being persistent
        // on the root, but `--lines` must follow `audit`.
        found = cur->FindFlag(name);
        if (found == nullptr) return cur->unknownFlag(name);
      } else {
        std::string sh = a.substr(1, 1);
        found = cur->findFlagByShort(sh);
        // findFlagByShort does not know the version marker, so -v is handled here, and only when
        // no flag has taken that letter.
        if (found == nullptr && sh == "v" && cur == this && !version_.empty()) {
          version_requested = true;
          continue;
        }
        if (found == nullptr) {
          return cur->UsageError(Format("unknown shorthand flag: %q in %s", {sh, a}));
        }
        if (a.size() > 2) {
          // The rest of the word is the value, with an optional "=": -n50 and -n=50 mean the same.
          // Short flags therefore cannot be bundled.
          value = a.substr(2);
          if (!value.empty() && value[0] == '=') value = value.substr(1);
          has_value = true;
        }
      }
      // The null target marks the built-in version flag; a declared bool flag of that name has a
      // target and is stored as usual.
      if (found->name == "version" && found->b == nullptr) {
        version_requested = true;
        continue;
      }
      Flag* f = const_cast<Flag*>(found);
      // A bare bool flag does not take the next word: in `--yes false`, the word false is not its
      // value. Other kinds take the next word whatever it looks like, even with a leading dash.
      if (f->kind == FlagKind::kBool && !has_value) {
        value = "true";
      } else if (!has_value) {
        if (i + 1 >= argv.size()) {
          return cur->UsageError("flag needs an argument: " +
                                 (a[1] == '-' ? "--" + f->name : "-" + f->shorthand));
        }
        value = argv[++i];
      }
      if (std::string why = setFlag(*f, value); !why.empty()) return cur->UsageError(why);
      continue;
    }
    // Once there is a positional, later words cannot pick a child: in `artisan suite -- apps` the
    // word apps is an argument.
    if (positional.empty()) {
      if (Command* child = cur->findChild(a)) {
        cur = child;
        continue;
      }
    }
    positional.push_back(a);
  }

  // Help wins when both were asked for.
  if (version_requested && !cur->help_) {
    *out += Name() + " version " + version_ + "\n";
    return {};
  }
  if (cur->help_) {
    *out += cur->HelpText();
    return {};
  }
  if (!cur->runnable()) {
    if (!positional.empty() && !cur->children_.empty()) return cur->unknownCommand(positional[0]);
    *out += cur->HelpText();
    return {};
  }
  const ArgRule& r = cur->args_;
  int n = static_cast<int>(positional.size());
  switch (r.kind) {
    case ArgRule::kAny:
      break;
    case ArgRule::kNone:
      // With children, a stray word may be a mistyped subcommand, so this error brings
      // suggestions.
      if (n > 0 && !cur->children_.empty()) return cur->unknownCommand(positional[0]);
      if (n > 0) {
        return cur->UsageError(
            Format("unknown command %q for %q", {positional[0], cur->CommandPath()}));
      }
      break;
    case ArgRule::kExact:
    case ArgRule::kRange:
      if (n < r.min || n > r.max) return cur->argCountError(n);
      break;
  }
  // The command passes itself in, so that its run function can call UsageError, Changed or
  // HelpText.
  return cur->run_(ctx, *cur, positional);
}

}  // namespace quorvane::cli
