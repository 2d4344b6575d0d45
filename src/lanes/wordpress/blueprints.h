// Blueprints: the fixed starter layouts of new WordPress sites (a tagline and
// a few pages in Portuguese, a header menu and a footer that credits the
// community), and the markup they are built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::wordpress {

struct BlueprintPage {
  std::string title;
  std::string slug;
  std::string content;  // block-editor markup
  bool front = false;   // becomes the static front page
};

struct Blueprint {
  std::string name;
  std::string description;
  std::string tagline;               // may be empty
  std::vector<BlueprintPage> pages;  // in menu order

  // The header menu: a navigation link per page that is not the front page;
  // empty when there is none.
  std::string NavigationContent() const;
};

// The blueprint table in its fixed order (blank, event, meetup, course).
const std::vector<Blueprint>& Blueprints();
// Exact, case-sensitive lookup; null for an unknown name.
const Blueprint* FindBlueprint(std::string_view name);

// What CreateSite made.
struct Created {
  int64_t blog_id = 0;
  std::string host;
  std::string site_url;               // "https://" + host
  std::vector<std::string> warnings;  // problems of furnishing; never fatal
};

// CreateSite's answer: `created` without `error` is a finished site; both
// together mean the sub-site exists but was not fully set up; `error` alone
// means nothing usable was made.
struct CreateOutcome {
  std::optional<Created> created;
  std::optional<Error> error;
};

// Block-comment attributes: compact JSON with <, > and & escaped as \u003c,
// \u003e and \u0026, and every "--" written as \u002d\u002d so the attributes
// can never close the surrounding HTML comment. `pairs` are key and value in
// order.
std::string BlockAttrs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The footer template part for a site titled `title`, crediting the
// community at `community_url`.
std::string FooterMarkup(std::string_view title, std::string_view community_url);

// The ids of WordPress's sample post and page in a `post list --format=json`
// answer, in output order. Fails on output that is not such a list.
Result<std::vector<int64_t>> SampleContentIDs(std::string_view json);

}  // namespace quorvane::wordpress
