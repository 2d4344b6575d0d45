/*
 * Pins the text that Size and Count produce at the points where the rounding, the unit or the
 * plural changes.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

TEST(Size, OneRuleFromBytesToGigabytes) {
  // 1536 / 1024 gives "1.5 KB", while 12 MB plus 300000 bytes, about 12.29 MB, loses its fraction.
  // The 5000 GB row shows that no larger unit takes over.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10 * 1024 - 1, "10 KB"},     // 9.999 rounds to a whole number, never "10.0"
      {1024 * 1024 - 1, "1.0 MB"},  // never "1024 KB"
      {12 * 1024 * 1024 + 300000, "12 MB"},
      {524'288'000, "500 MB"},
      {int64_t(3) << 30, "3.0 GB"},
      {int64_t(5000) << 30, "5000 GB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(Size(bytes), want) << bytes;
}

TEST(Count, SingularAndPlural) {
  EXPECT_EQ(Count(0, "file", "files"), "0 files");
  EXPECT_EQ(Count(1, "file", "files"), "1 file");
  EXPECT_EQ(Count(3412, "file", "files"), "3,412 files");
}

}  // namespace
}  // namespace quorvane::cli
