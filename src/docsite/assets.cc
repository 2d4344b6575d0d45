/*
 * Serves the files compiled into the binary by name. The site assets pair each embedded file with
 * a content type in a table built once, while the stylesheet and the two scripts are looked up
 * directly.
 */
#include <vector>

#include "base/crypto.h"
#include "docsite/assets_data.h"
#include "docsite/docsite.h"
#include "docsite/internal.h"

namespace quorvane::docsite {
namespace {

// Names must match exactly; an unknown one gives an empty view, not an error.
std::string_view embedded(std::string_view name) {
  for (size_t i = 0; i < internal::kEmbeddedCount; ++i) {
    if (internal::kEmbedded[i].name == name) return internal::kEmbedded[i].data;
  }
  return {};  // the asset list in CMakeLists.txt and the names here go together
}

std::vector<Asset> makeSiteAssets() {
  struct Entry {
    std::string_view path, type;
  };
  static const Entry kSite[] = {
      {"style.css", "text/css; charset=utf-8"},
      {"fonts/OFL.txt", "text/plain; charset=utf-8"},
      {"fonts/lexend-latin.woff2", "font/woff2"},
      {"fonts/lexend-latin-ext.woff2", "font/woff2"},
      {"favicon.svg", "image/svg+xml"},
      {"favicon-32.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"apple-touch-icon.png", "image/png"},
  };
  std::vector<Asset> out;
  for (const Entry& e : kSite) out.push_back({e.path, e.type, embedded(e.path)});
  return out;
}

}  // namespace

std::span<const Asset> SiteAssets() {
  // Built on first use and kept until the program ends, so the returned span stays valid and later
  // calls do no lookups.
  static const std::vector<Asset> assets = makeSiteAssets();
  return assets;
}

std::optional<Asset> FindSiteAsset(std::string_view path) {
  for (const Asset& a : SiteAssets()) {
    if (a.path == path) return a;
  }
  return std::nullopt;
}

std::string_view Stylesheet() { return embedded("style.css"); }

const std::string& StylesheetVersion() {
  // Hashed once, as the embedded stylesheet cannot change while the program runs.
  static const std::string v = Sha256Hex(Stylesheet()).substr(0, 12);
  return v;
}

namespace internal {
std::string_view HeadScript() { return embedded("head.js"); }
std::string_view PageScript() { return embedded("page.js"); }
}  // namespace internal

}  // namespace quorvane::docsite
