// The embedded asset files, generated at build time from src/docsite/assets.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::docsite::internal {

struct EmbeddedFile {
  std::string_view name;  // path below the assets directory
  std::string_view data;
};

extern const EmbeddedFile kEmbedded[];
extern const size_t kEmbeddedCount;

}  // namespace quorvane::docsite::internal
