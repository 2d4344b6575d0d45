// Shell completion: `completion bash|zsh|fish` prints a script that asks the
// program itself (`quorvane __complete <words...>`) for candidates, so the
// scripts never go stale when commands change.
#include "base/format.h"
#include "cli/commands.h"
#include "cli/output.h"

namespace quorvane::cli {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kBash = R"SH(# bash completion for quorvane
_quorvane() {
  local cur words
  cur="${COMP_WORDS[COMP_CWORD]}"
  words=("${COMP_WORDS[@]:1:COMP_CWORD}")
  COMPREPLY=($(compgen -W "$(quorvane __complete "${words[@]}" 2>/dev/null)" -- "$cur"))
}
complete -o default -F _quorvane quorvane
)SH";

constexpr const char* kZsh = R"SH(#compdef quorvane
# zsh completion for quorvane
_quorvane() {
  local -a candidates
  candidates=(${(f)"$(quorvane __complete ${words[2,CURRENT]} 2>/dev/null)"})
  compadd -a candidates
}
compdef _quorvane quorvane
)SH";

constexpr const char* kFish = R"SH(# fish completion for quorvane
function __quorvane_complete
  set -l words (commandline -opc) (commandline -ct)
  quorvane __complete $words[2..-1] 2>/dev/null
end
complete -c quorvane -f -a '(__quorvane_complete)'
)SH";

// Candidates for the last word given the words before it.
std::string candidates(const Command* root, const Args& words) {
  const Command* cur = root;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (StartsWith(words[i], "-")) continue;
    for (const auto& child : cur->children()) {
      if (child->Name() == words[i]) {
        cur = child.get();
        break;
      }
    }
  }
  std::string prefix = words.empty() ? "" : words.back();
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
  for (const auto& child : cur->children()) {
    if (!child->hidden() && StartsWith(child->Name(), prefix)) out += child->Name() + "\n";
  }
  return out;
}

}  // namespace

std::string CompletionCandidates(const Command& root, const std::vector<std::string>& words) {
  return candidates(&root, words);
}

std::unique_ptr<Command> CompletionCommand(App& app) {
  auto cmd = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for quorvane for bash, zsh or fish.\n\n"
      "  bash:  source <(quorvane completion bash)\n"
      "  zsh:   quorvane completion zsh > \"${fpath[1]}/_quorvane\"\n"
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
