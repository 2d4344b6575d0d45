// `quorvane docs build`: the CLI reference written from the command tree, and
// the documentation site rendered from the Markdown sources.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "api/error.h"
#include "base/format.h"
#include "base/fs.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "docsite/docsite.h"
#include "gateway/serve.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;

// Commands a reader can use: not hidden, and either runnable or a group with
// such commands below it.
bool available(const Command& c) {
  if (c.hidden()) return false;
  if (c.runnable()) return true;
  return std::any_of(c.children().begin(), c.children().end(),
                     [](const auto& k) { return available(*k); });
}

std::vector<const Command*> availableChildren(const Command& c) {
  std::vector<const Command*> kids;
  for (const auto& k : c.children()) {
    if (available(*k)) kids.push_back(k.get());
  }
  std::sort(kids.begin(), kids.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return kids;
}

std::string fileName(const Command& c) {
  std::string name = c.CommandPath();
  std::replace(name.begin(), name.end(), ' ', '_');
  return name + ".md";
}

// A command's long help as Markdown. The help is written for an 80-column
// terminal: blank lines part paragraphs, wrapped prose reflows, lines
// indented by two spaces are commands (a code block), and lines aligned in
// columns ("Then:        quorvane publish") keep their breaks.
std::string synopsis(std::string_view text) {
  std::string md;
  std::vector<std::vector<std::string>> blocks(1);
  for (const std::string& line : Split(text, '\n')) {
    if (TrimSpace(line).empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  // Within a paragraph, prose followed by indented lines (a list of
  // variables, say) keeps the indented lines apart, as the terminal shows them.
  std::vector<std::vector<std::string>> parts;
  for (const auto& lines : blocks) {
    std::vector<std::string> prose;
    size_t i = 0;
    while (i < lines.size() && !StartsWith(lines[i], "  ")) prose.push_back(lines[i++]);
    const bool mixed = !prose.empty() && i < lines.size() &&
                       std::all_of(lines.begin() + i, lines.end(),
                                   [](const std::string& l) { return StartsWith(l, "  "); });
    if (!mixed) {
      parts.push_back(lines);
      continue;
    }
    parts.push_back(std::move(prose));
    parts.emplace_back(lines.begin() + i, lines.end());
  }
  for (const auto& lines : parts) {
    if (lines.empty()) continue;
    const bool code = std::all_of(lines.begin(), lines.end(),
                                  [](const std::string& l) { return StartsWith(l, "  "); });
    const bool columns = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(":  ") != std::string::npos;
    });
    // A list of environment variables is no shell to copy.
    const bool variables = std::all_of(lines.begin(), lines.end(), [](const std::string& l) {
      const std::string_view t = TrimSpace(l);
      const std::string_view word = t.substr(0, t.find(' '));
      return !word.empty() && std::all_of(word.begin(), word.end(), [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
      });
    });
    if (code) {
      md += variables ? "```text\n" : "```sh\n";
      for (const std::string& l : lines) md += l.substr(2) + "\n";
      md += "```\n\n";
    } else if (columns) {
      for (size_t i = 0; i < lines.size(); ++i) {
        md += std::string(TrimSpace(lines[i])) + (i + 1 < lines.size() ? "\\\n" : "\n");
      }
      md += "\n";
    } else {
      md += Join(lines, "\n") + "\n\n";
    }
  }
  return md;
}

std::string page(const Command& c) {
  std::string md = "## " + c.CommandPath() + "\n\n" + c.short_help() + "\n\n";
  if (!c.long_help().empty()) md += "### Synopsis\n\n" + synopsis(c.long_help());
  if (c.runnable()) {
    std::string use = c.parent() ? c.parent()->CommandPath() + " " + c.use() : c.use();
    md += "```\n" + use + " [flags]\n```\n\n";
  }
  if (std::string own = c.FlagUsages(false); !own.empty()) {
    md += "### Options\n\n```\n" + own + "```\n\n";
  }
  if (std::string inherited = c.FlagUsages(true); !inherited.empty()) {
    md += "### Options inherited from parent commands\n\n```\n" + inherited + "```\n\n";
  }
  if (!c.examples().empty()) {
    md += "### Examples\n\n```sh\n" + Join(c.examples(), "\n") + "\n```\n\n";
  }
  std::vector<const Command*> kids = availableChildren(c);
  if (c.parent() != nullptr || !kids.empty()) {
    md += "### SEE ALSO\n\n";
    if (const Command* p = c.parent()) {
      md += "* [" + p->CommandPath() + "](" + fileName(*p) + ")\t - " + p->short_help() + "\n";
    }
    for (const Command* k : kids) {
      md += "* [" + k->CommandPath() + "](" + fileName(*k) + ")\t - " + k->short_help() + "\n";
    }
    md += "\n";
  }
  return md;
}

// Children before their parent, depth first.
Status writeTree(const Command& c, const std::string& dir) {
  for (const Command* k : availableChildren(c)) TRY(writeTree(*k, dir));
  return WriteFile(dir + "/" + fileName(c), page(c), 0666);
}

fs::path absoluteClean(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return abs.lexically_normal();
}

// True when `inner` is `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
  auto rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

// Both directories are emptied and rewritten, so neither may be one whose
// loss would hurt: the file-system root, the home directory, the working
// directory, or one holding the other.
Status checkPaths(const std::string& src, const std::string& out, const char* home) {
  auto refuse = [](const std::string& flag, const std::string& value, std::string why) {
    return InvalidArg(Format("refusing %s %q: %s", {flag, value, why}),
                      "point --out at a directory of its own, such as dist/docs");
  };
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec).lexically_normal();
  const fs::path root("/");
  const fs::path home_dir = home && *home ? absoluteClean(home) : fs::path();
  for (const auto& [flag, value] : {std::pair<std::string, std::string>{"--src", src},
                                    std::pair<std::string, std::string>{"--out", out}}) {
    if (TrimSpace(value).empty()) return refuse(flag, value, "the path is empty");
    fs::path p = absoluteClean(value);
    if (p == root) return refuse(flag, value, "it is the file-system root");
    if (!home_dir.empty() && p == home_dir) return refuse(flag, value, "it is the home directory");
  }
  fs::path s = absoluteClean(src), o = absoluteClean(out);
  if (within(cwd, o)) return refuse("--out", out, "it is or contains the current directory");
  if (within(s, o)) return refuse("--out", out, "it is or contains --src");
  if (within(o, s)) return refuse("--out", out, "it lies inside --src");
  return {};
}

// Moves the finished directory `fresh` to `dest`, replacing what was there;
// until the rename the previous contents stay whole.
Status swapIn(const std::string& fresh, const std::string& dest) {
  const std::string old = fresh + ".old";
  TRY(RemoveAll(old));
  bool had_old = ::rename(dest.c_str(), old.c_str()) == 0;
  if (!had_old && errno != ENOENT) return ErrnoError("rename", dest, errno);
  if (::rename(fresh.c_str(), dest.c_str()) != 0) {
    int err = errno;
    if (had_old) ::rename(old.c_str(), dest.c_str());
    return ErrnoError("rename", fresh + " " + dest, err);
  }
  return RemoveAll(old);
}

// A fresh directory beside `dest`, with the usual mode.
Result<TempDir> besideOf(const std::string& dest) {
  fs::path d = absoluteClean(dest);
  TRY(MakeDirs(d.parent_path().string(), 0755));
  TRY_ASSIGN(tmp, TempDir::Create(d.parent_path().string(), "." + d.filename().string() + ".new-"));
  if (::chmod(tmp.path().c_str(), 0755) != 0) return ErrnoError("chmod", tmp.path(), errno);
  return tmp;
}

}  // namespace

Status WriteCliReference(const Command& root, const std::string& dir) {
  return writeTree(root, dir);
}

std::unique_ptr<Command> DocsCommand(App& app,
                                     std::function<std::unique_ptr<Command>()> fresh_root) {
  auto docs = std::make_unique<Command>(
      "docs", "Build the documentation site (CLI reference + Markdown pages → HTML)");
  docs->SetHidden();
  auto& build = docs->AddCommand(
      "build", "Generate the CLI reference into <src>/cli and render <src> to <out> as HTML");
  struct Flags {
    std::string src, out, base_url;
  };
  auto flags = std::make_shared<Flags>();
  build.StringFlag(&flags->src, "src", "", "docs", "source directory with Markdown pages");
  build.StringFlag(&flags->out, "out", "", "dist/docs", "output directory");
  build.StringFlag(&flags->base_url, "base-url", "", gateway::kDefaultPublicURL,
                   "public base URL shown in the footer");
  build.SetRun([&app, flags, fresh_root](const Context&, Command&,
                                         const std::vector<std::string>&) -> Status {
    const Flags& f = *flags;
    TRY(checkPaths(f.src, f.out, app.getenv ? app.getenv("HOME") : nullptr));
    if (!fs::is_directory(f.src)) {
      return InvalidArg(Format("--src %q is not a directory", {f.src}),
                        "run from the repository root or pass --src");
    }
    // The CLI reference, from a tree of its own so no flag of this run leaks in.
    TRY_ASSIGN(cli_dir, besideOf(f.src + "/cli"));
    TRY(WriteCliReference(*fresh_root(), cli_dir.path()));
    TRY(swapIn(cli_dir.path(), f.src + "/cli"));
    // The site, built beside its place and swapped in whole.
    TRY_ASSIGN(site_dir, besideOf(f.out));
    TRY_ASSIGN(pages, docsite::Build(f.src, site_dir.path(), gateway::kVersion, f.base_url));
    TRY(swapIn(site_dir.path(), f.out));
    JsonWriter jw(2);
    jw.BeginObject().Field("pages", pages).Field("out", f.out).EndObject();
    Print(app, jw.Take(), [&] { return Format("rendered %d pages into %s\n", {pages, f.out}); });
    return {};
  });
  return docs;
}

}  // namespace quorvane::cli
