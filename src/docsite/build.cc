// Build: walk the sources, copy every file, render every Markdown page.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/fs.h"
#include "docsite/docsite.h"
#include "docsite/internal.h"

namespace quorvane::docsite {
namespace {

namespace fs = std::filesystem;
using internal::Page;

// Every file below `src`, relative and in byte order; directories whose name
// begins with "." are skipped, and so are links to directories.
Result<std::vector<std::string>> listSources(const std::string& src) {
  std::vector<std::string> rels;
  std::error_code ec;
  fs::recursive_directory_iterator it(src, ec), end;
  if (ec) return ErrnoError("walk", src, ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) return ErrnoError("walk", it->path().string(), ec.value());
    const fs::directory_entry& entry = *it;
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      // Keeps the walk out of the hidden directory's whole subtree. Only directories are tested,
      // so a file such as ".nojekyll" in a visited directory is still listed.
      if (entry.path().filename().string().starts_with(".")) it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(ec)) continue;
    rels.push_back(fs::relative(entry.path(), src, ec).generic_string());
    if (ec) return ErrnoError("walk", entry.path().string(), ec.value());
  }
  // Directory order differs between file systems; sorting makes the build order, and so which
  // error comes first, repeatable.
  std::sort(rels.begin(), rels.end());
  return rels;
}

// Drops a leading block fenced by "---" lines: "---\ntitle: x\n---\n# Hi" becomes "# Hi". Without
// a closing fence the text comes back whole, so a page that merely opens with a rule loses
// nothing.
std::string_view stripFrontMatter(std::string_view md) {
  if (!StartsWith(md, "---\n") && !StartsWith(md, "---\r\n")) return md;
  size_t pos = md.find('\n') + 1;
  while (pos < md.size()) {
    size_t eol = md.find('\n', pos);
    std::string_view line = md.substr(pos, eol == std::string_view::npos ? md.npos : eol - pos);
    if (EndsWith(line, "\r")) line.remove_suffix(1);
    if (line == "---") return eol == std::string_view::npos ? "" : md.substr(eol + 1);
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return md;
}

// The first "# Title" or "## Title" line; an explicit "{#id}" is not part of it.
std::string titleOf(std::string_view md, std::string_view rel) {
  for (std::string_view line : Split(md, '\n')) {
    // The index of the first other character equals the number of hashes. "## Setup {#setup}"
    // gives 2 and the title "Setup"; 0 is no heading, 3 or more is too deep, and npos means a line
    // that is empty or all hashes.
    size_t hashes = line.find_first_not_of('#');
    if (hashes == 0 || hashes > 2 || hashes == std::string_view::npos) continue;
    if (line[hashes] != ' ' && line[hashes] != '\t') continue;
    std::string_view t = TrimSpace(line.substr(hashes));
    if (EndsWith(t, "}")) {
      if (size_t open = t.rfind(" {#"); open != std::string_view::npos)
        t = TrimSpace(t.substr(0, open));
    }
    if (!t.empty()) return std::string(t);
  }
  // A page without a usable heading is titled by its path.
  return std::string(rel);
}

// Expects a path ending in ".md" and cuts those three characters: "en/a.md" becomes "en/a.html".
std::string htmlPath(std::string_view md_path) {
  return std::string(md_path.substr(0, md_path.size() - 3)) + ".html";
}

// The other language's page of a paired page.
std::string counterpart(std::string_view rel, bool pt) {
  for (const internal::NavEntry& n : internal::NavTable()) {
    if (n.pt_path == rel && n.en_path != rel) return std::string(n.en_path);
    if (n.en_path == rel && n.pt_path != rel) return std::string(n.pt_path);
  }
  return pt ? "en/index.md" : "pt/index.md";
}

Result<Page> pageFor(const std::string& rel, std::string_view md, std::string_view version,
                     std::string_view base_url) {
  std::string_view text = stripFrontMatter(md);
  internal::HeadingIds ids;
  auto body = internal::RenderMarkdown(text, ids);
  if (!body.ok()) return body.error().WithContext(rel);

  Page p;
  p.title = titleOf(text, rel);
  // One "../" for each folder level, so "en/a.md" gets "../" and its links to the site root are
  // relative, wherever the site is hosted.
  for (char c : rel) {
    if (c == '/') p.root += "../";
  }
  p.raw_path = p.root + rel;
  p.lang = StartsWith(rel, "pt/") ? "pt-BR" : "en";
  p.landing = rel == "index.md";
  p.shared = !p.landing && !StartsWith(rel, "pt/") && !StartsWith(rel, "en/");
  p.version = std::string(version);
  p.base_url = std::string(base_url);
  p.css_version = StylesheetVersion();
  if (p.landing) {
    p.lang = "pt-BR";
  } else if (p.shared) {
    // A shared page has no language of its own, so it carries both side navigations, told apart by
    // their classes.
    p.sides.push_back(internal::SideFor("pt-BR", rel, p.root));
    p.sides.back().klass = "l-pt";
    p.sides.push_back(internal::SideFor("en", rel, p.root));
    p.sides.back().klass = "l-en";
  } else {
    const bool pt = p.lang == "pt-BR";
    p.sides.push_back(internal::SideFor(p.lang, rel, p.root));
    // For "pt/a.md" own is "../pt/a.html", and it fills pt_url, with the counterpart in en_url;
    // for an English page the two swap.
    std::string own = p.root + htmlPath(rel);
    std::string other = p.root + htmlPath(counterpart(rel, pt));
    p.pt_url = pt ? own : other;
    p.en_url = pt ? other : own;
  }
  // Must follow the branches above, because the landing page switches lang to "pt-BR" there and
  // the labels are passed on to Decorate.
  p.l = p.lang == "pt-BR" ? &internal::PtLabels() : &internal::EnLabels();
  std::vector<internal::TocLink> toc;
  p.body = internal::Decorate(internal::RewriteMdLinks(*body), *p.l, &toc);
  if (!p.landing) p.toc = std::move(toc);
  return p;
}

// The source listing holds files only, so the parent folders are created here as each file is
// written.
Status writeOut(const std::string& path, std::string_view data) {
  TRY(MakeDirs(fs::path(path).parent_path().string(), 0755));
  return WriteFile(path, data, 0644);
}

// The pages name the gateway as kSourceGateway; the built site names the
// gateway it is built for (--base-url), so its commands work as written.
constexpr std::string_view kSourceGateway = "https://gateway.example.net";

std::string withGateway(std::string text, std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (base_url.empty() || base_url == kSourceGateway) return text;
  for (size_t at = text.find(kSourceGateway); at != std::string::npos;
       at = text.find(kSourceGateway, at + base_url.size())) {
    text.replace(at, kSourceGateway.size(), base_url);
  }
  return text;
}

}  // namespace

Result<int> Build(const std::string& src, const std::string& out, std::string_view version,
                  std::string_view base_url) {
  TRY(MakeDirs(out, 0755));
  TRY_ASSIGN(rels, listSources(src));
  int pages = 0;
  for (const std::string& rel : rels) {
    TRY_ASSIGN(data, ReadFile(src + "/" + rel));
    // Only text sources have the gateway replaced; other files are copied byte for byte.
    if (EndsWith(rel, ".md") || EndsWith(rel, ".txt"))
      data = withGateway(std::move(data), base_url);
    // The copy is written from the same replaced text that is rendered below, so the raw Markdown
    // and its HTML name the same gateway.
    TRY(writeOut(out + "/" + rel, data));
    if (!EndsWith(rel, ".md")) continue;
    TRY_ASSIGN(page, pageFor(rel, data, version, base_url));
    TRY(writeOut(out + "/" + htmlPath(rel), internal::RenderLayout(page)));
    ++pages;
  }
  // Written last, so a source file with an asset's path, such as "style.css", is overwritten by
  // the embedded one.
  for (const Asset& a : SiteAssets()) TRY(writeOut(out + "/" + std::string(a.path), a.data));
  return pages;
}

}  // namespace quorvane::docsite
