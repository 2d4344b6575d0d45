// The one normal form of audit text, applied by Store::Audit to every detail
// and available to anyone who shows or compares audit text before writing it.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::store {

// The audit log's form of a free text: every run of white space (ASCII and
// Unicode spaces) becomes one blank, leading and trailing white space goes,
// and a result over 400 bytes is cut at the last UTF-8 character boundary at
// or before byte 400 and ends with "…" (so at most 403 bytes).
std::string NormalizeAuditText(std::string_view text);

// The first half of that form, without the cut: every run of white space
// becomes one blank, leading and trailing white space goes.
std::string CollapseSpace(std::string_view text);

}  // namespace quorvane::store
