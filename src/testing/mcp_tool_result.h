// Checks on tool results shared by the tool tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "mcpserver/server.h"

namespace quorvane::mcpserver::testing {

// The text is `summary`, a blank line, and then the structured content as
// indented JSON (the JSON alone when `summary` is empty).
inline ::testing::AssertionResult SummaryThenJson(const ToolResult& r, std::string_view summary) {
  if (r.structured_json.empty()) return ::testing::AssertionFailure() << "no structured content";
  std::string_view text = r.text;
  if (!text.starts_with(summary)) {
    return ::testing::AssertionFailure() << "text does not begin with the summary: " << r.text;
  }
  std::string_view json = text.substr(summary.size());
  if (!summary.empty()) {
    const std::string_view gap = summary.ends_with('\n') ? "\n" : "\n\n";
    if (!json.starts_with(gap)) return ::testing::AssertionFailure() << "no blank line: " << r.text;
    json.remove_prefix(gap.size());
  }
  if (!json.starts_with("{\n  \""))
    return ::testing::AssertionFailure() << "not indented: " << r.text;
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed != nlohmann::json::parse(r.structured_json)) {
    return ::testing::AssertionFailure() << "the JSON is not the structured content: " << r.text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quorvane::mcpserver::testing
