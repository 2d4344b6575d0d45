// Shell completion: `completion bash|zsh|fish` prints a script that asks the
// program itself (`quorvane __complete <words...>`) for candidates, so the
// scripts never go stale when commands change. Arguments that name a site or
// a version are completed from the gateway, briefly and silently.
#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "client/client.h"

namespace quorvane::cli {
namespace {

using Args = std::vector<std::string>;

// The words typed so far come from the line up to the cursor, split at
// blanks, so values holding "=" or ":" stay whole; a line ending in a blank
// starts an empty word. With no candidate, bash offers file names.
constexpr const char* kBash = R"SH(# bash completion for quorvane
_quorvane() {
  local line="${COMP_LINE:0:COMP_POINT}"
  local -a words
  read -ra words <<< "$line"
  [[ "$line" == *[[:space:]] ]] && words+=("")
  local cur="${words[${#words[@]}-1]}"
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "$(quorvane __complete "${words[@]:1}" 2>/dev/null)" -- "$cur"))
}
complete -o default -F _quorvane quorvane
)SH";

// Works both ways the help names: saved in $fpath (the file is then the body
// of _quorvane and must complete on its first call) and sourced.
constexpr const char* kZsh = R"SH(#compdef quorvane
# zsh completion for quorvane
_quorvane() {
  local -a candidates
  candidates=(${(f)"$(quorvane __complete "${(@)words[2,CURRENT]}" 2>/dev/null)"})
  if (( ${#candidates} )); then
    compadd -a candidates
  else
    _files
  fi
}
if [[ "${funcstack[1]}" == "_quorvane" ]]; then
  _quorvane "$@"
else
  compdef _quorvane quorvane
fi
)SH";

constexpr const char* kFish = R"SH(# fish completion for quorvane
function __quorvane_complete
  set -l words (commandline -opc) (commandline -ct)
  set -l found (quorvane __complete $words[2..-1] 2>/dev/null)
  if test (count $found) -gt 0
    printf '%s\n' $found
  else
    __fish_complete_path (commandline -ct)
  end
end
complete -c quorvane -f -a '(__quorvane_complete)'
)SH";

// What a positional placeholder of a usage line ("<host|slug>") names.
CompletionLookup::Kind kindOf(std::string_view placeholder) {
  if (placeholder.find("site") != std::string_view::npos ||
      placeholder.find("host") != std::string_view::npos) {
    return CompletionLookup::kSite;
  }
  if (placeholder.find("version") != std::string_view::npos) return CompletionLookup::kVersion;
  return CompletionLookup::kNone;
}

std::vector<std::string> placeholders(const Command& c) {
  std::vector<std::string> out;
  for (const std::string& w : Split(c.use(), ' ')) {
    if (StartsWith(w, "<")) out.push_back(w);
  }
  return out;
}

std::string lines(const std::vector<std::string>& values, const std::string& prefix) {
  std::string out;
  for (const std::string& v : values) {
    if (StartsWith(v, prefix)) out += v + "\n";
  }
  return out;
}

// The flag "-n" names, when it stands alone (not "-n5").
const Flag* shortFlag(const Command& cmd, const std::string& word) {
  if (word.size() != 2) return nullptr;
  for (const Command* c = &cmd; c != nullptr; c = c->parent()) {
    for (const auto& f : c->flags()) {
      if (f->shorthand == word.substr(1)) return f.get();
    }
    if (c != &cmd) break;
  }
  return nullptr;
}

// Candidates for the last word given the words before it.
std::string candidates(const Command* root, const Args& words, const CompletionLookup& lookup) {
  const Command* cur = root;
  Args positional;
  bool flag_value = false;  // the last word is the value of this flag
  std::string flag_name;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (StartsWith(w, "-") && w.size() > 1) {
      if (w.find('=') != std::string::npos) continue;
      const Flag* f = StartsWith(w, "--") ? cur->FindFlag(w.substr(2)) : shortFlag(*cur, w);
      if (f != nullptr && f->kind != FlagKind::kBool && i + 2 == words.size()) {
        flag_value = true;
        flag_name = f->name;
      } else if (f != nullptr && f->kind != FlagKind::kBool) {
        ++i;  // its value
      }
      continue;
    }
    const Command* child = nullptr;
    if (positional.empty()) {
      for (const auto& c : cur->children()) {
        bool alias = std::find(c->aliases().begin(), c->aliases().end(), w) != c->aliases().end();
        if (c->Name() == w || alias) child = c.get();
      }
    }
    if (child != nullptr) {
      cur = child;
    } else {
      positional.push_back(w);
    }
  }
  std::string prefix = words.empty() ? "" : words.back();
  if (flag_value) {
    if (flag_name == "site" && lookup.values) return lines(lookup.values(lookup.kSite, ""), prefix);
    return "";
  }
  std::string out;
  if (StartsWith(prefix, "-")) {
    for (const Command* c = cur; c != nullptr; c = c->parent()) {
      if (c == cur) {
        for (const auto& f : c->flags()) {
          if (!f->hidden && StartsWith("--" + f->name, prefix)) out += "--" + f->name + "\n";
        }
      }
      for (const auto& f : c->persistent_flags()) {
        if (StartsWith("--" + f->name, prefix)) out += "--" + f->name + "\n";
      }
    }
    return out;
  }
  if (positional.empty()) {
    for (const auto& child : cur->children()) {
      if (!child->hidden() && StartsWith(child->Name(), prefix)) out += child->Name() + "\n";
    }
    if (!out.empty() || !cur->children().empty()) return out;
  }
  // An argument of a command: a site or a version from the gateway.
  std::vector<std::string> holes = placeholders(*cur);
  if (!lookup.values || positional.size() >= holes.size()) return "";
  switch (kindOf(holes[positional.size()])) {
    case CompletionLookup::kSite:
      return lines(lookup.values(CompletionLookup::kSite, ""), prefix);
    case CompletionLookup::kVersion:
      if (positional.empty()) return "";
      return lines(lookup.values(CompletionLookup::kVersion, positional.back()), prefix);
    case CompletionLookup::kNone:
      return "";
  }
  return "";
}

}  // namespace

std::string CompletionCandidates(const Command& root, const std::vector<std::string>& words,
                                 const CompletionLookup& lookup) {
  return candidates(&root, words, lookup);
}

CompletionLookup GatewayLookup(const App& app, const Context& ctx) {
  CompletionLookup lookup;
  lookup.values = [&app, ctx](CompletionLookup::Kind kind,
                              const std::string& site) -> std::vector<std::string> {
    // A shell waits for this answer: ask briefly, and say nothing on failure.
    Context brief = ctx.WithTimeout(std::chrono::milliseconds(1500));
    auto c = AuthedClient(app);
    if (!c.ok()) return {};
    std::vector<std::string> out;
    if (kind == CompletionLookup::kSite) {
      auto sites = (*c)->ListSites(brief);
      if (!sites.ok()) return {};
      for (const auto& s : *sites) out.push_back(s.host);
    } else if (kind == CompletionLookup::kVersion) {
      auto versions = (*c)->ListVersions(brief, site);
      if (!versions.ok()) return {};
      for (const auto& v : *versions) out.push_back(std::to_string(v.num));
    }
    return out;
  };
  return lookup;
}

std::unique_ptr<Command> CompletionCommand(App& app) {
  auto cmd = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for quorvane for bash, zsh or fish.\n"
      "Site names and version numbers complete from the gateway you are signed in to.\n\n"
      "  bash:  source <(quorvane completion bash)\n"
      "  zsh:   quorvane completion zsh > \"${fpath[1]}/_quorvane\"   (with compinit in "
      "~/.zshrc; then open a new shell)\n"
      "  fish:  quorvane completion fish | source");
  for (auto [shell, script] :
       {std::pair{"bash", kBash}, std::pair{"zsh", kZsh}, std::pair{"fish", kFish}}) {
    auto& sub =
        cmd->AddCommand(shell, Format("Generate the autocompletion script for %s", {shell}));
    const char* text = script;
    sub.SetRun([&app, text](const Context&, Command&, const Args&) -> Status {
      WriteOut(app, text);
      return {};
    });
  }
  return cmd;
}

}  // namespace quorvane::cli
