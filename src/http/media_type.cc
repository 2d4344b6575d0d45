/*
 * Turns Content-Type and Accept header values into parts and decides whether an Accept list admits
 * a type. One quote-aware splitter serves both levels: AcceptAdmits cuts the list at commas, then
 * hands each range to ParseMediaType, which cuts it at semicolons. Types and parameter names come
 * out in lower case, so later comparisons are plain string equality.
 */
#include "http/media_type.h"

#include <cstdlib>

#include "base/format.h"

namespace quorvane::http {
namespace {

// Splits "a; k=v; k2=\"v;2\"" into its pieces at `sep` outside quotes.
std::vector<std::string> splitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escaped character is copied together with its backslash, so \" does not end the quoted
    // part; paramValue removes the backslash later.
    if (quoted && c == '\\' && i + 1 < s.size()) {
      cur += c;
      cur += s[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == sep && !quoted) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  return out;
}

// A parameter value: a quoted string (escapes removed) or a token.
std::string paramValue(std::string_view v) {
  v = TrimSpace(v);
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // A backslash just before the closing quote has nothing to escape and stays as it is.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// The weight of an Accept range: 1 unless q says otherwise.
double weight(const MediaType& range) {
  for (const auto& [k, v] : range.params) {
    if (k == "q") return std::strtod(v.c_str(), nullptr);
  }
  return 1;
}

}  // namespace

MediaType ParseMediaType(std::string_view header) {
  MediaType out;
  auto pieces = splitOutsideQuotes(header, ';');
  // The splitter pushes its last piece even for empty input, so pieces[0] exists.
  out.type = ToLower(TrimSpace(pieces[0]));
  for (size_t i = 1; i < pieces.size(); ++i) {
    auto eq = pieces[i].find('=');
    if (eq == std::string::npos) continue;
    out.params.emplace_back(ToLower(TrimSpace(std::string_view(pieces[i]).substr(0, eq))),
                            paramValue(std::string_view(pieces[i]).substr(eq + 1)));
  }
  return out;
}

bool AcceptAdmits(std::string_view accept, std::string_view type) {
  const size_t slash = type.find('/');
  const std::string any_sub = std::string(type.substr(0, slash)) + "/*";
  // The most specific range that names the type decides.
  int best = 0;
  double best_weight = 0;
  for (const std::string& piece : splitOutsideQuotes(accept, ',')) {
    MediaType range = ParseMediaType(piece);
    const int rank = range.type == type      ? 3
                     : range.type == any_sub ? 2
                     : range.type == "*/*"   ? 1
                                             : 0;
    // Strictly greater, so among ranges of equal rank the first one sets the weight.
    if (rank > best) {
      best = rank;
      best_weight = weight(range);
    }
  }
  return best > 0 && best_weight > 0;
}

}  // namespace quorvane::http
