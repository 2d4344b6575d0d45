// The builder's pieces, exposed for its tests.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::docsite::internal {

// The texts of the page chrome in one language.
struct Labels {
  std::string_view nav_aria, view_markdown, footer, only_english, prompt, output, copy, copy_prompt,
      copied, on_this_page;
};
const Labels& PtLabels();
const Labels& EnLabels();

// One entry of the side navigation, in both languages. Paths are relative to
// the source root.
struct NavEntry {
  std::string_view pt_path, en_path, pt_title, en_title, pt_group, en_group;
};
// The fixed, ordered navigation of the site.
std::span<const NavEntry> NavTable();

struct NavLink {
  std::string href, title;
  bool active = false;
};
struct NavGroup {
  std::string title;  // may be empty
  std::vector<NavLink> links;
};
struct SideNav {
  std::string lang;   // "pt-BR" or "en"
  std::string klass;  // "", "l-pt" or "l-en"
  std::vector<NavGroup> groups;
  const Labels* l = nullptr;
  std::string root, raw_path;
};
// The navigation of one language for the page at `rel`, links prefixed by `root`.
SideNav SideFor(std::string_view lang, std::string_view rel, std::string_view root);

struct TocLink {
  std::string id, title_html;
};

// Everything the layout needs for one page.
struct Page {
  std::string title;
  std::string lang;  // "pt-BR" or "en"
  std::string body;  // trusted HTML
  std::vector<SideNav> sides;
  std::string root, raw_path, version, base_url;
  const Labels* l = nullptr;
  bool landing = false, shared = false;
  std::vector<TocLink> toc;
  std::string pt_url, en_url;
  std::string css_version;
};
std::string RenderLayout(const Page& p);

// The identifiers of one page's headings: explicit ones are recorded with Put;
// automatic ones are folded from the heading text and made unique.
class HeadingIds {
 public:
  void Put(std::string id) { taken_.insert(std::move(id)); }
  std::string Generate(std::string_view text);

 private:
  std::set<std::string> taken_;
};

// GitHub-flavoured Markdown (tables, strikethrough, autolinks, task lists, raw
// HTML kept) to HTML. Headings get an id: "{#id}" at the end of a heading
// sets it explicitly, else it is generated from the heading's text.
Result<std::string> RenderMarkdown(std::string_view markdown, HeadingIds& ids);

// Relative links to "X.md" or "X.md#frag" point at the rendered "X.html".
std::string RewriteMdLinks(std::string_view html);

// Wraps code blocks and prompt blocks in their decorated form and collects the
// h2 headings as the table of contents (empty when fewer than four).
std::string Decorate(std::string_view html, const Labels& l, std::vector<TocLink>* toc);

// The display name of a code block's language ("sh" is "shell").
std::string LanguageName(std::string_view lang);

// The page scripts, from the embedded assets.
std::string_view HeadScript();
std::string_view PageScript();

}  // namespace quorvane::docsite::internal
