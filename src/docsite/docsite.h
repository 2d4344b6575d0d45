// The documentation site builder and the look it shares with the gateway's
// own pages.
//
// A source directory of Markdown pages (Portuguese under pt/, English under
// en/, English-only shared pages at the top) becomes a static site: every
// page rendered into one layout with a language switch, a side navigation in
// the page's language and a table of contents, every source file copied
// beside its HTML, plus the stylesheet, the Lexend fonts and the icons, which
// live in the binary.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::docsite {

// Renders `src` into `out` (created when missing; existing files are
// overwritten, others left alone) and returns the number of pages rendered.
// `version` and `base_url` appear in every page's footer. Stops at the first
// read, write or render error, which names the path; files written so far stay.
Result<int> Build(const std::string& src, const std::string& out, std::string_view version,
                  std::string_view base_url);

// One file the site carries at its root, from the binary.
struct Asset {
  std::string_view path;          // "style.css", "fonts/lexend-latin.woff2", "favicon.svg"
  std::string_view content_type;  // "text/css; charset=utf-8", "font/woff2", ...
  std::string_view data;
};

// The files every build writes at the site root: the stylesheet, fonts/ with
// the two Lexend subsets and their licence, and the four icons. The gateway's
// own pages serve the same files so they look like the documentation.
std::span<const Asset> SiteAssets();
// The site file at `path` ("fonts/OFL.txt"), or nullopt.
std::optional<Asset> FindSiteAsset(std::string_view path);
// The stylesheet, and the token that changes whenever it does (the first 12
// hexadecimal digits of its SHA-256), for "style.css?v=<token>" links.
std::string_view Stylesheet();
const std::string& StylesheetVersion();

}  // namespace quorvane::docsite
