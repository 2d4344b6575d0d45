// The text of the two server-block formats. Pure functions: every value has
// been checked before (host names, aliases, redirect rules, settings), and is
// inserted as it is.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "archive/redirects.h"
#include "lanes/static_sites/lane.h"

namespace quorvane::static_sites {

// The lane settings a block is rendered from.
struct BlockSettings {
  std::string_view root;
  std::string_view listen;
  std::string_view real_ip_from;  // empty: no real-address lines
  std::string_view real_ip_header;
  bool previews = false;  // false: `previews` are ignored
};

// The live block of `site` at `version` with its redirect rules, followed by a
// preview block per number of `previews` (in the given order) when enabled.
// Fails only when a redirect rule does not pass the rules grammar.
Result<std::string> RenderLiveBlock(const BlockSettings& s, const Site& site, int64_t version,
                                    std::span<const archive::Redirect> redirects,
                                    std::span<const int64_t> previews);

// The block of a deleted site: answers 410 with TombstonePage for the host and,
// when enabled, its preview hosts.
std::string RenderTombstoneBlock(const BlockSettings& s, const Site& site,
                                 std::span<const int64_t> previews);

// One line of HTML (pt-BR, with an English note) telling that the site was
// taken offline. It sits in a single-quoted nginx string, so it never holds
// ', \ or $.
std::string TombstonePage(std::string_view host);

}  // namespace quorvane::static_sites
