// Parses each input as a site's _redirects file and renders every accepted
// rule as nginx text, which must hold no structure of its own.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archive/redirects.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rules = archive::ParseRedirectsText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rules.ok()) return 0;
  for (const archive::Redirect& r : *rules) {
    auto text = archive::NginxLocation(r);
    if (!text.ok()) std::abort();  // a rule that passed the checks must render
    // One block, one statement, one line: nothing from the file may add
    // structure to the nginx text.
    std::string_view t = *text;
    auto count = [&](char c) { return std::count(t.begin(), t.end(), c); };
    if (count('\n') != 0 || count('{') != 1 || count('}') != 1 || count(';') != 1 ||
        !t.ends_with("; }")) {
      std::abort();
    }
  }
  return 0;
}
