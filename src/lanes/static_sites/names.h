// Name grammars of the static lane. Everything that reaches a path under the
// data root or the text of an nginx block passes one of these checks first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::static_sites {

// A custom domain: shorter than 254 characters, one or more lower-case labels
// (a letter or digit, up to 61 letters, digits or hyphens, a final letter or
// digit), each followed by a point, then a top-level label of 2 to 63
// lower-case letters or "xn--" and 1 to 58 letters, digits or hyphens ending in
// a letter or digit.
bool ValidAlias(std::string_view name);

// A host name as the lane stores it: at most 253 characters, one or more
// points-separated labels of 1 to 63 lower-case letters, digits and hyphens
// that neither begin nor end with a hyphen.
bool ValidHostName(std::string_view name);

// A site slug: 1 to 63 lower-case letters, digits and hyphens, beginning and
// ending with a letter or digit, without two hyphens in a row ("--" is kept
// for preview hosts).
bool ValidSlug(std::string_view slug);

// A setting that is written into nginx text as it is: not empty, no white
// space or control character and none of ; { } # ' " $ \ (any of which could
// end a directive, open a block or start a variable or a comment).
bool SafeNginxValue(std::string_view value);

// The preview host of version `num`: slug, "--v", the number, ".", zone.
std::string PreviewHostName(std::string_view slug, int64_t num, std::string_view zone);

}  // namespace quorvane::static_sites
