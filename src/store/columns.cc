/*
 * Decodes a list held in one text column, by the form its column declares.
 */
#include "store/columns.h"

#include "api/json_read.h"
#include "base/format.h"

namespace quorvane::store::internal {

Status ReadList(const std::string& text, ListText list, std::vector<std::string>* out) {
  switch (list) {
    case ListText::kCommas:
      // An empty text must skip Split, which would yield one empty name.
      out->clear();
      if (!text.empty()) *out = Split(text, ',');
      return {};
    case ListText::kCommasEmptyName:
      *out = Split(text, ',');
      return {};
    case ListText::kJson:
      return api::FromJson(text, out);
  }
  return {};
}

}  // namespace quorvane::store::internal
