// The examples that close each command's help, in one table so they read as a
// whole and stay consistent. A command that sets its own keeps them; `wp` and
// `artisan` carry theirs in their long help. A command added to the tree gets
// its examples by adding its path here.
#include <map>

#include "cli/commands.h"
#include "gateway/serve.h"

namespace quorvane::cli {
namespace {

using Lines = std::vector<std::string>;

// The zones the build names by default, so examples show this deployment's
// hosts: the first, and another for --zone (the first again when alone).
struct ExampleZones {
  // Holds a bare zone name with no leading dot, because the table writes "meetup." in front of it:
  // example.net gives meetup.example.net.
  std::string main;
  // Shown only as the value of --zone in the "sites create" example. It repeats `main` when the
  // build names a single zone, so that example still has a zone to print.
  std::string other;
};

// Position in the split list decides the roles: the first zone becomes `main`, the second `other`,
// and later ones are ignored. A list of a.org, b.org and c.org gives a.org and b.org; a.org alone
// fills both fields.
ExampleZones exampleZones() {
  std::vector<std::string> zones = gateway::SplitZones(gateway::kDefaultZones);
  // Indexing an empty vector is undefined, so this line must stay ahead of the return. With no
  // zones named, both fields become example.net.
  if (zones.empty()) zones.push_back("example.net");
  return {zones[0], zones.size() > 1 ? zones[1] : zones[0]};
}

// Maps a command's path, in the form key() gives it, to its example lines. The map is built on the
// first call and the same one is returned from then on, so callers may keep references into it. A
// line that starts with # is a shell comment explaining the line after it.
const std::map<std::string, Lines>& table() {
  // Must be initialised before the map, whose entries read z.main and z.other while they are being
  // built. The map then holds finished strings and no longer depends on `z`.
  static const ExampleZones z = exampleZones();
  // The map is never deleted, so no destructor runs for it at exit and references to it hold until
  // the process ends. Each path may appear once: a repeated key raises no error, but only one of
  // its entries would be kept. Apart from the root, keys leave out the program name, as in "admin
  // wp-account".
  static const auto* t = new std::map<std::string, Lines>{
      {"quorvane",
       {"quorvane login", "quorvane publish ./site --site meetup-sobral --create",
        "quorvane sites list"}},
      {"login",
       {"quorvane login", "# in CI, or with a token from 'quorvane admin bootstrap-token'",
        "echo \"$QUORVANE_CI_TOKEN\" | quorvane login --with-token"}},
      {"logout", {"quorvane logout", "quorvane logout --json"}},
      {"whoami", {"quorvane whoami", "quorvane whoami --gateway https://hotsites.example.org"}},
      {"zones", {"quorvane zones", "quorvane zones --json"}},
      {"sites", {"quorvane sites list", "quorvane sites show meetup"}},
      {"sites list", {"quorvane sites list", "quorvane sites ls --json"}},
      {"sites create",
       {"quorvane sites create meetup",
        "quorvane sites create meetup --zone " + z.other + " --title \"Meetup 2026\""}},
      {"sites show",
       {"quorvane sites show meetup", "quorvane sites show meetup." + z.main + " --json"}},
      {"sites delete", {"quorvane sites delete meetup --yes"}},
      {"sites restore", {"quorvane sites restore meetup"}},
      {"publish",
       {"quorvane publish ./dist --site meetup --create",
        "quorvane publish ./dist --site meetup -m \"new schedule\"",
        "# what would be sent, what is left out and every refusal",
        "quorvane publish ./dist --dry-run --exclude \"*.psd\"",
        "# in a folder linked with 'quorvane link'", "quorvane publish ."}},
      {"link", {"cd meetup-site && quorvane link meetup", "quorvane publish ."}},
      {"unlink", {"quorvane unlink"}},
      {"open",
       {"quorvane open meetup", "quorvane open --preview 3", "# the address only",
        "quorvane open meetup --json"}},
      {"versions", {"quorvane versions meetup", "quorvane versions meetup." + z.main + " --json"}},
      {"rollback",
       {"# the version as listed by 'quorvane versions': 3 and v3 are the same",
        "quorvane rollback meetup 3", "quorvane rollback meetup." + z.main + " v3",
        "# in a linked folder", "quorvane rollback 3"}},
      {"logs",
       {"quorvane logs meetup -n 50", "# errors of the last two hours",
        "quorvane logs meetup --since 2h --status 5xx", "# keep printing new lines; Ctrl-C stops",
        "quorvane logs meetup --follow"}},
      {"completion",
       {"source <(quorvane completion bash)", "quorvane completion zsh > \"${fpath[1]}/_quorvane\"",
        "quorvane completion fish > ~/.config/fish/completions/quorvane.fish"}},
      {"completion bash", {"source <(quorvane completion bash)"}},
      {"completion zsh", {"quorvane completion zsh > \"${fpath[1]}/_quorvane\""}},
      {"completion fish", {"quorvane completion fish | source"}},
      {"mcp", {"quorvane mcp", "quorvane mcp --gateway https://hotsites.example.org"}},
      {"serve",
       {"quorvane serve --data-dir /srv/quorvane --listen 127.0.0.1:8090",
        "QUORVANE_DATA_DIR=/srv/quorvane quorvane serve"}},
      {"admin", {"quorvane admin users", "quorvane admin invite octocat"}},
      {"admin invite",
       {"quorvane admin invite octocat", "quorvane admin invite octocat --role owner"}},
      {"admin invites", {"quorvane admin invites", "quorvane admin invites --json"}},
      {"admin revoke-invite", {"quorvane admin revoke-invite octocat"}},
      {"admin users", {"quorvane admin users", "quorvane admin users --json"}},
      {"admin tokens", {"quorvane admin tokens", "quorvane admin tokens --json"}},
      {"admin revoke-token",
       {"# the id from 'quorvane admin tokens'", "quorvane admin revoke-token 12"}},
      {"admin audit", {"quorvane admin audit", "quorvane admin audit -n 20 --json"}},
      {"admin bootstrap-token",
       {"quorvane admin bootstrap-token --data-dir /srv/quorvane --login octocat",
        "# then, on your own machine",
        "echo \"$TOKEN\" | quorvane login --with-token --gateway https://hotsites.example.org"}},
      {"admin purge-site", {"quorvane admin purge-site meetup." + z.main + " --yes"}},
      {"admin wp-account", {"quorvane admin wp-account octocat --email octocat@example.org"}},
      {"admin wp-plugins",
       {"quorvane admin wp-plugins meetup-sobral",
        "quorvane admin wp-plugins meetup-sobral --allow akismet,jetpack",
        "quorvane admin wp-plugins meetup-sobral --clear"}},
      {"admin artisan-access",
       {"quorvane admin artisan-access suite",
        "quorvane admin artisan-access suite --grant octocat",
        "quorvane admin artisan-access suite --revoke octocat"}},
      {"domain",
       {"quorvane domain add meetup meetup.example.org --reason \"our own domain\"",
        "quorvane domain list meetup"}},
      {"domain add",
       {"quorvane domain add meetup meetup.example.org --reason \"our own domain\"",
        "quorvane domain add meetup www.meetup.example.org --json"}},
      {"domain list", {"quorvane domain list meetup", "quorvane domain ls meetup --json"}},
      {"domain remove", {"quorvane domain remove meetup meetup.example.org"}},
      {"approvals", {"quorvane approvals", "quorvane approvals --json"}},
      {"approvals approve", {"# the id from 'quorvane approvals'", "quorvane approvals approve 7"}},
      {"approvals deny", {"quorvane approvals deny 7"}},
      {"wp create",
       {"quorvane wp create meetup-sobral",
        "quorvane wp create meetup-sobral --blueprint event --title \"Meetup Sobral\""}},
      {"wp blueprints", {"quorvane wp blueprints", "quorvane wp blueprints --json"}},
      {"wp credentials", {"quorvane wp credentials meetup-sobral"}},
      {"wp password", {"quorvane wp password meetup-sobral"}},
      {"artisan apps", {"quorvane artisan apps", "quorvane artisan apps --json"}},
      {"docs build", {"quorvane docs build", "quorvane docs build --src docs --out dist/docs"}},
  };
  return *t;
}

// "quorvane sites list" -> "sites list"; the root is "quorvane".
std::string key(const Command& c) {
  // The path starts with the program's own name, which the table's keys leave out for everything
  // below the root.
  std::string path = c.CommandPath();
  auto sp = path.find(' ');
  // Cuts at the first space only, so deeper paths keep their inner spaces: "quorvane admin users"
  // becomes "admin users". A path without a space is the root's and is returned whole, which is
  // why the table has a "quorvane" entry.
  return sp == std::string::npos ? path : path.substr(sp + 1);
}

}  // namespace

// Walks the tree from `cmd` downwards, handling a command before its children. Call it once the
// tree is complete, since a command attached later is not visited. A second run changes nothing
// for commands that already have examples.
void AddExamples(Command& cmd) {
  if (cmd.examples().empty()) {
    // A command with no entry is passed over without an error. Renaming a command, or misspelling
    // its key, therefore shows up only as help without examples, so change the table's key
    // together with the command's name.
    auto it = table().find(key(cmd));
    if (it != table().end()) cmd.SetExamples(it->second);
  }
  // Stands outside the test above, so the walk goes on below a command that has its own examples
  // or no entry. The table has no "wp" entry, for instance, yet "wp create" below it must still be
  // reached.
  for (const auto& child : cmd.children()) AddExamples(*child);
}

}  // namespace quorvane::cli
