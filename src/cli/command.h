// A small command-line parser with sub-commands, persistent flags, aliases,
// argument-count rules and generated help, in the manner users know from the
// common Go and Rust command-line tools:
//
//   quorvane [global flags] <command> [sub-command] [flags] [args]
//
// Flags may appear before or after positional arguments; "--" ends flag
// parsing. Long flags take "--name value" or "--name=value"; boolean flags take
// no value ("--yes") or "--yes=false"; short flags "-n 5", "-n5", "-h".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::cli {

enum class FlagKind { kBool, kString, kInt, kDuration, kStringList };

struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  FlagKind kind = FlagKind::kString;
  std::string default_text;  // shown in help when not empty/false/0
  bool changed = false;      // given on the command line
  bool hidden = false;
  // Storage (one of these is used according to kind).
  bool* b = nullptr;
  std::string* s = nullptr;
  int64_t* i = nullptr;
  std::chrono::nanoseconds* d = nullptr;
  std::vector<std::string>* list = nullptr;
  // Why a value given on the command line is refused (empty: accepted); the
  // refusal is a usage error.
  std::function<std::string(const std::string&)> check = nullptr;
};

// A Flag::check for a URL flag: an http:// or https:// URL with a host,
// without blanks or control characters.
std::string CheckHttpURL(const std::string& value);

// How many positional arguments a command accepts.
struct ArgRule {
  enum Kind { kAny, kNone, kExact, kRange } kind = kAny;
  int min = 0;
  int max = 0;
  static ArgRule Any() { return {}; }
  static ArgRule None() { return {kNone, 0, 0}; }
  static ArgRule Exact(int n) { return {kExact, n, n}; }
  static ArgRule Range(int lo, int hi) { return {kRange, lo, hi}; }
};

class Command;
using RunFn =
    std::function<Status(const Context& ctx, Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  // `use` is the usage line: the name, then argument placeholders ("publish <dir>").
  Command(std::string use, std::string short_help, std::string long_help = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Name() const;
  const std::string& use() const { return use_; }
  const std::string& short_help() const { return short_; }
  const std::string& long_help() const { return long_; }

  Command& SetRun(RunFn fn) {
    run_ = std::move(fn);
    return *this;
  }
  Command& SetArgs(ArgRule r) {
    args_ = r;
    return *this;
  }
  Command& SetAliases(std::vector<std::string> a) {
    aliases_ = std::move(a);
    return *this;
  }
  Command& SetHidden(bool h = true) {
    hidden_ = h;
    return *this;
  }
  Command& SetVersion(std::string v) {
    version_ = std::move(v);
    return *this;
  }
  // Real command lines that end the help, one per entry; a line starting with
  // "#" explains the line after it.
  Command& SetExamples(std::vector<std::string> lines) {
    examples_ = std::move(lines);
    return *this;
  }
  const std::vector<std::string>& examples() const { return examples_; }
  // Adds a child and returns it.
  Command& Add(std::unique_ptr<Command> child);
  Command& AddCommand(std::string use, std::string short_help, std::string long_help = "");

  // Flags local to this command.
  Flag& BoolFlag(bool* target, std::string name, std::string shorthand, bool def,
                 std::string usage);
  Flag& StringFlag(std::string* target, std::string name, std::string shorthand, std::string def,
                   std::string usage);
  Flag& IntFlag(int64_t* target, std::string name, std::string shorthand, int64_t def,
                std::string usage);
  Flag& DurationFlag(std::chrono::nanoseconds* target, std::string name, std::string shorthand,
                     std::chrono::nanoseconds def, std::string usage);
  Flag& StringListFlag(std::vector<std::string>* target, std::string name, std::string shorthand,
                       std::string usage);
  // Flags inherited by every descendant.
  Flag& PersistentBoolFlag(bool* target, std::string name, bool def, std::string usage);
  Flag& PersistentStringFlag(std::string* target, std::string name, std::string def,
                             std::string usage);

  // The flag named `name` visible to this command (its own or inherited).
  const Flag* FindFlag(const std::string& name) const;
  bool Changed(const std::string& name) const;

  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }
  const std::vector<std::unique_ptr<Flag>>& persistent_flags() const { return pflags_; }
  bool hidden() const { return hidden_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  bool runnable() const { return static_cast<bool>(run_); }
  // "quorvane sites list"
  std::string CommandPath() const;

  // The flag listing of help: the command's own flags (with --help, and
  // --version on the root), or the flags it inherits from its ancestors.
  std::string FlagUsages(bool inherited) const { return flagsHelp(inherited); }

  // The help text printed by --help, `help <cmd>` and for groups run alone.
  std::string HelpText() const;

  // "quorvane rollback <host|slug> <version> [flags]": how a runnable command
  // is called; for a group, how its sub-commands are reached.
  std::string UsageSummary() const;

  // A command line this command cannot run: code "usage", `message`, and a
  // hint with the names close to what was typed, the usage line and the way
  // to the help. Commands raise it for arguments they check themselves.
  Error UsageError(std::string message, const std::vector<std::string>& suggestions = {}) const;

  // Parses `argv` (without the program name), runs the selected command and
  // returns its status. Help and version requests print to `out` and succeed.
  // Every parse error (unknown command or flag, missing or extra argument,
  // unparsable value) is a UsageError of the command reached; for unknown
  // names its hint suggests the nearest ones ("Did you mean this? publish").
  Status Execute(const Context& ctx, const std::vector<std::string>& argv, std::string* out);

 private:
  Command* findChild(const std::string& name) const;
  Error unknownCommand(const std::string& name) const;
  Error unknownFlag(const std::string& name) const;
  Flag& addFlag(std::vector<std::unique_ptr<Flag>>& list, Flag f);
  const Flag* findFlagByShort(const std::string& s) const;
  std::string usageLine() const;
  // The argument placeholders of the usage line ("<host|slug>", "<version>").
  std::vector<std::string> placeholders() const;
  Error argCountError(int n) const;
  std::string flagsHelp(bool inherited) const;

  std::string use_;
  std::string short_;
  std::string long_;
  std::string version_;
  std::vector<std::string> examples_;
  std::vector<std::string> aliases_;
  bool hidden_ = false;
  ArgRule args_;
  RunFn run_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<Flag>> pflags_;
  bool help_ = false;
  bool version_flag_ = false;
};

}  // namespace quorvane::cli
